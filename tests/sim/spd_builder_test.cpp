// The SPD image builder: byte values worked out by hand from the JEDEC layouts, and
// the CRC checked against EEPROM dumps of real modules.
#include "sim/spd_builder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Builds or loads 512-byte SPD images, checks selected bytes with ExpectBytes and compares a
// recomputed CRC with the stored one, which Stored16 reads low byte first. The covered range
// depends on the layout: bytes 0-125 and 128-253 for DDR4, with the results at 126 and 254, but
// only bytes 0-116 for the DDR3 layout, with the result still at 126. A final test feeds the
// builder parameters that have no encoding and expects an exception.
uint16_t Stored16(const std::vector<uint8_t>& image, size_t at) {
  return static_cast<uint16_t>(image.at(at) | image.at(at + 1) << 8);
}

TEST(SpdCrc16, MatchesTheCheckValueAndRealModuleDumps) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  // This known answer comes before the skip below, so the routine is checked even where the dumps
  // are absent. It also separates a wrong CRC from a wrong byte range.
  EXPECT_EQ(sim::SpdCrc16(abc, 3), 0x9DD6);

  const std::filesystem::path dir = SPD_TESTDATA_DIR;
  if (!std::filesystem::exists(dir / "ddr4")) GTEST_SKIP() << "no SPD test data at " << dir;
  for (const char* name : {"ddr4/AQD-D4U32N32-SBW.bin", "ddr4/K4A8G165WC-BCTD.bin"}) {
    const std::vector<uint8_t> dump = sim::LoadSpdFile((dir / name).string());
    // The CRC occupies bytes 126 and 127, so the sum stops just before them.
    EXPECT_EQ(sim::SpdCrc16(dump.data(), 126), Stored16(dump, 126)) << name;
    EXPECT_EQ(sim::SpdCrc16(dump.data() + 128, 126), Stored16(dump, 254)) << name;
  }
  const std::vector<uint8_t> ddr3 = sim::LoadSpdFile((dir / "ddr3/H5TC8G63CMR-PBA.bin").string());
  ASSERT_EQ(ddr3.size(), 512u) << "short files are padded to the EEPROM size";
  EXPECT_EQ(sim::SpdCrc16(ddr3.data(), 117), Stored16(ddr3, 126));
}

struct ExpectedByte {
  size_t at;
  uint8_t value;
};

void ExpectBytes(const std::vector<uint8_t>& image, std::initializer_list<ExpectedByte> bytes) {
  // Guards the unchecked indexing below. A failed ASSERT leaves only this helper; the calling test
  // carries on.
  ASSERT_EQ(image.size(), 512u);
  for (const ExpectedByte& b : bytes) {
    EXPECT_EQ(image[b.at], b.value) << "byte " << b.at;
  }
}

TEST(SpdBuilder, Ddr4Udimm2400SingleRank) {
  const std::vector<uint8_t> img = sim::Ddr4Udimm2400SingleRank();
  // The late bytes are signed picosecond corrections: 0xA6 is -90, so 114 x 125 - 90 = 14160 ps.
  // The CAS mask starts with CL 7 at bit 0 of byte 20, so 0xF8 is CL 10-14, and 0x0F in byte 21 is
  // CL 15-18. Byte 27 supplies the upper nibbles: tRC is 0x172 = 370.
  ExpectBytes(
      img,
      {
          {0, 0x23},  {2, 0x0C},   {3, 0x02},   {4, 0x85},   // 8 Gb, 4 banks per group, 4 groups
          {5, 0x21},                                         // 16 row, 10 column bits
          {12, 0x01},                                        // x8, one rank
          {13, 0x03},                                        // 64-bit, no ECC
          {17, 0x00}, {18, 7},     {125, 0xD6},              // 7 x 125 - 42 = 833 ps
          {20, 0xF8}, {21, 0x0F},  {22, 0x00},  {23, 0x00},  // CL 10-18
          {24, 114},  {123, 0xA6},                           // 14.25 ns - 90 ps
          {27, 0x11}, {28, 0x00},  {29, 0x72},               // tRAS 256, tRC 370
          {30, 0xF0}, {31, 0x0A},                            // tRFC1 2800 x MTB
          {37, 168},  {38, 27},    {119, 0xB5},              // tFAW, tRRD_S 3.3 ns
          {39, 40},   {118, 0x9C},                           // tRRD_L 4.9 ns
          {42, 120},  {44, 20},    {45, 60},    {131, 0x00},
      });
  EXPECT_EQ(Stored16(img, 126), sim::SpdCrc16(img.data(), 126));
  EXPECT_EQ(Stored16(img, 254), sim::SpdCrc16(img.data() + 128, 126));
}

