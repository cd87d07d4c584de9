// LPDDR3 command-address training on the simulated devices' CA feedback. A lane returns the pattern when the rank's control delay and its CA half's
// command delays, each minus the lane's clock sub-field, lie in the rank's hidden
// windows (modulo 128); in discovery it returns its DQ bit swizzle[k] in phase k.
#include "memory/training/lpddr_ca_training.h"

#include <gtest/gtest.h>

#include <cmath>

#include "memory/core/mc_regs.h"
#include "memory/core/test_engine.h"
#include "memory/training/command_early.h"
#include "memory/training/command_timing.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

constexpr UINT32 kClock = 0x180C, kGroupA = 0x1408, kGroupC = 0x1208, kGroupB = 0x1A08;
constexpr UINT32 kControl = 0x1C18;

UINT32 Field7(UINT32 image, unsigned i) {
  return (image >> (7 * i)) & 0x7F;
}

sim::Board Lpddr3Board(uint32_t seed) {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard("lpddr3", b));
  b.memoryController.runningRatioAtPowerOn = 12;
  b.eyeSeed = seed;
  // A swizzle that is not the identity, different per channel and byte.
  for (unsigned ch = 0; ch < 2; ++ch)
    for (unsigned byte = 0; byte < 4; ++byte)
      for (unsigned j = 0; j < 8; ++j)
        b.dram.swizzle[ch][byte][j] = static_cast<uint8_t>((j * 3 + ch + byte) % 8);
  return b;
}

// The lpddr3 board's channels as memory initialization leaves them before training:
// the platform's lane maps copied in, 32-bit devices, clocks, control and commands at
// their defaults, the devices out of reset.
struct CaContext {
  explicit CaContext(uint32_t seed = 1) : t(Lpddr3Board(seed), Lpddr3) {
    t->Outputs.ByteLaneCount = 8;
    const sim::Board& b = t.harness.board();
    UINT8 ranks = 0, channels = 0;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      ChannelInputRecord& in = t->Inputs.Controller.Channels[ch];
      for (UINT8 i = 0; i < 12; ++i) in.LaneGroupMap[i] = b.memoryCallbacks.laneGroupMaps[12 * ch + i];
      for (UINT8 i = 0; i < 8; ++i) in.ByteLaneMap[i] = b.memoryCallbacks.byteLaneMaps[8 * ch + i];
      ChannelOutputRecord& rec = t.Channel(ch);
      rec.Dimms[0].DeviceWidth = 32;
      rec.RankEnableBits = rec.RankPresentMask;
      ranks |= rec.RankPresentMask;
      if (rec.RankPresentMask != 0) channels |= 1u << ch;
      for (UINT8 r = 0; r < 4; ++r) t.harness.platform().dram->Rank(ch, r).lpddrResetDone = true;
      for (UINT8 r = 0; r < 4; ++r) rec.ClockGroupDelay[r] = 64;
      t.Poke32(kClock + 0x100 * ch, 0x08102040);
      SetCommandGroupTiming(t.get(), ch, ControlGroup, 0xF, 1, 64, 1);
      for (UINT8 g = CommandGroupA; g <= CommandGroupC; ++g)
        SetCommandGroupTiming(t.get(), ch, g, 0xF, 3, 96, 1);
    }
    t->Outputs.RanksPresentMask = ranks;
    t->Outputs.ChannelsPresentMask = channels;
    t.machine().Clock().AdvancePs(2'000'000);
  }
  sim::DramDevices& dram() { return *t.harness.platform().dram; }
  TrainingContext t;
};

