// Hub function 0:31.7: its configuration registers and the memory block its BAR
// decodes.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT32 kFunction7Device = 31, kFunction7Function = 7;
constexpr UINT32 kFunction7VendorIdReg = 0x00;  // 16 bits
constexpr UINT32 kFunction7CommandReg = 0x04;   // 16 bits
constexpr UINT16 kFunction7MemoryDecode = 1u << 1;
constexpr UINT32 kFunction7BarLowReg = 0x10;
constexpr UINT32 kFunction7BarHighReg = 0x14;
constexpr UINT32 kFunction7BarBaseMask = 0xFFFFF000;
// Where the function is placed when its decode is off, only long enough for one write.
constexpr UINT32 kFunction7TemporaryBar = 0xFE100000;
// Dword of the function's memory block; the policy phase sets bit 0.
constexpr UINT32 kFunction7Control = 0x2000;
constexpr UINT32 kFunction7ControlBit0 = 1u << 0;
