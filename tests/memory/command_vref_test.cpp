// The command reference centring and the command comp optimizations on the hidden
// command eye, with the eyes away from the power-on settings: each rank's command eye
// sits at reference vCentre (half height 20) and, for the comp sweeps, narrows by one
// step per unit of command drive code away from a hidden code.
#include "memory/training/command_vref.h"

#include <gtest/gtest.h>

#include "memory/core/policy_copy.h"
#include "memory/training/comp_regs.h"
#include "memory/training/io_param.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "sim/devices/comp_loop.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

sim::Board EyesOnly(const char* name) {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard(name, b));
  // The controller runs, as after its set-up: the command searches re-initialize the
  // DRAM after each failing point, and that waits for the controller to be ready.
  b.memoryController.runningRatioAtPowerOn = 12;
  return b;
}

int HiddenVref(uint32_t seed, unsigned ch) {
  return static_cast<int>((seed * 7 + ch * 5) % 15) - 7;
}

struct CommandContext {
  TrainingContext t;
  CommandContext(const char* board, MemoryType type) : t(EyesOnly(board), type) {
    MemoryOutputs& out = t->Outputs;
    out.ByteLaneCount = 8;
    out.DataRate = 1600;
    out.HalfClockPs = 625;
    Refresh();
  }
  // Presence masks and eyes after the test changed the channels.
  void Refresh() {
    MemoryOutputs& out = t->Outputs;
    out.ChannelsPresentMask = 0, out.RanksPresentMask = 0;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      const UINT8 ranks = t.Channel(ch).RankPresentMask;
      if (ranks != 0) out.ChannelsPresentMask |= 1u << ch;
      out.RanksPresentMask |= ranks;
      for (UINT8 r = 0; r < 4; ++r) {
        if (((ranks >> r) & 1) == 0) continue;
        for (UINT8 b = 0; b < 9; ++b) {
          sim::LaneEye& lane = t.eyes().Lane(ch, r, b);
          lane.rcvEnCentre = 0, lane.rcvEnHalf = 400;
          t.eyes().SetReadEye(ch, r, b, sim::DataEye{32, 30, 0, 60, 0});
          t.eyes().SetWriteEye(ch, r, b, sim::DataEye{32, 30, 0, 60, 0});
          t.Channel(ch).ReadStrobeDelayA[r][b] = t.Channel(ch).ReadStrobeDelayB[r][b] = 32;
          t.Channel(ch).WriteDqDelay[r][b] = 96;
          t.Channel(ch).WriteDqsDelay[r][b] = 64;
          // Room for the clock sweeps of the command margin, which the data delays follow.
          t.Channel(ch).ReceiveEnableDelay[r][b] = 128;
          WriteRxRankRegister(t.get(), ch, r, b, RxFieldNone, 0);
          WriteTxRankRegister(t.get(), ch, r, b, TxFieldNone, 0);
        }
      }
    }
  }
  void CommandEye(UINT8 ch, double vCentre, double vHalf = 20) {
    for (UINT8 r = 0; r < 4; ++r) t.eyes().Rank(ch, r).command = sim::CommandEye{0, 30, vCentre, vHalf};
  }
  int Generator(unsigned sel) { return t.io().GeneratorField(sel); }
};

struct Case {
  const char* board;
  MemoryType type;
  UINT8 perChannel;
};

TEST(CenterCommandVref, LandsOnTheHiddenReferenceCentre) {
  const Case cases[] = {{"ddr3", Ddr3, 0}, {"lpddr3", Lpddr3, 0}, {"default", Ddr4, 1}};
  for (const Case& c : cases) {
    for (uint32_t seed : {1u, 29u}) {
      SCOPED_TRACE(::testing::Message() << c.board << " seed " << seed);
      CommandContext s(c.board, c.type);
      s.t->Inputs.Config.CommandVrefMode = c.perChannel;
      // The shared reference serves both channels: one centre for both.
      for (UINT8 ch = 0; ch < 2; ++ch) s.CommandEye(ch, HiddenVref(seed, c.perChannel ? ch : 0));
      // The LPDDR3 status is that of the MR63 re-initialization, which the simulated
      // devices answer only after a boot's own initialization; the centring is the same.
      const StepStatus status = CenterCommandVref(s.t.get());
      if (c.type != Lpddr3) EXPECT_EQ(status, StepSuccess);
      EXPECT_NEAR(s.Generator(2), HiddenVref(seed, 0), 1);
      if (c.perChannel) EXPECT_NEAR(s.Generator(3), HiddenVref(seed, 1), 1);
      // The stored margins follow the move: both sides about the half height.
      const MarginCell& cell = MarginCellAt(&s.t->Outputs.Margins, SlotCommandVref, 0, 0, 0);
      EXPECT_NEAR(static_cast<double>(cell.Low), static_cast<double>(cell.High), 20);
      EXPECT_NEAR(static_cast<double>(cell.Low), 200, 20);
    }
  }
}

