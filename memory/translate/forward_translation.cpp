/*
 * Turns a system physical address into channel, DIMM, rank, bank, row and column, working only on
 * a DecodeSnapshot. DecodeSystemAddress first undoes the remap, then splits off the channel, the
 * DIMM and the rank in that order. Each split removes its selector bit or subtracts a base, so the
 * next one counts in a smaller address; changing the order would change the meaning of every later
 * bit. The location is written only after all checks have passed. DramToSystemAddress is the
 * inverse of the remap step.
 */
#include "memory/translate/forward_translation.h"

#include "memory/core/mc_regs.h"

namespace {

constexpr UINT64 kFourGb = 1ull << 32;
constexpr UINT32 kAddressHighMask = 0x7F;  // physical addresses are 39 bits
constexpr UINT32 kMbAlignMask = 0xFFF00000;
constexpr UINT32 kMbLowBits = 0x000FFFFF;
constexpr UINT64 kOverrideActive = 1ull << 63;
constexpr UINT64 kOverrideTopGuard = 4096;  // bytes kept clear of the top for an override
constexpr UINT32 kMbToLinesShift = 20 - kLineShift;
constexpr UINT32 kWidthCodeMask = 0x3;
constexpr UINT32 kDdr4 = 0, kDdr3 = 1, kLpddr3 = 2;
constexpr UINT32 kDdr4BankBits = 2;  // four banks in each bank group
constexpr UINT64 kLpddrRankLines8M = 1ull << 23, kLpddrRankLines16M = 1ull << 24;
constexpr UINT64 kRankLines128M = 1ull << 27;

// Cuts a register pair to the 39 physical address bits and replaces its low bits, so that register
// bits which are not part of the address stay out of the comparisons.
UINT64 Masked64(UINT64 value, UINT32 lowAnd, UINT32 lowOr) {
  const UINT64 high = (value >> 32) & kAddressHighMask;
  return high << 32 | ((static_cast<UINT32>(value) & lowAnd) | lowOr);
}

UINT32 MemoryTypeOf(const DecodeSnapshot* s) {
  return s->ChannelDecode & kChannelDecodeTypeMask;
}

UINT32 DimmFields(UINT32 sizes, bool dimmB) {
  return dimmB ? sizes >> kDimmSizesBShift : sizes;
}

UINT64 SizeLines(UINT32 fields) {
  return static_cast<UINT64>(fields & kDimmSizeGbMax) << kLinesPerGbShift;
}

UINT32 WidthOf(UINT32 fields) {
  switch ((fields >> kDimmWidthCodeShift) & kWidthCodeMask) {
    case kDimmWidthCodeX16:
      return 16;
    case kDimmWidthCodeX32:
      return 32;
    default:
      return 8;
  }
}

DimmGeometry Geometry(UINT32 sizes, bool dimmB) {
  const UINT32 f = DimmFields(sizes, dimmB);
  DimmGeometry g;
  g.Lines = SizeLines(f);
  g.TwoRanks = (f & kDimmTwoRanks) != 0;
  g.HighDensity = (f & kDimmDdr3Density5) != 0;
  g.Width = WidthOf(f);
  return g;
}

// ---- channel split ----
struct ChannelSplit {
  UINT64 SmallerLines;
  UINT64 LargerLines;
  UINT32 LargerBit;  // 1 when channel 1 is the larger
  BOOLEAN Stacked;
  UINT64 StackedLines;  // lines of the first channel in stacked mode
  BOOLEAN HashOn;
  UINT32 HashLowBit;
  UINT64 HashMask;
};

UINT64 ChannelLines(const DecodeSnapshot* s, UINT32 channel) {
  return GetDimmASizeLines(s->DimmSizes[channel]) + GetDimmBSizeLines(s->DimmSizes[channel]);
}

// The smaller channel's size comes from the decode register in megabytes, the larger one's from
// its DIMM sizes. The stacked size is a power of two in gigabytes: code 0 is 1 GB, code 3 is 8 GB.
ChannelSplit GetChannelSplit(const DecodeSnapshot* s) {
  const UINT32 decode = s->ChannelDecode;
  const UINT32 hash = s->ChannelHash;
  ChannelSplit c;
  const UINT32 smallerMb =
      (decode >> kChannelDecodeSmallerSizeShift) & kChannelDecodeSmallerSizeMbMask;
  c.SmallerLines = static_cast<UINT64>(smallerMb) << kMbToLinesShift;
  c.LargerBit = (decode & kChannelDecodeChannel1Larger) != 0 ? 1 : 0;
  c.LargerLines = ChannelLines(s, c.LargerBit);
  c.Stacked = (decode & kChannelDecodeStacked) != 0;
  c.StackedLines = 1ull << (kLinesPerGbShift + ((decode >> kChannelDecodeStackedSizeShift) & 7));
  c.HashOn = (hash & kChannelHashEnable) != 0;
  c.HashLowBit = (hash >> kChannelHashLowBitShift) & kChannelHashLowBitMax;
  // The low hash bit is forced into the mask. SplitChannel overwrites that line bit, which loses
  // nothing only if the parity includes it.
  c.HashMask = (((hash >> kChannelHashMaskShift) & kChannelHashMaskMax) | (1u << c.HashLowBit)) &
               kChannelHashMaskMax;
  return c;
}

// Each pass clears the lowest set bit, so p flips once per set bit and ends as 1 for an odd count.
UINT32 Parity(UINT64 value) {
  UINT32 p = 0;
  for (; value != 0; value &= value - 1) p ^= 1;
  return p;
}

// The DRAM line to a channel and the line inside it.
BOOLEAN SplitChannel(const DecodeSnapshot* s, UINT64 line, UINT32* channel, UINT64* channelLine) {
  const ChannelSplit c = GetChannelSplit(s);
  // 0 stands for the larger channel here, not for channel 0; the XOR with LargerBit turns it into
  // the real channel number.
  UINT32 channelBit = 0;
  if (c.Stacked) {
    if (line >= c.StackedLines) {
      channelBit = 1;
      line -= c.StackedLines;
    }
    *channel = channelBit ^ c.LargerBit;
    *channelLine = line;
    // The stacked size is a whole power of two and can exceed what the first channel holds. With 8
    // GB stacked over a 6 GB channel, lines in the last 2 GB are refused.
    return line < ChannelLines(s, *channel) ? kTrue : kFalse;
  }
  if (line < 2 * c.SmallerLines) {
    if (c.HashOn) {
      // The channel is the parity of the masked line bits; line bit k, which the
      // parity stands for, carries line bit 0 from here on.
      channelBit = Parity(line & c.HashMask);
      const UINT64 k = 1ull << c.HashLowBit;
      line = (line & ~k) | ((line & 1) << c.HashLowBit);
    } else {
      channelBit = LineBit(line, 0);
    }
    *channel = channelBit ^ c.LargerBit;
    *channelLine = line >> 1;
    return kTrue;
  }
  // Above the interleaved zone only the larger channel has memory.
  *channel = c.LargerBit;
  *channelLine = line - c.SmallerLines;
  return *channelLine < c.LargerLines ? kTrue : kFalse;
}

// The rank-line byte address's bit, or 0 for a table byte that names no bit.
UINT32 AddressBit(UINT64 address, UINT8 bit) {
  return bit == kNoBit ? 0 : LineBit(address, bit);
}

}  // namespace

