// Read strobe centring on the hidden-eye model with the eyes away from the power-on
// settings. The pattern comparator of a lane matches when every bit of the lane
// samples inside its read eye: sample = strobe + ReadTiming offset (per-bit nibbles
// neutral), so with the strobes at 32 the lane passes for the offsets t with
// |32 + t - tCentre| <= tHalf.
#include "memory/training/read_centering.h"

#include <gtest/gtest.h>

#include "memory/core/mc_regs.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/mpr_read_centering.h"
#include "memory/training/training_registers.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

sim::Board EyesOnly(sim::Board b) {
  return b;
}

struct MprFixture : ::testing::Test {
  explicit MprFixture(sim::Board b = EyesOnly(memtest::SingleRankBoard()), MemoryType m = Ddr4)
      : t(std::move(b), m) {}
  TrainingContext t;
  MarginTable& table = t->Outputs.Margins;
  void SetUp() override {
    t->Outputs.RanksPresentMask = 0x1;
    t->Outputs.ChannelsPresentMask = 0x1;
    t.SetChannel(1, 0);
    t.SetChannel(0, 0x1);
    for (UINT8 b = 0; b < 9; ++b) {
      sim::LaneEye& lane = t.eyes().Lane(0, 0, b);
      lane.rcvEnCentre = 0, lane.rcvEnHalf = 400;
      t.eyes().SetReadEye(0, 0, b, sim::DataEye{40, 10, 0, 80, 0});
    }
  }
  MarginCell Cell(UINT8 b) { return MarginCellAt(&table, SlotReadTiming, 0, 0, b); }
  UINT32 RxReg(UINT8 b) { return t.Peek32(DataLaneRegAddr(0, b, RankReg(kLaneRxRank, 0))); }
  INT32 ReadTimingOffset(UINT8 b) {
    return kOffReadTiming.GetSigned(t.Peek32(DataLaneRegAddr(0, b, kLaneParamOffsets)));
  }
};

// Worked from the eyes: centre c and half h give the passing offsets
// ceil(c - h - 32) .. floor(c + h - 32).
TEST_F(MprFixture, EachLaneLandsOnTheMiddleOfItsPassingRun) {
  struct Row {
    double centre, half;
    UINT8 strobe;
    UINT32 low, high;
  } rows[] = {
      {34, 12, 34, 120, 120},    // -10..14: centre 2
      {33.5, 12.5, 33, 120, 130},  // -11..14: width 25, centre -11 + 12 = 1
      {20, 5, 20, 50, 50},       // -17..-7
      {50, 3, 50, 30, 30},       // 15..21
      {3, 8, 6, 50, 50},         // -31..-21 (the eye reaches past the sweep): centre -26
  };
  for (UINT8 b = 0; b < 5; ++b)
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{rows[b].centre, rows[b].half, 0, 80, 0});
  t.Channel(0).ByteOffsetImage[3] = 0x55;
  ASSERT_EQ(CenterReadTimingWithMpr(t.get()), StepSuccess);
  for (UINT8 b = 0; b < 5; ++b) {
    EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[0][b], rows[b].strobe) << int(b);
    EXPECT_EQ(t.Channel(0).ReadStrobeDelayB[0][b], rows[b].strobe) << int(b);
    EXPECT_EQ(kRxStrobeA.Get(RxReg(b)), rows[b].strobe) << int(b);
    EXPECT_EQ(kRxStrobeB.Get(RxReg(b)), rows[b].strobe) << int(b);
    EXPECT_EQ(Cell(b).Low, rows[b].low) << int(b);
    EXPECT_EQ(Cell(b).High, rows[b].high) << int(b);
  }
  // Lanes 5-8: eye 40 +/- 10 -> -2..18, centre 8, strobe 40.
  for (UINT8 b = 5; b < 9; ++b) EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[0][b], 40) << int(b);
  for (UINT8 b = 0; b < 9; ++b) EXPECT_EQ(ReadTimingOffset(b), 0) << int(b);
  EXPECT_EQ(t.Channel(0).ByteOffsetImage[3], 0u);
  EXPECT_EQ(t.Peek32(kMcMprControl) & kMprControlActive, 0u);
  // The trained strobes pass with written data too: the sampling point is inside
  // every lane's eye.
  for (UINT8 b = 0; b < 9; ++b) {
    if (b == 4) continue;  // its eye reaches past the sweep
    const sim::LaneSettings s = t.io().Settings(0, 0, b);
    const sim::DataEye& eye = t.eyes().Lane(0, 0, b).read[0];
    EXPECT_LE(std::abs(s.readT[0] - eye.tCentre), 1.0) << int(b);
  }
}

