/*
 * Centres the read strobe or write DQ timing by measuring each lane's timing edges at several
 * reference voltages and moving the delay to the weighted mean of the eye centres.
 * MeasureVrefEyeHeight supplies the heights that scale the voltage points and weight them.
 * CenterTimingAtVrefPoints takes one rank number at a time on the requested channels together: it
 * moves the reference, measures, accumulates, shifts the stored delays, and can then repeat the
 * measurement for single bits. The margin table carries starting edges from one search to the
 * next, and the reference returns to offset 0 at the end.
 */
#include "memory/training/vref_point_centering.h"

#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mem_utils.h"
#include "memory/core/test_engine.h"
#include "memory/core/test_engine_regs.h"
#include "memory/training/ddr_io.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_search.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"

namespace {

// Offsets on a scale where 24 is the half-height of the eye, so the outermost points sit at three
// quarters of it. Point 0 must stay first, since its eye width weights the later points, and the
// negative points must precede the positive ones because the search edges are restored once, at
// the change of sign.
constexpr INT32 kPoint[kVrefPointCount] = {0, -6, -12, -18, 6, 12, 18};
// Both weight rows add up to 12 over the seven points, and this row gives 6 for point 0 alone;
// sumW0 and sumW1 repeat these totals, so a changed weight needs a changed total.
constexpr INT32 kCentreWeight[kVrefPointCount] = {6, 2, 1, 0, 2, 1, 0};  // W0
constexpr INT32 kOuterWeight[kVrefPointCount] = {0, 1, 2, 3, 1, 2, 3};   // W1
constexpr UINT8 kLaneMap[kByteLaneCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr UINT8 kPointsPattern = 14;
constexpr UINT8 kTimingLimit = 31;
constexpr UINT8 kWriteVrefLimitDdr4 = 36, kVrefLimit = 63;
constexpr UINT32 kPerBitNeutral = 0x88888888;
constexpr UINT32 kPerBitNeutralMargin = 8;
constexpr INT32 kPerBitCentre = 16;  // low + high of a bit centred at nibble 8
constexpr INT32 kPerBitMax = 15;
constexpr UINT32 kErrorControlPerBit = 0xFFFF3001;
constexpr UINT32 kErrorControlNormal = 0xFFFF0001;
constexpr UINT8 kErrorMaskEven = 0x55, kErrorMaskAll = 0xFF;
constexpr INT32 kStrobeMax = 63, kDelayMax = 511;

UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
INT32 Sign(INT32 v) {
  return v < 0 ? -1 : (v > 0 ? 1 : 0);
}
UINT32 ChannelReg(UINT32 reg, UINT8 ch) {
  return reg + kMcChannelStride * ch;
}
// Margin cells are unsigned, so a shift larger than an edge has to stop at 0 instead of wrapping
// to a huge margin.
UINT32 Floor0(INT32 v) {
  return v < 0 ? 0u : static_cast<UINT32>(v);
}

// Settings of one centring run, fixed before the rank loop. perDevice marks DDR4 writes, where
// rank and lane are passed as bit masks instead of indexes.
struct Engine {
  MemoryInitContext* ctx;
  MarginTable* table;
  UINT8 timing, reference, perBitParam;
  bool read, perDevice, ownLaneOffsets;
  UINT8 points;
  INT32 sumW0, sumW1;
  UINT8 lanes;
};

// Moves the reference of every tested lane (or channel) to point n. The read
// reference shares register 0x7C with the timing: its offset is kept in the lane's
// image so that the timing probes keep it. The write reference is moved without a
// shadow update, so points do not add up.
void ApplyPoint(const Engine& e, UINT8 tested, UINT8 r, UINT8 n, const LaneHeights half) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(tested, ch)) continue;
    // Channels ahead of the last tested one skip the settling wait; the wait of the last channel
    // then covers them too.
    const UINT8 noWait = (tested >> (ch + 1)) != 0 ? 1 : 0;
    const UINT8 lastLane = e.ownLaneOffsets ? e.lanes : 1;
    for (UINT8 b = 0; b < lastLane; ++b) {
      // The point is scaled to the measured eye: half-height 24 leaves -18 as it is, half-height
      // 12 gives -18 * 12 / 24 = -9.
      const INT32 offset = kPoint[n] * half[ch][b] / kMaxVrefHalfHeight;
      const UINT8 rankArg = e.perDevice ? static_cast<UINT8>(1u << r) : r;
      const UINT16 byte = e.perDevice ? static_cast<UINT16>(1u << b) : b;
      SetMarginParamOffset(e.ctx, e.reference, offset, 0, 0, ch, rankArg, byte, 0, e.read ? 1 : 0,
                           noWait, RankSelFromArgument);
    }
  }
}

