/*
 * Runs the closing steps of memory initialisation against a simulated memory controller and checks
 * what they leave in its registers. A test gives the channels their ranks through DimmShape,
 * plants policy bytes, shadow images or register values, calls one step, then reads the registers
 * back or searches the machine's access trace. The trace is what proves order, since register
 * contents alone cannot show which write came first. Timeouts are provoked by setting a simulated
 * delay to kNever, so the awaited event does not arrive.
 */
#include "memory/core/finalisation.h"

#include <gtest/gtest.h>

#include <vector>

#include "memory/core/mc_access.h"
#include "memory/training/data_lane_map.h"
#include "tests/memory/controller_fixture.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::ControllerFixture;
using memtest::DimmShape;
using memtest::Val;

struct FinalFixture : ControllerFixture {
  explicit FinalFixture(MemoryType type = Ddr4) : ControllerFixture(type) {
    ctx->Outputs.Controller.Status = StatusPresent;
  }
  // Values come back in trace order, so front() is the first write and back() the one that stands
  // at the end. Only writes that start exactly at the offset match; an access to a neighbouring
  // address that covers it is not counted.
  std::vector<uint64_t> WritesTo(uint32_t offset) {
    std::vector<uint64_t> v;
    for (const auto& r : machine().Trace()) {
      if (r.kind == sim::AccessKind::MmioWrite && r.address == McBase() + offset) v.push_back(r.value);
    }
    return v;
  }
  // Ranks are numbered two to a DIMM: rank 3 is DIMM 1 (3 >> 1), entry 1 (3 & 1).
  ModeRegisterImage& Image(unsigned ch, unsigned rank) {
    return ctx->Outputs.Controller.Channels[ch].Dimms[rank >> 1].ModeRegisters[rank & 1];
  }
  // Index of the last controller write, or -1.
  long LastMcWrite() {
    // The index counts every trace record, reads and accesses outside the controller window
    // included, so that it can be compared with the index FirstWrite returns.
    long last = -1, i = 0;
    for (const auto& r : machine().Trace()) {
      if (r.kind == sim::AccessKind::MmioWrite && r.address >= McBase() &&
          r.address < McBase() + sim::MemoryControllerWindow::kWindowBytes) {
        last = i;
      }
      ++i;
    }
    return last;
  }
};

TEST(ModeRegisterCopies, ControlWordByMemoryType) {
  struct Case {
    MemoryType type;
    UINT32 word;
  } cases[] = {{Ddr4, 0xB550047F}, {Ddr3, 0x0010000F}, {Lpddr3, 0x001F0000}};
  for (const Case& c : cases) {
    FinalFixture f(c.type);
    f.SetChannel(0, DimmShape{4096});
    f.SetChannel(1, DimmShape{});
    f->Inputs.Config.PassMode = TwoPasses;
    f->Outputs.HalfClockPs = 416;
    EXPECT_EQ(ProgramModeRegisterCopies(f.get()), StepSuccess);
    EXPECT_EQ(f.Reg(0x43CC), c.word) << c.type;
    // A channel without a present rank writes the word carried from channel 0.
    EXPECT_EQ(f.Reg(0x47CC), c.word) << c.type;
  }
  // With no rank on either channel there is no earlier word to carry over, and both channels get
  // the same bare value.
  FinalFixture none(Ddr4);
  none.SetChannel(0, DimmShape{});
  none.SetChannel(1, DimmShape{});
  none->Inputs.Config.PassMode = TwoPasses;
  ProgramModeRegisterCopies(none.get());
  EXPECT_EQ(none.Reg(0x43CC), 0x100000u);
  EXPECT_EQ(none.Reg(0x47CC), 0x100000u);
  // Outside two passes the control word is not written.
  FinalFixture single(Ddr4);
  single.SetChannel(0, DimmShape{4096});
  ProgramModeRegisterCopies(single.get());
  EXPECT_EQ(single.Writes(0x43CC), 0u);
}

