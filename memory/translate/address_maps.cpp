/*
 * Builds two constant tables of 50 records, one placing the bank, row and column bits of each map
 * id and one naming the bits XORed into them, and picks the id that fits a channel and its DIMM.
 * Map and Xor expand six shared layouts into records, so ids with the same layout differ only in
 * their selector bits. The choice takes two steps: SelectAddressMapId works from the channel's
 * population, then AdjustAddressMapId swaps the id for the DIMM that holds the line. A choice of 0
 * also stands for a population with no map, so IsAddressMapOfType has to check the id before its
 * record is used.
 */
#include "memory/translate/address_maps.h"

namespace {

// The layouts the maps share. Rows always take the top of the rank's address, so a
// rank smaller than the largest leaves the high row bits 0 and the map stays dense.
enum class Layout {
  Ten,         // 8 banks, 10 column bits
  Eleven,      // 8 banks, 11 column bits (high-density parts)
  LpTen,       // as Ten, row bit 15 unused
  LpEleven,    // as Eleven, row bit 15 unused
  BankGroup4,  // DDR4 x8: 4 bank groups of 4 banks, a bank-group bit on the lowest line bit
  BankGroup2,  // DDR4 x16: 2 bank groups of 4 banks
};

// A line is 64 bytes, so byte-address bit 6 is the first bit that differs between neighbouring
// lines.
constexpr UINT8 kLowestLineBit = 6;

// xorBank[i] is the partner of bank[i], so both lists must keep the same order, highest bank-index
// bit first. In Ten, bank bit 0 sits on address bit 13 and pairs with bit 16, which is row bit 0:
// stepping to the next row also changes the bank when the XOR maps are on.
struct LayoutBits {
  UINT8 bank[4];
  UINT8 firstRow;
  UINT8 rows;
  UINT8 columns;
  bool skipLowestLineBit;  // columns step over the bank-group bit on line bit 0
  UINT8 xorBank[4];
};

// Each layout fills the address without gaps or overlaps. Ten puts columns on bits 3-12, banks on
// 13-15 and rows on 16-31; BankGroup4 puts columns on 3-5 and 7-13, the bank index on 6 and 14-16
// and rows on 17-32. A bit given to two fields would leave some cells with no address.
constexpr LayoutBits Bits(Layout layout) {
  switch (layout) {
    case Layout::Ten:
      return {{15, 14, 13, kNoBit}, 16, 16, 10, false, {18, 17, 16, kNoBit}};
    case Layout::Eleven:
      return {{16, 15, 14, kNoBit}, 17, 16, 11, false, {19, 18, 17, kNoBit}};
    case Layout::LpTen:
      return {{15, 14, 13, kNoBit}, 16, 15, 10, false, {18, 17, 16, kNoBit}};
    case Layout::LpEleven:
      return {{16, 15, 14, kNoBit}, 17, 15, 11, false, {19, 18, 17, kNoBit}};
    case Layout::BankGroup4:
      return {{6, 16, 15, 14}, 17, 16, 10, true, {13, 18, 19, 20}};
    case Layout::BankGroup2:
      return {{6, 15, 14, kNoBit}, 16, 16, 10, true, {13, 17, 18, kNoBit}};
  }
  return {};
}

// Turns a layout into a record. The record lists rows and columns from the highest bit down while
// the loops count up, hence the 15 - row and 10 - col indexes.
constexpr AddressBitMapRecord Map(UINT8 id, UINT8 rankBit, UINT8 dimmBit, Layout layout) {
  const LayoutBits b = Bits(layout);
  AddressBitMapRecord r{};
  r.Id = id;
  r.RankBit = rankBit;
  r.DimmBit = dimmBit;
  r.ExtraBit = kNoBit;
  for (int i = 0; i < 4; ++i) r.BankBits[i] = b.bank[i];
  for (int row = 0; row < 16; ++row) {
    // With 15 rows, as in LpTen, row bit 15 gets kNoBit and the decoder reads it as 0. A 0 byte
    // can mean "no bit" because address bits 0-2 are the byte inside a beat and never belong to a
    // field.
    r.RowBits[15 - row] = row < b.rows ? static_cast<UINT8>(b.firstRow + row) : kNoBit;
  }
  for (int col = 0; col < 11; ++col) {
    UINT8 bit = kNoBit;
    if (col < b.columns) {
      // Columns 0-2 are the beat inside the line (byte-address bits 3-5).
      bit = static_cast<UINT8>(3 + col);
      // Bit 6 belongs to the bank group here, so column 3 moves from bit 6 to 7 and column 9 from
      // bit 12 to 13, while columns 0-2 stay on bits 3-5.
      if (b.skipLowestLineBit && bit >= kLowestLineBit) ++bit;
    }
    r.ColumnBits[10 - col] = bit;
  }
  return r;
}

// The rank and DIMM bytes stay 0, which HasXorSource reads as no source. With these records only
// the bank index is changed by the XOR maps; the DIMM and rank selectors are taken as they are.
constexpr AddressXorMapRecord Xor(UINT8 id, Layout layout) {
  const LayoutBits b = Bits(layout);
  AddressXorMapRecord r{};
  r.Id = id;
  for (int i = 0; i < 4; ++i) r.BankBits[i] = b.xorBank[i];
  return r;
}

// Selector bits: the lowest line bit of the channel's address picks the DIMM inside
// the interleaved zone; the lowest line bit of the DIMM's address picks the rank
// where ranks interleave.
constexpr UINT8 kSel = kLowestLineBit;
constexpr UINT8 kNone = kNoBit;

}  // namespace

