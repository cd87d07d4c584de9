#include "memory/training/write_centering.h"

#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/timing_registers.h"
#include "memory/training/centering.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "memory/training/vref_point_centering.h"
#include "memory/training/vref_setters.h"

namespace {

constexpr UINT8 kWriteSide = 2;
constexpr UINT8 kCenteringLoops = 10;
constexpr UINT8 kVrefPointLoops = 15;
constexpr UINT32 kTurnaroundWidening = 8;
constexpr UINT32 kUnsetMargin = 0xFFFFFFFF;
// The two-dimensional search: the reference grid (standard profile, finer otherwise)
// and the rank pairs, one DIMM each.
constexpr INT8 kVrefDqSweepReach = 12, kGeneratorSweepReach = 24;
constexpr UINT8 kVrefDqSweepStep = 3, kGeneratorSweepStep = 6;
constexpr UINT8 kVrefDqFineStep = 1, kGeneratorFineStep = 2;
constexpr UINT8 kRankPairs[2] = {0x3, 0xC};

bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
bool IsType(const MemoryInitContext* ctx, MemoryType type) {
  return ctx->Outputs.MemoryType == type;
}
INT32 Positive(UINT32 v) {
  return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<INT32>(v);
}
UINT32 TurnaroundImage(const MemoryInitContext* ctx, UINT8 ch) {
  return ctx->RegisterShadowPtr->ChannelBlocks[ch].TimingImages[TimingImageTurnaroundFirst];
}

// The field + 8, held at the field's largest value: a turnaround that wrapped past
// the top of its field would end up shorter than the programmed one.
UINT32 Widened(RegField f, UINT32 image) {
  const UINT32 top = f.Mask() >> f.low;
  const UINT32 v = f.Get(image) + kTurnaroundWidening;
  return f.Put(image, v < top ? v : top);
}

// The read-to-read turnarounds (same rank, same rank in another bank group) of every
// present channel widened for the duration of a write sweep, so that the test's
// back-to-back reads of the written data never collide on the bus.
void WidenReadTurnarounds(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(ctx->Outputs.ChannelsPresentMask, ch)) continue;
    const UINT32 image = TurnaroundImage(ctx, ch);
    WriteMcReg32(ctx, kMcTurnaroundRR + kMcChannelStride * ch,
                 Widened(kTurnaroundSameRankOtherGroup, Widened(kTurnaroundSameRank, image)));
  }
}

void RestoreReadTurnarounds(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(ctx->Outputs.ChannelsPresentMask, ch)) continue;
    WriteMcReg32(ctx, kMcTurnaroundRR + kMcChannelStride * ch, TurnaroundImage(ctx, ch));
  }
}

// LPDDR3 has one write reference per channel: it goes to the middle of the window
// that the channel's lanes share. A lane whose window lies entirely above (flag 0) or
// below (flag 1) offset 0 gives the near edge from its far side of 0.
void CentreChannelGenerators(MemoryInitContext* ctx) {
  const MarginTable* table = &ctx->Outputs.Margins;
  const UINT8 slot = GetMarginTableSlot(WriteVref);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(ctx->Outputs.ChannelsPresentMask, ch)) continue;
    const UINT8 ranks = ChannelRecord(ctx, ch).RankPresentMask;
    bool above = false, below = false;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(ranks, r)) continue;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        above |= ctx->Outputs.WriteVrefWindowFlags[r][ch][b][0] != 0;
        below |= ctx->Outputs.WriteVrefWindowFlags[r][ch][b][1] != 0;
      }
    }
    UINT32 high = below ? 0 : kUnsetMargin;
    UINT32 low = above ? 0 : kUnsetMargin;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(ranks, r)) continue;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        const MarginCell& c = table->Cells[slot][r][ch][b];
        if (below) {
          if (ctx->Outputs.WriteVrefWindowFlags[r][ch][b][1] != 0 && c.High > high) high = c.High;
        } else if (c.High < high) {
          high = c.High;
        }
        if (above) {
          if (ctx->Outputs.WriteVrefWindowFlags[r][ch][b][0] != 0 && c.Low > low) low = c.Low;
        } else if (c.Low < low) {
          low = c.Low;
        }
      }
    }
    // A channel without a measured lane keeps its reference.
    if (high == kUnsetMargin || low == kUnsetMargin) continue;
    // Halves and differences in unsigned 32 bits: no sum of two margins can wrap.
    const UINT32 halfSum = high / 2 + low / 2 + (high & low & 1);
    INT32 c;
    if (above) {
      c = Positive(halfSum);
    } else if (below) {
      c = -Positive(halfSum);
    } else {
      c = high >= low ? Positive((high - low) / 2) : -Positive((low - high) / 2);
    }
    SetVrefOffset(ctx, ch, 1, c / 10, 0, 0, 0, 0);
  }
}

}  // namespace

