// Every reset type through both reset PPIs (and the PEI core's ResetSystem2): the
// listeners are called in installation order, the module's own listener tells the
// watchdog first, and then the hardware resets or sleeps.
#include "chipset/reset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "mgmt/mgmt_functions.h"
#include "pi/ppi_guids.h"
#include "sim/harness.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;
using sim::BootEnded;

// Offset 0x54 of the ACPI block at 0x1800, the same register that Peek(0x54, 4) reads.
constexpr uint16_t kWatchdogPort = 0x1854;
constexpr uint32_t kStartedArmed = 0x8040E03B;  // running, bits 15 and 22 set

struct ListenerCall {
  UINT32 type;
  uint32_t watchdog;  // the register as the listener found it
};
// A listener is a plain function that receives only the reset type, so what it records and the
// harness it looks at have to be globals.
std::vector<ListenerCall> gCalls;
sim::Harness* gHarness = nullptr;

EFI_STATUS EFIAPI RecordingListener(EFI_RESET_TYPE type) {
  gCalls.push_back({type, static_cast<uint32_t>(gHarness->platform().acpi->Peek(0x54, 4))});
  return EFI_DEVICE_ERROR;  // a listener's answer cannot stop the reset
}
const ResetNotifyPpi kRecordingListener = {&RecordingListener};
// The PEI core keeps a pointer to an installed descriptor rather than a copy, so descriptor and
// PPI live at namespace scope. The terminate flag marks this single entry as the end of its list.
const EFI_PEI_PPI_DESCRIPTOR kRecordingListenerDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kResetNotifyPpiGuid,
    const_cast<ResetNotifyPpi*>(&kRecordingListener)};

struct ResetTest : testing::Test {
  sim::Harness harness{sim::DefaultBoard()};
  std::vector<uint32_t> watchdogAtReset;

  // Tests with several cases call this again by hand, because each reset needs a newly booted
  // platform, an empty call list and a cleared trace.
  void SetUp() override {
    gCalls.clear();
    watchdogAtReset.clear();
    gHarness = &harness;
    // Dispatching the module installs its reset PPIs and its own listener. The recording listener
    // must be installed after this, or it would run before the watchdog has been told.
    harness.Boot({.order = {sim::PlatformStep::SetBootModeAndInstallMasterBootModePpi,
                            sim::PlatformStep::DispatchModule}});
    harness.core().InstallPpi(&kRecordingListenerDescriptor);
    // Set after the boot, so that nothing the module does while starting can change these values.
    harness.platform().acpi->Poke(0x54, 4, kStartedArmed);
    harness.platform().acpi->Poke(0x04, 4, 0x0001);  // PM1 control: SCI enable only
    // Samples the watchdog as the reset port is written, later than the listeners see it.
    harness.platform().resetControl->beforeReset = [this](uint8_t) {
      watchdogAtReset.push_back(static_cast<uint32_t>(harness.platform().acpi->Peek(0x54, 4)));
    };
    harness.machine().ClearTrace();
  }
  // The harness dies with the fixture, so the global pointer must not outlive the test.
  void TearDown() override { gHarness = nullptr; }

  // The simulation ends a boot by throwing BootEnded from inside the access that resets or sleeps.
  // An empty result therefore means that the call came back to its caller.
  template <typename F>
  std::optional<BootEnded> Run(F f) {
    try {
      f();
    } catch (const BootEnded& e) {
      return e;
    }
    return std::nullopt;
  }
  const EFI_PEI_RESET2_PPI* Reset2() {
    VOID* ppi = nullptr;
    EXPECT_EQ(harness.core().LocatePpi(&kPeiReset2PpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
    return static_cast<const EFI_PEI_RESET2_PPI*>(ppi);
  }
  const ChipsetResetPpi* Chipset() {
    VOID* ppi = nullptr;
    EXPECT_EQ(harness.core().LocatePpi(&kChipsetResetPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
    return static_cast<const ChipsetResetPpi*>(ppi);
  }
  std::vector<std::pair<uint64_t, uint64_t>> IoWrites() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const AccessRecord& r : harness.machine().Trace()) {
      if (r.kind == AccessKind::IoWrite) out.emplace_back(r.address, r.value);
    }
    return out;
  }
  long IndexOfIoWrite(uint64_t port) {
    return harness.machine().IndexOf(
        [port](const AccessRecord& r) { return r.kind == AccessKind::IoWrite && r.address == port; });
  }
  // The module's own listener ran first: the recording listener, installed after it,
  // already finds bits 15 and 22 cleared, the watchdog itself still enabled.
  void ExpectWatchdogToldFirst(UINT32 type) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].type, type);
    // The mask clears bits 22 and 15 and nothing else: 0x8040E03B becomes 0x8000603B.
    EXPECT_EQ(gCalls[0].watchdog, kStartedArmed & 0xFFBF7FFF);
  }
};

