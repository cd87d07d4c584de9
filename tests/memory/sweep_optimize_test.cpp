// The sweep engine on the hidden-eye model, with the eyes away from the power-on
// settings. Every lane's read eye is 32 +/- 10 steps wide at its hidden termination
// optimum o and loses one step of half-width per unit of the lane's termination offset
// away from o (weight 0.5 on each of the up and down offsets), so the measured width
// (low + high) is 2 x (10 - |x - o|) steps. Write eyes are wide (DQ - DQS = 32 at their
// centre), so the write-read test sees only the read side move.
#include "memory/training/sweep_optimize.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "memory/core/step_engine.h"
#include "memory/training/comp_regs.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/io_param.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/power_model.h"
#include "memory/training/training_registers.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

constexpr double kHalf = 10;

struct BoardCase {
  const char* board;
  MemoryType type;
};

sim::Board EyesOnly(const char* name) {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard(name, b));
  return b;
}

// Hidden optima per channel and lane from a seed, in -6..6.
int Optimum(uint32_t seed, unsigned ch, unsigned b) {
  uint32_t x = seed * 2654435761u + ch * 40503u + b * 97u + 12345u;
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  x ^= x >> 15;
  return static_cast<int>(x % 13) - 6;
}

struct SweepContext {
  TrainingContext t;
  TrainingTargetRow targets[kTrainingTargetRows];
  SweepContext(const BoardCase& c, uint32_t seed) : t(EyesOnly(c.board), c.type) {
    MemoryOutputs& out = t->Outputs;
    out.ByteLaneCount = 8;
    out.DataRate = 1600;
    out.ChannelsPresentMask = 0;
    out.RanksPresentMask = 0;
    t->Inputs.CompReferenceOhms[0] = 400;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      const UINT8 ranks = t.Channel(ch).RankPresentMask;
      if (ranks != 0) out.ChannelsPresentMask |= 1u << ch;
      out.RanksPresentMask |= ranks;
      for (UINT8 r = 0; r < 4; ++r) {
        if (((ranks >> r) & 1) == 0) continue;
        for (UINT8 b = 0; b < 9; ++b) {
          sim::LaneEye& lane = t.eyes().Lane(ch, r, b);
          lane.rcvEnCentre = 0, lane.rcvEnHalf = 400;
          t.eyes().SetReadEye(ch, r, b, sim::DataEye{32, kHalf, 0, 60, 0});
          t.eyes().SetWriteEye(ch, r, b, sim::DataEye{32, 60, 0, 60, 0});
          const double o = Optimum(seed, ch, b);
          lane.readElectrical[sim::KnobOdtUp] = {o, 0.5};
          lane.readElectrical[sim::KnobOdtDown] = {o, 0.5};
          t.Channel(ch).ReadStrobeDelayA[r][b] = 32;
          t.Channel(ch).ReadStrobeDelayB[r][b] = 32;
          t.Channel(ch).WriteDqDelay[r][b] = 96;
          t.Channel(ch).WriteDqsDelay[r][b] = 64;
          WriteRxRankRegister(t.get(), ch, r, b, RxFieldNone, 0);
          WriteTxRankRegister(t.get(), ch, r, b, TxFieldNone, 0);
        }
      }
    }
    // The comp loop settles the termination code at 32 (target 0).
    SetCompTarget(t.get(), DqOdtComp, 0, 0, 1);
    std::memcpy(targets, kTrainingTargetTable, sizeof targets);
    t->RegisterShadowPtr->TargetTable = targets;
  }
  void SetTarget(UINT8 param, UINT16 v0) {
    for (auto& row : targets)
      if (row.MarginParam == param) row.Values[0] = v0;
  }
  SweepResult Sweep(UINT8 powerWeight, INT8 shift = 0) {
    SweepResult result;
    const UINT8 params[2] = {DqOdtUpDown, 0};
    const UINT8 margins[1] = {ReadTiming};
    const UINT8 weights[2] = {1, powerWeight};
    INT8 low[2] = {-15, 0}, high[2] = {15, 0};
    SweepAndOptimize(t.get(), result, 3, 0xF, params, 1, FullGrid, margins, 1, weights, nullptr,
                     low, high, 10, 0, 0, shift);
    return result;
  }
  INT32 ChosenOdt(UINT8 ch, UINT8 b) {
    return kOffOdtUp.GetSigned(t.Channel(ch).CompOffsetImage[b]);
  }
};

