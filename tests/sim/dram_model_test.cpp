#include <gtest/gtest.h>

#include "memory/core/mc_access.h"
#include "sim/devices/dram_eyes.h"
#include "sim/devices/sense_amps.h"
#include "tests/memory/training_fixture.h"

namespace {

using sim::DataEye;
using sim::ErrorProfile;
using sim::StepsOutside;

TEST(DramEyes, ErrorCountGrowsWithTheDistanceOutside) {
  EXPECT_EQ(sim::ErrorCountAt(ErrorProfile::Steep, 0), 0u);
  EXPECT_EQ(sim::ErrorCountAt(ErrorProfile::Steep, 1), 4u);
  EXPECT_EQ(sim::ErrorCountAt(ErrorProfile::Steep, 3), 64u);
  EXPECT_EQ(sim::ErrorCountAt(ErrorProfile::Steep, 30), 1u << 20);
  EXPECT_EQ(sim::ErrorCountAt(ErrorProfile::Gentle, 1), 1u);
  EXPECT_EQ(sim::ErrorCountAt(ErrorProfile::Gentle, 3), 64u);
}

TEST(DramEyes, DiamondEyeWithTilt) {
  const DataEye eye{30, 10, 0, 20, 0};
  EXPECT_EQ(StepsOutside(eye, 40, 0), 0);
  EXPECT_EQ(StepsOutside(eye, 41, 0), 1);
  EXPECT_EQ(StepsOutside(eye, 20, 0), 0);
  EXPECT_EQ(StepsOutside(eye, 30, -21), 1);
  // Half-way up the reference the timing eye is half as wide.
  EXPECT_EQ(StepsOutside(eye, 35, 10), 0);
  EXPECT_EQ(StepsOutside(eye, 36, 10), 1);
  // A tilt of 0.5 moves the timing centre 5 steps at reference +10.
  const DataEye tilted{30, 10, 0, 20, 0.5};
  EXPECT_EQ(StepsOutside(tilted, 40, 10), 0);
  EXPECT_EQ(StepsOutside(tilted, 30, 10), 0);
  EXPECT_EQ(StepsOutside(tilted, 29, 10), 1);
  EXPECT_EQ(StepsOutside(eye, 40, 10), 5);
}

TEST(DramEyes, SeedsGiveReproducibleDifferentShapes) {
  sim::DramEyes a, b, c;
  a.SetFromSeed(7), b.SetFromSeed(7), c.SetFromSeed(8);
  EXPECT_EQ(a.Lane(1, 2, 3).read[5].tCentre, b.Lane(1, 2, 3).read[5].tCentre);
  EXPECT_EQ(a.Lane(0, 0, 0).rcvEnCentre, b.Lane(0, 0, 0).rcvEnCentre);
  bool differs = false;
  for (unsigned lane = 0; lane < sim::kSimLanes; ++lane) {
    differs |= a.Lane(0, 0, lane).rcvEnCentre != c.Lane(0, 0, lane).rcvEnCentre;
  }
  EXPECT_TRUE(differs);
}

TEST(DramEyes, ElectricalSettingsNarrowTheEye) {
  sim::DramEyes eyes;
  sim::LaneEye& lane = eyes.Lane(0, 0, 0);
  lane.rcvEnCentre = 0, lane.rcvEnHalf = 10;
  eyes.SetReadEye(0, 0, 0, DataEye{5, 6, 0, 20, 0});
  lane.readElectrical[sim::KnobRxEqA] = sim::ElectricalTerm{4, 1.0};
  sim::LaneSettings s;
  s.readT.fill(10);
  s.electrical[sim::KnobRxEqA] = 4;
  const sim::TestTraffic reads{true, false, false};
  EXPECT_EQ(eyes.BitErrors(0, 0, 0, 0, s, {}, reads), 0u);
  s.electrical[sim::KnobRxEqA] = 6;  // two away from the optimum: half-width 4
  EXPECT_EQ(eyes.BitErrors(0, 0, 0, 0, s, {}, reads), 4u);
}

TEST(DdrIoModel, LaneOffsetsApplyToEveryRankAndPerBitNibblesCentreAtEight) {
  memtest::TrainingContext t;
  t.Poke32(sim::DdrIo::LaneAddress(1, 2, 0x7C),
           0x3Fu << 6 | 2u << 24);  // ReadTiming -1, ReadVref 2
  t.Poke32(sim::DdrIo::LaneAddress(1, 2, 0x04), 20u << 9 | 24u << 20 | 3u << 26);
  t.Poke32(sim::DdrIo::LaneAddress(1, 2, 0x14), 0x88888889);
  const sim::LaneSettings s = t.io().Settings(1, 1, 2);
  EXPECT_EQ(s.readT[0], 18);  // strobe A - 1 - (9 - 8): the nibble delays the DQ bit
  EXPECT_EQ(s.readT[1], 23);  // strobe B - 1
  EXPECT_EQ(s.readV[3], 8);   // 2 x 3 + 2
  EXPECT_EQ(t.io().Settings(1, 3, 2).readT[0], -1);
}

TEST(DdrIoModel, AReceiversTripPointMovesItsReadReferenceUntilItsSettingMatchesIt) {
  memtest::TrainingContext t;
  auto& trip = t.harness.platform().senseAmps->threshold[1][2];
  trip[3] = 5, trip[4] = 11;
  t.Poke32(sim::DdrIo::LaneAddress(1, 2, 0x04), 3u << 26);  // read reference 3: 6 steps
  // Settings 8: a receiver tripping at 5 sees the reference 3 steps high, one at 11
  // 3 steps low; the neutral receivers see it as it is.
  sim::LaneSettings s = t.io().Settings(1, 1, 2);
  EXPECT_EQ(s.readV[3], 9);
  EXPECT_EQ(s.readV[4], 3);
  EXPECT_EQ(s.readV[0], 6);
  // Settings at the trip points cancel the offsets.
  t.Poke32(sim::DdrIo::LaneAddress(1, 2, 0x54), 0x888B5888);
  s = t.io().Settings(1, 1, 2);
  EXPECT_EQ(s.readV[3], 6);
  EXPECT_EQ(s.readV[4], 6);
  EXPECT_EQ(s.readV[0], 6);
  // Another channel's receivers keep their own trip points.
  EXPECT_EQ(t.io().Settings(0, 1, 2).readV[3], 0);
}

TEST(DdrIoModel, GeneratorReadyBitsFollowAChangedField) {
  memtest::TrainingContext t;
  EXPECT_EQ(t.Peek32(0x84) >> 29, 7u);
  WriteMcReg32(t.get(), 0x3684, (5u << 14) | (1u << 23));  // sel 0 through the all-channel copy
  int notReady = 0;
  while ((ReadMcReg32(t.get(), 0x84) & (1u << 30)) == 0) ++notReady;
  EXPECT_EQ(notReady, 3);
  EXPECT_EQ(t.io().GeneratorField(0), 5);
  EXPECT_NE(ReadMcReg32(t.get(), 0x84) & (1u << 31), 0u);  // other fields stayed ready

  sim::Board board = sim::DefaultBoard();
  board.ddrIo.vrefNeverReady = true;
  memtest::TrainingContext n(board);
  WriteMcReg32(n.get(), 0x84, 0x7Fu | (1u << 21));
  for (int i = 0; i < 60; ++i) EXPECT_EQ(ReadMcReg32(n.get(), 0x84) & (1u << 29), 0u);
}

TEST(DdrIoModel, CommandErrorsNeedTheCommandPatternAndFailTheWholeChannel) {
  sim::DramEyes eyes;
  for (unsigned b = 0; b < sim::kSimLanes; ++b) {
    eyes.Lane(0, 0, b).rcvEnHalf = 1000;
    eyes.SetReadEye(0, 0, b, DataEye{0, 100, 0, 100, 0});
  }
  eyes.Rank(0, 0).command = sim::CommandEye{50, 10, 0, 20};
  sim::CommandSettings command;  // all groups at the clock: 50 steps early
  sim::LaneSettings s;
  EXPECT_EQ(eyes.BitErrors(0, 0, 4, 0, s, command, {true, false, false}), 0u);
  EXPECT_GT(eyes.BitErrors(0, 0, 4, 0, s, command, {true, false, true}), 0u);
  command.groupMinusClock.fill(50);
  EXPECT_EQ(eyes.BitErrors(0, 0, 4, 0, s, command, {true, false, true}), 0u);
}

}  // namespace
