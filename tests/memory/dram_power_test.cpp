/*
 * Checks how DRAM power coefficients are looked up, scaled and written, and how the thermal policy
 * is merged into controller registers. The DIMM fields, data rate and supply voltage set through
 * PowerFixture form a key; a matching record, or a default one, supplies five coefficients, a
 * scale and a channel value. ProgramDramPowerCoefficients brings the DIMMs to one common scale
 * before writing. ThermalFixture builds on the same set-up but fills some registers with ones
 * first, so the tests can tell replaced fields from preserved bits.
 */
#include "memory/core/dram_power.h"

#include <gtest/gtest.h>

#include "tests/memory/controller_fixture.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::ControllerFixture;
using memtest::DimmShape;

struct PowerFixture : ControllerFixture {
  explicit PowerFixture(MemoryType type) : ControllerFixture(type) {
    ctx->Outputs.Controller.Status = StatusPresent;
  }
  // A DIMM with the key fields the tables use.
  void Dimm(unsigned ch, unsigned d, UINT32 moduleType, UINT8 ecc, UINT8 widthCode, UINT8 ranks,
            UINT8 density) {
    DimmOutputRecord& r = ctx->Outputs.Controller.Channels[ch].Dimms[d];
    r.ModuleType = moduleType;
    r.EccPresent = ecc;
    r.DeviceWidthCode = widthCode;
    r.Ranks = ranks;
    r.DensityCode = density;
  }
  void System(UINT32 rate, UINT32 supplyMv, UINT8 populatedChannels) {
    ctx->Outputs.DataRate = rate;
    ctx->Outputs.ProfileVoltageMv[0] = supplyMv;
    ctx->Outputs.Controller.PopulatedChannelCount = populatedChannels;
  }
  // Coefficient order is not address order: 0 and 1 go to 0x426C and 0x4270, then 2 to 4 run
  // downward from 0x4268. Channel 1 sits 0x400 higher. Each register has a byte per slot, slot 0
  // lowest.
  void Coefficients(unsigned ch, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4) {
    const uint32_t base = 0x400 * ch;
    EXPECT_EQ(Reg(0x426C + base), c0);
    EXPECT_EQ(Reg(0x4270 + base), c1);
    EXPECT_EQ(Reg(0x4268 + base), c2);
    EXPECT_EQ(Reg(0x4264 + base), c3);
    EXPECT_EQ(Reg(0x4260 + base), c4);
  }
};

TEST(DramPowerTable, GeneratedKeysMatchTheCharacterisedRecords) {
  struct Given {
    unsigned index;
    UINT32 key;
    UINT8 scale, c0, c4, channelValue;
  } given[] = {
      {0, 0x669262, 4, 86, 13, 7},    {1, 0x66A262, 4, 84, 11, 9},   {8, 0x671262, 3, 129, 6, 14},
      {20, 0x6A9462, 5, 141, 15, 6},  {80, 0x669242, 4, 99, 13, 7},  {160, 0x669252, 4, 110, 14, 6},
      {239, 0x972452, 3, 149, 3, 22},
  };
  for (const Given& g : given) {
    const DramPowerRecord& r = Ddr3PowerRecord(g.index);
    EXPECT_EQ(r.Key, g.key) << g.index;
    EXPECT_EQ(r.Scale, g.scale) << g.index;
    EXPECT_EQ(r.Coefficients[0], g.c0) << g.index;
    EXPECT_EQ(r.Coefficients[4], g.c4) << g.index;
    EXPECT_EQ(r.ChannelValue, g.channelValue) << g.index;
  }
  // Every key is a 1350 mV one and no two records share a key.
  for (unsigned i = 0; i < kDdr3PowerTableRecords; ++i) {
    // The low four bits of a key encode the supply: 2 for 1350 mV, 4 for 1250 mV.
    EXPECT_EQ(Ddr3PowerRecord(i).Key & 0xF, 2u) << i;
    // Comparing with earlier records only visits each pair once. A shared key would make the
    // lookup ambiguous.
    for (unsigned j = 0; j < i; ++j) ASSERT_NE(Ddr3PowerRecord(i).Key, Ddr3PowerRecord(j).Key);
  }
  EXPECT_EQ(BuildDramPowerKey(1350, 0, 3, 1, 1, 1, 1067, 3), 0x669262u);
  // Module type 9 is folded into type 3, so this key differs from the one above only in bit 4,
  // which comes from the ECC argument.
  EXPECT_EQ(BuildDramPowerKey(1350, 1, 9, 1, 1, 1, 1067, 3), 0x669272u);  // 72-bit SO as 3
  // The mask keeps the supply bits and bits 17-20, which depend on the rate: 1067 gives 3 there,
  // while the unlisted 1866 leaves 0.
  EXPECT_EQ(BuildDramPowerKey(1250, 0, 3, 1, 1, 1, 1866, 3) & 0x1E000F, 4u);
}