TEST(CaSequencerEntry, PacksTheCaPinsIntoAddressBankAndCommand) {
  struct Row {
    CaPatternEntry entry;
    UINT8 rank;
    UINT64 packed;
  } rows[] = {
      {{0x21, 0, 1}, 0, 0x0000040E00002000ull},      // discovery phase 0
      {{0, 0x21, 1}, 0, 0x0000000E00000021ull},      // discovery phase 1
      {{0x3FF, 0x3FF, 0}, 2, 0x0000070F07003FFFull},  // deselected: every chip select high
      {{0x2AA, 0x2AA, 1}, 2, 0x0000020B05002AAAull},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CaSequencerEntry(row.entry, row.rank), row.packed) << std::hex << row.packed;
  }
  EXPECT_EQ(RotateLeft24(0x800000), 1u);
  EXPECT_EQ(RotateLeft24(0x400001), 0x800002u);
}

TEST(RecordCaToDqBits, RecordsTheLowestBitAndFlagsASecondOne) {
  CaContext c;
  ChannelInputRecord& in = c.t->Inputs.Controller.Channels[0];
  for (auto& lane : in.BitLaneMap)
    for (UINT8& bit : lane) bit = 0xFF;
  const UINT8 single[8] = {0x10, 0, 0, 0, 0x01, 0, 0, 0};
  EXPECT_EQ(RecordCaToDqBits(c.t.get(), 0, single, 3), 0);
  EXPECT_EQ(in.BitLaneMap[0][4], 3 + 8 * in.ByteLaneMap[0]);
  EXPECT_EQ(in.BitLaneMap[4][0], 3 + 8 * in.ByteLaneMap[4]);
  const UINT8 two[8] = {0, 0x24, 0, 0, 0, 0, 0, 0};  // bits 2 and 5
  EXPECT_EQ(RecordCaToDqBits(c.t.get(), 0, two, 6), 1);
  EXPECT_EQ(in.BitLaneMap[1][2], 6 + 8 * in.ByteLaneMap[1]);
  EXPECT_EQ(in.BitLaneMap[1][5], 0xFF);
}

// Windows of rank 0 at 40 (half 0) and 56 (half 1), of rank 1 at 44 and 56: skew
// (16 + 12) / 2 = 14, half clocks 64 - 7 = 57 and 71, rank centres 48 and 50. The skew
// is averaged over the ranks summed (0 and 1) also when ranks 2 and 3 are present.
TEST(ComputeControlCenters, WorkedWindows) {
  for (UINT8 present : {0x3, 0xF}) {
    CaContext c;
    c.t.SetChannel(0, present);
    c.t.SetChannel(1, 0);
    UINT8 low[kCaEdgeCount] = {}, high[kCaEdgeCount];
    for (UINT8& e : high) e = 127;
    // Half 0 is lanes 0-3, half 1 lanes 4-7 (the board's lane-group map).
    const int windows[2][2] = {{40, 56}, {44, 56}};
    for (int r = 0; r < 2; ++r) {
      for (int b = 0; b < 8; ++b) {
        const int w = windows[r][b < 4 ? 0 : 1];
        const UINT32 i = CaEdgeIndex(0, static_cast<UINT8>(r), static_cast<UINT8>(b));
        low[i] = static_cast<UINT8>(w - 10 - (b & 1));
        high[i] = static_cast<UINT8>(w + 10 + (b & 1));
      }
    }
    INT32 centres[8] = {}, halfClocks[4] = {};
    ComputeControlCenters(c.t.get(), low, high, centres, halfClocks);
    EXPECT_EQ(halfClocks[0], 57) << int(present);
    EXPECT_EQ(halfClocks[1], 71) << int(present);
    EXPECT_EQ(centres[0], 48);
    EXPECT_EQ(centres[1], 50);
  }
}

double Wrapped(double d, double centre) {
  return d - 128.0 * std::round((d - centre) / 128.0);
}

class TrainLpddrCaOnHiddenWindows : public ::testing::TestWithParam<uint32_t> {};

