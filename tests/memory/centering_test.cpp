// The centering engines against the hidden-eye model: each lane lands on the centre of
// its hidden passing window, as the eye's parameters give it (worked beside each row).
#include "memory/training/centering.h"

#include <gtest/gtest.h>

#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/policy_copy.h"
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

sim::Board EyesOnly(sim::Board b) {
  return b;
}
sim::Board Named(const char* name) {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard(name, b));
  return EyesOnly(b);
}

// Ranks 0 and 2 of both channels trained and passing wide open; a test narrows the
// eyes it is about.
struct CenterFixture : ::testing::Test {
  explicit CenterFixture(sim::Board b = EyesOnly(memtest::SingleRankBoard()), MemoryType m = Ddr4)
      : t(std::move(b), m) {}
  TrainingContext t;
  MarginTable& table = t->Outputs.Margins;
  void SetUp() override {
    t->Outputs.RanksPresentMask = 0x5;
    t->Outputs.ChannelsPresentMask = 0x3;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      ChannelOutputRecord& rec = t.Channel(ch);
      for (UINT8 r : {0, 2}) {
        for (UINT8 b = 0; b < 9; ++b) {
          rec.ReceiveEnableDelay[r][b] = 200;
          rec.ReadStrobeDelayA[r][b] = rec.ReadStrobeDelayB[r][b] = 32;
          rec.WriteDqDelay[r][b] = 96, rec.WriteDqsDelay[r][b] = 64;
          sim::LaneEye& lane = t.eyes().Lane(ch, r, b);
          lane.rcvEnCentre = 200, lane.rcvEnHalf = 400;
          t.eyes().SetReadEye(ch, r, b, sim::DataEye{32, 80, 0, 80, 0});
          t.eyes().SetWriteEye(ch, r, b, sim::DataEye{32, 80, 0, 80, 0});
          WriteRxRankRegisterAndUpdate(t.get(), ch, r, b, RxFieldNone, 0);
          WriteTxRankRegisterAndUpdate(t.get(), ch, r, b, TxFieldNone, 0);
        }
      }
    }
  }
  MarginCell Cell(UINT8 slot, UINT8 r, UINT8 ch, UINT8 b) {
    return MarginCellAt(&table, slot, r, ch, b);
  }
};

TEST(GetMinEyeWidth, ByTypeRateAndProfile) {
  TrainingContext t;
  struct Row {
    MemoryType type;
    UINT32 rate;
    UINT8 profile, useProfile, width;
  } rows[] = {{Ddr3, 1600, 0, 1, 8}, {Ddr4, 2133, 0, 1, 8}, {Ddr4, 2400, 0, 1, 4},
              {Ddr4, 2400, 2, 1, 1}, {Ddr3, 1600, 1, 1, 1}, {Ddr4, 2400, 2, 0, 4}};
  for (const Row& r : rows) {
    t->Outputs.MemoryType = r.type;
    t->Outputs.DataRate = r.rate;
    t->Inputs.Config.Profile = r.profile;
    EXPECT_EQ(GetMinEyeWidth(t.get(), r.useProfile), r.width);
  }
}

