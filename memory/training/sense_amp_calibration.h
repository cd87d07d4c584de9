// Calibration of the data receivers' sense amplifiers: with the lanes sampling their
// own inputs (no DRAM traffic), the per-byte read reference where the receivers'
// decisions change most between two offset settings, then each receiver's offset
// setting at the middle of its 1-to-0 transition. The per-bit settings are where
// later read training starts from.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

StepStatus CalibrateSenseAmpOffsets(MemoryInitContext* ctx);