TEST(ModeRegisterCopies, FirstPresentRankValuesAndLaneStorage) {
  FinalFixture f(Ddr4);
  f.SetChannel(0, DimmShape{4096}, DimmShape{8192, 2});  // ranks 0, 2, 3
  f.SetChannel(1, DimmShape{});
  f->Outputs.HalfClockPs = 416;
  for (unsigned r = 0; r < 4; ++r) {
    ModeRegisterImage& mr = f.Image(0, r);
    // 0xC000 sets the two top bits so that their loss shows: 0xC100 must reach 0x43A0 as 0x100,
    // while the lane storage below keeps 0xC101 whole. MR6 is treated alike, 0xF700 becoming
    // 0x3700.
    mr.MR0 = static_cast<UINT16>(0xC000 | (0x100 + r));
    mr.MR1 = static_cast<UINT16>(0x200 + r);
    mr.MR2 = static_cast<UINT16>(0x300 + r);
    mr.MR3 = static_cast<UINT16>(0x400 + r);
    mr.MR4 = static_cast<UINT16>(0x500 + r);
    mr.MR5 = static_cast<UINT16>(0x600 + r);
    mr.MR6 = static_cast<UINT16>(0xF700 + r);
    // Each device gets its own value, with bit 7 set on top: rank 2, device 3 holds 0xA3 and is
    // expected as 0x23. The largest, 3 * 16 + 8 = 0x38, stays clear of bit 7.
    for (unsigned d = 0; d < 9; ++d) mr.VrefDqPerDevice[d] = static_cast<UINT8>(0x80 | (r * 16 + d));
  }
  ProgramModeRegisterCopies(f.get());
  EXPECT_EQ(f.Reg(0x43A0), 0x200u << 16 | 0x100u);  // MR0's top bits dropped
  EXPECT_EQ(f.Reg(0x43A4), 0x400u << 16 | 0x300u);
  EXPECT_EQ(f.Reg(0x43A8), 0x600u << 16 | 0x500u);
  EXPECT_EQ(f.Reg(0x43AC), 0x3700u);
  // Devices 0-7 of rank 2 without bit 7; rank 1 is absent and gets none.
  uint64_t rank2 = 0;
  for (unsigned d = 0; d < 8; ++d) rank2 |= uint64_t(2 * 16 + d) << (8 * d);
  // Each rank has eight bytes from 0x43B8, device 0 lowest, so rank 2 starts at +16 and reads
  // 0x2726252423222120. The ninth device has no byte here.
  EXPECT_EQ(f.Reg64(0x43B8 + 16), rank2);
  EXPECT_EQ(f.Writes(0x43B8 + 8), 0u);
  // Lane storage: MR1/MR0 per rank in lanes 0-3, MR2 pairs in 4-5, MR5 pairs in 6-7.
  EXPECT_EQ(f.WritesTo(DataLaneRegAddr(0, 1, 0x60)).back(), 0x201ull << 16 | 0xC101);
  // The higher rank of a pair sits in the upper half: ranks 3 and 2 here, 1 and 0 in lane 6. Rank
  // 1 is absent, yet its values are expected in lanes 1 and 6, so this storage does not depend on
  // rank presence.
  EXPECT_EQ(f.WritesTo(DataLaneRegAddr(0, 5, 0x60)).back(), 0x303ull << 16 | 0x302);
  EXPECT_EQ(f.WritesTo(DataLaneRegAddr(0, 6, 0x60)).back(), 0x601ull << 16 | 0x600);
}

TEST(ReadFifoDepth, Ddr3AndLpddr3Fields) {
  {
    FinalFixture f(Ddr3);
    f.SetChannel(0, DimmShape{4096});
    f.SetChannel(1, DimmShape{});
    f->Outputs.ByteLaneCount = 1;
    ShadowChannelBlock& block = f.shadow->ChannelBlocks[0];
    // The field at bit 14 is a signed four-bit number: 0xE is 14 - 16 = -2.
    block.ByteIoImagesA[0] = 0xEu << 14 | 3u << 18;  // s = -2, f = 3
    ProgramReadFifoDepth(f.get());
    EXPECT_EQ((Val(block.ByteIoImagesB[0]) >> 13) & 0x1F, 17u);
    EXPECT_EQ(f.WritesTo(DataLaneRegAddr(0, 0, 0x70)).size(), 1u);
  }
  // The two starting depths lie on either side of the computed 25: 20 is raised to it, while 28 is
  // already deeper and must stay.
  for (UINT32 current : {20u, 28u}) {
    FinalFixture f(Lpddr3);
    f.SetChannel(0, DimmShape{4096});
    f.SetChannel(1, DimmShape{});
    f->Outputs.ByteLaneCount = 1;
    f->Outputs.HalfClockPs = 625;  // t = 1
    // The delay counts 64 steps to one unit of m, so 7 << 6 = 448 gives 7.
    f->Outputs.Controller.Channels[0].ReceiveEnableDelay[0][0] = 7 << 6;  // m = 7
    ShadowChannelBlock& block = f.shadow->ChannelBlocks[0];
    block.ChannelControlImage = 1u << 30;
    block.ByteIoImagesA[0] = 1u << 31;
    block.ByteIoImagesB[0] = current << 13;
    ProgramReadFifoDepth(f.get());
    EXPECT_EQ((Val(block.ByteIoImagesB[0]) >> 13) & 0x1F, current == 20 ? 25u : 28u);
  }
}

