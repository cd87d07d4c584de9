// A cold boot from power-on of every board over a table of eye seeds: each seed draws
// its own hidden eyes (receive-enable targets, write-leveling phases and whole-clock
// delays, read and write data eyes), and nothing is placed on the settings the module
// starts from, so memory comes up only because training found the eyes. Every case
// installs memory after its low memory test, and the settings the module leaves sit
// on the eyes as the simulator hides them: each lane's receive-enable sample time
// inside its window, its write strobe within half a clock of the clock the write path
// needs, and every bit reading and writing cleanly on the data path. Each case is its
// own test (one trained cold boot each).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "memory/core/memory_init.h"
#include "memory_run_trace.h"
#include "sim/describe.h"
#include "sim/harness.h"
#include "tests/case_names.h"

namespace {

constexpr uint64_t kTestedSystemMemory = 0x3C07;  // present, initialized, tested, cacheable
constexpr uint32_t kMemoryUncorrectable = 0x00051003;
constexpr unsigned kTrainedLanes = 8;  // none of the boards fits the ninth (ECC) lane

struct SeedCase {
  const char* name;
  const char* board;
  uint32_t seed;
};

const SeedCase kSeedCases[] = {
    {"default seed 1", "default", 1},     {"default seed 5", "default", 5},
    {"default seed 9", "default", 9},     {"default seed 13", "default", 13},
    {"one-dimm seed 1", "one-dimm", 1},   {"one-dimm seed 5", "one-dimm", 5},
    {"one-dimm seed 9", "one-dimm", 9},   {"one-dimm seed 13", "one-dimm", 13},
    {"ddr3 seed 1", "ddr3", 1},           {"ddr3 seed 5", "ddr3", 5},
    {"ddr3 seed 9", "ddr3", 9},           {"ddr3 seed 13", "ddr3", 13},
    {"lpddr3 seed 1", "lpddr3", 1},       {"lpddr3 seed 5", "lpddr3", 5},
    {"lpddr3 seed 9", "lpddr3", 9},       {"lpddr3 seed 13", "lpddr3", 13},
};

const EFI_HOB_RESOURCE_DESCRIPTOR* SystemMemoryAt(sim::Harness& h, uint64_t base) {
  for (const auto* hob : sim::ListHobs(h.core().HobList())) {
    if (hob->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) continue;
    const auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
    if (r->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY && r->PhysicalStart == base) return r;
  }
  return nullptr;
}

size_t ErrorCodes(sim::Harness& h, uint32_t value) {
  size_t n = 0;
  for (const auto& s : h.core().statusCodes) n += (s.type & 0xFF) == 2 && s.value == value;
  return n;
}

class SeedTableBoot : public ::testing::TestWithParam<SeedCase> {};

TEST_P(SeedTableBoot, ColdBootTrainsOntoTheHiddenEyesAndPassesTheLowMemoryTest) {
  const SeedCase& c = GetParam();
  sim::Board board;
  ASSERT_TRUE(sim::FindBoard(c.board, board)) << c.board;
  board.eyeSeed = c.seed;
  sim::Harness h(board);
  const sim::BootResult r = h.Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  EXPECT_EQ(r.entryStatus, EFI_SUCCESS);

  uint32_t tableStatus = 99;
  for (const auto& e : h.memoryRunEvents())
    if (e.kind == MemoryRunEventTableDone) tableStatus = e.a;
  EXPECT_EQ(tableStatus, 0u);

  // The low memory test passed: PEI memory installed, the low range reported tested,
  // no memory error reported.
  ASSERT_EQ(h.core().memoryInstalls.size(), 1u);
  const EFI_HOB_RESOURCE_DESCRIPTOR* low = SystemMemoryAt(h, 0x100000);
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(low->ResourceAttribute, kTestedSystemMemory);
  EXPECT_EQ(ErrorCodes(h, kMemoryUncorrectable), 0u);
  EXPECT_EQ(ErrorCodes(h, kMemoryInitErrorCode), 0u);
  EXPECT_TRUE(h.platform().dramStore->Faults().empty());

  // The trained settings against the hidden eyes of every lane of every present rank.
  sim::SimPlatform& p = h.platform();
  unsigned lanesChecked = 0;
  for (unsigned ch = 0; ch < sim::kSimChannels; ++ch) {
    for (unsigned rk = 0; rk < sim::kSimRanks; ++rk) {
      if (!p.dram->Rank(ch, rk).present) continue;
      for (unsigned b = 0; b < kTrainedLanes; ++b) {
        const sim::LaneEye& lane = p.dramEyes->Lane(ch, rk, b);
        const sim::LaneSettings s = p.ddrIo->Settings(ch, rk, b);
        const int sampleTime = p.dramEyes->ReceiveEnableTime(ch, s);
        const int target = sim::DramEyes::WriteCycleTarget(lane);
        const std::string where = "ch " + std::to_string(ch) + " rank " + std::to_string(rk) +
                                  " lane " + std::to_string(b);
        EXPECT_LE(std::abs(sampleTime - lane.rcvEnCentre), lane.rcvEnHalf)
            << where << ": receive enable samples at " << sampleTime << ", hidden target "
            << lane.rcvEnCentre << " +/- " << lane.rcvEnHalf;
        EXPECT_LT(std::abs(s.writePosition - target), 64)
            << where << ": write strobe at " << s.writePosition << ", hidden target " << target;
        EXPECT_EQ(p.dataPath->FailingBits(ch, rk, b, false), 0u) << where << " reads";
        EXPECT_EQ(p.dataPath->FailingBits(ch, rk, b, true), 0u) << where << " writes";
        ++lanesChecked;
      }
    }
  }
  EXPECT_GT(lanesChecked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeedTableBoot, ::testing::ValuesIn(kSeedCases), testnames::ByName());

}  // namespace