// Read timing: strobes start at 32, so an eye (centre c, half-width w) passes the
// offsets c - w - 32 .. c + w - 32 and the centred strobe is the middle of that run.
TEST_F(CenterFixture, ReadTimingLandsOnEveryHiddenCentre) {
  struct Row {
    sim::DataEye eye;
    bool fail;
    UINT8 strobe;
    UINT32 low, high;
  } rows[9] = {
      {{32, 10, 0, 80, 0}, false, 32, 100, 100},  // centred: -10..10
      {{40, 8, 0, 80, 0}, false, 40, 80, 80},     // off-centre: 0..16, centre 8
      // odd width: |32 + v - 40.5| <= 7 passes 2..15 (width 13): centre 2 + 6 = 8
      {{40.5, 7, 0, 80, 0}, false, 40, 60, 70},
      {{32, 80, 0, 80, 0}, false, 32, 310, 310},  // wider than the sweep: -31..31
      {{32, 10, 0, 80, 0}, true, 32, 0, 0},       // fails everywhere: centre 0
      // tilted 2-D eye at reference 0: dv = 10 moves the centre by 0.5 x 10 to 37 and
      // shrinks the half-width to 12 x (1 - 10 / 40) = 9: offsets -4..14, centre 5
      {{32, 12, -10, 40, 0.5}, false, 37, 90, 90},
      {{20, 6, 0, 80, 0}, false, 20, 60, 60},  // -18..-6, centre -12
      // 19..37, the sweep ends at 31: 19..31, centre 19 + 12 / 2 = 25
      {{60, 9, 0, 80, 0}, false, 57, 60, 60},
      {{26, 0.4, 0, 80, 0}, false, 32, 0, 0},  // one passing offset (-6): centre 0
  };
  for (UINT8 b = 0; b < 9; ++b) {
    for (UINT8 r : {0, 2}) {
      t.eyes().SetReadEye(0, r, b, rows[b].eye);
      t.eyes().Lane(0, r, b).alwaysFail = rows[b].fail;
    }
  }
  ASSERT_EQ(CenterParamByOffsetSweep(t.get(), 0x1, ReadTiming, 0, 10, 0, 1), StepSuccess);
  for (UINT8 r : {0, 2}) {
    for (UINT8 b = 0; b < 9; ++b) {
      EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[r][b], rows[b].strobe) << int(r) << " " << int(b);
      EXPECT_EQ(t.Channel(0).ReadStrobeDelayB[r][b], rows[b].strobe) << int(b);
      EXPECT_EQ(Cell(SlotReadTiming, r, 0, b).Low, rows[b].low) << int(b);
      EXPECT_EQ(Cell(SlotReadTiming, r, 0, b).High, rows[b].high) << int(b);
      // The register holds the centred strobes, and the offsets are back at 0.
      const UINT32 rx = t.Peek32(GetDataLaneRegAddr7C(0, b) - 0x7C + 4 * r);
      EXPECT_EQ((rx >> 9) & 0x3F, rows[b].strobe);
    }
  }
  for (UINT8 b = 0; b < 9; ++b) EXPECT_EQ(t.Peek32(GetDataLaneRegAddr7C(0, b)), 0u);
}

// A window too narrow on one rank fails the engine under StopOnTrainingError even
// when a later rank centres well.
TEST_F(CenterFixture, NarrowWindowOnAnEarlierRankIsNotHiddenByALaterOne) {
  t.eyes().SetReadEye(0, 0, 3, sim::DataEye{32, 1, 0, 80, 0});  // -1..1: width 2 < 8
  ASSERT_EQ(CenterParamByOffsetSweep(t.get(), 0x1, ReadTiming, 0, 10, 0, 1), StepSuccess);
  SetPolicyCopy32(t.get(), kPolicyPolicyFlags, kPolicyStopOnTrainingError);
  EXPECT_EQ(CenterParamByOffsetSweep(t.get(), 0x1, ReadTiming, 0, 10, 0, 1),
            StepCenteringWindowTooSmall);
  // Centred on its window all the same.
  EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[0][3], 32);
  EXPECT_EQ(Cell(SlotReadTiming, 0, 0, 3).Low, 10u);
}

TEST_F(CenterFixture, WriteTimingCentresTheDqDelay) {
  // DQ starts at DQS + 32 = 96; DQ - DQS = 32 + v must lie within 41 +/- 6: v 3..15.
  t.eyes().SetWriteEye(1, 2, 5, sim::DataEye{41, 6, 0, 80, 0});
  ASSERT_EQ(CenterParamByOffsetSweep(t.get(), 0x2, WriteTiming, 0, 10, 0, 1), StepSuccess);
  EXPECT_EQ(t.Channel(1).WriteDqDelay[2][5], 105);
  EXPECT_EQ(Cell(SlotWriteTiming, 2, 1, 5).Low, 60u);
  EXPECT_EQ(t.Channel(1).WriteDqDelay[2][4], 96);
  EXPECT_EQ(Cell(SlotWriteTiming, 2, 1, 4).High, 310u);
}

