// Scheduler and address-decode registers for worked populations, checked against
// values worked out by hand from the register layouts.
#include "memory/core/address_decode.h"

#include <gtest/gtest.h>

#include "tests/case_names.h"

#include "memory/core/config_copy_fields.h"
#include "tests/memory/controller_fixture.h"

namespace {

using memtest::ControllerFixture;
using memtest::DimmShape;

// Sizes are in MB, and 0 leaves the channel empty. The decode word holds the smaller channel's
// size in GB from bit 12, bit 4 when channel 1 is the larger, and the memory type in the low bits:
// DDR3 with 4096 and 8192 gives 0x4011. smaller0 and smaller1 are the expected roles, 1 for the
// smaller channel; on a tie that is channel 1.
struct ChannelDecodeCase {
  const char* name;
  MemoryType type;
  UINT32 size0, size1;
  UINT32 features;
  UINT8 hashLowBit;
  UINT16 hashMask;
  uint32_t decode, hash;
  bool stackedKept;
  UINT32 smaller0, smaller1;
};
// The case prints as its description (its fields hold pointers).
inline void PrintTo(const ChannelDecodeCase& c, std::ostream* os) { *os << c.name; }

class ChannelDecode : public ::testing::TestWithParam<ChannelDecodeCase> {};

TEST_P(ChannelDecode, RegistersAndRoles) {
  const ChannelDecodeCase& c = GetParam();
  ControllerFixture f(c.type);
  if (c.size0) f.SetChannel(0, DimmShape{c.size0, 2});
  if (c.size1) f.SetChannel(1, DimmShape{c.size1, 2});
  f.SetConfig32(kPolicyFeatureFlags, c.features);
  f.SetConfig8(kConfigHashLowestBit, c.hashLowBit);
  // The 16-bit mask is stored as two bytes, low byte first.
  f.SetConfig8(kConfigHashMask, c.hashMask & 0xFF);
  f.SetConfig8(kConfigHashMask + 1, c.hashMask >> 8);
  // A nonzero start value makes the rows that expect a hash of 0 prove that the register is really
  // written.
  f.mc().Poke(0x5024, 4, 0xDEADBEEF);
  ProgramChannelDecode(f.get());
  EXPECT_EQ(f.Reg(0x5000), c.decode);
  EXPECT_EQ(f.Reg(0x5024), c.hash);
  // Programming can clear the stacking flag in the configuration itself, as it does for unequal
  // channels, so the flag is read back after the call.
  EXPECT_EQ((f.Config32(kPolicyFeatureFlags) & kFeatureStackedChannels) != 0, c.stackedKept);
  EXPECT_EQ(static_cast<UINT32>(f->Outputs.Controller.Channels[0].DecodeRole), c.smaller0);
  EXPECT_EQ(static_cast<UINT32>(f->Outputs.Controller.Channels[1].DecodeRole), c.smaller1);
  // The hash is in place before the decode that uses it.
  EXPECT_LT(f.FirstWrite(0x5024), f.FirstWrite(0x5000));
}

// The hash word takes the mask from bit 6, the lowest bit from bit 24 and an enable at bit 28:
// mask 0x1234 with lowest bit 5 gives 0x15048D00. The mask keeps 14 bits and the lowest bit stops
// at 7, so 0xFFFF with 9 gives 0x170FFFC0. Stacking sets the enable even without the hash feature.
INSTANTIATE_TEST_SUITE_P(
    Populations, ChannelDecode,
    ::testing::Values(
        ChannelDecodeCase{"Ddr4EqualStacked", Ddr4, 8192, 8192, kFeatureStackedChannels, 0, 0,
                          0x03008100, 0x10000000, true, 0, 1},
        ChannelDecodeCase{"Ddr3UnequalStackedDropped", Ddr3, 4096, 8192, kFeatureStackedChannels, 0,
                          0, 0x00004011, 0, false, 1, 0},
        ChannelDecodeCase{"Ddr4HashLowBit5", Ddr4, 8192, 4096, kFeatureChannelHash, 5, 0x1234,
                          0x00004000, 0x15048D00, false, 0, 1},
        ChannelDecodeCase{"HashFieldsCapped", Ddr4, 4096, 4096, kFeatureChannelHash, 9, 0xFFFF,
                          0x00004000, 0x170FFFC0, false, 0, 1},
        ChannelDecodeCase{"OnlyChannel0", Ddr4, 8192, 0, 0, 0, 0, 0x00000000, 0, false, 0, 1},
        ChannelDecodeCase{"OnlyChannel1", Ddr4, 0, 8192, 0, 0, 0, 0x00000010, 0, false, 1, 0},
        ChannelDecodeCase{"Lpddr3Equal", Lpddr3, 2048, 2048, 0, 0, 0, 0x00002002, 0, false, 0, 1},
        // Stacking splits at a power of two of lines: two 3 GB channels cannot stack.
        ChannelDecodeCase{"EqualNotPowerOfTwoNotStacked", Ddr4, 3072, 3072, kFeatureStackedChannels,
                          0, 0, 0x00003000, 0, false, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DimmDecode, LargerSlotFirstWithWidthsRanksAndEccWait) {
  ControllerFixture f(Ddr4);
  f.SetChannel(0, DimmShape{4096, 1, 8}, DimmShape{8192, 2, 16});
  f.SetConfig32(kPolicyFeatureFlags, kFeatureRankInterleave);
  f->Outputs.EccEnabled = 1;
  // Drops the accesses made during setup, so the counts and positions below belong to this call
  // alone.
  f.machine().ClearTrace();
  ProgramDimmDecode(f.get(), 0);
  // The larger DIMM fills the low half: 8 GB, bit 8 for x16 and bit 10 for two ranks make 0x0508.
  // The 4 GB single-rank x8 DIMM leaves just 4 in the upper half. Bit 0 of 0x5004 then records
  // that the larger one sits in slot 1.
  EXPECT_EQ(f.Reg(0x500C), 0x00040508u);
  EXPECT_EQ(f.Reg(0x5004), 0x00001011u);
  EXPECT_EQ(f.Reg(0x4210), 0x01200D50u);
  // 96 ticks of the 24 MHz timer pass as controller reads, before the decode writes.
  const long firstWrite = f.FirstWrite(0x500C);
  // 48 reads for 96 ticks works out at two ticks of the simulated timer per read.
  EXPECT_EQ(f.machine().Count([&](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::MmioRead && r.address == f.McBase() + 0x4340;
  }),
            48u);
  EXPECT_LT(f.machine().IndexOf(
                [&](const sim::AccessRecord& r) { return r.address == f.McBase() + 0x4340; }),
            firstWrite);
  EXPECT_LT(firstWrite, f.FirstWrite(0x5004));
}

TEST(DimmDecode, SlotOneOnlyEqualSizesDdr3AndX4) {
  {
    ControllerFixture f(Ddr4);
    f.SetChannel(1, DimmShape{}, DimmShape{4096, 1, 8});
    ProgramDimmDecode(f.get(), 1);
    // Channel 1 has its own copies of these registers, 4 bytes further on for the two decode words
    // and 0x400 further on for 0x4210. With slot 0 empty, slot 1 becomes the first DIMM.
    EXPECT_EQ(f.Reg(0x5010), 0x00000004u);
    EXPECT_EQ(f.Reg(0x5008), 0x00000001u);
    EXPECT_EQ(f.Reg(0x4610), 0x01200D00u);
  }
  {
    ControllerFixture f(Ddr4);  // equal sizes: slot 0 is DIMM A
    f.SetChannel(0, DimmShape{8192, 1, 16}, DimmShape{8192, 2, 8});
    ProgramDimmDecode(f.get(), 0);
    // Size alone decides the order. The two-rank DIMM in slot 1 does not move ahead of the
    // single-rank one, so 0x0108 stays in the low half.
    EXPECT_EQ(f.Reg(0x500C), 0x04080108u);
    EXPECT_EQ(f.Reg(0x5004) & 1u, 0u);
  }
  {
    ControllerFixture f(Ddr3);
    f.SetChannel(0, DimmShape{8192, 2, 8, 8, 1, 5}, DimmShape{8192, 2, 8, 8, 1, 5});
    f.mc().Poke(0x4210, 4, 0x12345678);
    ProgramDimmDecode(f.get(), 0);
    EXPECT_EQ(f.Reg(0x500C), 0x0C080C08u);
    // On DDR3 the register at 0x4210 must not be written at all, which the write count checks
    // directly.
    EXPECT_EQ(f.Writes(0x4210), 0u);
  }
  {
    ControllerFixture f(Ddr4);
    f.SetChannel(0, DimmShape{16384, 2, 4});
    ProgramDimmDecode(f.get(), 0);
    EXPECT_EQ(f.Reg(0x500C), 0x00000410u);  // x4 takes the x8 code
  }
}

TEST(Scheduler, ChannelWordPassBitAndFixedRegisters) {
  ControllerFixture f(Ddr4);
  f.SetChannel(0, DimmShape{8192, 2, 8, 4, 4, 0, 1});
  // All ones make cleared bits visible: bits 4 and 5 go in 0x501C and bits 2 and 3 in 0x5018,
  // while 0x5138 must still read as all ones.
  for (uint32_t reg : {0x501Cu, 0x5018u, 0x5138u}) f.mc().Poke(reg, 4, 0xFFFFFFFF);
  ConfigureScheduler(f.get());
  EXPECT_EQ(f.Reg(0x401C), 0x04804538u);
  EXPECT_EQ(f.Reg(0x4C28), 0u);  // no low-power queue, bit 12 dropped by the fixed option
  EXPECT_EQ(f.Reg(0x501C), 0xFFFFFFCFu);
  EXPECT_EQ(f.Reg(0x5018), 0xFFFFFFF3u);
  EXPECT_EQ(f.Reg(0x5138), 0xFFFFFFFFu);
  EXPECT_EQ(f.Reg64(0x4C68), 0x00401010383F2838ull);
  EXPECT_EQ(f.Reg64(0x5130), 0x000F0B05A0B401C2ull);
  EXPECT_EQ(f.Reg(0x4C2C), 4u);
  EXPECT_EQ(f.Reg(0x4C3C), 0x00600040u);
  EXPECT_EQ(f.Writes(0x441C), 0u);  // absent channel 1 untouched

  // With two passes, bit 28 of the channel word is set in the first pass and clear again in the
  // second, so 0x04804538 becomes 0x14804538 and then returns.
  f->Inputs.Config.PassMode = TwoPasses;
  f.SetConfig32(kPolicyPolicyFlags, kPolicyDdr4SchedulerOption);
  ConfigureScheduler(f.get());
  EXPECT_EQ(f.Reg(0x401C), 0x14804538u);
  EXPECT_EQ(f.Reg(0x4C28), 0x00400000u);
  f->RegisterShadowPtr->PassIndex = 1;
  ConfigureScheduler(f.get());
  EXPECT_EQ(f.Reg(0x401C), 0x04804538u);
}

// Digit n of the map holds n modulo the bank count, so 8 banks repeat 0 to 7. The count is a
// running minimum: 8 banks on channel 0 also limit a 16-bank channel 1, but a smaller channel 1
// does not reach back to channel 0.
TEST(Scheduler, BankMapMinimumRunsFromChannel0IntoChannel1) {
  const DimmShape banks16{8192, 1, 8, 4, 4};
  const DimmShape banks8{4096, 1, 16, 4, 2};
  {
    ControllerFixture f(Ddr4);
    f.SetChannel(0, banks8);
    f.SetChannel(1, banks16);
    ConfigureScheduler(f.get());
    EXPECT_EQ(f.Reg64(0x4980), 0x7654321076543210ull);
    EXPECT_EQ(f.Reg64(0x4988), 0x7654321076543210ull);
  }
  {
    ControllerFixture f(Ddr4);
    f.SetChannel(0, banks16);
    f.SetChannel(1, banks8);
    ConfigureScheduler(f.get());
    EXPECT_EQ(f.Reg64(0x4980), 0xFEDCBA9876543210ull);
    EXPECT_EQ(f.Reg64(0x4988), 0x7654321076543210ull);
  }
  {
    ControllerFixture f(Ddr3);  // DDR3 at 1867: two command groups, no bank map
    f.SetChannel(0, DimmShape{4096, 1, 8, 8, 1});
    f->Outputs.DataRate = 1867;
    ConfigureScheduler(f.get());
    EXPECT_EQ(f.Reg(0x401C), 0x04802439u);
    EXPECT_EQ(f.Writes(0x4980), 0u);
  }
}

}  // namespace
