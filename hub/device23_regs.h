// The hub's function 0:23.0: three units selected through one byte, each with a
// control bit that sticks only when the unit is there.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT32 kDevice23Device = 23, kDevice23Function = 0;
constexpr UINT32 kDevice23VendorIdReg = 0x00;
constexpr UINT32 kDevice23UnitSelectReg = 0xFC0;  // byte 0: unit; bits 16-18: units found
constexpr UINT32 kDevice23UnitFoundFirstBit = 16;
constexpr UINT32 kDevice23UnitCount = 3;
constexpr UINT32 kDevice23UnitEnableReg = 0x304;  // 32 bits
constexpr UINT32 kDevice23UnitEnable = 1u << 31;
constexpr UINT32 kDevice23UnitProbeReg = 0x300;  // 8 bits
constexpr UINT8 kDevice23UnitProbeBit = 1u << 0;