// Receive enable: delay 200 + 4 v within 208 +/- 48 passes v -10..14; centre
// -10 + 24 / 2 = 2 moves every present rank by +8 units. A channel with ranks 2 and 3
// only is centred too.
TEST_F(CenterFixture, ReceiveEnableMovesEveryPresentRank) {
  t.SetChannel(1, 0x4);
  for (UINT8 ch = 0; ch < 2; ++ch) {
    for (UINT8 r : {0, 2}) {
      for (UINT8 b = 0; b < 9; ++b) {
        t.eyes().Lane(ch, r, b).rcvEnCentre = 208, t.eyes().Lane(ch, r, b).rcvEnHalf = 48;
      }
    }
  }
  ASSERT_EQ(CenterParamByOffsetSweep(t.get(), 0x3, ReceiveEnable, 0, 10, 0, 1), StepSuccess);
  for (UINT8 b = 0; b < 9; ++b) {
    EXPECT_EQ(t.Channel(0).ReceiveEnableDelay[0][b], 208);
    EXPECT_EQ(t.Channel(0).ReceiveEnableDelay[2][b], 208);
    EXPECT_EQ(t.Channel(1).ReceiveEnableDelay[2][b], 208);
    EXPECT_EQ(Cell(SlotReceiveEnable, 2, 1, b).Low, 120u);
    EXPECT_EQ(Cell(SlotReceiveEnable, 2, 1, b).High, 120u);
  }
  EXPECT_EQ(t.Peek32(0) & 0x1FF, 208u);
}

// Read reference: receiver reference = 2 x rank reference + offset; an eye 10 +/- 20
// passes offsets -10..30, centre 10: the rank reference moves by 10 / 2 = 5.
TEST_F(CenterFixture, ReadVrefMovesTheByteReference) {
  for (UINT8 r : {0, 2}) t.eyes().SetReadEye(0, r, 6, sim::DataEye{32, 40, 10, 20, 0});
  ASSERT_EQ(CenterParamByOffsetSweep(t.get(), 0x1, ReadVref, 0, 10, 0, 1), StepSuccess);
  EXPECT_EQ(t.Channel(0).ReadVref[6], 5);
  EXPECT_EQ(t.Channel(0).ReadVref[5], 0);
  for (UINT8 r = 0; r < 4; ++r) EXPECT_EQ(Cell(SlotReadVref, r, 0, 6).Low, 200u);
  EXPECT_EQ((t.Peek32(6 * 0x200 + 8) >> 26) & 0x3F, 5u);  // lane 6, rank 2 register
}

TEST_F(CenterFixture, UnsupportedParameterTouchesNothing) {
  const uint64_t runs = t.engine().runs;
  EXPECT_EQ(CenterParamByOffsetSweep(t.get(), 0x3, WriteLevelingTiming, 0, 10, 0, 1),
            StepBadRequest);
  EXPECT_EQ(t.engine().runs, runs);
}

struct Ddr3Center : CenterFixture {
  Ddr3Center() : CenterFixture(Named("ddr3"), Ddr3) {}
};

