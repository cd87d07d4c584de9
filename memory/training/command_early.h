// Early command training: per rank, the clock delay at which the DRAM decodes commands,
// found before any data timing is trained. DDR3 and DDR4 read the DRAM's predefined
// (MPR) pattern while the clock sweeps its whole delay line; LPDDR3, which has no such
// pattern, runs its command-address training instead.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

StepStatus TrainCommandEarly(MemoryInitContext* ctx);
