// The boot watchdog's operations against the simulated watchdog register, and a
// watchdog that runs out during a boot.
#include "chipset/watchdog.h"

#include <gtest/gtest.h>

#include <cstring>

#include "chipset/pm_bases.h"
#include "pi/ppi_guids.h"
#include "sim/harness.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;

constexpr uint16_t kPort = 0x1854;  // the default board's ACPI I/O base + 0x54

// A test seeds the register with Prepare, calls the operations as free functions, then checks the
// port accesses in the machine's trace. Expected values can be compared whole because the starting
// value is known to the bit.
struct WatchdogTest : testing::Test {
  sim::Harness harness{sim::DefaultBoard()};
  // The trace is cleared last, so Writes and the access counts cover what the operation under test
  // does and not the set-up. With xip set, the simulated machine drops stores, as for code that
  // executes in place.
  void Prepare(uint32_t initial, bool xip = false) {
    harness.Prepare({.xipStoresDropped = xip});
    harness.platform().acpi->Poke(0x54, 4, initial);
    harness.machine().ClearTrace();
  }
  // Values come back in trace order, so comparing the vector checks the sequence of writes as well
  // as their contents.
  std::vector<uint64_t> Writes(uint16_t port = kPort) {
    std::vector<uint64_t> out;
    for (const AccessRecord& r : harness.machine().Trace()) {
      if (r.kind == AccessKind::IoWrite && r.address == port) out.push_back(r.value);
    }
    return out;
  }
  uint32_t Register() { return static_cast<uint32_t>(harness.platform().acpi->Peek(0x54, 4)); }
};

// Start puts the time-out less one in the low bits and adds bits 13, 14, 15 and 22: Start(1023)
// gives 0x3FE + 0xE000 + 0x00400000 = 0x0040E3FE. A second write adds bit 31. Stop clears bits 14,
// 15 and 22, while AllowKnownReset clears just 15 and 22.
TEST_F(WatchdogTest, RegisterTransforms) {
  struct Case {
    const char* name;
    uint32_t initial;
    void (*operation)();
    std::vector<uint64_t> writes;
  } cases[] = {
      {"Start(1)", 0, [] { WatchdogStart(1); }, {0x0040E000, 0x8040E000}},
      {"Start(1023)", 0, [] { WatchdogStart(1023); }, {0x0040E3FE, 0x8040E3FE}},
      {"Stop", 0x8040E3FE, [] { WatchdogStop(); }, {0x800023FE}},
      {"AllowKnownReset", 0x8040E3FE, [] { WatchdogAllowKnownReset(); }, {0x800063FE}},
      {"status bits kept", 0x00800000, [] { WatchdogStart(1); }, {0x00C0E000, 0x80C0E000}},
  };
  for (const Case& c : cases) {
    Prepare(c.initial);
    c.operation();
    EXPECT_EQ(Writes(), c.writes) << c.name;
    // One read per operation: Start has to derive its second write from the value it already
    // holds, not from a fresh read between the two writes.
    EXPECT_EQ(harness.machine().CountAccesses(AccessKind::IoRead, kPort), 1u) << c.name;
  }
  // Bit 14 decides the answer of WatchdogIsEnabled. AllowKnownReset keeps it (0x800063FE) and Stop
  // clears it (0x800023FE), although both disarm the alarm in bit 22.
  Prepare(0x8040E3FE);
  WatchdogAllowKnownReset();
  EXPECT_TRUE(WatchdogIsEnabled()) << "a known reset leaves the watchdog running";
  WatchdogStop();
  EXPECT_FALSE(WatchdogIsEnabled());
}

TEST_F(WatchdogTest, BitsTwentyFourAndTwentyFiveAreWrittenBackAsRead) {
  // They clear when written with one: a read-modify-write that keeps them as read
  // acknowledges a time-out, which only the entry check may do.
  Prepare(0x03800000);
  WatchdogStart(1);
  // 0x03800000 combined with the start bits 0x0040E000 gives 0x03C0E000, and the second write adds
  // bit 31. Bits 23 to 25 are the same in both writes.
  EXPECT_EQ(Writes(), (std::vector<uint64_t>{0x03C0E000, 0x83C0E000}));
}