// The MPR centring runs before receive enable is trained: its samples force the
// receivers on, so lanes whose strobes arrive nowhere near the untrained receive-enable
// timing still centre on their read eyes (eye 40 +/- 10: strobe 40).
TEST_F(MprFixture, CentresBeforeReceiveEnableIsTrained) {
  for (UINT8 b = 0; b < 9; ++b) {
    sim::LaneEye& lane = t.eyes().Lane(0, 0, b);
    lane.rcvEnCentre = 3000 + 100 * b, lane.rcvEnHalf = 20;
  }
  ASSERT_EQ(CenterReadTimingWithMpr(t.get()), StepSuccess);
  for (UINT8 b = 0; b < 9; ++b) {
    EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[0][b], 40) << int(b);
    EXPECT_EQ(Cell(b).Low, 100u) << int(b);  // passes -2..18, centre 8
    EXPECT_EQ(Cell(b).High, 100u) << int(b);
  }
  // Outside the training modes the same lanes read nothing cleanly.
  EXPECT_NE(t.harness.platform().dataPath->FailingBits(0, 0, 0, false), 0u);
}

TEST_F(MprFixture, ALaneWithOnePassingOffsetFailsTheStepAndKeepsStrobe32) {
  t.eyes().SetReadEye(0, 0, 2, sim::DataEye{37, 0.4, 0, 80, 0});  // passes at 5 only
  t.eyes().Lane(0, 0, 6).alwaysFail = true;                       // passes nowhere
  ASSERT_EQ(CenterReadTimingWithMpr(t.get()), StepNoPassingWindow);
  for (UINT8 b : {2, 6}) {
    EXPECT_EQ(Cell(b).Low, 0u) << int(b);
    EXPECT_EQ(Cell(b).High, 0u) << int(b);
    EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[0][b], 32) << int(b);
  }
  // The good lanes are booked, but the hardware keeps the strobes of the start.
  EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[0][0], 40);
  for (UINT8 b = 0; b < 9; ++b) {
    EXPECT_EQ(kRxStrobeA.Get(RxReg(b)), 32u) << int(b);
    // The sweep's last offset does not stay behind in the lanes.
    EXPECT_EQ(ReadTimingOffset(b), 0) << int(b);
  }
}

TEST_F(MprFixture, Ddr4KeepsEachChannelsSchedulerControlAndBankMap) {
  t->Outputs.ChannelsPresentMask = 0x3;
  t.SetChannel(1, 0x1);
  for (UINT8 b = 0; b < 9; ++b) {
    sim::LaneEye& lane = t.eyes().Lane(1, 0, b);
    lane.rcvEnCentre = 0, lane.rcvEnHalf = 400;
    t.eyes().SetReadEye(1, 0, b, sim::DataEye{28, 6, 0, 80, 0});
  }
  t.Poke32(kMcSchedulerControl, 0x100);
  t.Poke32(kMcSchedulerControl + kMcChannelStride, 0x200);
  t.mc().Poke(kMcBankMap, 8, 0x1111222233334444ull);
  t.mc().Poke(kMcBankMap + 8, 8, 0x5555666677778888ull);
  ASSERT_EQ(CenterReadTimingWithMpr(t.get()), StepSuccess);
  EXPECT_EQ(t.Peek32(kMcSchedulerControl), 0x100u);
  EXPECT_EQ(t.Peek32(kMcSchedulerControl + kMcChannelStride), 0x200u);
  EXPECT_EQ(t.Peek64(kMcBankMap), 0x1111222233334444ull);
  EXPECT_EQ(t.Peek64(kMcBankMap + 8), 0x5555666677778888ull);
  EXPECT_EQ(t.Channel(1).ReadStrobeDelayA[0][4], 28);  // -10..2, centre -4
  EXPECT_EQ(MarginCellAt(&table, SlotReadTiming, 0, 1, 4).Low, 60u);
}

