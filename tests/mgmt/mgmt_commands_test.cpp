// The module's commands to the management controller, the reset request before
// memory initialization, the resets the controller asks for (the watchdog told
// first), and the memory-initialization-done report with its TPM hand-over.
#include "mgmt/mgmt_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "chipset/mgmt_global_reset.h"
#include "pi/ppi_guids.h"
#include "sim/describe.h"
#include "tests/mgmt/mgmt_fixture.h"

namespace {

using mgmttest::kMs;
using mgmttest::kUs;
using sim::MgmtPacket;
using sim::MgmtReply;
using sim::mgmtreg::Header;

// ---- a watchdog and a reset listener that record what they are told ----
std::vector<std::string>* gEvents = nullptr;
// The PPI functions below take no context argument, so they reach the running test's list through
// gEvents. Outside a test the pointer is null and the event is dropped.
void Note(const std::string& e) {
  if (gEvents) gEvents->push_back(e);
}
EFI_STATUS EFIAPI FakeStart(UINT32 t) {
  Note("start " + std::to_string(t));
  return EFI_SUCCESS;
}
BOOLEAN EFIAPI FakeCheck() {
  return 0;
}
void EFIAPI FakeStop() {
  Note("stop");
}
void EFIAPI FakeAllowKnownReset() {
  Note("allow known reset");
}
BOOLEAN EFIAPI FakeRequired() {
  return 0;
}
BOOLEAN EFIAPI FakeEnabled() {
  return 0;
}
// The table is handed over as a void pointer, so the compiler cannot check it against the real
// interface. The order and signatures of the members have to match what the module calls through.
struct FakeWatchdog {
  EFI_STATUS(EFIAPI* Start)(UINT32);
  BOOLEAN(EFIAPI* CheckStatus)();
  void(EFIAPI* Stop)();
  void(EFIAPI* AllowKnownReset)();
  BOOLEAN(EFIAPI* IsRequired)();
  BOOLEAN(EFIAPI* IsEnabled)();
};
const FakeWatchdog kFakeWatchdog = {&FakeStart,           &FakeCheck,    &FakeStop,
                                    &FakeAllowKnownReset, &FakeRequired, &FakeEnabled};
EFI_STATUS EFIAPI FakeListener(UINT32 type) {
  Note("listener " + std::to_string(type));
  return EFI_SUCCESS;
}
struct FakeResetNotify {
  EFI_STATUS(EFIAPI* OnReset)(UINT32);
};
const FakeResetNotify kFakeListener = {&FakeListener};

constexpr uint32_t kPm = 0xF00FA000;  // 0:31.2

// SetUp and TearDown bind gEvents to this test's list. The fakes and the reset hook append to that
// same list, so one comparison shows both what was called and in which order.
class MgmtCommands : public mgmttest::MgmtFixture {
 protected:
  void SetUp() override { gEvents = &events; }
  void TearDown() override { gEvents = nullptr; }

  // A reset is only recorded, not carried out, so the function under test returns and its status
  // can be checked. The hook logs the value bound for 0xCF9 among the watchdog and listener
  // events.
  void PrepareWithResets(bool watchdog, bool listener) {
    PrepareReady();
    auto& reset = *harness.platform().resetControl;
    reset.resetTakesEffect = false;
    reset.beforeReset = [this](uint8_t v) { events.push_back("cf9 " + sim::Hex(v, 2)); };
    if (watchdog) Install(kWatchdogPpiGuid, &kFakeWatchdog);
    if (listener) Install(kResetNotifyPpiGuid, &kFakeListener);
  }
  // The core is given a pointer to the descriptor, so the descriptor must not move. A deque keeps
  // its elements in place on push_back, where a vector could reallocate. The descriptor also holds
  // the address of guid, so pass a GUID that outlives the test's use of it.
  void Install(const EFI_GUID& guid, const void* ppi) {
    descriptors.push_back(
        EFI_PEI_PPI_DESCRIPTOR{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                               &guid, const_cast<void*>(ppi)});
    harness.core().InstallPpi(&descriptors.back());
  }
  uint32_t PmResetControl() {
    return static_cast<uint32_t>(harness.platform().powerManagement->Peek(0xAC, 4));
  }
  // Queues one reply of a single packet. The byte count goes into the header separately from the
  // data, which lets a test choose a reply that is shorter than a command expects.
  void Reply(std::vector<uint32_t> dwords, uint32_t bytes) {
    MgmtReply r;
    r.packets = {{Header(0, 7, bytes, true), std::move(dwords)}};
    window().replies.push_back(r);
  }
  size_t Delays() { return machine().CountAccesses(sim::AccessKind::Pause, 0); }

