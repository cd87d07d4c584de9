// The GUID HOBs memory initialization leaves for later phases: the memory pool and
// run summary, and the saved training data that the platform hands back on the next
// boot through the host-bridge policy block.
#pragma once

#include "pi/uefi_base.h"

inline constexpr EFI_GUID kMemoryInitPoolHobGuid = {
    0x6210D62F, 0x418D, 0x4999, {0xA2, 0x45, 0x22, 0x10, 0x0A, 0x5D, 0xEA, 0x44}};
inline constexpr EFI_GUID kMemorySavedDataHobGuid = {
    0x721ACF02, 0x4D77, 0x4C2A, {0xB3, 0xDC, 0x27, 0x0B, 0x7B, 0xA9, 0xE4, 0xB0}};
