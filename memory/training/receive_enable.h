// Receive enable and IO latency: the training that finds, per rank and byte lane,
// the first rising edge of the read strobe burst and opens the receiver half a clock
// before it; the choice of each rank's IO latency that keeps the receive-enable
// delays well inside their range; the tightening of the round-trip latency; and the
// receive-enable centring of LPDDR3.
//
// Delay units are 1/128 of a DRAM clock; one step of the IO or round-trip latency is
// half a clock, 64 units, and the steps trade one for the other at that rate.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Walk-back iterations before the step gives up: a burst has four strobe periods, so
// a lane that still samples high after this many periods is stuck.
constexpr UINT32 kReceiveEnableWalkBackLimit = 16;

StepStatus TrainReceiveEnable(MemoryInitContext* ctx);
StepStatus FinalizeIoLatency(MemoryInitContext* ctx, UINT8 channel);
StepStatus OptimizeRoundTripLatency(MemoryInitContext* ctx);
StepStatus CenterReceiveEnable(MemoryInitContext* ctx);

// Test offset of the round-trip sweep: 25, plus 25600 / half clock on LPDDR3 (held
// to a signed 8-bit offset; no clock known: 25).
INT32 RoundTripTestOffset(const MemoryInitContext* ctx);
