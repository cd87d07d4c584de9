// The margin searches against the hidden-eye model: the margins found are the hidden
// edges as the model's error profile implies, from any start. Expected values are
// worked from the eyes' parameters in the comments beside them.
#include "memory/training/margin_search.h"

#include <gtest/gtest.h>

#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/test_engine.h"
#include "memory/training/command_timing.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "memory/training/vref_setters.h"
#include "tests/memory/dram_fixture.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

constexpr UINT8 kLaneMap[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr int kStrobe = 30;  // trained read strobe delay of every lane

sim::Board EyesOnlyBoard(sim::Board b = memtest::SingleRankBoard()) {
  return b;
}

// Rank 0 of both channels trained: receive enable 200, read strobes 30, write DQ 96
// against DQS 64; every eye wide and centred on that, so only the eye a test sets
// decides.
struct SearchFixture : ::testing::Test {
  TrainingContext t{EyesOnlyBoard()};
  MarginTable& table = t->Outputs.Margins;
  UINT32 counters[4] = {};

  void SetUp() override {
    t->Outputs.RanksPresentMask = 0x5;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      ChannelOutputRecord& rec = t.Channel(ch);
      for (UINT8 b = 0; b < 9; ++b) {
        rec.ReceiveEnableDelay[0][b] = 200;
        rec.ReadStrobeDelayA[0][b] = kStrobe;
        rec.ReadStrobeDelayB[0][b] = kStrobe;
        rec.WriteDqDelay[0][b] = 96;
        rec.WriteDqsDelay[0][b] = 64;
        sim::LaneEye& lane = t.eyes().Lane(ch, 0, b);
        lane.rcvEnCentre = 200, lane.rcvEnHalf = 40;
        t.eyes().SetReadEye(ch, 0, b, sim::DataEye{kStrobe, 60, 0, 60, 0});
        t.eyes().SetWriteEye(ch, 0, b, sim::DataEye{32, 60, 0, 60, 0});
        WriteRxRankRegisterAndUpdate(t.get(), ch, 0, b, RxFieldNone, 0);
        WriteTxRankRegisterAndUpdate(t.get(), ch, 0, b, TxFieldNone, 0);
      }
    }
    EXPECT_EQ(SetupBasicWriteReadTest(t.get(), 0x3, 10, 0), StepSuccess);
    EXPECT_EQ(SetTestEngineRanks(t.get(), 0, 0x1), 1);
    EXPECT_EQ(SetTestEngineRanks(t.get(), 1, 0x1), 2);
  }
  // Only DQ bit 0 counts: one step outside a Steep eye gives 4 errors (figure 7) and
  // two steps 16 (figure 13), so the interpolated edge is 10 x (last pass + 1).
  void CountBitZeroOnly() {
    for (UINT8 ch = 0; ch < 2; ++ch) WriteMcReg8(t.get(), 0x4332 + 0x400 * ch, 0x01);
  }
  MarginCell Cell(UINT8 slot, UINT8 ch, UINT8 b) { return MarginCellAt(&table, slot, 0, ch, b); }
  StepStatus Measure(UINT8 param, UINT8 interpolate, UINT8 limit = 31, UINT8 chMask = 0x3) {
    return MeasureByteMargins(t.get(), &table, chMask, 0, 0, param, 0, kLaneMap, interpolate, limit,
                              0, counters);
  }
};

TEST(InterpolateMarginEdge, CasesOfTheTwoFiguresBeyondTheLastPass) {
  struct Row {
    UINT8 lp, b, c;
    UINT32 edge;
    unsigned counted;
  } rows[] = {
      {5, 3, 3, 60, EdgeNoGrowth},        {5, 2, 5, 76, EdgeBothBelow},
      {5, 4, 10, 65, EdgeCrossing},       {5, 9, 20, 56, EdgeBothAbove},
      {5, 0xFE, 0xFF, 50, EdgeBothAbove}, {0, 7, 7, 10, EdgeNoGrowth},
      {5, 6, 7, 70, EdgeCrossing},  // crossing at the figure
  };
  for (const Row& r : rows) {
    UINT32 counters[4] = {};
    EXPECT_EQ(InterpolateMarginEdge(r.lp, r.b, r.c, 0, counters), r.edge)
        << int(r.lp) << " " << int(r.b) << " " << int(r.c);
    EXPECT_EQ(counters[r.counted], 1u);
  }
}

