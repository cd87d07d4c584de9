// Late command training on the hidden command eye: the command rate
// register, the edge search and centring of a command group, the clock sweep with its
// wrap-around join, the final shift, and whole late training on the default board of
// each memory type. A command eye passes group delay g against clock c when
// |((g - c) mod 128) - centre| / tHalf + |v - vCentre| / vHalf <= 1; the edge search
// tests every point at command Vref -8 and +8, so with vHalf 800 a point passes when
// |(g - c) - centre| <= 0.99 tHalf.
#include "memory/training/command_late.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "memory/core/config_copy_fields.h"
#include "memory/core/test_engine.h"
#include "memory/training/command_engines.h"
#include "memory/training/command_timing.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

constexpr UINT32 kClock = 0x180C, kGroupA = 0x1408, kGroupC = 0x1208, kGroupB = 0x1A08;
constexpr UINT32 kControl = 0x1C18;

sim::Board EyesOnly(sim::Board b, uint32_t seed = 1) {
  b.memoryController.runningRatioAtPowerOn = 12;
  b.eyeSeed = seed;
  return b;
}
sim::Board Named(const char* name, uint32_t seed = 1) {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard(name, b));
  return EyesOnly(b, seed);
}

// Data eyes so wide that only the command bus decides.
void WideDataEyes(TrainingContext& t) {
  for (unsigned ch = 0; ch < 2; ++ch)
    for (unsigned r = 0; r < 4; ++r)
      for (unsigned b = 0; b < 9; ++b) {
        t.eyes().Lane(ch, r, b).rcvEnHalf = 4000;
        t.eyes().SetReadEye(ch, r, b, sim::DataEye{0, 4000, 0, 4000, 0});
        t.eyes().SetWriteEye(ch, r, b, sim::DataEye{0, 4000, 0, 4000, 0});
      }
}

UINT32 Field7(UINT32 image, unsigned i) {
  return (image >> (7 * i)) & 0x7F;
}

// Channel 0 rank 0 of a DDR4 board alone, clock at 0.
struct OneRank : ::testing::Test {
  TrainingContext t{EyesOnly(memtest::SingleRankBoard())};
  void SetUp() override {
    t->Outputs.RanksPresentMask = 0x1;
    t->Outputs.ChannelsPresentMask = 0x1;
    t.SetChannel(0, 0x1);
    t.SetChannel(1, 0);
    WideDataEyes(t);
    for (UINT8 g = CommandGroupA; g <= ControlGroup; ++g) {
      SetCommandGroupTiming(t.get(), 0, g, 0x1, 0x1, 64, 1);
    }
    ASSERT_EQ(SetupCmdPatternWriteReadTest(t.get(), 0x1, 10, 1), StepSuccess);
  }
  UINT32 Reg(UINT32 offset) { return t.Peek32(offset); }
  MarginCell& Cell() { return MarginCellAt(&t->Outputs.Margins, SlotCommandTiming, 0, 0, 0); }
};

// Group B on DDR4 also drives the 0x1208 delays (group C's register): the search finds
// the delays where both pass, and centres between them.
TEST_F(OneRank, CenterCommandGroupLandsBetweenTheEdgesOfTheHiddenWindows) {
  struct Row {
    double centreC, centreB, half;
    INT32 start;
    UINT32 value;
    StepStatus status;
  } rows[] = {
      {69, 69, 32.4, 64, 69, StepSuccess},                  // passes 37..101
      {60, 70, 20.2, 64, 65, StepSuccess},                  // 41..79 and 51..89: 51..79
      {69.5, 69.5, 9.0 / 0.99, 70, 70, StepCommandMarginTooSmall},  // 61..78: width 17
      {70, 70, 9.0 / 0.99, 70, 70, StepSuccess},                    // 61..79: width 18
      {64, 64, 4000, 50, 50, StepSuccess},  // passes everywhere: the start stays
  };
  for (const Row& row : rows) {
    sim::CommandEye eye{64, row.half, 0, 800};
    eye.groupOffset = {0, row.centreC - 64, row.centreB - 64, 0};
    t.eyes().Rank(0, 0).command = eye;
    const INT32 start[2] = {row.start, 0};
    EXPECT_EQ(CenterCommandGroup(t.get(), CommandGroupB, 0x1, 1, start, 1), row.status)
        << row.centreB;
    EXPECT_EQ(Field7(Reg(kGroupB), 0), row.value) << row.centreB;
    EXPECT_EQ(Field7(Reg(kGroupC), 0), row.value) << row.centreB;
    EXPECT_EQ(t.Channel(0).CommandDelays[2], static_cast<INT32>(row.value));
    // The search leaves the command reference where it found it.
    EXPECT_EQ(t.io().GeneratorField(2), 0);
  }
}

