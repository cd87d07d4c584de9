// The processor mailbox in its three forms against the simulated mailbox engines:
// busy periods counted in reads and in virtual time, completion codes, replies,
// read-backs that do not settle, and forms that do not exist.
#include "cpu/processor_mailbox.h"

#include <gtest/gtest.h>

#include "chipset/time_base.h"
#include "platform/platform.h"
#include "sim/harness.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;

constexpr uint32_t kMcWindow = 0xFED10000;
constexpr uint32_t kRun = 0x80000000;

// The parameter is the mailbox form, 1 to 3. A test may call Start several times; each call
// replaces the harness, so references obtained from machine() or engine() must not be kept across
// it.
class Mailbox : public ::testing::TestWithParam<unsigned> {
 protected:
  // Builds the machine with `settings` for every form, opens the MC window and takes
  // the time base once, so that later delays do not include its measurement.
  void Start(const sim::MailboxSettings& settings = {}) {
    sim::Board board = sim::DefaultBoard();
    for (auto& m : board.processor.mailbox) m = settings;
    harness_ = std::make_unique<sim::Harness>(board);
    harness_->Prepare();
    // Bit 0 enables the window. The registers of form 1 lie in it, so it has to be open before
    // that form is used.
    PciWrite32(0, 0, 0, 0x48, kMcWindow | 1);
    GetTscFrequency();
    machine().ClearTrace();
    // Taken last, after the set-up has used its share of virtual time, so that ElapsedUs measures
    // the call under test.
    startPs_ = machine().Clock().NowPs();
  }
  sim::Machine& machine() { return harness_->machine(); }
  sim::ProcessorMailbox& engine(unsigned form) {
    return harness_->platform().processor->Mailbox(form);
  }
  // The clock counts picoseconds; dividing by 1e6 gives microseconds.
  double ElapsedUs() const { return (harness_->machine().Clock().NowPs() - startPs_) / 1e6; }
  // Reads of the register that carries the form's busy bit.
  size_t BusyRegisterReads(unsigned form) {
    // Form 1 polls a register in the MC window, form 2 MSR 0x150 and form 3 MSR 0x607. A poll
    // count is therefore the number of reads of that one address.
    switch (form) {
      case 1:
        return machine().CountAccesses(AccessKind::MmioRead, kMcWindow + 0x5DA4);
      case 2:
        return machine().CountAccesses(AccessKind::MsrRead, 0x150);
      default:
        return machine().CountAccesses(AccessKind::MsrRead, 0x607);
    }
  }
  std::unique_ptr<sim::Harness> harness_;
  uint64_t startPs_ = 0;
};

TEST_P(Mailbox, CompletesAfter999BusyPollsAndTimesOutAfter1000) {
  const unsigned form = GetParam();
  // The limit is 1000 polls. With 999 busy reads the 1000th poll finds the mailbox ready and
  // succeeds; with 1000 that last poll is still busy and the wait times out.
  struct Case {
    uint32_t busyReads;
    EFI_STATUS status;
  } cases[] = {{0, EFI_SUCCESS}, {998, EFI_SUCCESS}, {999, EFI_SUCCESS}, {1000, EFI_TIMEOUT}};
  for (const auto& c : cases) {
    Start({.busyReads = c.busyReads, .busyAtPowerOn = true});
    EXPECT_EQ(ProcessorMailboxWaitReady(static_cast<UINT8>(form)), c.status) << c.busyReads;
    // On success there is one read more than the busy ones, the read that sees ready: 998 busy
    // reads make 999 polls.
    const size_t polls = c.status == EFI_SUCCESS ? c.busyReads + 1 : 1000;
    EXPECT_EQ(BusyRegisterReads(form), polls) << c.busyReads;
    // Each poll waits 1 us first.
    EXPECT_GE(ElapsedUs(), static_cast<double>(polls));
  }
}

