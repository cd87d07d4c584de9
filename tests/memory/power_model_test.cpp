// The power model: the fitted models evaluated by hand on the records whose fit is
// known, the record lookup by key, the impedance decoders against the setter that
// writes the same fields, and the power report from platform tables whose models are
// constants (so that the expected ratios are worked by hand).
#include "memory/training/power_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory/core/mc_regs.h"
#include "memory/training/comp_regs.h"
#include "memory/training/io_param.h"
#include "tests/memory/dram_fixture.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::DramContext;
using memtest::DramPopulation;
using memtest::TrainingContext;

const PowerModelRecord& Write(UINT32 i) { return WritePowerModelTable[i]; }

TEST(EvaluatePowerModel, KnownFitsWorkedByHand) {
  struct Row {
    const PowerModelRecord* record;
    std::vector<UINT16> u;
    INT32 expected;
  } rows[] = {
      {&WritePowerModelTable[13], {61, 44, 409, 1000}, 1357},
      {&WritePowerModelTable[13], {70, 40, 409, 1000}, 1414},
      {&WritePowerModelTable[0], {55, 50, 409, 300, 1000, 200}, 637},
      {&WritePowerModelTable[0], {60, 45, 400, 300, 1000, 200}, 677},
      {&ReadPowerModelTable[0], {300, 300, 1000, 200}, 825},
      {&ReadPowerModelTable[0], {120, 200, 1000, 200}, 939},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(EvaluatePowerModel(r.record, r.u.data(), static_cast<UINT32>(r.u.size())), r.expected)
        << r.u[0] << "," << r.u[1];
  }
  EXPECT_EQ(WritePowerModelTable[13].Key, PowerModelKey(1600, Ddr3, 120));
  EXPECT_EQ(ReadPowerModelTable[0].Key, PowerModelKey(1333, Ddr4, 34));
}

TEST(FindPowerModelRecord, ExactKeyElseTheLastRecordAtOrBelowFieldByField) {
  struct Row {
    UINT32 rate, type, ohms, index;
  } rows[] = {
      {2133, Ddr4, 120, 7},    // DDR4 1867/120
      {1067, Ddr4, 0, 0},      // below every rate: the first record
      {1600, Lpddr3, 120, 19}, // LPDDR3 1600/0, not the earlier DDR3 1600/120
      {1600, Ddr3, 120, 13},   // exact
      {2400, Ddr3, 240, 16},   // DDR3 1867/240
      {1867, Lpddr3, 255, 22},
  };
  for (const Row& r : rows) {
    const VOID* cache = nullptr;
    const PowerModelRecord* found = FindPowerModelRecord(PowerModelKey(r.rate, r.type, r.ohms),
                                                         &cache, WritePowerModelTable,
                                                         kWritePowerModelRecords);
    EXPECT_EQ(found, &Write(r.index)) << r.rate << "/" << r.type << "/" << r.ohms;
    EXPECT_EQ(cache, found);
  }
  // A cached record with the key is returned without looking at the table.
  const VOID* cache = &Write(13);
  EXPECT_EQ(FindPowerModelRecord(PowerModelKey(1600, Ddr3, 120), &cache, nullptr, 0), &Write(13));
}

struct PowerFixture : ::testing::Test {
  TrainingContext t;
  RegisterShadow& shadow() { return *t->RegisterShadowPtr; }
  void SetUp() override {
    t->Inputs.CompReferenceOhms[0] = 100;
    t->Inputs.CompReferenceOhms[1] = 50;
  }
};

TEST_F(PowerFixture, HostImpedanceFromGivenComp) {
  EXPECT_EQ(GetHostImpedanceOhms(t.get(), 0, 0, 0, DqOdtUpDown, 1, 0, 1, 0, 32), 50);
  EXPECT_EQ(GetHostImpedanceOhms(t.get(), 0, 0, 0, DqDriveUpDown, 1, 0, 1, 0, 20), 17);
  EXPECT_EQ(GetHostImpedanceOhms(t.get(), 0, 0, 0, TxRankEqualization, 1, 0, 1, 0, 20), 0xFFFF);
  EXPECT_EQ(GetHostImpedanceOhms(t.get(), 0, 0, 0, RxEqualizationA, 1, 0, 1, 0, 20), 0);
}

