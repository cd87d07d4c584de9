#pragma once

#include "sim/harness.h"

namespace simboot {

// Runs the DRAM initialization sequence on a context built as the run would leave it
// after SPD decoding, and prints what every rank then holds.
void PrintDramAfterInit(sim::Harness& h);

}  // namespace simboot
