/*
 * Sends DRAM commands through a simulated controller and checks what the simulated devices
 * received, along with the status and the controller registers. Mode register writes and ZQ
 * calibration go through a command list run by an engine, while LPDDR mode registers are reached
 * through a command register of their own. Faults are injected either by a function that edits the
 * board before the context is built, or later through the device settings. The device logs are
 * what reveal a wrong pin swap or a command sent to the wrong channel.
 */
#include "memory/core/dram_commands.h"

#include <gtest/gtest.h>

#include "memory/core/dram_init.h"
#include "tests/memory/dram_fixture.h"

namespace memtest {
namespace {

// The bank lands in the top byte of the result and the address below it. A3, A5 and A11 move to
// A4, A6 and A13, so 0x0828 becomes 0x2050. In the later cases the bank-group bits 01 stay and
// only BA1 and BA0 swap, turning 0b0110 into 0b0101.
TEST(MirrorRankAddress, Ddr4SwapsAddressBankAndBankGroupPinsByDeviceWidth) {
  DramContext c;
  DimmOutputRecord dimm{};
  dimm.DeviceWidth = 8;  // BG1 0, BG0 1, BA1 1, BA0 0 and A3, A5, A11 -> 0b1001, A4, A6, A13
  EXPECT_EQ(MirrorRankAddress(c.get(), &dimm, 0x6, 0x0828), 0x09002050u);
  // x16: one bank-group pin; x4: the module's register mirrors. BG0/BG1 stay.
  for (UINT8 width : {4, 16}) {
    dimm.DeviceWidth = width;
    EXPECT_EQ(MirrorRankAddress(c.get(), &dimm, 0x6, 0x0828), 0x05002050u) << int(width);
  }
  // A11 now stays while A3 and A5 still move, giving 0x0850; bank 0b010 becomes 0b001.
  c->Outputs.MemoryType = Ddr3;  // no A11/A13 or bank-group swap
  EXPECT_EQ(MirrorRankAddress(c.get(), &dimm, 0x2, 0x0828), 0x01000850u);
}

TEST(SendDramCommand, MirroredRanksOfEveryWidthHoldTheSameModeRegisters) {
  for (unsigned width : {4u, 8u, 16u}) {
    DramPopulation p;
    p.width = width;
    DramContext c(p);
    // MR5 sits at bank 0b0101 (BG0, BA0): a missing or extra swap lands elsewhere.
    ASSERT_EQ(WriteModeRegisterValue(c.get(), 0, 0x3, 5, 0x2A58), StepSuccess);
    // In 0x2A58, A5 is 0 and A6 is 1, so a missing address swap would change the logged value as
    // well.
    EXPECT_EQ(c.Mrs(0, 0), (std::vector<std::pair<unsigned, uint32_t>>{{5, 0x2A58}})) << width;
    EXPECT_EQ(c.Mrs(0, 1), (std::vector<std::pair<unsigned, uint32_t>>{{5, 0x2A58}})) << width;
  }
}

TEST(SendDramCommand, AbsentRanksOnlyWriteNothingButTheListReset) {
  DramContext c;
  const UINT32 before = c->Outputs.McWriteCount;
  const UINT16 values[2] = {0, 0};
  // Mask 0x0C selects ranks 2 and 3, which this population lacks.
  EXPECT_EQ(SendDramCommand(c.get(), 0, 0x0C, kDdr4CmdModeRegisterSet, 0, values, 0), StepFailed);
  EXPECT_EQ(c->Outputs.McWriteCount - before, 1u);
  EXPECT_EQ(c.McAccesses(sim::AccessKind::MmioWrite, kTeCmdBufferPointer), 1u);
}

TEST(SendDramCommand, ChannelOneCommandsReachOnlyChannelOneDevices) {
  DramContext c;
  // The mask names four ranks, but only the two present ones get the command, once each.
  ASSERT_EQ(WriteModeRegisterValue(c.get(), 1, 0xF, 4, 0x0008), StepSuccess);
  EXPECT_TRUE(c.rank(0, 0).log.empty());
  EXPECT_EQ(c.Mrs(1, 0).size(), 1u);
  EXPECT_EQ(c.Mrs(1, 1).size(), 1u);
}

TEST(SendDramCommand, EngineErrorAndNoCompletionAreFailures) {
  {
    DramContext c({}, [](sim::Board& b) { b.dram.commandError[0] = true; });
    EXPECT_EQ(WriteModeRegisterValue(c.get(), 0, 0x1, 4, 0), StepFailed);
    // A start clears the error bit of the previous list.
    c.dram().settings.commandError[0] = false;
    EXPECT_EQ(WriteModeRegisterValue(c.get(), 0, 0x1, 4, 0), StepSuccess);
  }
  DramContext c({}, [](sim::Board& b) { b.dram.commandNeverDone[0] = true; });
  EXPECT_EQ(WriteModeRegisterValue(c.get(), 0, 0x1, 4, 0), StepTimeout);
}

// One row per calibration: the population and kind to run, then the commands rank 0 of channel 0
// should log and the engine and delay counts that go with them.
struct ZqCase {
  const char* name;
  sim::DramKind type;
  bool perRank;
  UINT8 kind;
  unsigned ranksCh1;
  std::vector<std::pair<unsigned, uint32_t>> ch0Rank0;  // (kind 1 long / 2 short, address)
  unsigned commandsCh0;
  std::vector<uint64_t> delayReadsBefore;  // reads of MC 0x4340 before each ch0 rank-0 command
  uint64_t readsAtEnd;
};

TEST(RunZqCalibration, CommandsAndWaitsByTypeAndKind) {
  const ZqCase cases[] = {
      {"ddr3 initial", sim::DramKind::Ddr3, false, ZqInitial, 2, {{1, 0x400}}, 1, {0}, 10},
      {"ddr4 per-rank initial", sim::DramKind::Ddr4, true, ZqInitial, 0, {{1, 0x400}}, 2, {0}, 0},
      {"ddr4 short single channel", sim::DramKind::Ddr4, false, ZqShort, 0, {{2, 0}}, 1, {0}, 1},
  };
  for (const auto& k : cases) {
    DramPopulation p;
    p.type = k.type;
    // Zero ranks make channel 1 absent although the channel mask passed below still names it.
    p.ranks[1][0] = k.ranksCh1;
    DramContext c(p);
    // Bit 10 of the policy flags asks for one command per rank instead of one for all ranks.
    if (k.perRank) c->Inputs.Config.PolicyFlags = 1u << 10;
    ASSERT_EQ(RunZqCalibration(c.get(), 0x3, k.kind), StepSuccess) << k.name;
    EXPECT_EQ(c.Mrs(0, 0, "ZQ"), k.ch0Rank0) << k.name;
    // Each command list takes three writes to the control register, so the per-rank case with two
    // commands makes six.
    EXPECT_EQ(c.McAccesses(sim::AccessKind::MmioWrite, kTeCommandControl), 3 * k.commandsCh0) << k.name;
    // Counts the delay reads made after rank 1's last mark, which leaves out those that came
    // before its command.
    EXPECT_EQ(c.dram().delayReads - c.rank(0, 1).delayReadsMark, k.perRank ? 19u : k.readsAtEnd)
        << k.name;
    if (k.kind == ZqShort) {
      EXPECT_EQ(c.mc().Peek(kTeCmdSequence, 4) & 7, 7u) << k.name;
    }
  }
}

TEST(RunZqCalibration, FailureOnAnEarlierChannelIsReported) {
  // Only channel 0 fails, so the success of channel 1 after it must not replace the error.
  DramContext c({}, [](sim::Board& b) { b.dram.zqError[0] = true; });
  EXPECT_EQ(RunZqCalibration(c.get(), 0x3, ZqInitial), StepFailed);
  EXPECT_EQ(RunZqCalibration(c.get(), 0x3, 4), StepBadRequest);
}

TEST(RunZqCalibration, UnknownKindSendsNothing) {
  DramContext c;
  const UINT32 before = c->Outputs.McWriteCount;
  EXPECT_EQ(RunZqCalibration(c.get(), 0x3, 4), StepBadRequest);
  EXPECT_EQ(c->Outputs.McWriteCount, before);
}

DramPopulation Lpddr3(unsigned width = 16) {
  DramPopulation p;
  p.type = sim::DramKind::Lpddr3;
  p.mirror = false;
  p.width = width;
  p.dataRate = 1600;
  return p;
}

TEST(ReadLpddrModeRegister, TrainedBitMapUndoesTheBoardSwizzle) {
  // Device bit j appears on result bit (j + 3) % 8 of every byte.
  auto swizzled = [](sim::Board& b) {
    for (auto& ch : b.dram.swizzle)
      for (auto& byte : ch)
        for (unsigned j = 0; j < 8; ++j) byte[j] = static_cast<uint8_t>((j + 3) % 8);
    // Byte 1 gets a value of its own so that mixed-up bytes show as well as mixed-up bits.
    for (auto& byte : b.dram.lpddrMr0[0][0]) byte = 0x5A;
    b.dram.lpddrMr0[0][0][1] = 0x11;
  };
  DramContext c(Lpddr3(), swizzled);
  ChannelInputRecord& in = c->Inputs.Controller.Channels[0];
  const UINT8 laneMap[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  for (unsigned k = 0; k < 8; ++k) {
    in.ByteLaneMap[k] = laneMap[k];
    const unsigned b = laneMap[k] / 2;
    // The map is the inverse of the swizzle, as 3 + 5 = 8: device bit 0 arrives on result bit 3,
    // and entry 3 holds (3 + 5) % 8 = 0. The 16 * b part gives the byte.
    for (unsigned j = 0; j < 8; ++j) in.BitLaneMap[k][j] = static_cast<UINT8>(16 * b + (j + 5) % 8);
  }
  UINT8 out[4];
  ASSERT_EQ(ReadLpddrModeRegister(c.get(), 0, 0, 0, out), StepSuccess);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(out[1], 0x11);
  EXPECT_EQ(out[2], 0x5A);
  EXPECT_EQ(out[3], 0x5A);
  // x32 devices: bytes 1 and 3 are copies of 0 and 2.
  c->Outputs.Controller.Channels[0].Dimms[0].DeviceWidth = 32;
  ASSERT_EQ(ReadLpddrModeRegister(c.get(), 0, 0, 0, out), StepSuccess);
  // The device still holds 0x11 here; the result shows the copy of byte 0 instead.
  EXPECT_EQ(out[1], 0x5A);
}

TEST(ReadLpddrModeRegister, UntrainedBitMapLeavesBitsInPlace) {
  DramContext c(Lpddr3(), [](sim::Board& b) {
    for (auto& byte : b.dram.lpddrMr0[0][0]) byte = 0xC3;
  });
  UINT8 out[4];
  // A map filled with one value cannot be a permutation of eight bits, so both fills count as
  // untrained.
  for (UINT8 fill : {0x00, 0xFF}) {
    for (auto& lane : c->Inputs.Controller.Channels[0].BitLaneMap)
      for (auto& bit : lane) bit = fill;
    ASSERT_EQ(ReadLpddrModeRegister(c.get(), 0, 0, 0, out), StepSuccess);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(out[b], 0xC3) << int(fill) << " byte " << b;
  }
}

TEST(ReadLpddrModeRegister, StuckCommandRegisterTimesOutWithEmptyResult) {
  DramContext c(Lpddr3(), [](sim::Board& b) { b.dram.lpddrBusyStuck[0] = true; });
  // The non-zero start values prove that a failed read clears the result and does not leave old
  // data in it.
  UINT8 out[4] = {1, 2, 3, 4};
  c.mc().Poke(kMcLpddrCommand, 4, kLpddrBusy);
  EXPECT_EQ(ReadLpddrModeRegister(c.get(), 0, 0, 0, out), StepTimeout);
  for (UINT8 b : out) EXPECT_EQ(b, 0);
}

TEST(WriteLpddrModeRegister, HoldBitFramesTheWriteAndStaysSetOnTimeout) {
  DramContext c(Lpddr3());
  c.mc().Poke(kMcLpddrCommand, 4, 0x7FF00000);  // bits 30:20 are kept
  ASSERT_EQ(WriteLpddrModeRegister(c.get(), 0, 1, 2, 0x1A, 0, 1), StepSuccess);
  // The simulated device recorded the hold bit when the write reached it: set at that moment, and
  // clear again once the call has returned.
  EXPECT_EQ(c.dram().holdAtMrw[0], std::vector<uint32_t>{1});
  EXPECT_EQ(c.mc().Peek(kMcChannelScheduler, 4) & kLpddrHoldBit, 0u);
  // The value 0x1A is in bits 15:8 and register number 2 in bits 7:0; bit 31 is left out of the
  // comparison.
  EXPECT_EQ(c.mc().Peek(kMcLpddrCommand, 4) & 0x7FFFFFFF, 0x7FF51A02u);
  c.dram().settings.lpddrBusyStuck[0] = true;
  EXPECT_EQ(WriteLpddrModeRegister(c.get(), 0, 1, 2, 0x1A, 0, 1), StepTimeout);
  EXPECT_NE(c.mc().Peek(kMcChannelScheduler, 4) & kLpddrHoldBit, 0u);
}

TEST(IssueGlobalMcCommand, RunsWithSelfRefreshHeldOffAndTimesOut) {
  DramContext c;
  EXPECT_EQ(IssueGlobalMcCommand(c.get()), StepSuccess);
  EXPECT_EQ(c.mc().Peek(0x5060, 4), 0x10200u);
  c.dram().settings.globalCommandStuck = true;
  EXPECT_EQ(IssueGlobalMcCommand(c.get()), StepTimeout);
  // Bit 16 was set again after the successful command above; after a timeout it stays clear.
  EXPECT_EQ(c.mc().Peek(0x5060, 4), 0x200u);
}

}  // namespace
}  // namespace memtest
