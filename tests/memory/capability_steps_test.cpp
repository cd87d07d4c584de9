// Capability check, frequency limits, mailbox settings and test addresses against the
// host bridge's capability words as the board sets them, on worked values.
#include "memory/core/capability_steps.h"

#include <gtest/gtest.h>

#include "memory/core/policy_copy.h"
#include "tests/memory/bound_context.h"

namespace {

// All three words are replaced, so a caller that wants to change one bit passes the kDefaults
// words for the rest. The board has to be complete before a BoundContext is built from it, because
// that constructor takes the board over and prepares the harness.
sim::Board BoardWith(uint32_t wordA, uint32_t wordB, uint32_t wordC) {
  sim::Board board = sim::DefaultBoard();
  board.hostBridgeCapabilities.wordA = wordA;
  board.hostBridgeCapabilities.wordB = wordB;
  board.hostBridgeCapabilities.wordC = wordC;
  return board;
}
// Baseline words: a test sets or clears a single bit against these, so that its result hangs on
// that bit alone.
const sim::HostBridgeCapabilities kDefaults;

// Writes the module straight into the output records, with no detection run. A second call with
// another d adds a DIMM to the same channel; every DIMM gets two ranks.
void AddDimm(MemoryInitContext* ctx, unsigned c, unsigned d, UINT32 mb, bool ecc = false) {
  ChannelOutputRecord* ch = &ctx->Outputs.Controller.Channels[c];
  ch->Status = StatusPresent;
  ch->Dimms[d].Status = StatusPresent;
  ch->Dimms[d].CapacityMb = mb;
  ch->Dimms[d].Ranks = 2;
  ch->Dimms[d].EccPresent = ecc ? 1 : 0;
}
UINT32 DimmStatus(MemoryInitContext* ctx, unsigned c, unsigned d) {
  return ctx->Outputs.Controller.Channels[c].Dimms[d].Status;
}
UINT16 ChannelCommandRate(MemoryInitContext* ctx, unsigned c) {
  return ctx->Outputs.Controller.Channels[c].Timings[0].CommandRate;
}

// GoogleTest builds a new fixture for each test, so a test may override these starting values
// freely. A test that needs other capability words makes its own BoundContext instead, since the
// words must be in the board at construction.
struct Capabilities : ::testing::Test {
  explicit Capabilities(sim::Board board = sim::DefaultBoard()) : b(std::move(board)) {
    b->Inputs.ProcessorClassB = 1;
    b->Outputs.MemoryType = Ddr4;
    b->Outputs.DataRate = 1600;
  }
  memtest::BoundContext b;
};

// Bit 19 is the only bit set in wordA, giving size code 1. No DIMM is added: the check succeeds on
// empty channels and still reports the limit.
TEST(CapabilityCheck, ChannelSizeCodeOneCapsChannelsAt8Gb) {
  memtest::BoundContext b(BoardWith(1u << 19, kDefaults.wordB, kDefaults.wordC));
  EXPECT_EQ(CheckControllerCapabilities(b.get()), StepSuccess);
  EXPECT_EQ(b->Outputs.ChannelSizeLimitMb, 8192u);
}

// Bit 12 of wordA allows one channel. With 8192 MB against 4096 MB channel 1 loses, and the
// rejection reaches down to its DIMM, whose capacity becomes 0.
TEST(CapabilityCheck, OneChannelRejectsTheSmallerChannelAndItsDimms) {
  memtest::BoundContext b(
      BoardWith(kDefaults.wordA | (1u << 12), kDefaults.wordB, kDefaults.wordC));
  b->Inputs.ProcessorClassB = 1;
  AddDimm(b.get(), 0, 0, 8192);
  AddDimm(b.get(), 1, 0, 4096);
  EXPECT_EQ(CheckControllerCapabilities(b.get()), StepSuccess);
  EXPECT_EQ(b->Outputs.Controller.Channels[0].Status, StatusPresent);
  EXPECT_EQ(b->Outputs.Controller.Channels[1].Status, StatusRejected);
  EXPECT_EQ(DimmStatus(b.get(), 1, 0), StatusRejected);
  EXPECT_EQ(b->Outputs.Controller.Channels[1].Dimms[0].CapacityMb, 0u);
  EXPECT_EQ(b->Outputs.Controller.Channels[1].RankPresentMask, 0);
}

// Channel 1 starts at rate 1, so the 2 read back must have been written by the check. The DIMM's
// own timing record has to agree with the channel's.
TEST_F(Capabilities, Ddr4At2400OnTheStandardProfileRunsBothChannels2N) {
  b->Outputs.DataRate = 2400;
  b->Inputs.ProcessorClassB = 0;
  b->Inputs.ProcessorClassA = 1;
  AddDimm(b.get(), 0, 0, 8192);
  AddDimm(b.get(), 1, 0, 8192);
  b->Outputs.Controller.Channels[1].Timings[0].CommandRate = 1;
  EXPECT_EQ(CheckControllerCapabilities(b.get()), StepSuccess);
  EXPECT_EQ(ChannelCommandRate(b.get(), 0), 2);
  EXPECT_EQ(ChannelCommandRate(b.get(), 1), 2);
  EXPECT_EQ(b->Outputs.Controller.Channels[1].Dimms[0].Timings[0].CommandRate, 2);
}

// Same processor class as the 2400 case, but at 1600 and with one DIMM in one channel: the command
// rate is 1 here.
TEST_F(Capabilities, Ddr4At1600OnClassARuns1N) {
  b->Inputs.ProcessorClassB = 0;
  b->Inputs.ProcessorClassA = 1;
  AddDimm(b.get(), 0, 0, 8192);
  EXPECT_EQ(CheckControllerCapabilities(b.get()), StepSuccess);
  EXPECT_EQ(ChannelCommandRate(b.get(), 0), 1);
}

// With bit 24 of wordA set there is no fallback: the step fails and the non-ECC DIMM is rejected,
// while the ECC DIMM keeps nine lanes, eight for data and one for ECC.
TEST(CapabilityCheck, ForcedEccRejectsANonEccDimm) {
  memtest::BoundContext b(
      BoardWith(kDefaults.wordA | (1u << 24), kDefaults.wordB, kDefaults.wordC));
  AddDimm(b.get(), 0, 0, 8192, true);
  AddDimm(b.get(), 0, 1, 8192, false);
  EXPECT_EQ(CheckControllerCapabilities(b.get()), StepModuleUnsupported);
  EXPECT_EQ(DimmStatus(b.get(), 0, 1), StatusRejected);
  EXPECT_EQ(b->Outputs.Controller.Channels[0].Dimms[0].LaneCount, 9u);
}

// Here ECC is only a request, so one non-ECC DIMM turns it off for all. The ECC DIMM drops to
// eight lanes too, and both modules stay in the total: 2 x 8192 = 16384 MB.
TEST(CapabilityCheck, EccAskedForWithANonEccDimmRunsWithoutEcc) {
  memtest::BoundContext b;
  b->Inputs.ProcessorClassB = 1;
  b->Outputs.EccEnabled = 1;
  AddDimm(b.get(), 0, 0, 8192, true);
  AddDimm(b.get(), 0, 1, 8192, false);
  EXPECT_EQ(CheckControllerCapabilities(b.get()), StepSuccess);
  EXPECT_EQ(b->Outputs.EccEnabled, 0);
  EXPECT_EQ(b->Outputs.ByteLaneCount, 8);
  EXPECT_EQ(b->Outputs.Controller.Channels[0].Dimms[0].LaneCount, 8u);
  EXPECT_EQ(b->Outputs.MemoryMap.TotalMb, 16384u);
}

// The bit is in wordB; bit 3 of wordA is a separate capability, used by the ratio and mailbox
// tests. The type is refused even with no DIMM present.
TEST(CapabilityCheck, Ddr4NeedsItsCapabilityBit) {
  memtest::BoundContext b(
      BoardWith(kDefaults.wordA, kDefaults.wordB & ~(1u << 3), kDefaults.wordC));
  EXPECT_EQ(CheckControllerCapabilities(b.get()), StepDramTypeUnsupported);
}

// The larger DIMM sits in the second slot, so keeping the first slot regardless of size would fail
// here.
TEST(CapabilityCheck, OneDimmPerChannelKeepsTheLargerDimm) {
  memtest::BoundContext b(
      BoardWith(kDefaults.wordA | (1u << 14), kDefaults.wordB, kDefaults.wordC));
  b->Inputs.ProcessorClassB = 1;
  AddDimm(b.get(), 0, 0, 4096);
  AddDimm(b.get(), 0, 1, 8192);
  EXPECT_EQ(CheckControllerCapabilities(b.get()), StepSuccess);
  EXPECT_EQ(DimmStatus(b.get(), 0, 0), StatusRejected);
  EXPECT_EQ(DimmStatus(b.get(), 0, 1), StatusPresent);
}

// ---- frequency limits, on the default board's codes (133 MHz code 2, 100 MHz code 1) ----
TEST_F(Capabilities, DefaultCodesLimitDdr4To2400) {
  // At the 133 MHz reference one ratio step is 266.67, so 2400 is ratio 9.
  EXPECT_EQ(ApplyFrequencyLimits(b.get()), StepSuccess);
  EXPECT_EQ(b->Outputs.MaxDataRate, 2400u);
  EXPECT_EQ(b->Outputs.RefClockType, 0u);
  EXPECT_EQ(b->Outputs.RefClock100Allowed, 0);
}

// Half a step above ratio 9 is 9.5 x 266.67 = 2533. The limit must stay at the whole ratio without
// clearing HalfRatio.
TEST_F(Capabilities, HalfRatiosDoNotRaiseTheSiliconLimit) {
  b->Outputs.HalfRatio = 1;
  ApplyFrequencyLimits(b.get());
  EXPECT_EQ(b->Outputs.MaxDataRate, 2400u) << "2533 would run past the silicon's limit";
  EXPECT_EQ(b->Outputs.HalfRatio, 1) << "the run's own setting stays";
}

// Ratio 10 gives 10 x 266.67 = 2667. The memory type is set by hand because this test doesn't use
// the fixture.
TEST(FrequencyLimits, ExtendedRatiosLiftThe133LimitTo10AndAllow100MHz) {
  memtest::BoundContext b(BoardWith(kDefaults.wordA | (1u << 3), kDefaults.wordB, kDefaults.wordC));
  b->Outputs.MemoryType = Ddr4;
  ApplyFrequencyLimits(b.get());
  EXPECT_EQ(b->Outputs.MaxDataRate, 2667u);
  EXPECT_EQ(b->Outputs.RefClock100Allowed, 1);
}

// 2133 is below the 2400 that the default codes allow, so the lower of the two wins.
TEST_F(Capabilities, ThePolicysMaximumRateCapsTheLimit) {
  b->Inputs.MaxRateSetting = 2133;
  ApplyFrequencyLimits(b.get());
  EXPECT_EQ(b->Outputs.MaxDataRate, 2133u);
}

TEST_F(Capabilities, AReferenceFamilyOtherThanTheTwoDefinedIsTheDefaultFamily) {
  // Below every candidate the policy's maximum rate keeps the family asked for.
  b->Inputs.MaxRateSetting = 1600;
  // Only 1 selects family 1. The context is reused from case to case, so the 2 that follows it
  // also shows that the family is worked out afresh on each call.
  const struct {
    UINT8 asked;
    UINT32 family;
  } cases[] = {{0, 0}, {1, 1}, {2, 0}, {30, 0}, {255, 0}};
  for (const auto& c : cases) {
    reinterpret_cast<UINT8*>(&b->Inputs.Config)[kPolicyFrequencyOption] = c.asked;
    ApplyFrequencyLimits(b.get());
    EXPECT_EQ(b->Outputs.MaxDataRate, 1600u);
    EXPECT_EQ(b->Outputs.RefClockType, c.family) << "policy byte 0x4E = " << int(c.asked);
  }
}

// The first-pass rate depends on the memory type, 1333 for DDR4 and 1067 for DDR3, and both lie
// below the 2400 limit of a full run.
TEST_F(Capabilities, AFirstPassOnlyRunTakesTheFirstPassRate) {
  b->Inputs.Config.PassMode = FirstPassOnly;
  ApplyFrequencyLimits(b.get());
  EXPECT_EQ(b->Outputs.MaxDataRate, 1333u);
  b->Outputs.MemoryType = Ddr3;
  ApplyFrequencyLimits(b.get());
  EXPECT_EQ(b->Outputs.MaxDataRate, 1067u);
}

// ---- mailbox settings ----
struct Mailbox : ::testing::Test {
  // Bit 3 of wordA makes the mailbox available; without it ReconcileMailboxSettings makes no call
  // at all.
  Mailbox() : b(BoardWith(kDefaults.wordA | (1u << 3), kDefaults.wordB, kDefaults.wordC)) {
    // Four 3-bit fields from bit 0 up: 1 + 8 + 64 + 512 = 0x249. The 0xF000 above them belongs to
    // no field and has to survive a write.
    b.ops().mailboxData = 0x0000F249;  // fields 1, 1, 1, 1
    // The policy asks for the same four values, so a test creates a difference by changing one
    // byte.
    for (unsigned i = 0; i < 4; ++i) SetPolicyCopy8(b.get(), kPolicyMailboxSettings + i, 1);
  }
  memtest::BoundContext b;
};

// The one call is the read that compares the settings; equal fields lead to neither a write nor a
// reset.
TEST_F(Mailbox, SettingsAsThePolicyAsksNeedNoReset) {
  EXPECT_EQ(ReconcileMailboxSettings(b.get()), StepSuccess);
  ASSERT_EQ(b.ops().mailboxCalls.size(), 1u);
  EXPECT_FALSE(b.ops().mailboxCalls[0].write);
  EXPECT_TRUE(b.harness.platform().resetControl->resetWrites.empty());
}

// The simulated reset throws BootEnded rather than returning, so reaching FAIL means that no reset
// happened.
TEST_F(Mailbox, AChangedSettingIsWrittenAndResetsThePlatform) {
  SetPolicyCopy8(b.get(), kPolicyMailboxSettings, 2);
  try {
    ReconcileMailboxSettings(b.get());
    FAIL() << "the reset returned";
  } catch (const sim::BootEnded& e) {
    EXPECT_EQ(e.reason, sim::BootEnded::Reason::Reset);
    EXPECT_EQ(e.resetKind, sim::BootEnded::ResetKind::Warm);
  }
  // The calls run in order: read, write, read again. Field 0 goes from 1 to 2, so 0xF249 becomes
  // 0xF24A with the other bits unchanged.
  const auto& calls = b.ops().mailboxCalls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].write);
  EXPECT_EQ(calls[1].command, 0x2Au);
  EXPECT_EQ(calls[1].data, 0x0000F24Au);
  EXPECT_FALSE(calls[2].write);
  EXPECT_EQ(calls[2].command, 0x29u);
  EXPECT_EQ(b.harness.platform().resetControl->value, 0) << "reset taken";
  EXPECT_EQ(b.harness.platform().resetControl->resetWrites, std::vector<uint8_t>{0x06});
}

