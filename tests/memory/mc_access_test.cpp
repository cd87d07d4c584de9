/*
 * Exercises the controller register accessors, the tick waits and the polled handshakes against a
 * simulated machine. The tests compare three views of a run: the module's own counters in Outputs,
 * the accesses the machine recorded, and the simulated clock. Settings such as sim::kNever go into
 * the board before the context is bound, so that a handshake hangs and its time limit can be
 * measured.
 */
#include "memory/core/mc_access.h"

#include <gtest/gtest.h>

#include "tests/memory/bound_context.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::Val;

using memtest::BoundContext;
using sim::AccessKind;

constexpr uint64_t kUs = 1'000'000;  // ps

size_t TimerReads(BoundContext& b) {
  return b.machine().CountAccesses(AccessKind::MmioRead, memtest::kTimerBase + 0xF0);
}

TEST(McAccess, ModuleCountsEqualTheControllerWindowsCounts) {
  BoundContext b;
  MemoryInitContext* ctx = b.get();
  WriteMcReg32(ctx, 0x4000, 0x12345678);
  EXPECT_EQ(ReadMcReg32(ctx, 0x4000), 0x12345678u);
  EXPECT_EQ(WriteMcReg64(ctx, 0x5D10, 1, 2), 0x200000001ull);
  EXPECT_EQ(ReadMcReg64(ctx, 0x5D10), 0x200000001ull);
  // Offset 0x4001 is the second byte of the little-endian word, so 0x56 in 0x12345678 becomes
  // 0xAB.
  EXPECT_EQ(WriteMcReg8(ctx, 0x4001, 0xAB), 0xAB);
  EXPECT_EQ(ReadMcReg32(ctx, 0x4000), 0x1234AB78u);
  // 119 ticks are still waited out with controller reads, which adds 60 to McReadCount.
  WaitTimerTicks(ctx, 119);
  EXPECT_EQ(TriggerCompUpdate(ctx), StepSuccess);
  EnableSelfRefresh(ctx);
  EXPECT_EQ(DisableSelfRefreshAndWait(ctx), StepSuccess);
  EXPECT_GT(Val(ctx->Outputs.McReadCount), 60u);
  EXPECT_EQ(Val(ctx->Outputs.McReadCount), b.McAccesses(AccessKind::MmioRead));
  EXPECT_EQ(Val(ctx->Outputs.McWriteCount), b.McAccesses(AccessKind::MmioWrite));
  // Timer reads go through the same platform callbacks but are left out of McReadCount, so they
  // are added back here.
  EXPECT_EQ(b.ops().CallsAt(0x20) + b.ops().CallsAt(0x24),
            ctx->Outputs.McReadCount + TimerReads(b));
}

TEST(McAccess, ChannelBroadcastWriteReachesBothChannels) {
  BoundContext b;
  WriteMcReg32(b.get(), 0x4C28, 0x80000011);
  EXPECT_EQ(ReadMcReg32(b.get(), 0x4028), 0x80000011u);
  EXPECT_EQ(ReadMcReg32(b.get(), 0x4428), 0x80000011u);
}

TEST(McAccess, ShortWaitsPassTimeWithControllerReads) {
  struct Case {
    UINT32 ticks;
    size_t delayReads;
    bool timerRead;
  };
  // Below 120 ticks a wait costs one controller read per two ticks, rounded up: 119 gives 60. At
  // 120 the hardware timer takes over and the delay reads drop to zero.
  for (Case c : {Case{0, 0, false}, Case{1, 1, false}, Case{2, 1, false}, Case{119, 60, false},
                 Case{120, 0, true}}) {
    BoundContext b;
    WaitTimerTicks(b.get(), c.ticks);
    EXPECT_EQ(b.McAccesses(AccessKind::MmioRead, 0x4340), c.delayReads) << c.ticks;
    EXPECT_EQ(TimerReads(b) > 0, c.timerRead) << c.ticks;
  }
}

TEST(McAccess, TimerWaitLastsItsTicksAcrossACounterWrap) {
  // The second and third starts put the end of the 0x200-tick wait past the 32-bit limit:
  // 0xFFFFFF00 + 0x200 is 0x100 in the low word.
  for (uint64_t start : {0x0ull, 0xFFFFFF00ull, 0xFFFFFFF0ull}) {
    sim::Board board = sim::DefaultBoard();
    board.hpetCounterStart = start;
    BoundContext b(board);
    const uint64_t before = b.hpet().Counter();
    WaitTimerTicks(b.get(), 0x200);
    const uint64_t elapsed = b.hpet().Counter() - before;
    EXPECT_GE(elapsed, 0x200u) << std::hex << start;
    // Beyond the ticks asked for: the first read (which takes the start) and less than
    // one more (a read is 12 ticks of 24 MHz).
    const uint64_t ticksPerRead =
        sim::HpetTimer::kReadCostPs * sim::HpetTimer::kCounterHz / 1'000'000'000'000 + 1;
    EXPECT_LT(elapsed, 0x200u + 2 * ticksPerRead) << std::hex << start;
  }
}