const BoardCase kBoards[] = {{"default", Ddr4}, {"ddr3", Ddr3}, {"lpddr3", Lpddr3}};
const uint32_t kSeeds[] = {1, 7, 29};

TEST(SweepAndOptimize, WithoutPowerEveryLaneLandsOnItsHiddenOptimum) {
  for (const BoardCase& c : kBoards) {
    for (uint32_t seed : kSeeds) {
      SCOPED_TRACE(::testing::Message() << c.board << " seed " << seed);
      SweepContext s(c, seed);
      const SweepResult r = s.Sweep(0);
      EXPECT_EQ(r.Range[0], 31);
      EXPECT_EQ(r.Low[0], -15);
      for (UINT8 ch = 0; ch < 2; ++ch) {
        if (((s.t->Outputs.ChannelsPresentMask >> ch) & 1) == 0) continue;
        for (UINT8 b = 0; b < 8; ++b) {
          const int o = Optimum(seed, ch, b);
          EXPECT_EQ(s.ChosenOdt(ch, b), o) << int(ch) << "/" << int(b);
          EXPECT_EQ(kOffOdtDown.GetSigned(s.t.Channel(ch).CompOffsetImage[b]), o);
          EXPECT_EQ(kOffOdtUp.GetSigned(s.t.Peek32(DataLaneRegAddr(ch, b, kLaneCompOffsets))), o);
          EXPECT_EQ(r.BestPoint[ch][b], o + 15);
          // The chosen width is 2 x 10 steps; the cell holds half of it on each side.
          const MarginCell& cell = MarginCellAt(&s.t->Outputs.Margins, SlotReadTiming, 0, ch, b);
          EXPECT_NEAR(static_cast<double>(cell.Low), kHalf * 10, 10);
          EXPECT_EQ(cell.Low, cell.High);
        }
        EXPECT_EQ(r.MarginParamId[0][ch], ReadTiming);
        EXPECT_NEAR(r.MinMargin[0][ch], 2 * kHalf * 10 - 20 * 12 / 7.0, 15);
      }
      EXPECT_EQ(r.BestPoint[0][8], 0xFFFF) << "lane 8 is not swept with eight lanes";
    }
  }
}

// Power read as 1000 - host termination impedance: more termination legs (a higher
// offset) cost more. With the margin target at 120 tenths (12 steps of width, met
// where |x - o| <= 4 after the seven-point window), the lowest-power point meeting it
// is o - 4; with the target out of reach the widest eye still wins.
struct TerminationPower {
  PowerModelRecord write[kWritePowerModelRecords];
  PowerModelRecord read[kReadPowerModelRecords];
  PowerModelTables tables{write, read};
  TerminationPower() {
    std::memset(write, 0, sizeof write);
    for (UINT32 i = 0; i < kWritePowerModelRecords; ++i) write[i].Key = WritePowerModelTable[i].Key;
    std::memset(read, 0, sizeof read);
    for (UINT32 i = 0; i < kReadPowerModelRecords; ++i) {
      read[i].Key = ReadPowerModelTable[i].Key;
      read[i].Constant = 1000 * 100000;
      read[i].Inputs[0].Linear = -100000;
    }
  }
};