TEST_F(ResetTest, ColdAndWarmThroughEveryInterface) {
  struct Case {
    const char* name;
    UINT32 type;
    int via;  // 0 EFI_PEI_RESET2_PPI, 1 ChipsetResetPpi, 2 the PEI core's ResetSystem2
    uint8_t port;
    BootEnded::ResetKind kind;
  } cases[] = {
      {"reset2 cold", 0, 0, 0x0E, BootEnded::ResetKind::Cold},
      {"reset2 warm", 1, 0, 0x06, BootEnded::ResetKind::Warm},
      {"chipset cold", 0, 1, 0x0E, BootEnded::ResetKind::Cold},
      {"chipset warm", 1, 1, 0x06, BootEnded::ResetKind::Warm},
      {"core cold", 0, 2, 0x0E, BootEnded::ResetKind::Cold},
      {"core warm", 1, 2, 0x06, BootEnded::ResetKind::Warm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto ended = Run([&] {
      if (c.via == 0) Reset2()->ResetSystem(c.type, EFI_SUCCESS, 0, nullptr);
      if (c.via == 1) Chipset()->Reset(Chipset(), c.type);
      if (c.via == 2) (*harness.core().Services())->ResetSystem2(c.type, EFI_SUCCESS, 0, nullptr);
    });
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->reason, BootEnded::Reason::Reset);
    EXPECT_EQ(ended->resetKind, c.kind);
    ExpectWatchdogToldFirst(c.type);
    // The watchdog value must still be the same when the port is written, so nothing between the
    // listeners and the reset may arm those bits again.
    EXPECT_EQ(watchdogAtReset, (std::vector<uint32_t>{kStartedArmed & 0xFFBF7FFF}));
    const auto writes = IoWrites();
    ASSERT_EQ(writes.size(), 2u) << "the watchdog, then the reset port";
    EXPECT_EQ(writes[0], (std::pair<uint64_t, uint64_t>{kWatchdogPort, kStartedArmed & 0xFFBF7FFF}));
    EXPECT_EQ(writes[1], (std::pair<uint64_t, uint64_t>{0xCF9, c.port}));
  }
}

TEST_F(ResetTest, ShutdownSleepsThroughPm1Control) {
  for (int via = 0; via < 2; ++via) {
    SCOPED_TRACE(via);
    SetUp();
    const auto ended = Run([&] {
      if (via == 0) Reset2()->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
      if (via == 1) {
        EXPECT_EQ(Chipset()->Reset(Chipset(), 2), EFI_SUCCESS);
      }
    });
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->reason, BootEnded::Reason::Shutdown);
    ExpectWatchdogToldFirst(2);
    // After the watchdog come a zero to offset 0x9C and 0x0100 to the PM1 status register, which
    // clears the power button status. PM1 control is then written twice: 0x1C01 puts sleep type 7
    // in bits 10-12 and keeps bit 0, and 0x3C01 adds the sleep enable in bit 13. The type has to
    // be in place before the enable.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {kWatchdogPort, kStartedArmed & 0xFFBF7FFF},
        {0x189C, 0}, {0x1800, 0x0100}, {0x1804, 0x1C01}, {0x1804, 0x3C01}};
    EXPECT_EQ(IoWrites(), expected);
  }
  // When the sleep does not take effect the call returns with PM1 control holding
  // sleep type 7 and every other bit as it was.
  SetUp();
  // Without this the sleep would throw and PM1 control could not be examined after a normal
  // return.
  harness.platform().acpi->sleepTakesEffect = false;
  EXPECT_FALSE(Run([&] { PowerOffSystem(); }).has_value());
  EXPECT_EQ(harness.platform().acpi->Peek(0x04, 2), 0x1C01u);
}

