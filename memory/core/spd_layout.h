// The SPD byte layouts: the DRAM type byte that selects them, and which layout a
// decoded DIMM's image uses. Shared by the SPD decoding and the timing calculation.
#pragma once

#include "memory/core/memory_context.h"

// SPD byte 2: DRAM device type.
constexpr UINT32 kSpdDramTypeByte = 2;
constexpr UINT8 kSpdTypeDdr3 = 0x0B;
constexpr UINT8 kSpdTypeDdr4 = 0x0C;
constexpr UINT8 kSpdTypeLpddr3 = 0x0F;         // LPDDR3 described in the DDR4 layout
constexpr UINT8 kSpdTypeLpddr3Ddr3Map = 0xF1;  // LPDDR3 described in the DDR3 layout

// True when the DIMM's SPD uses the 256-byte DDR3 byte layout.
inline bool UsesDdr3Layout(const DimmOutputRecord& dimm, const UINT8* spd) {
  return dimm.MemoryType == Ddr3 || spd[kSpdDramTypeByte] == kSpdTypeLpddr3Ddr3Map;
}