// After training, every rank's control delay and each half's command delays sit within
// two steps (the searches step by 2) of the hidden window centres, relative to the clock
// sub-field of that half; the CA-to-DQ map is the board's swizzle.
TEST_P(TrainLpddrCaOnHiddenWindows, LandsOnTheWindowCentresAndLearnsTheSwizzle) {
  CaContext c(GetParam());
  ASSERT_EQ(TrainCommandEarly(c.t.get()), StepSuccess);
  EXPECT_EQ(c.t->Outputs.CaTrainingDone, 1);
  const sim::Board& board = c.t.harness.board();
  for (UINT8 ch = 0; ch < 2; ++ch) {
    const ChannelOutputRecord& rec = c.t.Channel(ch);
    if (rec.RankPresentMask == 0) continue;
    const UINT32 clocks = c.t.Peek32(kClock + 0x100 * ch);
    for (UINT8 r = 0; r < 4; ++r) {
      if (((rec.RankPresentMask >> r) & 1) == 0) continue;
      const sim::RankEyes& eyes = c.t.eyes().Rank(ch, r);
      EXPECT_EQ(c.dram().Rank(ch, r).caTraining, 0) << "left in CA training";
      for (UINT8 h = 0; h < 2; ++h) {
        const int clock = static_cast<int>(Field7(clocks, h));
        const double control = Field7(c.t.Peek32(kControl + 0x100 * ch), r) - clock;
        EXPECT_LE(std::fabs(Wrapped(control, eyes.ca[h].control.centre) - eyes.ca[h].control.centre),
                  2.0)
            << "seed " << GetParam() << " ch " << int(ch) << " half " << int(h);
        // Half A (sub-field 0 on this board): 0x1A08 bits 0-6 and 0x1208; half B: 0x1A08
        // bits 7-13 and 0x1408.
        const UINT32 commands[2] = {
            Field7(c.t.Peek32(kGroupB + 0x100 * ch), h),
            Field7(c.t.Peek32((h == 0 ? kGroupC : kGroupA) + 0x100 * ch), h)};
        for (UINT32 m : commands) {
          const double rel = Wrapped(static_cast<double>(m) - clock, eyes.ca[h].command.centre);
          EXPECT_LE(std::fabs(rel - eyes.ca[h].command.centre), 2.0)
              << "seed " << GetParam() << " ch " << int(ch) << " half " << int(h);
        }
      }
    }
    // Lanes of byte-lane map entries 0 (lane 0) and 4 (lane 4) return CA bits 0-2 on the
    // DQ bits the swizzle names; the 32-bit device's second lanes are copies.
    auto expected = [&](unsigned byte, unsigned lane) {
      UINT32 v = 0;
      for (unsigned i = 0; i < 3; ++i) {
        const UINT32 bit = board.dram.swizzle[ch][byte][i] & 7;
        v |= bit << (4 * i) | bit << (4 * (i + 3));
      }
      return v | lane << 24 | lane << 28;
    };
    EXPECT_EQ(c.t.Peek32(kMcCaToDqMapA + 0x400 * ch), expected(0, 0)) << int(ch);
    EXPECT_EQ(c.t.Peek32(kMcCaToDqMapB + 0x400 * ch), expected(2, 4)) << int(ch);
    // The lanes are back out of feedback mode.
    EXPECT_EQ(c.t.Peek32(GetDataLaneRegAddr80(ch, 0)) & kCtlCaFeedback, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TrainLpddrCaOnHiddenWindows, ::testing::Values(1u, 4u, 9u, 31u));

TEST(TrainLpddrCa, NoPassingStartPointFailsAndRestoresTheLanes) {
  CaContext c;
  for (UINT8 h = 0; h < 2; ++h) c.t.eyes().Rank(0, 0).ca[h].control = sim::CaWindow{8, 0.5};
  EXPECT_EQ(TrainLpddrCa(c.t.get()), StepFailed);
  EXPECT_EQ(c.t->Outputs.CaTrainingDone, 0);
  EXPECT_EQ(c.dram().Rank(0, 0).caTraining, 0);
  EXPECT_EQ(c.t.Peek32(GetDataLaneRegAddr80(0, 0)) & kCtlCaFeedback, 0u);
}

// Only two command values pass at any control value: the start point is the middle
// of what passed (largest first: 112, 96 -> 96), never a value that was not tested.
TEST(FindCaStartPoint, FewerThanThreePassingCommandValuesGiveTheMiddleOfThose) {
  CaContext c;
  for (UINT8 ch = 0; ch < 2; ++ch)
    for (UINT8 h = 0; h < 2; ++h) {
      c.t.eyes().Rank(ch, 0).ca[h].control = sim::CaWindow{-16, 18};  // 30..66: 64, 48, 32
      c.t.eyes().Rank(ch, 0).ca[h].command = sim::CaWindow{40, 17};   // 87..121: 96, 112
    }
  ASSERT_EQ(FindCaStartPoint(c.t.get()), StepSuccess);
  for (UINT8 ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(Field7(c.t.Peek32(kGroupB + 0x100 * ch), 0), 96u);
    EXPECT_EQ(Field7(c.t.Peek32(kGroupA + 0x100 * ch), 1), 96u);
    EXPECT_EQ(Field7(c.t.Peek32(kControl + 0x100 * ch), 0), 48u);
  }
}

// A mode-register write that never completes is a time-out, not a failing point.
TEST(TrainLpddrCa, AModeRegisterTimeOutEndsTheTrainingWithItsStatus) {
  CaContext c;
  c.dram().settings.lpddrBusyStuck[1] = true;
  EXPECT_EQ(TrainLpddrCa(c.t.get()), StepTimeout);
  EXPECT_EQ(c.t->Outputs.CaTrainingDone, 0);
  // Channel 0 entered CA training before channel 1's entry failed; it left it again.
  EXPECT_EQ(c.dram().Rank(0, 0).caTraining, 0);
  EXPECT_EQ(c.t.Peek32(GetDataLaneRegAddr80(0, 0)) & kCtlCaFeedback, 0u);
}

// The clock shift limit with the command pattern: the command eye of rank 0 passes
// clock shifts -9..9 (centred on the trained clock, half-width 9.5).
TEST(FindClockShiftLimit, LargestPassingShiftAndTheClockBack) {
  struct Row {
    double half;
    INT32 limit;
  } rows[] = {{9.5, 9}, {400, 32}};
  for (const Row& row : rows) {
    CaContext c;
    c.t.SetChannel(1, 0);
    c.t->Outputs.ChannelsPresentMask = 0x1;
    for (unsigned r = 0; r < 4; ++r)
      for (unsigned b = 0; b < 9; ++b) {
        c.t.eyes().Lane(0, r, b).rcvEnHalf = 4000;
        c.t.eyes().SetReadEye(0, r, b, sim::DataEye{0, 4000, 0, 4000, 0});
        c.t.eyes().SetWriteEye(0, r, b, sim::DataEye{0, 4000, 0, 4000, 0});
      }
    c.t.eyes().Rank(0, 0).command = sim::CommandEye{96 - 64, row.half, 0, 4000};
    c.t.eyes().Rank(0, 0).command.groupOffset[3] = -32;  // control at 64
    ASSERT_EQ(SetupCmdPatternWriteReadTest(c.t.get(), 0x1, 10, 1), StepSuccess);
    SetTestEngineRanks(c.t.get(), 0, 0x1);
    const uint64_t runs = c.t.engine().runs;
    MeasureLpddrCommandMargin(c.t.get(), 0x1, 0x1);
    const MarginCell& cell = MarginCellAt(&c.t->Outputs.Margins, SlotCommandTiming, 0, 0, 0);
    EXPECT_EQ(cell.High, static_cast<UINT32>(row.limit * 10)) << row.half;
    EXPECT_EQ(cell.Low, static_cast<UINT32>(row.limit * 10)) << row.half;
    EXPECT_EQ(Field7(c.t.Peek32(kClock), 0), 64u);
    EXPECT_EQ(c.t.Channel(0).ClockGroupDelay[0], 64);
    // One channel asked for: the search stops at its own first failure.
    if (row.limit < 32) EXPECT_LT(c.t.engine().runs - runs, 2u * 33 * 4);
  }
}

}  // namespace