  std::vector<std::string> events;
  std::deque<EFI_PEI_PPI_DESCRIPTOR> descriptors;
};

// ---- the commands ----

TEST_F(MgmtCommands, LaneTableVersionFraming) {
  PrepareReady();
  // The first dword repeats the command, 0x1F2, and the version is the low half of the second
  // dword.
  Reply({0x000001F2, 0x00000123}, 8);
  UINT16 version = 0;
  ASSERT_EQ(MgmtGetLaneTableVersion(&version), EFI_SUCCESS);
  EXPECT_EQ(version, 0x0123);
  ASSERT_EQ(Received().size(), 1u);
  // The header carries the length from bit 16 up: 0x80040007 for these 4 bytes, 0x80060007 for the
  // 6 bytes of the global reset and 0x80080007 for the 8 bytes of the done command.
  EXPECT_EQ(Received()[0].headers, (std::vector<uint32_t>{0x80040007}));
  EXPECT_EQ(Received()[0].bytes, (std::vector<uint8_t>{0xF2, 0x01, 0, 0}));

  // The top byte of the first dword is now 1, which makes the reply an error even though a version
  // follows. The caller's variable has to keep its 0x7777.
  Reply({0x010001F2, 0x00000456}, 8);
  version = 0x7777;
  EXPECT_EQ(MgmtGetLaneTableVersion(&version), EFI_DEVICE_ERROR);
  EXPECT_EQ(version, 0x7777);
}

TEST_F(MgmtCommands, ResetQueryAndDoneCommandFraming) {
  PrepareReady();
  mgmt().answers().resetNeeded = true;
  UINT8 needed = 0;
  ASSERT_EQ(MgmtQueryResetNeeded(&needed), EFI_SUCCESS);
  EXPECT_EQ(needed, 1);
  EXPECT_EQ(Received().back().bytes, (std::vector<uint8_t>{0xF1, 0x01, 0, 0, 0, 0, 0, 0}));
  mgmt().answers().resetNeeded = false;
  needed = 0;
  ASSERT_EQ(MgmtQueryResetNeeded(&needed), EFI_SUCCESS);
  EXPECT_EQ(needed, 0) << "only ever set";

  mgmt().answers().doneAction = 0x42;
  UINT8 action = 0;
  ASSERT_EQ(MgmtSendMemoryInitDoneCommand(0x13001234, &action), EFI_SUCCESS);
  EXPECT_EQ(action, 0x42);
  EXPECT_EQ(Received().back().headers, (std::vector<uint32_t>{0x80080007}));
  // The word goes out low byte first after the command dword: 0x13001234 becomes 34 12 00 13.
  EXPECT_EQ(Received().back().bytes,
            (std::vector<uint8_t>{0xF0, 0x01, 0, 0, 0x34, 0x12, 0x00, 0x13}));
}

TEST_F(MgmtCommands, AReplyTooShortForItsFieldIsAnError) {
  PrepareReady();
  // The reply ends after the command dword, so it holds no action. The low byte of the request
  // word is 6, different from the 9 stored beforehand, so a leftover request byte would be
  // noticed.
  Reply({0x000001F0}, 4);
  UINT8 action = 9;
  EXPECT_EQ(MgmtSendMemoryInitDoneCommand(0x10000006, &action), EFI_DEVICE_ERROR);
  EXPECT_EQ(action, 9) << "the request's own bytes are not taken for the answer";
}

TEST_F(MgmtCommands, CommandsWithoutThePpiAreNotFound) {
  // Prepare() without the ready step leaves the PPI out, so each command has to fail at the lookup
  // and leave its output alone.
  Prepare();
  UINT16 version = 5;
  UINT8 flag = 0;
  EXPECT_EQ(MgmtGetLaneTableVersion(&version), EFI_NOT_FOUND);
  EXPECT_EQ(version, 5);
  EXPECT_EQ(MgmtQueryResetNeeded(&flag), EFI_NOT_FOUND);
  EXPECT_EQ(MgmtSendMemoryInitDoneCommand(0, &flag), EFI_NOT_FOUND);
  // Drops what was recorded so far, so that the comparison below sees only the codes of the global
  // reset request.
  progress().codes.clear();
  EXPECT_EQ(MgmtRequestGlobalReset(), EFI_NOT_FOUND);
  EXPECT_EQ(Codes(), (std::vector<uint16_t>{0x0E06, 0x0EA6}));
}

TEST_F(MgmtCommands, GlobalResetRequest) {
  PrepareReady();
  EXPECT_EQ(MgmtRequestGlobalReset(), EFI_SUCCESS);
  EXPECT_EQ(Codes(), (std::vector<uint16_t>{0x0E06, 0x0E26}));
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0].headers, (std::vector<uint32_t>{0x80060007}));
  EXPECT_EQ(Received()[0].bytes, (std::vector<uint8_t>{0x00, 0x0B, 0, 0, 0x02, 0x01}));

  progress().codes.clear();
  mgmt().answers().replyErrorByte = 0x01;
  EXPECT_EQ(MgmtRequestGlobalReset(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Codes(), (std::vector<uint16_t>{0x0E06, 0x0EE6}));

  for (uint32_t mode : {1u, 3u, 15u}) {
    progress().codes.clear();
    // The mode sits in bits 16 to 19 of the status: mode 3 gives 0x00030005. In each of these
    // modes the request is refused before anything is sent, and the closing code is 0x0E86.
    function(0).Poke(0x40, 4, 0x00000005 | (mode << 16));
    const size_t before = Received().size();
    EXPECT_EQ(MgmtRequestGlobalReset(), EFI_UNSUPPORTED) << mode;
    EXPECT_EQ(Codes(), (std::vector<uint16_t>{0x0E06, 0x0E86}));
    EXPECT_EQ(Received().size(), before) << "nothing sent";
  }
}

