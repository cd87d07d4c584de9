// Command, control and clock group delays: register images, the copies, the clock's
// move of the rank's data delays, and the command eye the simulator sees.
#include "memory/training/command_timing.h"

#include <gtest/gtest.h>

#include "memory/core/config_copy_fields.h"
#include "memory/core/test_engine.h"
#include "memory/training/training_registers.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

constexpr UINT32 kClock = 0x180C, kGroupA = 0x1408, kGroupC = 0x1208, kGroupB = 0x1A08;
constexpr UINT32 kControl = 0x1C18, kLpddrControl = 0x1218;

struct CommandTimingTest : ::testing::Test {
  TrainingContext t;
  ChannelOutputRecord& rec = t.Channel(0);
  void SetUp() override {
    t.SetChannel(0, 0xF);
    for (UINT8 r = 0; r < 4; ++r) {
      for (UINT8 b = 0; b < 9; ++b) {
        rec.ReceiveEnableDelay[r][b] = 100 + r;
        rec.WriteDqDelay[r][b] = 200 + r;
        rec.WriteDqsDelay[r][b] = 505;
      }
    }
  }
  UINT32 Reg(UINT32 offset, UINT8 ch = 0) { return t.Peek32(offset + 0x100 * ch); }
};

TEST_F(CommandTimingTest, ClockMovesWrapAndTakeTheRanksDataAlong) {
  rec.ClockGroupDelay[0] = 120, rec.ClockGroupDelay[1] = 5, rec.ClockGroupDelay[2] = 77;
  SetCommandGroupTiming(t.get(), 0, ClockGroup, 0x3, 0, 10, 1);
  // 120 + 10 wraps to 2; 5 + 10 = 15; rank 2 keeps 77.
  EXPECT_EQ(Reg(kClock) & 0x3FFF, 0x782u);
  EXPECT_EQ((Reg(kClock) >> 14) & 0x7F, 77u);
  EXPECT_EQ(rec.ClockGroupDelay[0], 2);
  EXPECT_EQ(rec.ReceiveEnableDelay[0][4], 110);
  EXPECT_EQ(rec.WriteDqDelay[1][8], 211);
  EXPECT_EQ(rec.WriteDqsDelay[0][0], 511);       // 505 + 10 clamped
  EXPECT_EQ(rec.ReceiveEnableDelay[2][4], 102);  // not selected
  // The registers hold what the record now says.
  EXPECT_EQ(t.Peek32(0x20 + 2 * 0x100 * 3) & 0x1FF, 210u);  // lane 3, rank 0 write DQ

  rec.ClockGroupDelay[3] = 5;
  SetCommandGroupTiming(t.get(), 0, ClockGroup, 0x8, 0, -10, 0);
  EXPECT_EQ((Reg(kClock) >> 21) & 0x7F, 123u);
  EXPECT_EQ(rec.ClockGroupDelay[3], 5);  // not saved
  EXPECT_EQ(rec.ReceiveEnableDelay[3][0], 103);
}

TEST_F(CommandTimingTest, RankOneWithoutItsOwnClockMovesRankZeroToo) {
  t->Inputs.Config.PolicyFlags |= kPolicyNoRank1Clock;
  SetCommandGroupTiming(t.get(), 0, ClockGroup, 0x2, 0, 3, 1);
  EXPECT_EQ(rec.ClockGroupDelay[0], 3);
  EXPECT_EQ(rec.ClockGroupDelay[1], 3);
  EXPECT_EQ(rec.ClockGroupDelay[2], 0);
}

TEST_F(CommandTimingTest, CommandGroupsTakeOneClampedDelayInBothFields) {
  SetCommandGroupTiming(t.get(), 0, CommandGroupC, 0, 0, 200, 1);
  EXPECT_EQ(Reg(kGroupC), 0x3FFFu);
  EXPECT_EQ(rec.CommandDelays[0], 127);
  SetCommandGroupTiming(t.get(), 1, CommandGroupA, 0, 0, 50, 0);
  EXPECT_EQ(Reg(kGroupA, 1), 0x1932u);
  EXPECT_EQ(t.Channel(1).CommandDelays[4], 0);  // not saved
  SetCommandGroupTiming(t.get(), 0, CommandGroupB, 0, 0, -4, 1);
  EXPECT_EQ(Reg(kGroupC), 0u);  // DDR4: group B also drives 0x1208
  EXPECT_EQ(Reg(kGroupB), 0u);
  SetCommandGroupTiming(t.get(), 0, CommandGroupB, 0, 0, 9, 1);
  EXPECT_EQ(Reg(kGroupC), 9u | 9u << 7);
  EXPECT_EQ(Reg(kGroupB), 9u | 9u << 7);
  EXPECT_EQ(rec.CommandDelays[3], 9);
  SetCommandGroupTiming(t.get(), 0, 7, 0, 0, 9, 1);  // no such group: nothing written
}

