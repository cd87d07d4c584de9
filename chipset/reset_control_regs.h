// The hub's reset-control port 0xCF9: bit 1 system reset, bit 2 reset the processor
// (writing it starts the reset), bit 3 full (cold) reset.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT16 kResetControlPort = 0xCF9;
constexpr UINT8 kResetControlKeptBits = 0xF1;  // bits a new reset request leaves as read
constexpr UINT8 kResetControlWarm = 0x06;
constexpr UINT8 kResetControlCold = 0x0E;