// Converts a byte-address bit to a line bit: 6 becomes 0. A missing bit also gives 0, so a caller
// that must tell the two apart has to test for kNoBit first.
UINT32 SelectorLineBit(UINT8 tableBit) {
  return tableBit > kLowestLineBit ? tableBit - kLowestLineBit : 0;
}

// A source equal to the selector is refused because a bit XORed with itself is 0, which would
// always pick the same side. A table byte of 0 fails the first test.
BOOLEAN HasXorSource(UINT8 xorBit, UINT32 selectorLineBit) {
  return xorBit >= kLowestLineBit && xorBit - kLowestLineBit != selectorLineBit;
}

// The byte-in-beat bits are always included. Selector bits are not, because they have already left
// the address this mask is compared with.
UINT64 MappedAddressBits(const AddressBitMapRecord& map) {
  UINT64 bits = (1ull << kBeatByteBits) - 1;
  for (UINT8 b : map.BankBits) bits |= b == kNoBit ? 0 : 1ull << b;
  for (UINT8 b : map.RowBits) bits |= b == kNoBit ? 0 : 1ull << b;
  for (UINT8 b : map.ColumnBits) bits |= b == kNoBit ? 0 : 1ull << b;
  return bits;
}

// ---- shared pieces ----
UINT64 RemoveLineBit(UINT64 line, UINT32 bit) {
  const UINT64 low = line & ((1ull << bit) - 1);
  return ((line >> (bit + 1)) << bit) | low;
}

