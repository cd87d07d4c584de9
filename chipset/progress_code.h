// The diagnostic progress code: a 16-bit code shown on ports 0x81 (high byte) and
// 0x80 (low byte), high byte first so that the code is complete when 0x80 changes.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT16 kProgressPortLow = 0x80;
constexpr UINT16 kProgressPortHigh = 0x81;

void PostProgressCode(UINT16 code);
