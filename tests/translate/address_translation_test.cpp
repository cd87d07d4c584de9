// The translation cores on decode snapshots built by hand: the map choice and the
// address-map tables, the regions around the hole and the remap window, the channel
// split with and without the hash, and the checks of the reverse translation.
#include <gtest/gtest.h>

#include <set>

#include "memory/translate/address_maps.h"
#include "memory/translate/decode_snapshot.h"
#include "memory/translate/forward_translation.h"
#include "memory/translate/reverse_translation.h"

namespace {

// Builds register images by hand and runs them through the translation cores in this process, with
// no boot and no simulated hardware. The first tests pin the map choice and the two bit tables
// directly. The later ones go through Snapshot, whose Decode and Encode read the same image, so a
// round trip checks one direction against the other. Region tests also compare a map that has a
// hole with a flat one that holds the same DRAM. Tests edit the image after construction and
// before the first call, and no test depends on another.
constexpr UINT64 kGb = 1ull << 30;
constexpr UINT32 kDdr4 = 0, kDdr3 = 1, kLpddr3 = 2;
// Both directions get this same zero-filled array, so a round trip cannot differ by its overrides.
const UINT64 kNoOverrides[kDecodeOverrideCount] = {};

// DIMM fields of the sizes register: GB, width code, two ranks, high density.
constexpr UINT32 Dimm(UINT32 gb, UINT32 widthCode = 0, bool twoRanks = false, bool hd = false) {
  // The result fits in 16 bits, so two DIMMs pack into one channel's register. Dimm(8, 1, true) is
  // 8 | 0x100 | 0x400 = 0x508: 8 GB, x16, two ranks.
  return gb | widthCode << 8 | (twoRanks ? 1u << 10 : 0) | (hd ? 1u << 11 : 0);
}

// Decode and Encode take s as it stands at the call, so a test may change any field after
// construction. A field derived from the sizes, such as ChannelDecode or Touud, does not follow a
// later change and has to be set again by the test.
struct Snapshot {
  DecodeSnapshot s{};
  AddressDecodeServices services{};
  // Two equal channels of `gb` GB each (one DIMM), all of it below the top of low
  // memory unless a test moves the regions.
  Snapshot(UINT32 type, UINT32 dimmA, UINT32 dimmB = 0) {
    FillAddressDecodeServices(&services);
    // The low six bits of a DIMM value are its size. For one Dimm(8) this gives 8, so
    // ChannelDecode gets 8 << 12 and Touud becomes 16 GB. The field from bit 12 holds the smaller
    // channel's size, which is either one here.
    const UINT32 channelGb = (dimmA & 0x3F) + ((dimmB)&0x3F);
    s.ChannelDecode = type | channelGb << 12;
    s.DimmSizes[0] = s.DimmSizes[1] = dimmA | dimmB << 16;
    s.DimmControl[0] = s.DimmControl[1] = 1u << 4;  // rank interleave
    // Addresses from here to 4 GB are not decoded, so even this flat map has a hole of one
    // megabyte, and samples that must succeed have to miss it.
    s.Tolud = 0xFFF00000;
    s.Touud = 2ull * channelGb * kGb;
  }
  // The core reports success twice, in its return value and through `valid`. Checking here that
  // they agree covers every test that decodes.
  bool Decode(UINT64 address, DecodedLocation* out) const {
    UINT8 valid = 0;
    const UINT8 ok = DecodeSystemAddress(&services, &valid, address, &s, kNoOverrides, out);
    EXPECT_EQ(ok, valid);
    return ok != 0;
  }
  bool Encode(const DecodedLocation& l, UINT64* address) const {
    return EncodeDimmAddress(&services, l, &s, kNoOverrides, address) != 0;
  }
};

// Compares field by field, so padding in the structure plays no part. The order here is also the
// order of the brace initializers below: channel, DIMM, rank, bank group, bank, column, row.
bool Same(const DecodedLocation& a, const DecodedLocation& b) {
  return a.Channel == b.Channel && a.Dimm == b.Dimm && a.Rank == b.Rank &&
         a.BankGroup == b.BankGroup && a.Bank == b.Bank && a.Column == b.Column && a.Row == b.Row;
}

// ---- map choice ----
struct ChoiceCase {
  UINT32 type, dimms, ranks;
  bool twoRanksA;
  // A count of high-density x8 DIMMs in the channel, 0 to 2, while hdA speaks of DIMM A alone.
  UINT32 hdX8;
  bool hdA;
  UINT32 width;
  // Equal widths, rank interleave on, and whether this is the first stage of the choice or the
  // later one that looks at DIMM A alone.
  bool equal, interleave, first;
  UINT32 expected;
};

TEST(AddressMapChoice, PopulationsPickTheirMaps) {
  // Rows that differ in one input show what it decides. Turning rank interleave on moves the first
  // DDR4 row from 40 to 23, leaving the first stage moves 24 to 22, and a one-rank DIMM A moves
  // DDR3 from 2 to 0.
  const ChoiceCase cases[] = {
      {kDdr4, 2, 4, true, 0, false, 8, true, false, true, 40},     // rank interleave off
      {kDdr4, 2, 4, true, 0, false, 8, true, true, true, 23},      // two two-rank x8 DIMMs
      {kDdr4, 2, 3, true, 0, false, 8, true, true, true, 24},      // mixed ranks, first stage
      {kDdr4, 2, 3, true, 0, false, 8, true, true, false, 22},     // the same, DIMM A alone
      {kDdr4, 1, 1, false, 0, false, 16, true, true, true, 26},    // one x16 DIMM
      {kDdr4, 2, 2, false, 0, false, 16, false, true, false, 26},  // unequal widths, A x16
      {kDdr4, 2, 3, true, 0, false, 16, false, true, true, 38},
      {kLpddr3, 1, 2, true, 0, false, 16, true, true, true, 47},
      {kLpddr3, 1, 1, false, 0, false, 32, true, true, true, 44},
      {kLpddr3, 1, 1, false, 0, false, 8, true, true, true, 0},  // no LPDDR3 x8 map
      {kDdr3, 2, 3, true, 0, false, 8, true, true, true, 4},     // R3 = 4 in the first stage
      {kDdr3, 2, 3, true, 0, false, 8, true, true, false, 2},    // R3 = 2 with DIMM A two-rank
      {kDdr3, 2, 3, false, 0, false, 8, true, true, false, 0},   // R3 = 0
      {kDdr3, 2, 2, false, 0, false, 8, true, false, true, 42},
      {kDdr3, 1, 1, false, 1, true, 8, true, true, true, 6},  // one high-density x8 DIMM
      {kDdr3, 2, 4, true, 1, true, 8, true, true, true, 14},  // one of two high-density
      {kDdr3, 2, 3, true, 1, true, 8, true, true, false, 8},
      {kDdr3, 2, 4, true, 2, true, 8, true, true, true, 9},
  };
  for (const ChoiceCase& c : cases) {
    // The values are matched by position, so this order must follow the members of
    // AddressMapChoice.
    AddressMapChoice choice{c.type, c.dimms, c.ranks, c.twoRanksA,  c.hdX8,
                            c.hdA,  c.width, c.equal, c.interleave, c.first};
    EXPECT_EQ(SelectAddressMapId(choice), c.expected)
        << "type " << c.type << " D " << c.dimms << " K " << c.ranks << " S " << c.first;
  }
}

// The channel's id suits one kind of DIMM, and a line may fall in the other. The expected id is
// then the next one, otherwise the same. Id 4 stays for a two-rank DIMM and becomes 5 for a
// one-rank one. Id 38 needs both two ranks and x8 to become 39.
TEST(AddressMapChoice, TheDimmHoldingTheLineAdjustsTheId) {
  struct {
    UINT32 id;
    bool twoRanks, hd;
    UINT32 width, expected;
  } cases[] = {
      {4, false, false, 8, 5},    {4, true, false, 8, 4},    {10, false, true, 8, 11},
      {12, false, true, 8, 12},   {12, false, true, 16, 13}, {18, true, false, 8, 19},
      {24, false, false, 8, 25},  {24, true, false, 8, 24},  {30, false, false, 16, 31},
      {32, false, false, 16, 33}, {40, true, false, 8, 40},  {38, true, false, 8, 39},
      {38, true, false, 16, 38},  {42, false, true, 8, 43},  {48, false, false, 16, 49},
      {48, false, false, 32, 48}, {21, false, false, 8, 21},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdjustAddressMapId(c.id, c.twoRanks, c.hd, c.width), c.expected) << "id " << c.id;
  }
}

