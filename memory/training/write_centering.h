// The write-side centring steps of the step table: write DQ timing by offset sweep,
// the write reference by offset sweep, write timing on the two-dimensional eye at
// several reference points with per-bit deskew, and the two-dimensional write timing /
// write reference search per rank pair. While the sweeps run, the controller's
// read-to-read turnaround is widened so that back-to-back test reads never collide.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

StepStatus CenterWriteTiming(MemoryInitContext* ctx);
// StepModuleUnsupported on DDR3 (its reference is centred at timing points only).
StepStatus CenterWriteVref(MemoryInitContext* ctx);
StepStatus CenterWriteTimingAtVrefPoints(MemoryInitContext* ctx);
StepStatus SweepWriteVref(MemoryInitContext* ctx);
StepStatus SweepWriteVrefStep(MemoryInitContext* ctx);
