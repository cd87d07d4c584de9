/*
 * Covers the conversions between data rate, clock ratio and clock period, then the step that
 * requests a memory clock from the controller. A test sets the wanted rate or profile in a context
 * prepared for a full boot, runs SetMemoryClockRatio and reads the request words the simulated
 * controller recorded. Afterwards DataRate describes the clock that runs, which need not be the
 * one asked for.
 */
#include "memory/core/mem_clock.h"

#include <gtest/gtest.h>

#include "memory/core/mc_access.h"
#include "tests/memory/bound_context.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::Val;

using memtest::BoundContext;
using sim::AccessKind;

constexpr UINT32 k100MHz = 100000000;

TEST(MemClock, ConversionsOfBothReferenceFamilies) {
  BoundContext b;
  MemoryInitContext* ctx = b.get();
  // Reference type 0 steps by 266.67 MT/s per ratio unit and type 1 by 200, so 2133 is ratio 8 and
  // 2000 is ratio 10.
  EXPECT_EQ(RateToRatio(ctx, 2133, 0, k100MHz), 8u);
  EXPECT_EQ(RateToRatio(ctx, 2000, 1, k100MHz), 10u);
  EXPECT_EQ(RateToRatio(ctx, 2400, 0, k100MHz), 9u);
  EXPECT_EQ(RateToRatio(ctx, 2133, 0, 0), 8u);  // 0 counts as 100 MHz
  EXPECT_EQ(RatioToRate(ctx, 8, 0, k100MHz), 2133u);
  EXPECT_EQ(RatioToRate(ctx, 9, 1, k100MHz), 1800u);
  EXPECT_EQ(RatioToRate(ctx, 0, 0, k100MHz), 0u);
  // A clock period spans two transfers: 2 / 2133.33 MT/s is 937.5 ps, or 937500 fs. Fractions are
  // cut, as in 833333.
  EXPECT_EQ(RatioToClockPeriodFs(ctx, 8, 0, k100MHz), 937500u);
  EXPECT_EQ(RatioToClockPeriodFs(ctx, 9, 0, k100MHz), 833333u);
  EXPECT_EQ(RatioToClockPeriodFs(ctx, 10, 1, 0), 1000000u);
  EXPECT_EQ(RatioToClockPeriodFs(ctx, 0, 0, k100MHz), 0u);
  // The half ratio adds 0.5: 8.5 * 200 = 1700. Ratio 0 still gives 0, not the 100 that half a step
  // would be.
  ctx->Outputs.HalfRatio = 1;
  EXPECT_EQ(RatioToRate(ctx, 8, 1, k100MHz), 1700u);
  EXPECT_EQ(RatioToClockPeriodFs(ctx, 8, 1, k100MHz), 1176470u);
  EXPECT_EQ(RatioToRate(ctx, 0, 1, k100MHz), 0u);
  // The 64-bit products and quotients went through the platform's arithmetic.
  EXPECT_GT(b.ops().CallsAt(0x70), 0u);
  EXPECT_GT(b.ops().CallsAt(0x74), 0u);
}

struct ClockFixture {
  explicit ClockFixture(sim::Board board = sim::DefaultBoard()) : b(std::move(board)) {
    b->Inputs.BootPath = FullBoot;
  }
  std::vector<uint32_t>& Requests() { return b.mc().clockRequests; }
  BoundContext b;
};

TEST(MemClock, ColdBootRequestsTheRatioOfTheSelectedRate) {
  struct Case {
    UINT32 rate, refType;
    UINT8 extended, half;
    UINT32 word, runningRate;
  };
  // Bit 31 marks the request, bits 0-3 hold the low ratio bits, bit 4 the reference type, bit 5
  // the ratio's fifth bit and bit 8 the half ratio. Ratio 20 is 0x14, split into 0x4 and 0x20;
  // with 0x10 for type 1 that makes 0x34. For 2100, 0xA + 0x10 + 0x100 gives 0x11A.
  for (Case c : {Case{2400, 0, 0, 0, 0x80000009, 2400}, Case{2400, 1, 0, 0, 0x8000001C, 2400},
                 Case{4000, 1, 1, 0, 0x80000034, 4000}, Case{1467, 0, 0, 1, 0x80000105, 1467},
                 Case{2100, 1, 0, 1, 0x8000011A, 2100}}) {
    ClockFixture f;
    MemoryInitContext* ctx = f.b.get();
    ctx->Outputs.DataRate = c.rate;
    ctx->Outputs.RefClockType = c.refType;
    ctx->Outputs.ExtendedRatioAllowed = c.extended;
    ctx->Outputs.HalfRatio = c.half;
    EXPECT_EQ(SetMemoryClockRatio(ctx), StepSuccess) << c.rate;
    ASSERT_EQ(f.Requests().size(), 1u);
    EXPECT_EQ(f.Requests()[0], c.word) << c.rate;
    EXPECT_EQ(Val(ctx->Outputs.DataRate), c.runningRate) << c.rate;
  }
}

TEST(MemClock, UserProfileRatioIsTakenAsItStands) {
  ClockFixture f;
  MemoryInitContext* ctx = f.b.get();
  ctx->Inputs.Config.Profile = ProfileUserDefined;
  // Ratio 7 wins over the ratio 9 that 2400 would give, and the rate becomes 7 * 266.67 = 1867.
  ctx->Inputs.Config.UserClockRatio = 7;
  ctx->Outputs.DataRate = 2400;
  EXPECT_EQ(SetMemoryClockRatio(ctx), StepSuccess);
  EXPECT_EQ(f.Requests().at(0), 0x80000007u);
  EXPECT_EQ(Val(ctx->Outputs.DataRate), 1867u);
}