TEST_P(Mailbox, ABusyPeriodInVirtualTimeEndsTheWaitOrOutlastsIt) {
  const unsigned form = GetParam();
  struct Case {
    uint64_t busyNs;
    EFI_STATUS status;
  } cases[] = {{500'000, EFI_SUCCESS}, {2'000'000, EFI_TIMEOUT}};
  for (const auto& c : cases) {
    Start({.busyNs = c.busyNs});
    engine(form).WriteCommand(kRun | 0x01);  // earlier code's command, running from now
    EXPECT_EQ(ProcessorMailboxWaitReady(static_cast<UINT8>(form)), c.status) << c.busyNs;
    if (c.status == EFI_SUCCESS) {
      EXPECT_GE(ElapsedUs(), 500.0);
      EXPECT_LT(ElapsedUs(), 1000.0);
      // A poll costs its 1 us wait plus the time of the read itself, so 500 us pass in fewer than
      // 500 polls.
      EXPECT_LT(BusyRegisterReads(form), 500u);
    } else {
      // The wait is bounded by its number of polls and not by a clock, so it gives up after 1000
      // reads although the 2 ms busy period is still running.
      EXPECT_EQ(BusyRegisterReads(form), 1000u);
      EXPECT_GE(ElapsedUs(), 1000.0);
      EXPECT_LT(ElapsedUs(), 2000.0);
    }
  }
}

TEST_P(Mailbox, WriteSendsCommandWithRunBitAndReturnsTheCompletionByte) {
  const unsigned form = GetParam();
  Start({.busyReads = 40, .completionCode = 0x5A});
  // Seeded with ones so that a call that stored just the low byte would show: the result must be
  // 0x5A, not 0xFFFFFF5A.
  UINT32 completion = 0xFFFFFFFF;
  EXPECT_EQ(ProcessorMailboxWrite(static_cast<UINT8>(form), 0x00000336, 0x1234, &completion),
            EFI_SUCCESS);
  EXPECT_EQ(completion, 0x5Au);
  ASSERT_EQ(engine(form).requests.size(), 1u);
  // The caller passes the command without bit 31; the write routine adds it.
  EXPECT_EQ(engine(form).requests[0].command, 0x00000336u | kRun);
  EXPECT_EQ(engine(form).requests[0].data, 0x1234u);
  EXPECT_EQ(engine(form).ignoredWrites, 0u) << "nothing is written while the mailbox works";
  for (unsigned other = 1; other <= 3; ++other) {
    if (other != form) {
      EXPECT_TRUE(engine(other).requests.empty()) << other;
    }
  }
}

TEST_P(Mailbox, WriteToAMailboxThatStaysBusySendsNothing) {
  const unsigned form = GetParam();
  Start({.busyReads = sim::MailboxSettings::kNeverReady, .busyAtPowerOn = true});
  UINT32 completion = 0xAB;
  EXPECT_EQ(ProcessorMailboxWrite(static_cast<UINT8>(form), 0x24, 1, &completion), EFI_TIMEOUT);
  EXPECT_EQ(completion, 0xABu);
  EXPECT_TRUE(engine(form).requests.empty());
  // A write that the busy engine dropped would not appear in requests, so this counter is needed
  // to show that none was attempted.
  EXPECT_EQ(engine(form).ignoredWrites, 0u);
}

TEST_P(Mailbox, ACommandThatNeverCompletesTimesOutWithoutACompletionCode) {
  const unsigned form = GetParam();
  // Ready when asked, then busy for ever once the command runs.
  Start({.busyReads = sim::MailboxSettings::kNeverReady, .completionCode = 0x00});
  UINT32 completion = 0xAB;
  EXPECT_EQ(ProcessorMailboxWrite(static_cast<UINT8>(form), 0x24, 1, &completion), EFI_TIMEOUT);
  EXPECT_EQ(completion, 0xABu) << "the command byte is not a completion code";
  // Here the command did go out and the second wait, the one for completion, timed out. In the
  // test before, the first wait already failed.
  EXPECT_EQ(engine(form).requests.size(), 1u);
}

TEST_P(Mailbox, ReadBacksThatDoNotSettleFailOnlyWhenBothRegistersMove) {
  const unsigned form = GetParam();
  // One steady register of the two is enough for success. When both keep moving the call fails and
  // must leave the caller's completion value as it was.
  struct Case {
    bool commandMoves, dataMoves;
    EFI_STATUS status;
  } cases[] = {{false, false, EFI_SUCCESS},
               {true, false, EFI_SUCCESS},
               {false, true, EFI_SUCCESS},
               {true, true, EFI_INVALID_PARAMETER}};
  for (const auto& c : cases) {
    Start({.completionCode = 0x07, .commandUnstable = c.commandMoves, .dataUnstable = c.dataMoves});
    UINT32 completion = 0xEE;
    EXPECT_EQ(ProcessorMailboxWrite(static_cast<UINT8>(form), 0x10, 0x20, &completion), c.status)
        << c.commandMoves << c.dataMoves;
    // The moving bit of the command lies above the completion byte.
    EXPECT_EQ(completion, c.status == EFI_SUCCESS ? 0x07u : 0xEEu);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Mailbox, ::testing::Values(1u, 2u, 3u));

using MailboxForms = Mailbox;

TEST_F(MailboxForms, AnUnknownFormPollsOnceAndTouchesNoRegister) {
  Start();
  const uint64_t before = machine().Clock().NowPs();
  // The unknown form is refused after the wait has run once, and the missing completion pointer
  // does no harm on this path.
  EXPECT_EQ(ProcessorMailboxWrite(7, 0x10, 0x20, nullptr), EFI_UNSUPPORTED);
  // Covers MSR access in general and 0x8000 bytes of the MC window, so a touch of the registers of
  // any of the three forms would be caught.
  const auto mailboxAccess = [](const AccessRecord& r) {
    return r.kind == AccessKind::MsrRead || r.kind == AccessKind::MsrWrite ||
           ((r.kind == AccessKind::MmioRead || r.kind == AccessKind::MmioWrite) &&
            r.address >= kMcWindow && r.address < kMcWindow + 0x8000);
  };
  EXPECT_TRUE(machine().None(mailboxAccess));
  const double us = (machine().Clock().NowPs() - before) / 1e6;
  EXPECT_GE(us, 1.0);
  EXPECT_LT(us, 2.0) << "a single 1 us poll";
}

TEST_F(MailboxForms, TheSingleMsrFormKeepsDataAndBusyApart) {
  // Bit 63 is the engine's busy flag: data words reach it only in bits 32-62.
  Start({.busyReads = 3, .replies = {{0x11, 0x7ABCDEF0}}});
  UINT32 completion = 0xFF;
  EXPECT_EQ(ProcessorMailboxWrite(2, 0x11, 0x00000055, &completion), EFI_SUCCESS);
  EXPECT_EQ(completion, 0u);
  ASSERT_EQ(engine(2).requests.size(), 1u);
  EXPECT_EQ(engine(2).requests[0].data, 0x55u);
  const long write = machine().IndexOf(
      [](const AccessRecord& r) { return r.kind == AccessKind::MsrWrite && r.address == 0x150; });
  // A negative index means that no such write was found, so this must hold before the trace is
  // indexed.
  ASSERT_GE(write, 0);
  // One 64-bit write carries both parts: the data 0x55 in the high dword and the command 0x11 with
  // bit 31 in the low dword.
  EXPECT_EQ(machine().Trace()[write].value, 0x00000055'80000011ull);
  EXPECT_EQ(ReadMsr(0x150), 0x7ABCDEF0'00000000ull) << "reply in the high dword, idle";
}

TEST_F(MailboxForms, ReadReturnsTheReplyAndTheWholeCommandRegister) {
  Start({.busyReads = 25, .completionCode = 0x01, .replies = {{0x0B, 0x00000001}}});
  UINT32 data = 0xDEAD, completion = 0xDEAD;
  // The simulated reply is filed under 0x0B, the low byte of the command; the 0x0200 above it is a
  // parameter. ProcessorMailboxRead takes no form and uses form 1.
  EXPECT_EQ(ProcessorMailboxRead(0x0000020B, &data, &completion), EFI_SUCCESS);
  EXPECT_EQ(data, 1u);
  EXPECT_EQ(completion, 0x00000201u) << "parameter bits kept, completion code in the low byte";
  ASSERT_EQ(engine(1).requests.size(), 1u);
  EXPECT_EQ(engine(1).requests[0].command, 0x8000020Bu);
}

TEST_F(MailboxForms, ReadFromABusyOrUnsettledMailboxLeavesTheOutputsAlone) {
  Start({.busyReads = sim::MailboxSettings::kNeverReady, .busyAtPowerOn = true});
  // The same two variables serve the three failing reads below. They are never set again, so a
  // stray store in one of them would also show in the later checks.
  UINT32 data = 0xDEAD, completion = 0xBEEF;
  EXPECT_EQ(ProcessorMailboxRead(0x0B, &data, &completion), EFI_TIMEOUT);
  EXPECT_EQ(data, 0xDEADu);
  EXPECT_EQ(completion, 0xBEEFu);
  EXPECT_TRUE(engine(1).requests.empty()) << "no command while the mailbox is busy";

  Start({.busyReads = sim::MailboxSettings::kNeverReady});  // the command never completes
  EXPECT_EQ(ProcessorMailboxRead(0x0B, &data, &completion), EFI_TIMEOUT);
  EXPECT_EQ(data, 0xDEADu);
  EXPECT_EQ(completion, 0xBEEFu);
  EXPECT_EQ(engine(1).requests.size(), 1u);

  // The command completes this time, but neither register settles, so the data cannot be relied on
  // and is not handed out.
  Start({.commandUnstable = true, .dataUnstable = true});
  EXPECT_EQ(ProcessorMailboxRead(0x0B, &data, &completion), EFI_INVALID_PARAMETER);
  EXPECT_EQ(data, 0xDEADu);
  EXPECT_EQ(completion, 0xBEEFu);

  Start();
  // The null data pointer is refused before a command is sent.
  EXPECT_EQ(ProcessorMailboxRead(0x0B, nullptr, &completion), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(engine(1).requests.empty());
}

}  // namespace
