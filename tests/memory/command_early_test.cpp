// Early command training on the DDR3 and DDR4 boards: each rank
// decodes commands only at the clock delays of its hidden clock window, and a lane
// matches the predefined pattern at a read offset o when its read eye takes strobe 0
// + o. The result per rank is the centre of the widest run of passing clock delays
// (even delays 0..126, joined across the wrap), or 64 for a run of 16 or less.
#include "memory/training/command_early.h"

#include <gtest/gtest.h>

#include <cmath>

#include "memory/core/mc_regs.h"
#include "memory/training/command_timing.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/margin_param.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

constexpr UINT32 kClock = 0x180C;

UINT32 Field7(UINT32 image, unsigned i) {
  return (image >> (7 * i)) & 0x7F;
}

sim::Board Named(const char* name, uint32_t seed = 1) {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard(name, b));
  b.memoryController.runningRatioAtPowerOn = 12;
  b.eyeSeed = seed;
  return b;
}

struct EarlyContext {
  EarlyContext(const char* board, MemoryType type, uint32_t seed = 1)
      : t(Named(board, seed), type) {
    UINT8 ranks = 0, channels = 0;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      ranks |= t.Channel(ch).RankPresentMask;
      if (t.Channel(ch).RankPresentMask != 0) channels |= 1u << ch;
      for (unsigned r = 0; r < 4; ++r)
        for (unsigned b = 0; b < 9; ++b) {
          t.eyes().Lane(ch, r, b).rcvEnHalf = 4000;
          // Lane b matches at one or two of the read offsets around -20 + 5b.
          t.eyes().SetReadEye(ch, r, b, sim::DataEye{-20.0 + 5 * b, 6, 0, 4000, 0});
        }
    }
    t->Outputs.RanksPresentMask = ranks;
    t->Outputs.ChannelsPresentMask = channels;
  }
  void Window(UINT8 ch, UINT8 r, double centre, double half) {
    t.eyes().Rank(ch, r).clock.centre = centre;
    t.eyes().Rank(ch, r).clock.half = half;
  }
  UINT32 ClockOf(UINT8 ch, UINT8 r) { return Field7(t.Peek32(kClock + 0x100 * ch), r); }
  TrainingContext t;
};

// Worked from the windows: the passing even delays, the widest run and its centre.
TEST(TrainCommandEarly, EachRankTakesTheCentreOfItsWidestClockRun) {
  struct Row {
    double centre, half;
    UINT32 clock;
  } rows[] = {
      {20, 10, 20},    // 10..30: width 20
      {134, 14, 6},    // 120..126 and 0..20: run end 148, (120 + 14) mod 128
      {64, 64, 63},    // every delay: 0..126, no join
      {48, 8, 64},     // 40..56: width 16 is too narrow
      {49, 9, 49},     // 40..58: width 18
  };
  for (const Row& row : rows) {
    EarlyContext c("ddr3", Ddr3);
    c.Window(0, 0, row.centre, row.half);
    c.Window(1, 0, 30, 20);  // 10..50
    ASSERT_EQ(TrainCommandEarly(c.t.get()), StepSuccess) << row.centre;
    EXPECT_EQ(c.ClockOf(0, 0), row.clock) << row.centre;
    EXPECT_EQ(c.t.Channel(0).ClockGroupDelay[0], row.clock) << "the record follows the register";
    EXPECT_EQ(c.ClockOf(1, 0), 30u);
    // Fields of ranks the channel does not have stay 0.
    EXPECT_EQ(c.t.Peek32(kClock) >> 7, 0u);
    // The read offsets are back at 0 and the DRAM out of its pattern mode.
    EXPECT_EQ(kOffReadTiming.GetSigned(c.t.Peek32(DataLaneRegAddr(0, 3, kLaneParamOffsets))), 0);
    EXPECT_EQ(c.t.Peek32(kMcMprControl) & kMprControlActive, 0u);
  }
}