// The comp code from the simulated loop (drive target 0: code 32) and the lane's own
// drive-up offset -12: W0 = 6 x 46 + 320 = 596, D = (200 + 276) x 3, Zc = 50.
TEST_F(PowerFixture, HostImpedanceFromTheLoopAndTheLaneOffset) {
  SetCompTarget(t.get(), DqDriveComp, 0, 0, 1);
  t.Channel(0).CompOffsetImage[3] = kOffDriveUp.Put(0, static_cast<UINT32>(-12));
  EXPECT_EQ(GetHostImpedanceOhms(t.get(), 0, 0, 3, DqDriveUpDown, 0, 0, 0, 0, 0), 21);
  // The termination range select takes the segments out: W0 = 320, W1 = 320, D = 640.
  SetCompTarget(t.get(), DqOdtComp, 0, 0, 1);
  shadow().CompControlAImage |= kCompOdtRangeSelect;
  const UINT8 code = ReadCompCode(t.get(), DqOdtUpDown, 0);
  ASSERT_EQ(code, 32);
  EXPECT_EQ(GetHostImpedanceOhms(t.get(), 0, 0, 3, DqOdtUpDown, 0, 0, 0, 0, 0), 50);
}

// Platform tables whose every model is a constant: write w, read r (in model units).
struct ConstantTables {
  PowerModelRecord write[kWritePowerModelRecords];
  PowerModelRecord read[kReadPowerModelRecords];
  PowerModelTables tables{write, read};
  ConstantTables(INT32 w, INT32 r) {
    std::memcpy(write, WritePowerModelTable, sizeof write);
    std::memcpy(read, ReadPowerModelTable, sizeof read);
    for (auto& rec : write) {
      std::memset(rec.Inputs, 0, sizeof rec.Inputs);
      rec.Constant = w * 100000;
    }
    for (auto& rec : read) {
      std::memset(rec.Inputs, 0, sizeof rec.Inputs);
      rec.Constant = r * 100000;
    }
  }
};

TEST_F(PowerFixture, BaseTermBySupplyClassAndReadEqualization) {
  ConstantTables zero(0, 0);
  t->Inputs.PowerModelTables = &zero.tables;
  t->Outputs.DataRate = 1600;
  struct Row {
    UINT32 type;
    UINT16 vio, v;
    INT8 eq;  // swept RxEqualizationA, -1: the lane image (0)
    UINT16 read;
  } rows[] = {
      {Ddr4, 950, 1200, 8, 280},   // (18300 + 10497) / 1000 x 10
      {Ddr4, 950, 1200, 0, 30},    // 28797 x 125 / 1125 = 3199
      {Ddr4, 850, 1200, 8, 230},   // (15456 + 7650) / 1000 x 10
      {Ddr3, 950, 1350, 7, 350},   // (24300 + 11210) / 1000 x 10, reference 7
      {Ddr3, 950, 1350, 15, 710},  // 35510 x 2000 / 1000 = 71020
  };
  for (const Row& r : rows) {
    t->Outputs.MemoryType = r.type;
    t->Inputs.IoSupplyMv = r.vio;
    t->Outputs.ProfileVoltageMv[0] = r.v;
    const UINT8 params[1] = {RxEqualizationA};
    const INT8 values[1] = {r.eq};
    PowerEstimate e{};
    EstimateRankPower(PowerKey{0, 0, 0, params, values, 1, 0}, t.get(), e);
    EXPECT_EQ(e.ReadPower, r.read) << r.type << " " << r.vio << " " << int(r.eq);
    EXPECT_EQ(e.WritePower, 0);
  }
}