TEST(ClampOffsetToDelayRange, ReachStopsAtTheRegisterFields) {
  TrainingContext t;
  ChannelOutputRecord& rec = t.Channel(0);
  rec.ReceiveEnableDelay[0][2] = 450;
  rec.ReadVref[3] = -25;
  rec.ReadStrobeDelayA[0][4] = 60, rec.ReadStrobeDelayB[0][4] = 50;
  rec.ReadStrobeDelayA[2][4] = 10, rec.ReadStrobeDelayB[2][4] = 20;
  // (511 - 450) / 4 truncated.
  EXPECT_EQ(ClampOffsetToDelayRange(t.get(), ReceiveEnable, 0, 0, 2, 1, 28), 15);
  // -25 is 39 in six bits, 7 above the bottom of 0..63: 7 of the halved limit 20, doubled.
  EXPECT_EQ(ClampOffsetToDelayRange(t.get(), ReadVref, 0, 0, 3, 0, 40), 14);
  // Strobes 60 and 50: 3 steps up to 63.
  EXPECT_EQ(ClampOffsetToDelayRange(t.get(), ReadTiming, 0, 0, 4, 1, 31), 3);
  // Every present rank (ranks 0 and 2): downward the strobe at 10 of rank 2 bounds it.
  EXPECT_EQ(ClampOffsetToDelayRange(t.get(), ReadTiming, 0, 4, 4, 0, 31), 10);
  EXPECT_EQ(ClampOffsetToDelayRange(t.get(), ReadTiming, 0, 0, 4, 0, 31), 31);
}

TEST(ClampOffsetToVrefRange, DramRangeAndGeneratorFields) {
  TrainingContext t;  // DDR4
  // VrefDQ range 1 value 23 decodes to +10: 26 steps of room upward, 46 downward.
  RankModeRegisters(t.get(), 0, 0).MR6 = 23;
  EXPECT_EQ(ClampOffsetToVrefRange(t.get(), 0, 0x1, 0, WriteVref, 1, 36, 0), 26);
  EXPECT_EQ(ClampOffsetToVrefRange(t.get(), 0, 0x1, 0, WriteVref, 0, 36, 0), 36);
  // Range-1 value 50 decodes to 37, one past the encodable top: no room, not 255.
  RankModeRegisters(t.get(), 0, 0).MR6 = 50;
  EXPECT_EQ(ClampOffsetToVrefRange(t.get(), 0, 0x1, 0, WriteVref, 1, 36, 0), 0);

  TrainingContext d3(memtest::SingleRankBoard(), Ddr3);
  // Channel 0's write reference is bits 14-20 of the generator image.
  d3.shadow->VrefGeneratorImage = (60u & 0x7F) << 14;
  EXPECT_EQ(ClampOffsetToVrefRange(d3.get(), 0, 0x1, 0, WriteVref, 1, 10, 0), 3);
  d3.shadow->VrefGeneratorImage = (static_cast<UINT32>(-60) & 0x7F) << 14;
  EXPECT_EQ(ClampOffsetToVrefRange(d3.get(), 0, 0x1, 0, WriteVref, 0, 10, 0), 3);
  EXPECT_EQ(ClampOffsetToVrefRange(d3.get(), 0, 0x1, 0, WriteVref, 1, 10, 0), 10);
  // A field at 50 with a limit of 100: the sum is taken at full width, it does not wrap.
  d3.shadow->VrefGeneratorImage = (50u & 0x7F) << 14;
  EXPECT_EQ(ClampOffsetToVrefRange(d3.get(), 0, 0x1, 0, WriteVref, 1, 100, 0), 13);
  // The command reference is bits 0-6 outside DDR4.
  d3.shadow->VrefGeneratorImage = 55;
  EXPECT_EQ(ClampOffsetToVrefRange(d3.get(), 1, 0x1, 0, CommandVref, 1, 20, 0), 8);
}