TEST(SweepAndOptimize, WithPowerTheCheapestPointMeetingTheTargetWins) {
  TerminationPower power;
  for (const BoardCase& c : kBoards) {
    for (uint32_t seed : kSeeds) {
      SCOPED_TRACE(::testing::Message() << c.board << " seed " << seed);
      SweepContext s(c, seed);
      s.t->Inputs.PowerModelTables = &power.tables;
      s.t->Inputs.IoSupplyMv = 0;
      s.SetTarget(ReadTiming, 120);
      s.Sweep(1);
      for (UINT8 ch = 0; ch < 2; ++ch) {
        if (((s.t->Outputs.ChannelsPresentMask >> ch) & 1) == 0) continue;
        for (UINT8 b = 0; b < 8; ++b) EXPECT_EQ(s.ChosenOdt(ch, b), Optimum(seed, ch, b) - 4);
      }
    }
  }
  SweepContext s(kBoards[0], 3);
  s.t->Inputs.PowerModelTables = &power.tables;
  s.SetTarget(ReadTiming, 900);
  s.Sweep(1);
  for (UINT8 b = 0; b < 8; ++b) EXPECT_EQ(s.ChosenOdt(0, b), Optimum(3, 0, b)) << int(b);
}

TEST(SweepAndOptimize, CompCodeNarrowsTheRange) {
  SweepContext s(kBoards[0], 1);
  // Termination target -9: code 32 - 27 = 5, so offsets stay within 3 - 5 .. 60 - 5.
  SetCompTarget(s.t.get(), DqOdtComp, -9, 0, 1);
  const SweepResult r = s.Sweep(0);
  EXPECT_EQ(r.Low[0], -2);
  EXPECT_EQ(r.Range[0], 18);
  for (UINT8 b = 0; b < 8; ++b) {
    const int o = Optimum(1, 0, b);
    const INT32 chosen = s.ChosenOdt(0, b);
    EXPECT_GE(chosen, -2) << int(b);
    // Near the narrowed low end the seven-point windows repeat the first point, which
    // can tie a point below the optimum with it (the earlier point wins ties).
    if (o >= 2) {
      EXPECT_EQ(chosen, o) << int(b);
    } else {
      EXPECT_LE(chosen, 1) << int(b);
    }
  }
}

TEST(SweepAndOptimize, MeasureOnlyChangesNoSetting) {
  SweepContext s(kBoards[0], 7);
  const ChannelOutputRecord before = s.t.Channel(0);
  SweepResult result;
  const UINT8 params[2] = {DqOdtUpDown, 0};
  const UINT8 margins[1] = {ReadTiming};
  const UINT8 weights[2] = {1, 0};
  INT8 low[2] = {-15, 0}, high[2] = {15, 0};
  const size_t writes = s.t.McAccesses(sim::AccessKind::MmioWrite, DataLaneRegAddr(0, 3, kLaneCompOffsets));
  SweepAndOptimize(s.t.get(), result, 3, 0xF, params, 1, FullGrid, margins, 1, weights, nullptr,
                   low, high, 10, 1, 0, 0);
  EXPECT_EQ(s.t.McAccesses(sim::AccessKind::MmioWrite, DataLaneRegAddr(0, 3, kLaneCompOffsets)), writes);
  EXPECT_EQ(std::memcmp(before.CompOffsetImage, s.t.Channel(0).CompOffsetImage, sizeof before.CompOffsetImage), 0);
  EXPECT_EQ(result.BestPoint[0][3], 0);
  // The current settings (offset 0) measured once: 2 x (10 - |o|) steps wide.
  const MarginCell& cell = MarginCellAt(&s.t->Outputs.Margins, SlotReadTiming, 0, 0, 3);
  EXPECT_NEAR(static_cast<double>(cell.Low), (kHalf - std::abs(Optimum(7, 0, 3))) * 10, 10);
}