TEST(SpdBuilder, Ddr4DualRankEccAndIdentity) {
  sim::SpdParams p = sim::Ddr4Udimm2400Params(2);
  p.ecc = true;
  p.serialNumber = 0x12345678;
  const std::vector<uint8_t> img = sim::BuildSpdImage(p);
  // Byte 12 holds the rank count less one from bit 3, so two ranks add 0x08 to the x8 code 0x01.
  // ECC adds 0x08 to the 64-bit code 0x03. The serial number is stored low byte first from byte
  // 325.
  ExpectBytes(img, {{12, 0x09}, {13, 0x0B}, {131, 0x01}, {325, 0x78}, {328, 0x12}});
  EXPECT_EQ(Stored16(img, 126), sim::SpdCrc16(img.data(), 126));
  // The manufacturing block lies outside both CRC ranges.
  p.serialNumber = 0x12345679;
  const std::vector<uint8_t> other = sim::BuildSpdImage(p);
  // The two images differ in serial number alone, so equal CRCs show that it is not covered.
  EXPECT_EQ(Stored16(img, 126), Stored16(other, 126));
  EXPECT_EQ(Stored16(img, 254), Stored16(other, 254));
}

TEST(SpdBuilder, Ddr3Udimm1600) {
  const std::vector<uint8_t> img = sim::Ddr3Udimm1600();
  // Here the CAS mask starts at CL 4, so 0xFE is CL 5-11. Byte 21 supplies upper nibbles: 0x118 =
  // 280 and 0x186 = 390. tRFC is 0x0820 = 2080, or 260 ns.
  ExpectBytes(img, {
                       {0, 0x92},  {2, 0x0B},  {3, 0x02},  {4, 0x04}, {5, 0x21},
                       {6, 0x02},  // 1.35 V operable
                       {7, 0x01},  {8, 0x03},  {9, 0x11},  {10, 1},   {11, 8},
                       {12, 10},   {34, 0},     // 1.25 ns
                       {14, 0xFE}, {15, 0x00},  // CL 5-11
                       {16, 110},  {17, 120},  {18, 110},  {19, 48},  {20, 110},
                       {21, 0x11}, {22, 0x18}, {23, 0x86},  // tRAS 280, tRC 390
                       {24, 0x20}, {25, 0x08},              // tRFC 2080 x MTB
                       {26, 60},   {27, 60},   {28, 0x00}, {29, 240}, {41, 0x08},
                   });
  // Bit 7 of byte 0 (0x92) limits the CRC to the first 117 bytes.
  EXPECT_EQ(Stored16(img, 126), sim::SpdCrc16(img.data(), 117));
}

TEST(SpdBuilder, Lpddr3MemoryDown1600) {
  const std::vector<uint8_t> img = sim::Lpddr3MemoryDown1600();
  // The latency mask is a list, not a run: bits 1-6 of 0x7E stand for 6, 8, 9, 10, 11 and 12.
  // tRFCab is 0x0690 = 1680, or 210 ns.
  ExpectBytes(img, {
                       {2, 0x0F},
                       {3, 0x0E},
                       {4, 0x15},  // 8 Gb, 8 banks, no bank groups
                       {5, 0x19},  // 15 row, 10 column bits
                       {11, 0x01},
                       {12, 0x03},
                       {13, 0x03},
                       {18, 10},
                       {20, 0x7E},
                       {21, 0x00},  // RL 6, 8-12
                       {24, 120},
                       {26, 144},
                       {27, 168},
                       {28, 144},
                       {29, 0x90},
                       {30, 0x06},  // tRFCab 1680 x MTB
                       {131, 0x00},
                   });
  EXPECT_EQ(Stored16(img, 126), sim::SpdCrc16(img.data(), 126));
}

TEST(SpdBuilder, Lpddr3InTheDdr3Layout) {
  sim::SpdParams p = sim::Lpddr3MemoryDown1600Params();
  p.ddr3Layout = true;
  p.moduleType = sim::kSpdModuleSoDimm;
  p.casLatencies = {6, 8, 12};
  const std::vector<uint8_t> img = sim::BuildSpdImage(p);
  // The same memory type now uses the DDR3 mask from CL 4: 6, 8 and 12 are bits 2, 4 and 8, giving
  // 0x14 and 0x01.
  ExpectBytes(img, {{2, 0xF1}, {3, 0x03}, {14, 0x14}, {15, 0x01}, {39, 168}, {18, 144}});
  EXPECT_EQ(Stored16(img, 126), sim::SpdCrc16(img.data(), 117));
}

TEST(SpdBuilder, RefusesWhatTheLayoutCannotHold) {
  sim::SpdParams p = sim::Ddr4Udimm2400Params(1);
  p.deviceWidth = 12;
  EXPECT_THROW(sim::BuildSpdImage(p), std::invalid_argument);
  // Fresh parameters for each case, so that one refusal cannot hide behind the previous one.
  p = sim::Ddr4Udimm2400Params(1);
  // CL 6 lies below CL 7, the first latency the DDR4 mask has a bit for.
  p.casLatencies.push_back(6);
  EXPECT_THROW(sim::BuildSpdImage(p), std::invalid_argument);
  p = sim::Ddr3Udimm1600Params();
  p.dieDensityMbit = 12288;  // needs explicit row bits
  EXPECT_THROW(sim::BuildSpdImage(p), std::invalid_argument);
  // The same density builds once the row count is given, so the refusal was about the missing
  // rows, not the density.
  p.rowBits = 16;
  EXPECT_NO_THROW(sim::BuildSpdImage(p));
}

}  // namespace