// Ids 0-19 and 42-43 are DDR3 maps, 20-41 DDR4, 44-49 LPDDR3. A map for one-rank DIMMs
// has no rank bit; the rank-interleave-off maps (40-43, 48-49) have none either, the
// rank then being the upper half of the DIMM.
constexpr AddressBitMapRecord kAddressBitMap[kAddressMapCount] = {
    Map(0, kNone, kNone, Layout::Ten),        Map(1, kNone, kSel, Layout::Ten),
    Map(2, kSel, kSel, Layout::Ten),          Map(3, kSel, kSel, Layout::Ten),
    Map(4, kSel, kSel, Layout::Ten),          Map(5, kNone, kSel, Layout::Ten),
    Map(6, kNone, kSel, Layout::Eleven),      Map(7, kNone, kSel, Layout::Eleven),
    Map(8, kSel, kSel, Layout::Eleven),       Map(9, kSel, kSel, Layout::Eleven),
    Map(10, kSel, kSel, Layout::Eleven),      Map(11, kNone, kSel, Layout::Eleven),
    Map(12, kNone, kSel, Layout::Eleven),     Map(13, kNone, kSel, Layout::Ten),
    Map(14, kSel, kSel, Layout::Eleven),      Map(15, kSel, kSel, Layout::Ten),
    Map(16, kSel, kSel, Layout::Eleven),      Map(17, kSel, kSel, Layout::Ten),
    Map(18, kSel, kSel, Layout::Eleven),      Map(19, kSel, kSel, Layout::Ten),
    Map(20, kNone, kSel, Layout::BankGroup4), Map(21, kNone, kSel, Layout::BankGroup4),
    Map(22, kSel, kSel, Layout::BankGroup4),  Map(23, kSel, kSel, Layout::BankGroup4),
    Map(24, kSel, kSel, Layout::BankGroup4),  Map(25, kNone, kSel, Layout::BankGroup4),
    Map(26, kNone, kSel, Layout::BankGroup2), Map(27, kNone, kSel, Layout::BankGroup2),
    Map(28, kSel, kSel, Layout::BankGroup2),  Map(29, kSel, kSel, Layout::BankGroup2),
    Map(30, kSel, kSel, Layout::BankGroup2),  Map(31, kNone, kSel, Layout::BankGroup2),
    Map(32, kNone, kSel, Layout::BankGroup4), Map(33, kNone, kSel, Layout::BankGroup2),
    Map(34, kSel, kSel, Layout::BankGroup4),  Map(35, kSel, kSel, Layout::BankGroup2),
    Map(36, kSel, kSel, Layout::BankGroup4),  Map(37, kSel, kSel, Layout::BankGroup2),
    Map(38, kSel, kSel, Layout::BankGroup2),  Map(39, kSel, kSel, Layout::BankGroup4),
    Map(40, kNone, kSel, Layout::BankGroup4), Map(41, kNone, kSel, Layout::BankGroup2),
    Map(42, kNone, kSel, Layout::Ten),        Map(43, kNone, kSel, Layout::Eleven),
    Map(44, kNone, kSel, Layout::LpTen),      Map(45, kSel, kSel, Layout::LpTen),
    Map(46, kNone, kSel, Layout::LpEleven),   Map(47, kSel, kSel, Layout::LpEleven),
    Map(48, kNone, kSel, Layout::LpTen),      Map(49, kNone, kSel, Layout::LpEleven),
};