TEST_F(OneRank, CenterCommandGroupWithoutStartValuesTouchesNothing) {
  const uint64_t runs = t.engine().runs;
  EXPECT_EQ(CenterCommandGroup(t.get(), CommandGroupA, 0x1, 1, nullptr, 1), StepBadRequest);
  EXPECT_EQ(t.engine().runs, runs);
  EXPECT_EQ(Field7(Reg(kGroupA), 0), 64u);
}

// The clock swept over offsets from its stored delay 0 with every group at 64: the
// clock passes where |(64 - v) - centre| <= half (mod 128).
TEST_F(OneRank, SweepCommandMarginFindsTheWindowAcrossTheWrap) {
  // Passing clock offsets 99..140, that is 99..127 and 0..12.
  t.eyes().Rank(0, 0).command = sim::CommandEye{64 - 119.5, 20.5, 0, 800};
  const INT8 lo[2] = {0, 127}, hi6[2] = {126, 0}, hi4[2] = {124, 0};
  // Step 6: the origin run 0..12 and the run 102..126 join: 126 + 6 + 12 = 144.
  ASSERT_EQ(SweepCommandMargin(t.get(), ClockGroup, 0x1, 0x1, 1, lo, hi6, 6, nullptr, 1, 0),
            StepSuccess);
  EXPECT_EQ(Cell().Low, 1020u);
  EXPECT_EQ(Cell().High, 1440u);
  EXPECT_EQ(Field7(Reg(kClock), 0), 0u);  // a plain measurement puts the clock back
  EXPECT_EQ(t.Channel(0).ClockGroupDelay[0], 0);
  // Step 4, final: 100..124 joins 0..12 at 140; the clock moves to the middle, 120,
  // half a step from the hidden centre 119.5, and the data delays follow it.
  const UINT16 dq = t.Channel(0).WriteDqDelay[0][3];
  ASSERT_EQ(SweepCommandMargin(t.get(), ClockGroup, 0x1, 0x1, 1, lo, hi4, 4, nullptr, 1, 1),
            StepSuccess);
  EXPECT_EQ(Cell().Low, 1000u);
  EXPECT_EQ(Cell().High, 1400u);
  EXPECT_EQ(t.Channel(0).ClockGroupDelay[0], 120);
  EXPECT_EQ(Field7(Reg(kClock), 0), 120u);
  EXPECT_EQ(t.Channel(0).WriteDqDelay[0][3], dq + 120);
}

TEST_F(OneRank, SweepCommandMarginEdgeCases) {
  const INT8 lo[2] = {0, 127}, hi[2] = {126, 0};
  // Passing everywhere: best run 0..126, no join since the origin run reaches the top.
  t.eyes().Rank(0, 0).command = sim::CommandEye{0, 4000, 0, 800};
  ASSERT_EQ(SweepCommandMargin(t.get(), ClockGroup, 0x1, 0x1, 1, lo, hi, 6, nullptr, 1, 1),
            StepSuccess);
  EXPECT_EQ(Cell().Low, 0u);
  EXPECT_EQ(Cell().High, 1260u);
  EXPECT_EQ(t.Channel(0).ClockGroupDelay[0], 63);
  // No passing point: the clock stays where it is stored, also in final mode.
  t.eyes().Rank(0, 0).command = sim::CommandEye{3, 0.2, 0, 800};
  ASSERT_EQ(SweepCommandMargin(t.get(), ClockGroup, 0x1, 0x1, 1, lo, hi, 6, nullptr, 1, 1),
            StepSuccess);
  EXPECT_EQ(t.Channel(0).ClockGroupDelay[0], 63);
  EXPECT_EQ(Field7(Reg(kClock), 0), 63u);
  EXPECT_EQ(Cell().High, 0u);
  t->Inputs.Config.PolicyFlags |= kPolicyStopOnTrainingError;
  EXPECT_EQ(SweepCommandMargin(t.get(), ClockGroup, 0x1, 0x1, 1, lo, hi, 6, nullptr, 1, 1),
            StepCommandMarginTooSmall);
  EXPECT_EQ(Field7(Reg(kClock), 0), 63u);
  // Only the clock group is swept.
  const uint64_t runs = t.engine().runs;
  EXPECT_EQ(SweepCommandMargin(t.get(), CommandGroupA, 0x1, 0x1, 1, lo, hi, 6, nullptr, 1, 1),
            StepBadRequest);
  EXPECT_EQ(t.engine().runs, runs);
}

