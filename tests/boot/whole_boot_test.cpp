// A cold boot of each board from the entry point to installed permanent memory: the
// boards' eyes lie where their seeds draw them, so memory comes up only by training;
// with the centring steps left off, the untrained road fails in a defined way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config_block_guids.h"
#include "memory/core/memory_init.h"
#include "memory_result_hobs.h"
#include "memory_run_trace.h"
#include "pi/smram_capsule.h"
#include "sim/describe.h"
#include "sim/harness.h"

namespace {

constexpr uint64_t kTestedSystemMemory = 0x3C07;  // present, initialized, tested, cacheable
constexpr uint32_t kMemoryUncorrectable = 0x00051003;
constexpr uint16_t kCheckpointWriteLeveling = 0xDD2C;

struct Boot {
  explicit Boot(const std::string& name) { EXPECT_TRUE(sim::FindBoard(name, board)) << name; }
  sim::BootResult Run() {
    harness = std::make_unique<sim::Harness>(board);
    return harness->Boot();
  }
  const EFI_HOB_GUID_TYPE* GuidHob(const EFI_GUID& guid) {
    for (const auto* hob : sim::ListHobs(harness->core().HobList())) {
      const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
          std::memcmp(&g->Name, &guid, sizeof guid) == 0) {
        return g;
      }
    }
    return nullptr;
  }
  // The system-memory resource HOB that starts at `base`, or null.
  const EFI_HOB_RESOURCE_DESCRIPTOR* SystemMemoryAt(uint64_t base) {
    for (const auto* hob : sim::ListHobs(harness->core().HobList())) {
      if (hob->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) continue;
      const auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
      if (r->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY && r->PhysicalStart == base) return r;
    }
    return nullptr;
  }
  size_t ErrorCodes(uint32_t value) {
    size_t n = 0;
    for (const auto& s : harness->core().statusCodes)
      n += (s.type & 0xFF) == 2 && (s.value == value);
    return n;
  }
  // The read and write timing and reference centring steps off (the board's other
  // steps, write leveling among them, stay as its policy has them).
  void LeaveTheCentringOff() {
    sim::PolicyBlock& memory = board.policy.Block(kMemoryConfigBlockGuid);
    memory.Set32(kStepEnablesOffset,
                 static_cast<uint32_t>(memory.Get(kStepEnablesOffset, 4)) & ~kCentringSteps);
  }
  static constexpr size_t kStepEnablesOffset = 0x3C;
  // Step-enable bits 2, 3, 6-10 and 18-21.
  static constexpr uint32_t kCentringSteps = 0x003C07CCu;
  sim::Board board;
  std::unique_ptr<sim::Harness> harness;
};

class WholeBoot : public ::testing::TestWithParam<std::string> {};

