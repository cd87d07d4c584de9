// The final margin check on the hidden-eye model, and the DIMM date rule. A margin at
// or below its threshold (the pass's target, column 2, in whole steps) raises the
// targets of its group in the pass copy and asks for the pass again; an eye whose
// edge sits on the trained setting has no margin on that side.
#include "memory/training/final_margin_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "frame/stages_not_built.h"
#include "memory/core/step_engine.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "memory/training/training_targets.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

sim::Board EyesOnly(const char* name) {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard(name, b));
  if (std::string(name) == "default") b = memtest::SingleRankBoard();
  return b;
}

// Every present rank trained at receive enable 200, read strobes 30, write DQ 96 over
// DQS 64, inside wide eyes; a test narrows one eye so that its edge meets the trained
// setting.
struct CheckFixture {
  TrainingContext t;
  TrainingTargetTable targets;
  MemoryInitContext* operator->() { return t.get(); }
  CheckFixture(const char* board, MemoryType type) : t(EyesOnly(board), type) {
    std::memcpy(targets, kTrainingTargetTable, sizeof targets);
    t.shadow->TargetTable = targets;
    t->Inputs.ProcessorClassA = 1;
    UINT8 channels = 0;
    for (UINT8 ch = 0; ch < 2; ++ch)
      if (t.Channel(ch).RankPresentMask != 0) channels |= 1u << ch;
    t->Outputs.ChannelsPresentMask = channels;
    t->Outputs.RanksPresentMask = t.Channel(0).RankPresentMask | t.Channel(1).RankPresentMask;
    Train();
  }
  void Train() {
    for (UINT8 ch = 0; ch < 2; ++ch) {
      ChannelOutputRecord& rec = t.Channel(ch);
      for (UINT8 r = 0; r < 4; ++r) {
        if (((rec.RankPresentMask >> r) & 1) == 0) continue;
        for (UINT8 b = 0; b < 9; ++b) {
          rec.ReceiveEnableDelay[r][b] = 200;
          rec.ReadStrobeDelayA[r][b] = rec.ReadStrobeDelayB[r][b] = 30;
          rec.WriteDqDelay[r][b] = 96, rec.WriteDqsDelay[r][b] = 64;
          sim::LaneEye& lane = t.eyes().Lane(ch, r, b);
          lane.rcvEnCentre = 200, lane.rcvEnHalf = 40;
          t.eyes().SetReadEye(ch, r, b, sim::DataEye{30, 25, 0, 60, 0});
          t.eyes().SetWriteEye(ch, r, b, sim::DataEye{32, 25, 0, 60, 0});
          WriteRxRankRegisterAndUpdate(t.get(), ch, r, b, RxFieldNone, 0);
          WriteTxRankRegisterAndUpdate(t.get(), ch, r, b, TxFieldNone, 0);
        }
      }
    }
  }
  // The read eye of lane 3 of (ch, r) ends at the trained strobe on its early side.
  void ReadEdgeOnSetting(UINT8 ch, UINT8 r) {
    t.eyes().SetReadEye(ch, r, 3, sim::DataEye{40, 10, 0, 60, 0});
  }
  // The write eye of lane 5 ends at the trained DQ - DQS (32) on its late side.
  void WriteEdgeOnSetting(UINT8 ch, UINT8 r) {
    t.eyes().SetWriteEye(ch, r, 5, sim::DataEye{22, 10, 0, 60, 0});
  }
  UINT16 Target(UINT8 param, unsigned column) const {
    for (const TrainingTargetRow& row : targets)
      if (row.MarginParam == param) return row.Values[column];
    return 0;
  }
  UINT16 Base(UINT8 param, unsigned column) const {
    for (const TrainingTargetRow& row : kTrainingTargetTable)
      if (row.MarginParam == param) return row.Values[column];
    return 0;
  }
  // Values 0 and 1 of the read rows (or the write rows) raised by 80, column 2 kept,
  // every other row as the base table has it.
  void ExpectRaised(bool read, bool write) {
    for (UINT8 p : {ReadTiming, ReadVref, WriteTiming, WriteVref, ReadVrefDiagonal}) {
      const bool group = p == ReadTiming || p == ReadVref ? read : p == WriteTiming || p == WriteVref ? write : false;
      for (unsigned c = 0; c < 3; ++c)
        EXPECT_EQ(Target(p, c), Base(p, c) + (group && c < 2 ? 80 : 0)) << int(p) << "/" << c;
    }
  }
};

struct BoardCase {
  const char* board;
  MemoryType type;
};
class FinalCheckBoards : public ::testing::TestWithParam<BoardCase> {};

TEST_P(FinalCheckBoards, WideEyesPassAndLeaveTheTargets) {
  CheckFixture f(GetParam().board, GetParam().type);
  EXPECT_EQ(CheckFinalMargins(f.t.get()), StepSuccess);
  f.ExpectRaised(false, false);
}

