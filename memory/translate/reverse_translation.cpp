#include "memory/translate/reverse_translation.h"

#include "memory/core/mc_regs.h"

namespace {

constexpr UINT32 kDdr4 = 0;
constexpr UINT32 kMaxBank = 7;
constexpr UINT32 kMaxDdr4Bank = 3;  // four banks in each bank group
constexpr UINT32 kMaxDdr4BankGroupX8 = 3;
constexpr UINT32 kMaxDdr4BankGroupX16 = 1;

// Rows of one rank of the DIMM: its lines over the columns, per rank, and DDR4 x8
// parts hold twice the banks of the others.
UINT64 RowsPerRank(UINT32 type, const DimmGeometry& dimm, UINT32 columnBits) {
  UINT64 rows = dimm.Lines >> (columnBits + (dimm.TwoRanks ? 1 : 0));
  if (type == kDdr4 && dimm.Width == 8) rows >>= 1;
  return rows;
}

BOOLEAN FieldsFitDimm(UINT32 type, const DimmGeometry& dimm, const DecodedLocation& l) {
  if (l.Rank > 1 || (l.Rank == 1 && !dimm.TwoRanks)) return kFalse;
  if (type == kDdr4) {
    // DDR4 has four banks per group, and x16 parts two groups.
    const UINT32 maxGroup = dimm.Width == 16 ? kMaxDdr4BankGroupX16 : kMaxDdr4BankGroupX8;
    if (l.BankGroup > maxGroup || l.Bank > kMaxDdr4Bank) return kFalse;
  } else {
    // DDR3 and LPDDR3 have no bank groups.
    if (l.BankGroup != 0 || l.Bank > kMaxBank) return kFalse;
  }
  const UINT32 columnBits = GetDimmColumnBits(type, dimm);
  if (l.Column >= (1u << columnBits)) return kFalse;
  return l.Row < RowsPerRank(type, dimm, columnBits) ? kTrue : kFalse;
}

// The rank's byte address holding the bank, row and column under the map; FALSE when
// a field has bits the map does not carry.
BOOLEAN PlaceRankAddress(const AddressBitMapRecord& map, const AddressXorMapRecord& xorMap,
                         bool xorMaps, UINT32 type, const DecodedLocation& l, UINT64* out) {
  UINT64 a = 0;
  UINT32 rowLeft = l.Row, columnLeft = l.Column;
  for (UINT32 r = 0; r < 16; ++r) {
    const UINT8 bit = map.RowBits[15 - r];
    if (bit == kNoBit) continue;
    a |= static_cast<UINT64>((l.Row >> r) & 1) << bit;
    rowLeft &= ~(1u << r);
  }
  for (UINT32 c = 0; c < 11; ++c) {
    const UINT8 bit = map.ColumnBits[10 - c];
    if (bit == kNoBit) continue;
    a |= static_cast<UINT64>((l.Column >> c) & 1) << bit;
    columnLeft &= ~(1u << c);
  }
  if (rowLeft != 0 || columnLeft != 0) return kFalse;
  const UINT32 bankIndex = type == kDdr4 ? (UINT32{l.BankGroup} << 2 | l.Bank) : l.Bank;
  const UINT32 bankBits = AddressMapBankBits(map);
  if ((bankIndex >> bankBits) != 0) return kFalse;
  // Bank bits go in last: the bits their XOR takes are row and column bits.
  for (UINT32 i = 0; i < bankBits; ++i) {
    UINT32 v = (bankIndex >> (bankBits - 1 - i)) & 1;
    if (xorMaps && xorMap.BankBits[i] != kNoBit) v ^= LineBit(a, xorMap.BankBits[i]);
    a |= static_cast<UINT64>(v) << map.BankBits[i];
  }
  *out = a;
  return kTrue;
}

// The channel's line to the DRAM line: the inverse of the channel split.
BOOLEAN JoinChannel(const DecodeSnapshot* s, UINT32 channel, UINT64 channelLine, UINT64* line) {
  const UINT32 decode = s->ChannelDecode;
  const UINT32 largerBit = (decode & kChannelDecodeChannel1Larger) != 0 ? 1 : 0;
  const UINT32 channelBit = channel ^ largerBit;
  const UINT64 channelLines =
      GetDimmASizeLines(s->DimmSizes[channel]) + GetDimmBSizeLines(s->DimmSizes[channel]);
  if (channelLine >= channelLines) return kFalse;
  if ((decode & kChannelDecodeStacked) != 0) {
    const UINT64 first =
        1ull << (kLinesPerGbShift + ((decode >> kChannelDecodeStackedSizeShift) & 7));
    if (channelLine >= first) return kFalse;
    *line = channelLine + (channelBit ? first : 0);
    return kTrue;
  }
  const UINT32 smallerMb =
      (decode >> kChannelDecodeSmallerSizeShift) & kChannelDecodeSmallerSizeMbMask;
  const UINT64 smallerLines = static_cast<UINT64>(smallerMb) << (20 - kLineShift);
  if (channelLine >= smallerLines) {
    // Above the interleaved zone: the larger channel alone.
    if (channelBit != 0) return kFalse;
    *line = channelLine + smallerLines;
    return kTrue;
  }
  const UINT32 hash = s->ChannelHash;
  if ((hash & kChannelHashEnable) == 0) {
    *line = channelLine << 1 | channelBit;
    return kTrue;
  }
  const UINT32 k = (hash >> kChannelHashLowBitShift) & kChannelHashLowBitMax;
  const UINT64 mask =
      (((hash >> kChannelHashMaskShift) & kChannelHashMaskMax) | (1u << k)) & kChannelHashMaskMax;
  // Line bit 0 travelled in bit k; bit k itself is the one the hash parity gives.
  UINT64 l = channelLine << 1;
  if (k != 0) l = (l & ~(1ull << k)) | LineBit(channelLine, k - 1);
  UINT32 parity = 0;
  for (UINT64 v = l & mask; v != 0; v &= v - 1) parity ^= 1;
  *line = l | static_cast<UINT64>(parity ^ channelBit) << k;
  return kTrue;
}

BOOLEAN SameLocation(const DecodedLocation& a, const DecodedLocation& b) {
  return a.Channel == b.Channel && a.Dimm == b.Dimm && a.Rank == b.Rank &&
         a.BankGroup == b.BankGroup && a.Bank == b.Bank && a.Column == b.Column && a.Row == b.Row;
}

}  // namespace