// Worked from the record: command delays 150, control 160, write DQS 250, receive
// enable 300, write DQ 200: m = 150, w = 200, shift min(200 - 128, 150) = 72.
TEST_F(OneRank, ShiftCommandTimingFinalMovesAsEarlyAsTheWriteDataAllows) {
  struct Row {
    UINT16 writeDq;
    INT32 shift;
  } rows[] = {{200, 72}, {120, 0}, {128, 0}};
  for (const Row& row : rows) {
    ChannelOutputRecord& rec = t.Channel(0);
    for (UINT8 g = CommandGroupA; g <= CommandGroupC; ++g)
      SetCommandGroupTiming(t.get(), 0, g, 0x1, 0x1, 150, 1);
    SetCommandGroupTiming(t.get(), 0, ControlGroup, 0x1, 0x1, 160, 1);
    rec.ClockGroupDelay[0] = 64;
    for (UINT8 b = 0; b < 9; ++b) {
      rec.WriteDqDelay[0][b] = row.writeDq + b;
      rec.WriteDqsDelay[0][b] = 250;
      rec.ReceiveEnableDelay[0][b] = 300;
    }
    ASSERT_EQ(ShiftCommandTimingFinal(t.get()), StepSuccess);
    EXPECT_EQ(rec.WriteDqDelay[0][0], row.writeDq - row.shift) << row.writeDq;
    EXPECT_EQ(rec.ReceiveEnableDelay[0][4], 300 - row.shift);
    for (UINT8 i : {0, 2, 4}) EXPECT_EQ(rec.CommandDelays[i], 127 - row.shift) << int(i);
    EXPECT_EQ(rec.ControlGroupDelay[0][0], 127 - row.shift);
    EXPECT_EQ(rec.ClockGroupDelay[0], (64 - row.shift + 128) % 128);
    EXPECT_EQ(Field7(Reg(kGroupA), 0), static_cast<UINT32>(127 - row.shift));
    EXPECT_EQ(Field7(Reg(kControl), 0), static_cast<UINT32>(127 - row.shift));
  }
}

TEST(ChooseControlDelay, TakesTheMiddleOfTheFirstWidestPlateau) {
  struct Row {
    INT32 widths[5];
    INT32 e;
  } rows[] = {
      {{10, 5, 10, 3, 2}, 32},   // two separate optima: the first, not 48
      {{10, 10, 5, 3, 2}, 40},   // one plateau 32..48
      {{5, 10, 10, 10, 5}, 64},  // plateau 48..80
      {{2, 4, 6, 8, 9}, 96},
      {{0, 0, 0, 0, 0}, 64},  // no window at any delay: the start value
  };
  for (const Row& row : rows) EXPECT_EQ(ChooseControlDelay(row.widths), row.e) << row.e;
}

struct CommandRateRow {
  UINT32 type;
  UINT16 commandRate;
  UINT8 oneNMode;
  UINT32 tckFs;
  UINT32 rateBits, modeBits, txp;
  INT32 roundTripChange;
};