TEST_P(WholeBoot, ColdBootEndsInInstalledTestedMemory) {
  Boot b(GetParam());
  const sim::BootResult r = b.Run();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  EXPECT_EQ(r.entryStatus, EFI_SUCCESS);
  sim::SimPlatform& p = b.harness->platform();

  // Every row that ran succeeded.
  uint32_t tableStatus = 99;
  for (const auto& e : b.harness->memoryRunEvents()) {
    if (e.kind == MemoryRunEventTableDone) tableStatus = e.a;
  }
  EXPECT_EQ(tableStatus, 0u);

  // The DRAM came up by the rules and runs on timings the SPDs allow.
  EXPECT_TRUE(p.dram->AllPresentInitialized());
  EXPECT_TRUE(p.timingRules->Violations().empty());

  // DRAM answers below the top of low memory the module programmed into the host
  // bridge (the lock comes with the controller's finalization, not built yet), through
  // the decode the module programmed, without a single decode fault.
  const uint64_t tolud = p.hostBridge->Peek(sim::HostBridgeFunction::kTopOfLowMemory, 4);
  EXPECT_EQ(p.dramStore->LowTopBytes(), tolud & 0xFFF00000);
  EXPECT_GT(p.dramStore->PagesAllocated(), 0u);
  EXPECT_TRUE(p.dramStore->Faults().empty());

  // PEI memory installed where the tested resource HOB says, below that top.
  ASSERT_EQ(b.harness->core().memoryInstalls.size(), 1u);
  const auto installed = b.harness->core().memoryInstalls[0];
  EXPECT_EQ(installed.length, 64u << 20);
  EXPECT_LT(installed.base + installed.length, tolud & 0xFFF00000);
  const EFI_HOB_RESOURCE_DESCRIPTOR* pei = b.SystemMemoryAt(installed.base);
  ASSERT_NE(pei, nullptr);
  EXPECT_EQ(pei->ResourceAttribute, kTestedSystemMemory);
  const EFI_HOB_RESOURCE_DESCRIPTOR* low = b.SystemMemoryAt(0x100000);
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(low->ResourceAttribute, kTestedSystemMemory);
  EXPECT_EQ(b.ErrorCodes(kMemoryUncorrectable), 0u);
  EXPECT_EQ(b.ErrorCodes(kMemoryInitErrorCode), 0u);

  // The result HOBs: memory information with the population's total, and SMRAM.
  const EFI_HOB_GUID_TYPE* info = b.GuidHob(kMemoryInfoHobGuid);
  ASSERT_NE(info, nullptr);
  MemoryInfoHobData data;
  std::memcpy(&data, info + 1, sizeof data);
  const uint64_t tom = p.hostBridge->Peek(sim::HostBridgeFunction::kTopOfMemory, 8) & ~0xFFFFFull;
  EXPECT_EQ(uint64_t{data.TotalMb} << 20, tom);
  EXPECT_NE(b.GuidHob(kSmmSmramMemoryGuid), nullptr);
  EXPECT_NE(b.GuidHob(kMemoryInitPoolHobGuid), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Boards, WholeBoot,
                         ::testing::Values("default", "one-dimm", "ddr3", "lpddr3"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

TEST(WholeBoot, WithTheEyesAsSeededTheUntrainedRoadFailsTheLowMemoryTest) {
  Boot b("default");
  b.LeaveTheCentringOff();
  const sim::BootResult r = b.Run();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  sim::SimPlatform& p = b.harness->platform();
  // Write leveling is the first row that reads data back: its cycle alignment finds no
  // lane that does and stops the table.
  EXPECT_TRUE(p.dram->AllPresentInitialized());
  const auto& checkpoints = p.memoryOps->checkpoints;
  ASSERT_FALSE(checkpoints.empty());
  EXPECT_EQ(checkpoints.back(), kCheckpointWriteLeveling);
  EXPECT_TRUE(b.harness->core().memoryInstalls.empty());
  EXPECT_EQ(b.ErrorCodes(kMemoryInitErrorCode), 1u);
  // The data path, not the decode, is what fails: the write path was never aligned to
  // its clock, so the lane's write strobe sits a clock or more off its hidden
  // write-cycle target and every write of the lane lands in another clock.
  EXPECT_TRUE(p.dramStore->Faults().empty());
  const int position = p.ddrIo->Settings(0, 0, 0).writePosition;
  EXPECT_GE(std::abs(position - sim::DramEyes::WriteCycleTarget(p.dramEyes->Lane(0, 0, 0))), 64);
  EXPECT_EQ(p.dataPath->FailingBits(0, 0, 0, true), 0xFFu);
}

// With the centring steps off and every data eye opened wider than any untrained
// setting reaches, the untrained road installs memory; a lane that fails every bit
// ends memory initialization in write leveling, whose cycle alignment reads data back
// before the low memory test does.
TEST(WholeBoot, ALaneThatFailsEveryBitEndsMemoryInitializationInWriteLeveling) {
  for (const bool broken : {false, true}) {
    Boot b("one-dimm");
    b.LeaveTheCentringOff();
    b.harness = std::make_unique<sim::Harness>(b.board);
    b.harness->beforeBoot = [broken](sim::Harness& h) {
      sim::DramEyes& eyes = *h.platform().dramEyes;
      for (unsigned ch = 0; ch < sim::kSimChannels; ++ch)
        for (unsigned r = 0; r < sim::kSimRanks; ++r)
          for (unsigned l = 0; l < sim::kSimLanes; ++l) {
            sim::LaneEye& lane = eyes.Lane(ch, r, l);
            for (sim::DataEye& e : lane.read) e.tHalf = 100, e.vHalf = 400;
            for (sim::DataEye& e : lane.write) e.tHalf = 100, e.vHalf = 400;
            lane.alwaysFail = broken && ch == 0 && l == 5;
          }
    };
    const sim::BootResult r = b.harness->Boot();
    ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
    if (!broken) {
      EXPECT_EQ(b.harness->core().memoryInstalls.size(), 1u);
      EXPECT_EQ(b.ErrorCodes(kMemoryInitErrorCode), 0u);
      continue;
    }
    EXPECT_EQ(b.harness->platform().memoryOps->checkpoints.back(), kCheckpointWriteLeveling);
    EXPECT_TRUE(b.harness->core().memoryInstalls.empty());
    EXPECT_EQ(b.ErrorCodes(kMemoryInitErrorCode), 1u);
  }
}

// With the training steps on, a lane that fails everywhere stops the run in the first
// centring step on the board (the read-reference search on the predefined pattern),
// long before the low-memory test.
TEST(WholeBoot, ALaneThatFailsEveryBitStopsTrainingInTheFirstCentringStep) {
  Boot b("one-dimm");
  b.harness = std::make_unique<sim::Harness>(b.board);
  b.harness->beforeBoot = [](sim::Harness& h) {
    for (unsigned r = 0; r < sim::kSimRanks; ++r)
      h.platform().dramEyes->Lane(0, r, 5).alwaysFail = true;
  };
  b.harness->Boot();
  uint32_t tableStatus = 0;
  for (const auto& e : b.harness->memoryRunEvents())
    if (e.kind == MemoryRunEventTableDone) tableStatus = e.a;
  EXPECT_NE(tableStatus, 0u);
  EXPECT_EQ(b.harness->platform().memoryOps->checkpoints.back(), 0xDD4Cu);
  EXPECT_TRUE(b.harness->core().memoryInstalls.empty());
}

}  // namespace