// ---- the tables ----
TEST(AddressMaps, RecordsCarryTheKnownRows) {
  // The arrays run from the highest bit down: RowBits[0] is row bit 15 and ColumnBits[0] is column
  // bit 10. Map 0 places columns in address bits 3 to 12, banks in 13 to 15 and rows in 16 to 31,
  // which spans a 4 GB rank.
  const AddressBitMapRecord& m0 = kAddressBitMap[0];
  EXPECT_EQ(m0.RankBit, kNoBit);
  EXPECT_EQ(m0.DimmBit, kNoBit);
  EXPECT_EQ(m0.BankBits[0], 15);
  EXPECT_EQ(m0.BankBits[1], 14);
  EXPECT_EQ(m0.BankBits[2], 13);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(m0.RowBits[i], 31 - i);     // row 15..0
  EXPECT_EQ(m0.ColumnBits[0], kNoBit);                               // column 10 unused
  for (int i = 1; i < 11; ++i) EXPECT_EQ(m0.ColumnBits[i], 13 - i);  // column 9..0: 12..3
  // Here column bit 10 is used and takes address bit 13, which pushes the three bank bits up by
  // one to 14 to 16.
  const AddressBitMapRecord& m6 = kAddressBitMap[6];
  EXPECT_EQ(m6.BankBits[0], 16);
  EXPECT_EQ(m6.BankBits[1], 15);
  EXPECT_EQ(m6.BankBits[2], 14);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(m6.ColumnBits[i], 13 - i);  // column 10..0: 13..3
  // Address bit 6 is the lowest bit above a 64-byte line. With a bank-group bit on it,
  // neighbouring lines of a rank change bank group, and the columns have to skip that bit.
  for (UINT32 id = 20; id <= 41; ++id) {
    EXPECT_EQ(kAddressBitMap[id].BankBits[0], 6) << id;  // a bank-group bit on line bit 0
    for (UINT8 bit : kAddressBitMap[id].ColumnBits) EXPECT_NE(bit, 6) << id;
    EXPECT_EQ(kAddressXorMap[id].BankBits[0], 13) << id;
  }
  // These maps have no row bit 15, so their rows end at 32,767.
  for (UINT32 id = 44; id <= 49; ++id) EXPECT_EQ(kAddressBitMap[id].RowBits[0], kNoBit) << id;
  const AddressXorMapRecord& x0 = kAddressXorMap[0];
  EXPECT_EQ(x0.RankBit, kNoBit);
  // Map 0 takes its banks from bits 15, 14 and 13 and XORs them with 18, 17 and 16, which are its
  // row bits 2, 1 and 0.
  EXPECT_EQ(x0.BankBits[0], 18);
  EXPECT_EQ(x0.BankBits[1], 17);
  EXPECT_EQ(x0.BankBits[2], 16);
  EXPECT_EQ(x0.BankBits[3], kNoBit);
  const AddressXorMapRecord& x12 = kAddressXorMap[12];
  EXPECT_EQ(x12.RankBit, 21);
  EXPECT_EQ(x12.BankBits[0], 22);
  EXPECT_EQ(x12.BankBits[3], 18);
}