TEST(ProgramCommandRate, RegistersAndRoundTripFollowTheRate) {
  const CommandRateRow rows[] = {
      {Ddr4, 1, 5, 833333, 3, 5, 8, -4},  // 1N in mode 5; DDR4 above 2133: tXP 8
      {Ddr4, 1, 0, 833333, 0, 0, 8, -4},  // plain 1N
      {Ddr4, 2, 5, 833333, 1, 0, 8, -2},  // 2N keeps bits 4-6
      {Ddr4, 3, 0, 833333, 2, 0, 8, -4},
      {Lpddr3, 1, 0, 1250000, 0, 0, 6, -4},  // ceil(7.5 / 1.25)
      {Lpddr3, 1, 0, 0, 0, 0, 15, -4},       // no clock period: the longest exit
  };
  for (const CommandRateRow& row : rows) {
    TrainingContext t(EyesOnly(memtest::SingleRankBoard()), static_cast<MemoryType>(row.type));
    t->Outputs.DataRate = 2400;
    SetPolicyCopy8(t.get(), kConfigOneNCommandMode, row.oneNMode);
    ChannelOutputRecord& rec = t.Channel(0);
    rec.Timings[0].CommandRate = row.commandRate;
    rec.Timings[0].TckFs = row.tckFs;
    rec.RoundTripLatency[0] = 40;
    rec.RoundTripLatency[2] = 3;
    ProgramCommandRate(t.get(), 0, row.commandRate == 2 ? 2 : 0);
    const UINT32 scheduler = t.Peek32(0x401C);
    EXPECT_EQ((scheduler >> 2) & 3, row.rateBits) << row.commandRate;
    EXPECT_EQ((scheduler >> 4) & 7, row.modeBits) << row.commandRate;
    EXPECT_EQ((t.Peek32(0x4008) >> 4) & 0xF, row.txp) << row.tckFs;
    EXPECT_EQ(rec.RoundTripLatency[0], 40 + row.roundTripChange);
    // An 8-bit latency below the correction stops at 0 instead of wrapping.
    EXPECT_EQ(rec.RoundTripLatency[2], std::max(0, 3 + row.roundTripChange));
    EXPECT_EQ(t.Peek32(0x4020) & 0xFF, static_cast<UINT32>(40 + row.roundTripChange));
  }
}

// Whole late training. Per rank the command eye of the seed; the hidden window of a
// group delay, given the rank's trained clock, is clock + centre + offset +/- h with
// h = tHalf (1 - max|+/-8 - vCentre| / vHalf). A group shared by several ranks is
// centred on the intersection of their windows (to the step the search rounds to).
struct LateCase {
  const char* board;
  uint32_t seed;
  MemoryType type;
};

class TrainCommandLateOnHiddenEyes : public ::testing::TestWithParam<LateCase> {};

double EdgeHalf(const sim::CommandEye& e) {
  const double dv = std::max(std::fabs(-8 - e.vCentre), std::fabs(8 - e.vCentre));
  return e.tHalf * (1 - dv / e.vHalf);
}
double Wrapped(double d, double centre) {
  return d - 128.0 * std::round((d - centre) / 128.0);
}

