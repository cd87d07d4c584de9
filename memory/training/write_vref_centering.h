// Write reference-voltage centring from the reference margins measured at three write
// timing points: per channel through the controller's reference generator on DDR3 and
// LPDDR3, per rank and per DRAM device through MR6 VrefDQ on DDR4.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

StepStatus CenterWriteVrefAtTimingPoints(MemoryInitContext* ctx);
// DDR4: the ranks of rankBit (callers pass one) on the channels of chMask. A channel
// whose write eye is narrower than ten minimum eye widths at any timing point keeps
// the rank's averaged VrefDQ and gets no per-device values.
StepStatus CenterWriteVrefPerDevice(MemoryInitContext* ctx, MarginTable* table, UINT8 chMask,
                                    UINT8 rankBit);
