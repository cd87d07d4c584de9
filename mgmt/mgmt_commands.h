// The module's own conversation with the management controller: the commands sent
// through ManagementMessagePpi (memory-initialization done, reset query, lane-table
// version; the global-reset request is in chipset/mgmt_global_reset.h), the controller's reset
// request read at the start of memory initialization, the resets it may ask for, and the
// memory-initialization-done report with its optional hand-over of a value to the platform TPM.
#pragma once

#include "pi/uefi_base.h"

// Progress codes of the done report.
constexpr UINT16 kProgressDoneReport = 0x0E01;
constexpr UINT16 kProgressDoneReportNoPolicy = 0x0E81;
constexpr UINT16 kProgressDoneReportSent = 0x0E21;
constexpr UINT16 kProgressDoneReportFailed = 0x0EA1;

// Reset types the controller may ask for after the done message.
constexpr UINT8 kMgmtResetWarm = 1;
constexpr UINT8 kMgmtResetCold = 2;
constexpr UINT8 kMgmtResetGlobal = 6;

// The reset-request answer is polled this often, 1 ms apart.
constexpr UINT32 kMgmtResetAnswerPolls = 50;
// TPM hand-over waits: 140 us steps up to these totals.
constexpr UINT32 kTpmPollStepUs = 140;
constexpr UINT32 kTpmExtStatusWaitUs = 90'000;
constexpr UINT32 kTpmLocalityWaitUs = 750'000;
constexpr UINT32 kTpmCommandReadyWaitUs = 200'000;
constexpr UINT32 kTpmStartWaitUs = 200'000;

EFI_STATUS MgmtSendMemoryInitDoneCommand(UINT32 doneWord, UINT8* action);
EFI_STATUS MgmtQueryResetNeeded(UINT8* needed);
EFI_STATUS MgmtGetLaneTableVersion(UINT16* version);
EFI_STATUS ResetViaCf9(UINT8 type);
EFI_STATUS MgmtCheckResetRequest(UINT8* flag);
EFI_STATUS MgmtReportMemoryInitDone(UINT8 status, UINT32 value);
UINT32 MgmtReadExtendedStatus();