TEST(RankReadLatencyCopy, OnlyPresentRanksAndThePassOffset) {
  for (UINT32 pass : {0u, 1u}) {
    FinalFixture f(Ddr4);
    f.SetChannel(0, DimmShape{4096});
    f.SetChannel(1, DimmShape{});
    f.SetConfig32(0x40, 1u << 12);
    f->Inputs.SecondaryMmioBase = 0xFED19000;
    f.shadow->PassIndex = pass;
    f.shadow->ChannelBlocks[0].TimingImages[2] = 16u << 16 | 12u << 21;  // C 16, K 12
    f.mc().Poke(0x4020, 4, 0x40);  // rank 0 round trip 64
    ProgramRankReadLatencyCopy(f.get());
    // 2 x (4 - 4 - 16) + 4 + 64 = 36; bytes of absent ranks 0.
    const uint32_t offset = pass == 1 ? 0xC94 : 0xC04;
    // Comparing all four bytes at once also proves that the three upper ones, for ranks 1 to 3,
    // are zero. The address is built on SecondaryMmioBase, not on McBase().
    EXPECT_EQ(f.machine().MmioRead(0xFED19000 + offset, 4), 36u) << pass;
  }
}

TEST(RailsByMailbox, ValueAndSkips) {
  FinalFixture f(Ddr4);
  f.SetChannel(0, DimmShape{4096});
  f.SetChannel(1, DimmShape{4096});
  f->Outputs.ProfileVoltageMv[0] = 1200;
  f.SetConfig8(0xC2, 1);
  // The 16-bit value is stored low byte first: 1000 is 0x3E8, so 0xE8 goes to 0xBE and 0x03 to
  // 0xBF.
  f.SetConfig8(0xBE, 1000 & 0xFF);
  f.SetConfig8(0xBF, 1000 >> 8);
  EXPECT_EQ(ProgramRailsByMailbox(f.get()), StepSuccess);
  ASSERT_EQ(f.ops().mailboxCalls.size(), 2u);
  EXPECT_EQ(f.ops().mailboxCalls[0].command, 0x20u);
  EXPECT_EQ(f.ops().mailboxCalls[0].data, 614u);
  EXPECT_EQ(f.ops().mailboxCalls[1].command, 0x120u);
  EXPECT_EQ(f.ops().mailboxCalls[1].data, 0u);
  f.ops().mailboxCalls.clear();
  f.SetConfig8(0xC2, 0);
  ProgramRailsByMailbox(f.get());
  EXPECT_TRUE(f.ops().mailboxCalls.empty());
  // The enabling byte is set again so that the null MailboxWrite alone accounts for the absence of
  // calls in the last run.
  f.SetConfig8(0xC2, 1);
  f.table->MailboxWrite = nullptr;
  EXPECT_EQ(ProgramRailsByMailbox(f.get()), StepSuccess);
  EXPECT_TRUE(f.ops().mailboxCalls.empty());
}

TEST(CompleteMemoryInit, OrderAndTheMarkerLast) {
  FinalFixture f(Ddr4);
  f.SetChannel(0, DimmShape{4096});
  f.SetConfig8(0x37, 1);
  // Writes made while the fixture was set up must not count as the first or last write of the
  // step.
  f.machine().ClearTrace();
  EXPECT_EQ(CompleteMemoryInit(f.get()), StepSuccess);
  EXPECT_EQ(f.Reg64(0x5D10), 1u);
  EXPECT_EQ(f.Reg(0x5030) & 0xA9, 0xA9u);  // bits 0, 3, 7 and the done bit 5
  EXPECT_EQ(f.Reg(0x50FC), 0x8Fu);
  EXPECT_EQ(f.Reg(0x5F08), 0x14u);
  const long marker = f.FirstWrite(0x5D10);
  // The first write of the marker being the last controller write proves two things: it is written
  // once, and no other controller register is touched after it.
  EXPECT_EQ(marker, f.LastMcWrite());
  // 0x5030 |= 0x89, then 0x50FC, the reserved range, the lock bits, then 0x5F08.
  EXPECT_LT(f.FirstWrite(0x5030), f.FirstWrite(0x50FC));
  EXPECT_LT(f.FirstWrite(0x50FC), f.FirstWrite(0x5F08));
  const long lock = f.machine().IndexOf([](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::MmioWrite && r.address == 0xF00000BC;
  });
  EXPECT_GT(lock, f.FirstWrite(0x50FC));
  EXPECT_LT(lock, f.FirstWrite(0x5F08));
  // The host bridge's memory-map registers were locked.
  EXPECT_EQ(f.harness.platform().hostBridge->Peek(0xBC, 4) & 1, 1u);
  EXPECT_EQ(f.harness.platform().hostBridge->Peek(0x78, 4) & (1u << 10), 1u << 10);
}

