// Whole-cycle alignment of the write path on the simulator's write-leveling model:
// each lane's strobe sits on its clock phase (as write leveling leaves it, at P + 192
// for the hidden phase P), and the write path of each lane is late by a hidden number
// of whole clocks n. Writes read back only when 128 x field + DQS (with the clock at
// 64) lies within 64 of P + 192 + 128 n; the eyes are away from the power-on settings.
#include "memory/training/write_cycle_alignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "memory/core/mc_regs.h"
#include "memory/core/timing_registers.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/training_registers.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

constexpr uint32_t kClockDelaysAt64 = 0x08102040;  // four 7-bit fields of 64

sim::Board CyclesModelled(uint32_t seed) {
  sim::Board b = memtest::SingleRankBoard();
  b.dramEyes.modelWriteCycles = true;
  b.eyeSeed = seed;
  return b;
}

struct Alignment {
  explicit Alignment(uint32_t seed, uint32_t cycleRegister = 0)
      : t(CyclesModelled(seed), Ddr4) {
    t.eyes().modelWriteCycles = true;
    t->Outputs.RanksPresentMask = 0x5;
    t->Outputs.ChannelsPresentMask = 0x3;
    t->Outputs.DataRate = 2400;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      t.Poke32(kMcWriteLatencyMode + 0x400 * ch, cycleRegister);
      t.Poke32(kMcClockRankDelays + 0x100 * ch, kClockDelaysAt64);
      ChannelOutputRecord& rec = t.Channel(ch);
      for (UINT8 r = 0; r < 4; ++r) {
        rec.ClockGroupDelay[r] = 64;
        rec.ControlGroupDelay[0][r] = rec.ControlGroupDelay[1][r] = 64;
        for (UINT8 b = 0; b < 9; ++b) {
          sim::LaneEye& lane = t.eyes().Lane(ch, r, b);
          // Reads are not what this step trains: they pass at the power-on settings.
          lane.rcvEnCentre = 0, lane.rcvEnHalf = 400;
          t.eyes().SetReadEye(ch, r, b, sim::DataEye{0, 10, 0, 80, 0});
          t.eyes().SetWriteEye(ch, r, b, sim::DataEye{32, 10, 0, 80, 0});
          rec.ReceiveEnableDelay[r][b] = 200;
          rec.WriteDqsDelay[r][b] = static_cast<UINT16>(lane.writeLevelingDqs + 192);
          rec.WriteDqDelay[r][b] = rec.WriteDqsDelay[r][b] + 32;
          rec.WriteRankField[r][b] = 63;
        }
      }
    }
  }
  // Write position of the lane as the simulated I/O applies it, and its target.
  int Position(UINT8 ch, UINT8 r, UINT8 b) { return t.io().Settings(ch, r, b).writePosition; }
  int Target(UINT8 ch, UINT8 r, UINT8 b) {
    return sim::DramEyes::WriteCycleTarget(t.eyes().Lane(ch, r, b));
  }
  TrainingContext t;
};

TEST(WriteCycleSplit, CyclesAboveTwoAndBelowZeroMoveTheLaneDelays) {
  struct Row {
    INT32 k;
    UINT8 field;
    INT32 shift;
  } rows[] = {{-2, 0, -256}, {-1, 0, -128}, {0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 2, 128},
              {4, 2, 256}};
  for (const Row& row : rows) {
    const WriteCycleSplit s = SplitWriteCycle(row.k);
    EXPECT_EQ(s.field, row.field) << row.k;
    EXPECT_EQ(s.shift, row.shift) << row.k;
  }
}

TEST(WriteCycleAlignment, EveryLaneLandsOnItsHiddenCycleOnATableOfSeeds) {
  for (uint32_t seed : {1u, 7u, 23u, 91u}) {
    Alignment a(seed);
    // The step ends with the DRAM's re-initialization, whose status it returns; this
    // bare context has no timings for it (the whole boots check that status).
    ASSERT_NE(AlignWriteCycles(a.t.get()), StepWriteLevelingFailed) << "seed " << seed;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      for (UINT8 r : {0, 2}) {
        const ChannelOutputRecord& rec = a.t.Channel(ch);
        for (UINT8 b = 0; b < 9; ++b) {
          EXPECT_EQ(a.Position(ch, r, b), a.Target(ch, r, b))
              << "seed " << seed << " ch " << int(ch) << " rank " << int(r) << " lane " << int(b);
          // The record and the register agree, inside the room the profile keeps.
          const UINT32 tx = a.t.Peek32(DataLaneRegAddr(ch, b, RankReg(kLaneTxRank, r)));
          EXPECT_EQ(kTxDqs.Get(tx), rec.WriteDqsDelay[r][b]);
          EXPECT_EQ(kTxDq.Get(tx), rec.WriteDqDelay[r][b]);
          EXPECT_EQ(rec.WriteDqDelay[r][b], rec.WriteDqsDelay[r][b] + 32);
          EXPECT_LE(rec.WriteDqDelay[r][b], 511 - 16);
        }
      }
    }
    // Probe offsets back at 0 on every lane.
    for (UINT8 ch = 0; ch < 2; ++ch) {
      for (UINT8 b = 0; b < 9; ++b)
        EXPECT_EQ(a.t.Peek32(DataLaneRegAddr(ch, b, kLaneParamOffsets)), 0u);
    }
  }
}

