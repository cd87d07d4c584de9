// simboot's receive-enable results: per channel and rank the latencies the run left and,
// per byte lane, the receive-enable delay, the sample time the DDR I/O applies and the
// simulator's hidden target for it (which the module never sees).
#pragma once

#include "memory/core/memory_context.h"
#include "sim/harness.h"

namespace simboot {

// `run` is the context as the run last reported it (nothing is printed without one).
void PrintReceiveEnableResults(sim::Harness& harness, const MemoryInitContext* run);

}  // namespace simboot
