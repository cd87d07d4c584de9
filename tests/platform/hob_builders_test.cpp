// HOBs that the PEI core cannot create are reported, one error status code each, and
// never left out silently.
#include <gtest/gtest.h>

#include <memory>

#include "config_block_guids.h"
#include "platform/platform.h"
#include "sim/harness.h"

namespace {

// Training steps the memory policy enables (32-bit word at 0x3C); bit 11 the DIMM
// termination optimization.
constexpr size_t kStepEnablesOffset = 0x3C;
constexpr uint32_t kStepEnableDimmTermination = 1u << 11;

constexpr EFI_GUID kSomeGuid = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

size_t HobNotCreatedReports(sim::PeiCore& core, UINT32 instance) {
  size_t n = 0;
  for (const auto& s : core.statusCodes) {
    n += s.type == (EFI_ERROR_CODE | EFI_ERROR_MAJOR) && s.value == kStatusHobNotCreated &&
         s.instance == instance;
  }
  return n;
}

class HobBuilders : public ::testing::Test {
 protected:
  HobBuilders() : harness(sim::DefaultBoard()) { harness.Prepare(); }
  sim::PeiCore& core() { return harness.core(); }
  sim::Harness harness;
};

TEST_F(HobBuilders, EachBuilderReportsTheHobItCouldNotCreate) {
  core().FailCreateHob(1);
  BuildResourceDescriptorHob(EFI_RESOURCE_SYSTEM_MEMORY, 0, 0, 0x1000);
  EXPECT_EQ(HobNotCreatedReports(core(), EFI_HOB_TYPE_RESOURCE_DESCRIPTOR), 1u);
  core().FailCreateHob(1);
  BuildMemoryAllocationHob(0x1000, 0x1000, EfiMemoryMappedIO);
  EXPECT_EQ(HobNotCreatedReports(core(), EFI_HOB_TYPE_MEMORY_ALLOCATION), 1u);
  core().FailCreateHob(1);
  EXPECT_EQ(BuildGuidHob(&kSomeGuid, 16), nullptr);
  EXPECT_EQ(HobNotCreatedReports(core(), EFI_HOB_TYPE_GUID_EXTENSION), 1u);
  // Data that no HOB length can hold is refused before the core is asked.
  EXPECT_EQ(BuildGuidHob(&kSomeGuid, 0xFFF8), nullptr);
  EXPECT_EQ(HobNotCreatedReports(core(), EFI_HOB_TYPE_GUID_EXTENSION), 2u);
  // A HOB that is made is not reported.
  EXPECT_NE(BuildGuidHob(&kSomeGuid, 16), nullptr);
  EXPECT_EQ(core().statusCodes.size(), 4u);
}

// With temporary RAM too small for every HOB, each one the core refuses shows up as a
// report; with room for all of them none does.
TEST(HobBuildersWholeBoot, EveryHobLeftOutForLackOfTemporaryRamIsReported) {
  struct Case {
    size_t temporaryRamBytes;
    bool expectRefusals;
  } cases[] = {{256 * 1024, false}, {4 * 1024, true}, {2 * 1024, true}, {1024, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temporaryRamBytes);
    sim::Board board = sim::DefaultBoard();
    board.temporaryRamBytes = c.temporaryRamBytes;
    // The DIMM termination step takes a 21 KB work area from pool and ends memory
    // initialization when temporary RAM this small refuses it; off here, so that the
    // boot goes on to the HOBs this test is about.
    sim::PolicyBlock& memory = board.policy.Block(kMemoryConfigBlockGuid);
    memory.Set32(kStepEnablesOffset,
                 static_cast<uint32_t>(memory.Get(kStepEnablesOffset, 4)) & ~kStepEnableDimmTermination);
    sim::Harness harness(board);
    const sim::BootResult r = harness.Boot();
    ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
    size_t reports = 0;
    for (const auto& s : harness.core().statusCodes) {
      reports += s.value == kStatusHobNotCreated;
    }
    EXPECT_EQ(reports, static_cast<size_t>(harness.core().createHobRefusals));
    EXPECT_EQ(harness.core().createHobRefusals > 0, c.expectRefusals);
  }
}

}  // namespace
