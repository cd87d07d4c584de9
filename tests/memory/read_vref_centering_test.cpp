// Read reference-voltage centring on the hidden-eye model, eyes away from the
// power-on settings. The receiver reference a bit sees is 2 x the rank register's
// read reference + the lane's ReadVref offset + (per-bit nibble - 8).
#include "memory/training/read_vref_centering.h"

#include <gtest/gtest.h>

#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

sim::Board EyesOnly(sim::Board b) {
  return b;
}

struct VrefFixture : ::testing::Test {
  TrainingContext t{EyesOnly(memtest::SingleRankBoard()), Ddr4};
  void SetUp() override {
    t->Outputs.RanksPresentMask = 0x1;
    t->Outputs.ChannelsPresentMask = 0x1;
    t.SetChannel(1, 0);
    t.SetChannel(0, 0x1);
    ChannelOutputRecord& rec = t.Channel(0);
    for (UINT8 b = 0; b < 9; ++b) {
      sim::LaneEye& lane = t.eyes().Lane(0, 0, b);
      lane.rcvEnCentre = 0, lane.rcvEnHalf = 400;
      rec.ReadStrobeDelayA[0][b] = rec.ReadStrobeDelayB[0][b] = 36;
      rec.WriteDqDelay[0][b] = 96, rec.WriteDqsDelay[0][b] = 64;
      for (UINT8 k = 0; k < 8; ++k) {
        rec.WriteBitResults[0][b][k].Setting = 8;
        rec.ReadVrefBitResults[0][b][k].Setting = 8;
      }
      WriteRxRankRegisterAndUpdate(t.get(), 0, 0, b, RxFieldNone, 0);
      WriteTxRankRegisterAndUpdate(t.get(), 0, 0, b, TxFieldNone, 0);
      t.eyes().SetWriteEye(0, 0, b, sim::DataEye{32, 30, 0, 200, 0});
    }
  }
};

TEST_F(VrefFixture, EveryBitEndsWithinOneStepOfItsHiddenReference) {
  const double centres[9] = {10, -6, 4, 0, 13, -11, 7, -3, 2};
  for (UINT8 b = 0; b < 9; ++b)
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{36, 14, centres[b], 24, 0});
  // Per-bit skews of the reference on two bits.
  t.eyes().Lane(0, 0, 2).read[5].vCentre = 8;
  t.eyes().Lane(0, 0, 6).read[1].vCentre = 3;
  ASSERT_EQ(CenterReadVref(t.get()), StepSuccess);
  for (UINT8 b = 0; b < 9; ++b) {
    const sim::LaneSettings s = t.io().Settings(0, 0, b);
    for (UINT8 k = 0; k < 8; ++k) {
      EXPECT_NEAR(s.readV[k], t.eyes().Lane(0, 0, b).read[k].vCentre, 1.0)
          << int(b) << "/" << int(k);
    }
    EXPECT_GE(t.Channel(0).ReadVref[b], -31);
    EXPECT_LE(t.Channel(0).ReadVref[b], 31);
  }
}

// Ranks 0 and 2 with their own per-bit references: each rank's per-bit nibbles land
// on that rank's eyes (the per-byte reference is shared by the ranks).
TEST_F(VrefFixture, EachRanksPerBitReferencesLandOnThatRanksEyes) {
  t->Outputs.RanksPresentMask = 0x5;
  t.SetChannel(0, 0x5);
  ChannelOutputRecord& rec = t.Channel(0);
  for (UINT8 b = 0; b < 9; ++b) {
    sim::LaneEye& lane = t.eyes().Lane(0, 2, b);
    lane.rcvEnCentre = 0, lane.rcvEnHalf = 400;
    rec.ReadStrobeDelayA[2][b] = rec.ReadStrobeDelayB[2][b] = 36;
    rec.WriteDqDelay[2][b] = 96, rec.WriteDqsDelay[2][b] = 64;
    for (UINT8 k = 0; k < 8; ++k) {
      rec.WriteBitResults[2][b][k].Setting = 8;
      rec.ReadVrefBitResults[2][b][k].Setting = 8;
    }
    WriteRxRankRegisterAndUpdate(t.get(), 0, 2, b, RxFieldNone, 0);
    WriteTxRankRegisterAndUpdate(t.get(), 0, 2, b, TxFieldNone, 0);
    t.eyes().SetWriteEye(0, 2, b, sim::DataEye{32, 30, 0, 200, 0});
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{36, 14, 6, 24, 0});
    t.eyes().SetReadEye(0, 2, b, sim::DataEye{36, 14, 6, 24, 0});
  }
  t.eyes().Lane(0, 0, 3).read[2].vCentre = 9;
  t.eyes().Lane(0, 2, 3).read[2].vCentre = 3;
  ASSERT_EQ(CenterReadVref(t.get()), StepSuccess);
  for (UINT8 r : {0, 2}) {
    for (UINT8 b = 0; b < 9; ++b) {
      const sim::LaneSettings s = t.io().Settings(0, r, b);
      for (UINT8 k = 0; k < 8; ++k)
        EXPECT_NEAR(s.readV[k], t.eyes().Lane(0, r, b).read[k].vCentre, 1.0)
            << int(r) << "/" << int(b) << "/" << int(k);
    }
  }
}

// The two-dimensional search with written data re-centres the strobes at each
// reference point; the strobes end on the hidden timing centres.
TEST_F(VrefFixture, SweepReadVrefLeavesTheStrobesOnTheHiddenCentres) {
  const double centres[9] = {30, 36, 41, 44, 27, 33, 38, 40, 35};
  for (UINT8 b = 0; b < 9; ++b)
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{centres[b], 10, 2, 40, 0});
  ASSERT_EQ(SweepReadVref(t.get()), StepSuccess);
  for (UINT8 b = 0; b < 9; ++b)
    EXPECT_NEAR(t.Channel(0).ReadStrobeDelayA[0][b], centres[b], 1.0) << int(b);
}

}  // namespace
