// The late command steps: the command rate (1N, 2N, 3N) with the round-trip
// correction it needs, the centring of the command, control and clock delays once the
// data paths are trained, and the final move of all command timing as early as the
// data delays allow.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

StepStatus ApplyCommandRate(MemoryInitContext* ctx);
void ProgramCommandRate(MemoryInitContext* ctx, UINT8 ch, UINT8 adjust);
StepStatus TrainCommandLate(MemoryInitContext* ctx);
StepStatus SweepCommandControlDelay(MemoryInitContext* ctx);
StepStatus ShiftCommandTimingFinal(MemoryInitContext* ctx);

// The control/command delay for the widths of the clock windows measured at the delays
// 32, 48, 64, 80 and 96: the middle of the first plateau of the widest width, or the
// control start value 64 when no delay gave a window.
INT32 ChooseControlDelay(const INT32 widths[5]);
