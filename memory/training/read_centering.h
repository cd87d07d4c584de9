// The read-timing steps of the step table: the first centring on the DRAM's
// predefined pattern, the centring with written data, and the centring on the
// two-dimensional eye at several reference-voltage points with per-bit deskew.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

StepStatus CenterReadTimingWithMprStep(MemoryInitContext* ctx);
StepStatus CenterReadTiming(MemoryInitContext* ctx);
StepStatus CenterReadTimingAtVrefPoints(MemoryInitContext* ctx);