TEST(DramPowerTable, ChannelValueMerge) {
  // Two unequal values are averaged and rounded up to a multiple of 8: (7 + 22) / 2 = 14.5 becomes
  // 16. Equal values pass through unrounded, as the next line shows with 20.
  EXPECT_EQ(MergeChannelPowerValue(7, 22, 2), 16);
  EXPECT_EQ(MergeChannelPowerValue(20, 20, 2), 20);
  // The average 252.5 would round up to 256, which does not fit a byte, so the result stops at
  // 248.
  EXPECT_EQ(MergeChannelPowerValue(250, 255, 2), 248);
  EXPECT_EQ(MergeChannelPowerValue(8, 24, 2), 16);  // a multiple of 8 stays
  // With a last argument of 1 nothing is averaged; the larger value is taken.
  EXPECT_EQ(MergeChannelPowerValue(7, 0, 1), 7);
  EXPECT_EQ(MergeChannelPowerValue(3, 9, 1), 9);
}

TEST(DramPowerCoefficients, Ddr3RecordZero) {
  PowerFixture f(Ddr3);
  f.SetChannel(0, DimmShape{4096});
  // With the rate and supply set below, these fields build key 0x669262, which is record 0.
  f.Dimm(0, 0, 3, 0, 1, 1, 3);
  f.System(1067, 1350, 1);
  EXPECT_EQ(ProgramDramPowerCoefficients(f.get()), StepSuccess);
  f.Coefficients(0, 86, 163, 105, 7, 13);
  EXPECT_EQ(f.Reg(0x5888), 7u);
  EXPECT_EQ(f.Reg(0x5884), 4u);
  EXPECT_EQ(f.Writes(0x466C), 0u);  // channel 1 absent
}

TEST(DramPowerCoefficients, Ddr4TakesItsDefaultForEveryDimm) {
  PowerFixture f(Ddr4);
  f.SetChannel(0, DimmShape{8192}, DimmShape{8192});
  f.System(2133, 1200, 1);
  ProgramDramPowerCoefficients(f.get());
  // No key fields were set through Dimm, yet both slots get the same record: 0xC8C8 is 0xC8 for
  // slot 0 and again for slot 1.
  f.Coefficients(0, 0xC8C8, 0x9696, 0x8F8F, 0x0707, 0x0B0B);
  EXPECT_EQ(f.Reg(0x5884), 5u);
  EXPECT_EQ(f.Reg(0x5888), 0u);
}

TEST(DramPowerCoefficients, Lpddr3ChannelValueFollowsThePopulation) {
  for (UINT8 channels : {1, 2}) {
    PowerFixture f(Lpddr3);
    for (unsigned ch = 0; ch < channels; ++ch) {
      f.SetChannel(ch, DimmShape{2048, 2});
      f.Dimm(ch, 0, 0, 0, 3, 2, 4);
    }
    f.System(1600, 1200, channels);
    ProgramDramPowerCoefficients(f.get());
    f.Coefficients(0, 163, 121, 233, 2, 3);
    // The low byte is channel 0's value. It drops from 7 to 4 when the second channel is
    // populated, although the DIMM itself is unchanged.
    EXPECT_EQ(f.Reg(0x5888) & 0xFF, channels == 1 ? 7u : 4u);
    EXPECT_EQ(f.Reg(0x5884), 5u);
  }
}