StepStatus CenterWriteTiming(MemoryInitContext* ctx) {
  const bool widen = !IsType(ctx, Lpddr3);
  if (widen) WidenReadTurnarounds(ctx);
  const StepStatus status = CenterParamByOffsetSweep(ctx, ctx->Outputs.ChannelsPresentMask,
                                                     WriteTiming, 1, kCenteringLoops, 0, 0);
  if (widen) RestoreReadTurnarounds(ctx);
  return status;
}

StepStatus CenterWriteVref(MemoryInitContext* ctx) {
  if (IsType(ctx, Ddr3)) return StepModuleUnsupported;
  const bool ddr4 = IsType(ctx, Ddr4);
  if (ddr4) WidenReadTurnarounds(ctx);
  const StepStatus status = CenterParamByOffsetSweep(ctx, ctx->Outputs.ChannelsPresentMask,
                                                     WriteVref, 0, kCenteringLoops, 0, 0);
  if (ddr4) RestoreReadTurnarounds(ctx);
  if (IsType(ctx, Lpddr3)) CentreChannelGenerators(ctx);
  return status;
}

StepStatus CenterWriteTimingAtVrefPoints(MemoryInitContext* ctx) {
  MarginTable* table = &ctx->Outputs.Margins;
  const UINT8 chMask = ctx->Outputs.ChannelsPresentMask;
  // Per-bit deskew first, at the trained reference alone.
  const StepStatus first =
      CenterTimingAtVrefPoints(ctx, table, chMask, WriteTiming, 1, 0, 1, kVrefPointLoops, 0);
  if (first != StepSuccess) return first;
  if (IsType(ctx, Ddr3)) ApplyWideEyeTimingShift(ctx, table, kWriteSide);
  return CenterTimingAtVrefPoints(ctx, table, chMask, WriteTiming, 0, 0, 0, kVrefPointLoops, 1);
}

StepStatus SweepWriteVref(MemoryInitContext* ctx) {
  const bool ddr4 = IsType(ctx, Ddr4);
  const bool widen = !IsType(ctx, Lpddr3);
  const bool standard = ctx->Inputs.Config.Profile == ProfileStandardSpd;
  const INT8 reach = ddr4 ? kVrefDqSweepReach : kGeneratorSweepReach;
  const UINT8 step = standard ? (ddr4 ? kVrefDqSweepStep : kGeneratorSweepStep)
                              : (ddr4 ? kVrefDqFineStep : kGeneratorFineStep);
  if (widen) WidenReadTurnarounds(ctx);
  StepStatus status = StepSuccess;
  for (UINT8 pair : kRankPairs) {
    const UINT8 ranks = pair & ctx->Outputs.RanksPresentMask;
    if (ranks == 0) continue;
    const StepStatus s =
        SweepSecondaryRecenterPrimary(ctx, ctx->Outputs.ChannelsPresentMask, ranks, WriteTiming,
                                      WriteVref, static_cast<INT8>(-reach), reach, step, 0, 0, 0);
    // Both pairs are trained; a failure of the first is not hidden by the second.
    if (status == StepSuccess) status = s;
  }
  if (widen) RestoreReadTurnarounds(ctx);
  return status;
}

StepStatus SweepWriteVrefStep(MemoryInitContext* ctx) {
  return SweepWriteVref(ctx);
}
