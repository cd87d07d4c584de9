// Whole cold boots where the memory clock that runs is not the one the SPD timings
// were first worked out for: the timings the controller gets must be those of the
// clock that runs, as the simulator's JEDEC-rules checker judges them.
#include <gtest/gtest.h>

#include <memory>

#include "config_block_guids.h"
#include "memory/core/memory_init.h"
#include "memory_run_trace.h"
#include "sim/describe.h"
#include "sim/harness.h"

namespace {

constexpr UINT32 kMemoryConfigProfile = 0x1D;
constexpr UINT32 kMemoryConfigUserClockRatio = 0x4F;

struct ClockBoot {
  explicit ClockBoot(sim::Board b) : board(std::move(b)) {}
  sim::BootResult Run() {
    harness = std::make_unique<sim::Harness>(board);
    return harness->Boot();
  }
  sim::SimPlatform& platform() { return harness->platform(); }
  size_t TableRuns() {
    size_t n = 0;
    for (const auto& e : harness->memoryRunEvents()) n += e.kind == MemoryRunEventTableDone;
    return n;
  }
  std::string ViolationList() {
    std::string s;
    for (const auto& v : platform().timingRules->Violations()) {
      s += v.name + " ch" + std::to_string(v.channel) + " programmed " +
           std::to_string(v.programmed) + " limit " + std::to_string(v.limit) + "; ";
    }
    return s;
  }
  sim::Board board;
  std::unique_ptr<sim::Harness> harness;
};

// The default board asks for DDR4-2400 (ratio 9); the controller runs ratio 8 (2133)
// whatever it is asked. The run restarts on the clock that runs.
TEST(RunningClockTimings, ASlowerRatioThanAskedRunsOnTimingsForItsOwnClock) {
  ClockBoot b(sim::DefaultBoard());
  b.board.memoryController.lockRatio = 8;
  const sim::BootResult r = b.Run();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  EXPECT_EQ(b.TableRuns(), 2u) << "the first run found ratio 8 running for 9";
  ASSERT_EQ(b.harness->core().memoryInstalls.size(), 1u);
  // 2133 MT/s: 937500 fs.
  EXPECT_EQ(b.platform().timingRules->ClockPeriodFs(), 937500u);
  EXPECT_FALSE(b.platform().timingRules->Check(0).empty());
  EXPECT_TRUE(b.platform().timingRules->Violations().empty()) << b.ViolationList();
}

// A user profile whose clock ratio lies past what the DIMMs and the controller limit
// allow: the ratio is programmed as the user set it, so the timings follow it.
TEST(RunningClockTimings, AUserRatioPastTheLimitRunsOnTimingsForItsOwnClock) {
  ClockBoot b(sim::DefaultBoard());
  b.board.policy.Block(kMemoryConfigBlockGuid)
      .Set8(kMemoryConfigProfile, ProfileUserDefined)
      .Set8(kMemoryConfigUserClockRatio, 10);  // 2667 MT/s on the 133 MHz family
  const sim::BootResult r = b.Run();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  ASSERT_EQ(b.harness->core().memoryInstalls.size(), 1u);
  EXPECT_EQ(b.platform().timingRules->ClockPeriodFs(), 750000u);
  EXPECT_FALSE(b.platform().timingRules->Check(0).empty());
  EXPECT_TRUE(b.platform().timingRules->Violations().empty()) << b.ViolationList();
}

}  // namespace