struct Ddr3Mpr : MprFixture {
  static sim::Board Board() {
    sim::Board b;
    EXPECT_TRUE(sim::FindBoard("ddr3", b));
    return EyesOnly(b);
  }
  Ddr3Mpr() : MprFixture(Board(), Ddr3) {}
};

TEST_F(Ddr3Mpr, CentresWithoutTheDdr4Registers) {
  t.eyes().SetReadEye(0, 0, 1, sim::DataEye{25, 4, 0, 80, 0});  // -11..-3: centre -7
  ASSERT_EQ(CenterReadTimingWithMpr(t.get()), StepSuccess);
  EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[0][1], 25);
  EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[0][0], 40);
}

// Centring with written data: every lane within one step of its hidden centre.
TEST_F(MprFixture, CenterReadTimingLandsOnTheHiddenCentres) {
  const double centres[9] = {30, 36, 41, 44, 27, 33, 38, 40, 35};
  ChannelOutputRecord& rec = t.Channel(0);
  for (UINT8 b = 0; b < 9; ++b) {
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{centres[b], 9, 0, 80, 0});
    rec.ReadStrobeDelayA[0][b] = rec.ReadStrobeDelayB[0][b] = 34;
    rec.WriteDqDelay[0][b] = 96, rec.WriteDqsDelay[0][b] = 64;  // DQ - DQS = 32
    WriteRxRankRegisterAndUpdate(t.get(), 0, 0, b, RxFieldNone, 0);
    WriteTxRankRegisterAndUpdate(t.get(), 0, 0, b, TxFieldNone, 0);
    t.eyes().SetWriteEye(0, 0, b, sim::DataEye{32, 30, 0, 80, 0});
  }
  ASSERT_EQ(CenterReadTiming(t.get()), StepSuccess);
  for (UINT8 b = 0; b < 9; ++b) {
    EXPECT_NEAR(rec.ReadStrobeDelayA[0][b], centres[b], 1.0) << int(b);
    EXPECT_NEAR(rec.ReadStrobeDelayB[0][b], centres[b], 1.0) << int(b);
  }
}

// At reference-voltage points: the per-bit pass, the wide-eye correction (every eye is
// 2 x 16 steps wide, above the ReadTiming targets' mean of 28 steps, so every lane counts
// as wide: per-bit delays at 0, strobes 8 earlier, register 0x70 bit 30), then the per-byte pass
// over the seven points; every lane ends within one step of its hidden centre.
TEST_F(MprFixture, AtVrefPointsLandsOnTheHiddenCentresAfterTheWideEyeShift) {
  const double centres[9] = {30, 36, 41, 44, 27, 33, 38, 40, 35};
  ChannelOutputRecord& rec = t.Channel(0);
  for (UINT8 b = 0; b < 9; ++b) {
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{centres[b], 16, 0, 24, 0});
    rec.ReadStrobeDelayA[0][b] = rec.ReadStrobeDelayB[0][b] = static_cast<UINT8>(centres[b]);
    rec.WriteDqDelay[0][b] = 96, rec.WriteDqsDelay[0][b] = 64;
    for (UINT8 k = 0; k < 8; ++k) rec.WriteBitResults[0][b][k].Setting = 8;
    WriteRxRankRegisterAndUpdate(t.get(), 0, 0, b, RxFieldNone, 0);
    WriteTxRankRegisterAndUpdate(t.get(), 0, 0, b, TxFieldNone, 0);
    t.eyes().SetWriteEye(0, 0, b, sim::DataEye{32, 30, 0, 80, 0});
  }
  ASSERT_EQ(CenterReadTimingAtVrefPoints(t.get()), StepSuccess);
  for (UINT8 b = 0; b < 9; ++b) {
    // The per-bit delays at 0 sample 8 steps later than neutral: the strobes sit 8
    // below the sampling point.
    const sim::LaneSettings s = t.io().Settings(0, 0, b);
    for (UINT8 k = 0; k < 8; ++k) EXPECT_NEAR(s.readT[k], centres[b], 1.0) << int(b) << int(k);
    EXPECT_NEAR(rec.ReadStrobeDelayA[0][b], centres[b] - 8, 1.0) << int(b);
    EXPECT_NE(t.Peek32(DataLaneRegAddr(0, b, kLaneControl)) & (1u << 30), 0u) << int(b);
  }
}

}  // namespace
