// The simulated machine's address spaces, clock and legacy devices.
#include <gtest/gtest.h>

#include "platform/host/host_backend.h"
#include "platform/platform.h"
#include "sim/harness.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;

// Drives the simulated machine through the port, memory-mapped and PCI accessors and then inspects
// the device models for the effect. SetUp prepares the default board before each test, so no test
// sees registers left by another. The accessors take no machine argument; they reach the machine
// that the harness prepared. A reset or a soft-off surfaces as a thrown sim::BootEnded, which the
// tests catch or expect.
struct MachineTest : testing::Test {
  sim::Harness harness{sim::DefaultBoard()};
  void SetUp() override { harness.Prepare(); }
  sim::Machine& m() { return harness.machine(); }
};

TEST_F(MachineTest, MemoryMappedAndPortConfigurationAccessReachTheSameFunction) {
  PciWrite32(0, 31, 5, 0x10, 0xFE010123);
  EXPECT_EQ(PciRead32(0, 31, 5, 0x10), 0xFE010000u) << "BAR low bits are read-only zero";
  // Bit 31 enables the cycle; device 31 << 11 = 0xF800, function 5 << 8 = 0x500 and register 0x10
  // add up to 0xFD10.
  IoWrite32(0xCF8, 0x8000FD10);  // bus 0, device 31, function 5, register 0x10
  EXPECT_EQ(IoRead32(0xCFC), 0xFE010000u);
  IoWrite32(0xCFC, 0xFE020000);
  EXPECT_EQ(PciRead32(0, 31, 5, 0x10), 0xFE020000u);
  EXPECT_EQ(IoRead32(0xCF8), 0x8000FD10u) << "the address latch reads back";
  EXPECT_EQ(PciRead32(0, 5, 0, 0x00), 0xFFFFFFFFu) << "an absent function reads all ones";
  EXPECT_EQ(PciRead16(0, 31, 2, 0x00), sim::kSimVendorId);
}

TEST_F(MachineTest, EveryAccessIsTracedInOrderCountedAndCostsTime) {
  // The indexes below count from the first access after this call, so anything recorded earlier
  // must be dropped first.
  m().ClearTrace();
  const uint64_t t0 = m().Clock().NowPs();
  IoWrite8(0x81, 0x12);
  IoWrite8(0x80, 0x34);
  (void)MmioRead32(0xFEB00000);
  CpuPause();
  ASSERT_EQ(m().Trace().size(), 4u);
  EXPECT_EQ(m().Trace()[0].kind, AccessKind::IoWrite);
  EXPECT_EQ(m().Trace()[2].kind, AccessKind::MmioRead);
  EXPECT_EQ(m().Trace()[2].value, 0xFFFFFFFFu) << "nothing claims this address";
  EXPECT_EQ(m().CountAccesses(AccessKind::IoWrite, 0x80), 1u);
  EXPECT_EQ(m().IndexOf([](const AccessRecord& a) { return a.kind == AccessKind::Pause; }), 3);
  EXPECT_EQ(m().Clock().NowPs() - t0,
            2 * m().costs.ioPs + m().costs.mmioPs + m().costs.pausePs);
  // Ports 0x80 and 0x81 count under one region name, hence 2 here but 1 for port 0x80 alone above.
  EXPECT_EQ(m().RegionCounts().at("progress-ports"), 2u);
}

TEST_F(MachineTest, ProgressCodesPairTheHighByteWithTheFollowingLowByte) {
  auto& progress = *harness.platform().progress;
  IoWrite8(0x81, 0xAB);
  IoWrite8(0x80, 0xCD);
  IoWrite8(0x80, 0xCE);  // high byte stays
  // A word write carries both halves at once, so it replaces the kept 0xAB and yields a single
  // code. The lone write to 0x81 yields none: four writes, three codes.
  IoWrite16(0x80, 0x1234);
  ASSERT_EQ(progress.codes.size(), 3u);
  EXPECT_EQ(progress.codes[0].value, 0xABCD);
  EXPECT_EQ(progress.codes[1].value, 0xABCE);
  EXPECT_EQ(progress.codes[2].value, 0x1234);
}

