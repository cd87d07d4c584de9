// The final margin check, which raises the pass's training targets and asks for the
// pass to be run again when a basic data margin came out too small, and the DIMM date
// rule for two-DIMM DDR4 channels.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

StepStatus CheckFinalMargins(MemoryInitContext* ctx);
StepStatus ApplyDimmDateWorkaround(MemoryInitContext* ctx);