namespace {
// Map 12 also names a rank XOR bit; its DIMMs have one rank each, so it never acts.
constexpr AddressXorMapRecord kMap12Xor = {12, 21, kNoBit, kNoBit, {22, 20, 19, 18}};
}  // namespace

// Each id must use the same layout here as in kAddressBitMap, because bank byte i of one record is
// XORed into bank byte i of the other.
constexpr AddressXorMapRecord kAddressXorMap[kAddressMapCount] = {
    Xor(0, Layout::Ten),
    Xor(1, Layout::Ten),
    Xor(2, Layout::Ten),
    Xor(3, Layout::Ten),
    Xor(4, Layout::Ten),
    Xor(5, Layout::Ten),
    Xor(6, Layout::Eleven),
    Xor(7, Layout::Eleven),
    Xor(8, Layout::Eleven),
    Xor(9, Layout::Eleven),
    Xor(10, Layout::Eleven),
    Xor(11, Layout::Eleven),
    kMap12Xor,
    Xor(13, Layout::Ten),
    Xor(14, Layout::Eleven),
    Xor(15, Layout::Ten),
    Xor(16, Layout::Eleven),
    Xor(17, Layout::Ten),
    Xor(18, Layout::Eleven),
    Xor(19, Layout::Ten),
    Xor(20, Layout::BankGroup4),
    Xor(21, Layout::BankGroup4),
    Xor(22, Layout::BankGroup4),
    Xor(23, Layout::BankGroup4),
    Xor(24, Layout::BankGroup4),
    Xor(25, Layout::BankGroup4),
    Xor(26, Layout::BankGroup2),
    Xor(27, Layout::BankGroup2),
    Xor(28, Layout::BankGroup2),
    Xor(29, Layout::BankGroup2),
    Xor(30, Layout::BankGroup2),
    Xor(31, Layout::BankGroup2),
    Xor(32, Layout::BankGroup4),
    Xor(33, Layout::BankGroup2),
    Xor(34, Layout::BankGroup4),
    Xor(35, Layout::BankGroup2),
    Xor(36, Layout::BankGroup4),
    Xor(37, Layout::BankGroup2),
    Xor(38, Layout::BankGroup2),
    Xor(39, Layout::BankGroup4),
    Xor(40, Layout::BankGroup4),
    Xor(41, Layout::BankGroup2),
    Xor(42, Layout::Ten),
    Xor(43, Layout::Eleven),
    Xor(44, Layout::LpTen),
    Xor(45, Layout::LpTen),
    Xor(46, Layout::LpEleven),
    Xor(47, Layout::LpEleven),
    Xor(48, Layout::LpTen),
    Xor(49, Layout::LpEleven),
};

