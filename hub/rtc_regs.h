// The real-time clock behind the hub's index port 0x74 and data port 0x75.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT16 kRtcIndexPort = 0x74;
constexpr UINT16 kRtcDataPort = 0x75;
constexpr UINT8 kRtcRegisterA = 0x0A;
constexpr UINT8 kRtcDividerBit4 = 1u << 4;
constexpr UINT8 kRtcDividerBit5 = 1u << 5;
constexpr UINT8 kRtcDividerBit6 = 1u << 6;
constexpr UINT8 kRtcRegisterB = 0x0B;
constexpr UINT8 kRtcUpdateInhibit = 1u << 7;  // SET
