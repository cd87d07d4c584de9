/*
 * Moves each byte's read reference to the middle of the voltage margins measured at one or three
 * read-timing offsets and, in per-rank mode, then shifts the single bits in the same way. A pass
 * of CenterReadVrefAtTimingPoints has a fixed order: set up the test, derive timing steps from the
 * stored read-timing margins, measure, average, move the reference, correct the margin cells.
 * PerBitStage takes the steps and corrected cells from the shared Work record, so it must follow
 * the byte stage. CenterReadVref chains such passes, while the two Sweep functions only choose
 * ranges for a shared search.
 */
#include "memory/training/read_vref_centering.h"

#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/test_engine.h"
#include "memory/core/test_engine_regs.h"
#include "memory/training/centering.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_search.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"

namespace {

constexpr unsigned kPointCount = 3;
// The centre must stay first: a single-point run uses only entry 0, and the margin table is given
// the cells of entry 0 at the end.
constexpr INT32 kPoints[kPointCount] = {0, -8, 8};
// The divisor s in CenterReadVrefAtTimingPoints (1 or 3) is the sum of the weights in use, so the
// two have to change together.
constexpr INT32 kWeights[kPointCount] = {1, 1, 1};
constexpr INT32 kMaxStep = 12;
// Eight 4-bit fields of 8, in the layout PerBitStage packs, which leaves each bit room to move
// both ways within 0 to 15.
constexpr UINT32 kPerBitNeutral = 0x88888888;
constexpr UINT32 kPerBitErrorControl = 0xFFFF3001;
constexpr UINT8 kErrorModeCount = 2;
constexpr UINT8 kByteMarginLimit = 63;
constexpr INT32 kReadVrefMin = -31, kReadVrefMax = 31;
constexpr UINT8 kLaneList[kByteLaneCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
INT32 Sign(INT32 v) {
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}
INT32 Clamp(INT32 v, INT32 lo, INT32 hi) {
  return v < lo ? lo : v > hi ? hi : v;
}
void ClearOffsetImage(ChannelOutputRecord& rec) {
  for (UINT8 b = 0; b < kByteLaneCount; ++b) rec.ByteOffsetImage[b] = 0;
}

// step and cells pass from the byte stage to the per-bit stage of the same pass. The sums need no
// clearing between passes, because point 0 assigns them and later points add.
struct Work {
  INT32 step[kChannelCount][kByteLaneCount];
  INT32 sum[kChannelCount][kByteLaneCount];
  RankMarginCells cells[kPointCount];
  INT32 bitSum[kChannelCount][kByteLaneCount][kBitsPerLane];
  PerBitMarginArray perBit;
};

// Each lane is offset by a share of its own step: a step of 9 at point -8 gives -72 / 12 = -6. The
// division truncates, so a step of 1 gives 0 at all three points.
void ProbeTiming(MemoryInitContext* ctx, const Work& w, UINT8 h, UINT8 q, unsigned g) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(h, ch)) continue;
    for (UINT8 b = 0; b < LaneCount(ctx); ++b)
      SetMarginParamOffset(ctx, ReadTiming, kPoints[g] * w.step[ch][b] / kMaxStep, 0, 0, ch, q, b,
                           0, 1, 0, RankSelFromArgument);
  }
}

void PerBitStage(MemoryInitContext* ctx, Work& w, UINT8 h, UINT8 q, unsigned points, INT32 s) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch)
    if (InMask(h, ch)) WriteMcReg32(ctx, kTeErrorControl + kMcChannelStride * ch, kPerBitErrorControl);
  const UINT8 savedShift = ctx->Outputs.TestLoopShift;
  for (unsigned g = 0; g < points; ++g) {
    ProbeTiming(ctx, w, h, q, g);
    // Both sides start from 8, which matches the 16 taken off below: a bit whose two results stay
    // at 8 adds nothing to its sum.
    for (UINT8 ch = 0; ch < kChannelCount; ++ch)
      for (UINT8 b = 0; b < kByteLaneCount; ++b)
        for (UINT8 k = 0; k < kBitsPerLane; ++k) w.perBit[ch][b][k][0] = w.perBit[ch][b][k][1] = 8;
    ctx->Outputs.TestLoopShift = 1;
    MeasurePerBitMargins(ctx, h, q, w.perBit, w.cells[g], ReadBitVref);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(h, ch)) continue;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b)
        for (UINT8 k = 0; k < kBitsPerLane; ++k) {
          const INT32 m = kWeights[g] * (static_cast<INT32>(w.perBit[ch][b][k][0]) +
                                         static_cast<INT32>(w.perBit[ch][b][k][1]) - 16);
          w.bitSum[ch][b][k] = g == 0 ? m : w.bitSum[ch][b][k] + m;
        }
    }
  }
  // The later measurements of the run use the loop count they were set up with.
  ctx->Outputs.TestLoopShift = savedShift;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(h, ch)) continue;
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      UINT32 word = 0;
      for (UINT8 k = 0; k < kBitsPerLane; ++k) {
        const INT32 sum = w.bitSum[ch][b][k];
        PerBitResultCell& cell = rec.ReadVrefBitResults[q][b][k];
        // Half of the averaged difference is added, rounded half away from zero. With one point
        // and results 11 and 8 the sum is 3, so (3 + 1) / 2 = 2 takes a setting of 8 to 10. The
        // clamp keeps the value inside the four bits it gets in word.
        const INT32 v = Clamp(cell.Setting + (sum + Sign(sum) * s) / (2 * s), 0, 15);
        cell.Setting = static_cast<UINT8>(v);
        word |= static_cast<UINT32>(v) << (4 * k);
      }
      SetMarginParamOffset(ctx, ReadBitVref, static_cast<INT32>(word), 0, 0, ch, q, b, 0, 1, 0,
                           RankSelFromArgument);
    }
    ClearOffsetImage(rec);
  }
}

}  // namespace

