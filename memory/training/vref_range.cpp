/*
 * Brings DDR4 VrefDQ settings that straddle both ranges into a single range per channel. The first
 * loop finds the lowest and highest stored device offset of a channel and, if one of its ranks
 * mixes ranges, stores the chosen range in the register shadow. The second loop applies offset 0
 * to each present device so that its stored value is encoded again, which is why the choice has to
 * be stored first.
 */
#include "memory/training/vref_range.h"

#include "memory/core/dram_commands.h"
#include "memory/training/margin_param.h"
#include "memory/training/vref_setters.h"

namespace {

const ModeRegisterImage* RankImage(MemoryInitContext* ctx, UINT8 ch, UINT8 rank) {
  return &ChannelOut(ctx, ch).Dimms[rank / 2].ModeRegisters[rank & 1];
}

UINT8 LaneCount(MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}

}  // namespace

StepStatus SelectVrefDqRange(MemoryInitContext* ctx) {
  bool anyMixed = false;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    // The limits start reversed, so device values pull them inward to the real span.
    INT32 lo = kVrefDqRange1High, hi = kVrefDqRange2Low;
    bool mixed = false;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if ((RankPresent(ctx, ch) & (1u << r)) == 0) continue;
      const ModeRegisterImage* image = RankImage(ctx, ch, r);
      UINT8 range2 = 0;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        const INT32 v = DecodeVrefDqValue(image->VrefDqPerDevice[b] & kVrefDqFieldBits);
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        if ((image->VrefDqPerDevice[b] & kVrefDqRange2Bit) != 0) ++range2;
      }
      if (range2 != 0 && range2 != LaneCount(ctx)) mixed = true;
    }
    if (!mixed) continue;
    anyMixed = true;
    UINT8 range;
    if (hi > kVrefDqRange2High && lo > -14) {
      range = 1;
    } else if (hi <= kVrefDqRange2High && lo <= -14) {
      range = 2;
    } else if (hi <= kVrefDqRange2High) {
      range = 1;  // both fit: the range the DRAM starts in
    } else {
      // Neither fits: the range that clips the devices least.
      range = (hi - kVrefDqRange2High) < (-14 - lo) ? 2 : 1;
    }
    // EncodeVrefDqValue reads this field and from then on keeps the channel's values in this
    // range.
    ctx->RegisterShadowPtr->ChannelBlocks[ch].Ddr4VrefDqRange = range;
  }
  if (!anyMixed) return StepSuccess;
  StepStatus s = SetMarginParamOffset(ctx, WriteVref, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if ((RankPresent(ctx, ch) & (1u << r)) == 0) continue;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        s = SetMarginParamOffset(ctx, WriteVref, 0, 0, 0, ch,
                                 static_cast<UINT8>(1u << r), static_cast<UINT16>(1u << b), 0, 1, 0,
                                 0);
      }
    }
  }
  return s;
}
