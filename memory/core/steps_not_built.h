// The step functions of the step table that the module does not contain yet. Each
// stands in for exactly one step, names it on the development trace and returns
// StepNotBuilt: the engine records such a row as not built (never as done), goes on
// with the next row and counts the row in the run's end; such a row does not fail the
// run by itself. An entry leaves this list when its step lands.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Not a status any step returns: the outcome of a placeholder.
constexpr StepStatus StepNotBuilt = 0x4E42544E;

#define MEMORY_STEPS_NOT_BUILT(X)   \
  X(TrainCommandEarly)              \
  X(ApplyCommandRate)               \
  X(TrainCommandLate)               \
  X(ShiftCommandTimingFinal)

#define DECLARE_STEP_NOT_BUILT(Name) StepStatus Name(MemoryInitContext* ctx);
MEMORY_STEPS_NOT_BUILT(DECLARE_STEP_NOT_BUILT)
#undef DECLARE_STEP_NOT_BUILT

// True when `step` is one of the placeholders above.
bool IsStepPlaceholder(StepStatus (*step)(MemoryInitContext*));

// Command-bus engines of later training work that the built engines call: each names
// itself on the development trace and returns StepSuccess without touching the bus.
StepStatus TrainCommandGroups(MemoryInitContext* ctx, UINT8 chMask, UINT8 loopExponent,
                              UINT8 setPattern, UINT8 save);
StepStatus SweepCommandMargin(MemoryInitContext* ctx, UINT8 group, UINT8 chMask, UINT8 rankMask,
                              UINT8 subMask, const INT8 lo[2], const INT8 hi[2], UINT8 step,
                              const INT8* vrefOffsets, UINT8 direct, UINT8 final);
StepStatus MeasureLpddrCommandMargin(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask);