// One eye per lane; the margins found are the passing offsets the eye implies. Read
// sampling delay = strobe 30 + offset, so an eye (centre c, half-width w) passes the
// offsets c - w - 30 .. c + w - 30.
TEST_F(SearchFixture, ByteSearchFindsEveryHiddenReadEdge) {
  struct Eye {
    sim::DataEye eye;
    bool alwaysFail;
    sim::ErrorProfile profile;
    UINT32 low, high;  // interpolated, tenths
  } eyes[9] = {
      // centred, offsets -10..10
      {{30, 10, 0, 60, 0}, false, sim::ErrorProfile::Steep, 110, 110},
      // off-centre, -4..12
      {{34, 8, 0, 60, 0}, false, sim::ErrorProfile::Steep, 50, 130},
      // narrow, -1..1
      {{30, 1, 0, 60, 0}, false, sim::ErrorProfile::Steep, 20, 20},
      // wider than the reach: 30 down (strobe at 30), 31 up (the limit): exactly 10 x R
      {{30, 60, 0, 60, 0}, false, sim::ErrorProfile::Steep, 300, 310},
      // fails at offset 0 (passes 15..25 only): an edge of 1.0 step each side
      {{50, 5, 0, 60, 0}, false, sim::ErrorProfile::Steep, 10, 10},
      // fails everywhere
      {{30, 10, 0, 60, 0}, true, sim::ErrorProfile::Steep, 10, 10},
      // Gentle: one step out 1 error (figure 1), two steps 8 (figure 10):
      // 10 x (6 + 1) + (7 - 1) x 10 / 9 = 76
      {{30, 6, 0, 60, 0}, false, sim::ErrorProfile::Gentle, 76, 76},
      // tilted 2-D eye at reference 0: dv = 10, the timing centre moves 0.5 x 10 = 5 to
      // 35 and the half-width shrinks to 12 x (1 - 10 / 40) = 9: offsets -4..14
      {{30, 12, -10, 40, 0.5}, false, sim::ErrorProfile::Steep, 50, 150},
      // off-centre the other way, -15..3
      {{24, 9, 0, 60, 0}, false, sim::ErrorProfile::Steep, 160, 40},
  };
  for (UINT8 ch = 0; ch < 2; ++ch) {
    for (UINT8 b = 0; b < 9; ++b) {
      t.eyes().SetReadEye(ch, 0, b, eyes[b].eye);
      t.eyes().Lane(ch, 0, b).alwaysFail = eyes[b].alwaysFail;
      t.eyes().Lane(ch, 0, b).profile = eyes[b].profile;
    }
  }
  // Channel 1 starts from other stored margins: the result must not depend on them.
  // (Not for the lane whose window lies beside its setting: a start beyond the window
  // finds the window's far edge, as the search walks inward to it.)
  for (UINT8 b = 0; b < 9; ++b) {
    if (b != 4) MarginCellAt(&table, SlotReadTiming, 0, 1, b) = {80, 310};
  }
  CountBitZeroOnly();
  ASSERT_EQ(Measure(ReadTiming, 1), StepSuccess);
  for (UINT8 ch = 0; ch < 2; ++ch) {
    for (UINT8 b = 0; b < 9; ++b) {
      EXPECT_EQ(Cell(SlotReadTiming, ch, b).Low, eyes[b].low) << int(ch) << " lane " << int(b);
      EXPECT_EQ(Cell(SlotReadTiming, ch, b).High, eyes[b].high) << int(ch) << " lane " << int(b);
    }
  }
  // Every offset is back at 0 and the counter selectors are off.
  for (UINT8 b = 0; b < 9; ++b) EXPECT_EQ(t.Peek32(GetDataLaneRegAddr7C(0, b)), 0u);
  EXPECT_EQ(t.Peek32(0x4F60), 0u);

  // Plain edges are 10 x the last passing offset (0 for the failing lanes).
  for (UINT8 b = 0; b < 9; ++b) MarginCellAt(&table, SlotReadTiming, 0, 0, b) = {0, 0};
  ASSERT_EQ(Measure(ReadTiming, 0, 31, 0x1), StepSuccess);
  const UINT32 plainLow[9] = {100, 40, 10, 300, 0, 0, 60, 40, 150};
  const UINT32 plainHigh[9] = {100, 120, 10, 310, 0, 0, 60, 140, 30};
  for (UINT8 b = 0; b < 9; ++b) {
    EXPECT_EQ(Cell(SlotReadTiming, 0, b).Low, plainLow[b]) << "lane " << int(b);
    EXPECT_EQ(Cell(SlotReadTiming, 0, b).High, plainHigh[b]) << "lane " << int(b);
  }
}