UINT8 EncodeDimmAddress(const AddressDecodeServices* services, const DecodedLocation& l,
                        const DecodeSnapshot* s, const UINT64* overrides, UINT64* systemAddress) {
  if (l.Channel > 1 || l.Dimm > 1) return 0;
  const UINT32 type = s->ChannelDecode & kChannelDecodeTypeMask;
  const UINT32 control = s->DimmControl[l.Channel];
  const bool xorMaps = (control & kDimmDecodeXorMaps) != 0;
  const DimmGeometry a = GetDimmA(s->DimmSizes[l.Channel]);
  const DimmGeometry b = GetDimmB(s->DimmSizes[l.Channel]);
  const bool isB = l.Dimm != DimmASlot(control);
  const DimmGeometry& dimm = isB ? b : a;
  if (dimm.Lines == 0) return 0;
  if (!FieldsFitDimm(type, dimm, l)) return 0;
  const RegionBounds bounds = GetRegionBounds(s, overrides);

  // DIMM B lives in the interleaved zone alone; DIMM A both in it (first stage) and
  // above it (the reselected map). Which one holds the location shows once placed.
  for (UINT32 stage = 0; stage < 2; ++stage) {
    const bool zone = stage == 0;
    if (zone && b.Lines == 0) continue;
    if (!zone && isB) break;
    const UINT32 first = SelectAddressMapId(GetAddressMapChoice(s, l.Channel, zone));
    const UINT32 id = AdjustAddressMapId(first, dimm.TwoRanks, dimm.HighDensity, dimm.Width);
    AddressBitMapRecord map, firstMap;
    AddressXorMapRecord xorMap, firstXor;
    if (!IsAddressMapOfType(id, type)) continue;
    if (!GetAddressBitMap(services, &map, id) || !GetAddressXorMap(services, &xorMap, id)) continue;
    if (AddressMapColumnBits(map) != GetDimmColumnBits(type, dimm)) continue;

    UINT64 rankAddress;
    if (!PlaceRankAddress(map, xorMap, xorMaps, type, l, &rankAddress)) continue;
    UINT64 line = rankAddress >> kLineShift;
    const UINT64 inLine = rankAddress & ((1u << kLineShift) - 1);

    // Rank.
    if (dimm.TwoRanks) {
      if ((control & kDimmDecodeRankInterleave) != 0 && map.RankBit != kNoBit) {
        const UINT32 bit = SelectorLineBit(map.RankBit);
        line = InsertLineBit(line, bit, 0);
        UINT32 v = l.Rank;
        if (xorMaps && HasXorSource(xorMap.RankBit, bit)) {
          v ^= LineBit(line, xorMap.RankBit - kLowestLineBit);
        }
        line |= static_cast<UINT64>(v) << bit;
      } else {
        const UINT64 rankLines = dimm.Lines >> 1;
        if (line >= rankLines) continue;
        line += l.Rank ? rankLines : 0;
      }
    }
    if (line >= dimm.Lines) continue;

    // DIMM.
    if (zone) {
      if (!GetAddressBitMap(services, &firstMap, first) ||
          !GetAddressXorMap(services, &firstXor, first)) {
        continue;
      }
      const UINT32 bit = SelectorLineBit(firstMap.DimmBit);
      line = InsertLineBit(line, bit, 0);
      UINT32 v = isB ? 1 : 0;
      if (xorMaps && HasXorSource(firstXor.DimmBit, bit)) {
        v ^= LineBit(line, firstXor.DimmBit - kLowestLineBit);
      }
      line |= static_cast<UINT64>(v) << bit;
      if (line >= 2 * b.Lines) continue;
    } else {
      line += b.Lines;
    }

    UINT64 dramLine;
    if (!JoinChannel(s, l.Channel, line, &dramLine)) continue;
    UINT64 system;
    if (!DramToSystemAddress(bounds, dramLine << kLineShift | inLine, &system)) continue;

    // Only a location the forward translation gives back is the one asked for.
    DecodedLocation back;
    UINT8 valid;
    if (!DecodeSystemAddress(services, &valid, system, s, overrides, &back)) continue;
    if (!SameLocation(back, l)) continue;
    *systemAddress = system;
    return 1;
  }
  return 0;
}