TEST_F(CommandTimingTest, ControlFieldsPerRank) {
  const UINT8 stored[4] = {5, 6, 7, 8};
  for (UINT8 r = 0; r < 4; ++r) rec.ControlGroupDelay[0][r] = stored[r];
  SetCommandGroupTiming(t.get(), 0, ControlGroup, 0x2, 0, 20, 1);
  EXPECT_EQ(Reg(kControl), 0x0101CA05u);
  EXPECT_EQ(rec.ControlGroupDelay[1][1], 20);
}

TEST_F(CommandTimingTest, DataShiftClampsAndKeepsTheRankField) {
  rec.WriteDqDelay[0][0] = 10, rec.WriteDqsDelay[0][0] = 50, rec.WriteRankField[0][0] = 0x3B;
  ShiftRankDataTimings(t.get(), 0, 0, 0x1, -20, 1);
  EXPECT_EQ(t.Peek32(0x20), 0x03B03C00u);  // DQ 0, DQS 30, field 0x3B
  EXPECT_EQ(rec.WriteDqDelay[0][0], 0);
  EXPECT_EQ(rec.WriteDqDelay[0][1], 200);  // lane 1 not in the mask
}

TEST_F(CommandTimingTest, RangesAndTheOtherDimm) {
  rec.CommandDelays[0] = 10, rec.CommandDelays[2] = 30, rec.CommandDelays[4] = 44;
  rec.ControlGroupDelay[1][2] = 60;
  UINT16 m = 0;
  GetCommandTimingMax(t.get(), 0, 0x3, 0, &m);
  EXPECT_EQ(m, 44);
  GetCommandTimingMax(t.get(), 0, 0x4, 0, &m);
  EXPECT_EQ(m, 60);
  UINT16 lo = 0, hi = 0;
  GetRankDataTimingRange(t.get(), 0, 0x6, &lo, &hi);
  EXPECT_EQ(lo, 101);
  EXPECT_EQ(hi, 505);
  GetRankDataTimingRange(t.get(), 0, 0x6, nullptr, nullptr);
  t.SetChannel(0, 0xD);  // ranks 0, 2, 3
  EXPECT_EQ(FindOtherDimm(t.get(), 0, 0x1), 1);
  t.SetChannel(0, 0x3);
  EXPECT_EQ(FindOtherDimm(t.get(), 0, 0x1), 0);
  t.SetChannel(0, 0x5);  // a single-rank module in slot 1 has rank 2 only
  EXPECT_EQ(FindOtherDimm(t.get(), 0, 0x1), 1);
  EXPECT_EQ(FindOtherDimm(t.get(), 0, 0x4), 0);
}