TEST(AddressMaps, EveryMapNamesEachAddressBitOnceAndXorsOnlyFromOtherBits) {
  for (UINT32 id = 0; id < kAddressMapCount; ++id) {
    const AddressBitMapRecord& m = kAddressBitMap[id];
    EXPECT_EQ(m.Id, id);
    EXPECT_EQ(kAddressXorMap[id].Id, id);
    // `used` gathers the bits that address a byte group inside one rank, so RankBit and DimmBit
    // are left out. `banks` is the part of them that selects the bank, needed for the XOR check at
    // the end.
    std::set<UINT8> used, banks;
    auto take = [&](UINT8 bit) {
      if (bit == kNoBit) return;
      EXPECT_GE(bit, 3) << "map " << id;
      EXPECT_TRUE(used.insert(bit).second) << "map " << id << " bit " << int{bit};
    };
    for (UINT8 b : m.BankBits) {
      take(b);
      if (b != kNoBit) banks.insert(b);
    }
    for (UINT8 b : m.RowBits) take(b);
    for (UINT8 b : m.ColumnBits) take(b);
    // Dense from bit 3 up: the rank's address has no hole.
    EXPECT_EQ(*used.begin(), 3);
    // With no duplicates and 3 as the smallest, the largest bit fixes whether there is a gap. For
    // map 0, bits 3 to 31 are 29 entries and 3 + 29 - 1 is 31.
    EXPECT_EQ(*used.rbegin(), 3 + used.size() - 1) << "map " << id;
    // A bank bit may be XORed only with a bit that reaches the location unchanged, such as a row
    // bit. The reverse translation can then apply the same XOR to get the address bit back. If the
    // source were another bank bit, it could itself have been altered.
    for (UINT32 i = 0; i < 4; ++i) {
      const UINT8 x = kAddressXorMap[id].BankBits[i];
      if (m.BankBits[i] == kNoBit || x == kNoBit) continue;
      EXPECT_EQ(banks.count(x), 0u) << "map " << id << " XORs a bank bit into a bank bit";
      EXPECT_EQ(used.count(x), 1u) << "map " << id;
    }
  }
}

