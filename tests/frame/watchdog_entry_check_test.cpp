// The entry's look at the boot watchdog, as a table of register states: what it writes
// back, and when it lets the watchdog reset the board instead of booting.
#include <gtest/gtest.h>

#include <ostream>

#include "sim/harness.h"
#include "tests/case_names.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;

constexpr uint16_t kWatchdogPort = 0x1854;

struct EntryCase {
  const char* name;
  uint32_t watchdog;
  bool wakeStatus;      // PM1 status bit 15
  unsigned sleepType;   // PM1 control bits 10-12
  uint64_t writeBack;   // the entry's first write of the register; 0: it starts the watchdog
  uint32_t after;       // the register once the boot is over
};

const EntryCase kCases[] = {
    {"fresh register", 0x00000000, false, 0, 0x03000000, 0x00000000},
    {"stale fired record", 0x00800000, false, 0, 0x03000000, 0x00000000},
    {"time-out (bit 24), alarm armed", 0x01400000, false, 0, 0x03800000, 0x00800000},
    {"time-out (bit 25)", 0x02000000, false, 0, 0x03800000, 0x00800000},
    {"armed, wake from S3", 0x00400000, true, 5, 0x03400000, 0x00400000},
    {"armed, wake from S4", 0x00400000, true, 6, 0x03400000, 0x00400000},
    {"armed, soft-off type is no wake", 0x00400000, true, 7, 0, 0},
    {"armed, sleep type without wake status", 0x00400000, false, 5, 0, 0},
};

void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << c.name;
}

// Each state is its own test: a booting one is a whole boot that trains.
class WatchdogEntryState : public ::testing::TestWithParam<EntryCase> {};

TEST_P(WatchdogEntryState, TableOfRegisterStates) {
  const EntryCase& c = GetParam();
  SCOPED_TRACE(c.name);
  sim::Harness harness(sim::DefaultBoard());
  harness.Prepare();
  auto& acpi = *harness.platform().acpi;
  acpi.Poke(0x54, 4, c.watchdog);
  if (c.wakeStatus) acpi.Poke(0x00, 2, 0x8000);
  acpi.Poke(0x04, 2, c.sleepType << 10);
  harness.machine().ClearTrace();
  const sim::BootResult r = harness.Boot();
  std::vector<uint64_t> writes;
  for (const AccessRecord& a : harness.machine().Trace()) {
    if (a.kind == AccessKind::IoWrite && a.address == kWatchdogPort) writes.push_back(a.value);
  }
  ASSERT_FALSE(writes.empty());
  if (c.writeBack != 0) {
    EXPECT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
    EXPECT_EQ(writes.front(), c.writeBack);
    EXPECT_EQ(acpi.Peek(0x54, 4), c.after);
    // The write is followed by one read of the register before the PPIs go in.
    const long write = harness.machine().IndexOf([](const AccessRecord& a) {
      return a.kind == AccessKind::IoWrite && a.address == kWatchdogPort;
    });
    const long read = harness.machine().IndexOf(
        [](const AccessRecord& a) {
          return a.address == kWatchdogPort;
        },
        static_cast<size_t>(write) + 1);
    ASSERT_GT(read, write);
    EXPECT_EQ(harness.machine().Trace()[read].kind, AccessKind::IoRead);
  } else {
    // Start(1), then the module waits until the watchdog resets the board.
    EXPECT_EQ(r.end, sim::BootResult::End::WatchdogExpired) << r.detail;
    EXPECT_EQ(writes, (std::vector<uint64_t>{c.watchdog | 0x0000E000, c.watchdog | 0x8000E000}));
    EXPECT_EQ(harness.platform().picMaster->maskWrites.size(), 0u) << "the entry went no further";
  }
}

INSTANTIATE_TEST_SUITE_P(WatchdogEntryCheck, WatchdogEntryState, ::testing::ValuesIn(kCases),
                         testnames::ByName());

}  // namespace
