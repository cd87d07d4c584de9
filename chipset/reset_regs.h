// The reset-control port: bit 2 starts a reset, bit 3 makes it a full (cold) reset,
// bit 1 selects a hard reset.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT16 kResetControlPort = 0xCF9;
constexpr UINT8 kResetControlColdReset = 0x0E;
constexpr UINT8 kResetControlWarmReset = 0x06;
// The bits a new reset request keeps as the port reads (1-3 are the request's own).
constexpr UINT8 kResetControlKeptBits = 0xF1;
