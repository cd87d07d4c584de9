// The margin report on the hidden-eye model: every stored margin is the distance from
// the trained setting to the hidden eye's edge, in whole steps, worked from the eyes
// set below (diamond eyes: an offset on one axis narrows the other).
#include "memory/training/margin_report.h"

#include <gtest/gtest.h>

#include "memory/core/mc_access.h"
#include "memory/training/command_timing.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

constexpr uint8_t kUntouched = 0xEE;

sim::Board EyesOnly(const char* name) {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard(name, b));
  if (std::string(name) == "default") b = memtest::SingleRankBoard();
  return b;
}

// Trained settings of rank r: receive enable 200, read strobes 30, write DQ 96 over
// DQS 64, per-bit settings 5, every command group at 64 over a clock at 0. The eyes
// sit off those settings by known amounts:
// - read: centre (32, +3), half-widths 10 and 12. At the trained reference (3 below
//   the centre) a quarter of the timing half-width is gone: 7.5, so offsets -5..+9
//   pass. At the trained strobe (2 early) a fifth of the reference half-width is gone:
//   9.6, so offsets -6..+12 pass.
// - write: centre (34, 0), half-widths 10 and 20: timing offsets -8..+12 (DQ - DQS 32),
//   reference offsets -16..+16 (the timing point is a fifth off).
// - receive enable: half-width 40 units, 10 offset steps each side.
// - command: centre (64, +2), reference half-width 9: offsets -7..+11.
struct ReportFixture {
  TrainingContext t;
  ReportFixture(const char* board, MemoryType type) : t(EyesOnly(board), type) {
    t.Poke32(0x5084, 1u << 16);  // the controller is ready: a memory clock runs
    UINT8 channels = 0;
    for (UINT8 ch = 0; ch < 2; ++ch)
      if (t.Channel(ch).RankPresentMask != 0) channels |= 1u << ch;
    t->Outputs.ChannelsPresentMask = channels;
    t->Outputs.RanksPresentMask = t.Channel(0).RankPresentMask | t.Channel(1).RankPresentMask;
    for (UINT8 ch = 0; ch < 2; ++ch)
      for (UINT8 r = 0; r < 4; ++r)
        if ((t.Channel(ch).RankPresentMask >> r) & 1) Train(ch, r);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      ChannelOutputRecord& rec = t.Channel(ch);
      for (UINT8 r = 0; r < 4; ++r) {
        for (UINT8 i = 0; i < 4; ++i) rec.CommandMargins[r][i] = kUntouched;
        rec.ReceiveEnableMargins[r][0] = rec.ReceiveEnableMargins[r][1] = kUntouched;
        for (UINT8 b = 0; b < 9; ++b)
          for (UINT8 k = 0; k < 8; ++k) rec.ReadBitResults[r][b][k] = {kUntouched, 5, kUntouched};
      }
    }
  }
  void Train(UINT8 ch, UINT8 r) {
    ChannelOutputRecord& rec = t.Channel(ch);
    for (UINT8 b = 0; b < 9; ++b) {
      rec.ReceiveEnableDelay[r][b] = 200;
      rec.ReadStrobeDelayA[r][b] = rec.ReadStrobeDelayB[r][b] = 30;
      rec.WriteDqDelay[r][b] = 96, rec.WriteDqsDelay[r][b] = 64;
      sim::LaneEye& lane = t.eyes().Lane(ch, r, b);
      lane.rcvEnCentre = 200, lane.rcvEnHalf = 40;
      t.eyes().SetReadEye(ch, r, b, sim::DataEye{32, 10, 3, 12, 0});
      t.eyes().SetWriteEye(ch, r, b, sim::DataEye{34, 10, 0, 20, 0});
      WriteRxRankRegisterAndUpdate(t.get(), ch, r, b, RxFieldNone, 0);
      WriteTxRankRegisterAndUpdate(t.get(), ch, r, b, TxFieldNone, 0);
    }
    // The DDR4 devices' write reference on the eyes' scale: range 1 value 13 is 0.
    RankModeRegisters(t.get(), ch, r).MR6 = 13;
    for (UINT8 g = CommandGroupA; g <= ControlGroup; ++g)
      SetCommandGroupTiming(t.get(), ch, g, static_cast<UINT8>(1u << r), 0x3, 64, 1);
    t.eyes().Rank(ch, r).command = sim::CommandEye{64, 30, 2, 9};
  }
  void ExpectRankReported(UINT8 ch, UINT8 r) {
    const ChannelOutputRecord& rec = t.Channel(ch);
    for (UINT8 b = 0; b < 9; ++b) {
      for (UINT8 k = 0; k < 8; ++k) {
        const PerBitResultCell rt = rec.ReadBitResults[r][b][k];
        EXPECT_EQ(rt.MarginLow, 5) << int(ch) << "/" << int(r) << "/" << int(b);
        EXPECT_EQ(rt.MarginHigh, 9);
        EXPECT_EQ(rt.Setting, 5);  // the per-bit setting stays
        // Reference tables: the high side first.
        EXPECT_EQ(rec.ReadVrefBitResults[r][b][k].MarginLow, 12);
        EXPECT_EQ(rec.ReadVrefBitResults[r][b][k].MarginHigh, 6);
        // The DDR4 devices of this context were never initialized: they take no write
        // reference, so their write margins are not the eye's. The write side is shown
        // on DDR3, where the controller's generator is the write reference.
        if (t->Outputs.MemoryType == Ddr4) continue;
        EXPECT_EQ(rec.WriteBitResults[r][b][k].MarginLow, 8);
        EXPECT_EQ(rec.WriteBitResults[r][b][k].MarginHigh, 12);
        EXPECT_EQ(rec.WriteVrefBitResults[r][b][k].MarginLow, 16);
        EXPECT_EQ(rec.WriteVrefBitResults[r][b][k].MarginHigh, 16);
      }
    }
    EXPECT_EQ(rec.ReceiveEnableMargins[r][0], 10);
    EXPECT_EQ(rec.ReceiveEnableMargins[r][1], 10);
    EXPECT_EQ(rec.CommandMargins[r][2], 11);  // CommandVref high
    EXPECT_EQ(rec.CommandMargins[r][3], 7);   // CommandVref low
  }
  bool Bit23(UINT8 ch) { return (t.Peek32(0x401C + 0x400 * ch) >> 23) & 1; }
  // Writes of MC 0x401C + 0x400 ch that left bit 23 clear.
  size_t Bit23Clears(UINT8 ch) {
    const uint64_t at = t.McBase() + 0x401C + 0x400 * ch;
    return t.machine().Count([&](const sim::AccessRecord& a) {
      return a.kind == sim::AccessKind::MmioWrite && a.address == at && ((a.value >> 23) & 1) == 0;
    });
  }
};