// A wide timing eye favours the outer points, a tall voltage eye the centre. With eye0 30 and
// height 40, point 0 weighs 240, points 6, 12 and 18 weigh 110, 100 and 90, and all seven add up
// to 12 * (30 + 40) = 840.
INT32 PointWeight(INT32 eye0, INT32 height, UINT8 n) {
  return eye0 * kOuterWeight[n] + height * kCentreWeight[n];
}

StepStatus FinalReset(const Engine& e) {
  return SetMarginParamOffset(e.ctx, e.reference, 0, 0, 1, 0, 0, e.perDevice ? kNoSingleByte : 0, 0,
                              0, 0, RankSelFromTestedIndex);
}

// Read reference points leave their offsets in these images, so they are cleared before a rank is
// measured and again after its lanes are moved; a leftover would carry over into later probes.
void ZeroOffsetImages(MemoryInitContext* ctx, UINT8 ch) {
  for (UINT8 b = 0; b < kByteLaneCount; ++b) ChannelRecord(ctx, ch).ByteOffsetImage[b] = 0;
}

void SetErrorBitMask(MemoryInitContext* ctx, UINT8 tested, UINT8 mask) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (InMask(tested, ch)) WriteMcReg8(ctx, ChannelReg(kTeErrorBitMask, ch), mask);
  }
}

void SetErrorControl(MemoryInitContext* ctx, UINT8 tested, UINT32 value) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (InMask(tested, ch)) WriteMcReg32(ctx, ChannelReg(kTeErrorControl, ch), value);
  }
}

// Without full, height 1 makes the weight of point 0 and the divisor both 6, so the weighting
// cancels out. With full, measured heights replace the defaults; if that measurement fails, height
// 0 drops the centre weights and the eye width alone weights the outer points.
void Heights(const Engine& e, UINT8 tested, UINT8 r, bool full, LaneHeights height,
             LaneHeights half) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    for (UINT8 b = 0; b < kByteLaneCount; ++b) {
      height[ch][b] = full ? 0 : 1;
      half[ch][b] = full ? kMaxVrefHalfHeight : 1;
    }
  }
  if (!full) return;
  UINT32 counters[kMarginEdgeCaseCount] = {};
  LaneHeights h = {}, hh = {};
  if (MeasureVrefEyeHeight(e.ctx, tested, r, e.reference, 0, kLaneMap, h, hh, counters) !=
      StepSuccess) {
    return;  // the full half-height is used
  }
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    for (UINT8 b = 0; b < kByteLaneCount; ++b) height[ch][b] = h[ch][b], half[ch][b] = hh[ch][b];
  }
}

// Moves the lane's timing by R and every point's result with it.
void MoveTiming(const Engine& e, UINT8 ch, UINT8 r, UINT8 b, INT32 shift, UINT8 pass, bool split) {
  ChannelOutputRecord& rec = ChannelRecord(e.ctx, ch);
  if (!e.read) {
    rec.WriteDqDelay[r][b] =
        static_cast<UINT16>(ClampInt(rec.WriteDqDelay[r][b] + shift, 0, kDelayMax));
    WriteTxRankRegisterAndUpdate(e.ctx, ch, r, b, TxFieldNone, 0);
    return;
  }
  // With a split strobe, pass 0 moves strobe A and pass 1 moves strobe B; otherwise the single
  // pass moves both by the same shift.
  if (pass == 0) {
    rec.ReadStrobeDelayA[r][b] =
        static_cast<UINT8>(ClampInt(rec.ReadStrobeDelayA[r][b] + shift, 0, kStrobeMax));
  }
  if (!split || pass == 1) {
    rec.ReadStrobeDelayB[r][b] =
        static_cast<UINT8>(ClampInt(rec.ReadStrobeDelayB[r][b] + shift, 0, kStrobeMax));
  }
  WriteRxRankRegisterAndUpdate(e.ctx, ch, r, b, RxFieldNone, 0);
}

}  // namespace