TEST_P(FinalCheckBoards, AReadEdgeOnTheSettingRaisesBothReadTargetsAndRedoesThePass) {
  CheckFixture f(GetParam().board, GetParam().type);
  f.ReadEdgeOnSetting(0, 0);
  EXPECT_EQ(CheckFinalMargins(f.t.get()), StepRedoPass);
  f.ExpectRaised(true, false);
}

TEST_P(FinalCheckBoards, AWriteEdgeOnALaterRankRaisesTheWriteTargets) {
  CheckFixture f(GetParam().board, GetParam().type);
  UINT8 last = 0;
  for (UINT8 r = 0; r < 4; ++r)
    if ((f.t.Channel(1).RankPresentMask >> r) & 1) last = r;
  f.WriteEdgeOnSetting(1, last);
  EXPECT_EQ(CheckFinalMargins(f.t.get()), StepRedoPass);
  f.ExpectRaised(false, true);
}

INSTANTIATE_TEST_SUITE_P(Types, FinalCheckBoards,
                         ::testing::Values(BoardCase{"default", Ddr4}, BoardCase{"ddr3", Ddr3},
                                           BoardCase{"lpddr3", Lpddr3}),
                         [](const auto& info) { return std::string(info.param.board); });

TEST(FinalMarginCheck, RaisedTargetsSaturate) {
  CheckFixture f("ddr3", Ddr3);
  for (TrainingTargetRow& row : f.targets)
    if (row.MarginParam == ReadVref) row.Values[0] = 65500, row.Values[1] = 65455;
  f.ReadEdgeOnSetting(0, 0);
  EXPECT_EQ(CheckFinalMargins(f.t.get()), StepRedoPass);
  EXPECT_EQ(f.Target(ReadVref, 0), 65535);
  EXPECT_EQ(f.Target(ReadVref, 1), 65535);
  EXPECT_EQ(f.Target(ReadTiming, 0), f.Base(ReadTiming, 0) + 80);
}

TEST(FinalMarginCheck, NoRankPresentMeasuresNothing) {
  CheckFixture f("ddr3", Ddr3);
  f.t.SetChannel(0, 0);
  f.t.SetChannel(1, 0);
  const uint64_t runs = f.t.engine().runs;
  EXPECT_EQ(CheckFinalMargins(f.t.get()), StepSuccess);
  EXPECT_EQ(f.t.engine().runs, runs);
  f.ExpectRaised(false, false);
}

// The thresholds of the base table in whole steps, (column 2 + 5) / 10: 9, 9, 16, 17
// and 7 for the DDR4 write reference. They apply once the target lookup is built.
TEST(FinalMarginCheck, ThresholdsComeFromTheTargetTable) {
  CheckFixture f("default", Ddr4);
  f->Outputs.MemoryType = Ddr4;
  if (GetTrainingTargetValue(f.t.get(), ReadTiming, 2) == 0)
    GTEST_SKIP() << "the training-target lookup is not built yet";
  const struct {
    UINT8 param;
    unsigned steps;
  } rows[] = {{ReadTiming, 9}, {WriteTiming, 9}, {ReadVref, 16}, {WriteVref, 7}};
  for (const auto& row : rows)
    EXPECT_EQ((GetTrainingTargetValue(f.t.get(), row.param, 2) + 5u) / 10u, row.steps) << int(row.param);
}

// Through the step engine: the check fails in the first run of the pass, the pass runs
// again from cleared outputs with the raised targets, and the check (attempt limit 1)
// does not run in it.
std::function<void(MemoryInitContext*)> gSetUp;
std::vector<UINT16> gReadTimingTarget;
StepStatus SetUpTrainedRank(MemoryInitContext* ctx) {
  const auto* rows = static_cast<const TrainingTargetRow*>(ctx->RegisterShadowPtr->TargetTable);
  gReadTimingTarget.push_back(rows[0].Values[0]);
  gSetUp(ctx);
  return StepSuccess;
}

TEST(FinalMarginCheck, TheStepEngineRedoesThePassOnceWithTheRaisedTargets) {
  CheckFixture f("ddr3", Ddr3);
  f.ReadEdgeOnSetting(0, 0);
  const ControllerOutputRecord trained = f->Outputs.Controller;
  const UINT8 channels = f->Outputs.ChannelsPresentMask;
  const UINT8 ranks = f->Outputs.RanksPresentMask;
  gSetUp = [&](MemoryInitContext* ctx) {
    ctx->Outputs.MemoryType = Ddr3;
    ctx->Outputs.ByteLaneCount = 9;
    ctx->Outputs.ChannelsPresentMask = channels;
    ctx->Outputs.RanksPresentMask = ranks;
    ctx->Outputs.Controller = trained;
  };
  gReadTimingTarget.clear();
  f->Inputs.BootPath = FullBoot;
  f->Inputs.Config.PassMode = SinglePass;
  const StepRecord table[] = {{SetUpTrainedRank, 0xD000, kStepSwitchNone, 0x31, 255},
                              {CheckFinalMargins, 0xDD58, kStepSwitchNone, 0x31, 1}};
  const uint64_t runsBefore = f.t.engine().runs;
  EXPECT_EQ(RunStepRecords(f.t.get(), table, 2), StepSuccess);
  EXPECT_EQ(gReadTimingTarget, (std::vector<UINT16>{240, 320}));
  EXPECT_EQ(f->Outputs.PassRedone, 1);
  EXPECT_GT(f.t.engine().runs, runsBefore);
  EXPECT_EQ(f.t.ops().checkpoints.size() -
                std::count(f.t.ops().checkpoints.begin(), f.t.ops().checkpoints.end(), 0xD000),
            1u);
  gSetUp = nullptr;
}