struct BoardCase {
  const char* board;
  MemoryType type;
};
class ReportBoards : public ::testing::TestWithParam<BoardCase> {};

TEST_P(ReportBoards, EveryPresentRankGetsTheDistancesToItsHiddenEdges) {
  ReportFixture f(GetParam().board, GetParam().type);
  ASSERT_EQ(ReportRankMargins(f.t.get()), StepSuccess);
  for (UINT8 ch = 0; ch < 2; ++ch)
    for (UINT8 r = 0; r < 4; ++r)
      if ((f.t.Channel(ch).RankPresentMask >> r) & 1) f.ExpectRankReported(ch, r);
  // The trained settings are where they were: the eyes still pass at offset 0.
  for (UINT8 ch = 0; ch < 2; ++ch) {
    if (f.t.Channel(ch).RankPresentMask == 0) continue;
    const sim::LaneSettings s = f.t.io().Settings(ch, 0, 3);
    EXPECT_EQ(s.readT[0], 30);
    EXPECT_EQ(s.writeT[0], 32);
    EXPECT_EQ(s.receiveEnable, 200);
    EXPECT_TRUE(f.Bit23(ch));
  }
}

INSTANTIATE_TEST_SUITE_P(Types, ReportBoards,
                         ::testing::Values(BoardCase{"default", Ddr4}, BoardCase{"ddr3", Ddr3}),
                         [](const auto& info) { return std::string(info.param.board); });

// Rank 2 only on channel 1: it is measured there alone, and channel 0's rank-2 fields
// keep what they held; a rank no channel holds changes nothing.
TEST(MarginReport, ARankOfOneChannelLeavesTheOtherChannelsFields) {
  ReportFixture f("default", Ddr4);
  f.t.SetChannel(0, 0x1);
  f.t->Outputs.RanksPresentMask = 0x5;
  ASSERT_EQ(ReportRankMargins(f.t.get()), StepSuccess);
  f.ExpectRankReported(0, 0);
  f.ExpectRankReported(1, 0);
  f.ExpectRankReported(1, 2);
  for (UINT8 r : {1, 2, 3}) {
    EXPECT_EQ(f.t.Channel(0).CommandMargins[r][2], kUntouched) << int(r);
    EXPECT_EQ(f.t.Channel(0).ReceiveEnableMargins[r][0], kUntouched);
    EXPECT_EQ(f.t.Channel(0).ReadBitResults[r][0][0].MarginLow, kUntouched);
  }
  EXPECT_EQ(f.t.Channel(1).ReadBitResults[1][0][0].MarginLow, kUntouched);
}

// MC 0x401C bit 23: cleared for the report and set at the end unless the policy keeps
// it set throughout.
TEST(MarginReport, SchedulerBit23FollowsThePolicy) {
  for (bool keep : {false, true}) {
    ReportFixture f("ddr3", Ddr3);
    if (keep) f.t->Inputs.Config.FeatureFlags |= 1u << 11;
    for (UINT8 ch = 0; ch < 2; ++ch) f.t.Poke32(0x401C + 0x400 * ch, 1u << 23);
    const size_t before = f.Bit23Clears(0);
    ASSERT_EQ(ReportRankMargins(f.t.get()), StepSuccess);
    EXPECT_EQ(f.Bit23Clears(0) - before, keep ? 0u : 1u) << keep;
    EXPECT_TRUE(f.Bit23(0));
    EXPECT_TRUE(f.Bit23(1));
  }
}

TEST(MarginReport, NoRankPresentMeasuresNothing) {
  ReportFixture f("ddr3", Ddr3);
  f.t.SetChannel(0, 0);
  f.t.SetChannel(1, 0);
  const uint64_t runs = f.t.engine().runs;
  EXPECT_EQ(ReportRankMargins(f.t.get()), StepSuccess);
  EXPECT_EQ(f.t.engine().runs, runs);
}

}  // namespace

namespace {

// With edge interpolation on (PolicyFlags bit 11) the cells fall between whole steps:
// the report truncates them, so the stored margins are the same whole steps.
TEST(MarginReport, InterpolatedCellsAreTruncatedToWholeSteps) {
  ReportFixture f("ddr3", Ddr3);
  f.t->Inputs.Config.PolicyFlags |= 1u << 11;
  ASSERT_EQ(ReportRankMargins(f.t.get()), StepSuccess);
  const MarginCell read = MarginCellAt(&f.t->Outputs.Margins, SlotReadTiming, 0, 0, 0);
  EXPECT_TRUE(read.Low % 10 != 0 || read.High % 10 != 0) << read.Low << " " << read.High;
  f.ExpectRankReported(0, 0);
  f.ExpectRankReported(1, 0);
}

}  // namespace