// A one-parameter sweep over even indices only: the skipped points take the mean of
// their measured neighbours, so the windows are not dragged down by unmeasured zeros
// (which would make the unmeasured points win) and every lane ends beside its optimum.
TEST(SweepAndOptimize, EvenIndicesOnlyEndBesideTheOptimum) {
  SweepContext s(kBoards[0], 7);
  SweepResult result;
  const UINT8 params[2] = {DqOdtUpDown, 0};
  const UINT8 margins[1] = {ReadTiming};
  const UINT8 weights[2] = {1, 0};
  INT8 low[2] = {-15, 0}, high[2] = {15, 0};
  SweepAndOptimize(s.t.get(), result, 3, 0xF, params, 1, EvenIndexOnly, margins, 1, weights,
                   nullptr, low, high, 10, 0, 0, 0);
  for (UINT8 ch = 0; ch < 2; ++ch)
    for (UINT8 b = 0; b < 8; ++b) EXPECT_NEAR(s.ChosenOdt(ch, b), Optimum(7, ch, b), 1) << int(ch) << "/" << int(b);
}

// Two parameters whose ranges multiply to 341 points measure 255 of them.
TEST(SweepAndOptimize, GridStopsAt255Points) {
  SweepContext s(kBoards[0], 1);
  s.t.SetChannel(1, 0);
  s.t->Outputs.ChannelsPresentMask = 1;
  s.t->Outputs.ByteLaneCount = 2;
  SweepResult result;
  const UINT8 params[2] = {DqOdtUpDown, RxEqualizationA};
  const UINT8 margins[1] = {ReadTiming};
  const UINT8 weights[2] = {1, 0};
  INT8 low[2] = {-15, 0}, high[2] = {15, 10};
  const uint32_t lane = DataLaneRegAddr(0, 1, kLaneReadFifo);
  const size_t before = s.t.McAccesses(sim::AccessKind::MmioWrite, lane);
  SweepAndOptimize(s.t.get(), result, 1, 0xF, params, 2, FullGrid, margins, 1, weights, nullptr,
                   low, high, 8, 0, 0, 0);
  EXPECT_EQ(result.Range[0], 31);
  EXPECT_EQ(result.Range[1], 11);
  EXPECT_EQ(s.t.McAccesses(sim::AccessKind::MmioWrite, lane) - before, 255u + 1u) << "255 points, then the choice";
  EXPECT_LT(result.BestPoint[0][1], 255);
}

// ---- the measured grid: the run's pool block, or the stack grid in passes ----

// Three margin rows of the 31-point termination sweep: 93 cells per lane, so the
// 1024-cell stack grid holds 11 of the 16 lanes and measures them in two passes, while
// the pool grid holds all of them. Only the read timing is weighted, so every lane's
// choice is its hidden optimum.
SweepResult SweepThreeRows(SweepContext& s) {
  SweepResult result;
  const UINT8 params[2] = {DqOdtUpDown, 0};
  const UINT8 margins[3] = {ReadTiming, ReadVref, WriteTiming};
  const UINT8 weights[4] = {1, 0, 0, 0};
  INT8 low[2] = {-15, 0}, high[2] = {15, 0};
  SweepAndOptimize(s.t.get(), result, 3, 0xF, params, 1, FullGrid, margins, 3, weights, nullptr,
                   low, high, 10, 0, 0, 0);
  return result;
}

struct SweepOutcome {
  SweepResult result;
  UINT32 offsets[2][8];
  MarginCell cells[3][2][8];
  uint64_t runs, busyPs;
};

SweepOutcome SweepAndObserve(SweepContext& s) {
  SweepOutcome o{};
  const uint64_t runs = s.t.engine().runs, busy = s.t.engine().busyPs;
  o.result = SweepThreeRows(s);
  o.runs = s.t.engine().runs - runs;
  o.busyPs = s.t.engine().busyPs - busy;
  const UINT8 slots[3] = {SlotReadTiming, SlotReadVref, SlotWriteTiming};
  for (UINT8 ch = 0; ch < 2; ++ch) {
    for (UINT8 b = 0; b < 8; ++b) {
      o.offsets[ch][b] = s.t.Channel(ch).CompOffsetImage[b];
      for (UINT8 m = 0; m < 3; ++m) o.cells[m][ch][b] = MarginCellAt(&s.t->Outputs.Margins, slots[m], 0, ch, b);
    }
  }
  return o;
}

