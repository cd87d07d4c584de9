// Turnaround and latency optimization: the sweep that steps one controller timing
// field from its loosest value toward its tightest while the data margins hold, the
// clock skews of rank groups used while measuring, the turnaround step itself, and
// the read-FIFO and read-latency fields of data-lane register 0x6C computed from the
// trained delays (also programmed by the controller finalisation).
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Margin lists of the sweeps (MarginParam ids).
constexpr UINT8 kSweepMarginsMax = 6;

StepStatus OptimizeTurnaroundTimings(MemoryInitContext* ctx);

// Steps timingParam from its loose end toward its tight end (type 10 upward, every
// other type downward; type 12, the latency pair, measures its current setting five
// times and then searches upward from low). A byte lane stops at the last value whose
// composite margin stayed at 90 % of its reference (type 12: the first value that
// reaches it); guard 1 keeps every result one step looser. Returns 0, 1 when there is
// nothing to sweep, the range is empty, a lane has no margin at the loose end or a
// latency cannot be applied, or the margin search's own failure.
StepStatus SweepTimingParameter(MemoryInitContext* ctx, UINT8 timingParam, const UINT8* margins,
                                UINT8 marginCount, INT8 low, INT8 high, UINT8 loopExponent,
                                UINT32 unused, MarginTable* table, const INT8* offsets,
                                UINT8 offsetCount, UINT8 rank, UINT8 rankMask, UINT8 guard);

// Moves the clocks of the present ranks of rankMask by offset (data delays follow,
// nothing stored; 0 returns them to their stored values), then re-initializes the DRAM.
StepStatus ShiftRankClocks(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask, UINT32 unused,
                           INT32 offset);
// Moves clock, control and command groups of the ranks of rankMask together by the
// channel's offset; zero offsets restore every rank's stored delays.
StepStatus ShiftRankClocksWithCommands(MemoryInitContext* ctx, UINT8 rankMask,
                                       const INT32 offsets[kChannelCount]);

void ProgramReadFifoTiming(MemoryInitContext* ctx);
void ProgramReadLatencyField(MemoryInitContext* ctx);
