// The margin targets of the training steps: the pass's copy of the training-target
// table with the additions of the data rate, the raw card and the processor class.
#pragma once

#include "memory/core/memory_context.h"

// Target of a MarginParam in column 0..2, in margin units (tenths of a step); 0 for a
// parameter without an entry.
UINT16 GetTrainingTargetValue(MemoryInitContext* ctx, UINT8 param, UINT8 column);
