// Timing centred on the two-dimensional eye: the read strobe or write DQ timing of
// every rank and byte lane is set to a weighted average of the eye centres measured at
// up to seven reference-voltage points across the voltage eye, optionally followed by
// the same for every DQ bit's per-bit delay.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

constexpr unsigned kVrefPointCount = 7;
constexpr INT32 kMaxVrefHalfHeight = 24;

typedef INT32 LaneHeights[kChannelCount][kByteLaneCount];

// Reference-voltage eye of one rank (param ReadVref or WriteVref): heights in steps
// and half-heights capped at 24 (the channel's smallest for WriteVref).
StepStatus MeasureVrefEyeHeight(MemoryInitContext* ctx, UINT8 chMask, UINT8 rank, UINT8 param,
                                UINT32 reserved, const UINT8* laneMap, LaneHeights heights,
                                LaneHeights halfHeights, UINT32* counters);
// timingParam 1 (ReadTiming) or 2 (WriteTiming); full: the seven points, else point 0.
StepStatus CenterTimingAtVrefPoints(MemoryInitContext* ctx, MarginTable* table, UINT8 chMask,
                                    UINT8 timingParam, UINT8 perBit, UINT8 strobeSplit,
                                    UINT8 resetPerBit, UINT8 loops, UINT8 full);
