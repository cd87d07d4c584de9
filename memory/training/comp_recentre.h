// Re-centring of the shared comp targets of the data lanes: the per-byte comp offsets
// move each lane away from the shared code; the target moves so that the code absorbs
// the lanes' mean offset, and every offset is rewritten so that each lane keeps its
// own effective code (offset + code).
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// param: DqDriveUpDown, DqOdtUpDown or DqSlewRate. Returns the resulting first code
// (for another parameter 0, nothing changed).
UINT8 RecenterCompTarget(MemoryInitContext* ctx, UINT8 param);
// The drive, then the termination, then the slew target; returns 0.
StepStatus RecenterCompTargets(MemoryInitContext* ctx);
