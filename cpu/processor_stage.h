// The processor step of the policy phase: SSE, the mailbox settings of the processor
// policy, the reset-time settings, and the two notifications that record the boot
// processor's self-test result and start the secure-launch check. Also the
// mailbox setting and the management controller's reset request that the host-bridge
// stage applies.
#pragma once

#include "config_block.h"
#include "memory_input_blocks.h"
#include "pi/pei_services.h"

// ProcessorConfigBlock: flags dword.
constexpr UINT32 kProcessorFlagsOffset = 0x1C;
constexpr UINT32 kProcessorFlagsMinLength = kProcessorFlagsOffset + 4;
constexpr UINT32 kProcessorFlagMailbox36 = 1u << 12;  // mailbox command 0x36, data 0
constexpr UINT32 kProcessorFlagMailbox24 = 1u << 13;  // mailbox command 0x24, data 1
constexpr UINT32 kMailboxCommand36 = 0x36;
constexpr UINT32 kMailboxCommand24 = 0x24;

// ProcessorMailboxConfigBlock: flags dword.
constexpr UINT32 kProcessorMailboxFlagsMinLength = kProcessorMailboxFlagsOffset + 4;
constexpr UINT32 kProcessorMailboxFlagEnable = 1u << 0;
constexpr UINT32 kProcessorMailboxFlagSettingShift = 3;  // the value wanted for command 10
constexpr UINT32 kMailboxCommandReadSetting = 11;
constexpr UINT32 kMailboxCommandWriteSetting = 10;

// The management controller's reset request: the watchdog covers the reset with this
// time-out (seconds).
constexpr UINT32 kControllerResetWatchdogSeconds = 60;

// ProcessorSelfTestHob data.
struct ProcessorSelfTestRecord {
  UINT32 ApicId;  // initial local APIC id of the boot processor
  UINT32 Result;  // self-test result from SEC, 0 = passed
};
static_assert(sizeof(ProcessorSelfTestRecord) == 8);

inline constexpr EFI_GUID kProcessorSelfTestHobGuid = {
    0xBE644001, 0xE7D4, 0x48B1, {0xB0, 0x96, 0x8B, 0xA0, 0x47, 0xBC, 0x7A, 0xE7}};
inline constexpr EFI_GUID kStatusCodeCallerId = {
    0xA8499E65, 0xA6F6, 0x48B0, {0x96, 0xDB, 0x45, 0xC2, 0x66, 0x03, 0x0D, 0x83}};
constexpr EFI_STATUS_CODE_VALUE kStatusSelfTestError = 0x00011004;
constexpr EFI_STATUS kStatusNotAvailableYet = 0xA0000002;

// Progress points of the stage.
constexpr UINT16 kProgressProcessorStart = 0x0C20;
constexpr UINT16 kProgressProcessorSse = 0x0C2F;
constexpr UINT16 kProgressProcessorTpmNotify = 0x0C3F;
constexpr UINT16 kProgressProcessorMailbox = 0x0C4F;
constexpr UINT16 kProgressProcessorStraps = 0x0C5F;
constexpr UINT16 kProgressProcessorDone1 = 0x0C6F;
constexpr UINT16 kProgressProcessorDone2 = 0x0C7F;

extern const EFI_PEI_NOTIFY_DESCRIPTOR kBootModeReadyNotify;
extern const EFI_PEI_NOTIFY_DESCRIPTOR kTpmInitDoneNotify;

void ProcessorInit(const VOID* policy);
// 1 when the processor has no SSE (nothing changed), else 0.
UINT32 EnableSse();
UINT8 GetInitialApicId();
EFI_STATUS EFIAPI RecordBistCallback(const EFI_PEI_SERVICES** peiServices,
                                     EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, VOID* ppi);
EFI_STATUS ReportProcessorSelfTestError();
EFI_STATUS ApplyProcessorMailboxSettings(ConfigBlockHeader* processorMailbox);
// Does not return when the management controller asks for a reset.
EFI_STATUS ApplyControllerResetRequest();
