// The DDR I/O reset (run after delay changes so the I/O's internal pointers restart)
// and the per-channel I/O and round-trip latency registers.
#pragma once

#include "memory/core/mc_regs.h"
#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Settle time after every I/O reset.
constexpr UINT32 kDdrIoResetSettleTicks = 1440;
// The one override mode callers pass: reset with the lane override bit 24 cleared.
constexpr UINT8 kDdrIoResetOverrideMode = 16;

StepStatus ResetDdrIo(MemoryInitContext* ctx);
StepStatus ResetDdrIoWithOverrides(MemoryInitContext* ctx, UINT8 mode);
void WriteIoLatency(MemoryInitContext* ctx, UINT8 channel);
void WriteRoundTripLatency(MemoryInitContext* ctx, UINT8 channel);
