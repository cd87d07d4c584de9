// The processor stage against the simulated board: its progress points, SSE, the
// mailbox settings of the policy, the self-test record SEC hands over, and the reset
// the management controller asks for.
#include "cpu/processor_stage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "config_block_guids.h"
#include "cpu/processor_reset.h"
#include "cpu/processor_straps.h"
#include "mgmt_interface.h"
#include "pi/ppi_guids.h"
#include "platform/platform.h"
#include "sim/harness.h"
#include "tests/case_names.h"

namespace {

using sim::AccessKind;

constexpr uint32_t kMcWindow = 0xFED10000;
constexpr uint32_t kWatchdogPort = 0x1854;
constexpr uint32_t kPmMmio = 0xFE000000;
constexpr uint32_t kClassASignature = 0x0C0D0E10;  // the first listed part

// Keeps the progress codes whose high byte is 0x0C, in the order they were issued, so a test can
// check the sequence of the stage without the codes of other stages.
std::vector<uint16_t> ProcessorCodes(sim::Harness& h) {
  std::vector<uint16_t> out;
  for (const auto& c : h.platform().progress->codes) {
    if ((c.value >> 8) == 0x0C) out.push_back(c.value);
  }
  return out;
}

// The defaulted comparison lets whole vectors of writes be compared with EXPECT_EQ, order
// included.
struct MsrWrite {
  uint64_t index, value;
  bool operator==(const MsrWrite&) const = default;
};
// Both registers go into one list, because the order matters: the data in 0x608 has to be in place
// before the command in 0x607 starts the engine.
std::vector<MsrWrite> MailboxPairWrites(sim::Harness& h) {
  std::vector<MsrWrite> out;
  for (const auto& a : h.machine().Trace()) {
    if (a.kind == AccessKind::MsrWrite && (a.address == 0x607 || a.address == 0x608)) {
      out.push_back({a.address, a.value});
    }
  }
  return out;
}

// Walks the HOB list from its head to the end marker and returns the first match, or null. The
// pointer leads into the current harness, so it must not be used after the next Boot.
const EFI_HOB_GUID_TYPE* SelfTestHob(sim::Harness& h) {
  for (auto* hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(h.core().HobList());
       hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST; hob = NextHob(hob)) {
    // The GUID name exists only in HOBs of this type, so the type has to be checked before the
    // cast.
    if (hob->HobType != EFI_HOB_TYPE_GUID_EXTENSION) continue;
    const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
    if (std::memcmp(&g->Name, &kProcessorSelfTestHobGuid, sizeof(EFI_GUID)) == 0) return g;
  }
  return nullptr;
}

// Tests change `board` first and then call Boot, which builds a new harness from it. Until then
// `harness` is null, and a second Boot discards the state of the first.
class ProcessorStage : public ::testing::Test {
 protected:
  ProcessorStage() : board(sim::DefaultBoard()) {}
  void SetFlags(uint32_t flags) {
    // Threading wanted, as the board's strap has it: no reset-time setting differs.
    board.policy.Block(kProcessorConfigBlockGuid, 0x24)
        .Set32(kProcessorFlagsOffset, flags | kProcessorFlagThreading);
  }
  sim::BootResult Boot(sim::BootKind kind = sim::BootKind::Cold) {
    harness = std::make_unique<sim::Harness>(board);
    return harness->Boot({.kind = kind});
  }
  sim::Board board;
  std::unique_ptr<sim::Harness> harness;
};

TEST_F(ProcessorStage, RunsItsStepsInOrderWithBothMailboxSettings) {
  SetFlags(kProcessorFlagMailbox36 | kProcessorFlagMailbox24);
  const sim::BootResult r = Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  const std::vector<uint16_t> stage = {0x0C20, 0x0C2F, 0x0C3F, 0x0C4F, 0x0C5F,
                                       0x0C0A, 0x0C14, 0x0C6F, 0x0C7F};
  EXPECT_EQ(ProcessorCodes(*harness), stage);
  // Each setting is a pair, data then command with bit 31 set. Command 0x36 with data 0 goes out
  // before command 0x24 with data 1.
  const std::vector<MsrWrite> writes = {
      {0x608, 0}, {0x607, 0x80000036}, {0x608, 1}, {0x607, 0x80000024}};
  EXPECT_EQ(MailboxPairWrites(*harness), writes);
  // SSE: CR0 bit 1, CR4 bits 9 and 10.
  const auto& cpu = *harness->platform().processor;
  EXPECT_EQ(cpu.ReadControlRegister(0), 0x00000033u | (1u << 1));
  // The exact value 0x600 also shows that no other CR4 bit was turned on.
  EXPECT_EQ(cpu.ReadControlRegister(4), (1u << 9) | (1u << 10));
  // Both notifications, callback type.
  unsigned notifies = 0;
  for (const auto& n : {&kBootModeReadyNotify, &kTpmInitDoneNotify}) {
    // A callback notification (0x20) that also ends its list (0x80000000): each descriptor is a
    // list of its own.
    EXPECT_EQ(n->Flags, 0x80000020u);
    ++notifies;
  }
  EXPECT_EQ(notifies, 2u);
  EXPECT_EQ(kBootModeReadyNotify.Notify, &RecordBistCallback);
}

TEST_F(ProcessorStage, EachFlagSendsOnlyItsOwnCommand) {
  // The flags are tried singly, so a command tied to the wrong flag, or sent with the other one's
  // data, would show. With neither flag the list must be empty.
  struct Case {
    uint32_t flags;
    std::vector<MsrWrite> writes;
  } cases[] = {
      {0, {}},
      {kProcessorFlagMailbox36, {{0x608, 0}, {0x607, 0x80000036}}},
      {kProcessorFlagMailbox24, {{0x608, 1}, {0x607, 0x80000024}}},
  };
  for (const auto& c : cases) {
    SetFlags(c.flags);
    ASSERT_EQ(Boot().end, sim::BootResult::End::Completed);
    EXPECT_EQ(MailboxPairWrites(*harness), c.writes) << std::hex << c.flags;
  }
}

TEST_F(ProcessorStage, AMissingOrShortProcessorBlockSkipsTheSettingsButNotTheStage) {
  for (int variant = 0; variant < 2; ++variant) {
    // Starts again from the default board, so that the block removed in the first round is back
    // for the second.
    board = sim::DefaultBoard();
    if (variant == 0) {
      board.policy.Remove(kProcessorConfigBlockGuid);
    } else {
      // Too short to hold the flags dword, with the bytes after it saying "both".
      board.policy.Block(kProcessorConfigBlockGuid, 0x1C);
      // The length in the block's header is what the stage must go by: it has to treat the flags
      // as absent even if there are readable bytes behind the block.
      board.policy.Block(kProcessorConfigBlockGuid).blockLengthOverride = 0x1C;
    }
    const sim::BootResult r = Boot();
    ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
    // Nine codes are the full run of the stage, as in the test of its order.
    EXPECT_EQ(ProcessorCodes(*harness).size(), 9u) << variant;
    EXPECT_TRUE(MailboxPairWrites(*harness).empty()) << variant;
    EXPECT_NE(SelfTestHob(*harness), nullptr) << variant;
  }
}

TEST_F(ProcessorStage, WithoutSseNothingIsChanged) {
  board.processor.sse = false;
  ASSERT_EQ(Boot().end, sim::BootResult::End::Completed);
  // The check is on the control register writes, not on the values, so rewriting an unchanged
  // value would fail as well.
  EXPECT_TRUE(harness->platform().processor->controlWrites.empty());
  EXPECT_EQ(EnableSse(), 1u);
}

// ---- the self-test record ----

TEST_F(ProcessorStage, SelfTestRecordFollowsTheSecResult) {
  // `hob` and `statusCode` are separate expectations: a passed self-test leaves a record without a
  // report, a failed one gives both, and an S3 resume gives neither even with result 5.
  struct Case {
    const char* name;
    sim::BootKind kind;
    bool present;
    uint32_t status;
    uint32_t result;
    uint32_t claimedSize;
    bool hob;
    bool statusCode;
  } cases[] = {
      {"passed", sim::BootKind::Cold, true, 0, 0, 4, true, false},
      {"failed 5", sim::BootKind::Cold, true, 0, 5, 4, true, true},
      {"S3 resume", sim::BootKind::S3, true, 0, 5, 4, false, false},
      {"SEC PPI absent", sim::BootKind::Cold, false, 0, 0, 4, false, false},
      {"PPI device error", sim::BootKind::Cold, true, EFI_DEVICE_ERROR, 0, 4, false, false},
      // A record for several processors does not fit the one word given.
      {"record too large", sim::BootKind::Cold, true, 0, 0, 16, false, false},
  };
  for (const auto& c : cases) {
    board = sim::DefaultBoard();
    board.processor.initialApicId = 7;
    board.processor.secPlatformInfoPresent = c.present;
    board.processor.secPlatformInfoStatus = c.status;
    board.processor.selfTestResult = c.result;
    board.processor.secPlatformInfoSize = c.claimedSize;
    const sim::BootResult r = Boot(c.kind);
    // A fault alone is ruled out here; what counts is the record and the status code the boot left
    // behind.
    ASSERT_NE(r.end, sim::BootResult::End::Fault) << c.name << r.detail;
    const EFI_HOB_GUID_TYPE* hob = SelfTestHob(*harness);
    EXPECT_EQ(hob != nullptr, c.hob) << c.name;
    if (hob != nullptr) {
      EXPECT_EQ(hob->Header.HobLength, sizeof(EFI_HOB_GUID_TYPE) + 8) << c.name;
      const uint8_t* data = reinterpret_cast<const uint8_t*>(hob + 1);
      // Two little-endian dwords: the APIC ID, set to 7 above so that it differs from zero, then
      // the self-test result.
      const uint8_t expected[8] = {7, 0, 0, 0, static_cast<uint8_t>(c.result), 0, 0, 0};
      EXPECT_EQ(std::memcmp(data, expected, 8), 0) << c.name;
    }
    bool reported = false;
    // Type, value and instance must match in one entry; other status codes of the boot are
    // ignored.
    for (const auto& s : harness->core().statusCodes) {
      if (s.type == 0x80000002 && s.value == 0x00011004 && s.instance == 0) reported = true;
    }
    EXPECT_EQ(reported, c.statusCode) << c.name;
  }
}

TEST_F(ProcessorStage, SelfTestCallbackReturnsWhatTheTableSays) {
  harness = std::make_unique<sim::Harness>(board);
  harness->Prepare();
  // No boot runs in this test, so the boot mode PPI is installed by hand before the callback is
  // called directly.
  harness->InstallMasterBootModePpi();
  const EFI_PEI_SERVICES** services = harness->core().Services();
  EXPECT_EQ(RecordBistCallback(services, nullptr, nullptr), EFI_SUCCESS);
  // Makes an allocation fail, so the callback has a valid result from SEC but no room for its HOB.
  harness->core().FailAllocation(1);
  EXPECT_EQ(RecordBistCallback(services, nullptr, nullptr), EFI_OUT_OF_RESOURCES);
  harness->board().processor.secPlatformInfoStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(RecordBistCallback(services, nullptr, nullptr), EFI_DEVICE_ERROR);
  // The status goes back to success first; otherwise the device error would come up again before
  // the size matters.
  harness->board().processor.secPlatformInfoStatus = 0;
  // Two words are claimed where the callback offers room for one.
  harness->board().processor.secPlatformInfoSize = 8;
  EXPECT_EQ(RecordBistCallback(services, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
}

// ---- the management controller's reset request ----

class ControllerReset : public ProcessorStage {
 protected:
  // A completed boot whose controller now asks for a reset; the test then calls the
  // request directly.
  void BootThenAsk(bool resetNeeded, sim::BootKind kind = sim::BootKind::Cold) {
    const sim::BootResult r = Boot(kind);
    ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
    // Drops what the boot itself did, so the later counts of register accesses belong to the
    // direct call.
    harness->machine().ClearTrace();
    // A board without a controller has no window to prepare, and the test goes on with the request
    // as it is.
    if (harness->platform().mgmt == nullptr || harness->platform().mgmt->window(0) == nullptr) return;
    // Set only after the boot has completed: the stage asks the controller during the boot too,
    // and a request standing then would end that boot in a reset.
    harness->platform().mgmt->answers().resetNeeded = resetNeeded;
    harness->platform().mgmt->window(0)->received.clear();
  }
  size_t Queries() {
    size_t n = 0;
    // Adds one for each message whose first dword is 0x1F1. The window must exist, so callers with
    // a board that may lack a controller check that first.
    for (const auto& m : harness->platform().mgmt->window(0)->received) n += m.FirstDword() == 0x1F1;
    return n;
  }
  std::vector<uint32_t> WatchdogWrites() {
    std::vector<uint32_t> out;
    for (const auto& a : harness->machine().Trace()) {
      if (a.kind == AccessKind::IoWrite && a.address == kWatchdogPort) out.push_back(a.value);
    }
    return out;
  }
  // Runs the request and returns how the boot ended (Completed: it returned).
  sim::BootEnded::Reason Run(EFI_STATUS* status) {
    // A simulated reset does not return; it leaves the call as a BootEnded exception, whose reason
    // and kind are kept for the test. After a normal return the reason is Fault, and *status holds
    // the result. After a reset *status still has the caller's starting value.
    try {
      *status = ApplyControllerResetRequest();
    } catch (const sim::BootEnded& e) {
      ended = e.reason;
      resetKind = e.resetKind;
      return e.reason;
    }
    return sim::BootEnded::Reason::Fault;  // "did not end"; checked with returned
  }
  sim::BootEnded::Reason ended{};
  sim::BootEnded::ResetKind resetKind{};
};

TEST_F(ControllerReset, AReplyOfOneWarmResetsUnderTheWatchdog) {
  BootThenAsk(true);
  EFI_STATUS status = EFI_NOT_STARTED;
  EXPECT_EQ(Run(&status), sim::BootEnded::Reason::Reset);
  EXPECT_EQ(resetKind, sim::BootEnded::ResetKind::Warm);
  EXPECT_EQ(Queries(), 1u);
  const auto& resets = harness->platform().resetControl->resetWrites;
  ASSERT_FALSE(resets.empty());
  // The last write decides the kind of reset, so earlier writes to the port may differ.
  EXPECT_EQ(resets.back(), 0x06) << "warm reset";
  // Start(60): time-out 59 with the start bits, then go; AllowKnownReset clears
  // bits 15 and 22 before the reset.
  const auto w = WatchdogWrites();
  // Needed before w[0], w[1] and back() are used: two writes come from Start and at least one from
  // AllowKnownReset.
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0], 0x0040E03Bu);
  EXPECT_EQ(w[1], 0x8040E03Bu);
  EXPECT_EQ(w.back() & ((1u << 15) | (1u << 22)), 0u);
  // This boot was not an S3 resume, so the power-management register must stay untouched; the next
  // test covers the case where it is written.
  EXPECT_EQ(harness->machine().CountAccesses(AccessKind::MmioWrite, kPmMmio + 0x0E), 0u);
}

TEST_F(ControllerReset, OnS3ThePmBitIsSetBeforeTheReset) {
  BootThenAsk(true, sim::BootKind::S3);
  EFI_STATUS status = EFI_NOT_STARTED;
  EXPECT_EQ(Run(&status), sim::BootEnded::Reason::Reset);
  EXPECT_EQ(resetKind, sim::BootEnded::ResetKind::Warm);
  const auto& trace = harness->machine().Trace();
  // -1 stands for "not found". pmWrite keeps the last match and cf9 the first, so pmWrite < cf9
  // proves that the PM bit was written before any write to the reset port.
  ptrdiff_t pmWrite = -1, cf9 = -1;
  for (size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].kind == AccessKind::MmioWrite && trace[i].address == kPmMmio + 0x0E) pmWrite = i;
    if (trace[i].kind == AccessKind::IoWrite && trace[i].address == 0xCF9 && cf9 < 0) cf9 = i;
  }
  ASSERT_GE(pmWrite, 0);
  ASSERT_GE(cf9, 0);
  EXPECT_LT(pmWrite, cf9);
  EXPECT_EQ(trace[pmWrite].value & 0x100, 0x100u);
}

