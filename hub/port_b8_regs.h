// The hub function behind private port 0xB8: its control dwords at 0x04, 0x08 and
// 0x30.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT8 kPortB8 = 0xB8;
constexpr UINT16 kPortB8Control = 0x04;
constexpr UINT32 kPortB8ControlBit0 = 1u << 0;
constexpr UINT32 kPortB8ControlEnable = 1u << 4;
// Bits 9-10: the hardware reports the function in use (either bit set).
constexpr RegField kPortB8ControlInUse{9, 2};
constexpr UINT16 kPortB8Config08 = 0x08;
constexpr RegField kPortB8Config08Field{16, 4};
constexpr UINT16 kPortB8Config30 = 0x30;
constexpr RegField kPortB8Config30Low{0, 3};
constexpr UINT32 kPortB8Config30Bit5 = 1u << 5;