UINT64 InsertLineBit(UINT64 line, UINT32 bit, UINT32 value) {
  const UINT64 low = line & ((1ull << bit) - 1);
  return ((line >> bit) << (bit + 1)) | (static_cast<UINT64>(value & 1) << bit) | low;
}

UINT64 GetDimmASizeLines(UINT32 sizes) {
  return SizeLines(DimmFields(sizes, false));
}
UINT64 GetDimmBSizeLines(UINT32 sizes) {
  return SizeLines(DimmFields(sizes, true));
}
UINT32 GetDimmAWidth(UINT32 sizes) {
  return WidthOf(DimmFields(sizes, false));
}
UINT32 GetDimmBWidth(UINT32 sizes) {
  return WidthOf(DimmFields(sizes, true));
}
DimmGeometry GetDimmA(UINT32 sizes) {
  return Geometry(sizes, false);
}
DimmGeometry GetDimmB(UINT32 sizes) {
  return Geometry(sizes, true);
}

// DIMM A is the larger DIMM, not slot 0; this finds its slot, and DIMM B has the other one.
UINT32 DimmASlot(UINT32 control) {
  return (control & kDimmDecodeDimm1Larger) != 0 ? 1 : 0;
}

// Density is judged by the lines of one rank, so a two-rank DIMM is halved first. A result of 9
// matches none of the maps, which have 10 or 11 columns, so the decoder rejects such a DIMM.
UINT32 GetDimmColumnBits(UINT32 memoryType, const DimmGeometry& dimm) {
  const UINT64 rankLines = dimm.TwoRanks ? dimm.Lines >> 1 : dimm.Lines;
  if (memoryType == kDdr4) return 10;
  if (memoryType == kDdr3 || dimm.Width == 8) return rankLines == kRankLines128M ? 11 : 10;
  if (dimm.Width == 16) return rankLines == kLpddrRankLines16M ? 10 : 11;
  return rankLines == kLpddrRankLines8M ? 9 : 10;
}

RegionBounds GetRegionBounds(const DecodeSnapshot* s, const UINT64* overrides) {
  RegionBounds b;
  b.Tolud = s->Tolud & kMbAlignMask;
  b.RemapBase = Masked64(s->RemapBase, kMbAlignMask, 0);
  // The limit is inclusive: filling the low 20 bits makes it the last byte of its megabyte, while
  // Top is the first address past the end.
  b.RemapLimit = Masked64(s->RemapLimit, ~0u, kMbLowBits);
  b.Top = Masked64(s->Touud, kMbAlignMask, 0);
  for (UINT32 i = 0; i < kDecodeOverrideCount; ++i) {
    if ((overrides[i] & kOverrideActive) != 0) {
      b.Top -= kOverrideTopGuard;
      // The guard comes off the top once, however many overrides are active.
      break;
    }
  }
  // A base above the limit means the window is off, and so does a window that starts below 4 GB or
  // reaches the top.
  b.RemapOn = b.RemapBase >= kFourGb && b.RemapBase <= b.RemapLimit && b.RemapLimit < b.Top;
  return b;
}

namespace {

// A system address to the DRAM address behind it: below the top of low memory as it
// is, the remap window moved down onto the memory the hole below 4 GB hides, and the
// rest above 4 GB up to the top of upper memory as it is.
BOOLEAN SystemToDramAddress(const RegionBounds& b, UINT64 system, UINT64* dram) {
  if (system < b.Tolud) {
    *dram = system;
    return kTrue;
  }
  // From the top of low memory up to 4 GB, system addresses do not lead to DRAM; the DRAM behind
  // that hole is reached only through the remap window.
  if (system < kFourGb || system >= b.Top) return kFalse;
  if (b.RemapOn && system >= b.RemapBase && system <= b.RemapLimit) {
    *dram = system - (b.RemapBase - b.Tolud);
    return kTrue;
  }
  *dram = system;
  return kTrue;
}

}  // namespace