// One reason not to reset per row. `queries` tells how far the request got: 1 means the controller
// was asked and declined, 0 that an earlier condition ended it.
struct NoResetCase {
  const char* name;
  bool classA, watchdogFired, reply, controllerPresent, watchdogAbsent;
  size_t queries;
  EFI_STATUS status;
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages instead of
// the raw bytes.
void PrintTo(const NoResetCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case is its own test: each one boots the board with training first.
const NoResetCase kNoResetCases[] = {
    {"reply 0", false, false, false, true, false, 1, EFI_SUCCESS},
    {"class A", true, false, true, true, false, 0, EFI_SUCCESS},
    {"watchdog caused the last reset", false, true, true, true, false, 0, EFI_SUCCESS},
    {"no message PPI", false, false, true, false, false, 0, EFI_NOT_FOUND},
    {"no watchdog PPI", false, false, true, true, true, 0, EFI_NOT_FOUND},
};

// ControllerReset is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ControllerNoReset : public ControllerReset, public ::testing::WithParamInterface<NoResetCase> {};

TEST_P(ControllerNoReset, NoResetWhenTheRequestDoesNotApply) {
  const NoResetCase& c = GetParam();
  board = sim::DefaultBoard();
  board.mgmt.present = c.controllerPresent;
  if (c.classA) board.processor.signature = kClassASignature;
  BootThenAsk(c.reply);
  if (c.watchdogFired) {
    // Sets the status bit that marks the last reset as the watchdog's. It is done after the boot,
    // so the request sees it and the boot does not.
    IoWrite32(kWatchdogPort, IoRead32(kWatchdogPort) | (1u << 23));
  }
  if (c.watchdogAbsent) {
    // PEI services offer no way to uninstall a PPI. The watchdog's descriptor is replaced by one
    // with another GUID, after which a lookup for the watchdog finds nothing.
    EFI_PEI_PPI_DESCRIPTOR* old = nullptr;
    ASSERT_EQ(PeiLocatePpi(&kWatchdogPpiGuid, 0, &old, nullptr), EFI_SUCCESS);
    static const EFI_GUID kOther = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // Static, like the GUID it points to, because the PPI database keeps a pointer to the
    // descriptor after this block ends.
    static EFI_PEI_PPI_DESCRIPTOR replacement = {
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kOther, nullptr};
    ASSERT_EQ(PeiReInstallPpi(old, &replacement), EFI_SUCCESS);
  }
  EFI_STATUS status = EFI_NOT_STARTED;
  // Run gives Fault for a normal return, so this expects that no reset took place.
  EXPECT_EQ(Run(&status), sim::BootEnded::Reason::Fault) << c.name << ": returned";
  if (c.controllerPresent) {
    EXPECT_EQ(Queries(), c.queries) << c.name;
  }
  // Compares success with failure and not the exact code: EFI_NOT_FOUND in the table stands for an
  // error of any kind.
  EXPECT_EQ(status == EFI_SUCCESS, c.status == EFI_SUCCESS) << c.name << " " << std::hex << status;
  EXPECT_TRUE(harness->platform().resetControl->resetWrites.empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(ControllerReset, ControllerNoReset, ::testing::ValuesIn(kNoResetCases),
                         testnames::ByName());

TEST_F(ControllerReset, TheResetHappensOnceAcrossBoots) {
  // The controller asks once; the boot after the reset is not reset again.
  board.mgmt.resetNeeded = true;
  harness = std::make_unique<sim::Harness>(board);
  // Withdraws the request after the first boot, as a controller does that has had its reset.
  // Without this the second boot would be reset too.
  harness->afterBoot = [](sim::Harness& h) { h.board().mgmt.resetNeeded = false; };
  const sim::SequenceResult seq = harness->BootSequence({sim::BootKind::Cold}, 4);
  // Two boots out of the four allowed: the sequence ended by itself and not at its bound.
  ASSERT_EQ(seq.boots.size(), 2u);
  EXPECT_EQ(seq.boots[0].result.end, sim::BootResult::End::Reset);
  EXPECT_EQ(seq.boots[0].result.resetKind, sim::BootEnded::ResetKind::Warm);
  EXPECT_EQ(seq.boots[1].result.end, sim::BootResult::End::Completed);
}

// ---- the mailbox setting of the host-bridge stage ----

struct MailboxCase {
  const char* name;
  // In the rows below, bit 0 turns the setting on and bit 3 is the wanted value. Flags 0x9 with
  // current 0 write 1; flags 0x1 with current 1 write 0; flags 0x8 lack bit 0, so nothing is
  // written.
  uint32_t flags;
  uint32_t current;
  bool readFails;
  int writtenData;  // -1: no command 10
};

void PrintTo(const MailboxCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case is its own test: each one boots the board with training first.
const MailboxCase kMailboxCases[] = {
    {"disabled", 0x8, 0, false, -1},
    {"equal 0", 0x1, 0, false, -1},
    {"equal 1", 0x9, 1, false, -1},
    {"differs: set", 0x9, 0, false, 1},
    {"differs: clear", 0x1, 1, false, 0},
    {"read times out", 0x9, 0, true, -1},
};

class ControllerMailboxSetting : public ControllerReset, public ::testing::WithParamInterface<MailboxCase> {};

TEST_P(ControllerMailboxSetting, TheMailboxSettingIsWrittenOnlyWhenItDiffers) {
  const MailboxCase& c = GetParam();
  board = sim::DefaultBoard();
  // The function under test also asks the controller about a reset, so the answer is set to "no"
  // to let it return.
  BootThenAsk(false);
  auto& mailbox = harness->platform().processor->Mailbox(1);
  // Command 11 reads the current value and command 10 writes it; this is the reply the read will
  // get.
  mailbox.settings.replies[11] = c.current;
  mailbox.requests.clear();
  if (c.readFails) {
    // Must come before the command below, which then stays busy for ever, so the read times out
    // waiting for the mailbox. The list is cleared again because the injected command is not one
    // of the code's own.
    mailbox.settings.busyReads = sim::MailboxSettings::kNeverReady;
    mailbox.WriteCommand(0x80000001);  // left running
    mailbox.requests.clear();
  }
  std::vector<uint8_t> bytes(0x20, 0);
  auto* block = reinterpret_cast<ConfigBlockHeader*>(bytes.data());
  // The header has to claim the full 0x20 bytes, or the flags could count as lying outside the
  // block.
  block->BlockLength = 0x20;
  ConfigBlockWrite32(block, kProcessorMailboxFlagsOffset, c.flags);
  // Success is expected in the row with the timed-out read as well: a mailbox that does not answer
  // must not stop the stage.
  EXPECT_EQ(ApplyProcessorMailboxSettings(block), EFI_SUCCESS) << c.name;
  int written = -1;
  for (const auto& req : mailbox.requests) {
    // The low byte identifies the command, since bit 31 and parameter bits may be set above it.
    if ((req.command & 0xFF) == 10) written = static_cast<int>(req.data);
  }
  EXPECT_EQ(written, c.writtenData) << c.name;
}

INSTANTIATE_TEST_SUITE_P(ControllerReset, ControllerMailboxSetting, ::testing::ValuesIn(kMailboxCases),
                         testnames::ByName());

TEST_F(ControllerReset, AMissingMailboxBlockStillAsksTheController) {
  BootThenAsk(false);
  // A null block leaves out the mailbox setting, but the question to the controller does not
  // depend on the block and is still sent.
  EXPECT_EQ(ApplyProcessorMailboxSettings(nullptr), EFI_SUCCESS);
  EXPECT_EQ(Queries(), 1u);
}

TEST_F(ProcessorStage, OnlyWarmAndColdResetCodesAreKnown) {
  ASSERT_EQ(Boot().end, sim::BootResult::End::Completed);
  // Unknown codes must return to the caller; a reset here would leave the loop as an uncaught
  // exception.
  for (UINT32 code : {0u, 2u, 4u, 0xFFu}) EXPECT_EQ(ResetSystemWarmCold(code), EFI_UNSUPPORTED);
  struct Case {
    UINT32 code;
    sim::BootEnded::ResetKind kind;
    uint8_t cf9;
  } cases[] = {{1, sim::BootEnded::ResetKind::Warm, 0x06}, {3, sim::BootEnded::ResetKind::Cold, 0x0E}};
  for (const auto& c : cases) {
    // A reset ends the simulated boot, so each code gets a freshly booted machine with an empty
    // list of reset writes.
    ASSERT_EQ(Boot().end, sim::BootResult::End::Completed);
    try {
      ResetSystemWarmCold(c.code);
      // Reached only if the call came back, which would mean that a known code did not reset the
      // board.
      ADD_FAILURE() << "returned";
    } catch (const sim::BootEnded& e) {
      EXPECT_EQ(e.resetKind, c.kind) << c.code;
    }
    ASSERT_FALSE(harness->platform().resetControl->resetWrites.empty());
    // The two values differ in bit 3 alone: 0x06 for warm, 0x0E for cold.
    EXPECT_EQ(harness->platform().resetControl->resetWrites.back(), c.cf9) << c.code;
  }
}

}  // namespace
