// Controller static configuration: trims, lane and rank defaults, rank enables,
// supply-dependent registers and the DDR4 byte defaults, against values worked out
// by hand from the register layouts and tables.
#include "memory/core/controller_config.h"

#include <gtest/gtest.h>

#include "memory/core/config_copy_fields.h"
#include "tests/memory/controller_fixture.h"

namespace {

using memtest::ControllerFixture;
using memtest::DimmShape;

// Lanes of the two channels alternate in steps of 0x100, so lane 4 of channel 1 with register 0x70
// is at (1 + 8) * 0x100 + 0x70 = 0x970.
uint32_t Lane(unsigned ch, unsigned b, uint32_t reg) {
  return (ch + 2 * b) * 0x100 + reg;
}

// The index does not rise with the value: 187 gives 46 while the larger 400 gives 37, so the
// expected indices are listed one by one and not computed.
TEST(SplitTrimValue, ScanOrderAndStrictTies) {
  const struct {
    INT16 value;
    UINT8 index;
  } cases[] = {{187, 46}, {-200, 10}, {0, 0}, {-150, 11}, {100, 29}, {400, 37}, {-1000, 9}};
  for (const auto& c : cases) EXPECT_EQ(SplitTrimValue(c.value), c.index) << c.value;
}

// DDR4, class B, CL 16, two present channels of one DIMM each.
struct Ddr4Controller : ControllerFixture {
  // The channels differ on purpose: channel 0 has two ranks and channel 1 one, so rank 1 exists in
  // a single channel only. Both use CL 16, on which the lane offsets expected below depend.
  Ddr4Controller() {
    SetChannel(0, DimmShape{8192, 2, 8});
    SetChannel(1, DimmShape{8192, 1, 8});
    SetTimings(0, 16, 12);
    SetTimings(1, 16, 12);
  }
};

TEST(ConfigureMemoryController, RunsAtTheRunningClock) {
  Ddr4Controller f;
  ASSERT_EQ(ConfigureMemoryController(f.get()), StepSuccess);
  EXPECT_EQ(static_cast<UINT32>(f->Outputs.DataRate), 2400u);
  // TckFs is in femtoseconds: 1000 converts it to picoseconds and the other factor of 2 takes half
  // the clock. The cast drops the fraction.
  EXPECT_EQ(static_cast<UINT16>(f->Outputs.HalfClockPs),
            static_cast<UINT16>(f->Outputs.TckFs / 2000));
  EXPECT_EQ(f->Outputs.Controller.HostBridgeDeviceId, 0x0C20);
  EXPECT_EQ(f->Outputs.Controller.HostBridgeRevision, 0x06);
  EXPECT_EQ(f->Outputs.ChannelsPresentMask, 3);
  // The rank mask is the union of the channels: 0b11 from channel 0 and 0b01 from channel 1 give
  // 3.
  EXPECT_EQ(f->Outputs.RanksPresentMask, 3);
}

TEST(ConfigureMemoryController, RankAndLaneDefaultsInRegistersAndRecords) {
  Ddr4Controller f;
  ASSERT_EQ(ConfigureMemoryController(f.get()), StepSuccess);
  // The expected words pack the defaults that the records below hold one by one: 64 + (32 << 9) +
  // (32 << 20) = 0x02004040 for the read side, and 96 + (64 << 9) + (63 << 20) = 0x03F08060 for
  // the write side.
  for (unsigned r = 0; r < 2; ++r) {
    EXPECT_EQ(f.Reg(0x3600 + 4 * r), 0x02004040u);
    EXPECT_EQ(f.Reg(0x3610 + 4 * r), 0x88888888u);
    EXPECT_EQ(f.Reg(0x3620 + 4 * r), 0x03F08060u);
    EXPECT_EQ(f.Reg(0x3630 + 4 * r), 0x88888888u);
  }
  EXPECT_EQ(f.Writes(0x3608), 0u);  // rank 2 is in no channel
  // CL 16 gives a span of 2 * 16 - 6 = 26, cut into eight steps rounded down: 0, 3, 6, 9, 13, 16,
  // 19, 22. The even lanes take the first four and the odd lanes the last four, so neighbouring
  // lanes lie 13 apart.
  const uint32_t fifo[8] = {0, 13, 3, 16, 6, 19, 9, 22};
  for (unsigned ch = 0; ch < 2; ++ch) {
    const ChannelOutputRecord& rec = f->Outputs.Controller.Channels[ch];
    for (unsigned b = 0; b < 8; ++b) {
      EXPECT_EQ(f.Reg(Lane(ch, b, 0x70)), 0x0C33F000u | fifo[b]) << ch << "/" << b;
      // The shadow image must equal the register, or a later change that starts from the image
      // would bring back an old value.
      EXPECT_EQ(f->RegisterShadowPtr->ChannelBlocks[ch].ByteIoImagesB[b], 0x0C33F000u | fifo[b]);
      EXPECT_EQ(static_cast<UINT32>(rec.ByteOffsetImage[b]), 0u);
    }
    EXPECT_EQ(f.Writes(Lane(ch, 8, 0x70)), 0u);  // no ECC lane
    // Unlike the registers, the records get their defaults for both ranks and all nine lanes, even
    // for rank 1 of channel 1 and the ninth lane, which are not populated.
    for (unsigned r = 0; r < 2; ++r) {
      for (unsigned b = 0; b < 9; ++b) {
        EXPECT_EQ(static_cast<UINT16>(rec.ReceiveEnableDelay[r][b]), 64);
        EXPECT_EQ(rec.ReadStrobeDelayA[r][b], 32);
        EXPECT_EQ(rec.ReadStrobeDelayB[r][b], 32);
        EXPECT_EQ(rec.ReadRankField[r][b], 0);
        EXPECT_EQ(static_cast<UINT16>(rec.WriteDqDelay[r][b]), 96);
        EXPECT_EQ(static_cast<UINT16>(rec.WriteDqsDelay[r][b]), 64);
        EXPECT_EQ(rec.WriteRankField[r][b], 63);
      }
    }
    EXPECT_EQ(static_cast<INT32>(rec.CommandDelays[5]), 64);
  }
  EXPECT_EQ(f.Reg(0x1208), 64u | 64u << 7);
  EXPECT_EQ(f.Reg(0x1308), 64u | 64u << 7);
  // Four fields of 64, seven bits apart: 64 << 0, 64 << 7, 64 << 14 and 64 << 21 add up to
  // 0x08102040.
  EXPECT_EQ(f.Reg(0x3418), 0x08102040u);
}

// The span of 26 is now cut into nine steps: 0, 2, 5, 8, 11, 14, 17, 20, 23. Lanes 0, 2, 4, 6 take
// the first four, lanes 1, 3, 5, 7 the next four and lane 8 the last.
TEST(ConfigureMemoryController, NineLanesSpreadTheReadFifoOverNine) {
  Ddr4Controller f;
  f->Outputs.ByteLaneCount = 9;
  ASSERT_EQ(ConfigureMemoryController(f.get()), StepSuccess);
  const uint32_t fifo[9] = {0, 11, 2, 14, 5, 17, 8, 20, 23};
  for (unsigned b = 0; b < 9; ++b) EXPECT_EQ(f.Reg(Lane(1, b, 0x70)) & 0x1F, fifo[b]) << b;
}

TEST(ConfigureMemoryController, ClassAWritesTheLanesOfAnAbsentChannel) {
  Ddr4Controller f;
  f.SetChannel(1, DimmShape{});
  f->Inputs.ProcessorClassA = 1;
  f->Inputs.ProcessorId = kProcessorIdentityTable.Signatures[2];
  f->Inputs.CompTargetOhms[2] = 0;  // no command drive target: still a finite ratio
  ASSERT_EQ(ConfigureMemoryController(f.get()), StepSuccess);
  // CL 0 spreads with 2 * 0 - 6 taken as the byte 250.
  const uint32_t fifo[8] = {0, 29, 31, 28, 30, 27, 29, 26};
  // Steps of 250 / 8 rounded down are 0, 31, 62, 93, 125, 156, 187, 218, of which the five-bit
  // field keeps the remainder by 32. Lane 4, third in the order, gets 62 - 32 = 30.
  for (unsigned b = 0; b < 8; ++b) EXPECT_EQ(f.Reg(Lane(1, b, 0x70)) & 0x1F, fifo[b]) << b;
  EXPECT_EQ(f.Writes(0x1810 + 0x100), 0u);  // command blocks only for present channels
  EXPECT_EQ(f.Reg(0x1900), 0u);
}

TEST(ConfigureMemoryController, SupplyDependentRegisters) {
  // The select value depends on the memory type as well as on the supply: 1200 mV gives 7 for DDR4
  // but 3 for LPDDR3.
  const struct {
    MemoryType type;
    UINT32 vdd;
    uint32_t supplySelect;
  } cases[] = {{Ddr4, 1200, 7}, {Lpddr3, 1200, 3}, {Ddr3, 1350, 1}, {Ddr3, 1500, 0}};
  for (const auto& c : cases) {
    ControllerFixture f(c.type);
    f.SetChannel(0, DimmShape{4096, 1, static_cast<UINT8>(c.type == Lpddr3 ? 32 : 8)});
    f->Outputs.ProfileVoltageMv[0] = c.vdd;
    ASSERT_EQ(ConfigureMemoryController(f.get()), StepSuccess);
    EXPECT_EQ(f.Reg(0x58A4), c.supplySelect) << c.vdd;
    if (c.vdd == 1200) {
      EXPECT_EQ(f.Reg(0x3678), 0x518154u);
      EXPECT_EQ(f.Reg(0x3A24), 0x518154u);
    }
  }
}

// With two DIMMs, CWL is raised to CL - 4 if it is lower: CL 16 lifts 11 to 12, while CL 15
// already allows 11. One DIMM keeps its CWL at either distance.
TEST(ConfigureMemoryController, WriteLatencyCapOnlyWithTwoDimms) {
  const struct {
    bool twoDimms;
    UINT16 cl, cwl, expected;
  } cases[] = {{true, 16, 11, 12}, {true, 15, 11, 11}, {false, 16, 11, 11}};
  for (const auto& c : cases) {
    Ddr4Controller f;
    if (c.twoDimms) f.SetChannel(0, DimmShape{8192, 2, 8}, DimmShape{8192, 2, 8});
    f.SetTimings(0, c.cl, c.cwl);
    ASSERT_EQ(ConfigureMemoryController(f.get()), StepSuccess);
    EXPECT_EQ(static_cast<UINT16>(f->Outputs.Controller.Channels[0].Timings[0].CWL), c.expected);
  }
}

TEST(ConfigureMemoryController, LpddrRankEnablesFromLaneGroupsAndRankMap) {
  for (bool forceRank1 : {false, true}) {
    ControllerFixture f(Lpddr3);
    f.SetChannel(0, DimmShape{4096, 1, 32});
    f->Inputs.Controller.Channels[0].LaneGroupMap[0] = 0xFF;
    f->Inputs.Controller.Channels[0].LaneGroupMap[1] = 0x00;
    f.SetConfig8(kConfigLpddrRankMap, 0x02);
    if (forceRank1) f.SetConfig32(kPolicyFeatureFlags, kFeatureForceRankEnable1);
    ASSERT_EQ(ConfigureMemoryController(f.get()), StepSuccess);
    EXPECT_EQ(f.Reg(0x1800), 0x01u);
    // The feature flag adds just bit 1: 0x0D becomes 0x0F. The record must hold the same bits as
    // the register.
    EXPECT_EQ(f.Reg(0x1220), forceRank1 ? 0x0Fu : 0x0Du);
    EXPECT_EQ(f->Outputs.Controller.Channels[0].RankEnableBits, forceRank1 ? 0x0F : 0x0D);
    EXPECT_EQ(f.Reg(0x1C20), 0x01u);
    EXPECT_EQ(f.Reg(0x1320), 0u);  // absent channel 1
  }
}

TEST(ConfigureMemoryController, IoResetTogglesOnlyOnTheTwoEarlySteppings) {
  // One write happens in each case; the two early steppings add 254 * 4 = 1016 more. The line
  // number counts from 1, hence the subtraction when it selects a signature.
  const struct {
    unsigned line;
    UINT32 stepping;
    size_t writes;
  } cases[] = {{1, 1, 1 + 254 * 4}, {1, 2, 1}, {2, 0, 1 + 254 * 4}, {2, 1, 1}, {3, 0, 1}};
  for (const auto& c : cases) {
    Ddr4Controller f;
    f->Inputs.ProcessorId = kProcessorIdentityTable.Signatures[c.line - 1];
    f->Inputs.SteppingCode = c.stepping;
    f.machine().ClearTrace();
    ASSERT_EQ(ConfigureMemoryController(f.get()), StepSuccess);
    EXPECT_EQ(f.Writes(0x3680), c.writes) << c.line << "/" << c.stepping;
  }
}

TEST(ConfigureMemoryController, Ddr4OdtMatrix) {
  Ddr4Controller f;
  // Channel 1 gets two single-rank DIMMs, so one run covers both populations. Its registers lie
  // 0x400 above those of channel 0.
  f.SetChannel(1, DimmShape{8192, 1, 8}, DimmShape{8192, 1, 8});
  ASSERT_EQ(ConfigureMemoryController(f.get()), StepSuccess);
  EXPECT_EQ(f.Reg(0x4080), 0x00210000u);  // one two-rank DIMM in slot 0
  EXPECT_EQ(f.Reg(0x4480), 0x11441144u);  // two DIMMs
  EXPECT_NE(f.Reg(0x401C) & (1u << 27), 0u);
  EXPECT_NE(f.Reg(0x441C) & (1u << 27), 0u);
}

// Supplies the divisors cannot take: no supply at all fails before the DDR I/O is
// touched; a high supply over a low I/O supply saturates the comp reference.
TEST(ConfigureMemoryController, SupplyGuards) {
  {
    Ddr4Controller f;
    f->Outputs.ProfileVoltageMv[0] = 0;
    EXPECT_EQ(ConfigureMemoryController(f.get()), StepFailed);
    EXPECT_EQ(f.Writes(0x2008), 0u);
  }
  {
    Ddr4Controller f;
    f->Outputs.ProfileVoltageMv[0] = 1800;
    f->Inputs.IoSupplyMv = 850;
    ASSERT_EQ(ConfigureMemoryController(f.get()), StepSuccess);
    // 127 is the largest seven-bit value: the ratio is held at the limit and does not wrap to a
    // small one.
    EXPECT_EQ(f.Reg(0x3A1C) >> 24, 127u);
  }
}

TEST(SetDdr4ByteDefaults, RanksWithDynamicTerminationIncluding80Ohm) {
  Ddr4Controller f;
  ASSERT_EQ(ConfigureMemoryController(f.get()), StepSuccess);
  ChannelOutputRecord& ch0 = f->Outputs.Controller.Channels[0];
  // The code is in bits 11:9: 0x08D8 >> 9 is 4. Looking at bits 10:9 alone would give 0 and take
  // this rank for one without dynamic termination.
  ch0.Dimms[0].ModeRegisters[0].MR2 = 0x08D8;  // RTT_WR code 4 (80 ohm)
  ch0.Dimms[0].ModeRegisters[1].MR2 = 0x0018;  // dynamic termination off
  // 12 differs from the default of 63, so a rank that is reset can be told from one that is left
  // alone.
  ch0.WriteRankField[0][3] = 12;
  ch0.WriteRankField[1][3] = 12;
  f.machine().ClearTrace();
  EXPECT_EQ(SetDdr4ByteDefaults(f.get()), StepSuccess);
  EXPECT_EQ(ch0.WriteRankField[0][3], 63);
  EXPECT_EQ(ch0.WriteRankField[1][3], 12);
  for (unsigned b = 0; b < 9; ++b) {
    EXPECT_NE(f.Reg(Lane(0, b, 0x70)) & (1u << 23), 0u) << b;
    EXPECT_EQ(f.Writes(Lane(0, b, 0x70)), 1u);
  }
  EXPECT_EQ(f.Writes(Lane(1, 0, 0x70)), 0u);  // channel 1 has termination off
}

}  // namespace
