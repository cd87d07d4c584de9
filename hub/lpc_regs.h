// The hub's LPC bridge 0:31.0: its four generic I/O decode ranges, each forwarding a
// block of I/O ports to the LPC bus.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT32 kLpcDevice = 31, kLpcFunction = 0;
constexpr UINT32 kLpcGenericDecode0 = 0x84;  // + 4 x range
constexpr UINTN kLpcGenericDecodeCount = 4;
constexpr UINT32 kLpcDecodeEnable = 1u << 0;
constexpr UINT32 kLpcDecodeBaseMask = 0xFFFC;       // bits 2-15
constexpr RegField kLpcDecodeAddressMask{18, 6};    // bits 18-23: address bits 2-7 ignored
// The largest block one range can forward (mask bits 2-7 all set).
constexpr UINT32 kLpcDecodeMaxLength = 0x100;

// The decoded form of a range: base, length in bytes, enable.
constexpr RegField kLpcRangeBase{0, 16};
constexpr RegField kLpcRangeLength{16, 15};
constexpr UINT32 kLpcRangeEnabled = 1u << 31;