// Every bit counting: one step out gives 8 x 4 = 32 errors (figure 17), two steps 128
// (figure 23), both above 7: the edge is 10 x LP + 70 / max(17, 6) = 10 x LP + 4.
TEST_F(SearchFixture, AllBitsCountingPutsTheEdgeJustPastTheLastPass) {
  t.eyes().SetReadEye(0, 0, 0, sim::DataEye{30, 10, 0, 60, 0});
  ASSERT_EQ(Measure(ReadTiming, 1, 31, 0x1), StepSuccess);
  EXPECT_EQ(Cell(SlotReadTiming, 0, 0).Low, 104u);
  EXPECT_EQ(Cell(SlotReadTiming, 0, 0).High, 104u);
  EXPECT_EQ(counters[EdgeBothAbove], 18u);  // 8 lanes at their reach and lane 0, two sides
}

// Hidden edge: passes up to 9 on each side, 4^(x - 9) errors beyond. Every start gives
// 100 (interpolated) or 90 (plain); from start 100 the probes are 10, 9, 11, 8.
TEST_F(SearchFixture, ResultDoesNotDependOnTheStartOffset) {
  for (UINT8 b = 0; b < 9; ++b) t.eyes().SetReadEye(0, 0, b, sim::DataEye{kStrobe, 9, 0, 60, 0});
  CountBitZeroOnly();
  for (UINT32 start : {0u, 80u, 90u, 100u, 110u, 310u}) {
    for (UINT8 interpolate : {1, 0}) {
      for (UINT8 b = 0; b < 9; ++b) MarginCellAt(&table, SlotReadTiming, 0, 0, b) = {start, start};
      const uint64_t runs = t.engine().runs;
      ASSERT_EQ(Measure(ReadTiming, interpolate, 31, 0x1), StepSuccess);
      const UINT32 expected = interpolate ? 100 : 90;
      for (UINT8 b = 0; b < 9; ++b) {
        EXPECT_EQ(Cell(SlotReadTiming, 0, b).Low, expected) << start;
        EXPECT_EQ(Cell(SlotReadTiming, 0, b).High, expected) << start;
      }
      if (start == 100) {
        EXPECT_EQ(t.engine().runs - runs, 8u);  // four probes a side
      }
    }
  }
}

TEST_F(SearchFixture, PassBeyondTheReachEndsExactlyAtTheReach) {
  for (UINT8 b = 0; b < 9; ++b) t.eyes().SetReadEye(0, 0, b, sim::DataEye{kStrobe, 20, 0, 60, 0});
  CountBitZeroOnly();
  ASSERT_EQ(Measure(ReadTiming, 1, 12, 0x1), StepSuccess);
  for (UINT8 b = 0; b < 9; ++b) {
    EXPECT_EQ(Cell(SlotReadTiming, 0, b).Low, 120u);
    EXPECT_EQ(Cell(SlotReadTiming, 0, b).High, 120u);
  }
}

// A strobe at the top of its field leaves no reach upward; the pass at 0 is then an
// edge of exactly 0, not the 1.0 step of a lane that fails at 0.
TEST_F(SearchFixture, NoReachWithAPassAtZeroIsAnEdgeOfZero) {
  for (UINT8 b = 0; b < 9; ++b) {
    t.Channel(0).ReadStrobeDelayA[0][b] = 63;
    t.Channel(0).ReadStrobeDelayB[0][b] = 63;
    WriteRxRankRegisterAndUpdate(t.get(), 0, 0, b, RxFieldNone, 0);
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{63, 5, 0, 60, 0});
  }
  CountBitZeroOnly();
  ASSERT_EQ(Measure(ReadTiming, 1, 31, 0x1), StepSuccess);
  for (UINT8 b = 0; b < 9; ++b) {
    EXPECT_EQ(Cell(SlotReadTiming, 0, b).High, 0u);
    EXPECT_EQ(Cell(SlotReadTiming, 0, b).Low, 60u);
  }
}