// The DLL of the rank is reset after each cycle offset it was tried at (DDR4 MR0 with
// bit 8), and the run ends with the DRAM initialised again.
TEST(WriteCycleAlignment, EachTriedCycleResetsTheRanksDll) {
  Alignment a(7);
  ASSERT_NE(AlignWriteCycles(a.t.get()), StepWriteLevelingFailed);
  const sim::DramRank& rank = a.t.harness.platform().dram->Rank(0, 0);
  size_t dllResets = 0;
  for (const sim::DramCommandRecord& c : rank.log)
    dllResets += c.what == "MRS" && c.mr == 0 && (c.value & 0x100) != 0;
  // One per cycle tried (from -1 on, at least up to the lanes' cycles) and one for the
  // cycle chosen.
  int last = 0;
  for (UINT8 b = 0; b < 9; ++b) last = std::max(last, a.t.eyes().Lane(0, 0, b).writeCycles);
  EXPECT_GE(dllResets, static_cast<size_t>(last + 2 + 1));
}

// A lane that never reads back: one retry when the hardware's enable (MC 0x4278 bit
// 31) is set, which it clears; none when it reads 0.
TEST(WriteCycleAlignment, ALaneThatNeverPassesFailsAfterOneRetryOnlyWithTheEnableSet) {
  struct Row {
    uint32_t enable;
    uint64_t sweeps;
  } rows[] = {{0, 1}, {kWriteCycleEnable, 2}};
  uint64_t runsPerSweep = 0;
  for (const Row& row : rows) {
    Alignment a(1, row.enable);
    for (UINT8 r = 0; r < 4; ++r) a.t.eyes().Lane(1, r, 4).alwaysFail = true;
    const uint64_t before = a.t.engine().runs;
    EXPECT_EQ(AlignWriteCycles(a.t.get()), StepWriteLevelingFailed);
    const uint64_t runs = a.t.engine().runs - before;
    if (runsPerSweep == 0) runsPerSweep = runs;
    EXPECT_EQ(runs, runsPerSweep * row.sweeps);
    EXPECT_EQ(a.t.Peek32(kMcWriteLatencyMode + 0x400) & kWriteCycleEnable, 0u);
    // The failure leaves the write turnarounds and the probe offsets as training uses
    // them.
    const UINT32 ww = a.t->RegisterShadowPtr->ChannelBlocks[1].TimingImages[TimingImageTurnaroundFirst + 3];
    EXPECT_EQ(a.t.Peek32(kMcTurnaroundWW + 0x400), ww);
    EXPECT_EQ(a.t.Peek32(DataLaneRegAddr(1, 4, kLaneParamOffsets)), 0u);
  }
}

// The pattern bytes flip with every use inside a run; each run starts from the same
// bytes, so two runs write the same data.
TEST(WriteCycleAlignment, TwoRunsWriteTheSamePatternData) {
  Alignment a(1);
  for (UINT8 r = 0; r < 4; ++r) a.t.eyes().Lane(0, r, 0).alwaysFail = true;
  const uint32_t base = a.t.McBase();
  auto patternWrites = [&](size_t from) {
    std::vector<uint64_t> values;
    const auto& trace = a.t.machine().Trace();
    for (size_t i = from; i < trace.size(); ++i) {
      const sim::AccessRecord& rec = trace[i];
      if (rec.kind == sim::AccessKind::MmioWrite && rec.address >= base + 0x4290 &&
          rec.address < base + 0x42A4)
        values.push_back(rec.address << 32 | rec.value);
    }
    return values;
  };
  const size_t start = a.t.machine().Trace().size();
  AlignWriteCycles(a.t.get());
  const size_t middle = a.t.machine().Trace().size();
  AlignWriteCycles(a.t.get());
  std::vector<uint64_t> first = patternWrites(start);
  first.resize(first.size() - patternWrites(middle).size());
  std::vector<uint64_t> both = patternWrites(middle);
  ASSERT_FALSE(first.empty());
  ASSERT_GE(both.size(), first.size());
  both.resize(first.size());
  EXPECT_EQ(first, both);
}

