/*
 * Drives the reset and mode register sequence against simulated DRAM ranks and judges it by the
 * commands in a rank's log, the reset pin times, the controller registers and the flags in
 * Outputs. A test builds a DramContext, usually with the memory clock already running, changes an
 * input or a board setting, then calls the step. Some tests call it again on the same context,
 * because state kept in Outputs turns the second call into a short reset that replays stored
 * images. The last test covers the per-rank IO control registers on their own.
 */
#include "memory/core/dram_init.h"

#include <gtest/gtest.h>

#include "memory/core/dram_commands.h"
#include "memory/core/mode_registers.h"
#include "memory/training/vref_setters.h"
#include "tests/memory/dram_fixture.h"

namespace memtest {
namespace {

using MrList = std::vector<std::pair<unsigned, uint32_t>>;

// A board whose controller runs a memory clock (ready bit set) from power-on.
void ClockRunning(sim::Board& b) {
  // Without this the ready bit stays clear and the step times out before it sends a command.
  b.memoryController.runningRatioAtPowerOn = 12;
}

// Zeroes the values, so a comparison covers only which registers were written and in what order.
MrList Kinds(const MrList& l) {
  MrList out;
  for (auto [mr, v] : l) out.push_back({mr, 0});
  return out;
}

TEST(ResetDramAndWriteModeRegisters, Ddr4PowerUpInitializesEveryRankIncludingMirroredOnes) {
  DramPopulation p;
  p.ranks[0][1] = 1;  // channel 0: a dual-rank and a single-rank DIMM
  DramContext c(p, ClockRunning);
  ASSERT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepSuccess);
  // The rank masks are 0b0111 and 0b0011: a slot owns two rank numbers, so the single-rank DIMM in
  // slot 1 of channel 0 is rank 2.
  for (auto [ch, r] : {std::pair{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}) {
    const sim::DramRank& rank = c.rank(ch, r);
    EXPECT_TRUE(rank.initialized) << ch << "/" << r;
    // The message is evaluated only on failure, so front() is not reached with an empty list.
    EXPECT_TRUE(rank.violations.empty()) << rank.violations.front();
    EXPECT_EQ(rank.initializations, 1u);
    EXPECT_TRUE(rank.dllResetSeen);
    EXPECT_FALSE(rank.vrefTraining);
  }
  // DDR4-2400: MR3 write-command-latency code 1, MR6 tCCD_L code 2.
  EXPECT_EQ(c.rank(0, 1).mr[3] & 0x600, 1u << 9);
  EXPECT_EQ(c.rank(0, 1).mr[6] & 0x1C00, 2u << 10);
  EXPECT_EQ(c->Outputs.DramInitDone, 1);
  EXPECT_EQ(c->Outputs.ReplayModeRegisters, 1);
  EXPECT_EQ(c.mc().Peek(kMcDramInitWindow, 4), 0u);

  // A re-initialization: a short reset, the same values again.
  const MrList first = c.Mrs(0, 1);
  ASSERT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepSuccess);
  EXPECT_EQ(c.rank(0, 1).initializations, 2u);
  const auto& pins = c.dram().resetPinLog;
  // Times are in picoseconds: the gap between the last two pin changes, the second call's reset
  // pulse, must be at least 1 us and under 5 us.
  const uint64_t held = pins[pins.size() - 1].first - pins[pins.size() - 2].first;
  EXPECT_LT(held, 5'000'000u);
  EXPECT_GE(held, 1'000'000u);
}

TEST(ResetDramAndWriteModeRegisters, FirstResetHoldsForTheSupplySettleTime) {
  DramContext c({}, [](sim::Board& b) {
    ClockRunning(b);
    b.dram.supplySettlePs = 50'000'000;
  });
  // DramContext fills in 1200 mV for DDR4, so a request for 1350 can only come from this override.
  c->Outputs.ProfileVoltageMv[0] = 1350;
  c->Inputs.Config.VoltageSettleTimeUs = 50;
  ASSERT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepSuccess);
  EXPECT_EQ(c.ops().requestedDramMv, std::vector<uint32_t>{1350});
  const auto& pins = c.dram().resetPinLog;
  ASSERT_EQ(pins.size(), 3u);
  // 250 us is the 50 us settle time from the policy plus the 200 us for which DDR4 wants reset
  // held low once power is stable.
  EXPECT_GE(pins[2].first - pins[1].first, 250'000'000u);
  EXPECT_TRUE(c.dram().AllPresentInitialized());
  ASSERT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepSuccess);
  EXPECT_EQ(c.ops().requestedDramMv.size(), 1u);  // the supply is set once
}

