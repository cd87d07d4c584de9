// Write leveling: each rank in turn is put into the DRAM's write-leveling mode, the
// write strobe of every byte lane is swept over one clock, and the lane reports
// whether the DRAM sampled its clock high at the strobe edge. The strobe goes half a
// clock after the start of the widest high window, DQ a quarter clock after it; the
// whole-cycle alignment then finds the clock of the write path.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// One lane's sweep bookkeeping, points in write-strobe delay units (-2: no point).
struct WriteLevelingRun {
  INT32 first;     // the first point: 128 when it passed
  INT32 firstEnd;  // end of the run that began at the first point
  INT32 lastPass;
  INT32 runStart;
  INT32 bestStart;
  INT32 bestEnd;
};
constexpr INT32 kWriteLevelingFirstPoint = 128;
constexpr INT32 kWriteLevelingLastPoint = 254;
constexpr INT32 kWriteLevelingStep = 2;

// Takes the result of point x (first point first, then every step in order).
void TrackWriteLevelingPoint(WriteLevelingRun& run, INT32 x, bool pass);
// The start an odd lane of an x16 device takes, held within a clock of the final
// strobe of the device's even lane (its start + 64).
INT32 HoldOddLaneStart(INT32 oddStart, INT32 evenStart);

StepStatus TrainWriteLeveling(MemoryInitContext* ctx);