BOOLEAN DramToSystemAddress(const RegionBounds& b, UINT64 dram, UINT64* system) {
  UINT64 a;
  if (dram < b.Tolud) {
    a = dram;
  } else if (dram < kFourGb) {
    // DRAM under the hole has a system address only as far as the window reaches; what lies past
    // the window's length is unreachable.
    if (!b.RemapOn || dram - b.Tolud > b.RemapLimit - b.RemapBase) return kFalse;
    a = b.RemapBase + (dram - b.Tolud);
  } else {
    // Above 4 GB DRAM is reached one to one, unless the remap window lies over it.
    if (b.RemapOn && dram >= b.RemapBase) return kFalse;
    a = dram;
  }
  if (a >= b.Top) return kFalse;
  *system = a;
  return kTrue;
}

AddressMapChoice GetAddressMapChoice(const DecodeSnapshot* s, UINT32 channel, BOOLEAN firstStage) {
  const UINT32 control = s->DimmControl[channel];
  const DimmGeometry a = GetDimmA(s->DimmSizes[channel]);
  const DimmGeometry b = GetDimmB(s->DimmSizes[channel]);
  AddressMapChoice c;
  c.MemoryType = MemoryTypeOf(s);
  c.DimmsPopulated = (a.Lines != 0 ? 1u : 0u) + (b.Lines != 0 ? 1u : 0u);
  // Two DIMMs have at least two ranks, and each two-rank DIMM adds one, so a mixed pair counts 3.
  c.RankCount = c.DimmsPopulated == 2 ? 2u + a.TwoRanks + b.TwoRanks : 1u + a.TwoRanks;
  c.DimmATwoRanks = a.TwoRanks;
  c.HighDensityX8Dimms = (a.HighDensity && a.Width == 8 ? 1u : 0u) +
                         (b.Lines != 0 && b.HighDensity && b.Width == 8 ? 1u : 0u);
  c.DimmAHighDensity = a.HighDensity;
  c.DimmAWidth = a.Width;
  // One DIMM has nothing to differ from.
  c.EqualWidths = c.DimmsPopulated < 2 || a.Width == b.Width;
  c.RankInterleave = (control & kDimmDecodeRankInterleave) != 0;
  c.FirstStage = firstStage;
  return c;
}