TEST(MemClock, RunningClockIsKeptOnAWarmBoot) {
  sim::Board board = sim::DefaultBoard();
  board.memoryController.runningRatioAtPowerOn = 8;
  ClockFixture f(board);
  MemoryInitContext* ctx = f.b.get();
  ctx->Inputs.BootPath = WarmBoot;
  // The request for 9 is dropped: the step finds ratio 8 running and rewrites the outputs from it
  // without writing 0x5E00.
  ctx->Outputs.RequestedClockRatio = 9;
  EXPECT_EQ(SetMemoryClockRatio(ctx), StepSuccess);
  EXPECT_EQ(f.b.McAccesses(AccessKind::MmioWrite, 0x5E00), 0u);
  EXPECT_EQ(Val(ctx->Outputs.DataRate), 2133u);
  EXPECT_EQ(Val(ctx->Outputs.TckFs), 937500u);
  EXPECT_EQ(Val(ctx->Outputs.RequestedClockRatio), 8);
  EXPECT_EQ(Val(ctx->Outputs.RefClockType), 0u);
}

TEST(MemClock, UnusableRatiosAreRefused) {
  {
    ClockFixture f;  // 533 MT/s is ratio 2
    f.b->Outputs.DataRate = 533;
    EXPECT_EQ(SetMemoryClockRatio(f.b.get()), StepClockRatioUnusable);
    EXPECT_EQ(f.b.McAccesses(AccessKind::MmioWrite), 0u);
  }
  {
    ClockFixture f;  // ratio 20 needs extended ratios
    f.b->Outputs.DataRate = 4000;
    f.b->Outputs.RefClockType = 1;
    EXPECT_EQ(SetMemoryClockRatio(f.b.get()), StepClockRatioUnusable);
    EXPECT_TRUE(f.Requests().empty());
  }
  {
    sim::Board board = sim::DefaultBoard();
    board.memoryController.lockRatio = 8;
    ClockFixture f(board);
    // 2400 asks for ratio 9 but the controller runs 8, and that mismatch makes the ratio unusable.
    f.b->Outputs.DataRate = 2400;
    EXPECT_EQ(SetMemoryClockRatio(f.b.get()), StepClockRatioUnusable);
    EXPECT_EQ(Val(f.b->Outputs.DataRate), 2133u);  // what the controller runs
  }
}

TEST(MemClock, ClockRequestThatNeverCompletesTimesOut) {
  sim::Board board = sim::DefaultBoard();
  board.memoryController.clockChangePs = sim::kNever;
  ClockFixture f(board);
  f.b->Outputs.DataRate = 2400;
  const uint64_t t0 = f.b.machine().Clock().NowPs();
  EXPECT_EQ(SetMemoryClockRatio(f.b.get()), StepClockRatioUnusable);
  const uint64_t took = f.b.machine().Clock().NowPs() - t0;
  EXPECT_GE(took, 9'999'000'000ull);  // 10000 units of 1 us, taken at a unit boundary
  EXPECT_LT(took, 10'001'000'000ull);
  // Besides the time, the calls at table offset 0x54 are capped, at about ten per time unit.
  EXPECT_LT(f.b.ops().CallsAt(0x54), 100'000u);
}

TEST(MemClock, SecondPassOfTwoChangesTheClockUnderARunningController) {
  sim::Board board = sim::DefaultBoard();
  board.memoryController.runningRatioAtPowerOn = 6;
  ClockFixture f(board);
  MemoryInitContext* ctx = f.b.get();
  ctx->Inputs.Config.PassMode = TwoPasses;
  ctx->RegisterShadowPtr->PassIndex = 1;
  ctx->Outputs.DataRate = 2133;
  // Seeds channel 0 alone. The later check of 0x44 at 0x4428 therefore shows that the broadcast
  // carried channel 0's value to channel 1.
  f.b.mc().Poke(0x4028, 4, 0x00000044);
  f.b.mc().Poke(0x5030, 4, 0x00000008);
  // A running clock is kept on the warm boot above, yet here the second pass must move it from
  // ratio 6 to 8.
  EXPECT_EQ(SetMemoryClockRatio(ctx), StepSuccess);
  EXPECT_EQ(f.Requests().at(0), 0x80000008u);
  EXPECT_EQ(f.b.mc().Peek(0x501C, 4) & (1u << 30), 0u);
  EXPECT_EQ(f.b.mc().Peek(0x4028, 4), 0x44u);  // bit 31 set, then cleared through the broadcast
  EXPECT_EQ(f.b.mc().Peek(0x4428, 4), 0x44u);
  EXPECT_EQ(f.b.mc().Peek(0x5030, 4) & 8u, 0u);
  EXPECT_EQ(f.b.mc().Peek(0x48A8, 4), 0x1000u);
  EXPECT_EQ(f.b.mc().Peek(0x48B0, 4), 0x1000u);
  EXPECT_EQ(Val(ctx->Outputs.McWriteCount), f.b.McAccesses(AccessKind::MmioWrite));
  EXPECT_EQ(Val(ctx->Outputs.McReadCount), f.b.McAccesses(AccessKind::MmioRead));
}

}  // namespace