// The first read fails, which ends the exchange: no write follows, no BootEnded is thrown, and the
// step still reports success so that the boot goes on.
TEST_F(Mailbox, AFailingMailboxChangesNothing) {
  SetPolicyCopy8(b.get(), kPolicyMailboxSettings, 2);
  b.ops().mailboxStatus = 1;
  EXPECT_EQ(ReconcileMailboxSettings(b.get()), StepSuccess);
  EXPECT_EQ(b.ops().mailboxCalls.size(), 1u);
}

TEST(MailboxSettings, WithoutTheCapabilityTheMailboxIsNotAsked) {
  memtest::BoundContext b;
  EXPECT_EQ(ReconcileMailboxSettings(b.get()), StepSuccess);
  EXPECT_TRUE(b.ops().mailboxCalls.empty());
}

// ---- test addresses ----
TEST(TestAddresses, RandomAddressesAreLineAlignedAndInsideDram) {
  memtest::BoundContext b;
  SetPolicyCopy8(b.get(), kPolicyTestAddressCount, 6);
  // DRAM covers 0 to 3072 MB and 4096 to 9216 MB; the gigabyte between them is the hole that an
  // address must avoid.
  b->Outputs.MemoryMap.TopOfLowMemoryMb = 3072;
  b->Outputs.MemoryMap.TopOfUpperMemoryMb = 9216;
  SelectTestAddresses(b.get());
  ASSERT_EQ(b->Outputs.TestAddressCount, 2);
  for (unsigned i = 0; i < 2; ++i) {
    const UINT64 a = b->Outputs.TestAddresses[i];
    EXPECT_EQ(a & 0x3F, 0u);
    EXPECT_LT(a, 9216ull << 20);
    EXPECT_FALSE(a >= (3072ull << 20) && a < (4096ull << 20)) << "inside the hole below 4 GB";
  }
  // Two addresses at two numbers each make at least four calls. Each redraw adds two more, so the
  // count stays even.
  EXPECT_GE(b.ops().CallsAt(0x7C), 4u) << "two random numbers per draw, redrawn in the hole";
  EXPECT_EQ(b.ops().CallsAt(0x7C) % 2, 0u);
}