TEST_F(MgmtCommands, GlobalResetSendFailure) {
  PrepareReady();
  // With retries off, a single missing reply is enough to end in a timeout. Its code, 0x0EC6,
  // differs from the 0x0EE6 of a reply that reports an error.
  SetFlags(mgmttest::kDefaultFlags | mgmttest::kFlagNoRetries);
  window().replies.push_back(MgmtReply{.none = true});
  EXPECT_EQ(MgmtRequestGlobalReset(), EFI_TIMEOUT);
  EXPECT_EQ(Codes(), (std::vector<uint16_t>{0x0E06, 0x0EC6}));
}

// ---- resets the controller asks for ----

TEST_F(MgmtCommands, ResetsTellTheWatchdogFirst) {
  // Starting from 0xFF, clearing bits 1 to 3 leaves 0xF1. Type 1 then sets bits 1 and 2, giving
  // 0xF7, while types 2 and 6 set all three, giving 0xFF. Type 2 also starts the watchdog before
  // the reset is announced.
  struct Case {
    UINT8 type;
    std::vector<std::string> events;
    bool globalBit;
  } cases[] = {
      {1, {"allow known reset", "cf9 0xF7"}, false},
      {2, {"start 2", "allow known reset", "cf9 0xFF"}, false},
      {6, {"allow known reset", "cf9 0xFF"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type));
    events.clear();
    PrepareWithResets(true, true);
    harness.platform().resetControl->value = 0xFF;  // bits 1-3 are replaced, the rest kept
    harness.platform().powerManagement->Poke(0xAC, 4, (1u << 18) | (1u << 20) | 1u);
    EXPECT_EQ(ResetViaCf9(c.type), EFI_SUCCESS);
    EXPECT_EQ(events, c.events) << "the watchdog is told, the listeners are not";
    // Bits 0, 18 and 20 were set beforehand. Bit 0 survives and bit 18 is gone for every type. Bit
    // 20 remains for type 6 alone, so a value left from earlier cannot turn types 1 and 2 into a
    // global reset.
    EXPECT_EQ(PmResetControl(), 1u | (c.globalBit ? 1u << 20 : 0));
  }
}

