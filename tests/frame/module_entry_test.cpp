// The entry work and the start-up dispatch, run on the simulated board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "config_block_guids.h"
#include "frame/module_entry.h"
#include "launch_record.h"
#include "mgmt_interface.h"
#include "pi/ppi_guids.h"
#include "platform/platform.h"
#include "sim/describe.h"
#include "sim/harness.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;
using sim::PlatformStep;

// A null pointer counts as a mismatch, so a descriptor without a GUID fails an expectation instead
// of crashing the test. Since b is a reference, sizeof b is the size of the whole GUID and the
// comparison covers all its bytes.
bool SameGuid(const EFI_GUID* a, const EFI_GUID& b) {
  return a != nullptr && std::memcmp(a, &b, sizeof b) == 0;
}

size_t Occurrences(const std::vector<std::string>& list, const std::string& name) {
  return static_cast<size_t>(std::count(list.begin(), list.end(), name));
}

struct EntryTest : testing::Test {
  sim::Harness harness{sim::DefaultBoard()};
  std::vector<uintptr_t> notifyRegistered;  // descriptors, in order
  std::vector<uintptr_t> notifyRun;
  std::vector<uint32_t> poolSizes;

  // The hook is set in the constructor, before a test body can boot, and copies event addresses
  // and sizes into the three lists. Nothing clears them, so a test that calls Prepare twice sees
  // the events of both runs together.
  EntryTest() {
    harness.onCoreEvent = [this](const sim::PeiCore::Event& e) {
      if (e.kind == sim::PeiCore::EventKind::NotifyRegistered) notifyRegistered.push_back(e.address);
      if (e.kind == sim::PeiCore::EventKind::NotifyRun) notifyRun.push_back(e.address);
      if (e.kind == sim::PeiCore::EventKind::PoolAllocated) poolSizes.push_back(e.value);
    };
  }

  // The launch record, found through the notification it armed.
  const MemoryInitLaunchRecord* LaunchRecord() {
    // The notification descriptor sits 4 bytes into the record, right after the signature, so d -
    // 4 is where a record would start. Other notifications land in the same list, so each
    // candidate must also carry the signature. The first match in registration order wins, and
    // null means no record was armed.
    for (uintptr_t d : notifyRegistered) {
      // This range check must come before the signature is read: a descriptor that lies elsewhere
      // has no record around it, and the bytes in front of it may not be readable.
      if (!harness.core().InTemporaryRam(d - 4, sizeof(MemoryInitLaunchRecord))) continue;
      const auto* r = reinterpret_cast<const MemoryInitLaunchRecord*>(d - 4);
      if (r->Signature == kMemoryInitLaunchSignature) return r;
    }
    return nullptr;
  }
  // Matches by descriptor address, so it counts the callbacks of one particular registration even
  // if others wait for the same GUID.
  size_t Runs(uintptr_t descriptor) const {
    return static_cast<size_t>(std::count(notifyRun.begin(), notifyRun.end(), descriptor));
  }
  const std::vector<std::string>& NotBuilt() { return harness.machine().stagesNotBuilt; }
};