TEST_F(WatchdogTest, OutOfRangeTimeOutsTouchNothing) {
  Prepare(0);
  // The two values lie just outside the accepted range of 1 to 1023. The empty trace shows that
  // the range is checked before the register is even read.
  EXPECT_EQ(WatchdogStart(0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WatchdogStart(1024), EFI_INVALID_PARAMETER);
  EXPECT_EQ(harness.machine().Trace().size(), 0u);
  EXPECT_EQ(WatchdogStart(60), EFI_SUCCESS);
}

TEST_F(WatchdogTest, KnownResetFlagHoldsUnlessTheStoreIsDropped) {
  Prepare(0);
  // AllowKnownReset leaves a flag in memory that a later Start consults. Clearing the trace does
  // not affect it, so Start(60) writes 59 = 0x3B with bits 13 to 15 but without the alarm bit 22.
  WatchdogAllowKnownReset();
  harness.machine().ClearTrace();
  WatchdogStart(60);
  EXPECT_EQ(Writes(), (std::vector<uint64_t>{0x0000E03B, 0x8000E03B}));

  // The second half also relies on Prepare starting without the flag set above; otherwise bit 22
  // would be missing from the writes here too.
  Prepare(0, /*xip=*/true);
  WatchdogAllowKnownReset();
  harness.machine().ClearTrace();
  WatchdogStart(60);
  EXPECT_EQ(Writes(), (std::vector<uint64_t>{0x0040E03B, 0x8040E03B}))
      << "executing in place the flag did not persist: the alarm is armed again";
}

TEST_F(WatchdogTest, Queries) {
  // The single-bit rows tie each query to its bit: 21 for required, 23 for fired, 14 for enabled.
  // Bit 22 alone answers none of them, and 0x003F0000 shows that neighbouring bits do not disturb
  // the test for required.
  struct Case {
    uint32_t value;
    BOOLEAN required, fired, enabled;
  } cases[] = {
      {0x00200000, 1, 0, 0}, {0x00400000, 0, 0, 0}, {0x00800000, 0, 1, 0},
      {0x00004000, 0, 0, 1}, {0x003F0000, 1, 0, 0}, {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Prepare(c.value);
    EXPECT_EQ(WatchdogIsRequired(), c.required) << std::hex << c.value;
    EXPECT_EQ(WatchdogCheckStatus(), c.fired) << std::hex << c.value;
    EXPECT_EQ(WatchdogIsEnabled(), c.enabled) << std::hex << c.value;
  }
}

TEST_F(WatchdogTest, PortFollowsTheAcpiBase) {
  Prepare(0);
  ASSERT_EQ(SetAcpiIoBase(0x1C00), EFI_SUCCESS);
  // Cleared after the base has moved, so that accesses made by the move are not counted. The port
  // is worked out again for the new base: 0x1C00 + 0x54 = 0x1C54.
  harness.machine().ClearTrace();
  EXPECT_EQ(WatchdogGetRegisterPort(), 0x1C54);
  WatchdogStart(5);
  EXPECT_EQ(Writes(0x1C54).size(), 2u);
  EXPECT_TRUE(Writes(kPort).empty());
}

TEST_F(WatchdogTest, WithoutAnAcpiBaseNothingIsWritten) {
  // The board has to change before Prepare. Without power management the port is reported as 0,
  // which the operations must take as "no register" and not as an address.
  harness.board().powerManagementPresent = false;
  Prepare(0);
  EXPECT_EQ(WatchdogGetRegisterPort(), 0);
  EXPECT_EQ(WatchdogStart(5), EFI_UNSUPPORTED);
  WatchdogStop();
  WatchdogAllowKnownReset();
  EXPECT_FALSE(WatchdogCheckStatus());
  // Counts I/O on any port, not just kPort: an operation that used port 0 as an address would go
  // unnoticed by Writes().
  EXPECT_EQ(harness.machine().Count([](const AccessRecord& r) {
    return r.kind == AccessKind::IoWrite || r.kind == AccessKind::IoRead;
  }), 0u);
}

TEST_F(WatchdogTest, ThePpiIsTheConstantTableOfSixOperations) {
  harness.Boot();
  VOID* ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  ASSERT_EQ(harness.core().LocatePpi(&kWatchdogPpiGuid, 0, &descriptor, &ppi), EFI_SUCCESS);
  // A PPI descriptor (0x10) that also ends its list (0x80000000).
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  const auto* table = static_cast<const WatchdogPpi*>(ppi);
  // Comparing addresses field by field catches two entries of the same signature that were
  // swapped, which the compiler would accept.
  EXPECT_EQ(table->Start, &WatchdogStart);
  EXPECT_EQ(table->CheckStatus, &WatchdogCheckStatus);
  EXPECT_EQ(table->Stop, &WatchdogStop);
  EXPECT_EQ(table->AllowKnownReset, &WatchdogAllowKnownReset);
  EXPECT_EQ(table->IsRequired, &WatchdogIsRequired);
  EXPECT_EQ(table->IsEnabled, &WatchdogIsEnabled);
}

// A platform module starts the watchdog once the policy is in and nothing stops it:
// it runs out part-way through the boot, and the next boot learns why it started.
TEST(WatchdogExpiry, AStartedWatchdogThatIsNotStoppedResetsTheBoard) {
  sim::Harness harness(sim::DefaultBoard());
  harness.board().watchdogTickPs = 1'000'000;  // 1 us ticks, so it runs out within the boot
  // The callback sees the core's events and acts on the installation of the policy PPI alone. An
  // ASSERT that fails inside it leaves the lambda, not the test.
  harness.onCoreEvent = [&](const sim::PeiCore::Event& e) {
    if (e.kind != sim::PeiCore::EventKind::PpiInstalled ||
        std::memcmp(&e.guid, &kPolicyPpiGuid, sizeof(EFI_GUID)) != 0) {
      return;
    }
    VOID* ppi = nullptr;
    ASSERT_EQ(harness.core().LocatePpi(&kWatchdogPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
    // 100 ticks of 1 us: the time runs out 100 us after the policy arrives.
    ASSERT_EQ(static_cast<const WatchdogPpi*>(ppi)->Start(100), EFI_SUCCESS);
  };
  // The bound of two boots is what ends this sequence, since the callback starts the watchdog
  // again in the second boot and that one expires too.
  const sim::SequenceResult sequence = harness.BootSequence({sim::BootKind::Cold}, 2);
  ASSERT_EQ(sequence.boots.size(), 2u);
  EXPECT_TRUE(sequence.restartBoundReached);
  EXPECT_EQ(sequence.boots[0].result.end, sim::BootResult::End::WatchdogExpired)
      << sequence.boots[0].result.detail;
  EXPECT_EQ(harness.core().memoryInstalls.size(), 0u) << "the boot did not get to the end";
  EXPECT_TRUE(sequence.boots[1].startedByReset);
  EXPECT_EQ(sequence.boots[1].result.end, sim::BootResult::End::WatchdogExpired)
      << "the platform module starts it again in the second boot";
  // Without the callback the third boot is not cut short, so the result of its entry check can be
  // read afterwards.
  harness.onCoreEvent = nullptr;
  harness.Boot();
  EXPECT_TRUE(WatchdogCheckStatus()) << "the entry check recorded the watchdog reset";
  EXPECT_EQ(harness.platform().acpi->Peek(0x54, 4) & 0x03000000u, 0u)
      << "and acknowledged the time-out";
}

// The previous boot ended without announcing its reset while the watchdog was armed:
// the entry check lets the watchdog reset the board, and the boot after that runs.
TEST(WatchdogExpiry, ArmedAlarmAfterAnUnannouncedResetGoesThroughAWatchdogReset) {
  sim::Harness harness(sim::DefaultBoard());
  // The register as Start(60) leaves it (0x3B = 59), with 30 s still to run, given in picoseconds.
  harness.surviving().watchdog = {0x8040E03B, true, 30'000'000'000'000};
  const sim::SequenceResult sequence = harness.BootSequence({sim::BootKind::Cold}, 4);
  ASSERT_EQ(sequence.boots.size(), 2u);
  EXPECT_EQ(sequence.boots[0].result.end, sim::BootResult::End::WatchdogExpired);
  // Start(1): one one-second tick, not the thirty seconds that were left.
  EXPECT_GE(sequence.boots[0].result.modelledTimePs, 1'000'000'000'000u);
  // The bounds are one and two seconds in picoseconds, so a boot that waited for the remaining 30
  // s would fail here.
  EXPECT_LT(sequence.boots[0].result.modelledTimePs, 2'000'000'000'000u);
  EXPECT_EQ(sequence.boots[1].result.end, sim::BootResult::End::Completed)
      << sequence.boots[1].result.detail;
  const uint32_t value = static_cast<uint32_t>(harness.platform().acpi->Peek(0x54, 4));
  EXPECT_EQ(value & (1u << 23), 1u << 23) << "the last reset came from the watchdog";
  EXPECT_EQ(value & (1u << 22), 0u) << "the alarm is disarmed";
}

}  // namespace
