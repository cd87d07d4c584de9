// The margin searches: how far a parameter moves from its trained setting, on each
// side, before the test-pattern engine sees errors. The byte search takes every byte
// lane as its own unit, the channel search a whole channel (and measures the command
// reference), the per-bit search each DQ bit through its per-bit setting. Margins are
// left in tenths of a step.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Cases of InterpolateMarginEdge, counted in the caller's statistics array.
enum MarginEdgeCase : UINT8 {
  EdgeBothAbove = 0,
  EdgeCrossing = 1,
  EdgeBothBelow = 2,
  EdgeNoGrowth = 3,
};
constexpr UINT32 kMarginEdgeCaseCount = 4;
// The error figure (LinearToLogScale) that defines the edge.
constexpr UINT32 kMarginEdgeFigure = 7;
// No offset of any parameter reaches this: "no pass yet".
constexpr UINT8 kNoLastPass = 127;
// The reach of a search stays below the sentinel of the signed 8-bit difference.
constexpr UINT8 kMaxSearchReach = 125;

// [channel][lane][bit][side], low side first, in per-bit setting units 0..15.
typedef UINT32 PerBitMarginArray[kChannelCount][kByteLaneCount][kBitsPerLane][2];
// The cells of one rank of one margin-table slot.
typedef MarginCell RankMarginCells[kChannelCount][kByteLaneCount];

UINT32 InterpolateMarginEdge(UINT8 lastPass, UINT8 figureAtNext, UINT8 figureAfterNext,
                             UINT32 ignored, UINT32* counters);
// Rank 4 or above: every present rank.
UINT8 ClampOffsetToDelayRange(MemoryInitContext* ctx, UINT8 param, UINT8 channel, UINT8 rank,
                              UINT8 byte, UINT8 upward, UINT8 limit);
UINT8 ClampOffsetToVrefRange(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT32 ignored,
                             UINT8 param, UINT8 upward, UINT8 limit, UINT32 ignored2);

StepStatus MeasureByteMargins(MemoryInitContext* ctx, MarginTable* table, UINT8 chMask, UINT8 rank,
                              UINT8 clampRank, UINT8 param, UINT32 ignored, const UINT8* laneMap,
                              UINT8 interpolate, UINT8 limit, UINT32 ignored2, UINT32* counters);
// Note the rank arguments: clampRank before rank, the opposite of MeasureByteMargins.
StepStatus MeasureChannelMargins(MemoryInitContext* ctx, MarginTable* table, UINT8 chMask,
                                 UINT8 clampRank, UINT8 rank, UINT8 param, UINT32 ignored,
                                 UINT8 interpolate, UINT8 limit, UINT32 ignored2, UINT32* counters);
StepStatus MeasurePerBitMargins(MemoryInitContext* ctx, UINT8 chMask, UINT8 rank,
                                PerBitMarginArray perBitMargins, RankMarginCells byteMargins,
                                UINT8 param);
