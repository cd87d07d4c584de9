/*
 * Checks how DQ reference voltages are encoded, computed and applied, by comparing simulated
 * registers and DRAM devices with the shadow images after a call. With DDR3 selected, an offset
 * lands in a seven-bit signed field of the controller's generator, followed by a ready poll. On
 * the initialized DDR4 context it reaches the DRAM itself, counted from a value that the impedance
 * calculation has to set first. The last two tests cover the resistance arithmetic alone.
 */
#include "memory/training/vref_setters.h"

#include <gtest/gtest.h>

#include "memory/core/dram_init.h"
#include "memory/core/mode_registers.h"
#include "tests/memory/dram_fixture.h"

namespace memtest {
namespace {

TEST(VrefDqEncoding, RangesClampAndDecode) {
  DramContext c;
  // The range comes from the channel's shadow, so it has to be set before the encode.
  auto enc = [&](UINT8 range, INT8 offset) {
    c.shadow->ChannelBlocks[0].Ddr4VrefDqRange = range;
    return EncodeVrefDqValue(c.get(), offset, 0);
  };
  // Range 1 codes are offset + 13: 40 gives 53, held at 49. Range 2 codes are offset + 36 with bit
  // 6 set: 14 gives 50.
  EXPECT_EQ(enc(1, 40), 49);
  EXPECT_EQ(enc(1, -20), 0);
  EXPECT_EQ(enc(2, 14), 0x40 | 50);
  EXPECT_EQ(enc(2, -36), 0x40 | 0);
  // With range 0 the offset itself decides: -13 is the lowest that range 1 reaches (code 0), so
  // -14 goes to range 2 as -14 + 36 = 22.
  EXPECT_EQ(enc(0, -14), 0x40 | 22);
  EXPECT_EQ(enc(0, -13), 0);
  EXPECT_EQ(DecodeVrefDqValue(13), 0);
  EXPECT_EQ(DecodeVrefDqValue(63), 37);
  EXPECT_EQ(DecodeVrefDqValue(0x40), -36);
}

struct GeneratorFixture : DramContext {
  GeneratorFixture(bool neverReady)
      : DramContext({}, [neverReady](sim::Board& b) { b.ddrIo.vrefNeverReady = neverReady; }) {
    // The memory type routes the call: under DDR3 selector 0 moves the generator field at bit 14,
    // while in the DDR4 tests below it moves the DRAM's own reference.
    ctx->Outputs.MemoryType = Ddr3;
  }
  // Reads of the generator register (MC 0x84) seen on the machine.
  unsigned Reads() {
    const uint64_t address = harness.board().memoryController.windowBase + kMcVrefGenerator;
    return static_cast<unsigned>(machine().CountAccesses(sim::AccessKind::MmioRead, address));
  }
};

TEST(SetVrefOffset, GeneratorFieldClampsAndWaitsForReadyWithinBounds) {
  GeneratorFixture c(true);
  c.shadow->VrefGeneratorImage = 60u << 14;
  const uint64_t t0 = c.machine().Clock().NowPs();
  SetVrefOffset(c.get(), 0, 1, 10, 0, 0, 0, 0);
  EXPECT_EQ((c.mc().Peek(kMcVrefGenerator, 4) >> 14) & 0x7F, 63u);
  EXPECT_EQ((c.shadow->VrefGeneratorImage >> 14) & 0x7F, 63u);
  // The Peek above adds nothing to this count, which holds just the accesses made by the code
  // under test.
  EXPECT_EQ(c.Reads(), 1u + 50u);  // the read-modify-write, then 50 polls
  EXPECT_GE(c.machine().Clock().NowPs() - t0, 5'000'000u);
  // Without shadow update the register moves and the image stays; without wait no poll.
  const unsigned reads = c.Reads();
  SetVrefOffset(c.get(), 2, 0, -70, 0, 0, 0, 1);
  // 0 - 70 is held at -63, which is 0x41 in seven-bit two's complement.
  EXPECT_EQ(c.mc().Peek(kMcVrefGenerator, 4) & 0x7F, 0x41u);  // -63
  EXPECT_EQ(c.shadow->VrefGeneratorImage & 0x7F, 0u);
  EXPECT_EQ(c.Reads(), reads + 1);
}

TEST(SetVrefOffset, GeneratorThatSettlesEndsThePollEarly) {
  GeneratorFixture c(false);
  SetVrefOffset(c.get(), 3, 1, 5, 0, 0, 0, 0);
  EXPECT_GT(c.Reads(), 1u);
  EXPECT_LT(c.Reads(), 10u);
  EXPECT_EQ((c.mc().Peek(kMcVrefGenerator, 4) >> 7) & 0x7F, 5u);
}

// The clock must already run at power-on, since the reset and the mode register writes go to the
// simulated DRAM.
struct InitializedDdr4 : DramContext {
  InitializedDdr4()
      : DramContext({}, [](sim::Board& b) { b.memoryController.runningRatioAtPowerOn = 12; }) {
    EXPECT_EQ(ResetDramAndWriteModeRegisters(get()), StepSuccess);
  }
};

TEST(SetVrefDqFromImpedances, WorkedTerminationGivesRangeOneValue21) {
  InitializedDdr4 c;
  // Drops the mode register writes of the initialization, so the log compared below starts with
  // this call.
  c.rank(0, 0).log.clear();
  // V 1200, H 48, T 60, W 240: w 866, e 885, x 65000, offset 8.
  SetVrefDqFromImpedances(c.get(), 0, 0x1, 0, 48, 240, 60);
  std::vector<uint32_t> mr6;
  for (const auto& e : c.rank(0, 0).log) mr6.push_back(e.value & 0xFF);
  // Bit 7 of MR6 is the training enable: the value is written twice with it set, then once without
  // it to leave training. The code is 8 + 13 = 21.
  EXPECT_EQ(mr6, (std::vector<uint32_t>{0x80 | 21, 0x80 | 21, 21}));
  EXPECT_EQ(c->Outputs.Controller.Channels[0].Dimms[0].ModeRegisters[0].MR6 & 0x7F, 21);
  for (uint8_t v : c.rank(0, 0).vrefDq) EXPECT_EQ(v, 21);
  EXPECT_FALSE(c.rank(0, 0).vrefTraining);
  // Below 0.82 V the offset is negative: e 600 mV -> -28, range 2 value 8.
  SetVrefDqFromImpedances(c.get(), 0, 0x2, 0, 48, kNoTermination, kNoTermination);
  EXPECT_EQ(c.rank(0, 1).vrefDq[0], 0x40 | 8);
}

TEST(SetVrefOffset, PerDeviceWriteMovesOnlyTheAddressedDevice) {
  InitializedDdr4 c;
  SetVrefDqFromImpedances(c.get(), 0, 0x1, 0, 48, 240, 60);  // every device at 21
  SetVrefOffset(c.get(), 0, 1, 5, 0x1, 1u << 3, 1, 0);
  const sim::DramRank& r = c.rank(0, 0);
  for (unsigned d = 0; d < 8; ++d) EXPECT_EQ(r.vrefDq[d], d == 3 ? 26 : 21) << d;
  EXPECT_FALSE(r.perDeviceMode);
  EXPECT_TRUE(r.violations.empty());
  EXPECT_EQ(c->Outputs.Controller.Channels[0].Dimms[0].ModeRegisters[0].VrefDqPerDevice[3], 26);
  // A rank-level move shifts every device of the rank from the rank's image.
  SetVrefOffset(c.get(), 0, 1, -2, 0x1, 0, 0, 0);
  // Device 3 also ends at 19, not 26 - 2 = 24: the move counts from the rank's 21 and overrides
  // the per-device value.
  for (unsigned d = 0; d < 8; ++d) EXPECT_EQ(r.vrefDq[d], 19) << d;
}

TEST(ComputeHostReadVref, CodesClampToTheSixBitField) {
  DramContext c;
  const struct {
    UINT16 ohms;
    INT8 code;
  } cases[] = {{0xFFFF, -32}, {0, 31}, {40, 5}};
  for (const auto& k : cases) {
    ComputeHostReadVref(c.get(), 0, 0, k.ohms, 0);
    for (unsigned b = 0; b < 8; ++b)
      EXPECT_EQ(c->Outputs.Controller.Channels[0].ReadVref[b], k.code);
  }
}

TEST(GetEffectiveTerminationOhms, FromTheOdtTable) {
  DramPopulation p;
  p.ranks[0][0] = 2;  // one dual-rank DIMM, platform type 1: {80, 0, 240}
  DramContext c(p);
  EXPECT_EQ(GetEffectiveTerminationOhms(c.get(), 0, 0, 1, 1), 255);
  // 255 and 95 are the table's 240 and 80 with 15 added to each; in parallel 255 x 95 / 350 =
  // 69.2, returned as 69.
  EXPECT_EQ(GetEffectiveTerminationOhms(c.get(), 0, 0, 0, 1), 69);  // par(255, 95)
  c->Inputs.PlatformType = 4;
  EXPECT_EQ(GetEffectiveTerminationOhms(c.get(), 0, 0, 0, 1), 0);
  c->Outputs.MemoryType = Lpddr3;
  // Platform type 4 is still set here, so the memory type takes precedence over it.
  EXPECT_EQ(GetEffectiveTerminationOhms(c.get(), 0, 0, 0, 1), kNoTermination);
}

}  // namespace
}  // namespace memtest
