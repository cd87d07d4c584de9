// Whole-cycle alignment of the write path. Write leveling puts each write strobe on
// the right clock phase but not necessarily in the right clock: AlignWriteCycles finds,
// per rank and byte lane, the whole-cycle offset at which written data reads back and
// splits it between the rank's write-cycle field (MC 0x4278) and the lane delays;
// BalanceRankWriteCycles then evens out the fields of the ranks of a channel, re-centres
// clock and control timing on the data delays and widens the turnarounds by the spread
// that is left.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// A whole-cycle offset as the write-cycle field (0..2) plus a lane-delay shift.
struct WriteCycleSplit {
  UINT8 field;
  INT32 shift;
};
WriteCycleSplit SplitWriteCycle(INT32 cycles);

// The room the data delays keep: the smallest allowed delay and the margin below 511.
struct WriteDelayLimits {
  INT32 low;
  INT32 high;
};
WriteDelayLimits GetWriteDelayLimits(const MemoryInitContext* ctx);

StepStatus AlignWriteCycles(MemoryInitContext* ctx);
StepStatus BalanceRankWriteCycles(MemoryInitContext* ctx);
