// The later stages of the start-up road that the module does not contain yet. Each
// stands in for exactly one function of another subsystem, names itself on the
// development trace when called, and does nothing else. An entry leaves this list
// when its subsystem lands.
#pragma once

#include "config_block.h"
#include "pi/pei_services.h"
#include "memory/core/step_status.h"

// Memory initialization: services of later memory stages
struct MemoryInitContext;
struct ConfigBlockHeader;
struct ConfigBlockContainerHeader;
// Memory inputs and processor classes; returns the path it was given
// Permanent memory and result HOBs
// Timing calculation, memory map and timing registers
// Timing-field setter of the training engines; 0, or 1 for a latency out of range.
// Processor identification: 1-4 for a listed processor signature, 0 otherwise.
// DRAM reference-voltage encoding and ZQ calibration
// Memory initialization: the warm-reset trace of the run (1 after a warm reset)