TEST_F(MgmtCommands, WithoutTheWatchdogPpiEveryListenerHearsOfTheReset) {
  // The listener does not get the module's own type number: 1 stays 1, 2 becomes 0 and 6 becomes
  // 4.
  for (auto [type, listener] : {std::pair<UINT8, int>{1, 1}, {2, 0}, {6, 4}}) {
    events.clear();
    PrepareWithResets(false, true);
    EXPECT_EQ(ResetViaCf9(type), EFI_SUCCESS);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "listener " + std::to_string(listener));
    EXPECT_EQ(events[1].substr(0, 3), "cf9");
  }
}

TEST_F(MgmtCommands, AnUnknownResetTypeDoesNothing) {
  PrepareWithResets(true, true);
  machine().ClearTrace();
  // Both PPIs are installed, so an empty event list shows that the type is rejected before anyone
  // is told and before the reset port is written.
  EXPECT_EQ(ResetViaCf9(3), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(harness.platform().resetControl->resetWrites.empty());
}

TEST_F(MgmtCommands, ResetRequestTable) {
  // requestReads are the successive values of register 0x48; when empty, the register simply holds
  // 0x100. Bit 8 means the answer is posted, bit 4 sets the flag and bit 7 asks for an immediate
  // reset. The flag also ends up 1 in mode 0xF, when waiting is turned off, and when no answer
  // comes within 50 delays. All ones has those bits set too, yet counts as an absent register: no
  // flag, no reset.
  struct Case {
    const char* name;
    uint32_t status;
    std::vector<uint32_t> requestReads;
    uint32_t flags;
    UINT8 flag;
    size_t delays;
    bool reset;
  } cases[] = {
      {"mode 0xF", 0x000F0005, {}, mgmttest::kDefaultFlags, 1, 0, false},
      {"request register absent", 0x00000005, {0xFFFFFFFF}, mgmttest::kDefaultFlags, 0, 0, false},
      {"answer after three polls, saved data stale",
       0x00000005,
       {0, 0, 0, 0x110},
       mgmttest::kDefaultFlags,
       1,
       3,
       false},
      {"answer with nothing asked", 0x00000005, {0x100}, mgmttest::kDefaultFlags, 0, 0, false},
      {"no wait asked", 0x00000005, {0}, mgmttest::kDefaultFlags | (1u << 9), 1, 0, false},
      {"never posted", 0x00000005, {0}, mgmttest::kDefaultFlags, 1, 50, false},
      {"posted on the last poll", 0x00000005,
       [] {
         // Fifty zeros use up the first read and 49 of the polls; the 51st read, after the 50th
         // delay, finds the answer. It still counts, so the flag stays 0.
         std::vector<uint32_t> v(50, 0);
         v.push_back(0x100);
         return v;
       }(),
       mgmttest::kDefaultFlags, 0, 50, false},
      {"immediate reset", 0x00000005, {0x180}, mgmttest::kDefaultFlags, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    board().mgmt.status = c.status;
    PrepareWithResets(true, false);
    SetFlags(c.flags);
    // Puts 0x80 into the byte at 0xA2, so that the check for 0 in the reset case shows the byte
    // was really changed before the reset.
    harness.platform().powerManagement->Poke(0xA0, 4, 0x00800000);
    function(0).QueueReads(0x48, c.requestReads);
    if (c.requestReads.empty()) function(0).Poke(0x48, 4, 0x100);
    machine().ClearTrace();
    const uint64_t t0 = Now();
    UINT8 flag = 0;
    MgmtCheckResetRequest(&flag);
    EXPECT_EQ(flag, c.flag);
    EXPECT_GE(Now() - t0, c.delays * kMs);
    // One read, then one after each 1 ms delay; none in mode 0xF.
    EXPECT_EQ(machine().CountAccesses(sim::AccessKind::MmioRead, 0xF00B0048),
              c.status == 0x000F0005 ? 0u : 1u + c.delays);
    EXPECT_EQ(!harness.platform().resetControl->resetWrites.empty(), c.reset);
    if (c.reset) {
      EXPECT_EQ(harness.platform().powerManagement->Peek(0xA2, 1), 0u);
      EXPECT_EQ(events, (std::vector<std::string>{"allow known reset", "cf9 0x06"}));
    }
  }
}

TEST_F(MgmtCommands, ResetRequestWithoutTheBlockStillWaitsAndReportsTheLookup) {
  board().policy.Remove(kManagementControllerConfigBlockGuid);
  Prepare();
  // The first read forces a wait and the second posts an answer with bit 4 set. The missing policy
  // block changes the returned status but not the polling or the flag.
  function(0).QueueReads(0x48, {0, 0x110});
  UINT8 flag = 0;
  EXPECT_EQ(MgmtCheckResetRequest(&flag), EFI_NOT_FOUND);
  EXPECT_EQ(flag, 1);
}

// ---- the done report ----

class DoneReport : public MgmtCommands {
 protected:
  // The base is split over two registers: 0x123400000 puts 0x23400000 at 0x70 and 0x1 at 0x74.
  void SetRegionBase(uint64_t base) {
    harness.platform().hostBridge->Poke(0x70, 4, static_cast<uint32_t>(base));
    harness.platform().hostBridge->Poke(0x74, 4, static_cast<uint32_t>(base >> 32));
  }
  // Rebuilds the second dword of the newest message from bytes 4 to 7, low byte first. At least
  // one message must have been received, since back() on an empty list is undefined.
  uint32_t DoneWordSent() {
    const auto& m = Received().back();
    EXPECT_EQ(m.FirstDword(), 0x1F0u);
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= uint32_t{m.bytes[4 + i]} << (8 * i);
    return word;
  }
  bool SignalInstalled() { return harness.core().IsInstalled(kInitDoneMessageSentPpiGuid); }
  // Call this before PrepareReady(), as the tests here do. It sets bits 16 to 18 of the platform
  // control value; leaving out bit 18 is enough to keep the gate shut.
  void OpenTpmGate() {
    board().tpm.present = true;
    board().tpm.platformControl = 0x00070000;
  }
  std::vector<std::string> TpmLog() {
    std::vector<std::string> out;
    for (const auto& a : harness.platform().tpm->log) {
      out.push_back((a.write ? "W " : "R ") + sim::Hex(a.offset, 2) +
                    (a.write ? "=" + sim::Hex(a.value) : ""));
    }
    return out;
  }
  // Returns the last match, so a record added later wins over an older one with the same GUID, and
  // null when there is none. The type is tested first because only GUID HOBs have a Name at that
  // place.
  const TpmHandshakeHob* HandshakeHob() {
    const TpmHandshakeHob* last = nullptr;
    for (const auto* hob : sim::ListHobs(harness.core().HobList())) {
      const auto* g = reinterpret_cast<const TpmHandshakeHob*>(hob);
      if (hob->HobType == 4 && std::memcmp(&g->Name, &kTpmHandshakeHobGuid, 16) == 0) last = g;
    }
    return last;
  }
};

TEST_F(DoneReport, DoneWordCarriesTheRegionAndTheStatusField) {
  // With a zero flags field, the top byte is 0x10 plus the low digit of the status: 3 gives 0x13,
  // and 0x83 gives 0x13 too. A nonzero field replaces the status with itself minus one, so 5 gives
  // 0x14 and 1 gives 0x10.
  struct Case {
    uint32_t flagsField;  // Flags bits 1-8
    UINT8 status;
    uint32_t top;
  } cases[] = {{0, 0, 0x10}, {0, 3, 0x13}, {0, 0x83, 0x13}, {5, 3, 0x14}, {1, 3, 0x10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.flagsField << " " << int(c.status));
    PrepareReady();
    SetFlags(mgmttest::kDefaultFlags | (c.flagsField << 1));
    SetRegionBase(0x0000000123400000ull);
    EXPECT_EQ(MgmtReportMemoryInitDone(c.status, 0), EFI_SUCCESS);
    // The low part is the region base in megabytes: 0x123400000 >> 20 is 0x1234.
    EXPECT_EQ(DoneWordSent(), (c.top << 24) | 0x1234u);
    EXPECT_EQ(Codes(), (std::vector<uint16_t>{0x0E01, 0x0E21}));
    EXPECT_TRUE(SignalInstalled());
  }
}

TEST_F(DoneReport, NothingIsSentWhenThePolicyOrTheControllerSaysSo) {
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    PrepareReady();
    if (c == 0) SetFlags(mgmttest::kDefaultFlags & ~mgmttest::kFlagSendDone);
    // This status holds mode 2 in bits 16 to 19.
    if (c == 1) function(0).Poke(0x40, 4, 0x00020005);
    if (c == 2) ConfigBlockWrite32(MgmtBlock(), 0x08, 0);  // the block's GUID no longer matches
    EXPECT_EQ(MgmtReportMemoryInitDone(0, 0), EFI_SUCCESS);
    EXPECT_TRUE(Received().empty());
    // A report that is skipped leaves the signal out, although it ends with the success code. This
    // differs from a failed exchange, after which the signal is installed.
    EXPECT_FALSE(SignalInstalled());
    EXPECT_EQ(Codes(), (std::vector<uint16_t>{0x0E01, 0x0E21}));
  }
}

TEST_F(DoneReport, AFailedExchangeIsReportedAndTheSignalInstalledAnyway) {
  PrepareReady();
  mgmt().answers().replyErrorByte = 0x80;
  EXPECT_EQ(MgmtReportMemoryInitDone(0, 0), EFI_SUCCESS);
  EXPECT_EQ(Codes(), (std::vector<uint16_t>{0x0E01, 0x0EA1}));
  EXPECT_TRUE(SignalInstalled());
}

TEST_F(DoneReport, AResetTheControllerAsksForComesBeforeTheSignal) {
  // Types 1, 2 and 6 are resets the module knows. Action 3 is not, so only the signal may appear
  // for it.
  for (UINT8 action : {1, 2, 6, 3}) {
    SCOPED_TRACE(int(action));
    events.clear();
    PrepareWithResets(true, false);
    mgmt().answers().doneAction = action;
    // Logs the installation of the signal into the same list as the reset write, which makes their
    // order visible. Since the reset does not take effect here, the report runs on to the signal.
    harness.core().onEvent = [this](const sim::PeiCore::Event& e) {
      if (e.kind == sim::PeiCore::EventKind::PpiInstalled &&
          std::memcmp(&e.guid, &kInitDoneMessageSentPpiGuid, 16) == 0) {
        events.push_back("signal");
      }
    };
    MgmtReportMemoryInitDone(0, 0);
    const bool resets = action != 3;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "signal");
    EXPECT_EQ(events.size() > 1 && events[events.size() - 2].substr(0, 3) == "cf9", resets);
    harness.core().onEvent = nullptr;
  }
}

