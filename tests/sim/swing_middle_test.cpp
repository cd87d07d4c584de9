// The middle of the DDR4 data swing: where the seeded write and read eyes open follows
// the terminations the DRAMs hold, the DIMMs that take part and the DRAM's driver.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/devices/dram_eyes.h"
#include "sim/harness.h"
#include "sim/platform.h"

namespace {

using sim::ChannelTerminations;
using sim::SwingModel;

// Round numbers, so that the middles can be worked by hand: the host drives writes
// with 40 ohms and terminates reads with 60, each DIMM's stub is 20 ohms.
constexpr SwingModel kModel{40, 60, 20};

// Knob strengths (240 ohms / resistance): 3 is 80 ohms.
ChannelTerminations Terms(std::array<int, 3> r0, std::array<int, 3> r2, int driver = 0) {
  ChannelTerminations t;
  for (unsigned i = 0; i < 3; ++i) t.knobs[0][i] = r0[i], t.knobs[2][i] = r2[i];
  t.driver[0] = t.driver[2] = driver;
  return t;
}

struct MiddleCase {
  const char* name;
  ChannelTerminations terms;
  double writeRank0;  // VrefDQ offset (range-1 value 13 is 0)
  double read;        // read eye steps (0 at 75 % of VDDQ, VDDQ / 384 a step)
};

// Worked by hand (V = VDDQ):
// - Two DIMMs, each one rank with RTT_WR 80 and RTT_NOM 80. A write to rank 0 sees its
//   own 80 and the other DIMM's 80, each behind 20: 100 || 100 = 50 ohms. The line
//   goes down to 40 / (40 + 50) = 4/9 V; the pin, on its branch towards VDDQ, to
//   4/9 + 5/9 x 20/100 = 5/9 V; the middle is 7/9 V = 77.78 %, or
//   (77.78 - 60) / 0.65 = 27.35 range-1 steps, 14.35 above value 13. A read of either
//   rank: the DRAM's 34 ohms plus the stub, 54, against 60 || 100 = 37.5: low at
//   54 / 91.5 = 0.5902 V, middle 0.7951 V, (0.7951 - 0.75) x 384 = 17.31.
// - One of them alone (or the other present but never initialized, holding no
//   termination): the write's load is 100 ohms, the line 40 / 140 = 2/7 V, the pin
//   2/7 + 5/7 x 1/5 = 3/7 V, the middle 5/7 V = 71.43 %: 17.58 steps, 4.58 above 13.
//   The read: 54 against 60, low 54 / 114 = 0.4737 V, middle 0.7368 V: -5.05.
// - That DIMM alone with its weaker driver (48 ohms): 68 against 60, low 68 / 128 =
//   0.53125 V, middle 0.765625 V: exactly 6 read steps.
const MiddleCase kMiddles[] = {
    {"TwoDimms", Terms({3, 3, 0}, {3, 3, 0}), 14.35, 17.31},
    {"OneDimm", Terms({3, 3, 0}, {0, 0, 0}), 4.58, -5.05},
    {"WeakerDriver", Terms({3, 3, 0}, {0, 0, 0}, 1), 4.58, 6.0},
};

TEST(SwingMiddle, FollowsTheTerminationsThatLoadTheLines) {
  for (const MiddleCase& c : kMiddles) {
    EXPECT_NEAR(sim::WriteSwingMiddle(kModel, c.terms, 0), c.writeRank0, 0.01) << c.name;
    EXPECT_NEAR(sim::ReadSwingMiddle(kModel, c.terms), c.read, 0.01) << c.name;
  }
  // A rank that holds no termination has no write middle; nor has a channel without
  // any termination a read one.
  EXPECT_TRUE(std::isnan(sim::WriteSwingMiddle(kModel, Terms({3, 3, 0}, {0, 0, 0}), 2)));
  EXPECT_TRUE(std::isnan(sim::ReadSwingMiddle(kModel, ChannelTerminations{})));
}

TEST(SwingMiddle, SeededEyesMoveWithTheMiddleAndSetEyesStay) {
  sim::DramEyes eyes;
  eyes.swing = kModel;
  for (auto& ranks : eyes.writeReference) ranks = {6, 6, 8, 8};
  eyes.readReference = {34, 34};
  eyes.SetFromSeed(3);
  eyes.SetWriteEye(0, 0, 5, sim::DataEye{32, 10, 1, 20, 0});
  const double drawnWrite = eyes.Lane(0, 0, 2).write[4].vCentre;
  const double drawnRead = eyes.Lane(0, 0, 2).read[4].vCentre;
  const double drawnRank1 = eyes.Lane(0, 1, 2).write[4].vCentre;
  const double drawnReadRank1 = eyes.Lane(0, 1, 2).read[4].vCentre;
  // Drawn around the board's middles, within four steps (bits share the reference).
  EXPECT_LE(std::fabs(drawnWrite - 6), 4);
  EXPECT_LE(std::fabs(drawnRead - 34), 4);

  // Both DIMMs terminating: rank 0's write middle 14 (14.35), the read middle 17.
  eyes.FollowTerminations(0, Terms({3, 3, 0}, {3, 3, 0}));
  EXPECT_EQ(eyes.WriteMiddle(0, 0), 14);
  EXPECT_EQ(eyes.ReadMiddle(0), 17);
  EXPECT_DOUBLE_EQ(eyes.Lane(0, 0, 2).write[4].vCentre, drawnWrite + 14 - 6);
  EXPECT_DOUBLE_EQ(eyes.Lane(0, 0, 2).read[4].vCentre, drawnRead + 17 - 34);
  // Rank 1 holds no termination: its write eyes stay; its reads share the lanes'
  // receivers, so its read eyes move with the channel's read middle.
  EXPECT_DOUBLE_EQ(eyes.Lane(0, 1, 2).write[4].vCentre, drawnRank1);
  EXPECT_DOUBLE_EQ(eyes.Lane(0, 1, 2).read[4].vCentre, drawnReadRank1 + 17 - 34);
  // The eye the test set stays where it was set; the other channel is untouched.
  EXPECT_DOUBLE_EQ(eyes.Lane(0, 0, 5).write[0].vCentre, 1);
  EXPECT_EQ(eyes.WriteMiddle(1, 0), 6);

  // The same terminations again move nothing.
  eyes.FollowTerminations(0, Terms({3, 3, 0}, {3, 3, 0}));
  EXPECT_DOUBLE_EQ(eyes.Lane(0, 0, 2).write[4].vCentre, drawnWrite + 8);

  // The other DIMM drops out: the one-DIMM middles, 5 (4.58) and -5 (-5.05).
  eyes.FollowTerminations(0, Terms({3, 3, 0}, {0, 0, 0}));
  EXPECT_EQ(eyes.WriteMiddle(0, 0), 5);
  EXPECT_EQ(eyes.ReadMiddle(0), -5);
  EXPECT_DOUBLE_EQ(eyes.Lane(0, 0, 2).write[4].vCentre, drawnWrite + 5 - 6);
  EXPECT_DOUBLE_EQ(eyes.Lane(0, 0, 2).read[4].vCentre, drawnRead - 5 - 34);

  // Every DRAM back at reset: the eyes lie where they were drawn.
  eyes.FollowTerminations(0, ChannelTerminations{});
  EXPECT_DOUBLE_EQ(eyes.Lane(0, 0, 2).write[4].vCentre, drawnWrite);
  EXPECT_DOUBLE_EQ(eyes.Lane(0, 0, 2).read[4].vCentre, drawnRead);
  EXPECT_DOUBLE_EQ(eyes.Lane(0, 1, 2).write[4].vCentre, drawnRank1);
}

// The boards' drawing middles are what the model gives for their full populations with
// the terminations the firmware programs first (default board: the two-rank DIMM with
// RTT_WR 240, RTT_NOM 48, RTT_PARK 120, the one-rank DIMM with 240 / 40 / 120; one-dimm
// board: its one-rank DIMM with RTT_WR 120 alone): the default board's one-rank DIMM
// and the one-dimm board's rank within the half step of rounding, the default board's
// two-rank DIMM one step above the model's 4.86 (the firmware starts it at 6: its eyes,
// within four steps of 5, stay within its reach).
TEST(SwingMiddle, BoardsDrawTheirEyesAroundTheModelsMiddles) {
  sim::Board def = sim::DefaultBoard();
  ChannelTerminations full;
  full.knobs[0] = full.knobs[1] = {1, 5, 2, 0, 0};
  full.knobs[2] = {1, 6, 2, 0, 0};
  const SwingModel& m = def.dramEyes.swing;
  const double tolerance[3] = {1.5, 1.5, 0.5};
  for (unsigned r = 0; r < 3; ++r) {
    EXPECT_NEAR(sim::WriteSwingMiddle(m, full, r), def.dramEyes.writeReference[0][r], tolerance[r])
        << r;
  }
  // The shared read reference is off by at most two steps of the read scale.
  EXPECT_NEAR(sim::ReadSwingMiddle(m, full), def.dramEyes.readReference[0], 2.5);

  sim::Board one;
  ASSERT_TRUE(sim::FindBoard("one-dimm", one));
  ChannelTerminations alone;
  alone.knobs[0] = {2, 0, 0, 0, 0};
  EXPECT_NEAR(sim::WriteSwingMiddle(one.dramEyes.swing, alone, 0), one.dramEyes.writeReference[0][0], 0.5);
  EXPECT_NEAR(sim::ReadSwingMiddle(one.dramEyes.swing, alone), one.dramEyes.readReference[0], 0.5);
}

// The two-rank DIMM of channel 0 reads blank: the firmware runs the channel with the
// one-rank DIMM alone and gives it the one-DIMM terminations; the eyes follow them to
// the one-DIMM middle, so training finds them and the boot installs memory.
TEST(SwingMiddle, BootWithOneSlotBlankTrainsTheOtherDimmAlone) {
  sim::Board board = sim::DefaultBoard();
  sim::PlaceDimm(board, 0, 0, std::vector<uint8_t>(512, 0xFF), "blank");
  sim::Harness harness(board);
  const sim::BootResult result = harness.Boot();
  EXPECT_EQ(result.end, sim::BootResult::End::Completed) << result.detail;
  EXPECT_EQ(result.entryStatus, 0u);
  EXPECT_FALSE(harness.core().memoryInstalls.empty());
  // The blank DIMM's ranks were never initialized: rank 2 writes against its own
  // termination alone, well below the full population's 8, and each of its DRAMs'
  // trained references lies on its eye there.
  sim::SimPlatform& p = harness.platform();
  EXPECT_LT(p.dramEyes->WriteMiddle(0, 2), 8 - 5);
  for (unsigned b = 0; b < sim::kSimLanes; ++b) {
    EXPECT_LE(std::fabs(p.ddrIo->dramVrefDq[0][2][b] - p.dramEyes->Lane(0, 2, b).write[0].vCentre), 3)
        << b;
  }
}

}  // namespace