// Outside DDR4 nothing moves: the margins count from offset 0 and the flags tell a
// window that lies beside offset 0 (here 10..30, entirely above).
TEST_F(Ddr3Center, WriteVrefWindowBesideZeroIsFlagged) {
  t->Outputs.RanksPresentMask = 0x1;
  for (UINT8 b = 0; b < 9; ++b) t.eyes().SetWriteEye(0, 0, b, sim::DataEye{32, 80, 20, 10, 0});
  t.eyes().SetWriteEye(0, 0, 1, sim::DataEye{32, 80, 0, 10, 0});  // -10..10
  ASSERT_EQ(CenterParamByOffsetSweep(t.get(), 0x1, WriteVref, 0, 10, 0, 1), StepSuccess);
  EXPECT_EQ(Cell(SlotWriteVref, 0, 0, 0).Low, 100u);
  EXPECT_EQ(Cell(SlotWriteVref, 0, 0, 0).High, 300u);
  EXPECT_EQ(t->Outputs.WriteVrefWindowFlags[0][0][0][0], 1);
  EXPECT_EQ(t->Outputs.WriteVrefWindowFlags[0][0][0][1], 0);
  EXPECT_EQ(t->Outputs.WriteVrefWindowFlags[0][0][1][0], 0);
  EXPECT_EQ(Cell(SlotWriteVref, 0, 0, 1).Low, 100u);
  EXPECT_EQ(t.io().GeneratorField(0), 0);
}

// Read reference stepped -12..12 by 4 with the read timing re-centred at each value.
// The eye's half-width at receiver reference 2 s is 12 x (1 - |2 s - 4| / 24): 10 at
// s = 0 and at s = 4, less elsewhere; the first of the two equal eyes (s = 0) wins.
TEST_F(CenterFixture, SecondarySweepKeepsTheFirstOfEqualEyes) {
  for (UINT8 ch = 0; ch < 2; ++ch) {
    for (UINT8 r : {0, 2}) {
      for (UINT8 b = 0; b < 9; ++b) t.eyes().SetReadEye(ch, r, b, sim::DataEye{32, 12, 4, 24, 0});
    }
  }
  const uint64_t runs = t.engine().runs;
  ASSERT_EQ(
      SweepSecondaryRecenterPrimary(t.get(), 0x3, 0x5, ReadTiming, ReadVref, -12, 12, 4, 0, 0, 0),
      StepSuccess);
  // Seven values and the final re-centring: eight sweeps of 63 points over two ranks.
  EXPECT_EQ(t.engine().runs - runs, 8u * 2 * 63);
  EXPECT_EQ(t.Channel(0).ReadVref[0], 0);
  EXPECT_EQ(t.Channel(1).ReadVref[8], 0);
  EXPECT_EQ(Cell(SlotReadTiming, 0, 0, 0).Low, 100u);
  // Reversed range or zero step: nothing runs.
  EXPECT_EQ(
      SweepSecondaryRecenterPrimary(t.get(), 0x3, 0x5, ReadTiming, ReadVref, 4, 4, 4, 0, 0, 0),
      StepBadRequest);
  EXPECT_EQ(
      SweepSecondaryRecenterPrimary(t.get(), 0x3, 0x5, ReadTiming, ReadVref, -4, 4, 0, 0, 0, 0),
      StepBadRequest);
}

TEST_F(CenterFixture, SecondarySweepWithALaneThatNeverPassesAppliesNothing) {
  for (UINT8 r : {0, 2}) t.eyes().Lane(1, r, 4).alwaysFail = true;
  t.Channel(0).ReadVref[0] = 3;
  EXPECT_EQ(
      SweepSecondaryRecenterPrimary(t.get(), 0x3, 0x5, ReadTiming, ReadVref, -4, 4, 4, 0, 0, 0),
      StepFailed);
  // The last value tried stays.
  EXPECT_EQ(t.Channel(0).ReadVref[0], 4);
}