TEST_F(PowerFixture, NegativeModelsCountAsNoPower) {
  ConstantTables negative(-500, -500);
  t->Inputs.PowerModelTables = &negative.tables;
  t->Inputs.IoSupplyMv = 0;
  PowerEstimate e{100, 100, 0};
  EstimateRankPower(PowerKey{0, 0, 0, nullptr, nullptr, 0, 0}, t.get(), e);
  EXPECT_EQ(e.ReadPower, 0);
  EXPECT_EQ(e.WritePower, 0);
  ConstantTables positive(300, 200);
  t->Inputs.PowerModelTables = &positive.tables;
  EstimateRankPower(PowerKey{0, 0, 0, nullptr, nullptr, 0, 0}, t.get(), e);
  EXPECT_EQ(e.WritePower, 300);
  EXPECT_EQ(e.ReadPower, 200);
  EXPECT_EQ(e.WeightedPower, 240);  // (40 x 300 + 60 x 200) / 100
}

// The write model's record follows the rank's write termination: RTT_WR, RTT_NOM while
// dynamic termination is off, 0 ohms when neither terminates.
TEST_F(PowerFixture, WriteRecordFollowsTheRanksTermination) {
  t->Outputs.DataRate = 1600;
  struct Row {
    UINT16 mr1, mr2;
    UINT32 index;
  } rows[] = {
      {0, 1u << 9, 4},       // RTT_WR 120
      {2u << 8, 0, 4},       // dynamic off, RTT_NOM 120
      {4u << 8, 3u << 9, 3}, // RTT_WR high impedance: 0 ohms
      {0, 0, 3},             // neither: 0 ohms (not 255)
      {0, 2u << 9, 5},       // RTT_WR 240
  };
  for (const Row& r : rows) {
    ModeRegisterImage& mr = t.Channel(0).Dimms[0].ModeRegisters[0];
    mr.MR1 = r.mr1;
    mr.MR2 = r.mr2;
    shadow().PowerModelCache[0] = nullptr;
    PowerEstimate e{};
    EstimateRankPower(PowerKey{0, 0, 0, nullptr, nullptr, 0, 0}, t.get(), e);
    EXPECT_EQ(shadow().PowerModelCache[0], &Write(r.index)) << r.mr1 << " " << r.mr2;
  }
  // A swept RTT_WR index decides instead of the stored value.
  const UINT8 params[1] = {DimmRttWr};
  const INT8 values[1] = {2};  // 240
  PowerEstimate e{};
  EstimateRankPower(PowerKey{0, 0, 0, params, values, 1, 0}, t.get(), e);
  EXPECT_EQ(shadow().PowerModelCache[0], &Write(5));
}

TEST_F(PowerFixture, ReportComparesTheTrainedEstimateWithTheBaseline) {
  t->Inputs.IoSupplyMv = 0;  // no base term
  t->Outputs.ByteLaneCount = 1;
  struct Row {
    INT32 write, read;
    UINT32 savings;
  } rows[] = {
      {800, 500, 0x00000080},  // read halved: 128; write unchanged
      {0, 0, 0xFF00FFFF},      // a trained estimate of 0 is the largest saving, not 0
      {900, 1200, 0x00000000},
      {400, 750, 0x80008040},  // read (1000 - 750) x 256 / 1000 = 64, write 128
  };
  for (const Row& r : rows) {
    ConstantTables trained(r.write, r.read);
    t->Inputs.PowerModelTables = &trained.tables;
    t->Outputs.PowerBaselineTaken = 1;
    t->Outputs.BaselinePower[0] = 1000;
    t->Outputs.BaselinePower[1] = 800;
    EXPECT_EQ(ReportPowerSavings(t.get()), StepSuccess);
    EXPECT_EQ(t.Peek32(kMcPowerSavings), r.savings) << r.write << " " << r.read;
    EXPECT_EQ(t->Outputs.TrainedPower[0], r.read);
    EXPECT_EQ(t->Outputs.TrainedPower[1], r.write);
  }
}