// ---- channels ----
TEST(ForwardTranslation, WithoutTheHashConsecutiveLinesAlternateChannels) {
  Snapshot t(kDdr4, Dimm(8));
  for (UINT64 line = 0; line < 64; ++line) {
    DecodedLocation l;
    ASSERT_TRUE(t.Decode(line * 64 + 0x1000000, &l));
    EXPECT_EQ(l.Channel, line & 1) << line;
  }
}

TEST(ForwardTranslation, WithTheHashEveryMaskedLineBitFlipsTheChannel) {
  Snapshot t(kDdr4, Dimm(8));
  // Bit 28 turns the hash on, bits 24 up hold k, and the 14-bit mask starts at bit 6, lined up
  // with the address bits it selects: 6 to 19.
  t.s.ChannelHash = 1u << 28 | 0x3FFFu << 6;  // k = 0
  const UINT64 base = 0x12345678ull & ~63ull;
  DecodedLocation l0;
  ASSERT_TRUE(t.Decode(base, &l0));
  for (UINT32 bit = 0; bit < 14; ++bit) {
    DecodedLocation l;
    // The channel is the parity of the selected line bits, so flipping a single one must flip the
    // channel whatever the other bits are. The base, 0x12345640, and its variants all stay in low
    // memory.
    ASSERT_TRUE(t.Decode(base ^ (64ull << bit), &l));
    EXPECT_NE(l.Channel, l0.Channel) << "line bit " << bit;
  }
  DecodedLocation above;
  ASSERT_TRUE(t.Decode(base ^ (64ull << 14), &above));
  EXPECT_EQ(above.Channel, l0.Channel) << "line bit 14 is outside the mask";
}

TEST(ForwardTranslation, HashedStackedAndPlainDecodesTranslateBack) {
  struct {
    const char* name;
    // Neither hash mask includes the bit that k names: 0x1C71 has bit 3 clear and 0x0F0F has bit 7
    // clear. The translation still has to be reversible. The stacked row also sets the hash enable
    // bit, so the two features meet.
    UINT32 hash, stacked;
  } modes[] = {
      {"plain", 0, 0},
      {"hash from bit 3", 1u << 28 | 3u << 24 | 0x1C71u << 6, 0},
      {"hash from bit 7", 1u << 28 | 7u << 24 | 0x0F0Fu << 6, 0},
      {"stacked", 1u << 28, 1u << 8 | 3u << 24},  // 8 GB per channel
  };
  for (const auto& mode : modes) {
    Snapshot t(kDdr4, Dimm(8));
    t.s.ChannelHash = mode.hash;
    t.s.ChannelDecode |= mode.stacked;
    std::set<std::pair<UINT32, UINT64>> seen;
    // The stride is 0x300000C8: besides the high bits it moves on three lines and one 8-byte
    // column. It gives 22 samples and steps over the megabyte below 4 GB, from 0xF00003E8 to
    // 0x1200004B0, so each of them must decode.
    for (UINT64 a = 0; a < 16 * kGb; a += 0x10000040ull * 3 + 8) {
      DecodedLocation l;
      ASSERT_TRUE(t.Decode(a, &l)) << mode.name;
      UINT64 back = 0;
      ASSERT_TRUE(t.Encode(l, &back)) << mode.name;
      // A column names eight bytes, so the lowest three address bits are not part of a location.
      EXPECT_EQ(back, a & ~7ull) << mode.name;
    }
  }
}

