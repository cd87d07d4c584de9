#include "sim/devices/dram_timing_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "config_block_guids.h"
#include "memory/core/refresh_timing.h"
#include "memory/core/timing_registers.h"
#include "tests/memory/worked_timings.h"
#include "tests/memory/bound_context.h"

namespace {

// A DDR4-2400 8 Gb x8 DIMM's timing bytes (timebases 125 ps / 1 ps): tCKmin 0.833 ns,
// tAA = tRCD = tRP = 13.75 ns, tRAS 32 ns, tRC 45.75 ns, tRFC1 350 ns, tFAW 21 ns,
// tRRD_S 3.3 ns, tRRD_L 4.9 ns, tWR 15 ns, tWTR_S 2.5 ns, tWTR_L 7.5 ns.
std::vector<uint8_t> Ddr4Spd() {
  std::vector<uint8_t> s(512, 0);
  s[2] = 0x0C;
  s[18] = 7;                                        // 875 ps
  s[125] = static_cast<uint8_t>(-42);               // -> 833 ps
  s[24] = s[25] = s[26] = 110;                      // 13.75 ns
  s[27] = 0x11;                                     // upper nibbles of tRC and tRAS
  s[28] = 0x00;                                     // tRAS 256 x 125 ps = 32 ns
  s[29] = 0x6E;                                     // tRC 366 x 125 ps = 45.75 ns
  s[30] = 0xF0, s[31] = 0x0A;                       // tRFC1 2800 x 125 ps = 350 ns
  s[36] = 0x00, s[37] = 168;                        // tFAW 21 ns
  s[38] = 27, s[119] = static_cast<uint8_t>(-75);   // 3.3 ns
  s[39] = 40, s[118] = static_cast<uint8_t>(-100);  // 4.9 ns
  s[41] = 0x00, s[42] = 120;                        // tWR 15 ns
  s[43] = 0x00, s[44] = 20, s[45] = 60;             // tWTR_S 2.5 ns, tWTR_L 7.5 ns
  return s;
}

// The default board with that DIMM in every slot and the DRAM clock running at
// 2400 MT/s (ratio 9 of the 133 MHz family).
sim::Board BoardWithDimms(const std::vector<uint8_t>& spd) {
  sim::Board board = sim::DefaultBoard();
  board.memoryController.runningRatioAtPowerOn = 9;
  auto& hostBridge = board.policy.Block(kHostBridgeMiscConfigBlockGuid);
  for (unsigned slot = 0; slot < 4; ++slot) {
    const uint8_t address = static_cast<uint8_t>(0xA0 + 2 * slot);
    hostBridge.Set8(0x1C + slot, address);
    board.memoryCallbacks.spdImages[address] = spd;
  }
  return board;
}

TimingSet WorkedDdr4_2400() {
  return memtest::WorkedDdr4_2400Timings();
}

struct Rig {
  explicit Rig(const TimingSet& t) : b(BoardWithDimms(Ddr4Spd())) {
    b->Outputs.MemoryType = Ddr4;
    b->Outputs.DataRate = 2400;
    b->Outputs.HalfClockPs = 416;
    for (auto& channel : b->Outputs.Controller.Channels) {
      channel.Status = StatusPresent;
      channel.Timings[ProfileStandardSpd] = t;
    }
  }
  void Program() {
    ProgramChannelTimings(b.get());
    ProgramRefreshTimings(b.get());
  }
  sim::DramTimingRules& rules() { return *b.harness.platform().timingRules; }
  memtest::BoundContext b;
};

TEST(DramTimingRules, DecodesTheMinimumsFromTheSpdBytes) {
  sim::SpdTimingMinimums m;
  ASSERT_TRUE(sim::DecodeSpdTimingMinimums(Ddr4Spd(), m));
  EXPECT_EQ(m.tckMinFs, 833000u);
  EXPECT_EQ(m.tRCD.fs, 13750000u);
  EXPECT_EQ(m.tRC.fs, 45750000u);
  EXPECT_EQ(m.tRFC.fs, 350000000u);
  EXPECT_EQ(m.tRRD_S.fs, 3300000u);
  EXPECT_EQ(m.tRRD_L.fs, 4900000u);
  EXPECT_EQ(m.tWTR_L.fs, 7500000u);
  // 13.75 ns at 0.8333 ns is 16.5 clocks: 17.
  EXPECT_EQ(sim::RequiredClocks(m.tRCD, 833333), 17u);
  std::vector<uint8_t> unknown(512, 0);
  unknown[2] = 0x12;
  EXPECT_FALSE(sim::DecodeSpdTimingMinimums(unknown, m));
}

TEST(DramTimingRules, RealSpdImagesDecode) {
#ifndef SPD_TESTDATA_DIR
  GTEST_SKIP() << "SPD test data directory not configured";
#else
  const std::string path = std::string(SPD_TESTDATA_DIR) + "/ddr4/K4A8G165WC-BCTD.bin";
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << "SPD test image not found: " << path;
  const std::vector<uint8_t> spd{std::istreambuf_iterator<char>(in), {}};
  sim::SpdTimingMinimums m;
  ASSERT_TRUE(sim::DecodeSpdTimingMinimums(spd, m));
  EXPECT_EQ(m.kind, sim::DramKind::Ddr4);
  EXPECT_EQ(m.tckMinFs, 750000u);  // DDR4-2666
  EXPECT_EQ(m.tAA.fs, 13750000u);
  EXPECT_EQ(m.tRAS.fs, 32000000u);
  EXPECT_EQ(m.tRFC.fs, 350000000u);  // 8 Gb device
#endif
}

TEST(DramTimingRules, TimingsProgrammedFromTheDimmsTimingSetPass) {
  Rig r(WorkedDdr4_2400());
  EXPECT_EQ(r.rules().ClockPeriodFs(), 833333u);
  EXPECT_TRUE(r.rules().Check(0).empty());  // nothing programmed yet
  r.Program();
  const auto checks = r.rules().Check(0);
  EXPECT_EQ(checks.size(), 2u * 14u);  // 14 rules for each of the two DIMMs
  for (const auto& c : r.rules().Violations()) {
    ADD_FAILURE() << "channel " << c.channel << " DIMM " << c.dimm << " " << c.name << ": "
                  << c.programmed << " against " << c.limit;
  }
}

TEST(DramTimingRules, TooShortOrTooLongTimingsAreReported) {
  struct Case {
    const char* name;
    void (*edit)(TimingSet&);
    uint32_t programmed, limit;
  };
  const Case cases[] = {
      {"tRCD", [](TimingSet& t) { t.tRCD_tRP = 15; }, 15, 17},
      {"tRFC", [](TimingSet& t) { t.tRFC = 400; }, 400, 420},
      {"tWR", [](TimingSet& t) { t.tWR = 16; }, 16, 18},
      {"tREFI", [](TimingSet& t) { t.tREFI = 9400; }, 9400, 9369},
  };
  for (const Case& c : cases) {
    TimingSet t = WorkedDdr4_2400();
    c.edit(t);
    Rig r(t);
    r.Program();
    bool found = false;
    for (const auto& v : r.rules().Violations()) {
      if (v.name != c.name) continue;
      found = true;
      EXPECT_EQ(v.programmed, c.programmed) << c.name;
      EXPECT_EQ(v.limit, c.limit) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

}  // namespace