// Searches by the stored id instead of indexing, so an id of 50 or more finds nothing and returns
// FALSE instead of reading past the table.
BOOLEAN GetAddressBitMap(const AddressDecodeServices* services, AddressBitMapRecord* out,
                         UINT32 id) {
  for (const AddressBitMapRecord& record : kAddressBitMap) {
    if (record.Id != id) continue;
    services->CopyMem(out, &record, sizeof record);
    return kTrue;
  }
  return kFalse;
}

BOOLEAN GetAddressXorMap(const AddressDecodeServices* services, AddressXorMapRecord* out,
                         UINT32 id) {
  for (const AddressXorMapRecord& record : kAddressXorMap) {
    if (record.Id != id) continue;
    services->CopyMem(out, &record, sizeof record);
    return kTrue;
  }
  return kFalse;
}

namespace {

// The decoder passes the type field of the channel decode register straight into MemoryType, so
// these values have to stay equal to that field's encoding.
constexpr UINT32 kDdr4 = 0, kDdr3 = 1, kLpddr3 = 2;

// The tail the two-DIMM choices share: one value per rank count.
UINT32 ByRankCount(const AddressMapChoice& c, UINT32 two, UINT32 three, UINT32 four) {
  if (c.DimmsPopulated != 2) return 0;
  switch (c.RankCount) {
    case 2:
      return two;
    case 3:
      return three;
    case 4:
      return four;
    default:
      return 0;
  }
}

// Splits on how many DIMMs are high-density x8: none uses ten-column maps, all use eleven-column
// maps, and a mix uses the paired ids from 12 up. In the first stage r3 is 4; in the second it is
// 2 or 0, for a two-rank or one-rank DIMM A.
UINT32 SelectDdr3(const AddressMapChoice& c, UINT32 r3) {
  const bool s = c.FirstStage;
  const UINT32 k = c.RankCount;
  const UINT32 d = c.DimmsPopulated;
  if (c.HighDensityX8Dimms == 0) {
    if (d == 1) return k == 2 ? 2 : 0;
    if (d != 2) return 0;
    if (k == 2) return s ? 1 : 0;
    if (k == 3) return r3;
    if (k == 4) return s ? 3 : 2;
    return 0;
  }
  // With two DIMMs this means exactly one is high-density x8. First-stage ids 12, 14, 16 and 18
  // are eleven-column maps, each followed by its ten-column twin, and AdjustAddressMapId picks
  // between them for each DIMM.
  if (c.HighDensityX8Dimms != d) {
    if (k == 2) return s ? 12 : 6;
    if (k == 4) return s ? 14 : 8;
    if (k != 3) return 0;
    if (c.DimmATwoRanks) {
      if (c.DimmAHighDensity && c.DimmAWidth == 8) return s ? 18 : 8;
      return s ? 16 : 2;
    }
    if (c.DimmAHighDensity && c.DimmAWidth != 8) return 16;
    if (c.DimmAHighDensity) return s ? 16 : 6;
    // The second stage can also end here. AdjustAddressMapId then makes 17 of it, whose bank, row
    // and column bits equal those of map 0; the rank bit it names goes unread for a one-rank DIMM.
    return 16;
  }
  if (d == 1) return k == 1 ? 6 : (k == 2 ? 8 : 0);
  // For three ranks 6 + r3 gives 10 in the first stage, then 8 or 6 for a two-rank or one-rank
  // DIMM A.
  return ByRankCount(c, s ? 7 : 6, 6 + r3, s ? 9 : 8);
}

UINT32 SelectDdr4(const AddressMapChoice& c, UINT32 r3) {
  const bool s = c.FirstStage;
  const UINT32 k = c.RankCount;
  const UINT32 w = c.DimmAWidth;
  if (!c.EqualWidths) {
    if (k == 2) return s ? 32 : (w == 8 ? 20 : 26);
    if (k == 3) {
      // In the first stage the id follows the width of the two-rank DIMM, whichever DIMM that is:
      // 36 when it is x8, 38 when it is x16. A two-rank x8 DIMM A and a one-rank x16 DIMM A
      // therefore both lead to 36.
      if (c.DimmATwoRanks) return w == 16 ? (s ? 38 : 28) : (s ? 36 : 22);
      return w == 16 ? (s ? 36 : 26) : (s ? 38 : 20);
    }
    if (k == 4) return s ? 34 : (w == 8 ? 22 : 28);
    return 0;
  }
  // The x8 and x16 maps run in parallel blocks six ids apart. Two x16 DIMMs of two ranks each get
  // 26 + 3 = 29 in the first stage and 28 in the second.
  const UINT32 base = w == 8 ? 20 : 26;
  if (c.DimmsPopulated == 1) return k == 1 ? base : (k == 2 ? base + 2 : 0);
  return ByRankCount(c, s ? base + 1 : base, base + r3, s ? base + 3 : base + 2);
}

UINT32 SelectLpddr3(const AddressMapChoice& c) {
  const UINT32 k = c.RankCount;
  if (c.DimmAWidth == 16) return k == 1 ? 46 : (k == 2 ? 47 : 0);
  if (c.DimmAWidth == 32) return k == 1 ? 44 : (k == 2 ? 45 : 0);
  return 0;
}

}  // namespace