TEST_F(EntryTest, EntryClaimsThePrivateRegisterWindowInTwoHobs) {
  sim::BootResult r = harness.Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  EXPECT_EQ(r.entryStatus, EFI_SUCCESS);
  // Pool HOBs are left out because their number depends on how often the code allocates. Without
  // them the two window HOBs keep the fixed positions 1 and 2.
  std::vector<const EFI_HOB_GENERIC_HEADER*> hobs;
  for (const auto* h : sim::ListHobs(harness.core().HobList())) {
    if (h->HobType != EFI_HOB_TYPE_MEMORY_POOL) hobs.push_back(h);
  }
  ASSERT_GE(hobs.size(), 3u);
  ASSERT_EQ(hobs[1]->HobType, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
  // The window runs from 0xFD000000 for 0x1800000 bytes, so it ends just below 0xFE800000. The
  // allocation HOB must repeat the same base and length, otherwise part of the range would be
  // described but not claimed.
  const auto* resource = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(hobs[1]);
  EXPECT_EQ(resource->ResourceType, 1u);
  EXPECT_EQ(resource->ResourceAttribute, 0x403u);
  EXPECT_EQ(resource->PhysicalStart, 0xFD000000u);
  EXPECT_EQ(resource->ResourceLength, 0x1800000u);
  ASSERT_EQ(hobs[2]->HobType, EFI_HOB_TYPE_MEMORY_ALLOCATION);
  const auto* allocation = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(hobs[2]);
  EXPECT_EQ(allocation->AllocDescriptor.MemoryBaseAddress, 0xFD000000u);
  EXPECT_EQ(allocation->AllocDescriptor.MemoryLength, 0x1800000u);
  EXPECT_EQ(allocation->AllocDescriptor.MemoryType, 11u);
}

TEST_F(EntryTest, SpiControllerIsDecodedAndItsPpiPointsIntoThePoolBlock) {
  // The order leaves out the policy, so the boot covers the entry work alone.
  harness.Boot({.order = {PlatformStep::SetBootModeAndInstallMasterBootModePpi,
                          PlatformStep::DispatchModule}});
  sim::PciConfigFunction& spi = *harness.platform().spiController;
  EXPECT_EQ(spi.Peek(0x10, 4), 0xFE010000u);
  // Bit 1 of the PCI command register enables memory decoding. The mask keeps the check
  // independent of the other command bits.
  EXPECT_EQ(spi.Peek(0x04, 2) & 0x2, 0x2u);
  const uint32_t bar = PciConfigAddress(0, 31, 5, 0x10);
  // Peek shows only the final value. Counting the traced writes also proves that the base address
  // was programmed exactly once, through the memory-mapped configuration address of bus 0, device
  // 31, function 5.
  EXPECT_EQ(harness.machine().Count([&](const AccessRecord& a) {
    return a.kind == AccessKind::MmioWrite && a.address == bar && a.value == 0xFE010000u;
  }), 1u);
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  VOID* interface = nullptr;
  ASSERT_EQ(harness.core().LocatePpi(&kSpiFlashPpiGuid, 0, &descriptor, &interface), EFI_SUCCESS);
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  // Descriptor and interface share one allocation, with the interface 0x14 (20) bytes after the
  // descriptor.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(interface), reinterpret_cast<uintptr_t>(descriptor) + 0x14);
  EXPECT_EQ(std::count(poolSizes.begin(), poolSizes.end(), 104u), 1);
}

TEST_F(EntryTest, InterruptControllersAreMaskedLastMasterFirst) {
  // No policy is installed here because its stages write I/O ports too, the sleep type at 0x1804
  // for one, and the mask writes would then no longer be the last two in the trace.
  harness.Boot({.order = {PlatformStep::SetBootModeAndInstallMasterBootModePpi,
                          PlatformStep::DispatchModule}});
  const auto& trace = harness.machine().Trace();
  std::vector<AccessRecord> ioWrites;
  for (const auto& a : trace) {
    if (a.kind == AccessKind::IoWrite) ioWrites.push_back(a);
  }
  // The size is unsigned, so with fewer than two writes size() - 2 would wrap and index far
  // outside the vector.
  ASSERT_GE(ioWrites.size(), 2u);
  EXPECT_EQ(ioWrites[ioWrites.size() - 2].address, 0x21u);
  EXPECT_EQ(ioWrites[ioWrites.size() - 2].value, 0xFFu);
  EXPECT_EQ(ioWrites.back().address, 0xA1u);
  EXPECT_EQ(ioWrites.back().value, 0xFFu);
}

TEST_F(EntryTest, WithoutSpiPoolTheEntryStillMasksAndArmsThePolicyNotification) {
  harness.Prepare();
  // The entry allocates the two reset PPIs' descriptors and interfaces first, then
  // the SPI block.
  harness.core().FailAllocation(5);
  // Two reset PPIs with a descriptor and an interface each take allocations 1 to 4, so the fifth
  // is the SPI block. Its failure must cost only the SPI PPI and not end the entry early.
  sim::BootResult r = harness.Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  EXPECT_FALSE(harness.core().IsInstalled(kSpiFlashPpiGuid));
  EXPECT_EQ(harness.platform().picMaster->mask, 0xFF);
  EXPECT_EQ(harness.platform().picSlave->mask, 0xFF);
  EXPECT_NE(LaunchRecord(), nullptr) << "the policy notification ran";
}

TEST_F(EntryTest, PolicyStagesRunOnceInOrderAndArmTheLaunchRecord) {
  sim::BootResult r = harness.Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  // The hub stage shows by its first and last progress codes, the processor stage by
  // its first and last, and the default sleep type by its PM1 control write (ACPI base
  // 0x1800).
  const auto& codes = harness.platform().progress->codes;
  // Gives the time of the first occurrence of a code. A missing code records a failure but does
  // not stop the test, and the 0 returned only keeps the later comparisons defined.
  auto timeOf = [&](uint16_t code) {
    for (const auto& c : codes) {
      if (c.value == code) return c.timePs;
    }
    ADD_FAILURE() << "no progress code 0x" << std::hex << code;
    return uint64_t{0};
  };
  // Keeps the last write to the port. If there was none it stays 0, and the comparison below fails
  // because no unsigned time is less than 0.
  uint64_t sleepTypeWrite = 0;
  for (const auto& a : harness.machine().Trace()) {
    if (a.kind == sim::AccessKind::IoWrite && a.address == 0x1804) sleepTypeWrite = a.timePs;
  }
  EXPECT_LT(timeOf(0x0B48), timeOf(0x0B55));
  EXPECT_LT(timeOf(0x0B55), timeOf(0x0C20)) << "the hub stage runs before the processor stage";
  EXPECT_LT(timeOf(0x0C20), sleepTypeWrite) << "the sleep type is set after the processor stage";
  // The sleep type occupies bits 10 to 12, so shifting by 10 and masking with 7 isolates it. The
  // expected 7 corresponds to 0x1C00 in the register.
  EXPECT_EQ((harness.platform().acpi->Peek(0x04, 2) >> 10) & 7, 7u);
  EXPECT_EQ(harness.MemoryRunsStarted(), 1u) << "memory initialization ran once, last";
  EXPECT_TRUE(harness.core().IsInstalled(kManagementMessagePpiGuid))
      << "the controller's functions were set up, then the message PPI installed";

  const MemoryInitLaunchRecord* record = LaunchRecord();
  ASSERT_NE(record, nullptr);
  // Comparing bytes pins the order in memory: Y comes first, which a little-endian 32-bit read
  // shows as 0x494D4559.
  EXPECT_EQ(std::memcmp(&record->Signature, "YEMI", 4), 0);
  EXPECT_EQ(record->NotifyDescriptor.Flags, 0x80000020u);
  EXPECT_TRUE(SameGuid(record->NotifyDescriptor.Guid, kMasterBootModePpiGuid));
  EXPECT_EQ(record->MainArgument, 0u);
  // The record is 24 bytes long, so offsets 0x14 to 0x17 are its last four: the done mark and
  // three bytes that must be zero. OR-ing those three makes a single nonzero byte fail the check.
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(record);
  EXPECT_EQ(raw[0x14], 1) << "memory initialization ran and marked the record done";
  EXPECT_EQ(raw[0x15] | raw[0x16] | raw[0x17], 0) << "pool is not zero on its own";
  EXPECT_EQ(std::count(poolSizes.begin(), poolSizes.end(), 24u), 1);
  // The boot-mode PPI was installed before the policy: the callback runs at once,
  // and the core hands it the descriptor inside the record.
  EXPECT_EQ(Runs(reinterpret_cast<uintptr_t>(&record->NotifyDescriptor)), 1u);
}

TEST_F(EntryTest, SecureLaunchFlagMakesMemoryInitWaitForTheSecureLaunchCheck) {
  // The flag has to be in the board's policy before Boot, since the launch code picks the GUID to
  // wait for when it arms the record.
  harness.board().policy.Block(kHostBridgeMiscConfigBlockGuid)
      .Set8(kHostBridgeMiscFlagsOffset, kHostBridgeMiscFlagWaitForSecureLaunch);
  harness.Boot();
  const MemoryInitLaunchRecord* record = LaunchRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(SameGuid(record->NotifyDescriptor.Guid, kSecureLaunchDonePpiGuid));
  const auto descriptor = reinterpret_cast<uintptr_t>(&record->NotifyDescriptor);
  EXPECT_EQ(Runs(descriptor), 0u) << "the boot-mode PPI alone does not start memory init";
  harness.InstallMarkerPpi(kSecureLaunchDonePpiGuid);
  EXPECT_EQ(Runs(descriptor), 1u);
}

TEST_F(EntryTest, SkipPpiBeforeThePolicyStopsEveryLaterStage) {
  // The skip PPI goes in after the module but before the policy, so it is already present when the
  // policy notification fires.
  sim::BootResult r = harness.Boot(
      {.order = {PlatformStep::SetBootModeAndInstallMasterBootModePpi,
                 PlatformStep::DispatchModule, PlatformStep::InstallSiliconInitSkipPpi,
                 PlatformStep::InstallPolicy}});
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  for (const char* stage : {"MgmtConfigureFunctions", "RootPortInitAll", "HostBridgeEarlyInit",
                            "LoadMemoryInputs"}) {
    EXPECT_EQ(Occurrences(NotBuilt(), stage), 0u) << stage;
  }
  for (const auto& c : harness.platform().progress->codes) {
    EXPECT_NE(c.value, 0x0B48) << "the hub's policy stage did not run";
  }
  EXPECT_EQ(LaunchRecord(), nullptr);
  // No armed record could still leave an allocated one behind. The 24-byte size identifies the
  // record's block, so a count of zero rules that out too.
  EXPECT_EQ(std::count(poolSizes.begin(), poolSizes.end(), 24u), 0);
}

TEST_F(EntryTest, PolicyInstalledBeforeTheModuleStillDispatches) {
  // With the policy already there, registering the notification has to run its callback at once
  // instead of waiting for an install.
  harness.Boot({.order = {PlatformStep::SetBootModeAndInstallMasterBootModePpi,
                          PlatformStep::InstallPolicy, PlatformStep::DispatchModule}});
  ASSERT_NE(LaunchRecord(), nullptr);
  EXPECT_EQ(harness.MemoryRunsStarted(), 1u);
}

TEST_F(EntryTest, BootModeInstalledLastStartsMemoryInitWhenItArrives) {
  // The order omits the boot-mode step, so the record is armed while the PPI it waits for is still
  // absent.
  harness.Boot({.order = {PlatformStep::DispatchModule, PlatformStep::InstallPolicy}});
  const MemoryInitLaunchRecord* record = LaunchRecord();
  ASSERT_NE(record, nullptr);
  const auto descriptor = reinterpret_cast<uintptr_t>(&record->NotifyDescriptor);
  EXPECT_EQ(Runs(descriptor), 0u);
  harness.InstallMasterBootModePpi();
  EXPECT_EQ(Runs(descriptor), 1u);
}

TEST_F(EntryTest, LaunchWithoutItsPoolOrItsBlockArmsNothing) {
  // LaunchMemoryInit is called directly, without dispatching the module, so its return status can
  // be checked. The first allocation fails in this half.
  harness.Prepare();
  harness.InstallPolicy();
  harness.core().FailAllocation(1);
  EXPECT_EQ(LaunchMemoryInit(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(LaunchRecord(), nullptr);

  // The block is removed before Prepare and InstallPolicy, so the second policy is built without
  // it.
  harness.board().policy.Remove(kHostBridgeMiscConfigBlockGuid);
  harness.Prepare();
  harness.InstallPolicy();
  EXPECT_EQ(LaunchMemoryInit(), EFI_NOT_FOUND);
  EXPECT_EQ(LaunchRecord(), nullptr);
  // The list spans both halves, so this covers the failed allocation as well as the missing block,
  // which must be noticed before any memory is taken for the record.
  EXPECT_EQ(std::count(poolSizes.begin(), poolSizes.end(), 24u), 0);
}

TEST_F(EntryTest, OwnResetListenerIsInstalledAndAllowsTheKnownReset) {
  harness.Boot();
  VOID* interface = nullptr;
  ASSERT_EQ(harness.core().LocatePpi(&kResetNotifyPpiGuid, 0, nullptr, &interface), EFI_SUCCESS);
  harness.Prepare();  // a fresh machine with a started watchdog whose alarm is armed
  harness.platform().acpi->Poke(0x54, 4, 0x8040E03B);
  // The expected value is 0x8040E03B with 0x00408000 cleared. Bits 13, 14 and 31 and the low byte
  // 0x3B must survive, so the listener has to modify the register rather than overwrite it.
  EXPECT_EQ(static_cast<ResetNotifyPpi*>(interface)->OnReset(EfiResetWarm), EFI_SUCCESS);
  EXPECT_EQ(harness.platform().acpi->Peek(0x54, 4), 0x8000603Bu)
      << "bits 15 and 22 cleared, the watchdog itself still enabled";
}

}  // namespace