TEST_F(ResetTest, GlobalResetWithItsDataOrThroughTheChipsetPpi) {
  for (int via = 0; via < 2; ++via) {
    SCOPED_TRACE(via);
    SetUp();
    GlobalResetData data;
    // The constant is copied because ResetSystem takes its data through a pointer to non-const.
    std::memcpy(&data, &kGlobalResetData, sizeof data);
    const auto ended = Run([&] {
      // The first interface passes the platform-specific type and names the global reset by its
      // data; the second uses type 4 directly. Listeners are told type 4 either way.
      if (via == 0) Reset2()->ResetSystem(EfiResetPlatformSpecific, EFI_SUCCESS, sizeof data, &data);
      if (via == 1) Chipset()->Reset(Chipset(), 4);
    });
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->resetKind, BootEnded::ResetKind::Global);
    ExpectWatchdogToldFirst(4);
    // The port gets 0x0E just as for a cold reset, so that write alone does not identify a global
    // reset; bit 20 of register 0xAC must be set too.
    EXPECT_EQ(harness.platform().powerManagement->Peek(0xAC, 4) & (1u << 20), 1u << 20);
    EXPECT_EQ(IoWrites().back(), (std::pair<uint64_t, uint64_t>{0xCF9, 0x0E}));
    EXPECT_TRUE(harness.platform().mgmt->window(0)->received.empty())
        << "the management controller is asked only after its done message";
    for (const auto& c : harness.platform().progress->codes) EXPECT_NE(c.value, 0x0E06);
  }
}

TEST_F(ResetTest, GlobalResetAsksTheManagementControllerOnceItsDoneMessageWasSent) {
  // The request needs the management functions configured, the message PPI installed and the
  // marker for the sent done message present. The previous test lacks this setup and expects no
  // message.
  harness.InstallPolicy();
  ASSERT_EQ(MgmtConfigureFunctions(), EFI_SUCCESS);
  ASSERT_EQ(MgmtInstallMessagePpi(), EFI_SUCCESS);
  harness.InstallMarkerPpi(kInitDoneMessageSentPpiGuid);
  // Bound by reference, so the callback below sees the number of messages at the moment of the
  // reset.
  const auto& received = harness.platform().mgmt->window(0)->received;
  size_t receivedAtReset = 0;
  // Replaces the callback from SetUp, so watchdogAtReset is not filled in this test.
  harness.platform().resetControl->beforeReset = [&](uint8_t) {
    receivedAtReset = received.size();
  };
  const auto ended = Run([&] { Chipset()->Reset(Chipset(), 4); });
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(receivedAtReset, 1u) << "the request goes out before the reset port is written";
  EXPECT_EQ(received[0].FirstDword(), 0xB00u);
}

TEST_F(ResetTest, ResetsThatAreNotOnesDoNothing) {
  GlobalResetData other;
  std::memcpy(&other, &kGlobalResetData, sizeof other);
  // One flipped bit is enough to make the GUID a different one.
  other.Guid.Data1 ^= 1;
  GlobalResetData good;
  std::memcpy(&good, &kGlobalResetData, sizeof good);
  struct Case {
    const char* name;
    UINT32 type;
    UINTN size;
    VOID* data;
  } cases[] = {
      {"another GUID", 3, sizeof other, &other},
      {"no data", 3, 36, nullptr},
      {"15 bytes", 3, 15, &good},
      {"unknown type", 5, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_FALSE(Run([&] { Reset2()->ResetSystem(c.type, EFI_SUCCESS, c.size, c.data); }).has_value());
    // Unknown requests are dropped before the listeners are called, so the watchdog is not told of
    // a reset that will not come.
    EXPECT_TRUE(gCalls.empty());
    EXPECT_TRUE(harness.machine().Trace().empty());
  }
  // The GUID is looked for in the last 16 bytes, wherever the data starts.
  SetUp();
  uint8_t longer[40] = {};
  // 40 - 16 = 24, so the GUID fills the end of the buffer, and the zeros in front of it do not
  // matter.
  std::memcpy(longer + 24, &kGlobalResetDataGuid, 16);
  const auto ended = Run([&] { Reset2()->ResetSystem(3, EFI_SUCCESS, sizeof longer, longer); });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->resetKind, BootEnded::ResetKind::Global);

  // Type 3 is refused here because this interface has no argument for the data that would say
  // which reset is meant.
  for (UINT32 type : {3u, 5u, 0xFFFFFFFFu}) {
    SetUp();
    EXPECT_EQ(Chipset()->Reset(Chipset(), type), EFI_INVALID_PARAMETER) << type;
    EXPECT_TRUE(gCalls.empty());
    EXPECT_TRUE(harness.machine().Trace().empty());
  }
}

EFI_STATUS EFIAPI LaterListener(EFI_RESET_TYPE type) {
  // Bit 8 marks entries from this listener, so the two can be told apart in the shared list.
  gCalls.push_back({type | 0x100, 0});
  return EFI_SUCCESS;
}
const ResetNotifyPpi kLaterListener = {&LaterListener};
const EFI_PEI_PPI_DESCRIPTOR kLaterListenerDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kResetNotifyPpiGuid,
    const_cast<ResetNotifyPpi*>(&kLaterListener)};