// Without rank interleave the population does not matter: one id per memory type comes back, and
// AdjustAddressMapId refines it by density or width.
UINT32 SelectAddressMapId(const AddressMapChoice& c) {
  const UINT32 r3 = c.FirstStage ? 4 : (c.DimmATwoRanks ? 2 : 0);
  switch (c.MemoryType) {
    case kDdr3:
      return c.RankInterleave ? SelectDdr3(c, r3) : 42;
    case kDdr4:
      return c.RankInterleave ? SelectDdr4(c, r3) : 40;
    case kLpddr3:
      return c.RankInterleave ? SelectLpddr3(c) : 48;
    default:
      return 0;
  }
}

// Both DIMMs of a channel share the first-stage id, so this step must run once the DIMM is known.
// Id 24 stays 24 for the two-rank DIMM and becomes 25 for the one-rank DIMM; ids not listed
// already fit.
UINT32 AdjustAddressMapId(UINT32 id, BOOLEAN twoRanks, BOOLEAN highDensity, UINT32 width) {
  const bool x8HighDensity = highDensity && width == 8;
  switch (id) {
    case 4:
    case 10:
    case 24:  // the mixed-rank maps: the one-rank DIMM's map follows
    case 30:
      return twoRanks ? id : id + 1;
    case 12:
    case 14:
    case 16:
    case 18:
      return x8HighDensity ? id : id + 1;
    case 32:
    case 34:
    case 36:
    case 40:
      return width == 8 ? id : id + 1;
    // This pair runs the other way round: the lower id, 38, is the x16 map and 39 the x8 one.
    case 38:
      return width == 8 ? 39 : 38;
    case 42:
      return x8HighDensity ? 43 : 42;
    case 48:
      return width == 32 ? 48 : 49;
    default:
      return id;
  }
}

// Turns away the 0 that SelectAddressMapId returns for a DDR4 or LPDDR3 population with no map,
// which would otherwise be decoded with a DDR3 layout.
BOOLEAN IsAddressMapOfType(UINT32 id, UINT32 memoryType) {
  switch (memoryType) {
    case kDdr3:
      return id <= 19 || id == 42 || id == 43;
    case kDdr4:
      return id >= 20 && id <= 41;
    case kLpddr3:
      return id >= 44 && id <= 49;
    default:
      return kFalse;
  }
}

UINT32 AddressMapColumnBits(const AddressBitMapRecord& map) {
  UINT32 n = 0;
  for (UINT8 bit : map.ColumnBits) n += bit != kNoBit;
  return n;
}

// Gives 4 for BankGroup4 and 3 for the other layouts. The decoder uses the count as the width of
// the bank index, so bank bytes past it are not read.
UINT32 AddressMapBankBits(const AddressBitMapRecord& map) {
  UINT32 n = 0;
  for (UINT8 bit : map.BankBits) n += bit != kNoBit;
  return n;
}