TEST(DramPowerCoefficients, SmallerScaleElsewhereRescalesEveryDimm) {
  // Channel 0: record 0 (scale 4). Channel 1: a type-3 DIMM with ECC, which no DDR3
  // table lists, takes the default record (scale 2).
  PowerFixture f(Ddr3);
  f.SetChannel(0, DimmShape{4096});
  f.SetChannel(1, DimmShape{4096});
  f.Dimm(0, 0, 3, 0, 1, 1, 3);
  f.Dimm(1, 0, 3, 1, 1, 1, 3);
  f.System(1067, 1350, 2);
  ProgramDramPowerCoefficients(f.get());
  // The scales are 4 and 2, so channel 0 moves down to 2: each coefficient gains 1 and is shifted
  // right by 4 - 2 = 2, which turns 86 into 87 >> 2 = 21.
  f.Coefficients(0, (86 + 1) >> 2, (163 + 1) >> 2, (105 + 1) >> 2, (7 + 1) >> 2, (13 + 1) >> 2);
  f.Coefficients(1, 152, 163, 115, 5, 9);
  EXPECT_EQ(f.Reg(0x5884), 2u);
  // Channel values are not rescaled: channel 0 keeps the 7 of record 0 in the low byte, and the
  // default's 52 sits in the next byte.
  EXPECT_EQ(f.Reg(0x5888), 52u << 8 | 7u);
}

TEST(DramPowerCoefficients, AnUnlistedRateSkipsTheFullKeyTable) {
  PowerFixture f(Ddr3);
  f.SetChannel(0, DimmShape{4096});
  f.Dimm(0, 0, 3, 0, 1, 1, 3);
  f.System(1866, 1350, 1);
  ProgramDramPowerCoefficients(f.get());
  // These are not the default record's values (152, 163, 115, 5, 9 at scale 2), so a miss in the
  // full-key table still leads to another table before the default.
  f.Coefficients(0, 135, 171, 68, 5, 8);
  EXPECT_EQ(f.Reg(0x5888), 34u);
  EXPECT_EQ(f.Reg(0x5884), 3u);
}

TEST(DramPowerCoefficients, UnlistedSupplyTakesTheDefault) {
  PowerFixture f(Ddr3);
  f.SetChannel(0, DimmShape{4096});
  f.Dimm(0, 0, 3, 0, 1, 1, 3);
  f.System(1067, 1500, 1);
  ProgramDramPowerCoefficients(f.get());
  f.Coefficients(0, 152, 163, 115, 5, 9);
  EXPECT_EQ(f.Reg(0x5884), 2u);
}

TEST(DramPowerCoefficients, UserProfileWritesNothingAndNoDimmLeavesNoScale) {
  {
    PowerFixture f(Ddr4);
    f.SetChannel(0, DimmShape{8192});
    f->Inputs.Config.Profile = ProfileUserDefined;
    // Drops the accesses made during set-up, so the count below covers the step alone.
    f.machine().ClearTrace();
    EXPECT_EQ(ProgramDramPowerCoefficients(f.get()), StepSuccess);
    EXPECT_EQ(f.McAccesses(sim::AccessKind::MmioWrite), 0u);
  }
  {
    PowerFixture f(Ddr4);
    f.SetChannel(0, DimmShape{});
    f.SetChannel(1, DimmShape{});
    ProgramDramPowerCoefficients(f.get());
    // The scale register takes the smallest scale found; with no DIMM to lower it, 0xFF remains.
    EXPECT_EQ(f.Reg(0x5884), 0xFFu);
    EXPECT_EQ(f.Reg(0x5888), 0u);
  }
}

