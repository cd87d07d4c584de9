// The request a global reset makes of the management controller before it resets
// the platform: command 0xB00 through ManagementMessagePpi. It sits with the reset
// services that call it and needs nothing of the controller but its PPI.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT16 kProgressGlobalResetRequest = 0x0E06;
constexpr UINT16 kProgressGlobalResetNoPpi = 0x0EA6;
constexpr UINT16 kProgressGlobalResetWrongMode = 0x0E86;
constexpr UINT16 kProgressGlobalResetSendFailed = 0x0EC6;
constexpr UINT16 kProgressGlobalResetRefused = 0x0EE6;
constexpr UINT16 kProgressGlobalResetSent = 0x0E26;

// Only in operating mode 0; EFI_NOT_FOUND without the PPI.
EFI_STATUS MgmtRequestGlobalReset();