TEST_F(PowerFixture, FirstReportTakesTheBaselineAndWritesNothing) {
  ConstantTables model(300, 200);
  t->Inputs.PowerModelTables = &model.tables;
  t->Inputs.IoSupplyMv = 0;
  t->Outputs.ByteLaneCount = 9;
  t.SetChannel(1, 0x1);  // channel 0 ranks 0 and 2, channel 1 rank 0
  EXPECT_EQ(ReportPowerSavings(t.get()), StepSuccess);
  EXPECT_EQ(t->Outputs.PowerBaselineTaken, 1);
  // Each rank's estimate sums its nine lanes; the baseline is the average over ranks.
  EXPECT_EQ(t->Outputs.BaselinePower[0], 9 * 200);
  EXPECT_EQ(t->Outputs.BaselinePower[1], 9 * 300);
  EXPECT_EQ(t->Outputs.BaselinePower[2], 0);
  EXPECT_FALSE(t.mc().WasWritten(kMcPowerSavings));
}

// ---- the decoders read back what the setter writes ----

struct DecodeRow {
  sim::DramKind type;
  UINT8 setting;
  std::vector<UINT16> ohmsByIndex;
};

TEST(GetDramTerminationOhms, DecodesWhatTheSetterWrites) {
  const UINT16 off = 0xFFFF;
  const DecodeRow rows[] = {
      {sim::DramKind::Ddr4, DimmRttWr, {0, 120, 240, off, 80, 80}},
      {sim::DramKind::Ddr4, DimmRttNom, {off, 60, 120, 40, 240, 48, 80, 34, 34}},
      {sim::DramKind::Ddr4, DimmRttPark, {off, 60, 120, 40, 240, 48, 80, 34}},
      {sim::DramKind::Ddr4, DramDriveStrength, {34, 48, 48}},
      {sim::DramKind::Ddr3, DimmRttWr, {0, 60, 120, 120}},
      {sim::DramKind::Ddr3, DimmRttNom, {off, 60, 120, 40, 20, 30, 30}},
      {sim::DramKind::Ddr3, DramDriveStrength, {40, 34}},
      {sim::DramKind::Lpddr3, DimmRttWr, {off, 60, 120, 240, 240}},
      {sim::DramKind::Lpddr3, DramDriveStrength, {34, 40, 48, 48}},
  };
  for (const DecodeRow& r : rows) {
    DramPopulation p;
    p.type = r.type;
    if (r.type == sim::DramKind::Lpddr3) p.mirror = false, p.width = 16, p.dataRate = 1600;
    DramContext c(p);
    for (UINT8 i = 0; i < r.ohmsByIndex.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << int(r.type) << " setting " << int(r.setting) << " index " << int(i));
      SetIoParameter(c.get(), 0, 0x2, 0, r.setting, i, 1);
      EXPECT_EQ(GetDramTerminationOhms(c.get(), 0, 1, r.setting, 0, 0), r.ohmsByIndex[i]);
      EXPECT_EQ(GetDramTerminationOhms(c.get(), 0, 3, r.setting, 1, i), r.ohmsByIndex[i]);
    }
  }
}

TEST(GetDramTerminationOhms, SettingsATypeDoesNotHaveAreOff) {
  DramPopulation p;
  p.type = sim::DramKind::Lpddr3;
  p.mirror = false, p.width = 16, p.dataRate = 1600;
  DramContext c(p);
  c->Outputs.Controller.Channels[0].Dimms[0].ModeRegisters[0].MR1 = 0x0743;
  EXPECT_EQ(GetDramTerminationOhms(c.get(), 0, 0, DimmRttNom, 0, 0), 0xFFFF);
  EXPECT_EQ(GetDramTerminationOhms(c.get(), 0, 0, DimmRttPark, 1, 2), 0xFFFF);
  DramPopulation d3;
  d3.type = sim::DramKind::Ddr3;
  DramContext c3(d3);
  EXPECT_EQ(GetDramTerminationOhms(c3.get(), 0, 0, DimmRttPark, 1, 2), 0xFFFF);
  EXPECT_EQ(GetDramTerminationOhms(c3.get(), 0, 0, DqOdtUpDown, 1, 2), 0xFFFF);
}

}  // namespace