TEST(ForwardTranslation, StackedChannelsSplitAtTheFirstChannelsSize) {
  Snapshot t(kDdr4, Dimm(8));
  t.s.ChannelDecode |= 1u << 8 | 3u << 24;
  DecodedLocation l;
  // The last line of channel 0 and the first of channel 1. Interleaved channels would not split at
  // this boundary.
  ASSERT_TRUE(t.Decode(8 * kGb - 64, &l));
  EXPECT_EQ(l.Channel, 0);
  ASSERT_TRUE(t.Decode(8 * kGb, &l));
  EXPECT_EQ(l.Channel, 1);
}

// ---- regions ----
// 16 GB in two channels, 1 GB of MMIO below 4 GB, the hidden GB remapped to 16-17 GB.
Snapshot RemappedSixteenGb() {
  Snapshot t(kDdr4, Dimm(8));
  t.s.Tolud = 0xC0000000;
  t.s.RemapBase = 16 * kGb;
  // The limit names the window's last megabyte by its start, so the window ends just below 17 GB.
  t.s.RemapLimit = 17 * kGb - (1u << 20);
  // The top has to rise with the window: 16 GB of DRAM and the 1 GB hole make 17 GB.
  t.s.Touud = 17 * kGb;
  return t;
}

TEST(ForwardTranslation, TheHoleAndTheTopFailAndTheRemapWindowReachesTheHiddenDram) {
  const Snapshot remapped = RemappedSixteenGb();
  // The same DRAM with no hole: every DRAM address is its own system address.
  Snapshot flat(kDdr4, Dimm(8));
  DecodedLocation l, expected;
  EXPECT_FALSE(remapped.Decode(0xC0000000, &l)) << "exactly the top of low memory";
  EXPECT_FALSE(remapped.Decode(4 * kGb - 64, &l));
  EXPECT_FALSE(remapped.Decode(17 * kGb, &l));
  ASSERT_TRUE(remapped.Decode(0xC0000000 - 64, &l));
  ASSERT_TRUE(flat.Decode(0xC0000000 - 64, &expected));
  EXPECT_TRUE(Same(l, expected));
  // The window's base is the DRAM at the top of low memory, its end the DRAM below
  // 4 GB.
  ASSERT_TRUE(remapped.Decode(16 * kGb, &l));
  // Inside the window a system address is 13 GB above its DRAM address: 16 GB maps to 3 GB, which
  // the flat map reaches directly.
  ASSERT_TRUE(flat.Decode(0xC0000000, &expected));
  EXPECT_TRUE(Same(l, expected));
  const UINT64 mb = 1u << 20;  // the flat map keeps the top MB below 4 GB
  ASSERT_TRUE(remapped.Decode(17 * kGb - mb - 64, &l));
  ASSERT_TRUE(flat.Decode(4 * kGb - mb - 64, &expected));
  EXPECT_TRUE(Same(l, expected));
}

TEST(ForwardTranslation, DramAboveFourGbBelowTheWindowIsReachedOneToOne) {
  const Snapshot remapped = RemappedSixteenGb();
  Snapshot flat(kDdr4, Dimm(8));
  // The first line above 4 GB, one in the middle and the last line below the window, so an error
  // of one line at either edge shows.
  for (UINT64 a : {4 * kGb, 8 * kGb + 0x12340, 16 * kGb - 64}) {
    DecodedLocation l, expected;
    ASSERT_TRUE(remapped.Decode(a, &l)) << std::hex << a;
    ASSERT_TRUE(flat.Decode(a, &expected));
    EXPECT_TRUE(Same(l, expected)) << std::hex << a;
    UINT64 back = 0;
    ASSERT_TRUE(remapped.Encode(l, &back));
    EXPECT_EQ(back, a) << "DRAM above 4 GB stays out of the remap window";
  }
}