struct ThermalFixture : PowerFixture {
  explicit ThermalFixture(MemoryType type) : PowerFixture(type) {
    SetChannel(0, DimmShape{8192});
    SetChannel(1, DimmShape{8192});
    // Starting from all ones makes a cleared field visible and shows whether neighbouring bits
    // survive.
    for (uint32_t reg : {0x4040u, 0x4440u, 0x5880u}) mc().Poke(reg, 4, 0xFFFFFFFF);
  }
};

TEST(ThermalPolicy, FieldsAreMaskedAndOtherBitsKept) {
  ThermalFixture f(Ddr4);
  f.SetConfig32(0x40, (1u << 20) | (1u << 21) | (1u << 22) | (1u << 23) | (1u << 26));
  f.SetConfig32(0x44, 1u << 5);
  // All-ones policy bytes mean that a 0 in the results below comes from the field masks, not from
  // the input.
  for (UINT32 o = 0x58; o <= 0x5F; ++o) f.SetConfig8(o, 0xFF);
  for (UINT32 o = 0x70; o <= 0x83; ++o) f.SetConfig8(o, 0xFF);
  f.SetConfig8(0x87, 0x5A);
  f.SetConfig8(0xDF, 1);
  ApplyThermalPolicy(f.get());
  EXPECT_EQ(f.Reg(0x58E0), 0x00FEFFFFu);
  EXPECT_EQ(f.Reg(0x58E4), 0x80FEFFFFu);
  EXPECT_EQ(f.Reg(0x4260), 0x3F3Fu);
  EXPECT_EQ(f.Reg(0x4264), 0x3F3Fu);
  EXPECT_EQ(f.Reg(0x4268), 0xFFFFu);
  EXPECT_EQ(f.Reg(0x4670), 0xFFFFu);
  // Bits 16-23 take the byte from policy offset 0x87; bits 0-15 and 25-31 must keep the ones poked
  // by the fixture.
  EXPECT_EQ(f.Reg(0x4040), 0xFE00FFFFu | 0x5Au << 16 | 1u << 24);
  // DDR4: bit 7 is the inverse of policy bit 5, bit 8 the thermal option.
  EXPECT_EQ(f.Reg(0x5880) & 0x180, 0x100u);
  // The mask leaves out bits 0-4 and 6-8, which the policy may change; the rest must still be
  // ones.
  EXPECT_EQ(f.Reg(0x5880) & 0xFFFFFE20, 0xFFFFFE20u);
}

TEST(ThermalPolicy, Ddr4ErratumClearsTheOptionAndDdr3KeepsItsBits) {
  {
    ThermalFixture f(Ddr4);
    f.SetConfig8(0xDF, 1);
    f->Outputs.DramMakerErratumA = 1;
    ApplyThermalPolicy(f.get());
    // The policy asks for the option through offset 0xDF, but the erratum flag overrides it and
    // bit 8 is cleared.
    EXPECT_EQ(f.Reg(0x5880) & 0x100, 0u);
  }
  {
    ThermalFixture f(Ddr3);
    f.SetConfig32(0x44, 1u << 5);
    ApplyThermalPolicy(f.get());
    // The same policy bit 5 that clears bit 7 on DDR4 has no effect here, so both bits stay as
    // poked.
    EXPECT_EQ(f.Reg(0x5880) & 0x180, 0x180u);
  }
}

TEST(ThermalPolicy, WithoutUserPowerTheTableValuesStay) {
  ThermalFixture f(Ddr4);
  f.SetConfig8(0x89, 7);
  ApplyThermalPolicy(f.get());
  for (uint32_t reg : {0x4260u, 0x4264u, 0x4268u, 0x426Cu, 0x4270u, 0x5884u, 0x5888u}) {
    // Counts writes rather than comparing values, since even rewriting an unchanged value would
    // mean the policy touched the table's registers.
    EXPECT_EQ(f.Writes(reg), 0u) << std::hex << reg;
  }
  // Self-refresh: the enable from FF bit 24, the idle count from the policy.
  EXPECT_EQ(f.Writes(0x5060), 1u);
}

}  // namespace
