// The PEI-core behaviour the module depends on.
#include <gtest/gtest.h>

#include "pi/ppi_guids.h"
#include "platform/platform.h"
#include "sim/describe.h"
#include "sim/harness.h"

namespace {

// Calls the simulated PEI core directly to install and locate PPIs, run notifications, build HOBs,
// allocate pool and make chosen requests fail. The fixture prepares a new core for each test and
// clears gCalls and gLastPpi, which CountingNotify writes and the notification tests read.
// Descriptor lists are plain arrays whose end is a flag on the last entry, not a count. The tests
// of boot mode and reset go through the Pei* helpers instead, which take no core argument.
constexpr EFI_GUID kX = {0xA1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kY = {0xB2, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
// For a list of one entry, or the last entry of a longer one: it is a PPI and it also ends the
// walk.
constexpr UINTN kPpiEnd = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// Globals, because a notification is a bare function pointer with no context argument to carry a
// test's state.
int gCalls = 0;
VOID* gLastPpi = nullptr;
EFI_STATUS EFIAPI CountingNotify(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID* ppi) {
  ++gCalls;
  gLastPpi = ppi;
  return EFI_SUCCESS;
}

struct PeiCoreTest : testing::Test {
  sim::Harness harness{sim::DefaultBoard()};
  // Set in SetUp after Prepare().
  sim::PeiCore* core = nullptr;
  int interfaceA = 1, interfaceB = 2;
  void SetUp() override {
    harness.Prepare();
    core = &harness.core();
    gCalls = 0;
    gLastPpi = nullptr;
  }
};

TEST_F(PeiCoreTest, InstallWalksTheListToTheEndBitAndLocateFollowsInstallationOrder) {
  // The second entry carries the end bit, so the third must never be read; its different GUID
  // makes an overrun visible.
  EFI_PEI_PPI_DESCRIPTOR list[3] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &kX, &interfaceA},
                                    {kPpiEnd, &kX, &interfaceB},
                                    {kPpiEnd, &kY, &interfaceA}};
  ASSERT_EQ(core->InstallPpi(list), EFI_SUCCESS);
  VOID* ppi = nullptr;
  ASSERT_EQ(core->LocatePpi(&kX, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &interfaceA);
  // The instance number counts among descriptors with the same GUID, from 0.
  ASSERT_EQ(core->LocatePpi(&kX, 1, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &interfaceB);
  EXPECT_EQ(core->LocatePpi(&kX, 2, nullptr, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ(core->LocatePpi(&kY, 0, nullptr, &ppi), EFI_NOT_FOUND) << "past the end bit";
}

TEST_F(PeiCoreTest, ADescriptorWithoutThePpiFlagInstallsNothing) {
  EFI_PEI_PPI_DESCRIPTOR list[2] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &kX, &interfaceA},
                                    {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kY, &interfaceB}};
  EXPECT_EQ(core->InstallPpi(list), EFI_INVALID_PARAMETER);
  // The valid first entry is not installed either: a bad entry rejects the whole list.
  EXPECT_FALSE(core->IsInstalled(kX));
}

TEST_F(PeiCoreTest, CallbackNotifyRunsInsideInstallAndAtOnceForAnInstalledPpi) {
  EFI_PEI_NOTIFY_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kX,
      &CountingNotify};
  EFI_PEI_PPI_DESCRIPTOR ppi = {kPpiEnd, &kX, &interfaceA};
  ASSERT_EQ(core->NotifyPpi(&notify), EFI_SUCCESS);
  EXPECT_EQ(gCalls, 0);
  ASSERT_EQ(core->InstallPpi(&ppi), EFI_SUCCESS);
  EXPECT_EQ(gCalls, 1);
  EXPECT_EQ(gLastPpi, &interfaceA);

  // A second registration made after the install; the count rises from 1 to 2 without another
  // InstallPpi.
  EFI_PEI_NOTIFY_DESCRIPTOR late = notify;
  ASSERT_EQ(core->NotifyPpi(&late), EFI_SUCCESS);
  EXPECT_EQ(gCalls, 2) << "a callback notification on an installed PPI runs inside NotifyPpi";
}

TEST_F(PeiCoreTest, DispatchNotifyWaitsForTheDispatchPointAndRunsOncePerInstall) {
  EFI_PEI_NOTIFY_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kX,
      &CountingNotify};
  EFI_PEI_PPI_DESCRIPTOR ppi = {kPpiEnd, &kX, &interfaceA};
  EFI_PEI_PPI_DESCRIPTOR replacement = {kPpiEnd, &kX, &interfaceB};
  ASSERT_EQ(core->NotifyPpi(&notify), EFI_SUCCESS);
  ASSERT_EQ(core->InstallPpi(&ppi), EFI_SUCCESS);
  EXPECT_EQ(gCalls, 0);
  core->DispatchPoint();
  EXPECT_EQ(gCalls, 1);
  // The first dispatch point used up the pending call, so a second one has nothing to run.
  core->DispatchPoint();
  EXPECT_EQ(gCalls, 1);
  // Reinstalling queues the notification once more, and it must then receive the replacement's
  // interface, not the old one.
  ASSERT_EQ(core->ReInstallPpi(&ppi, &replacement), EFI_SUCCESS);
  core->DispatchPoint();
  EXPECT_EQ(gCalls, 2);
  EXPECT_EQ(gLastPpi, &interfaceB);
}

TEST_F(PeiCoreTest, HobsAreRoundedToEightAndTheListStaysWalkable) {
  VOID* hob = nullptr;
  ASSERT_EQ(core->CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 29, &hob), EFI_SUCCESS);
  // 29 bytes round up to 32, which keeps the next header 8-byte aligned.
  EXPECT_EQ(static_cast<EFI_HOB_GENERIC_HEADER*>(hob)->HobLength, 32);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(hob) % 8, 0u);
  auto hobs = sim::ListHobs(core->HobList());
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[0]->HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(hobs[1], hob);
  const auto* end = NextHob(hob);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  const auto* phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(core->HobList());
  // The handoff table must follow each new HOB; it holds the address of the end marker itself, not
  // the byte after it.
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(end));

  // The count starts at this call and the failure happens once: the second creation fails and the
  // third succeeds.
  core->FailCreateHob(2);
  EXPECT_EQ(core->CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 24, &hob), EFI_SUCCESS);
  EXPECT_EQ(core->CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 24, &hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core->CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 24, &hob), EFI_SUCCESS);
}