TEST_F(DoneReport, TpmHandOverOrder) {
  for (bool s3 : {false, true}) {
    SCOPED_TRACE(s3 ? "S3 resume" : "normal boot");
    OpenTpmGate();
    PrepareReady();
    harness.core().bootMode = s3 ? BOOT_ON_S3_RESUME : BOOT_WITH_FULL_CONFIGURATION;
    EXPECT_EQ(MgmtReportMemoryInitDone(0, 0xCAFE0001), EFI_SUCCESS);
    // The order is: request the locality and poll 0x00, ask for command ready at 0x40 and poll
    // 0x44, write the data at 0x80, then start at 0x4C and poll it until it clears. Each poll runs
    // before the next step is taken.
    std::vector<std::string> expected = {
        "R 0x00", "W 0x08=0x1",        "R 0x00",     "R 0x00", "R 0x44", "W 0x40=0x1", "R 0x44",
        "R 0x44", "W 0x80=0xCAFE0001", "W 0x4C=0x3", "R 0x4C", "R 0x4C", "R 0x4C",     "R 0x4C"};
    // Only the S3 path ends with this extra write to 0x40.
    if (s3) expected.push_back("W 0x40=0x2");
    EXPECT_EQ(TpmLog(), expected);
    const TpmHandshakeHob* hob = HandshakeHob();
    ASSERT_NE(hob, nullptr);
    // 40 bytes are the 8-byte HOB header, the 16-byte GUID and 16 bytes of fields.
    EXPECT_EQ(hob->HobLength, 40);
    EXPECT_EQ(hob->Value, 0xCAFE0001u);
    EXPECT_EQ(hob->Zero, 0u);
    EXPECT_EQ(hob->LocalityState, 0x80u);
    EXPECT_EQ(hob->Reserved36, 0u);
    EXPECT_EQ(harness.platform().tpm->dataWrites, (std::vector<uint32_t>{0xCAFE0001}));
    EXPECT_EQ(Received().size(), 1u) << "the done message follows";
    // The extended status was read with interrupts off, and they are on again.
    ASSERT_FALSE(function(0).extendedStatusReadsWithInterrupts.empty());
    EXPECT_FALSE(function(0).extendedStatusReadsWithInterrupts.front());
    EXPECT_TRUE(machine().interruptsEnabled);
  }
}

