// simboot's figure for the margin search: after a boot, one byte search of the read and
// the write timing on every present rank of the board as the run left it, with the
// test-engine runs, controller-register accesses and modelled time each one cost.
#pragma once

#include "memory/core/memory_context.h"
#include "sim/harness.h"

namespace simboot {

// `run` is the context as the run last reported it (nothing is printed without one).
void PrintMarginSearchFigure(sim::Harness& harness, const MemoryInitContext* run);

}  // namespace simboot