TEST_F(SearchFixture, ParameterTheSetterDoesNotMoveMeasuresNothing) {
  const uint64_t runs = t.engine().runs;
  EXPECT_EQ(Measure(CommandTiming, 1), StepBadRequest);
  EXPECT_EQ(t.engine().runs, runs);
}

// The channel search counts the whole channel on counter 0: its margin is the
// narrowest lane's.
TEST_F(SearchFixture, ChannelSearchTakesTheNarrowestLane) {
  t.eyes().SetReadEye(0, 0, 2, sim::DataEye{34, 8, 0, 60, 0});  // offsets -4..12
  t.eyes().SetReadEye(0, 0, 7, sim::DataEye{26, 9, 0, 60, 0});  // offsets -13..5
  for (UINT8 b = 0; b < 9; ++b) {
    if (b != 2 && b != 7) t.eyes().SetReadEye(0, 0, b, sim::DataEye{kStrobe, 20, 0, 60, 0});
  }
  CountBitZeroOnly();
  ASSERT_EQ(MeasureChannelMargins(t.get(), &table, 0x1, 0, 0, ReadTiming, 0, 0, 31, 0, counters),
            StepSuccess);
  EXPECT_EQ(Cell(SlotReadTiming, 0, 0).Low, 40u);
  EXPECT_EQ(Cell(SlotReadTiming, 0, 0).High, 50u);
  EXPECT_EQ(t.Peek32(0x4360), 0u);
}

}  // namespace

namespace {

sim::Board Ddr3EyesBoard() {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard("ddr3", b));
  b.memoryController.runningRatioAtPowerOn = 12;
  return b;
}

// DDR3 rank 0 of both channels with the write eyes given by their reference
// half-heights (timing centred and wide), one DQ bit counted.
struct Ddr3Search : ::testing::Test {
  TrainingContext t{Ddr3EyesBoard(), Ddr3};
  MarginTable& table = t->Outputs.Margins;
  void SetUp() override {
    t->Outputs.RanksPresentMask = 0x1;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      for (UINT8 b = 0; b < 9; ++b) {
        ChannelOutputRecord& rec = t.Channel(ch);
        rec.ReceiveEnableDelay[0][b] = 200;
        rec.ReadStrobeDelayA[0][b] = rec.ReadStrobeDelayB[0][b] = kStrobe;
        rec.WriteDqDelay[0][b] = 96, rec.WriteDqsDelay[0][b] = 64;
        t.eyes().Lane(ch, 0, b).rcvEnCentre = 200, t.eyes().Lane(ch, 0, b).rcvEnHalf = 40;
        t.eyes().SetReadEye(ch, 0, b, sim::DataEye{kStrobe, 60, 0, 60, 0});
        t.eyes().SetWriteEye(ch, 0, b, sim::DataEye{32, 60, 0, 20, 0});
        WriteRxRankRegisterAndUpdate(t.get(), ch, 0, b, RxFieldNone, 0);
        WriteTxRankRegisterAndUpdate(t.get(), ch, 0, b, TxFieldNone, 0);
      }
    }
  }
  void CountBitZeroOnly() {
    for (UINT8 ch = 0; ch < 2; ++ch) WriteMcReg8(t.get(), 0x4332 + 0x400 * ch, 0x01);
  }
};