struct Balance : ::testing::Test {
  Balance() : t(CyclesModelled(1), Ddr4) {
    t->Outputs.ChannelsPresentMask = 0x1;
    t->Outputs.RanksPresentMask = 0x5;
    t.SetChannel(1, 0);
    t.SetChannel(0, 0x5);
    t.Channel(0).DimmCount = 2;
    t->Outputs.DataRate = 2667;
    for (UINT8 r = 0; r < 4; ++r) {
      t.Channel(0).ClockGroupDelay[r] = 64;
      t.Channel(0).ControlGroupDelay[0][r] = 64;
      for (UINT8 b = 0; b < 9; ++b) {
        t.Channel(0).ReceiveEnableDelay[r][b] = 200;
        t.Channel(0).WriteDqsDelay[r][b] = 300;
        t.Channel(0).WriteDqDelay[r][b] = 332;
      }
    }
  }
  TrainingContext t;
};

// Spread mode (two DIMMs at 2667 MT/s): fields {1, 2} move to their mean 1.5, rounded
// to 2; the rank that gains a cycle loses 128 in its delays.
TEST_F(Balance, SpreadModeMovesEveryRankToTheRoundedMeanField) {
  t.Poke32(kMcWriteLatencyMode, WriteCycleField(0).Put(0, 1) | WriteCycleField(2).Put(0, 2));
  EXPECT_EQ(BalanceRankWriteCycles(t.get()), StepSuccess);
  const UINT32 reg = t.Peek32(kMcWriteLatencyMode);
  EXPECT_EQ(WriteCycleField(0).Get(reg), 2u);
  EXPECT_EQ(WriteCycleField(2).Get(reg), 2u);
  EXPECT_EQ(t.Channel(0).WriteDqsDelay[0][3], 172);
  EXPECT_EQ(t.Channel(0).WriteDqDelay[0][3], 204);
  EXPECT_EQ(t.Channel(0).WriteDqsDelay[2][3], 300);
}

// A rank pair of one DIMM one cycle apart, where one lane has room neither below the
// lower rank's strobe nor above the higher rank's DQ: neither field moves, and the
// rank-to-rank turnarounds widen by the cycle instead (saturating, never wrapping).
TEST_F(Balance, APairWithoutRoomInEitherDirectionWidensTheTurnaroundsInstead) {
  t->Outputs.DataRate = 1600;  // no spread mode
  t.Channel(0).DimmCount = 1;
  t.SetChannel(0, 0x3);
  t->Outputs.RanksPresentMask = 0x3;
  t.Poke32(kMcWriteLatencyMode, WriteCycleField(0).Put(0, 1) | WriteCycleField(1).Put(0, 2));
  ChannelOutputRecord& rec = t.Channel(0);
  // Lane 5: rank 0 (lower) 150 - 128 < 64, rank 1 (higher) 32 + 360 + 128 > 511; the
  // two ranks' delays stay within 64 of each other.
  rec.WriteDqsDelay[0][5] = 150, rec.WriteDqDelay[0][5] = 352;
  rec.WriteDqsDelay[1][5] = 200, rec.WriteDqDelay[1][5] = 360;
  UINT32* images = t->RegisterShadowPtr->ChannelBlocks[0].TimingImages;
  images[TimingImageTurnaroundFirst + 2] = kTurnaroundOtherRank.Put(0, 10);
  images[TimingImageTurnaroundFirst + 3] = kTurnaroundOtherRank.Put(0, 63);
  BalanceRankWriteCycles(t.get());
  const UINT32 reg = t.Peek32(kMcWriteLatencyMode);
  EXPECT_EQ(WriteCycleField(0).Get(reg), 1u);
  EXPECT_EQ(WriteCycleField(1).Get(reg), 2u);
  EXPECT_EQ(rec.WriteDqDelay[1][5], 360);
  EXPECT_EQ(kTurnaroundOtherRank.Get(t.Peek32(kMcTurnaroundWR)), 11u);
  EXPECT_EQ(kTurnaroundOtherRank.Get(t.Peek32(kMcTurnaroundWW)), 63u);
}

// Rank delays from 40 to 500 with lo 64 and hi 32 (standard profile at 1600 MT/s):
// the clock and control move by ((64 - 40) - (32 - 11)) / 2 = 1, the data along with
// the clock.
TEST_F(Balance, ARankTightAtBothEndsMovesItsClockByHalfTheDifference) {
  t->Outputs.DataRate = 1600;
  t.Channel(0).DimmCount = 1;
  t.SetChannel(0, 0x1);
  t->Outputs.RanksPresentMask = 0x1;
  t.Poke32(kMcWriteLatencyMode, 0);
  ChannelOutputRecord& rec = t.Channel(0);
  rec.WriteDqsDelay[0][0] = 40;
  rec.WriteDqDelay[0][0] = 72;
  rec.WriteDqDelay[0][8] = 500;
  BalanceRankWriteCycles(t.get());
  EXPECT_EQ(rec.ClockGroupDelay[0], 65);
  EXPECT_EQ(rec.ControlGroupDelay[0][0], 65);
  EXPECT_EQ(rec.WriteDqsDelay[0][0], 41);
  EXPECT_EQ(rec.WriteDqDelay[0][8], 501);
}

}  // namespace