TEST_F(MachineTest, ResetControlPortResetsOnlyWithBitTwo) {
  harness.platform().resetControl->value = 0x01;
  EXPECT_EQ(IoRead8(0xCF9), 0x01);
  IoWrite8(0xCF9, 0x02);  // no reset bit: stored
  EXPECT_EQ(IoRead8(0xCF9), 0x02);
  // The reset unwinds out of IoWrite8 as an exception, so FAIL is reached only if the write
  // returns. 0x0E has bit 2, the trigger, and bit 3, which makes the reset cold.
  try {
    IoWrite8(0xCF9, 0x0E);
    FAIL() << "no reset";
  } catch (const sim::BootEnded& e) {
    EXPECT_EQ(e.reason, sim::BootEnded::Reason::Reset);
    EXPECT_EQ(e.resetKind, sim::BootEnded::ResetKind::Cold);
  }
  EXPECT_EQ(m().CountAccesses(AccessKind::IoWrite, 0xCF9), 2u) << "the resetting write is traced";
  // With this switch off the write is recorded and control returns to the caller, so code after a
  // reset request can be observed.
  harness.platform().resetControl->resetTakesEffect = false;
  IoWrite8(0xCF9, 0x06);
  EXPECT_EQ(harness.platform().resetControl->resetWrites.back(), 0x06);
}

TEST_F(MachineTest, AcpiBlockFollowsTheBaseAndDecodeOfThePowerManagementFunction) {
  const uint16_t pm1Status = 0x1800;
  harness.platform().acpi->Poke(sim::AcpiIoBlock::kPm1Status, 2, 0x8100);
  EXPECT_EQ(IoRead16(pm1Status), 0x8100);
  // Writing 0x8000 clears just that bit: 0x8100 becomes 0x0100.
  IoWrite16(pm1Status, 0x8000);  // write one to clear
  EXPECT_EQ(IoRead16(pm1Status), 0x0100);
  PciWrite32(0, 31, 2, 0x40, 0x1C00);
  EXPECT_EQ(PciRead32(0, 31, 2, 0x40), 0x1C01u);
  EXPECT_EQ(IoRead16(0x1C00), 0x0100) << "the block moved with its base";
  EXPECT_EQ(IoRead16(0x1800), 0xFFFF);
  // The AND mask 0x7F clears bit 7 of register 0x44, the decode enable, and leaves the base alone.
  PciAndThenOr8(0, 31, 2, 0x44, 0x7F, 0);
  EXPECT_EQ(IoRead16(0x1C00), 0xFFFF) << "decode off: nothing answers";
}

TEST_F(MachineTest, PmTimerCountsAt3579545HzAndWrapsAt24Bits) {
  auto& acpi = *harness.platform().acpi;
  // This is 256 ticks below the 24-bit limit, so the 3579 ticks of one millisecond are sure to
  // cross it.
  acpi.pmTimerStart = 0xFFFF00;
  const uint32_t before = IoRead32(0x1808);
  EXPECT_GE(before, 0xFFFF00u);
  m().Clock().AdvanceNs(1'000'000);  // 1 ms is 3579.545 ticks
  const uint32_t after = IoRead32(0x1808);
  EXPECT_LT(after, 0x1000u) << "the count wrapped at 24 bits";
  // The mask undoes the wrap: 0x000CFB - 0xFFFF00 is 0xDFB = 3579 in 24 bits.
  const uint32_t elapsed = (after - before) & 0xFFFFFF;
  // 1 ms plus one port access (0.5 us, under two ticks).
  EXPECT_GE(elapsed, 3579u);
  EXPECT_LE(elapsed, 3582u);
}

TEST_F(MachineTest, SoftOffThroughPm1ControlEndsTheBoot) {
  IoWrite16(0x1804, 0x1C00);  // sleep type 7, no SLP_EN yet
  EXPECT_THROW(IoWrite16(0x1804, 0x3C00), sim::BootEnded);
}

TEST_F(MachineTest, XipSwitchDropsCacheStoresAndANewBootRestoresThem) {
  // It has to be static: Prepare() restores the data section, and a stack variable would not be
  // part of it.
  static UINT32 cache = 7;
  m().xipStoresDropped = true;
  XipCacheStore32(&cache, 9);
  EXPECT_EQ(cache, 7u);
  m().xipStoresDropped = false;
  XipCacheStore32(&cache, 9);
  EXPECT_EQ(cache, 9u);
  harness.Prepare();
  EXPECT_EQ(cache, 7u) << "a fresh boot sees the image's data section again";
}

}  // namespace
