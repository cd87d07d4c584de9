// simboot's view of the read and write centring: per channel, rank and byte lane, the
// settings the run left (as the DDR I/O and the DRAM apply them) beside the hidden eye
// centres of the simulated board, and the margins the run booked.
#pragma once

#include "memory/core/memory_context.h"
#include "sim/harness.h"

namespace simboot {

// `run` is the context as the run last reported it (nothing is printed without one).
void PrintCentredSettings(sim::Harness& harness, const MemoryInitContext* run);

}  // namespace simboot