TEST(ForwardTranslation, WithRemapOffTheHiddenDramHasNoSystemAddress) {
  Snapshot t(kDdr4, Dimm(8));
  t.s.Tolud = 0xC0000000;
  t.s.Touud = 16 * kGb;
  DecodedLocation l;
  // DRAM address 3 GB sits behind the hole: its location has no system address.
  Snapshot flat(kDdr4, Dimm(8));
  // The flat map has to supply the location, since the map under test cannot decode this address.
  // Encode must refuse it and not return 3 GB, which belongs to MMIO here.
  ASSERT_TRUE(flat.Decode(0xC0000000, &l));
  UINT64 back = 0;
  EXPECT_FALSE(t.Encode(l, &back));
  ASSERT_TRUE(t.Decode(5 * kGb, &l));
  ASSERT_TRUE(t.Encode(l, &back));
  EXPECT_EQ(back, 5 * kGb);
}

TEST(ForwardTranslation, AddressesBeyondThirtyNineBitsFailInsteadOfAliasing) {
  Snapshot t(kDdr4, Dimm(8));
  DecodedLocation l;
  // If the bits above 38 were dropped, both addresses below would turn into 0x1000. This shows
  // that 0x1000 itself decodes, so their failure comes from the high bits.
  ASSERT_TRUE(t.Decode(0x1000, &l));
  EXPECT_FALSE(t.Decode((1ull << 39) + 0x1000, &l));
  EXPECT_FALSE(t.Decode((1ull << 40) + 0x1000, &l));
}

TEST(ForwardTranslation, AChannelWithOneDimmNeverNamesTheOtherSlot) {
  Snapshot t(kDdr4, Dimm(8, 0, true));
  t.s.DimmControl[0] = t.s.DimmControl[1] = 1u << 0 | 1u << 4;  // DIMM A is slot 1
  // Division comes before the mask, so the stride is about 4.2 GB rounded down to a line. Four
  // addresses are tried, one in low memory and three above 4 GB.
  for (UINT64 a = 0; a < 16 * kGb; a += 0x7654321C0ull / 7 & ~63ull) {
    DecodedLocation l;
    ASSERT_TRUE(t.Decode(a, &l));
    EXPECT_EQ(l.Dimm, 1);
  }
}