UINT8 DecodeSystemAddress(const AddressDecodeServices* services, UINT8* valid, UINT64 address,
                          const DecodeSnapshot* s, const UINT64* overrides, DecodedLocation* out) {
  // Clearing the result first means that every rejection below leaves an all-zero location and
  // valid at 0.
  services->SetMem(out, sizeof *out, 0);
  *valid = 0;
  // An address beyond the 39 physical bits is no address of this machine (cutting it
  // to 39 bits would name another address's DRAM).
  if ((address >> 32) & ~static_cast<UINT64>(kAddressHighMask)) return 0;

  UINT64 dram;
  if (!SystemToDramAddress(GetRegionBounds(s, overrides), address, &dram)) return 0;
  UINT32 channel;
  UINT64 line;
  if (!SplitChannel(s, dram >> kLineShift, &channel, &line)) return 0;

  // ---- DIMM ----
  const UINT32 type = MemoryTypeOf(s);
  const UINT32 control = s->DimmControl[channel];
  const bool xorMaps = (control & kDimmDecodeXorMaps) != 0;
  const DimmGeometry a = GetDimmA(s->DimmSizes[channel]);
  const DimmGeometry b = GetDimmB(s->DimmSizes[channel]);
  // DIMM A is the larger one, so an empty A means an empty channel.
  if (a.Lines == 0) return 0;
  DimmGeometry dimm = a;
  UINT32 slot = DimmASlot(control);
  UINT32 id;
  AddressBitMapRecord map;
  AddressXorMapRecord xorMap;
  // The DIMMs alternate until B is full, which takes twice B's lines. This zone uses the
  // first-stage map to find the DIMM bit.
  if (b.Lines != 0 && line < 2 * b.Lines) {
    id = SelectAddressMapId(GetAddressMapChoice(s, channel, kTrue));
    if (!GetAddressBitMap(services, &map, id) || !GetAddressXorMap(services, &xorMap, id)) return 0;
    const UINT32 bit = SelectorLineBit(map.DimmBit);
    UINT32 dimmB = LineBit(line, bit);
    if (xorMaps && HasXorSource(xorMap.DimmBit, bit)) {
      dimmB ^= LineBit(line, xorMap.DimmBit - kLowestLineBit);
    }
    line = RemoveLineBit(line, bit);
    if (dimmB) {
      dimm = b;
      slot ^= 1;
    }
  } else {
    line -= b.Lines;
    id = SelectAddressMapId(GetAddressMapChoice(s, channel, kFalse));
  }
  if (line >= dimm.Lines) return 0;

  // Needs the DIMM found above, and must come before the map is read again, since the two DIMMs
  // may use different column and bank-group layouts.
  id = AdjustAddressMapId(id, dimm.TwoRanks, dimm.HighDensity, dimm.Width);
  if (!IsAddressMapOfType(id, type)) return 0;
  if (!GetAddressBitMap(services, &map, id) || !GetAddressXorMap(services, &xorMap, id)) return 0;
  // A map whose columns do not fit the DIMM would name cells it does not have.
  if (AddressMapColumnBits(map) != GetDimmColumnBits(type, dimm)) return 0;

  // ---- rank ----
  UINT32 rank = 0;
  if (dimm.TwoRanks) {
    if ((control & kDimmDecodeRankInterleave) != 0 && map.RankBit != kNoBit) {
      const UINT32 bit = SelectorLineBit(map.RankBit);
      rank = LineBit(line, bit);
      if (xorMaps && HasXorSource(xorMap.RankBit, bit)) {
        rank ^= LineBit(line, xorMap.RankBit - kLowestLineBit);
      }
      line = RemoveLineBit(line, bit);
    } else {
      // Without interleave the ranks follow each other, and rank 1 is the upper half of the DIMM.
      const UINT64 rankLines = dimm.Lines >> 1;
      if (line >= rankLines) {
        rank = 1;
        line -= rankLines;
      }
    }
  }

  // ---- bank, row, column from the rank's byte address ----
  const UINT64 rankAddress = line << kLineShift | (address & ((1u << kLineShift) - 1));
  // A rank larger than the map addresses has cells the map cannot name.
  if ((rankAddress & ~MappedAddressBits(map)) != 0) return 0;
  const UINT32 bankBits = AddressMapBankBits(map);
  UINT32 bankIndex = 0;
  for (UINT32 i = 0; i < bankBits; ++i) {
    UINT32 v = AddressBit(rankAddress, map.BankBits[i]);
    if (xorMaps) v ^= AddressBit(rankAddress, xorMap.BankBits[i]);
    // The first table byte is the highest index bit. On an x8 DDR4 map without XOR, address bits 6
    // and 14 set give index 1001, which splits into bank group 2 and bank 1.
    bankIndex |= v << (bankBits - 1 - i);
  }
  UINT32 row = 0;
  // The table runs from row bit 15 down, so the index is turned round; a missing bit reads as 0.
  for (UINT32 r = 0; r < 16; ++r) row |= AddressBit(rankAddress, map.RowBits[15 - r]) << r;
  UINT32 column = 0;
  for (UINT32 c = 0; c < 11; ++c) column |= AddressBit(rankAddress, map.ColumnBits[10 - c]) << c;

  out->Channel = static_cast<UINT8>(channel);
  out->Dimm = static_cast<UINT8>(slot);
  out->Rank = static_cast<UINT8>(rank);
  if (type == kDdr4) {
    out->BankGroup = static_cast<UINT8>(bankIndex >> kDdr4BankBits);
    out->Bank = static_cast<UINT8>(bankIndex & ((1u << kDdr4BankBits) - 1));
  } else {
    out->BankGroup = 0;
    out->Bank = static_cast<UINT8>(bankIndex);
  }
  out->Column = static_cast<UINT16>(column);
  out->Row = row;
  *valid = 1;
  return 1;
}
