// simboot's view of the margin report: per channel, rank and lane the margins the run
// stored (whole steps, low and high), beside the hidden eye the simulator holds for
// that lane (its half-widths and the trained setting's distance from its centre).
#pragma once

#include <vector>

#include "memory/core/memory_context.h"
#include "sim/harness.h"

namespace simboot {

// Prints nothing unless the run's margin report ran (`run` is the context as the run
// last reported it).
void PrintRankMarginReport(sim::Harness& harness, const MemoryInitContext* run,
                           const std::vector<sim::MemoryRunEvent>& events);

}  // namespace simboot