TEST_F(DoneReport, TpmHandOverShortcutsAndRefusals) {
  // Locality state 0x82 skips the request but still writes the data. An error stops the hand-over
  // after the request, before any data. A nonzero status keeps the module away from the TPM
  // altogether.
  struct Case {
    const char* name;
    uint32_t locality;
    bool error;
    UINT8 status;
    bool sendsLocalityRequest, writesData, touchesTpm;
  } cases[] = {
      {"locality already assigned", 0x82, false, 0, false, true, true},
      {"TPM error", 0x80, true, 0, true, false, true},
      {"failure report", 0x80, false, 1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenTpmGate();
    board().tpm.localityState = c.locality;
    board().tpm.error = c.error;
    PrepareReady();
    EXPECT_EQ(MgmtReportMemoryInitDone(c.status, 0x55), EFI_SUCCESS);
    const auto log = TpmLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "W 0x08=0x1") == 1, c.sendsLocalityRequest);
    EXPECT_EQ(harness.platform().tpm->dataWrites.empty(), !c.writesData);
    EXPECT_EQ(!log.empty(), c.touchesTpm);
    EXPECT_EQ(Received().size(), 1u) << "the done message is sent whatever the TPM did";
    EXPECT_TRUE(SignalInstalled());
  }
}

TEST_F(DoneReport, TpmGateStaysShutWithoutTheChipsetBitsOrWithAControllerError) {
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    board().tpm.present = true;
    // Each pass closes the gate in one way only: platform control without bit 18, a status with
    // bit 12 set, or a status in mode 0xF.
    board().tpm.platformControl = c == 0 ? 0x00030000 : 0x00070000;
    board().mgmt.status = c == 1 ? 0x00001005 : (c == 2 ? 0x000F0005 : 0x00000005);
    PrepareReady();
    MgmtReportMemoryInitDone(0, 0x55);
    EXPECT_TRUE(harness.platform().tpm->log.empty());
    EXPECT_EQ(HandshakeHob(), nullptr);
  }
}

