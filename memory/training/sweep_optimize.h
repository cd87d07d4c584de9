// The sweep-and-optimize engine behind the electrical optimization steps: sweeps one
// or two electrical settings (IoParam) over a grid, measures the margins of the
// selected ranks at every point, filters the grid, adds a power estimate, chooses a
// point per channel and byte lane (channel-wide settings: per channel) and applies it
// with the images updated. With measureOnly it measures the current settings once and
// changes nothing.
//
// Callers take low and high from GetSweepLimit; the engine narrows them in place to
// the range the comp codes allow. Margins (MarginParam) are measured with the margin
// searches; the chosen point's margins land in the margin table (the lowest selected
// rank's cells, low = high = half the width).
#pragma once

#include "memory/core/memory_context.h"
#include "memory/training/sweep_choice.h"

#pragma pack(push, 1)
struct SweepResult {
  UINT16 BestPoint[kChannelCount][kByteLaneCount];  // 0xFFFF: nothing chosen
  UINT16 MinMargin[kSweepMaxMargins][kChannelCount];
  UINT8 MarginParamId[kSweepMaxMargins][kChannelCount];
  UINT8 MarginCount;
  UINT8 ParamCount;
  UINT8 Mode;
  INT8 Low[2];
  UINT8 Range[2];
};
#pragma pack(pop)
static_assert(sizeof(SweepResult) == 67);

// Test types that shorten the memory test: 14 halves its loops, 15 divides them by 8.
constexpr UINT8 kSweepTestShorter = 14, kSweepTestShortest = 15;

// weights: marginCount + 1 entries, the last the power weight (0: no power row).
// saturate: kSweepRows flags or null. shift: points to move the choice by (toward
// higher indices when positive) while the merit stays above 90 % of the chosen one.
void SweepAndOptimize(MemoryInitContext* ctx, SweepResult& result, UINT8 chMask, UINT8 rankMask,
                      const UINT8 params[2], UINT8 paramCount, UINT8 mode, const UINT8* margins,
                      UINT8 marginCount, const UINT8* weights, const UINT8* saturate, INT8 low[2],
                      INT8 high[2], UINT8 loopExponent, UINT8 measureOnly, UINT8 testType,
                      INT8 shift);