StepStatus CenterReadVrefAtTimingPoints(MemoryInitContext* ctx, MarginTable* table, UINT8 chMask,
                                        UINT32, UINT8 perRank, UINT8 resetBitVref, UINT8 loops,
                                        UINT8 allPoints) {
  Work w = {};
  const unsigned points = allPoints ? kPointCount : 1;
  const INT32 s = allPoints ? 3 : 1;
  const UINT8 timingSlot = GetMarginTableSlot(ReadTiming);
  const UINT8 vrefSlot = GetMarginTableSlot(ReadVref);
  const UINT8 passes = perRank ? kRanksPerChannel : 1;
  for (UINT8 pass = 0; pass < passes; ++pass) {
    const UINT8 q = perRank ? pass : 0;
    const UINT8 rankMask = perRank ? static_cast<UINT8>(1u << pass) : 0xF;
    // Every rank pass measures with the same error mode: the per-bit stage of the
    // previous rank leaves the engine stopping at the first failing line.
    SetupBasicWriteReadTest(ctx, chMask, loops, kErrorModeCount);
    if (resetBitVref)
      SetMarginParamOffset(ctx, ReadBitVref, static_cast<INT32>(kPerBitNeutral), 0, 1, 0, q, 0, 0,
                           1, 0, RankSelFromStartIndex);
    // h gathers what SetTestEngineRanks returns for the rank mask; a pass that ends up with no
    // channel is skipped before anything is measured.
    UINT8 h = 0;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      h |= SetTestEngineRanks(ctx, ch, rankMask);
    }
    for (UINT8 ch = 0; ch < kChannelCount; ++ch)
      if (InMask(h, ch)) ClearOffsetImage(ChannelRecord(ctx, ch));
    if (h == 0) continue;
    ReduceMarginsOverRanks(ctx, table, ReadTiming, 0, 0xF);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      for (UINT8 b = 0; b < kByteLaneCount; ++b) {
        INT32 step = 1;
        if (allPoints) {
          const MarginCell& c = MarginCellAt(table, timingSlot, 0, ch, b);
          // Margins count tenths of a step, so the sum of both sides over 20 is half the eye width
          // in steps: 90 and 110 give 10. A result of 0 or above kMaxStep is replaced by 12, so a
          // byte with an empty margin is still probed away from its centre.
          step = static_cast<INT32>((c.Low + c.High) / 20);
        }
        if (step == 0 || step > kMaxStep) step = kMaxStep;
        w.step[ch][b] = step;
      }
    }
    ReduceMarginsOverRanks(ctx, table, ReadVref, 0, 0xF);
    for (unsigned g = 0; g < points; ++g) {
      ProbeTiming(ctx, w, h, q, g);
      MeasureByteMargins(ctx, table, h, 0, 0xFF, ReadVref, 0, kLaneList, 1, kByteMarginLimit, 0,
                         nullptr);
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!InMask(h, ch)) continue;
        for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
          const MarginCell c = MarginCellAt(table, vrefSlot, 0, ch, b);
          // Every point is measured into the same table cell, so the result is copied out before
          // the next point replaces it.
          w.cells[g][ch][b] = c;
          const INT32 d =
              kWeights[g] * (static_cast<INT32>(c.High) - static_cast<INT32>(c.Low));
          w.sum[ch][b] = g == 0 ? d : w.sum[ch][b] + d;
        }
      }
    }
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(h, ch)) continue;
      ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        const INT32 sum = w.sum[ch][b];
        // One point with low 200 and high 260 gives a sum of 60 and v = 70 / 20 = 3 steps, where
        // 10 * s does the rounding. units is then 1 and the odd step is dropped.
        const INT32 v = (sum + Sign(sum) * 10 * s) / (20 * s);
        const INT32 units = v / 2;
        rec.ReadVref[b] = static_cast<INT8>(
            Clamp(static_cast<INT8>(rec.ReadVref[b] + units), kReadVrefMin, kReadVrefMax));
        // The reference is held once per byte, not per rank, so the registers of all present ranks
        // are updated. In per-rank mode a later rank starts from the reference the earlier one
        // left.
        for (UINT8 r = 0; r < kRanksPerChannel; ++r)
          if (InMask(rec.RankPresentMask, r)) WriteRxRankRegisterAndUpdate(ctx, ch, r, b, RxFieldNone, 0);
        // The reference moved by 2 x units offset steps (one field unit is two steps):
        // the cells are booked by that move, not by v.
        const INT32 moved = 10 * 2 * units;
        // Low gains what High loses: 200 and 260 with units 1 become 220 and 240. The floor of 0
        // stops a margin smaller than the move from wrapping in the unsigned cell.
        for (unsigned g = 0; g < points; ++g) {
          MarginCell& c = w.cells[g][ch][b];
          c.Low = static_cast<UINT32>(Clamp(static_cast<INT32>(c.Low) + moved, 0, 0x7FFFFFFF));
          c.High = static_cast<UINT32>(Clamp(static_cast<INT32>(c.High) - moved, 0, 0x7FFFFFFF));
        }
        // The table gets the corrected centre-point cell; after a three-point run it would
        // otherwise still hold the measurement at +8.
        MarginCellAt(table, vrefSlot, 0, ch, b) = w.cells[0][ch][b];
      }
      ClearOffsetImage(rec);
      SelectTrainingRank(ctx, ch, 1, q, RankSelFromArgument, 0, 1, 0);
    }
    if (perRank) PerBitStage(ctx, w, h, q, points, s);
  }
  // The last probe can leave a read-timing offset in place, so it is set back to zero here. The
  // status of this write is the only one the function returns.
  return SetMarginParamOffset(ctx, ReadTiming, 0, 0, 1, 0, 0, 0, 0, 1, 0, RankSelFromArgument);
}

