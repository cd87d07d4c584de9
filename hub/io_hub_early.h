// The hub's work that cannot wait for the policy: open the private-register window,
// program the power-on defaults, recover the real-time clock after a power loss,
// decode the diagnostic ports and turn off the functions and root ports that the hub
// reports as fused off or merged into wider links.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT16 kProgressIoHubEarlyStart = 0x0B00;
constexpr UINT16 kProgressIoHubEarlyDefaults = 0x0B02;
constexpr UINT16 kProgressIoHubEarlyDone = 0x0B7F;

// Returns the status of reading the PM MMIO base.
EFI_STATUS IoHubEarlyInit();
// pmMmioBase 0: no usable PM MMIO block; the steps that use it are left out.
void IoHubProgramEarlyDefaults(UINT32 pmMmioBase);
void IoHubDisableFusedFunctions(UINT32 pmMmioBase);
void IoHubProbeDevice23Units();