// The wide-eye shift: a lane whose narrowest rank eye is wider than the mean of the
// timing's two targets (WriteTiming and ReadTiming: (240 + 320) / 2 = 280) shifts.
TEST_F(CenterFixture, WideEyeShiftOnTheWriteSide) {
  for (UINT8 ch = 0; ch < 2; ++ch) {
    for (UINT8 r : {0, 2}) {
      for (UINT8 b = 0; b < 9; ++b) MarginCellAt(&table, SlotWriteTiming, r, ch, b) = {0, 0};
    }
  }
  EXPECT_EQ(ApplyWideEyeTimingShift(t.get(), &table, 2), 0);
  MarginCellAt(&table, SlotWriteTiming, 0, 0, 2) = {200, 200};
  MarginCellAt(&table, SlotWriteTiming, 2, 0, 2) = {141, 140};
  MarginCellAt(&table, SlotWriteTiming, 0, 0, 3) = {200, 200};
  MarginCellAt(&table, SlotWriteTiming, 2, 0, 3) = {140, 140};  // 280: not wider
  t.Channel(0).WriteDqDelay[0][2] = 505;
  t.Channel(0).WriteBitResults[0][2][3].Setting = 5;
  EXPECT_EQ(ApplyWideEyeTimingShift(t.get(), &table, 2), 1);
  EXPECT_EQ(t.Channel(0).WriteDqDelay[0][2], 511);
  EXPECT_EQ(t.Channel(0).WriteDqDelay[2][2], 104);
  EXPECT_EQ(t.Channel(0).WriteDqDelay[0][3], 96);
  EXPECT_EQ(t.Channel(0).WriteBitResults[0][2][3].Setting, 0);
  EXPECT_EQ(t.Peek32(GetDataLaneRegAddr70(0, 2)) & (1u << 29), 1u << 29);
  EXPECT_EQ(t.Peek32(GetDataLaneRegAddr70(0, 3)) & (1u << 29), 0u);
  EXPECT_EQ(ApplyWideEyeTimingShift(t.get(), &table, 3), 0);
  EXPECT_FALSE(t.NotedNotBuilt("GetTrainingTargetValue"));
}

TEST_F(CenterFixture, WideEyeShiftOnTheReadSide) {
  t.Channel(1).ReadStrobeDelayA[0][7] = 5;
  t.Channel(1).ReadStrobeDelayB[0][7] = 20;
  MarginCellAt(&table, SlotReadTiming, 0, 1, 7) = {150, 150};
  MarginCellAt(&table, SlotReadTiming, 2, 1, 7) = {150, 150};
  EXPECT_EQ(ApplyWideEyeTimingShift(t.get(), &table, 1), 1);
  EXPECT_EQ(t.Channel(1).ReadStrobeDelayA[0][7], 0);
  EXPECT_EQ(t.Channel(1).ReadStrobeDelayB[0][7], 12);
  EXPECT_EQ(t.Peek32(GetDataLaneRegAddr70(1, 7)) & (1u << 30), 1u << 30);
}

}  // namespace

namespace {

// DDR4 write reference, per rank through MR6: each device's eye centred at c (half
// height 8) passes offsets c - 8 .. c + 8; the device's own VrefDQ goes to c, the rank's
// MR6 image to the devices' average, and every device holds its own value afterwards.
TEST(CenterDdr4WriteVref, EveryDeviceTakesItsOwnCentre) {
  memtest::DramContext t({}, [](sim::Board& b) {
    b.memoryController.runningRatioAtPowerOn = 12;
  });
  ASSERT_EQ(ResetDramAndWriteModeRegisters(t.get()), StepSuccess);
  t->Outputs.RanksPresentMask = 0x3;
  t->Outputs.ChannelsPresentMask = 0x1;
  t->Outputs.Controller.Channels[1].Status = StatusNotPresent;
  sim::DramEyes& eyes = *t.harness.platform().dramEyes;
  sim::DdrIo& io = *t.harness.platform().ddrIo;
  ChannelOutputRecord& rec = t->Outputs.Controller.Channels[0];
  const int centre[8] = {0, 3, -5, 10, -12, 7, 1, -2};
  for (UINT8 r = 0; r < 2; ++r) {
    for (UINT8 b = 0; b < 8; ++b) {
      rec.ReceiveEnableDelay[r][b] = 200;
      rec.ReadStrobeDelayA[r][b] = rec.ReadStrobeDelayB[r][b] = 32;
      rec.WriteDqDelay[r][b] = 96, rec.WriteDqsDelay[r][b] = 64;
      eyes.Lane(0, r, b).rcvEnCentre = 200, eyes.Lane(0, r, b).rcvEnHalf = 40;
      eyes.SetReadEye(0, r, b, sim::DataEye{32, 60, 0, 60, 0});
      eyes.SetWriteEye(0, r, b, sim::DataEye{32, 80, double(centre[b] + r), 8, 0});
      WriteRxRankRegisterAndUpdate(t.get(), 0, r, b, RxFieldNone, 0);
      WriteTxRankRegisterAndUpdate(t.get(), 0, r, b, TxFieldNone, 0);
    }
  }
  ASSERT_EQ(CenterParamByOffsetSweep(t.get(), 0x1, WriteVref, 0, 10, 0, 1), StepSuccess);
  for (UINT8 r = 0; r < 2; ++r) {
    INT32 sum = 0;
    for (UINT8 b = 0; b < 8; ++b) {
      EXPECT_EQ(io.dramVrefDq[0][r][b], centre[b] + r) << int(r) << " " << int(b);
      const ModeRegisterImage& mr = RankModeRegisters(t.get(), 0, r);
      EXPECT_EQ(DecodeVrefDqValue(mr.VrefDqPerDevice[b] & 0x7F), centre[b] + r);
      EXPECT_EQ(MarginCellAt(&t->Outputs.Margins, SlotWriteVref, r, 0, b).Low, 80u);
      EXPECT_EQ(MarginCellAt(&t->Outputs.Margins, SlotWriteVref, r, 0, b).High, 80u);
      sum += centre[b] + r;
    }
    // The rank's MR6 image holds the devices' average (truncated toward zero).
    EXPECT_EQ(DecodeVrefDqValue(RankModeRegisters(t.get(), 0, r).MR6 & 0x7F), sum / 8);
  }
}

}  // namespace

