// The electrical side of the command bus: the command reference voltage centred
// between the worst margins of all ranks and lanes, and the command drive strength and
// slew rate chosen by the sweep engine from the command margins, each followed by the
// command-group and command-reference re-centring.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

StepStatus CenterCommandVref(MemoryInitContext* ctx);
StepStatus OptimizeCommandSlewRate(MemoryInitContext* ctx);
StepStatus OptimizeCommandDriveStrength(MemoryInitContext* ctx);