// ---- the DIMM date rule ----

struct DateCase {
  const char* what;
  UINT32 dimms;       // DIMMs on channel 0
  UINT8 dimm;         // which DIMM carries the bytes
  UINT16 makerAt;     // 320 module maker, 350 DRAM maker
  UINT8 maker[2];
  UINT16 date;
  bool triggers;
};

TEST(DimmDateWorkaround, MakerAndDateOfATwoDimmChannel) {
  const DateCase cases[] = {
      {"module maker, week before", 2, 1, 320, {0x80, 0xAD}, 0x1544, true},
      {"module maker, the week itself", 2, 1, 320, {0x80, 0xAD}, 0x1545, false},
      {"DRAM maker on DIMM 0", 2, 0, 350, {0x80, 0xAD}, 0x1401, true},
      {"another maker", 2, 1, 320, {0x80, 0x2C}, 0x1401, false},
      {"one DIMM in the channel", 1, 0, 320, {0x80, 0xAD}, 0x1401, false},
  };
  for (const DateCase& c : cases) {
    TrainingContext t(EyesOnly("default"), Ddr4);
    t->Outputs.ChannelsPresentMask = 0x3;
    t.Channel(0).DimmCount = c.dimms;
    t.Channel(1).DimmCount = 1;
    UINT8* spd = t->Inputs.Controller.Channels[0].Dimms[c.dimm].SpdImage;
    spd[350] = 0x80, spd[351] = 0x2C;  // the other maker code: another company
    spd[c.makerAt] = c.maker[0], spd[c.makerAt + 1] = c.maker[1];
    spd[323] = static_cast<UINT8>(c.date >> 8), spd[324] = static_cast<UINT8>(c.date);
    t->Inputs.Config.PolicyFlags = 1u << 5;
    t.Poke32(0x4210, 0xFFFFFFFF);
    EXPECT_EQ(ApplyDimmDateWorkaround(t.get()), StepSuccess) << c.what;
    EXPECT_EQ(t->Inputs.Config.PolicyFlags == 0, c.triggers) << c.what;
    EXPECT_EQ(t.Peek32(0x4210) == 0xFE0000FF, c.triggers) << c.what;
  }
}

TEST(DimmDateWorkaround, TheSettingByteChoosesWhatChanges) {
  for (UINT8 setting : {0, 1, 2}) {
    TrainingContext t(EyesOnly("default"), Ddr4);
    t->Outputs.ChannelsPresentMask = 0x1;  // channel 1's registers change all the same
    t.Channel(0).DimmCount = 2;
    UINT8* spd = t->Inputs.Controller.Channels[0].Dimms[0].SpdImage;
    spd[320] = 0x80, spd[321] = 0xAD, spd[323] = 0x15, spd[324] = 0x10;
    UINT8* policy = reinterpret_cast<UINT8*>(&t->Inputs.Config);
    policy[0xD3] = setting;
    policy[0xDD] = 1;
    t->Inputs.Config.FeatureFlags = (1u << 15) | (1u << 20) | (1u << 3);
    t->Inputs.Config.PolicyFlags = (1u << 5) | (1u << 6);
    t.Poke32(0x402C, 0x1230);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      t.Poke32(0x4210 + 0x400 * ch, 0x12345678);
      t.Poke32(0x43FC + 0x400 * ch, 0x1);
    }
    ASSERT_EQ(ApplyDimmDateWorkaround(t.get()), StepSuccess);
    EXPECT_EQ(t->Inputs.Config.PolicyFlags, 1u << 6);
    EXPECT_EQ(t.Peek32(0x402C), 0x1231u) << int(setting);  // through the broadcast copy
    EXPECT_EQ(t.Peek32(0x442C), 0x1231u);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(t.Peek32(0x4210 + 0x400 * ch), 0x12000078u);
      EXPECT_EQ(t.Peek32(0x43FC + 0x400 * ch), setting == 1 ? 0x101u : 0x1u);
    }
    if (setting == 0) {
      EXPECT_EQ(policy[0xDD], 2);
      EXPECT_EQ(t->Inputs.Config.FeatureFlags, (1u << 16) | (1u << 3));
    } else {
      EXPECT_EQ(policy[0xDD], 1);
      EXPECT_EQ(t->Inputs.Config.FeatureFlags, (1u << 15) | (1u << 20) | (1u << 3));
    }
  }
}

}  // namespace