// ---- reverse checks ----
TEST(ReverseTranslation, FieldsOutsideTheDimmAreRefused) {
  // A 4 GB DDR4 x8 rank has 16 banks of 8 KB rows, 128 KB for each row number, and so 32,768 rows.
  // Row 0x7FFF is the last and 0x8000 is refused, though it fits the field.
  const Snapshot ddr4x8(kDdr4, Dimm(8, 0, true), Dimm(8, 0, true));
  const Snapshot ddr4x16(kDdr4, Dimm(8, 1, true), Dimm(8, 1, true));
  const Snapshot ddr3(kDdr3, Dimm(4), Dimm(4));
  const Snapshot oneRank(kDdr4, Dimm(8), Dimm(8));
  struct {
    const char* what;
    const Snapshot& t;
    DecodedLocation l;
    bool ok;
  } cases[] = {
      {"DDR4 x8 bank group 2", ddr4x8, {0, 0, 1, 2, 3, 0x3F8, 0x7FFF}, true},
      {"DDR4 x8 row past a 4 GB rank", ddr4x8, {0, 0, 1, 2, 3, 0, 0x8000}, false},
      {"DDR4 x16 bank group 2", ddr4x16, {0, 0, 0, 2, 0, 0, 0}, false},
      {"DDR4 x16 bank group 1", ddr4x16, {1, 1, 1, 1, 3, 8, 100}, true},
      {"DDR4 bank 4 (four per group)", ddr4x8, {0, 0, 0, 0, 4, 0, 0}, false},
      {"bank 8", ddr3, {0, 0, 0, 0, 8, 0, 0}, false},
      {"DDR3 bank 7", ddr3, {1, 1, 0, 0, 7, 0x3FF, 0xFFFF}, true},
      {"DDR3 bank group 1 (no groups)", ddr3, {0, 0, 0, 1, 0, 0, 0}, false},
      {"rank 1 of a one-rank DIMM", oneRank, {0, 0, 1, 0, 0, 0, 0}, false},
      {"rank 2", ddr4x8, {0, 0, 2, 0, 0, 0, 0}, false},
      {"column 1024", ddr4x8, {0, 0, 0, 0, 0, 1024, 0}, false},
      {"row 65536", ddr4x8, {0, 0, 0, 0, 0, 0, 65536}, false},
      {"channel 2", ddr4x8, {2, 0, 0, 0, 0, 0, 0}, false},
      {"DIMM 2", ddr4x8, {0, 2, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    // A marker value, so that a refused location can be shown to leave the caller's variable
    // alone.
    UINT64 address = 0x5A5A5A5A;
    const bool ok = c.t.Encode(c.l, &address);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (!ok) {
      EXPECT_EQ(address, 0x5A5A5A5Au) << c.what << ": nothing written";
      continue;
    }
    DecodedLocation back;
    // Acceptance alone would let a wrong address pass, so it is decoded again and must name the
    // same cell.
    ASSERT_TRUE(c.t.Decode(address, &back)) << c.what;
    EXPECT_TRUE(Same(back, c.l)) << c.what;
  }
}

TEST(ReverseTranslation, AnEmptySlotHasNoAddress) {
  const Snapshot t(kDdr4, Dimm(8));  // slot 0 only
  UINT64 address = 0;
  // The two calls differ in the slot alone, so it is the zero size of slot 1 that decides.
  EXPECT_FALSE(t.Encode({0, 1, 0, 0, 0, 0, 0}, &address));
  EXPECT_TRUE(t.Encode({0, 0, 0, 0, 0, 0, 0}, &address));
}

TEST(ReverseTranslation, EveryLocationOfTwoUnequalDimmsTranslatesBothWays) {
  // Channel 0: 16 GB two-rank x8 and 8 GB one-rank x8 (the mixed-rank maps); channel 1
  // smaller, so part of channel 0 lies above the interleaved zone.
  Snapshot t(kDdr4, Dimm(16, 0, true), Dimm(8));
  t.s.DimmSizes[1] = Dimm(8, 0, true);
  // Assigned, not ORed, because the constructor stored 24 here. The channels interleave over the
  // first 16 GB, 8 GB from each, and the other 16 GB of channel 0 follow alone, up to the 32 GB
  // top.
  t.s.ChannelDecode = kDdr4 | 8u << 12;  // channel 1 the smaller, 8 GB
  t.s.Touud = 32 * kGb;
  t.s.DimmControl[0] |= 1u << 8;  // XOR maps on channel 0
  for (UINT32 dimm = 0; dimm < 2; ++dimm) {
    for (UINT32 rank = 0; rank < 2; ++rank) {
      // Both DIMMs have 8 GB ranks of 65,536 rows, so these are the first two rows, the last of
      // the lower half and the last of all.
      for (UINT32 row : {0u, 1u, 0x7FFFu, 0xFFFFu}) {
        for (UINT32 group = 0; group < 4; ++group) {
          const DecodedLocation l{0,
                                  static_cast<UINT8>(dimm),
                                  static_cast<UINT8>(rank),
                                  static_cast<UINT8>(group),
                                  3,
                                  0x2A8,
                                  row};
          UINT64 a = 0;
          const bool expected = rank == 0 || dimm == 0;  // DIMM 1 has one rank
          ASSERT_EQ(t.Encode(l, &a), expected) << dimm << rank << row << group;
          if (!expected) continue;
          DecodedLocation back;
          ASSERT_TRUE(t.Decode(a, &back));
          EXPECT_TRUE(Same(back, l)) << std::hex << a;
        }
      }
    }
  }
}

}  // namespace