TEST(ResetDramAndWriteModeRegisters, ReleaseBeforeTheSupplySettledLeavesTheDramUninitialized) {
  DramContext c({}, [](sim::Board& b) {
    ClockRunning(b);
    b.dram.supplySettlePs = 500'000'000;  // the board needs longer than the policy says
  });
  c->Outputs.ProfileVoltageMv[0] = 1350;
  c->Inputs.Config.VoltageSettleTimeUs = 50;
  // The step still reports success; only the device model records that the release came too early.
  ASSERT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepSuccess);
  EXPECT_FALSE(c.rank(0, 0).initialized);
  EXPECT_FALSE(c.rank(0, 0).violations.empty());
}

TEST(ResetDramAndWriteModeRegisters, Ddr3SequenceAndModeRegisterValues) {
  DramPopulation p;
  p.type = sim::DramKind::Ddr3;
  p.ranks[0][0] = 1;
  p.ranks[1][0] = 0;
  p.dataRate = 1600;
  DramContext c(p, ClockRunning);
  // DDR3-1600 CL 11, CWL 8, tWR 12; one single-rank DIMM, platform type 1 ({60, 0}).
  ASSERT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepSuccess);
  // MR2 0x0218 holds CWL 8 as code 3 in bits 3-5 and the 60 ohm write termination as code 1 in
  // bits 9-10. MR0 0x1D70 holds CL 11 as code 7 in bits 4-6, the DLL reset in bit 8, tWR 12 as
  // code 6 in bits 9-11 and fast power-down exit in bit 12.
  EXPECT_EQ(c.Mrs(0, 0), (MrList{{2, 0x0218}, {3, 0}, {1, 0}, {0, 0x1D70}}));
  // 0x400 is address bit 10 set, which selects the long calibration.
  EXPECT_EQ(c.Mrs(0, 0, "ZQ"), (MrList{{1, 0x400}}));
  EXPECT_TRUE(c.rank(0, 0).initialized);
}

TEST(ResetDramAndWriteModeRegisters, Ddr3WithoutWriteRecoveryCodeStopsBeforeMr0) {
  DramPopulation p;
  p.type = sim::DramKind::Ddr3;
  p.ranks[1][0] = 0;
  DramContext c(p, ClockRunning);
  // DDR3 MR0 can encode a write recovery of 8 or 10 clocks, but not 9.
  c->Outputs.Controller.Channels[0].Timings[0].tWR = 9;
  EXPECT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepNoWriteRecoveryCode);
  // The missing code is met only at MR0, after the other three registers went out, so the rank is
  // left partly programmed.
  EXPECT_EQ(Kinds(c.Mrs(0, 0)), (MrList{{2, 0}, {3, 0}, {1, 0}}));
  EXPECT_TRUE(c.Mrs(0, 0, "ZQ").empty());
  EXPECT_FALSE(c.rank(0, 0).initialized);
  // The flag is already set when the sequence fails here, unlike after the ready time-out, where
  // it stays 0.
  EXPECT_EQ(c->Outputs.DramInitDone, 1);
  // The next attempt replays the images the failed sequence wrote.
  EXPECT_EQ(c->Outputs.ReplayModeRegisters, 1);
  EXPECT_EQ(c.mc().Peek(kMcDramInitWindow, 4), 0u);
}

TEST(ResetDramAndWriteModeRegisters, ControllerNeverReadySendsNothing) {
  DramContext c;  // no memory clock: the ready bit stays clear
  EXPECT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepTimeout);
  EXPECT_TRUE(c.rank(0, 0).log.empty());
  // The wait for the ready bit comes before the init window is opened, so a time-out leaves no
  // window to close.
  EXPECT_EQ(c.McAccesses(sim::AccessKind::MmioWrite, kMcDramInitWindow), 0u);
  EXPECT_EQ(c->Outputs.ReplayModeRegisters, 1) << "the time-out is reported after replay is set";
  EXPECT_EQ(c->Outputs.DramInitDone, 0);
}

TEST(ResetDramAndWriteModeRegisters, ReplaySendsTheStoredImages) {
  DramContext c({}, ClockRunning);
  ASSERT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepSuccess);
  const MrList first = c.Mrs(0, 0);
  c->Outputs.Controller.Channels[0].Timings[0].CL = 23;  // no code: would fail if computed
  c->Inputs.PlatformType = 3;                            // no ODT entry either
  // Rank 1 keeps its own image, but replay sends the DIMM's rank-0 image to both ranks.
  c->Outputs.Controller.Channels[0].Dimms[0].ModeRegisters[1].MR1 = 0x0701;
  c.rank(0, 0).log.clear();
  c.rank(0, 1).log.clear();
  ASSERT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepSuccess);
  MrList second = c.Mrs(0, 0);
  // Cuts both lists to the shorter length, which keeps the iterator range below inside first.
  second.resize(first.size() < second.size() ? first.size() : second.size());
  MrList firstPart(first.begin(), first.begin() + second.size());
  EXPECT_EQ(Kinds(second), Kinds(firstPart));
  EXPECT_EQ(c.rank(0, 1).mr[1], c.rank(0, 0).mr[1]);
  EXPECT_TRUE(c.rank(0, 0).initialized);
}

