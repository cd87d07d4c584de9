// Read reference-voltage centring: the per-byte receiver reference from its margins
// at up to three read-timing points, then each DQ bit's receiver offset from its own
// margins; and the two-dimensional read searches of the step table.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// perRank 1: each rank alone, each followed by the per-bit stage; 0: all ranks at once.
// allPoints 1: timing points {0, -8, +8} twelfths of the byte's read-timing step.
StepStatus CenterReadVrefAtTimingPoints(MemoryInitContext* ctx, MarginTable* table, UINT8 chMask,
                                        UINT32 ignored, UINT8 perRank, UINT8 resetBitVref,
                                        UINT8 loops, UINT8 allPoints);
StepStatus CenterReadVref(MemoryInitContext* ctx);
StepStatus SweepReadVrefWithMpr(MemoryInitContext* ctx);
StepStatus SweepReadVref(MemoryInitContext* ctx);
