/*
 * Gives memory code counted access to the controller's register window and builds waits and
 * handshakes on it. Register calls add McMmioBase to the offset, bump a read or write counter in
 * the outputs section, then go through the platform callbacks. Handshakes poll through the same
 * reads, so their polls are counted too. Reads of the timer at TimerBase are not.
 */
#include "memory/core/mc_access.h"
#include "memory/core/test_engine_regs.h"

namespace {

UINT32 McAddress(const MemoryInitContext* ctx, UINT32 offset) {
  return ctx->Inputs.McMmioBase + offset;
}
void CountRead(MemoryInitContext* ctx) {
  ctx->Outputs.McReadCount = ctx->Outputs.McReadCount + 1;
}
void CountWrite(MemoryInitContext* ctx) {
  ctx->Outputs.McWriteCount = ctx->Outputs.McWriteCount + 1;
}

UINT32 ReadTimerCounter(MemoryInitContext* ctx) {
  return Callbacks(ctx).MmioRead32(ctx->Inputs.TimerBase + kTimerMainCounterOffset);
}

}  // namespace

UINT32 ReadMcReg32(MemoryInitContext* ctx, UINT32 offset) {
  CountRead(ctx);
  return Callbacks(ctx).MmioRead32(McAddress(ctx, offset));
}

UINT64 ReadMcReg64(MemoryInitContext* ctx, UINT32 offset) {
  CountRead(ctx);
  return Callbacks(ctx).MmioRead64(McAddress(ctx, offset));
}

UINT32 WriteMcReg32(MemoryInitContext* ctx, UINT32 offset, UINT32 value) {
  CountWrite(ctx);
  Callbacks(ctx).MmioWrite32(McAddress(ctx, offset), value);
  return value;
}

UINT64 WriteMcReg64(MemoryInitContext* ctx, UINT32 offset, UINT32 low, UINT32 high) {
  CountWrite(ctx);
  Callbacks(ctx).MmioWrite64(McAddress(ctx, offset), low, high);
  // The cast must come before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and
  // low 2 return 0x100000002.
  return (static_cast<UINT64>(high) << 32) | low;
}

UINT8 WriteMcReg8(MemoryInitContext* ctx, UINT32 offset, UINT8 value) {
  CountWrite(ctx);
  Callbacks(ctx).MmioWrite8(McAddress(ctx, offset), value);
  return value;
}

// Costs one counted read and one counted write. The OR comes last, so a bit cleared by andMask but
// set in orValue ends up set.
UINT32 AndThenOrMcReg32(MemoryInitContext* ctx, UINT32 offset, UINT32 andMask, UINT32 orValue) {
  return WriteMcReg32(ctx, offset, (ReadMcReg32(ctx, offset) & andMask) | orValue);
}

McDeadline StartMcDeadline(MemoryInitContext* ctx, UINT64 units) {
  return {Callbacks(ctx).ReadTimeStamp(ctx) + units, kMcHandshakeMaxPolls};
}

bool McDeadlinePassed(MemoryInitContext* ctx, McDeadline& deadline) {
  // Once the polls are used up, the time stamp is no longer consulted.
  if (deadline.PollsLeft == 0) return true;
  deadline.PollsLeft = deadline.PollsLeft - 1;
  return Callbacks(ctx).ReadTimeStamp(ctx) >= deadline.At;
}

bool WaitMcRegField(MemoryInitContext* ctx, UINT32 offset, UINT32 mask, UINT32 expected) {
  McDeadline deadline = StartMcDeadline(ctx);
  for (;;) {
    // The register is checked before the deadline, so a value already present succeeds even if
    // time has run out.
    if ((ReadMcReg32(ctx, offset) & mask) == expected) return true;
    if (McDeadlinePassed(ctx, deadline)) return false;
  }
}

void WaitTimerTicks(MemoryInitContext* ctx, UINT32 ticks) {
  // A 24-tick wait becomes (24 + 1) / 2 = 12 reads, which also raise the read count; zero ticks
  // does none.
  if (ticks < kShortDelayTicks) {
    // Each controller read takes about two ticks.
    for (UINT32 i = 0; i < (ticks + 1) / 2; ++i) ReadMcReg32(ctx, kTeBitErrors0);
    return;
  }
  // Elapsed ticks, modulo 2^32: right across a counter wrap, and right when the
  // counter passes the end and wraps between two reads.
  const UINT32 start = ReadTimerCounter(ctx);
  UINT32 last = start;
  UINT32 unchanged = 0;
  for (;;) {
    const UINT32 now = ReadTimerCounter(ctx);
    // From start 0xFFFFFFF0 to now 0x10, the unsigned difference is 0x20, or 32 ticks.
    if (now - start >= ticks) return;
    if (now == last) {
      if (++unchanged >= kTimerStalledReads) return;  // the counter has stopped
    } else {
      unchanged = 0;
      last = now;
    }
  }
}

StepStatus TriggerCompUpdate(MemoryInitContext* ctx) {
  // The all-ones mask keeps the other bits; the wait below succeeds once the request bit reads 0.
  AndThenOrMcReg32(ctx, kMcCompControl, ~0u, kCompControlUpdateRequest);
  if (!WaitMcRegField(ctx, kMcCompControl, kCompControlUpdateRequest, 0)) return StepFailed;
  WaitTimerTicks(ctx, 10 * kTimerTicksPerUs);
  return StepSuccess;
}

void EnableSelfRefresh(MemoryInitContext* ctx) {
  WriteMcReg32(ctx, kMcSelfRefreshControl, kSelfRefreshEnable | kSelfRefreshIdleCount);
  WaitTimerTicks(ctx, kTimerTicksPerUs);
}

StepStatus DisableSelfRefreshAndWait(MemoryInitContext* ctx) {
  McDeadline deadline = StartMcDeadline(ctx);
  // Rewrites the whole register, dropping the enable bit but keeping the idle count.
  WriteMcReg32(ctx, kMcSelfRefreshControl, kSelfRefreshIdleCount);
  for (;;) {
    if ((ReadMcReg32(ctx, kMcSelfRefreshStatus) & kSelfRefreshStatusActive) == 0) {
      return StepSuccess;
    }
    if (McDeadlinePassed(ctx, deadline)) return StepFailed;
  }
}