// One write reference for all lanes of a channel. Lanes whose edges straddle the
// shared start (3 and 8 from start 5) still end at their own hidden edges.
TEST_F(Ddr3Search, SharedWriteReferenceEndsEachLaneAtItsOwnEdge) {
  t.eyes().SetWriteEye(0, 0, 0, sim::DataEye{32, 60, 0, 3, 0});
  t.eyes().SetWriteEye(0, 0, 1, sim::DataEye{32, 60, 0, 8, 0});
  ASSERT_EQ(SetupBasicWriteReadTest(t.get(), 0x1, 10, 0), StepSuccess);
  ASSERT_EQ(SetTestEngineRanks(t.get(), 0, 0x1), 1);
  CountBitZeroOnly();
  for (UINT8 b = 0; b < 9; ++b) MarginCellAt(&table, SlotWriteVref, 0, 0, b) = {50, 50 + 10u * b};
  UINT32 counters[4] = {};
  ASSERT_EQ(
      MeasureByteMargins(t.get(), &table, 0x1, 0, 0, WriteVref, 0, kLaneMap, 1, 63, 0, counters),
      StepSuccess);
  // Interpolated edges 10 x (edge + 1): lanes 0 and 1 at 3 and 8, the others at 20.
  for (UINT8 b = 0; b < 9; ++b) {
    const UINT32 expected = b == 0 ? 40 : b == 1 ? 90 : 210;
    EXPECT_EQ(MarginCellAt(&table, SlotWriteVref, 0, 0, b).Low, expected) << int(b);
    EXPECT_EQ(MarginCellAt(&table, SlotWriteVref, 0, 0, b).High, expected) << int(b);
  }
  // The generator's channel-0 field is back at its trained value.
  EXPECT_EQ(t.io().GeneratorField(0), 0);
}

// Outside DDR4 one generator field is the command reference of both channels: one
// probe serves both, and the DRAM is re-initialized after every move.
TEST_F(Ddr3Search, SharedCommandReferenceProbesOnceForBothChannels) {
  for (UINT8 ch = 0; ch < 2; ++ch) {
    for (UINT8 g = CommandGroupA; g <= ControlGroup; ++g) {
      SetCommandGroupTiming(t.get(), ch, g, 0x1, 0x3, 64, 1);
    }
    t.eyes().Rank(ch, 0).command = sim::CommandEye{64, 20, 0, ch == 0 ? 6.0 : 9.0};
  }
  ASSERT_EQ(SetupCmdPatternWriteReadTest(t.get(), 0x3, 10, 0), StepSuccess);
  ASSERT_EQ(SetTestEngineRanks(t.get(), 0, 0x1), 1);
  ASSERT_EQ(SetTestEngineRanks(t.get(), 1, 0x1), 2);
  const uint64_t runs = t.engine().runs;
  auto resets = [&] {
    // Assertions of the DRAM reset pin (a level of 0 after a level that was not).
    size_t n = 0;
    uint32_t last = 1;
    for (const auto& e : t.harness.platform().dram->resetPinLog) {
      n += e.second == 0 && last != 0;
      last = e.second;
    }
    return n;
  };
  const size_t resetsBefore = resets();
  ASSERT_EQ(MeasureChannelMargins(t.get(), &table, 0x3, 0, 0, CommandVref, 0, 0, 63, 0, nullptr),
            StepSuccess);
  // Plain edges: the last passing reference offsets, 6 and 9 on each side.
  EXPECT_EQ(MarginCellAt(&table, SlotCommandVref, 0, 0, 0).Low, 60u);
  EXPECT_EQ(MarginCellAt(&table, SlotCommandVref, 0, 0, 0).High, 60u);
  EXPECT_EQ(MarginCellAt(&table, SlotCommandVref, 0, 1, 0).Low, 90u);
  EXPECT_EQ(MarginCellAt(&table, SlotCommandVref, 0, 1, 0).High, 90u);
  // Each side probes 0..11 once for both channels: 12 probes, 12 re-initializations;
  // each probe is one command-pattern test of 7 engine runs (one per victim line).
  EXPECT_EQ(t.engine().runs - runs, 24u * 7);
  EXPECT_EQ(resets() - resetsBefore, 24u);
  EXPECT_EQ(t.io().GeneratorField(2), 0);
}

}  // namespace

