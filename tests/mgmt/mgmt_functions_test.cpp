// The controller's functions in the policy phase: temporary windows, enable and
// disable through the idle handshake, D3 and the fabric bit, the PPI installation
// gate, and the configuration-block accessors.
#include <gtest/gtest.h>

#include "sim/describe.h"
#include "tests/mgmt/mgmt_fixture.h"

namespace {

using mgmttest::kMs;
using mgmttest::kS;
using sim::AccessKind;
using sim::AccessRecord;

constexpr uint64_t kConfig22 = 0xF00B0000;  // 0:22.0 configuration space
// The function number sits from bit 12 up and the register in the low 12 bits: Config(3, 0x54) is
// 0xF00B3054.
uint64_t Config(unsigned f, unsigned reg) {
  return kConfig22 + (f << 12) + reg;
}
constexpr uint8_t kFabricPort = 0xBA;

// One traced write reduced to what the tests compare. The defaulted equality lets whole vectors be
// compared, so an expectation fixes width, address, value, count and order at once.
struct Write {
  unsigned width;
  uint64_t address;
  uint64_t value;
  bool operator==(const Write&) const = default;
};
// Lets a failed comparison print readable writes; the width is held in bytes and shown in bits, so
// 4 comes out as W32.
std::ostream& operator<<(std::ostream& os, const Write& w) {
  return os << "W" << w.width * 8 << " " << sim::Hex(w.address, 8) << "=" << sim::Hex(w.value);
}

// The tests set board() first, since Prepare builds the platform from it, then call the controller
// code directly and judge it by the traced writes and by the simulated registers.
class MgmtFunctions : public mgmttest::MgmtFixture {
 protected:
  // Both ends are inclusive, so equal bounds select one register. A write is matched by its start
  // address, and the trace reaches back to the last ClearTrace or platform build.
  std::vector<Write> WritesTo(uint64_t first, uint64_t last) {
    std::vector<Write> out;
    for (const AccessRecord& r : machine().Trace()) {
      if (r.kind == AccessKind::MmioWrite && r.address >= first && r.address <= last) {
        out.push_back({r.width, r.address, r.value});
      }
    }
    return out;
  }
  uint32_t Fabric(uint16_t offset) {
    return static_cast<uint32_t>(harness.platform().privateRegs->Peek(kFabricPort, offset, 4));
  }
};

// The absence of function 1 is set before Prepare because the platform takes it from the board
// when it is built.
TEST_F(MgmtFunctions, TemporaryBarIsWrittenOnlyToAPresentFunction) {
  board().mgmt.functionPresent[1] = false;
  Prepare();
  MgmtSetTemporaryBar(0, 0xFE900000);
  MgmtSetTemporaryBar(1, 0xFE901000);
  // The order matters: decoding is switched off first, both BAR halves are written, and memory
  // decode (2) comes on last, so the window never answers at a half-written address.
  EXPECT_EQ(WritesTo(Config(0, 0), Config(0, 0xFFF)),
            (std::vector<Write>{{4, Config(0, 0x04), 0},
                                {4, Config(0, 0x10), 0xFE900001},
                                {4, Config(0, 0x14), 0},
                                {4, Config(0, 0x04), 2}}));
  EXPECT_TRUE(WritesTo(Config(1, 0), Config(1, 0xFFF)).empty());
  // The BAR's type bits are the hardware's: base | 1 reads back as a 64-bit BAR.
  EXPECT_EQ(function(0).Peek(0x10, 4), 0xFE900004u);
  // The low type bits are masked off: 0xFE900004 in the register gives the base 0xFE900000.
  EXPECT_EQ(MgmtGetFunctionMmioBase(0), 0xFE900000u);
}

// With Flags 0, functions 1, 2 and 3 are off. Function 1 is asked to idle through its window,
// while 2 and 3 are put in D3 through configuration space.
TEST_F(MgmtFunctions, FunctionsOffAreIdledOrPutInD3ThenDisabledInTheFabric) {
  for (bool series2 : {false, true}) {
    SCOPED_TRACE(series2 ? "series 2" : "series 1");
    if (series2) board().hubBridge = sim::HubBridgeIdentity(sim::HubClass::Series2);
    board().policy.Block(kManagementControllerConfigBlockGuid).Set32(0x1C, 0);
    Prepare();
    // The same offset can mean different functions: 0x81C belongs to function 2 in series 1 but to
    // function 1 in series 2, so a wrong series would switch off the wrong one.
    const uint16_t f1 = series2 ? 0x81C : 0x41C, f3 = series2 ? 0xB1C : 0x71C,
                   f2 = series2 ? 0xC1C : 0x81C;
    ASSERT_EQ(MgmtConfigureFunctions(), EFI_SUCCESS);
    EXPECT_NE(Fabric(f1) & 0x100, 0u);
    EXPECT_NE(Fabric(f3) & 0x100, 0u);
    EXPECT_NE(Fabric(f2) & 0x100, 0u);
    EXPECT_EQ(function(2).Peek(0x54, 4), 3u);
    EXPECT_EQ(function(3).Peek(0x54, 4), 3u);
    // Function 1 idled: decode and bus master on, idle request, decode off again.
    EXPECT_EQ(window(1).idleRequest, 4u);
    // 0x04 is bus master without memory decode (0x02).
    EXPECT_EQ(function(1).Peek(0x04, 1), 0x04u);
    // D3 comes before the fabric bit.
    const long d3 = machine().IndexOf([](const AccessRecord& r) {
      return r.kind == AccessKind::MmioWrite && r.address == Config(3, 0x54);
    });
    const long fabric = machine().IndexOf([&](const AccessRecord& r) {
      return r.kind == AccessKind::MmioWrite &&
             r.address == sim::PrivateRegWindow::Address(kFabricPort, f3);
    });
    // Rules out a D3 write that was not found. As the fabric index must then be greater, the next
    // check also proves that the fabric write took place.
    ASSERT_GE(d3, 0);
    EXPECT_GT(fabric, d3);
    // Functions 0 and 4 are on and keep their windows.
    EXPECT_NE(MgmtGetFunctionMmioBase(4), 0u);
  }
}

// The opposite direction: bits 14 to 16 turn the functions on, starting from a state in which they
// look switched off.
TEST_F(MgmtFunctions, FunctionsOnClearTheFabricBitAndLeaveIdle) {
  board()
      .policy.Block(kManagementControllerConfigBlockGuid)
      .Set32(0x1C, (1u << 14) | (1u << 15) | (1u << 16));
  Prepare();
  for (uint16_t offset : {0x41C, 0x71C, 0x81C}) {
    // The disable bit is set beforehand; otherwise code that never touched the fabric registers
    // would pass too.
    harness.platform().privateRegs->Preset(kFabricPort, offset, 4, 0x100);
  }
  window(1).idleRequest = 4;
  ASSERT_EQ(MgmtConfigureFunctions(), EFI_SUCCESS);
  for (uint16_t offset : {0x41C, 0x71C, 0x81C}) EXPECT_EQ(Fabric(offset) & 0x100, 0u) << offset;
  EXPECT_EQ(window(1).idleRequest, 0u);
  EXPECT_NE(function(2).Peek(0x54, 4), 3u);
}

TEST_F(MgmtFunctions, MissingBlockChangesNothing) {
  board().policy.Remove(kManagementControllerConfigBlockGuid);
  Prepare();
  // Drops the accesses made while the platform was prepared, so that the check sees just those of
  // the call.
  machine().ClearTrace();
  EXPECT_EQ(MgmtConfigureFunctions(), EFI_NOT_FOUND);
  // The range runs from 0xF00B0000 to 0xF00B7FFF, the configuration space of functions 0 to 7.
  EXPECT_TRUE(WritesTo(Config(0, 0), Config(7, 0xFFF)).empty());
}

// Decode starts off, so the idle register can be reached only after the code turns it on; the
// command byte must come back as it was found.
TEST_F(MgmtFunctions, ExitIdleWaitsForBusyBothWaysAndRestoresTheCommandByte) {
  Prepare();
  MgmtSetTemporaryBar(0, 0xFE900000);
  function(0).Poke(0x04, 1, 0);  // decode off
  window(0).idleRequest = 4;
  window(0).idleBusyReads = 3;
  window(0).settings.idleTransitionReads = 2;
  machine().ClearTrace();
  MgmtExitIdleState(0);
  EXPECT_EQ(window(0).idleRequest, 0u);
  // A single write clears the request bit: 4 becomes 0.
  EXPECT_EQ(WritesTo(0xFE900800, 0xFE900800), (std::vector<Write>{{4, 0xFE900800, 0}}));
  const auto command = WritesTo(Config(0, 0x04), Config(0, 0x04));
  // Fatal on purpose, because the next lines index both entries: 2 opens the window and 0 puts the
  // old command byte back.
  ASSERT_EQ(command.size(), 2u);
  EXPECT_EQ(command[0].value, 2u);
  EXPECT_EQ(command[1].value, 0u);
  // Three busy reads, then two after the write: five 1 ms delays.
  EXPECT_EQ(machine().CountAccesses(AccessKind::MmioRead, 0xFE900800), 1u + 3 + 1 + 2);
}

// Even to learn that no idle request is pending the window must be read, hence the two command
// writes, decode on and then restored, with no write to the window.
TEST_F(MgmtFunctions, ExitIdleWithAClearIdleRequestTouchesOnlyTheCommandByte) {
  Prepare();
  MgmtSetTemporaryBar(0, 0xFE900000);
  function(0).Poke(0x04, 1, 0);
  machine().ClearTrace();
  MgmtExitIdleState(0);
  EXPECT_TRUE(WritesTo(0xFE900000, 0xFE900FFF).empty());
  EXPECT_EQ(WritesTo(Config(0, 0x04), Config(0, 0x04)).size(), 2u);
  EXPECT_EQ(function(0).Peek(0x04, 1), 0u);
}

TEST_F(MgmtFunctions, ExitIdleWithBusyStuckGivesUpAfterFiveThousandPollsEachWay) {
  Prepare();
  MgmtSetTemporaryBar(0, 0xFE900000);
  window(0).idleRequest = 4;
  window(0).idleBusyStuck = true;
  // The trace must hold the whole run: 10000 delays of 1 ms with 10 us pauses make about a million
  // timer reads, besides the polls that are counted.
  machine().traceLimit = 10'000'000;
  machine().ClearTrace();
  const uint64_t t0 = Now();
  MgmtExitIdleState(0);
  const uint64_t took = Now() - t0;
  EXPECT_EQ(window(0).idleRequest, 0u) << "the request is withdrawn anyway";
  // The first read, 5000 polls, the read after the write, 5000 polls: 10000 delays.
  EXPECT_EQ(machine().CountAccesses(AccessKind::MmioRead, 0xFE900800), 1u + 5000 + 1 + 5000);
  EXPECT_GE(took, 10 * kS);
  // Each of the 10000 delays may overshoot by one 10 us pause, 100 ms together; the rest of the
  // margin is for the register accesses.
  EXPECT_LT(took, 10 * kS + 200 * kMs);
}

// The error flag (0x20) blocks the installation unless the mode digit, bits 16 to 19, is 0xF. Code
// 0x0E03 opens each attempt, and 0x0E23 or 0x0E83 reports how it ended.
TEST_F(MgmtFunctions, InstallationGate) {
  struct Case {
    const char* name;
    bool present;
    uint32_t status;
    EFI_STATUS result;
    std::vector<uint16_t> codes;
  } cases[] = {
      {"absent", false, 0, EFI_DEVICE_ERROR, {0x0E03, 0x0E83}},
      {"error flag in mode 0xF", true, 0x000F0020, EFI_SUCCESS, {0x0E03, 0x0E23}},
      {"error flag", true, 0x00000020, EFI_DEVICE_ERROR, {0x0E03, 0x0E83}},
      {"normal", true, 0x00000005, EFI_SUCCESS, {0x0E03, 0x0E23}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board().mgmt.present = c.present;
    board().mgmt.status = c.status;
    Prepare();
    MgmtConfigureFunctions();
    // Codes posted during the set-up are dropped, so that the comparison covers the installation
    // alone.
    progress().codes.clear();
    EXPECT_EQ(MgmtInstallMessagePpi(), c.result);
    EXPECT_EQ(Codes(), c.codes);
    EXPECT_EQ(harness.core().IsInstalled(kManagementMessagePpiGuid), c.result == EFI_SUCCESS);
  }
}

TEST_F(MgmtFunctions, InstalledPpiIsTheSixMemberTable) {
  PrepareReady();
  VOID* ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  ASSERT_EQ(harness.core().LocatePpi(&kManagementMessagePpiGuid, 0, &descriptor, &ppi),
            EFI_SUCCESS);
  // 0x10 marks a PPI and 0x80000000 ends the descriptor list; without the end mark the core would
  // read on past this descriptor.
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  const auto* table = static_cast<const ManagementMessagePpi*>(ppi);
  EXPECT_EQ(table->SendAndReceive, &MgmtMsgSendAndReceive);
  EXPECT_EQ(table->Receive, &MgmtMsgReceive);
  EXPECT_EQ(table->Send, &MgmtMsgSend);
  EXPECT_EQ(table->Initialize, &MgmtMsgInitialize);
  EXPECT_EQ(table->GetStatus, &MgmtMsgGetStatus);
  EXPECT_EQ(table->GetMode, &MgmtMsgGetMode);
  EXPECT_TRUE(window(0).hostReady()) << "function 0's host side is readied";
}

// A missing block is not the same as a block of zeros: missing means deadlines and one attempt,
// while Flags 0 means no deadlines and retries, as bit 0 enables the former and bit 11 disables
// the latter.
TEST_F(MgmtFunctions, BlockAccessorsAreReadAfreshAndDefaultSafely) {
  board().policy.Remove(kManagementControllerConfigBlockGuid);
  Prepare();
  EXPECT_TRUE(MgmtMsgIsTimeoutEnabled()) << "a missing block keeps the deadlines";
  EXPECT_FALSE(MgmtMsgIsRetryEnabled()) << "and allows one attempt";

  board().policy.Block(kManagementControllerConfigBlockGuid, 0x30);
  Prepare();
  struct Case {
    uint32_t flags;
    bool timeouts, retries;
  } cases[] = {{0, false, true},
               {1u << 0, true, true},
               {1u << 11, false, false},
               {(1u << 0) | (1u << 11), true, false}};
  for (const Case& c : cases) {
    // Changes the installed policy in place, with no new Prepare; a value cached from the row
    // before would give the wrong answer.
    SetFlags(c.flags);
    EXPECT_EQ(MgmtMsgIsTimeoutEnabled() != 0, c.timeouts) << c.flags;
    EXPECT_EQ(MgmtMsgIsRetryEnabled() != 0, c.retries) << c.flags;
  }
}

// State 0 is an absent controller, 2 one whose mode digit is 0xF, and 1 the other statuses tried.
// 0x000F1234 shows that the low half does not alter the result.
TEST_F(MgmtFunctions, DeviceState) {
  board().mgmt.present = false;
  Prepare();
  EXPECT_EQ(MgmtGetDeviceState(), 0);
  board().mgmt.present = true;
  Prepare();
  for (auto [status, state] : {std::pair<uint32_t, int>{0x00000005, 1},
                               {0x000F0000, 2},
                               {0x000E0000, 1},
                               {0x000F1234, 2}}) {
    function(0).Poke(0x40, 4, status);
    EXPECT_EQ(MgmtGetDeviceState(), state) << sim::Hex(status);
  }
}

TEST_F(MgmtFunctions, AWindowAbove4GbIsNotUsedTruncated) {
  Prepare();
  MgmtSetTemporaryBar(0, 0xFE900000);
  function(0).Poke(0x14, 4, 0x1);  // the base an earlier phase left at 0x1_FE900000
  // Zero stands for no usable window. Cutting the base to 32 bits would give 0xFE900000 and send
  // accesses to an address the function does not decode.
  EXPECT_EQ(MgmtGetFunctionMmioBase(0), 0u);
  UINT32 status = 0;
  EXPECT_EQ(MgmtMsgGetStatus(&status), EFI_DEVICE_ERROR);
  machine().ClearTrace();
  MgmtEnterIdleState(0);
  EXPECT_TRUE(WritesTo(0xFE900000, 0xFE900FFF).empty());
}

}  // namespace
