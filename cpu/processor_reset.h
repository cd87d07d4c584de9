// The platform resets the processor settings ask for: code 1 warm, code 3 cold
// (codes of several settings are ORed, so a cold request wins).
#pragma once

#include "pi/uefi_base.h"

constexpr UINT32 kProcessorResetWarm = 1;
constexpr UINT32 kProcessorResetCold = 3;

// Does not return for codes 1 and 3; EFI_UNSUPPORTED for any other code.
EFI_STATUS ResetSystemWarmCold(UINT32 resetCode);