TEST_P(TrainCommandLateOnHiddenEyes, GroupsLandOnTheCentreOfTheRanksCommonWindow) {
  const LateCase c = GetParam();
  TrainingContext t(Named(c.board, c.seed), c.type);
  WideDataEyes(t);
  // The ranks of one channel see nearly the same command bus: their eyes keep the
  // seed's widths and reference, but sit within a few steps of rank 0's centre, and each
  // group sits a few steps off the common centre.
  for (UINT8 ch = 0; ch < 2; ++ch) {
    const double base = t.eyes().Rank(ch, 0).command.tCentre;
    for (UINT8 r = 0; r < 4; ++r) {
      sim::CommandEye& e = t.eyes().Rank(ch, r).command;
      e.tCentre = base + std::round((e.tCentre - 60) / 5);
      for (unsigned g = 0; g < 4; ++g) e.groupOffset[g] = double((c.seed * 7 + g * 13 + ch * 5 + r) % 7) - 3;
    }
  }
  UINT8 ranks = 0, channels = 0;
  for (UINT8 ch = 0; ch < 2; ++ch) {
    ranks |= t.Channel(ch).RankPresentMask;
    if (t.Channel(ch).RankPresentMask != 0) channels |= 1u << ch;
    ChannelOutputRecord& rec = t.Channel(ch);
    for (UINT8 r = 0; r < 4; ++r) {
      rec.RoundTripLatency[r] = 40;
      for (UINT8 b = 0; b < 9; ++b) {
        rec.WriteDqDelay[r][b] = 160, rec.WriteDqsDelay[r][b] = 128;
        rec.ReceiveEnableDelay[r][b] = 200;
        WriteRxRankRegisterAndUpdate(t.get(), ch, r, b, RxFieldNone, 0);
        WriteTxRankRegisterAndUpdate(t.get(), ch, r, b, TxFieldNone, 0);
      }
    }
    if (c.type == Lpddr3) {
      // LPDDR3 starts from its command-address training: groups within reach of the
      // hidden centres (clock 0).
      for (UINT8 r = 0; r < 4; ++r) t.eyes().Rank(ch, r).command.vCentre = 0;
      const double centre = t.eyes().Rank(ch, 0).command.tCentre;
      for (UINT8 g = CommandGroupA; g <= ControlGroup; ++g)
        SetCommandGroupTiming(t.get(), ch, g, rec.RankPresentMask, 0x3,
                              static_cast<INT32>(centre) + 4, 1);
    }
  }
  t->Outputs.RanksPresentMask = ranks;
  t->Outputs.ChannelsPresentMask = channels;
  ASSERT_EQ(TrainCommandLate(t.get()), StepSuccess);

  for (UINT8 ch = 0; ch < 2; ++ch) {
    const ChannelOutputRecord& rec = t.Channel(ch);
    if (rec.RankPresentMask == 0) continue;
    const UINT32 clocks = t.Peek32(kClock + 0x100 * ch);
    // DDR: A at 0x1408, B with C at 0x1208/0x1A08; LPDDR3: C at 0x1208, B half A.
    struct Shared {
      UINT32 reg;
      std::vector<unsigned> eyeGroups;
    };
    const std::vector<Shared> shared =
        c.type == Lpddr3 ? std::vector<Shared>{{kGroupC, {1}}, {kGroupB, {2}}}
                         : std::vector<Shared>{{kGroupA, {0}}, {kGroupB, {1, 2}}};
    for (const Shared& s : shared) {
      double low = -1e9, high = 1e9;
      const int value = static_cast<int>(Field7(t.Peek32(s.reg + 0x100 * ch), 0));
      for (UINT8 r = 0; r < 4; ++r) {
        if (((rec.RankPresentMask >> r) & 1) == 0) continue;
        const sim::CommandEye& e = t.eyes().Rank(ch, r).command;
        const int clock = static_cast<int>(Field7(clocks, r));
        for (unsigned g : s.eyeGroups) {
          const double centre = Wrapped(clock + e.tCentre + e.groupOffset[g], value);
          low = std::max(low, centre - EdgeHalf(e));
          high = std::min(high, centre + EdgeHalf(e));
        }
      }
      ASSERT_LE(low, high) << "no common window, channel " << int(ch);
      EXPECT_LE(std::fabs(value - (std::ceil(low) + std::floor(high)) / 2), 1.0)
          << c.board << " seed " << c.seed << " channel " << int(ch) << " reg " << s.reg;
    }
    if (c.type == Lpddr3) continue;
    // Control per rank: centred on that rank's own window.
    for (UINT8 r = 0; r < 4; ++r) {
      if (((rec.RankPresentMask >> r) & 1) == 0) continue;
      const sim::CommandEye& e = t.eyes().Rank(ch, r).command;
      const int control = static_cast<int>(Field7(t.Peek32(kControl + 0x100 * ch), r));
      const double centre = Wrapped(Field7(clocks, r) + e.tCentre + e.groupOffset[3], control);
      EXPECT_LE(std::fabs(control - centre), 1.5)
          << c.board << " seed " << c.seed << " channel " << int(ch) << " rank " << int(r);
    }
  }
  // The trained settings pass the command/address test on every channel.
  ASSERT_EQ(SetupCmdPatternWriteReadTest(t.get(), channels, 10, 1), StepSuccess);
  for (UINT8 ch = 0; ch < 2; ++ch) SetTestEngineRanks(t.get(), ch, ranks);
  EXPECT_EQ(RunMemoryTest(t.get(), channels, t->Outputs.TestPatternId, nullptr, 1, 0), 0);
  DisableCmdAddrPattern(t.get());
}

INSTANTIATE_TEST_SUITE_P(
    Boards, TrainCommandLateOnHiddenEyes,
    ::testing::Values(LateCase{"default", 1, Ddr4}, LateCase{"default", 7, Ddr4},
                      LateCase{"default", 23, Ddr4}, LateCase{"ddr3", 1, Ddr3},
                      LateCase{"ddr3", 5, Ddr3}, LateCase{"one-dimm", 11, Ddr4},
                      LateCase{"lpddr3", 1, Lpddr3}, LateCase{"lpddr3", 9, Lpddr3}));

}  // namespace