TEST(McAccess, TimerWaitEndsWhenTheCounterJumpsPastTheEndAndWraps) {
  sim::Board board = sim::DefaultBoard();
  board.hpetCounterStart = 0xFFFFFE00;
  BoundContext b(board);
  // Slow reads: the counter moves 0x300 ticks per read, from below the end to past the wrap.
  b.hpet().mmioReadCostPs = 0x300 * 1'000'000 / 24;
  b.hpet().SetCounter(0xFFFFFE00);
  // Measured from 0xFFFFFE00 the end is 0xFFFFFF00, but the next read shows 0x100 in the low word.
  // Comparing that with the end directly would keep waiting; the elapsed 0x300 ticks show that the
  // wait is over.
  WaitTimerTicks(b.get(), 0x100);
  EXPECT_EQ(TimerReads(b), 2u);
}

TEST(McAccess, StoppedTimerDoesNotHangTheWait) {
  BoundContext b;
  b.hpet().Stop();
  WaitTimerTicks(b.get(), 240);
  // One read takes the start, then kTimerStalledReads unchanged readings end the wait.
  EXPECT_EQ(TimerReads(b), 1u + kTimerStalledReads);
}

TEST(McAccess, CompUpdateWaitsForTheRequestBitThenTenMicroseconds) {
  BoundContext b;
  const uint64_t t0 = b.machine().Clock().NowPs();
  EXPECT_EQ(TriggerCompUpdate(b.get()), StepSuccess);
  const uint64_t took = b.machine().Clock().NowPs() - t0;
  // The lower bound is a sum, so the ten microseconds must start after the request bit clears; the
  // extra 2 us leave room for polling.
  EXPECT_GE(took, b.mc().settings.compUpdatePs + 10 * kUs);
  EXPECT_LT(took, b.mc().settings.compUpdatePs + 12 * kUs);
  EXPECT_EQ(ReadMcReg32(b.get(), 0x5F08) & 0x100, 0u);
}

TEST(McAccess, StuckCompUpdateTimesOutAtTheDeadline) {
  sim::Board board = sim::DefaultBoard();
  board.memoryController.compUpdatePs = sim::kNever;
  BoundContext b(board);
  const uint64_t t0 = b.machine().Clock().NowPs();
  EXPECT_EQ(TriggerCompUpdate(b.get()), StepFailed);
  // The time stamp counts whole units, so a wait that starts late in one may fall short by up to a
  // unit.
  const uint64_t took = b.machine().Clock().NowPs() - t0;
  // 10000 time-stamp units of 1 us each.
  EXPECT_GE(took, 9'999 * kUs);
  EXPECT_LT(took, 10'001 * kUs);
  EXPECT_EQ(TimerReads(b), 0u);  // no settle wait after a time-out
}

// A platform time stamp that never moves cannot keep a handshake that never comes
// waiting forever: the wait ends after its bounded number of polls.
TEST(McAccess, StuckHandshakeWithAStoppedTimeStampEndsAfterItsPolls) {
  sim::Board board = sim::DefaultBoard();
  board.memoryController.compUpdatePs = sim::kNever;
  BoundContext b(board);
  b.ops().settings.timeStampUnitPs = UINT64_MAX;  // reads 0 for ever
  b.machine().traceLimit = 0;
  const UINT32 reads = b->Outputs.McReadCount;
  EXPECT_EQ(TriggerCompUpdate(b.get()), StepFailed);
  // The request's read-modify-write, then one read per poll and one for the last look.
  EXPECT_EQ(b->Outputs.McReadCount - reads, 1u + kMcHandshakeMaxPolls + 1);
}

TEST(McAccess, SelfRefreshExitHandshake) {
  BoundContext b;
  EnableSelfRefresh(b.get());
  EXPECT_EQ(b.mc().Peek(0x5060, 4), 0x10200u);
  // Lets the entry finish, so that the exit has a set status bit to wait on.
  b.machine().Clock().AdvancePs(b.mc().settings.selfRefreshEntryPs);
  EXPECT_NE(ReadMcReg32(b.get(), 0x5074) & 0x100, 0u);
  EXPECT_EQ(DisableSelfRefreshAndWait(b.get()), StepSuccess);
  // Bit 16 is cleared again while 0x200 stays set.
  EXPECT_EQ(b.mc().Peek(0x5060, 4), 0x200u);

  sim::Board stuck = sim::DefaultBoard();
  stuck.memoryController.selfRefreshExitPs = sim::kNever;
  BoundContext s(stuck);
  EnableSelfRefresh(s.get());
  s.machine().Clock().AdvancePs(s.mc().settings.selfRefreshEntryPs);
  const uint64_t t0 = s.machine().Clock().NowPs();
  EXPECT_EQ(DisableSelfRefreshAndWait(s.get()), StepFailed);
  EXPECT_GE(s.machine().Clock().NowPs() - t0, 9'999 * kUs);
}

}  // namespace
