// The simulated temporary RAM: the memory the hand-off HOB describes, at the board's
// address in this process, with the boot running on the stack at its top.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "launch_record.h"
#include "pi/hob.h"
#include "sim/harness.h"
#include "sim/temporary_ram.h"

namespace {

const EFI_HOB_HANDOFF_INFO_TABLE& Handoff(sim::Harness& h) {
  return *static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(h.core().HobList());
}

TEST(TemporaryRam, TheHandOffHobDescribesItAndTheModulesPointersLieInIt) {
  sim::Harness harness(sim::DefaultBoard());
  std::vector<uintptr_t> pool;
  harness.onCoreEvent = [&](const sim::PeiCore::Event& e) {
    if (e.kind == sim::PeiCore::EventKind::PoolAllocated) pool.push_back(e.address);
  };
  harness.Boot();
  sim::TemporaryRam& ram = harness.core().Ram();
  const EFI_HOB_HANDOFF_INFO_TABLE& phit = Handoff(harness);
  if (ram.AtFixedAddress()) {
    EXPECT_EQ(ram.Base(), sim::kTemporaryRamBase);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&phit), sim::kTemporaryRamBase + 256);
  }
  EXPECT_EQ(phit.EfiMemoryBottom, ram.Base());
  EXPECT_EQ(phit.EfiMemoryTop, ram.StackTop());
  // The pool gets the board's 256 KB above the IDT area and stops below the guard page
  // under the stack.
  EXPECT_EQ(phit.EfiFreeMemoryTop, ram.Base() + 256 + 256 * 1024);
  EXPECT_LE(phit.EfiFreeMemoryTop, ram.GuardPage());
  EXPECT_LE(phit.EfiFreeMemoryBottom, phit.EfiFreeMemoryTop);
  EXPECT_EQ(harness.core().IdtBase(), ram.Base() + 128);
  ASSERT_FALSE(pool.empty());
  for (uintptr_t block : pool) {
    EXPECT_GE(block, phit.EfiMemoryBottom);
    EXPECT_LT(block, phit.EfiFreeMemoryTop);
  }
}

// The boot runs on the temporary RAM's stack: memory initialization alone keeps a
// 24,291-byte context on it, so the paint is gone well below the top.
TEST(TemporaryRam, TheBootRunsOnItsStackAndThePaintShowsHowDeep) {
  sim::Harness harness(sim::DefaultBoard());
  const sim::BootResult r = harness.Boot();
  EXPECT_GT(r.peakStackBytes, 24291u);
  EXPECT_LT(r.peakStackBytes, harness.core().Ram().StackBytes());
  // A second boot on a fresh RAM goes exactly as deep: runs are reproducible. Under
  // AddressSanitizer the simulated devices' heap allocations run the sanitizer's own
  // allocator on this stack, and its slow paths depend on what the process allocated
  // before, so there the second boot only has to come within a kilobyte.
  sim::Harness again(sim::DefaultBoard());
  const size_t againBytes = again.Boot().peakStackBytes;
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_NEAR(static_cast<double>(againBytes), static_cast<double>(r.peakStackBytes), 1024.0);
#else
  EXPECT_EQ(againBytes, r.peakStackBytes);
#endif
}

TEST(TemporaryRam, PaintCountsOnlyWhatTheStackTouched) {
  sim::TemporaryRam ram(4096, 16 * 1024, 0);
  ram.PaintStack();
  EXPECT_EQ(ram.StackPeakBytes(), 0u);
  std::memset(reinterpret_cast<void*>(ram.StackTop() - 100), 0, 100);
  EXPECT_EQ(ram.StackPeakBytes(), 100u);
}

// Uses about 1 KB of stack per level, so that the compiler cannot fold the levels.
unsigned Deep(unsigned levels) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(levels);
  return levels == 0 ? frame[0] : Deep(levels - 1) + frame[0];
}

TEST(TemporaryRamDeathTest, AStackThatGrowsIntoThePoolStopsAtTheGuardPage) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        sim::TemporaryRam ram(4096, 8 * 1024, 0);
        ram.RunOnStack([] { Deep(64); });
      },
      // The sanitizer build reports the fault with its own handler.
      "the module's stack grew into the pool|AddressSanitizer");
}

}  // namespace
