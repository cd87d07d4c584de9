// Read strobe centring on the DRAM's predefined (MPR) pattern: needs no written data,
// so it runs before the write side is trained. Each byte lane's two read strobes are
// set to the middle of the widest run of ReadTiming offsets at which the lane's
// pattern comparator matches.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// StepNoPassingWindow when a lane of a rank had no run wider than one offset (the
// trained strobes are then not written); else the closing I/O reset's status.
StepStatus CenterReadTimingWithMpr(MemoryInitContext* ctx);
