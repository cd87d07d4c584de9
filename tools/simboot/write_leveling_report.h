#pragma once

#include "memory/core/memory_context.h"
#include "sim/harness.h"

namespace simboot {

// Per channel and rank, the write strobe position each lane ended at (128 x the
// rank's write-cycle field + DQS, against a clock at 64) next to the position the
// DRAM model hides for it, and the clock phase write leveling had to find. Lanes the
// run did not use (an absent ECC lane) are left out; `run` may be null.
void PrintWriteLeveling(sim::Harness& h, const MemoryInitContext* run);

}  // namespace simboot
