// Registers of the hub's GPIO communities. Each pad group sits behind one port of
// the private-register window; a group has a run of ownership dwords (eight pads
// per dword, one nibble per pad) and a run of pad-configuration registers (two
// dwords per pad).
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

// Ports of the four communities.
constexpr UINT8 kGpioCommunityPort0 = 0xAF;
constexpr UINT8 kGpioCommunityPort1 = 0xAE;
constexpr UINT8 kGpioCommunityPort2 = 0xAC;
constexpr UINT8 kGpioCommunityPort3 = 0xAD;

// Ownership: dword OwnershipOffset + 4 x (pad / 8); pad & 7 selects the nibble,
// whose bits 0-1 name the owner.
constexpr UINT32 kGpioPadsPerOwnershipDword = 8;
constexpr UINT32 kGpioOwnershipDwordBytes = 4;
constexpr UINT32 kGpioOwnershipNibbleBits = 4;
constexpr RegField kGpioOwner{0, 2};  // within the pad's nibble
constexpr UINT32 kGpioOwnerHost = 0;

// Pad configuration: the first dword of a pad's pair at PadConfigOffset + 8 x pad.
constexpr UINT32 kGpioPadConfigBytesPerPad = 8;
constexpr UINT32 kGpioPadConfigOffsetMask = 0xFFFF;
constexpr RegField kGpioPadConfigOutputLevel{0, 1};
