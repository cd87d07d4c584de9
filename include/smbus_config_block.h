// SmbusConfigBlock of the policy: how the SMBus host controller is set up.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT32 kSmbusConfigFlagsOffset = 0x1C;  // 32 bits
constexpr UINT32 kSmbusConfigFlagArp = 1u << 1;   // address resolution enabled
constexpr UINT32 kSmbusConfigFlagHostConfigBit4 = 1u << 3;
constexpr UINT32 kSmbusConfigIoBaseOffset = 0x20;          // 16 bits
constexpr UINT32 kSmbusConfigReservedCountOffset = 0x23;   // 8 bits
constexpr UINT32 kSmbusConfigReservedListOffset = 0x24;    // 128 bytes, 8-bit addresses
constexpr UINT32 kSmbusConfigReservedListBytes = 128;
constexpr UINT32 kSmbusConfigBlockBytes = kSmbusConfigReservedListOffset + kSmbusConfigReservedListBytes;
