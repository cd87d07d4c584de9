// simboot's report of a memory-initialization run: the boot path each boot chose and
// every row of the step table with what the engine did with it.
#pragma once

#include <vector>

#include "sim/harness.h"

namespace simboot {

void PrintMemoryBootPath(const sim::MemoryRunEvent& event);
void PrintStepTableReport(const std::vector<sim::MemoryRunEvent>& events);

}  // namespace simboot