TEST(TestAddresses, PolicyAddressesDropEarlierDuplicatesAndPackToTheFront) {
  memtest::BoundContext b;
  SetPolicyCopy8(b.get(), kPolicyTestAddressCount, 3);
  b->Outputs.MemoryMap.TopOfLowMemoryMb = 3072;
  b->Outputs.MemoryMap.TopOfUpperMemoryMb = 9216;
  const UINT64 a = 0x12345000;
  // The second entry repeats the first. The third is 0x10000007F, whose low six bits are cleared
  // to reach the 64-byte line at 0x100000040.
  const UINT64 list[3] = {a, a, 0x100000040ull | 0x3F};
  for (unsigned i = 0; i < 3; ++i) {
    for (unsigned k = 0; k < 8; ++k) {
      // The policy copy is set a byte at a time, lowest byte first, with eight bytes per address.
      SetPolicyCopy8(b.get(), kPolicyTestAddresses + 8 * i + k,
                     static_cast<UINT8>(list[i] >> (8 * k)));
    }
  }
  // Dropping the duplicate leaves a gap at index 1, which the third entry moves into, so the count
  // is 2.
  SelectTestAddresses(b.get());
  ASSERT_EQ(b->Outputs.TestAddressCount, 2);
  EXPECT_EQ(b->Outputs.TestAddresses[0], a);
  EXPECT_EQ(b->Outputs.TestAddresses[1], 0x100000040ull);
  // Must follow SelectTestAddresses, whose packed list it writes out: one 8-byte register per
  // address from 0x50B0, with bit 63 set beside the address.
  ProgramTestAddresses(b.get());
  EXPECT_EQ(b.mc().Peek(0x50B0, 8), a | (1ull << 63));
  EXPECT_EQ(b.mc().Peek(0x50B8, 8), 0x100000040ull | (1ull << 63));
}

}  // namespace
