// The LPC bridge's generic I/O decode ranges: reading them in decoded form, and making
// sure the diagnostic ports 0x80-0x8F reach the LPC bus.
#pragma once

#include "pi/uefi_base.h"

// The I/O blocks the diagnostic range may be decoded inside of: (base, length) pairs.
struct FixedIoRange {
  UINT8 Base;
  UINT8 Length;
};
constexpr UINTN kFixedIoRangeCount = 6;
extern const FixedIoRange kFixedIoRanges[kFixedIoRangeCount];

constexpr UINT32 kPort80RangeStart = 0x80;
constexpr UINT32 kPort80RangeEnd = 0x90;  // one past the last diagnostic port

// out[i]: bits 0-15 base, bits 16-30 length in bytes, bit 31 enable. EFI_INVALID_PARAMETER
// for a missing output.
EFI_STATUS GetLpcDecodeRanges(UINT32* out);
EFI_STATUS IoHubAddPort80Decode();
