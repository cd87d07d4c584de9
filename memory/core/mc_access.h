// The one way memory code reaches the memory controller's register window (every
// access counted in the outputs section), the two timers of the memory code, and the
// controller handshakes built directly on them.
#pragma once

#include "memory/core/mc_regs.h"
#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// ---- time ----
// Handshake deadline in platform time-stamp units, taken once before a wait.
constexpr UINT64 kMcHandshakeTimeout = 10000;
constexpr UINT32 kTimerTicksPerUs = 24;
constexpr UINT32 kTimerMainCounterOffset = 0xF0;
// Waits shorter than this many timer ticks pass time with controller reads instead.
constexpr UINT32 kShortDelayTicks = 120;
// A counter that reads the same value this many times in a row has stopped.
constexpr UINT32 kTimerStalledReads = 1000;

// ---- register access; writes return the value written ----
UINT32 ReadMcReg32(MemoryInitContext* ctx, UINT32 offset);
UINT64 ReadMcReg64(MemoryInitContext* ctx, UINT32 offset);
UINT32 WriteMcReg32(MemoryInitContext* ctx, UINT32 offset, UINT32 value);
UINT64 WriteMcReg64(MemoryInitContext* ctx, UINT32 offset, UINT32 low, UINT32 high);
UINT8 WriteMcReg8(MemoryInitContext* ctx, UINT32 offset, UINT8 value);
UINT32 AndThenOrMcReg32(MemoryInitContext* ctx, UINT32 offset, UINT32 andMask, UINT32 orValue);

// ---- time ----
UINT64 StartMcDeadline(MemoryInitContext* ctx, UINT64 units = kMcHandshakeTimeout);
bool McDeadlinePassed(MemoryInitContext* ctx, UINT64 deadline);
// Polls a controller register until (value & mask) == expected or the handshake
// deadline passes; true when the value came.
bool WaitMcRegField(MemoryInitContext* ctx, UINT32 offset, UINT32 mask, UINT32 expected);
// Waits `ticks` of the 24 MHz timer.
void WaitTimerTicks(MemoryInitContext* ctx, UINT32 ticks);

// ---- handshakes ----
StepStatus TriggerCompUpdate(MemoryInitContext* ctx);
void EnableSelfRefresh(MemoryInitContext* ctx);
StepStatus DisableSelfRefreshAndWait(MemoryInitContext* ctx);