// A pool that refuses leaves the engine its stack grid: the same sweep then runs its
// points once per pass, and must still choose, apply and record exactly what the one
// pass over the pool grid does.
TEST(SweepGrid, OnePassChoosesWhatThePassesChoose) {
  for (const BoardCase& c : kBoards) {
    for (uint32_t seed : kSeeds) {
      SCOPED_TRACE(::testing::Message() << c.board << " seed " << seed);
      SweepContext pooled(c, seed), refused(c, seed);
      ASSERT_EQ(pooled.t->Outputs.ChannelsPresentMask, 3) << "two channels make the 16 lanes";
      const SweepOutcome one = SweepAndObserve(pooled);
      refused.t.harness.core().FailAllocation(1);
      const SweepOutcome passes = SweepAndObserve(refused);
      EXPECT_NE(pooled.t->Inputs.SweepGrid, nullptr);
      EXPECT_EQ(refused.t->Inputs.SweepGrid, nullptr);

      EXPECT_EQ(std::memcmp(&one.result, &passes.result, sizeof one.result), 0);
      for (UINT8 ch = 0; ch < 2; ++ch) {
        for (UINT8 b = 0; b < 8; ++b) {
          SCOPED_TRACE(::testing::Message() << "channel " << int(ch) << " lane " << int(b));
          EXPECT_EQ(one.result.BestPoint[ch][b], Optimum(seed, ch, b) + 15);
          EXPECT_EQ(one.offsets[ch][b], passes.offsets[ch][b]);
          for (UINT8 m = 0; m < 3; ++m) {
            // Every lane's cells hold its chosen point's margins, also the lanes of
            // the first pass, whose cells the second pass's searches write again.
            EXPECT_EQ(one.cells[m][ch][b].Low, passes.cells[m][ch][b].Low) << int(m);
            EXPECT_EQ(one.cells[m][ch][b].High, passes.cells[m][ch][b].High) << int(m);
          }
          EXPECT_NEAR(static_cast<double>(one.cells[0][ch][b].Low), kHalf * 10, 10);
        }
      }
      // Two passes re-run every point of the sweep: at least twice the test runs.
      EXPECT_GE(passes.runs, 2 * one.runs);
      EXPECT_GT(passes.busyPs, one.busyPs);
    }
  }
}

// The pool grid is taken once, by the first sweep that outgrows the stack grid, and
// reused by every later sweep of the run; a refused request is asked again next time.
TEST(SweepGrid, ThePoolBlockIsTakenOnceForTheRun) {
  SweepContext s(kBoards[0], 7);
  std::vector<UINT32> sizes;
  s.t.harness.onCoreEvent = [&](const sim::PeiCore::Event& e) {
    if (e.kind == sim::PeiCore::EventKind::PoolAllocated) sizes.push_back(e.value);
  };
  s.Sweep(0);  // one row: 31 cells per lane, every lane fits the stack grid
  EXPECT_TRUE(sizes.empty());
  EXPECT_EQ(s.t->Inputs.SweepGrid, nullptr);

  s.t.harness.core().FailAllocation(1);
  SweepThreeRows(s);
  EXPECT_TRUE(sizes.empty()) << "refused";
  for (UINT8 ch = 0; ch < 2; ++ch)
    for (UINT8 b = 0; b < 8; ++b) EXPECT_EQ(s.ChosenOdt(ch, b), Optimum(7, ch, b));

  SweepThreeRows(s);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], 4u * 255 * 18 * 2) << "four rows of 255 points for every lane";
  VOID* const grid = s.t->Inputs.SweepGrid;
  EXPECT_NE(grid, nullptr);
  SweepThreeRows(s);
  s.Sweep(0);
  SweepThreeRows(s);
  EXPECT_EQ(sizes.size(), 1u);
  EXPECT_EQ(s.t->Inputs.SweepGrid, grid);
  for (UINT8 ch = 0; ch < 2; ++ch)
    for (UINT8 b = 0; b < 8; ++b) EXPECT_EQ(s.ChosenOdt(ch, b), Optimum(7, ch, b));
}

}  // namespace
