// Where the simulated controller's decode places a line inside its rank, and where the
// simulated host bridge sends a system address, worked out from the parts' geometry
// and the memory map by hand.
#include "sim/devices/address_decode.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kLine = sim::kLineBytes;

// One channel, one one-rank DIMM of `gb` GB with the width code and type given.
sim::DecodeRegisters OneDimm(unsigned type, uint32_t gb, uint32_t widthCode) {
  sim::DecodeRegisters r;
  r.channelDecode = type;  // channel 0 the larger, no smaller channel
  r.dimmSizes[0] = gb | widthCode << 8;
  return r;
}

TEST(SimAddressDecode, EightBankPartsPutTheRowAboveTenColumnAndThreeBankBits) {
  // DDR3 4 Gb x8: 1024 columns (128 lines a row), 8 banks.
  const sim::DecodeRegisters r = OneDimm(sim::kTypeDdr3, 4, 0);
  const sim::DramLocation a = sim::DecodeDramAddress(r, 5 * kLine).location;
  EXPECT_EQ(a.column, 5u * 8);
  EXPECT_EQ(a.bank, 0u);
  const sim::DramLocation b = sim::DecodeDramAddress(r, (128 * 7 + 3) * kLine).location;
  EXPECT_EQ(b.bank, 7u);
  EXPECT_EQ(b.column, 3u * 8);
  EXPECT_EQ(b.row, 0u);
  EXPECT_EQ(sim::DecodeDramAddress(r, 1024 * 9 * kLine).location.row, 9u);
}

TEST(SimAddressDecode, DdrFourAlternatesBankGroupsLineByLine) {
  // DDR4 8 Gb x8: 4 bank groups of 4 banks, 1024 columns.
  const sim::DecodeRegisters r = OneDimm(sim::kTypeDdr4, 8, 0);
  const sim::DramLocation a = sim::DecodeDramAddress(r, 0).location;
  const sim::DramLocation b = sim::DecodeDramAddress(r, kLine).location;
  EXPECT_NE(a.bankGroup, b.bankGroup);
  EXPECT_EQ(a.column, b.column);
  EXPECT_EQ(sim::DecodeDramAddress(r, 2 * kLine).location.column, 8u);
  // 2 x 128 lines fill the columns of a bank pair; 16 banks make a row.
  const sim::DramLocation c = sim::DecodeDramAddress(r, 256 * kLine).location;
  EXPECT_EQ(c.bank, 1u);
  EXPECT_EQ(c.bankGroup, a.bankGroup);
  EXPECT_EQ(sim::DecodeDramAddress(r, 256 * 8 * 3 * kLine).location.row, 3u);
  // x16: 2 bank groups, so a row is 8 banks.
  const sim::DecodeRegisters x16 = OneDimm(sim::kTypeDdr4, 8, 1);
  EXPECT_EQ(sim::DecodeDramAddress(x16, 256 * 4 * 3 * kLine).location.row, 3u);
  EXPECT_LE(sim::DecodeDramAddress(x16, 129 * kLine).location.bankGroup, 1u);
}

}  // namespace