TEST(CommandTimingLpddr3, HalvesAndTheRankMappedControlRegister) {
  sim::Board b;
  ASSERT_TRUE(sim::FindBoard("lpddr3", b));
  TrainingContext t(b, Lpddr3);
  ChannelOutputRecord& rec = t.Channel(0);
  t.SetChannel(0, 0x3);
  rec.CommandDelays[2] = 11, rec.CommandDelays[3] = 22;
  SetCommandGroupTiming(t.get(), 0, CommandGroupB, 0, 0x2, 40, 0);
  EXPECT_EQ(t.Peek32(kGroupB), 11u | 40u << 7);  // only the second half
  EXPECT_EQ(t.Peek32(kGroupC), 0u);

  // Fields 0, 2 from rank 0 and 1, 3 from rank 1: {30, 41, 30, 41}; field 2 becomes
  // (30 + 41) / 2 = 35 and field 3 0.
  SetPolicyCopy8(t.get(), kConfigLpddrRankMap, 0xA);
  rec.ControlGroupDelay[1][0] = 30, rec.ControlGroupDelay[1][1] = 41;
  SetCommandGroupTiming(t.get(), 0, ControlGroup, 0x4, 0, 9, 1);
  EXPECT_EQ(t.Peek32(kLpddrControl), 30u | 41u << 7 | 35u << 14);
  // A probe of rank 1 that does not save moves rank 1's fields only.
  SetCommandGroupTiming(t.get(), 0, ControlGroup, 0x2, 0, 50, 0);
  EXPECT_EQ(t.Peek32(kLpddrControl), 30u | 50u << 7 | 40u << 14);

  // The clock halves move the data of their lane groups.
  t->Inputs.Controller.Channels[0].LaneGroupMap[0] = 0x0F;
  t->Inputs.Controller.Channels[0].LaneGroupMap[1] = 0xF0;
  rec.ClockGroupDelay[0] = 10, rec.ClockGroupDelay[1] = 20;
  rec.ReceiveEnableDelay[1][2] = 100, rec.ReceiveEnableDelay[1][6] = 100;
  SetCommandGroupTiming(t.get(), 0, ClockGroup, 0, 0x1, 5, 1);
  EXPECT_EQ(t.Peek32(kClock), 15u | 20u << 7);
  EXPECT_EQ(rec.ReceiveEnableDelay[1][2], 105);
  EXPECT_EQ(rec.ReceiveEnableDelay[1][6], 100);
}

// The delays reach the simulator's per-rank command eye: each group's delay less the
// rank's clock delay.
TEST_F(CommandTimingTest, SimulatedCommandPathSeesGroupMinusClock) {
  for (UINT8 g = CommandGroupA; g <= ControlGroup; ++g) {
    SetCommandGroupTiming(t.get(), 0, g, 0x4, 0, 64, 1);
  }
  SetCommandGroupTiming(t.get(), 0, ClockGroup, 0x4, 0, 10, 1);
  const sim::CommandSettings c = t.io().Command(0, 2);
  for (int d : c.groupMinusClock) EXPECT_EQ(d, 54);
  // Rank 0's control field was not set and its clock did not move.
  EXPECT_EQ(t.io().Command(0, 0).groupMinusClock[3], 0);
  EXPECT_EQ(t.io().Command(0, 0).groupMinusClock[0], 64);
}

// A run costs modelled time in proportion to its loops, lines and ranks.
TEST(TestEngineCost, RunTimeFollowsLoopsLinesAndRanks) {
  TrainingContext t;
  t.PassAtPowerOn(0, 0);
  t.SetChannel(1, 0);
  ASSERT_EQ(SetupBasicWriteReadTest(t.get(), 0x1, 10, 0), StepSuccess);
  SetTestEngineRanks(t.get(), 0, 0x1);
  const uint64_t fs = t.mc().RunningClockPeriodFs();
  const uint64_t clockPs = fs != 0 ? (fs + 500) / 1000 : sim::TestEngine::kFallbackClockPs;
  // Loop exponent 10 with 128-line subsequences: 8 loops of a write and a read of 128
  // lines, 4 clocks a line, 24 clocks of turnaround each.
  const uint64_t clocks = 8 * 2 * (128 * 4 + 24);
  const uint64_t t0 = t.machine().Clock().NowPs();
  EXPECT_EQ(RunMemoryTest(t.get(), 0x1, 0, nullptr, 1, 0), 0);
  const uint64_t expected =
      sim::TestEngine::kStartLatencyPs + clocks * clockPs + sim::TestEngine::kDoneLatencyPs;
  EXPECT_EQ(t.engine().lastRunPs, expected);
  EXPECT_GE(t.machine().Clock().NowPs() - t0, expected);  // the module waited for done
  ASSERT_EQ(SetupBasicWriteReadTest(t.get(), 0x1, 11, 0), StepSuccess);
  t.SetChannel(0, 0x5);
  SetTestEngineRanks(t.get(), 0, 0x5);
  RunMemoryTest(t.get(), 0x1, 0, nullptr, 1, 0);
  EXPECT_EQ(
      t.engine().lastRunPs - sim::TestEngine::kStartLatencyPs - sim::TestEngine::kDoneLatencyPs,
      4 * clocks * clockPs);  // twice the loops, two ranks
}

}  // namespace
