// Forward translation: a system physical address to the DRAM location that holds it,
// from a decode snapshot alone, the way the memory controller decodes it: the
// low/high memory regions with the remap window, the channel split (interleaved
// zone with the optional hash, or stacked channels), the DIMM split inside the
// channel, the rank, and the address map that places bank, row and column bits.
#pragma once

#include "memory/translate/address_maps.h"
#include "memory/translate/decode_snapshot.h"

struct DecodedLocation {
  UINT8 Channel;
  UINT8 Dimm;  // slot
  UINT8 Rank;  // rank of the DIMM
  UINT8 BankGroup;
  UINT8 Bank;
  UINT16 Column;
  UINT32 Row;
};

// 1 on success (valid = 1); 0 with valid = 0 for an address in the hole below 4 GB,
// at or above the top of upper memory, at or above 512 GB, in a zone with no DIMM,
// or for a population no address map serves. The outputs are cleared first.
UINT8 DecodeSystemAddress(const AddressDecodeServices* services, UINT8* valid, UINT64 address,
                          const DecodeSnapshot* snapshot, const UINT64* overrides,
                          DecodedLocation* out);

// ---- what the reverse translation shares ----
constexpr UINT32 kLineShift = 6;  // 64-byte lines
constexpr UINT32 kLinesPerGbShift = 24;
constexpr UINT32 kLowestLineBit = 6;  // byte-address bit of line bit 0

struct RegionBounds {
  UINT64 Tolud;
  UINT64 RemapBase;
  UINT64 RemapLimit;
  UINT64 Top;  // first system address above usable DRAM
  BOOLEAN RemapOn;
};
RegionBounds GetRegionBounds(const DecodeSnapshot* snapshot, const UINT64* overrides);
// A DRAM address to the system address that reaches it; FALSE when none does.
BOOLEAN DramToSystemAddress(const RegionBounds& bounds, UINT64 dram, UINT64* system);

// One DIMM of a channel as its sizes register names it (A the larger, B the smaller).
struct DimmGeometry {
  UINT64 Lines;
  BOOLEAN TwoRanks;
  BOOLEAN HighDensity;
  UINT32 Width;  // 8, 16 or 32
};
UINT64 GetDimmASizeLines(UINT32 sizes);
UINT64 GetDimmBSizeLines(UINT32 sizes);
UINT32 GetDimmAWidth(UINT32 sizes);
UINT32 GetDimmBWidth(UINT32 sizes);
DimmGeometry GetDimmA(UINT32 sizes);
DimmGeometry GetDimmB(UINT32 sizes);
// Column-address bits of a DIMM of that memory type, from its size per rank.
UINT32 GetDimmColumnBits(UINT32 memoryType, const DimmGeometry& dimm);
// The slot of DIMM A in the channel (the larger-slot bit of its control register).
UINT32 DimmASlot(UINT32 control);

// The map choice of a channel at one stage (FirstStage: the interleaved DIMM zone).
AddressMapChoice GetAddressMapChoice(const DecodeSnapshot* snapshot, UINT32 channel,
                                     BOOLEAN firstStage);

// The address of a line with bit `bit` taken out (bits above it move down), and the
// inverse: `value` put in at `bit` (bits from it move up).
UINT64 RemoveLineBit(UINT64 line, UINT32 bit);
UINT64 InsertLineBit(UINT64 line, UINT32 bit, UINT32 value);
// The line bit a selector byte of a map names (a byte below the lowest line bit, or
// none, names line bit 0); whether an XOR byte names a line bit other than it.
UINT32 SelectorLineBit(UINT8 tableBit);
BOOLEAN HasXorSource(UINT8 xorBit, UINT32 selectorLineBit);
// The rank-address bits the map carries, with the byte-in-beat bits 0-2.
constexpr UINT32 kBeatByteBits = 3;
UINT64 MappedAddressBits(const AddressBitMapRecord& map);
inline UINT32 LineBit(UINT64 line, UINT32 bit) {
  return static_cast<UINT32>(line >> bit) & 1u;
}
