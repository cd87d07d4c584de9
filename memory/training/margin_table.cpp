/*
 * Combines measured margins stored per slot, rank, channel and lane, working in place on the
 * caller's table. The two reductions fold the selected ranks into a destination rank, either lane
 * by lane or into lane 0 alone, and then scale the result. Two further passes rescale coupled
 * parameters and shift margins by each device's own Vref setting. Absent channels are skipped
 * throughout, and the parameter picks the slot. Since results overwrite their input, repeating a
 * scaling or shifting pass applies it again.
 */
#include "memory/training/vref_setters.h"
#include "memory/training/margin_table.h"

#include "frame/stages_not_built.h"
#include "memory/core/mem_utils.h"
#include "memory/training/margin_param.h"

namespace {

bool IsCoupledParam(UINT8 param) {
  return param == ReadVrefDiagonal || param == WriteVrefDiagonal || param == ReadVrefDiamond ||
         param == WriteVrefDiamond;
}

// The scale a reduction applies (tenths), 0 for a parameter it does not take.
UINT32 ReductionScale(UINT8 param, bool dataOnly) {
  // Coupled parameters keep 7 tenths of the minimum. RescaleCoupledMargins later applies 15
  // tenths, which is not an exact inverse: 100 becomes 70, then 105.
  if (IsCoupledParam(param)) return 7;
  switch (param) {
    case ReadTiming:
    case WriteTiming:
    case ReadVref:
    case WriteVref:
      return 10;
    case ReceiveEnableOffset:
    case WriteLevelingTiming:
    case ReceiveEnable:
    case CommandTiming:
    case CommandVref:
      return dataOnly ? 0 : 10;
    default:
      return 0;
  }
}

UINT32 MinU32(UINT32 a, UINT32 b) {
  return a < b ? a : b;
}

// The two sides are minimised independently, so Low and High may come from different ranks or
// lanes. The old value of dst takes part, so a cell holding 0 stays 0.
void TakeMinimum(MarginCell& dst, const MarginCell& src) {
  dst.Low = MinU32(dst.Low, src.Low);
  dst.High = MinU32(dst.High, src.High);
}

// Multiplying before dividing keeps the precision; the remainder is dropped, so 95 at 7 tenths
// gives 66.
void Scale(MarginCell& cell, UINT32 tenths) {
  cell.Low = cell.Low * tenths / 10;
  cell.High = cell.High * tenths / 10;
}

UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}

UINT8 RanksOf(const MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask) {
  return rankMask & ctx->Outputs.Controller.Channels[channel].RankPresentMask & 0xF;
}

constexpr UINT8 kVrefDqBits = 0x7F;

}  // namespace

// Parameters that share a slot overwrite each other's margins. Anything not listed, including the
// coupled read parameters, lands in the read Vref slot.
UINT8 GetMarginTableSlot(UINT8 param) {
  switch (param) {
    case ReadTiming:
      return SlotReadTiming;
    case WriteVref:
    case WriteVrefDiagonal:
    case WriteVrefDiamond:
      return SlotWriteVref;
    case WriteTiming:
      return SlotWriteTiming;
    case ReceiveEnableOffset:
    case ReceiveEnable:
      return SlotReceiveEnable;
    case WriteLevelingTiming:
      return SlotWriteLeveling;
    case CommandTiming:
      return SlotCommandTiming;
    case CommandVref:
      return SlotCommandVref;
    default:
      return SlotReadVref;
  }
}

StepStatus ReduceMarginsOverRanks(MemoryInitContext* ctx, MarginTable* table, UINT8 param,
                                  UINT8 dstRank, UINT8 rankMask) {
  const UINT32 k = ReductionScale(param, false);
  if (k == 0) return StepBadRequest;
  const UINT8 slot = GetMarginTableSlot(param);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const UINT8 ranks = RanksOf(ctx, ch, rankMask);
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      // The destination joins the minimum even when dstRank is outside rankMask, so it must hold a
      // meaningful value beforehand.
      MarginCell& dst = MarginCellAt(table, slot, dstRank, ch, b);
      for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
        if (((ranks >> r) & 1) == 0) continue;
        TakeMinimum(dst, MarginCellAt(table, slot, r, ch, b));
      }
      // Runs even if no selected rank is present, in which case the old destination value is
      // scaled.
      Scale(dst, k);
    }
  }
  return StepSuccess;
}

// Takes rankMask before dstRank, the reverse of ReduceMarginsOverRanks; both are UINT8, so the
// compiler won't catch a swap.
StepStatus ReduceDataMarginsOverRanks(MemoryInitContext* ctx, MarginTable* table, UINT8 param,
                                      UINT8 rankMask, UINT8 dstRank) {
  const UINT32 k = ReductionScale(param, true);
  if (k == 0) return StepBadRequest;
  const UINT8 slot = GetMarginTableSlot(param);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const UINT8 ranks = RanksOf(ctx, ch, rankMask);
    // Only lane 0 of the destination receives the minimum over ranks and lanes; its other lanes
    // keep their values.
    MarginCell& dst = MarginCellAt(table, slot, dstRank, ch, 0);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (((ranks >> r) & 1) == 0) continue;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        TakeMinimum(dst, MarginCellAt(table, slot, r, ch, b));
      }
    }
    Scale(dst, k);
  }
  return StepSuccess;
}

void RescaleCoupledMargins(MemoryInitContext* ctx, MarginTable* table, UINT8 param, UINT8 rank) {
  if (!IsCoupledParam(param)) return;
  const UINT8 slot = GetMarginTableSlot(param);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) Scale(MarginCellAt(table, slot, rank, ch, b), 15);
  }
}

void AdjustMarginsByVref(MemoryInitContext* ctx, MarginTable* table, UINT8 param, UINT8 rankMask) {
  const UINT8 slot = GetMarginTableSlot(param);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const UINT8 ranks = RanksOf(ctx, ch, rankMask);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (((ranks >> r) & 1) == 0) continue;
      const ModeRegisterImage& mr = RankModeRegisters(ctx, ch, r);
      // Both settings are decoded before subtracting, so the difference is not one of raw register
      // codes.
      const INT32 rankOffset = DecodeVrefDqValue(static_cast<UINT8>(mr.MR6 & kVrefDqBits));
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        const INT32 device = DecodeVrefDqValue(mr.VrefDqPerDevice[b] & kVrefDqBits);
        // Times 10 matches the table's tenths. If the device decodes to 30 and the rank to 28, d
        // is 20: Low 150 becomes 170 and High 150 becomes 130, leaving the total width unchanged
        // unless a side is clamped at 0.
        const INT32 d = (device - rankOffset) * 10;
        MarginCell& cell = MarginCellAt(table, slot, r, ch, b);
        // Margins are unsigned in the table; the shift may take either side below 0.
        const INT32 low = static_cast<INT32>(cell.Low) + d;
        const INT32 high = static_cast<INT32>(cell.High) - d;
        cell.Low = low < 0 ? 0 : static_cast<UINT32>(low);
        cell.High = high < 0 ? 0 : static_cast<UINT32>(high);
      }
    }
  }
}