TEST_F(PeiCoreTest, PoolComesFromBoundedTemporaryRamAsPoolHobs) {
  VOID* block = nullptr;
  ASSERT_EQ(core->AllocatePool(100, &block), EFI_SUCCESS);
  // Pool memory starts right after its HOB header, so one header back from the block is the header
  // itself.
  const auto* header = static_cast<EFI_HOB_GENERIC_HEADER*>(block) - 1;
  EXPECT_EQ(header->HobType, EFI_HOB_TYPE_MEMORY_POOL);
  // 8 header bytes + 100 requested = 108, rounded up to 112.
  EXPECT_EQ(header->HobLength, 112);
  // Exhaust the temporary RAM: the core says so instead of handing out memory.
  EFI_STATUS status = EFI_SUCCESS;
  // Eight blocks of 0x8000 would fill 256 KB exactly, and each also needs a header, so the loop
  // must end before 9.
  int blocks = 0;
  while (!EFI_ERROR(status = core->AllocatePool(0x8000, &block))) ++blocks;
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_LT(blocks, 9) << "temporary RAM is 256 KB";
  // Shows that the refusal came from real shortage: less than one more block with its overhead is
  // left.
  EXPECT_LT(core->TemporaryRamFree(), 0x8000u + 16);
}

TEST_F(PeiCoreTest, TheKthAllocationFails) {
  core->FailAllocation(2);
  VOID* block = nullptr;
  EXPECT_EQ(core->AllocatePool(8, &block), EFI_SUCCESS);
  EXPECT_EQ(core->AllocatePool(8, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core->AllocatePool(8, &block), EFI_SUCCESS);
}

TEST_F(PeiCoreTest, TheServicesPointerSitsBelowTheIdtAndTheModuleFindsIt) {
  EXPECT_EQ(GetPeiServicesTablePointer(), core->Services());
  EXPECT_EQ((*core->Services())->Hdr.Signature, PEI_SERVICES_SIGNATURE);
  // Starts at a value the core should not report, so a call that succeeds without writing the mode
  // is noticed.
  EFI_BOOT_MODE mode = 0xFF;
  ASSERT_EQ(PeiGetBootMode(&mode), EFI_SUCCESS);
  EXPECT_EQ(mode, BOOT_WITH_FULL_CONFIGURATION);
  ASSERT_EQ(PeiSetBootMode(BOOT_ON_S3_RESUME), EFI_SUCCESS);
  // The boot mode is kept in the handoff HOB, so a change through the service has to show up
  // there.
  EXPECT_EQ(static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(core->HobList())->BootMode, BOOT_ON_S3_RESUME);
}

EFI_RESET_TYPE gResetType = 99;
// Throws because a reset must not return to its caller; the detail text lets the test tell this
// path from the core's own.
VOID EFIAPI RecordingReset2(EFI_RESET_TYPE type, EFI_STATUS, UINTN, VOID*) {
  gResetType = type;
  throw sim::BootEnded(sim::BootEnded::Reason::Reset, sim::BootEnded::ResetKind::Warm, "reset PPI");
}

TEST_F(PeiCoreTest, ResetSystem2GoesThroughTheInstalledResetPpi) {
  // With no reset PPI installed yet, the call must still end the boot.
  EXPECT_THROW(PeiResetSystem2(EfiResetCold, EFI_SUCCESS, 0, nullptr), sim::BootEnded);
  EFI_PEI_RESET2_PPI reset2 = {&RecordingReset2};
  EFI_PEI_PPI_DESCRIPTOR ppi = {kPpiEnd, &kPeiReset2PpiGuid, &reset2};
  ASSERT_EQ(core->InstallPpi(&ppi), EFI_SUCCESS);
  try {
    PeiResetSystem2(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
    FAIL() << "ResetSystem2 returned";
  } catch (const sim::BootEnded& ended) {
    EXPECT_EQ(ended.detail, "reset PPI");
  }
  EXPECT_EQ(gResetType, EfiResetWarm);
}

}  // namespace