// Cells count tenths of a step, so Low 180 and High 150 give height 33 and half-height 16.
// Channels outside chMask and lanes beyond the lane count are not written, and a failed
// measurement writes nothing, so callers that read those entries must preset them.
StepStatus MeasureVrefEyeHeight(MemoryInitContext* ctx, UINT8 chMask, UINT8 rank, UINT8 param,
                                UINT32, const UINT8* laneMap, LaneHeights heights,
                                LaneHeights halfHeights, UINT32* counters) {
  const bool ddr4Write = param == WriteVref && ctx->Outputs.MemoryType == Ddr4;
  const UINT8 limit = ddr4Write ? kWriteVrefLimitDdr4 : kVrefLimit;
  MarginTable* table = &ctx->Outputs.Margins;
  StepStatus s = ReduceMarginsOverRanks(ctx, table, param, rank, static_cast<UINT8>(1u << rank));
  if (s != StepSuccess) return s;
  // The DDR4 write reference takes the rank as a mask, the others as an index; the result is read
  // back by index in both cases.
  const UINT8 rankArg = ddr4Write ? static_cast<UINT8>(1u << rank) : rank;
  s = MeasureByteMargins(ctx, table, chMask, rankArg, rankArg, param, 0, laneMap, 1, limit, 0,
                         counters);
  if (s != StepSuccess) return s;
  const UINT8 slot = GetMarginTableSlot(param);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(chMask, ch)) continue;
    INT32 smallest = kMaxVrefHalfHeight;
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      const MarginCell& c = MarginCellAt(table, slot, rank & 3, ch, b);
      heights[ch][b] = static_cast<INT32>((c.Low + c.High) / 10);
      const INT32 half = heights[ch][b] / 2;
      halfHeights[ch][b] = half < kMaxVrefHalfHeight ? half : kMaxVrefHalfHeight;
      smallest = halfHeights[ch][b] < smallest ? halfHeights[ch][b] : smallest;
    }
    // One write reference for the channel (or rank): every lane takes the narrowest.
    if (param == WriteVref) {
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) halfHeights[ch][b] = smallest;
    }
  }
  return StepSuccess;
}