namespace {

// Per-bit write search with the lane's timing held 8 steps inside each edge of a
// 32 +/- 10 eye (byte margins 100 and 100: half 10, held at -/+8). Bit k's eye is
// shifted by skew s: on the low side DQ - DQS = 16 + nibble must reach 22 + s, so the
// last passing nibble is 6 + s; on the high side 32 + nibble <= 42 + s gives 10 + s.
TEST_F(Ddr3Search, PerBitWriteSearchFindsEachBitsSkew) {
  const int skew[8] = {-3, -2, -1, 0, 1, 2, 3, 0};
  for (UINT8 k = 0; k < 8; ++k) {
    t.eyes().Lane(0, 0, 0).write[k] = sim::DataEye{32.0 + skew[k], 10, 0, 80, 0};
  }
  for (UINT8 b = 1; b < 9; ++b) t.eyes().SetWriteEye(0, 0, b, sim::DataEye{32, 10, 0, 80, 0});
  ASSERT_EQ(SetupBasicWriteReadTest(t.get(), 0x1, 10, 0), StepSuccess);
  ASSERT_EQ(SetTestEngineRanks(t.get(), 0, 0x1), 1);
  PerBitMarginArray margins;
  for (auto& c : margins) {
    for (auto& l : c) {
      for (auto& k : l) k[0] = k[1] = 8;
    }
  }
  RankMarginCells bytes = {};
  for (auto& c : bytes) {
    for (auto& l : c) l = {100, 100};
  }
  ASSERT_EQ(MeasurePerBitMargins(t.get(), 0x1, 0, margins, bytes, WriteBitDeskew), StepSuccess);
  for (UINT8 k = 0; k < 8; ++k) {
    EXPECT_EQ(margins[0][0][k][0], static_cast<UINT32>(6 + skew[k])) << int(k);
    EXPECT_EQ(margins[0][0][k][1], static_cast<UINT32>(10 + skew[k])) << int(k);
    EXPECT_EQ(margins[0][5][k][0], 6u);
    EXPECT_EQ(margins[0][5][k][1], 10u);
  }
  // Every nibble back at 8 and the timing offset at 0.
  EXPECT_EQ(t.Peek32(0x30), 0x88888888u);
  EXPECT_EQ(t.Peek32(GetDataLaneRegAddr7C(0, 0)), 0u);
}

}  // namespace

