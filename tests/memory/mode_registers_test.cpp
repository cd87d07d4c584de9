/*
 * Checks the values written to the DRAM mode registers. Timings, data rate and DIMM population go
 * into a DramContext, one of the programming steps runs, and the commands that reached a simulated
 * rank are compared as an ordered list of register and value pairs. A setting with no encoding
 * must end the step with its own status and send nothing for that register. The last two tests
 * cover the choice of the LPDDR3 write latency set, which may initialise the DRAM again.
 */
#include "memory/core/mode_registers.h"

#include <gtest/gtest.h>

#include "memory/core/dram_init.h"
#include "tests/memory/dram_fixture.h"

namespace memtest {
namespace {

using MrList = std::vector<std::pair<unsigned, uint32_t>>;

// The value matters only when status is StepSuccess; the failing rows leave it at 0.
struct Mr0Case {
  sim::DramKind type;
  UINT16 cl, twr, trtp;
  UINT8 powerDownMode;
  StepStatus status;
  UINT32 value;
};

// In the first row CL 11 gives 0x070, write recovery 12 gives 0xC00, and 0x100 is set in all the
// successful rows: 0x0D70. Power-down mode 0 adds bit 12 for DDR3. DDR4 also needs tWR to be twice
// tRTP, so 24 with 11 is a mismatch, while 22 with 11 passes that rule and fails for want of a
// code.
TEST(ModeRegister0, ValuesAndStatusesWorkedByHand) {
  const Mr0Case cases[] = {
      {sim::DramKind::Ddr3, 11, 12, 6, 3, StepSuccess, 0x0D70},
      {sim::DramKind::Ddr3, 11, 12, 6, 0, StepSuccess, 0x1D70},
      {sim::DramKind::Ddr3, 13, 10, 5, 3, StepSuccess, 0x0B14},
      {sim::DramKind::Ddr3, 11, 9, 5, 3, StepNoWriteRecoveryCode, 0},
      {sim::DramKind::Ddr3, 20, 12, 6, 3, StepNoCasLatencyCode, 0},
      {sim::DramKind::Ddr4, 16, 18, 9, 0, StepSuccess, 0x0934},
      {sim::DramKind::Ddr4, 17, 24, 12, 0, StepSuccess, 0x0D64},
      {sim::DramKind::Ddr4, 23, 18, 9, 0, StepNoCasLatencyCode, 0},
      {sim::DramKind::Ddr4, 16, 24, 11, 0, StepWriteRecoveryMismatch, 0},
      {sim::DramKind::Ddr4, 16, 22, 11, 0, StepNoWriteRecoveryCode, 0},
  };
  for (const auto& k : cases) {
    DramPopulation p;
    p.type = k.type;
    p.ranks[1][0] = 0;
    DramContext c(p);
    TimingSet& t = c->Outputs.Controller.Channels[0].Timings[0];
    t.CL = k.cl, t.tWR = k.twr, t.tRTP = k.trtp;
    c->Inputs.Config.PowerDownMode = k.powerDownMode;
    const StepStatus s =
        k.type == sim::DramKind::Ddr3 ? ProgramDdr3Mr0(c.get()) : ProgramDdr4Mr0(c.get());
    EXPECT_EQ(s, k.status) << k.cl << "/" << k.twr;
    // A refused setting must leave the rank without any command, not with a value built from half
    // its fields.
    const MrList expect = k.status == StepSuccess ? MrList{{0, k.value}} : MrList{};
    EXPECT_EQ(c.Mrs(0, 0), expect) << k.cl << "/" << k.twr;
    EXPECT_EQ(c.Mrs(0, 1), expect) << k.cl << "/" << k.twr;
  }
}

TEST(ModeRegisterTermination, Ddr4TwoSingleRankDimmsByDataRate) {
  DramPopulation p;
  p.ranks[0][0] = p.ranks[0][1] = 1;
  p.ranks[1][0] = 0;
  for (UINT32 rate : {2400u, 2667u}) {
    p.dataRate = rate;
    DramContext c(p);
    ASSERT_EQ(ProgramDdr4Mr1(c.get(), 0), StepSuccess);
    ASSERT_EQ(ProgramDdr4Mr2(c.get()), StepSuccess);
    ASSERT_EQ(ProgramDdr4Mr5(c.get()), StepSuccess);
    // 2400: slot 0 {240, 48, 0}; 2667: {80, 40, 40}. CWL 12 -> code 3, low-power bits 7:6.
    const MrList slot0 = rate == 2400 ? MrList{{1, 0x0501}, {2, 0x04D8}, {5, 0x0000}}
                                      : MrList{{1, 0x0301}, {2, 0x08D8}, {5, 0x00C0}};
    EXPECT_EQ(c.Mrs(0, 0), slot0) << rate;
  }
}

TEST(ModeRegisterTermination, MissingOdtEntryStopsTheDdr4SequenceAtMr5) {
  DramPopulation p;
  p.ranks[0][0] = 0;
  p.ranks[0][1] = 1;  // slot 1 only: platform type 0 has no entry
  p.ranks[1][0] = 0;
  DramContext c(p, [](sim::Board& b) { b.memoryController.runningRatioAtPowerOn = 12; });
  c->Inputs.PlatformType = 0;
  EXPECT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepFailed);
  MrList kinds;
  // Only the register numbers are kept, since this test is about the order. MR3 and MR6 need no
  // termination value and go out before the lookup fails.
  for (auto [mr, v] : c.Mrs(0, 2)) kinds.push_back({mr, 0});
  EXPECT_EQ(kinds, (MrList{{3, 0}, {6, 0}}));
}

TEST(ModeRegisterTermination, Ddr4WriteLatencyWithoutCodeIsRefused) {
  DramPopulation p;
  DramContext c(p);
  c->Outputs.Controller.Channels[0].Timings[0].CWL = 13;
  // A write latency without a code shares the status of a missing CAS latency code.
  EXPECT_EQ(ProgramDdr4Mr2(c.get()), StepNoCasLatencyCode);
  EXPECT_TRUE(c.Mrs(0, 0).empty());
}

// An old value of 0 shows the bits that are set, and 0xFFFF shows that the bits around the field
// survive: 40 ohm clears only bit 9. A value without a code still gives a result, as 50 ohm does
// by filling all three DDR3 field bits.
TEST(OhmEncoders, ReplaceOnlyTheirField) {
  EXPECT_EQ(EncodeDdr3RttNom(50, 0), 0x0244);
  EXPECT_EQ(EncodeDdr3RttNom(40, 0xFFFF), 0xFDFF);
  EXPECT_EQ(EncodeDdr4RttWr(60, 0xFFFF), 0xF1FF);
  EXPECT_EQ(EncodeDdr4RttWr(255, 0), 0x0600);
  EXPECT_EQ(EncodeDdr4RttNom(34, 0), 0x0700);
  EXPECT_EQ(EncodeDdr4RttPark(240, 0xFFFF), 0xFF3F);
}

TEST(SelectLpddrWriteLatencySet, OneRankWithoutSetBKeepsTheLatencies) {
  DramPopulation p;
  p.type = sim::DramKind::Lpddr3;
  p.mirror = false;
  p.dataRate = 1600;
  // One entry without set B is enough to keep the whole system on the old latencies. The result is
  // still marked as checked, and no mode register is written.
  DramContext c(p, [](sim::Board& b) { b.dram.lpddrMr0[1][1][2] = 0x00; });
  c->Inputs.Config.PolicyFlags = 1u << 6;
  const UINT16 cwl = c->Outputs.Controller.Channels[0].Timings[0].CWL;
  ASSERT_EQ(SelectLpddrWriteLatencySet(c.get()), StepSuccess);
  EXPECT_EQ(c->Outputs.WriteLatencySetB, 0);
  EXPECT_EQ(c->Outputs.WriteLatencySetChecked, 1);
  EXPECT_EQ(c->Outputs.Controller.Channels[0].Timings[0].CWL, cwl);
  EXPECT_TRUE(c.Mrs(0, 0, "MRW").empty());
}

TEST(SelectLpddrWriteLatencySet, EveryDeviceWithSetBRaisesTheLatencyAndReinitializes) {
  DramPopulation p;
  p.type = sim::DramKind::Lpddr3;
  p.mirror = false;
  p.dataRate = 1600;
  DramContext c(p, [](sim::Board& b) { b.memoryController.runningRatioAtPowerOn = 12; });
  c->Inputs.Config.PolicyFlags = 1u << 6;
  c->Outputs.CaTrainingDone = 1;
  // Set beforehand to show that the second initialisation leaves the caller's replay flag as it
  // was.
  c->Outputs.ReplayModeRegisters = 1;
  ASSERT_EQ(SelectLpddrWriteLatencySet(c.get()), StepSuccess);
  EXPECT_EQ(c->Outputs.WriteLatencySetB, 1);
  EXPECT_EQ(c->Outputs.Controller.Channels[1].Timings[0].CWL, 10);
  EXPECT_EQ(c.rank(1, 1).lpddrMr[2], 0x5A);
  EXPECT_EQ(c->Outputs.ReplayModeRegisters, 1);
  EXPECT_TRUE(c.dram().AllPresentInitialized());
}

}  // namespace
}  // namespace memtest