// Any other parameter is refused before the hardware is touched. A lane with neither a timing eye
// nor a reference eye ends the run with StepFailed, and lanes moved before it keep their new
// delays.
StepStatus CenterTimingAtVrefPoints(MemoryInitContext* ctx, MarginTable* table, UINT8 chMask,
                                    UINT8 timingParam, UINT8 perBit, UINT8 strobeSplit,
                                    UINT8 resetPerBit, UINT8 loops, UINT8 full) {
  if (timingParam != ReadTiming && timingParam != WriteTiming) return StepBadRequest;
  Engine e{};
  e.ctx = ctx;
  e.table = table;
  e.timing = timingParam;
  e.read = timingParam == ReadTiming;
  e.reference = e.read ? ReadVref : WriteVref;
  e.perBitParam = e.read ? ReadBitDeskew : WriteBitDeskew;
  e.perDevice = !e.read && ctx->Outputs.MemoryType == Ddr4;
  // When this is false the channel has one write reference, which ApplyPoint then sets once
  // instead of once per lane.
  e.ownLaneOffsets = e.read || e.perDevice;
  e.points = full ? kVrefPointCount : 1;
  e.sumW0 = full ? 12 : 6;
  e.sumW1 = full ? 12 : 0;
  e.lanes = LaneCount(ctx);
  const bool split = strobeSplit != 0 && e.read;
  const UINT8 passes = split ? 2 : 1;
  const UINT8 slot = GetMarginTableSlot(timingParam);

  SetupBasicWriteReadTest(ctx, chMask, loops > 1 ? loops - 1 : 0, 0);
  ctx->Outputs.TestPatternId = kPointsPattern;

  // tested collects the requested channels that have this rank, and the rest of the loop body uses
  // it in place of chMask.
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    UINT8 tested = 0;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch) || !IsChannelPresent(&ctx->Outputs, ch)) continue;
      if (SetTestEngineRanks(ctx, ch, static_cast<UINT8>(1u << r)) == 0) continue;
      tested |= static_cast<UINT8>(1u << ch);
      ZeroOffsetImages(ctx, ch);
    }
    if (tested == 0) continue;
    if (resetPerBit) {
      SetMarginParamOffset(ctx, e.perBitParam, static_cast<INT32>(kPerBitNeutral), 0, 1, 0, r, 0, 0,
                           1, 0, RankSelFromArgument);
    }
    LaneHeights height, half;
    Heights(e, tested, r, full != 0, height, half);
    ReduceMarginsOverRanks(ctx, table, timingParam, r, static_cast<UINT8>(1u << r));

    // eye0 and result outlive the pass loop: the per-bit stage works with what the last pass left
    // in them.
    INT32 eye0[kChannelCount][kByteLaneCount] = {};
    MarginCell result[kVrefPointCount][kChannelCount][kByteLaneCount] = {};
    for (UINT8 pass = 0; pass < passes; ++pass) {
      // Pass 0 counts errors on the even bits (0x55) and pass 1 on the odd bits (0xAA), so each
      // strobe is centred on its own half of the bits.
      if (split) SetErrorBitMask(ctx, tested, static_cast<UINT8>((kErrorMaskEven << pass) & 0xFF));
      INT32 sum[kChannelCount][kByteLaneCount] = {};
      for (UINT8 n = 0; n < e.points; ++n) {
        ApplyPoint(e, tested, r, n, half);
        UINT32 counters[kMarginEdgeCaseCount] = {};
        MeasureByteMargins(ctx, table, tested, r, r, timingParam, 0, kLaneMap, 1, kTimingLimit, 0,
                           counters);
        for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
          if (!InMask(tested, ch)) continue;
          for (UINT8 b = 0; b < e.lanes; ++b) {
            MarginCell& cell = MarginCellAt(table, slot, r, ch, b);
            if (n == 0) {
              sum[ch][b] = 0;
              eye0[ch][b] = static_cast<INT32>((cell.Low + cell.High) / 10);
            }
            const INT32 w = PointWeight(eye0[ch][b], height[ch][b], n);
            // High minus Low is twice the distance from the present setting to the eye centre, in
            // tenths of a step, hence the factor 20 in the divisor below.
            sum[ch][b] += (static_cast<INT32>(cell.High) - static_cast<INT32>(cell.Low)) * w;
            result[n][ch][b] = cell;
          }
        }
        // The positive points' searches start from the point-0 edges.
        if (n + 1 < e.points && kPoint[n] < 0 && kPoint[n + 1] > 0) {
          for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
            if (!InMask(tested, ch)) continue;
            for (UINT8 b = 0; b < e.lanes; ++b)
              MarginCellAt(table, slot, r, ch, b) = result[0][ch][b];
          }
        }
      }
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!InMask(tested, ch)) continue;
        for (UINT8 b = 0; b < e.lanes; ++b) {
          // The total of the weights used above: 12 * (eye0 + height) with seven points. With one
          // point height is 1, so the total is 6 and cannot be 0.
          const INT32 d = eye0[ch][b] * e.sumW1 + height[ch][b] * e.sumW0;
          if (d == 0) {
            // No timing eye and no reference eye: stop, with the reference and the error
            // mask back where the other engines expect them.
            if (split) SetErrorBitMask(ctx, tested, kErrorMaskAll);
            FinalReset(e);
            return StepFailed;
          }
          // Weighted mean, rounded half away from zero. One point with Low 100 and High 140 gives
          // sum 40 * 6 = 240 and d 6, so the shift is (240 + 60) / 120 = 2.
          const INT32 shift = (sum[ch][b] + Sign(sum[ch][b]) * 10 * d) / (20 * d);
          MoveTiming(e, ch, r, b, shift, pass, split);
          // The edges are measured from the delay, so they move with it: after a shift of 2, Low
          // 100 and High 140 both become 120.
          for (UINT8 n = 0; n < e.points; ++n) {
            MarginCell& p = result[n][ch][b];
            p.Low = Floor0(static_cast<INT32>(p.Low) + 10 * shift);
            p.High = Floor0(static_cast<INT32>(p.High) - 10 * shift);
          }
          // Leaves the point-0 margins in the table instead of those of the last reference point.
          MarginCellAt(table, slot, r, ch, b) = result[0][ch][b];
        }
        ZeroOffsetImages(ctx, ch);
      }
    }
    // The error-bit mask counts every bit again for the tests that follow.
    if (split) SetErrorBitMask(ctx, tested, kErrorMaskAll);
    if (!perBit) continue;
    // Per-bit stage: each bit's per-bit delay to the weighted centre of its own eye.
    Heights(e, tested, r, full != 0, height, half);
    SetErrorControl(ctx, tested, kErrorControlPerBit);
    INT32 acc[kChannelCount][kByteLaneCount][kBitsPerLane] = {};
    for (UINT8 n = 0; n < e.points; ++n) {
      ApplyPoint(e, tested, r, n, half);
      PerBitMarginArray margins;
      // Both edges start at 8, so a bit left there adds 8 + 8 - 16 = 0 to its sum.
      for (auto& c : margins) {
        for (auto& l : c) {
          for (auto& k : l) k[0] = k[1] = kPerBitNeutralMargin;
        }
      }
      ctx->Outputs.TestLoopShift = 1;
      MeasurePerBitMargins(ctx, tested, r, margins, result[n], e.perBitParam);
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!InMask(tested, ch)) continue;
        for (UINT8 b = 0; b < e.lanes; ++b) {
          const INT32 w = PointWeight(eye0[ch][b], height[ch][b], n);
          for (unsigned k = 0; k < kBitsPerLane; ++k) {
            acc[ch][b][k] += w * (static_cast<INT32>(margins[ch][b][k][0]) +
                                  static_cast<INT32>(margins[ch][b][k][1]) - kPerBitCentre);
          }
        }
      }
    }
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(tested, ch)) continue;
      WriteMcReg32(ctx, ChannelReg(kTeErrorControl, ch), kErrorControlNormal);
      ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
      PerBitResults& cells = e.read ? rec.ReadBitResults : rec.WriteBitResults;
      for (UINT8 b = 0; b < e.lanes; ++b) {
        INT32 d = eye0[ch][b] * e.sumW1 + height[ch][b] * e.sumW0;
        // A zero total means eye0 and height are both 0, which made each weight 0 too; with d at 1
        // the move is 0 and the bit keeps its setting.
        if (d == 0) d = 1;
        UINT32 value = 0;
        for (unsigned k = 0; k < kBitsPerLane; ++k) {
          const INT32 a = acc[ch][b][k];
          // The sum holds twice the distance to the centre, hence 2 * d. One point with edges 5
          // and 15 gives a = 6 * 4 = 24 and d = 6, a move of (24 + 6) / 12 = 2, from 8 to 10.
          const INT32 moved = cells[r][b][k].Setting + (a + Sign(a) * d) / (2 * d);
          const INT32 setting = ClampInt(moved, 0, kPerBitMax);
          cells[r][b][k].Setting = static_cast<UINT8>(setting);
          // Bit k goes into nibble k, so one call sets the whole lane.
          value |= static_cast<UINT32>(setting) << (4 * k);
        }
        SetMarginParamOffset(ctx, e.perBitParam, static_cast<INT32>(value), 0, 0, ch, r, b, 0, 0, 0,
                             RankSelFromArgument);
      }
      ZeroOffsetImages(ctx, ch);
    }
    SetErrorControl(ctx, tested, kErrorControlPerBit);
    SetErrorControl(ctx, tested, kErrorControlNormal);
  }
  if (e.read) ResetDdrIo(ctx);
  return FinalReset(e);
}