namespace {

// DDR4 write reference: the rank's VrefDQ moves through MR6 and every device applies
// what it holds. After the DRAM's initialization the rank is set to offset +4
// (range-1 value 17); lane b's eye is centred at 4 + c with half-height h: it passes
// offsets c - h .. c + h from the trained value.
TEST(Ddr4WriteVrefSearch, EachDeviceEndsAtItsHiddenEdges) {
  memtest::DramContext t({}, [](sim::Board& b) {
    b.memoryController.runningRatioAtPowerOn = 12;
  });
  ASSERT_EQ(ResetDramAndWriteModeRegisters(t.get()), StepSuccess);
  t->Outputs.RanksPresentMask = 0x3;
  t->Outputs.Controller.Channels[1].Status = StatusNotPresent;
  sim::DramEyes& eyes = *t.harness.platform().dramEyes;
  sim::DdrIo& io = *t.harness.platform().ddrIo;
  ChannelOutputRecord& rec = t->Outputs.Controller.Channels[0];
  for (UINT8 b = 0; b < 8; ++b) {
    rec.ReceiveEnableDelay[0][b] = 200;
    rec.ReadStrobeDelayA[0][b] = rec.ReadStrobeDelayB[0][b] = kStrobe;
    rec.WriteDqDelay[0][b] = 96, rec.WriteDqsDelay[0][b] = 64;
    eyes.Lane(0, 0, b).rcvEnCentre = 200, eyes.Lane(0, 0, b).rcvEnHalf = 40;
    eyes.SetReadEye(0, 0, b, sim::DataEye{kStrobe, 60, 0, 60, 0});
    eyes.SetWriteEye(0, 0, b, sim::DataEye{32, 80, 4, 20, 0});
    WriteRxRankRegisterAndUpdate(t.get(), 0, 0, b, RxFieldNone, 0);
    WriteTxRankRegisterAndUpdate(t.get(), 0, 0, b, TxFieldNone, 0);
  }
  eyes.SetWriteEye(0, 0, 0, sim::DataEye{32, 80, 4, 5, 0});      // -5..5
  eyes.SetWriteEye(0, 0, 1, sim::DataEye{32, 80, 4 + 3, 6, 0});  // -3..9
  eyes.SetWriteEye(0, 0, 2, sim::DataEye{32, 80, 4, 60, 0});     // beyond the reach
  eyes.SetWriteEye(0, 0, 3, sim::DataEye{32, 80, 4 - 2, 2, 0});  // -4..0
  ASSERT_EQ(WriteVrefDqRank(t.get(), 0, 0, 4, 1), StepSuccess);
  ASSERT_EQ(io.dramVrefDq[0][0][5], 4);
  ASSERT_EQ(SetupBasicWriteReadTest(t.get(), 0x1, 10, 0), StepSuccess);
  ASSERT_EQ(SetTestEngineRanks(t.get(), 0, 0x1), 1);
  WriteMcReg8(t.get(), 0x4332, 0x01);
  MarginTable& table = t->Outputs.Margins;
  ASSERT_EQ(
      MeasureByteMargins(t.get(), &table, 0x1, 0x1, 0x1, WriteVref, 0, kLaneMap, 1, 36, 0, nullptr),
      StepSuccess);
  // Interpolated edges 10 x (last pass + 1); the reach is 36 down and 36 - 4 = 32 up,
  // where a lane still passing ends at exactly 10 x R.
  struct Edge {
    UINT32 low, high;
  } edges[] = {{60, 60}, {40, 100}, {360, 320}, {50, 10}};
  for (UINT8 b = 0; b < 4; ++b) {
    EXPECT_EQ(MarginCellAt(&table, SlotWriteVref, 0, 0, b).Low, edges[b].low) << int(b);
    EXPECT_EQ(MarginCellAt(&table, SlotWriteVref, 0, 0, b).High, edges[b].high) << int(b);
  }
  // Every device holds the trained VrefDQ again.
  for (UINT8 b = 0; b < 8; ++b) EXPECT_EQ(io.dramVrefDq[0][0][b], 4) << int(b);
}

}  // namespace

namespace {

// Per-bit read search: the read per-bit delay delays the DQ bit, so the strobe samples
// it earlier by (nibble - 8). Held 8 steps inside each edge of a 30 +/- 10 eye shifted
// by skew s: on the low side 30 - nibble must reach 20 + s (last nibble 10 - s), on the
// high side 46 - nibble must stay within 40 + s (last nibble 6 - s).
TEST_F(SearchFixture, PerBitReadSearchFindsEachBitsSkew) {
  const int skew[8] = {3, -2, 1, 0, -1, 2, -3, 0};
  for (UINT8 k = 0; k < 8; ++k) {
    t.eyes().Lane(0, 0, 6).read[k] = sim::DataEye{30.0 + skew[k], 10, 0, 60, 0};
  }
  for (UINT8 b = 0; b < 9; ++b) {
    if (b != 6) t.eyes().SetReadEye(0, 0, b, sim::DataEye{kStrobe, 10, 0, 60, 0});
  }
  PerBitMarginArray margins;
  for (auto& c : margins) {
    for (auto& l : c) {
      for (auto& k : l) k[0] = k[1] = 8;
    }
  }
  RankMarginCells bytes = {};
  for (auto& c : bytes) {
    for (auto& l : c) l = {100, 100};
  }
  ASSERT_EQ(MeasurePerBitMargins(t.get(), 0x1, 0, margins, bytes, ReadBitDeskew), StepSuccess);
  for (UINT8 k = 0; k < 8; ++k) {
    EXPECT_EQ(margins[0][6][k][0], static_cast<UINT32>(10 - skew[k])) << int(k);
    EXPECT_EQ(margins[0][6][k][1], static_cast<UINT32>(6 - skew[k])) << int(k);
    EXPECT_EQ(margins[0][2][k][0], 10u);
    EXPECT_EQ(margins[0][2][k][1], 6u);
  }
  EXPECT_EQ(t.Peek32(0x10), 0x88888888u);
}

}  // namespace