// The pattern arrives a whole 24 read-offset steps later from clock delay 40 up: the
// delay where the needed offset jumps fails, splitting 20..60 into 20..38 and 42..60;
// of the two equal runs the first wins: 20 + 9 = 29.
TEST(TrainCommandEarly, AJumpOfTheReadOffsetBreaksTheRun) {
  EarlyContext c("ddr3", Ddr3);
  c.Window(0, 0, 40, 20);
  c.Window(1, 0, 40, 20);
  for (UINT8 ch = 0; ch < 2; ++ch) {
    c.t.eyes().Rank(ch, 0).clock.readStepAtClock = 40;
    c.t.eyes().Rank(ch, 0).clock.readStep = 24;
    for (unsigned b = 0; b < 9; ++b)
      c.t.eyes().SetReadEye(ch, 0, b, sim::DataEye{-24, 3, 0, 4000, 0});
  }
  ASSERT_EQ(TrainCommandEarly(c.t.get()), StepSuccess);
  EXPECT_EQ(c.ClockOf(0, 0), 29u);
  EXPECT_EQ(c.ClockOf(1, 0), 29u);
}

// One passing delay is no window: the step fails, and leaves the DRAM initialized
// (mode register 3 back from the pattern mode) and the read offsets at 0.
TEST(TrainCommandEarly, ASinglePassingClockFailsAndLeavesTheDramInitialized) {
  EarlyContext c("ddr3", Ddr3);
  c.Window(0, 0, 60, 0.5);
  const unsigned inits = c.t.harness.platform().dram->Rank(0, 0).initializations;
  EXPECT_EQ(TrainCommandEarly(c.t.get()), StepNoPassingWindow);
  const sim::DramRank& rank = c.t.harness.platform().dram->Rank(0, 0);
  EXPECT_GT(rank.initializations, inits);
  EXPECT_EQ(rank.mr[3] & 0x4, 0);
  EXPECT_EQ(kOffReadTiming.GetSigned(c.t.Peek32(DataLaneRegAddr(0, 0, kLaneParamOffsets))), 0);
}

struct EarlyCase {
  const char* board;
  MemoryType type;
  uint32_t seed;
};
class TrainCommandEarlyOnHiddenWindows : public ::testing::TestWithParam<EarlyCase> {};

// Windows drawn per rank from the case's seed (some across the wrap): every rank's
// clock lands within 2 of its window's centre, modulo 128.
TEST_P(TrainCommandEarlyOnHiddenWindows, ClocksLandOnTheWindowCentres) {
  const EarlyCase k = GetParam();
  EarlyContext c(k.board, k.type, k.seed);
  uint32_t x = k.seed * 2654435761u;
  auto next = [&x](uint32_t n) {
    x = x * 1664525u + 1013904223u;
    return (x >> 8) % n;
  };
  for (UINT8 ch = 0; ch < 2; ++ch)
    for (UINT8 r = 0; r < 4; ++r) c.Window(ch, r, next(128), 10 + next(25));
  ASSERT_EQ(TrainCommandEarly(c.t.get()), StepSuccess);
  for (UINT8 ch = 0; ch < 2; ++ch)
    for (UINT8 r = 0; r < 4; ++r) {
      if (((c.t.Channel(ch).RankPresentMask >> r) & 1) == 0) continue;
      const sim::ClockWindow& w = c.t.eyes().Rank(ch, r).clock;
      const double d = c.ClockOf(ch, r) - w.centre;
      EXPECT_LE(std::fabs(d - 128 * std::round(d / 128)), 2.0)
          << k.board << " seed " << k.seed << " ch " << int(ch) << " rank " << int(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, TrainCommandEarlyOnHiddenWindows,
                         ::testing::Values(EarlyCase{"ddr3", Ddr3, 1}, EarlyCase{"ddr3", Ddr3, 6},
                                           EarlyCase{"ddr3", Ddr3, 13},
                                           EarlyCase{"default", Ddr4, 2},
                                           EarlyCase{"default", Ddr4, 17}));

}  // namespace