DramPopulation Lpddr3(UINT32 rate) {
  DramPopulation p;
  p.type = sim::DramKind::Lpddr3;
  p.mirror = false;
  p.width = 16;
  p.dataRate = rate;
  return p;
}

TEST(ResetDramAndWriteModeRegisters, Lpddr3BeforeCommandTrainingOnlyResets) {
  DramContext c(Lpddr3(1600), ClockRunning);
  ASSERT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepSuccess);
  for (unsigned r : {0u, 1u}) {
    EXPECT_EQ(c.Mrs(0, r, "MRW"), (MrList{{63, 0xFC}}));
    EXPECT_FALSE(c.rank(0, r).initialized);
    EXPECT_TRUE(c.rank(0, r).violations.empty());
  }
  EXPECT_EQ(c.dram().holdAtMrw[0], (std::vector<uint32_t>{1, 1}));
  // No mode register images exist yet, so replay must stay off for the call after command training
  // to compute them.
  EXPECT_EQ(c->Outputs.ReplayModeRegisters, 0);
}

TEST(ResetDramAndWriteModeRegisters, Lpddr3AfterCommandTrainingInitializes) {
  DramContext c(Lpddr3(1867), ClockRunning);
  c->Outputs.CaTrainingDone = 1;
  c->Outputs.WriteLatencySetB = 1;
  c->Outputs.HighRateFlag = 1;
  ASSERT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepSuccess);
  EXPECT_EQ(c.Mrs(0, 0, "RAW"), (MrList{{0, 0x1800}}));
  // MR63 is the reset and MR10 0xFF the calibration after it. MR2 0x5C has bit 6 set because
  // WriteLatencySetB is 1.
  EXPECT_EQ(c.Mrs(0, 0, "MRW"),
            (MrList{{63, 0xFC}, {10, 0xFF}, {2, 0x5C}, {1, 0x43}, {3, 0x01}, {11, 4}}));
  EXPECT_EQ(c.Mrs(0, 1, "MRW").back(), (std::pair<unsigned, uint32_t>{11, 0}));
  EXPECT_TRUE(c.dram().AllPresentInitialized());
  EXPECT_EQ(c->Outputs.ReplayModeRegisters, 1);
}

TEST(ResetDramAndWriteModeRegisters, Lpddr3FailuresAreReported) {
  {
    DramContext c(Lpddr3(2400), ClockRunning);
    c->Outputs.CaTrainingDone = 1;
    EXPECT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepClockRatioUnusable);
  }
  DramContext c(Lpddr3(1600), [](sim::Board& b) {
    ClockRunning(b);
    b.dram.lpddrBusyStuck[1] = true;
  });
  c->Outputs.CaTrainingDone = 1;
  // Channel 1 starts out busy and the model keeps it so, which makes the wait run out.
  c.mc().Poke(PerChannel(kMcLpddrCommand, 1), 4, kLpddrBusy);
  EXPECT_EQ(ResetDramAndWriteModeRegisters(c.get()), StepTimeout);
  // Channel 0 is not stuck, yet it gets nothing after its reset either: one channel's time-out
  // ends the step for both.
  EXPECT_TRUE(c.Mrs(0, 0, "MRW").size() == 1);  // the reset only; no mode registers after it
}

TEST(SetPerRankIoControl, PerRankBytesByMemoryType) {
  for (auto type : {sim::DramKind::Ddr4, sim::DramKind::Lpddr3, sim::DramKind::Ddr3}) {
    DramPopulation p;
    p.type = type;
    DramContext c(p);
    ASSERT_EQ(SetPerRankIoControl(c.get()), StepSuccess);
    EXPECT_NE(c.mc().Peek(kMcRankIoControl, 4) & kRankIoControlEnable, 0u);
    // The two ranks in slot 0 get one byte each, 2 on DDR4 and 6 on LPDDR3; the bytes for the
    // absent ranks 2 and 3 stay 0.
    EXPECT_EQ(c.mc().Peek(kMcDdr4RankIo, 4), type == sim::DramKind::Ddr4 ? 0x0202u : 0u);
    EXPECT_EQ(c.mc().Peek(kMcLpddrRankIo, 4), type == sim::DramKind::Lpddr3 ? 0x0606u : 0u);
  }
}

}  // namespace
}  // namespace memtest
