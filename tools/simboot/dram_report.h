#pragma once

#include "sim/harness.h"

namespace simboot {

// What every rank of the DRAM devices holds after the boot: whether its power-up
// completed, its mode registers and any power-up rule the run broke.
void PrintDramAfterInit(sim::Harness& h);

}  // namespace simboot