TEST(CenterCommandVref, PerChannelReferenceMovesOnlyThePopulatedChannel) {
  CommandContext s("default", Ddr4);
  s.t.SetChannel(0, 0);
  s.Refresh();
  s.t->Inputs.Config.CommandVrefMode = 1;
  s.CommandEye(1, -6);
  ASSERT_EQ(CenterCommandVref(s.t.get()), StepSuccess);
  EXPECT_EQ(s.Generator(2), 0) << "channel 0 is absent: its selector stays";
  EXPECT_NEAR(s.Generator(3), -6, 1);
}

TEST(CenterCommandVref, NarrowEyeFailsOnlyWhenAsked) {
  CommandContext s("ddr3", Ddr3);
  for (UINT8 ch = 0; ch < 2; ++ch) s.CommandEye(ch, 2, 4);  // 8 steps high: 80 tenths
  // DDR3's write-reference target is 400 tenths; half of it is not met.
  EXPECT_EQ(CenterCommandVref(s.t.get()), StepSuccess);
  SetPolicyCopy32(s.t.get(), kPolicyPolicyFlags, kPolicyStopOnTrainingError);
  EXPECT_EQ(CenterCommandVref(s.t.get()), StepCommandMarginTooSmall);
}

// The command drive code that widens the command eye most is 32 + 2 x t at target t;
// the sweep without power must land on t. Group mode 1 is the hidden best.
TEST(OptimizeCommandDriveStrength, ChoosesTheHiddenDriveTarget) {
  for (int hidden : {-3, 5}) {
    SCOPED_TRACE(hidden);
    CommandContext s("default", Ddr4);
    s.t->Inputs.ProcessorClassB = 0;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      s.CommandEye(ch, 0, 24);
      for (UINT8 r = 0; r < 4; ++r) {
        auto& e = s.t.eyes().Rank(ch, r).command.electrical;
        e[sim::KnobCmdDrive] = {32.0 + 2 * hidden, 1.0};
        e[sim::KnobCmdGroupMode] = {1, 3.0};
      }
    }
    ASSERT_EQ(OptimizeCommandDriveStrength(s.t.get()), StepSuccess);
    EXPECT_EQ(kCompTargetCommandDrive.GetSigned(s.t->RegisterShadowPtr->CompControlAImage), hidden);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(kCmdGroupMode.Get(s.t.Peek32(kMcCommandGroupModeA + 0x100 * ch)), 1u) << int(ch);
      EXPECT_EQ(kCmdOffsetDriveUp.Get(s.t.Peek32(kMcCommandCompOffsetsA + 0x100 * ch)), 0u);
    }
    EXPECT_NEAR(s.Generator(2), 0, 1);
  }
}

// A comp loop whose command drive code never leaves the top of its range: the limit
// searches stop at the table's limits instead of running on.
TEST(OptimizeCommandDriveStrength, ACodeNeverInRangeKeepsTheTableLimits) {
  CommandContext s("default", Ddr4);
  for (UINT8 ch = 0; ch < 2; ++ch) s.CommandEye(ch, 0, 24);
  s.t.harness.platform().compLoop->settings.fixedCode[sim::CodeCmdDriveA] = 63;
  ASSERT_EQ(OptimizeCommandDriveStrength(s.t.get()), StepSuccess);
  const INT32 chosen = kCompTargetCommandDrive.GetSigned(s.t->RegisterShadowPtr->CompControlAImage);
  EXPECT_GE(chosen, -6);
  EXPECT_LE(chosen, 7);
}

TEST(OptimizeCommandSlewRate, LpddrRangeFromTheSlewTarget) {
  CommandContext s("lpddr3", Lpddr3);
  for (UINT8 ch = 0; ch < 2; ++ch) s.CommandEye(ch, 0, 24);
  // Command slew target: full mode, field 3 (c = 3); half clock 625 ps: 9 cells fit.
  // The sweep runs 3..9 cells; the slew code that widens the eye most is that of 6
  // cells (66 - 36 = 30).
  s.t->RegisterShadowPtr->CompControlBImage = kCompTargetCommandSlew.Put(0, 0x13);
  for (UINT8 ch = 0; ch < 2; ++ch)
    for (UINT8 r = 0; r < 4; ++r) s.t.eyes().Rank(ch, r).command.electrical[sim::KnobCmdSlew] = {30, 1.0};
  OptimizeCommandSlewRate(s.t.get());  // status: see LandsOnTheHiddenReferenceCentre
  EXPECT_EQ(kCompTargetCommandSlew.Get(s.t->RegisterShadowPtr->CompControlBImage), 0x15u) << "6 cells";
}

}  // namespace