TEST_F(DoneReport, TpmWaitsEndAtTheirBoundsAndTheMessageStillGoes) {
  // least and most bound the hand-over alone; the check below adds 5 ms for the done exchange.
  // Each fault makes one wait run to its limit while the other waits finish after a few polls.
  struct Case {
    const char* name;
    int fault;
    uint64_t least, most;
  } cases[] = {
      {"extended status never ready", 0, 90 * kMs, 92 * kMs},
      {"locality never granted", 1, 750 * kMs, 760 * kMs},
      {"command ready never taken", 2, 200 * kMs, 203 * kMs},
      {"start stuck", 3, 200 * kMs, 203 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenTpmGate();
    board().tpm.localityGrantPolls = c.fault == 1 ? sim::kNeverPolls : 2;
    board().tpm.commandReadyPolls = c.fault == 2 ? sim::kNeverPolls : 2;
    board().tpm.startBusyPolls = c.fault == 3 ? sim::kNeverPolls : 3;
    // Bit 19 is what the first wait looks for, so fault 0 leaves it clear for good.
    board().mgmt.extendedStatus = c.fault == 0 ? 0 : (1u << 19);
    PrepareReady();
    machine().costs.pausePs = 1 * kUs;  // 140 us waits that overshoot by little
    const uint64_t t0 = Now();
    EXPECT_EQ(MgmtReportMemoryInitDone(0, 0x55), EFI_SUCCESS);
    const uint64_t took = Now() - t0;
    // The done exchange itself takes about 2 ms.
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, c.most + 5 * kMs);
    EXPECT_EQ(Received().size(), 1u);
    // The data is written between command ready and start. Fault 2 therefore ends before the write
    // and fault 3 after it.
    if (c.fault >= 2) EXPECT_TRUE(harness.platform().tpm->dataWrites.empty() == (c.fault == 2));
  }
}