TEST(CompleteMemoryInit, NoNormalOperationLeavesNoMarker) {
  FinalFixture f(Ddr4);
  // The controller never reports normal operation, so the step must fail before it writes either
  // 0x5F08 or the marker.
  f.mc().settings.normalOperationPs = sim::kNever;
  f.SetChannel(0, DimmShape{4096});
  EXPECT_EQ(CompleteMemoryInit(f.get()), StepFailed);
  EXPECT_EQ(f.Reg64(0x5D10), 0u);
  EXPECT_EQ(f.Writes(0x5F08), 0u);
}

TEST(CompleteMemoryInit, WithoutTheMapLockTheHostBridgeIsLeftAlone) {
  FinalFixture f(Ddr4);
  f.SetChannel(0, DimmShape{4096});
  f.machine().ClearTrace();
  EXPECT_EQ(CompleteMemoryInit(f.get()), StepSuccess);
  EXPECT_EQ(f.Writes(0x5880), 0u);
  // The range is the 4 KB of configuration space that holds the host bridge registers, so a write
  // to any of them would be counted, not just one to the lock bits.
  EXPECT_EQ(f.machine().Count([](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::MmioWrite && r.address >= 0xF0000000 &&
           r.address < 0xF0001000;
  }),
            0u);
  EXPECT_EQ(f.Reg(0x50FC), 0x8Fu);
}

TEST(PrepareNormalOperation, StuckSelfRefreshFailsAndLeavesTheWidthMap) {
  FinalFixture f(Ddr4);
  f.SetChannel(0, DimmShape{4096});
  f->Inputs.Config.PassMode = TwoPasses;
  f->Inputs.BootPath = WarmBoot;
  f.mc().settings.selfRefreshExitPs = sim::kNever;
  // All ones make the narrowing visible: bits 8 to 24 are cleared, leaving 0xFE0000FF. That value
  // still standing after the failure shows that the step stopped before its restore.
  f.mc().Poke(0x4210, 4, 0xFFFFFFFF);
  EnableSelfRefresh(f.get());
  // Simulated time moves on by 2 microseconds between the self-refresh request and the step, which
  // then waits for an exit that never comes.
  f.machine().Clock().AdvancePs(2'000'000);
  EXPECT_EQ(PrepareNormalOperation(f.get()), StepFailed);
  EXPECT_EQ(f.Reg(0x4210), 0xFE0000FFu);  // the restore did not happen
}

TEST(PrepareNormalOperation, RestoreBringsEachChannelBack) {
  FinalFixture f(Ddr4);
  f.SetChannel(0, DimmShape{4096});
  f.SetChannel(1, DimmShape{4096});
  f->Inputs.Config.PassMode = TwoPasses;
  f->Inputs.BootPath = S3Resume;
  // The channels start with different values because the broadcast write to 0x4C2C sends channel
  // 0's value, 0x1000 with 0x81 added, to both. Channel 1 gets its 0x2000 back only if each
  // channel was saved and restored separately.
  f.mc().Poke(0x402C, 4, 0x1000);
  f.mc().Poke(0x442C, 4, 0x2000);
  f.mc().Poke(0x4210, 4, 0x12345678);
  EXPECT_EQ(PrepareNormalOperation(f.get()), StepSuccess);
  EXPECT_EQ(f.WritesTo(0x4C2C).front(), 0x1081u);
  EXPECT_EQ(f.Reg(0x402C), 0x1000u);
  EXPECT_EQ(f.Reg(0x442C), 0x2000u);
  EXPECT_EQ(f.Reg(0x4210), 0x12345678u);
  EXPECT_EQ(f.Reg(0x48A8), 0x3000u);
  EXPECT_EQ(f.Reg(0x48B0), 0x3000u);
}

TEST(SequenceModeTransition, PassesAndTimeOuts) {
  {
    FinalFixture f(Ddr4);
    f.SetChannel(0, DimmShape{4096});
    f->Inputs.Config.PassMode = TwoPasses;
    f.shadow->PassIndex = 0;
    EXPECT_EQ(SequenceModeTransition(f.get()), StepSuccess);
    EXPECT_NE(f.Reg(0x5074) & 0x100, 0u);  // DRAM in self-refresh for the clock change
    // Of the two masked bits, bit 3 must be set and bit 11 clear.
    EXPECT_EQ(f.Reg(0x5030) & 0x808, 0x8u);
  }
  {
    FinalFixture f(Ddr4);
    f.SetChannel(0, DimmShape{4096});
    f->Inputs.Config.PassMode = TwoPasses;
    f.shadow->PassIndex = 1;
    // A mode request that is never answered must end as StepTimeout, a different status from the
    // StepFailed of a stuck self-refresh exit.
    f.mc().settings.modeRequestPs = sim::kNever;
    EXPECT_EQ(SequenceModeTransition(f.get()), StepTimeout);
  }
}

}  // namespace
