// What every part of the management-controller interface asks of the device and the
// policy: the controller's configuration block and its flags, the device state, and
// the window base of a function.
#pragma once

#include "config_block.h"
#include "pi/uefi_base.h"

// ManagementControllerConfigBlock, offsets from the start of the block.
constexpr UINT32 kMgmtBlockFlags = 0x1C;
constexpr UINT32 kMgmtBlockFunction0Bar = 0x20;
constexpr UINT32 kMgmtBlockFunction1Bar = 0x24;
constexpr UINT32 kMgmtBlockFunction4Bar = 0x28;
constexpr UINT32 kMgmtBlockMinLength = 0x2C;

constexpr UINT32 kMgmtFlagPacketDeadlines = 1u << 0;
constexpr UINT32 kMgmtFlagDoneStatusShift = 1;  // bits 1-8: done-status override + 1
constexpr UINT32 kMgmtFlagDoneStatusMask = 0xFFu << kMgmtFlagDoneStatusShift;
constexpr UINT32 kMgmtFlagNoResetRequestWait = 1u << 9;
constexpr UINT32 kMgmtFlagSendDoneMessage = 1u << 10;
constexpr UINT32 kMgmtFlagNoRetries = 1u << 11;
constexpr UINT32 kMgmtFlagFilterOff = 1u << 12;
constexpr UINT32 kMgmtFlagFunction1On = 1u << 14;
constexpr UINT32 kMgmtFlagFunction3On = 1u << 15;
constexpr UINT32 kMgmtFlagFunction2On = 1u << 16;

// Device state: function 0 absent, present, or operating mode 0xF.
constexpr UINT8 kMgmtDeviceAbsent = 0;
constexpr UINT8 kMgmtDevicePresent = 1;
constexpr UINT8 kMgmtDeviceModeF = 2;

// Locates PolicyPpi (its failure is returned) and the controller's block in it. A
// block too short to hold the fields read here counts as missing.
EFI_STATUS MgmtGetConfigBlock(ConfigBlockHeader** block);
// The block's Flags; *flags is 0 when the block is missing (the status says so).
EFI_STATUS MgmtReadFlags(UINT32* flags);
// Read afresh at every call: FALSE only for a block whose Flags bit 0 is clear.
BOOLEAN MgmtMsgIsTimeoutEnabled();
// TRUE only for a block whose Flags bit 11 is clear.
BOOLEAN MgmtMsgIsRetryEnabled();

UINT8 MgmtGetDeviceState();
UINT32 MgmtReadStatus(UINT32 function);

// Whether the function answers its configuration reads.
BOOLEAN MgmtFunctionPresent(UINT32 function);
// The low 32 bits of the function's BAR0 base (bits 0-3 cleared); FALSE when the BAR
// is unset (both halves 0, or all ones). A 64-bit BAR placed above 4 GB is not
// reachable through 32-bit addresses and also gives FALSE.
BOOLEAN MgmtReadWindowBase(UINT32 function, UINT32* base);
// The window base of a present function with its BAR set, memory decode switched on;
// 0 otherwise.
UINT32 MgmtGetFunctionMmioBase(UINT32 function);