namespace {

sim::Board RunningDdr3() {
  sim::Board b = Named("ddr3");
  b.memoryController.runningRatioAtPowerOn = 12;
  return b;
}

struct Ddr3CommandVref : ::testing::Test {
  TrainingContext t{RunningDdr3(), Ddr3};
};

// Command reference, stepped by 2 with the standard profile from -63: the odd offsets.
// A command eye centred at 4 with half-height 10 passes -6..14, so the odd points -5..13;
// the margins count from offset 0 and nothing is moved. The DRAM is re-initialized after
// every move (64 points and the return to 0).
TEST_F(Ddr3CommandVref, MarginsFromZeroOverTheOddPoints) {
  t->Outputs.RanksPresentMask = 0x1;
  t->Outputs.ChannelsPresentMask = 0x1;
  t.SetChannel(1, 0);
  for (UINT8 g = CommandGroupA; g <= ControlGroup; ++g) {
    SetCommandGroupTiming(t.get(), 0, g, 0x1, 0x3, 64, 1);
  }
  t.eyes().Rank(0, 0).command = sim::CommandEye{64, 20, 4, 10};
  for (UINT8 b = 0; b < 9; ++b) {
    t.eyes().Lane(0, 0, b).rcvEnHalf = 400;
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{0, 80, 0, 80, 0});
    t.eyes().SetWriteEye(0, 0, b, sim::DataEye{0, 80, 0, 80, 0});
  }
  auto resets = [&] {
    size_t n = 0;
    uint32_t last = 1;
    for (const auto& e : t.harness.platform().dram->resetPinLog) {
      n += e.second == 0 && last != 0;
      last = e.second;
    }
    return n;
  };
  const size_t before = resets();
  ASSERT_EQ(CenterParamByOffsetSweep(t.get(), 0x1, CommandVref, 0, 10, 0, 1), StepSuccess);
  for (UINT8 b = 0; b < 9; ++b) {
    EXPECT_EQ(MarginCellAt(&t->Outputs.Margins, SlotCommandVref, 0, 0, b).Low, 50u);
    EXPECT_EQ(MarginCellAt(&t->Outputs.Margins, SlotCommandVref, 0, 0, b).High, 130u);
  }
  EXPECT_EQ(resets() - before, 65u);
  EXPECT_EQ(t.io().GeneratorField(2), 0);
}

}  // namespace
