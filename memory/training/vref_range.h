// The DDR4 VrefDQ range step: where the devices of a rank trained to values in both
// ranges, every device of the channel is put in the one range that holds them best,
// and the write reference is set again through the margin setter.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

StepStatus SelectVrefDqRange(MemoryInitContext* ctx);