StepStatus CenterReadVref(MemoryInitContext* ctx) {
  MarginTable* table = &ctx->Outputs.Margins;
  const UINT8 chMask = ctx->Outputs.ChannelsPresentMask;
  bool two = false;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch)
    if (InMask(chMask, ch) && ChannelRecord(ctx, ch).DimmCount >= 2) two = true;
  // The first call settles the bits rank by rank at the centre timing, from neutral settings. The
  // calls after it move only the byte reference, for all ranks together, and leave those bit
  // settings alone. A failure ends the chain at once.
  StepStatus s = CenterReadVrefAtTimingPoints(ctx, table, chMask, 0, 1, 1, 15, 0);
  if (s != StepSuccess) return s;
  if (ctx->Outputs.MemoryType == Ddr4 && two) {
    s = CenterReadVrefAtTimingPoints(ctx, table, chMask, 0, 0, 0, 10, 1);
    if (s != StepSuccess) return s;
  }
  return CenterReadVrefAtTimingPoints(ctx, table, chMask, 0, 0, 0, 15, 1);
}

StepStatus SweepReadVrefWithMpr(MemoryInitContext* ctx) {
  // The range depends on the processor class alone here, whereas SweepReadVref also requires DDR4
  // before it goes wide.
  const bool classA = ctx->Inputs.ProcessorClassA != 0;
  const bool standard = ctx->Inputs.Config.Profile == ProfileStandardSpd;
  return SweepSecondaryRecenterPrimary(ctx, ctx->Outputs.ChannelsPresentMask,
                                       ctx->Outputs.RanksPresentMask, ReadTiming, ReadVref,
                                       classA ? -12 : -32, classA ? 12 : 24, standard ? 4 : 1, 0,
                                       1, 0);
}

StepStatus SweepReadVref(MemoryInitContext* ctx) {
  const bool wide = ctx->Outputs.MemoryType == Ddr4 && ctx->Inputs.ProcessorClassA == 0;
  const bool standard = ctx->Inputs.Config.Profile == ProfileStandardSpd;
  // The wide range doubles the standard step, which keeps the sweeps about equally long: -32 to 24
  // by 8 is 7 intervals, -12 to 12 by 4 is 6.
  const UINT8 step = standard ? (wide ? 8 : 4) : 1;
  return SweepSecondaryRecenterPrimary(ctx, ctx->Outputs.ChannelsPresentMask,
                                       ctx->Outputs.RanksPresentMask, ReadTiming, ReadVref,
                                       wide ? -32 : -12, wide ? 24 : 12, step, 0, 0, 0);
}