TEST_F(DoneReport, AnAbsentTpmOrControllerStatusAbandonsTheHandOver) {
  // The extended status turns all ones after a first read without bit 19.
  OpenTpmGate();
  PrepareReady();
  // The first value lacks bit 19 and starts the wait. The second has every bit set, bit 19
  // included, so all ones must be recognized as absence before the bit is believed.
  function(0).QueueReads(0x64, {0, 0xFFFFFFFF});
  MgmtReportMemoryInitDone(0, 0x55);
  EXPECT_TRUE(harness.platform().tpm->log.empty());
  // A locality state of all ones: nothing answers at the TPM's address.
  board().tpm.present = false;
  // The chipset bits stay open, so the module gets as far as reading the locality state and has to
  // give up there.
  board().tpm.platformControl = 0x00070000;
  PrepareReady();
  const uint64_t t0 = Now();
  MgmtReportMemoryInitDone(0, 0x55);
  EXPECT_LT(Now() - t0, 10 * kMs) << "no 750 ms wait on an absent TPM";
  EXPECT_EQ(Received().size(), 1u);
}

TEST_F(DoneReport, TheRecordIsTheNewHobNotAnOlderOneWithTheSameName) {
  OpenTpmGate();
  PrepareReady();
  VOID* older = nullptr;
  ASSERT_EQ(harness.core().CreateHob(4, 40, &older), EFI_SUCCESS);
  // Clears everything after the 8-byte header, which CreateHob has filled in and the HOB walk
  // depends on.
  std::memset(static_cast<uint8_t*>(older) + 8, 0, 32);
  std::memcpy(static_cast<uint8_t*>(older) + 8, &kTpmHandshakeHobGuid, 16);
  reinterpret_cast<TpmHandshakeHob*>(older)->Value = 0x01D;
  MgmtReportMemoryInitDone(0, 0xBEEF);
  const TpmHandshakeHob* hob = HandshakeHob();
  ASSERT_NE(hob, nullptr);
  EXPECT_NE(static_cast<const void*>(hob), older);
  EXPECT_EQ(hob->Value, 0xBEEFu);
  // The older record keeps its value, which would fail if the module looked its record up by GUID
  // and took the first match.
  EXPECT_EQ(reinterpret_cast<TpmHandshakeHob*>(older)->Value, 0x01Du);
}

TEST_F(DoneReport, ExtendedStatusReadKeepsTheAddressLatchAndTheInterruptFlag) {
  for (bool interrupts : {true, false}) {
    Prepare();
    machine().interruptsEnabled = interrupts;
    // 0xCF8 holds the address for the next PCI configuration access. Code that had just set it
    // would reach the wrong register if the status read left another address behind.
    machine().IoWrite(0xCF8, 4, 0x8000F8A0);
    function(0).Poke(0x64, 4, 0x00080200);
    EXPECT_EQ(MgmtReadExtendedStatus(), 0x00080200u);
    EXPECT_EQ(machine().IoRead(0xCF8, 4), 0x8000F8A0u);
    // The flag has to return to what it was: turning interrupts on unconditionally afterwards
    // would fail the second pass.
    EXPECT_EQ(machine().interruptsEnabled, interrupts);
    EXPECT_EQ(function(0).extendedStatusReadsWithInterrupts, (std::vector<bool>{false}));
  }
}

}  // namespace
