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
// A handshake also gives up after this many polls, so that a platform time stamp that
// has stopped cannot hold a handshake that never comes forever. A poll is at least one
// controller read (about 0.1 us), so the bound lies far beyond any deadline.
constexpr UINT32 kMcHandshakeMaxPolls = 1000000;

// A handshake wait: the time-stamp deadline, taken once before the wait, and the polls
// still allowed.
struct McDeadline {
  UINT64 At;
  UINT32 PollsLeft;
};

// ---- register access; writes return the value written ----
UINT32 ReadMcReg32(MemoryInitContext* ctx, UINT32 offset);
UINT64 ReadMcReg64(MemoryInitContext* ctx, UINT32 offset);
UINT32 WriteMcReg32(MemoryInitContext* ctx, UINT32 offset, UINT32 value);
UINT64 WriteMcReg64(MemoryInitContext* ctx, UINT32 offset, UINT32 low, UINT32 high);
UINT8 WriteMcReg8(MemoryInitContext* ctx, UINT32 offset, UINT8 value);
UINT32 AndThenOrMcReg32(MemoryInitContext* ctx, UINT32 offset, UINT32 andMask, UINT32 orValue);

// ---- time ----
McDeadline StartMcDeadline(MemoryInitContext* ctx, UINT64 units = kMcHandshakeTimeout);
// Called once per poll: true when the time stamp is at or past the deadline or the
// polls are used up.
bool McDeadlinePassed(MemoryInitContext* ctx, McDeadline& deadline);
// Polls a controller register until (value & mask) == expected or the handshake
// deadline passes; true when the value came.
bool WaitMcRegField(MemoryInitContext* ctx, UINT32 offset, UINT32 mask, UINT32 expected);
// Waits `ticks` of the 24 MHz timer.
void WaitTimerTicks(MemoryInitContext* ctx, UINT32 ticks);

// ---- handshakes ----
StepStatus TriggerCompUpdate(MemoryInitContext* ctx);
void EnableSelfRefresh(MemoryInitContext* ctx);
StepStatus DisableSelfRefreshAndWait(MemoryInitContext* ctx);