TEST_F(ResetTest, ListenersInstalledLaterAreCalledAfterTheEarlierOnes) {
  harness.core().InstallPpi(&kLaterListenerDescriptor);
  // Lets the call return, so its status can be checked along with the order of the listeners.
  harness.platform().resetControl->resetTakesEffect = false;
  EXPECT_EQ(Chipset()->Reset(Chipset(), 0), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].type, 0u);
  EXPECT_EQ(gCalls[1].type, 0x100u);
}

TEST_F(ResetTest, ResetThatDoesNotTakeEffectReturns) {
  harness.platform().resetControl->resetTakesEffect = false;
  EXPECT_EQ(Chipset()->Reset(Chipset(), 1), EFI_SUCCESS);
  EXPECT_EQ(harness.platform().resetControl->resetWrites, (std::vector<uint8_t>{0x06}));
}

TEST(ResetInstall, BothPpisEachInTwoPoolBlocksAndAPartialInstall) {
  sim::Harness harness(sim::DefaultBoard());
  std::vector<uint32_t> pool;
  // Hooked up before Prepare so that no allocation is missed.
  harness.onCoreEvent = [&](const sim::PeiCore::Event& e) {
    if (e.kind == sim::PeiCore::EventKind::PoolAllocated) pool.push_back(e.value);
  };
  harness.Prepare();
  EXPECT_EQ(InstallResetPpis(), EFI_SUCCESS);
  // Each PPI takes a 12-byte descriptor, made of flags, GUID pointer and PPI pointer at 4 bytes
  // each, and then a 4-byte block for its single function pointer. The sizes hold for a 32-bit
  // build.
  EXPECT_EQ(pool, (std::vector<uint32_t>{12, 4, 12, 4}));
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  VOID* ppi = nullptr;
  ASSERT_EQ(harness.core().LocatePpi(&kChipsetResetPpiGuid, 0, &descriptor, &ppi), EFI_SUCCESS);
  // 0x80000000 ends the list and 0x10 marks the entry as a PPI.
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  EXPECT_EQ(static_cast<const ChipsetResetPpi*>(ppi)->Reset, &ChipsetResetPpiReset);
  ASSERT_EQ(harness.core().LocatePpi(&kPeiReset2PpiGuid, 0, &descriptor, &ppi), EFI_SUCCESS);
  EXPECT_EQ(static_cast<const EFI_PEI_RESET2_PPI*>(ppi)->ResetSystem, &Reset2PpiResetSystem);

  harness.Prepare();
  // The third allocation is the descriptor of the second PPI. The chipset PPI is complete by then
  // and stays installed although the call reports failure.
  harness.core().FailAllocation(3);
  EXPECT_EQ(InstallResetPpis(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(harness.core().LocatePpi(&kChipsetResetPpiGuid, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_NE(harness.core().LocatePpi(&kPeiReset2PpiGuid, 0, nullptr, nullptr), EFI_SUCCESS);

  harness.Prepare();
  // Here the first PPI loses its second block. It is not installed, and the second PPI is not
  // attempted after the failure.
  harness.core().FailAllocation(2);
  EXPECT_EQ(InstallResetPpis(), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(harness.core().LocatePpi(&kChipsetResetPpiGuid, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_NE(harness.core().LocatePpi(&kPeiReset2PpiGuid, 0, nullptr, nullptr), EFI_SUCCESS);
}

TEST(GlobalResetDataLayout, DescriptionThenGuid) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&kGlobalResetData);
  const char text[] = "ORU_RESET";
  // Ten characters including the terminator, each stored as 16 bits with the low byte first, fill
  // bytes 0-19. The GUID follows at byte 20 with no padding, which the search in the last 16 bytes
  // depends on.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(bytes[2 * i], static_cast<uint8_t>(text[i])) << i;
    EXPECT_EQ(bytes[2 * i + 1], 0) << i;
  }
  // Written in memory order: the first three GUID fields are little-endian, the last eight bytes
  // stand as they are.
  const uint8_t guid[16] = {0x4C, 0x1B, 0xB3, 0x9D, 0xEF, 0xF5, 0xBB, 0x48,
                            0x94, 0x2B, 0x18, 0x1F, 0x7E, 0x3A, 0x3E, 0x40};
  EXPECT_EQ(std::memcmp(bytes + 20, guid, 16), 0);
}

}  // namespace
