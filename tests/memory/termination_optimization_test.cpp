// DIMM termination optimization: the candidate sets the step runs for each memory type,
// population and processor class, the candidate grids, and the choice on the hidden-eye
// model, where each rank's write eye is widest at a hidden best write termination and
// narrows by a known amount per step of termination strength (240 ohms / resistance)
// away from it.
#include "memory/training/termination_optimization.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory/core/step_engine.h"
#include "memory/core/dram_init.h"
#include "memory/training/io_param.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "memory/training/training_targets.h"
#include "sim/devices/dimm_termination.h"
#include "tests/memory/dram_fixture.h"
#include "tests/memory/training_fixture.h"

namespace {

// ---- the plan: set lists per memory type, population and processor class ----

struct PlanRow {
  MemoryType type;
  UINT8 ranks[2];  // RankPresentMask per channel, 0: channel absent
  bool classB;
  UINT8 measureOnly;
  std::vector<UINT8> sets;
  UINT8 secondDimmPark;
};

void Populate(memtest::TrainingContext& t, MemoryType type, const UINT8 ranks[2], bool classB) {
  MemoryOutputs& out = t->Outputs;
  out.MemoryType = type;
  out.ChannelsPresentMask = 0;
  out.RanksPresentMask = 0;
  for (UINT8 ch = 0; ch < 2; ++ch) {
    t.SetChannel(ch, ranks[ch]);
    t.Channel(ch).DimmCount = ((ranks[ch] & 0x3) != 0) + ((ranks[ch] & 0xC) != 0);
    if (ranks[ch] != 0) out.ChannelsPresentMask |= 1u << ch;
    out.RanksPresentMask |= ranks[ch];
  }
  t->Inputs.ProcessorClassB = classB ? 1 : 0;
}

TEST(TerminationPlan, SetListsFollowTypePopulationAndProcessorClass) {
  const PlanRow rows[] = {
      // One single-rank DIMM per channel.
      {Ddr4, {1, 1}, true, 1, {9}, 0},
      {Ddr4, {1, 1}, false, 0, {9}, 0},
      {Ddr4, {1, 0}, true, 1, {9}, 0},
      // One dual-rank DIMM per channel.
      {Ddr4, {3, 3}, true, 1, {15}, 0},
      {Ddr4, {3, 3}, false, 0, {9}, 0},
      // Two single-rank DIMMs per channel.
      {Ddr4, {5, 5}, true, 1, {16}, 0},
      {Ddr4, {5, 5}, false, 1, {11, 9}, 0},
      // A dual-rank DIMM beside another DIMM.
      {Ddr4, {7, 7}, false, 1, {11, 9}, 1},
      {Ddr4, {0xF, 5}, true, 1, {15}, 1},
      {Ddr4, {5, 1}, true, 1, {15}, 1},
      {Ddr3, {1, 1}, false, 0, {9}, 0},
      {Ddr3, {5, 5}, true, 1, {15}, 0},
      {Ddr3, {7, 5}, false, 1, {11, 9}, 0},
      {Lpddr3, {1, 1}, false, 0, {9}, 0},
      {Lpddr3, {1, 1}, true, 1, {9}, 0},
  };
  for (const PlanRow& r : rows) {
    SCOPED_TRACE(::testing::Message() << "type " << r.type << " ranks " << int(r.ranks[0]) << "/"
                                      << int(r.ranks[1]) << " class B " << r.classB);
    memtest::TrainingContext t;
    Populate(t, r.type, r.ranks, r.classB);
    TerminationPlan plan;
    PlanDimmTermination(t.get(), plan);
    EXPECT_EQ(plan.MeasureOnly, r.measureOnly);
    EXPECT_EQ(std::vector<UINT8>(plan.Sets, plan.Sets + plan.SetCount), r.sets);
    EXPECT_EQ(plan.SecondDimmPark, r.secondDimmPark);
  }
}

// ---- the candidate sets ----

struct SetRow {
  MemoryType type;
  UINT8 code;
  UINT8 slotMask;
  UINT8 ranks;  // of both channels
  bool classB;
  bool highRate;
  std::vector<std::pair<UINT8, std::vector<UINT8>>> items;
  std::vector<UINT8> hostItems;
  UINT8 saturateTiming;
};

TEST(TerminationSet, CandidateListsBySetAndMemoryType) {
  const std::vector<UINT8> ddr4Nom = {0, 4, 2, 6, 1, 5, 3, 7};
  const std::vector<UINT8> ddr3Nom = {0, 2, 1, 3, 5, 4};
  const SetRow rows[] = {
      // 240, 120, 80 ohms in that order, with only the write-side item.
      {Ddr4, 9, 0x3, 1, true, false, {{DimmRttWr, {2, 1, 4}}}, {27}, 0},
      {Ddr3, 9, 0x3, 1, false, false, {{DimmRttWr, {0, 2, 1}}}, {27}, 0},
      // LPDDR3 tries only "off" below the high data rate.
      {Lpddr3, 9, 0x3, 1, false, false, {{DimmRttWr, {0}}}, {27}, 0},
      {Lpddr3, 9, 0x3, 1, false, true, {{DimmRttWr, {0, 3, 2}}}, {27}, 0},
      {Ddr4, 10, 0x3, 3, false, false, {{DimmRttNom, ddr4Nom}}, {4, 27}, 0},
      {Ddr4, 11, 0x3, 5, false, false, {{OtherDimmRttNom, ddr4Nom}}, {4, 27}, 0},
      {Ddr4, 13, 0x3, 5, false, false, {{OtherDimmRttPark, ddr4Nom}}, {4, 27}, 0},
      {Ddr4, 15, 0x3, 3, true, false, {{DimmRttWr, {2, 1, 4}}, {DimmRttPark, ddr4Nom}}, {4, 27}, 0},
      // The first DIMM of a two-DIMM channel: the stronger half of the lists.
      {Ddr4, 15, 0x3, 7, true, false,
       {{OtherDimmRttNom, {6, 1, 5, 3, 7}}, {DimmRttWr, {2, 1}}, {DimmRttPark, {6, 1, 5, 3, 7}}},
       {4, 27}, 1},
      {Ddr4, 15, 0x3, 7, false, false,
       {{OtherDimmRttNom, {6, 1, 5, 3, 7}}, {DimmRttWr, {2, 1}}, {DimmRttPark, {6, 1, 5, 3, 7}}},
       {4, 27}, 0},
      {Ddr4, 15, 0xC, 7, true, false, {{OtherDimmRttNom, ddr4Nom}, {DimmRttWr, {2, 1, 4}}}, {4, 27}, 0},
      {Ddr3, 15, 0x3, 5, true, false, {{OtherDimmRttNom, ddr3Nom}, {DimmRttWr, {2, 1}}}, {4, 27}, 0},
      {Ddr3, 15, 0x3, 5, false, false, {{OtherDimmRttNom, ddr3Nom}, {DimmRttWr, {0, 2, 1}}}, {4, 27}, 0},
      {Ddr4, 16, 0x3, 5, true, false, {{DimmRttWr, {2, 1, 4}}, {OtherDimmRttNom, ddr4Nom}}, {4, 27}, 0},
  };
  for (const SetRow& r : rows) {
    SCOPED_TRACE(::testing::Message() << "type " << r.type << " set " << int(r.code) << " slot 0x"
                                      << std::hex << int(r.slotMask) << " ranks " << int(r.ranks));
    memtest::TrainingContext t;
    const UINT8 ranks[2] = {r.ranks, r.ranks};
    Populate(t, r.type, ranks, r.classB);
    t->Outputs.HighRateFlag = r.highRate ? 1 : 0;
    TerminationSet set;
    ASSERT_EQ(BuildTerminationSet(t.get(), r.code, r.slotMask, set), StepSuccess);
    ASSERT_EQ(set.ItemCount, r.items.size());
    UINT32 product = 1;
    for (UINT8 i = 0; i < set.ItemCount; ++i) {
      EXPECT_EQ(set.Param[i], r.items[i].first);
      EXPECT_EQ(std::vector<UINT8>(set.List[i], set.List[i] + set.Count[i]), r.items[i].second);
      product *= set.Count[i];
    }
    EXPECT_EQ(set.Combinations, product);
    EXPECT_LE(set.Combinations, 50u);
    EXPECT_EQ(std::vector<UINT8>(set.HostItems, set.HostItems + set.HostItemCount), r.hostItems);
    EXPECT_EQ(set.SaturateTiming, r.saturateTiming);
    EXPECT_EQ(set.SlotMask, r.slotMask);
  }
}

TEST(TerminationSet, TheFirstItemVariesFastest) {
  memtest::TrainingContext t;
  const UINT8 ranks[2] = {7, 7};
  Populate(t, Ddr4, ranks, true);
  TerminationSet set;
  ASSERT_EQ(BuildTerminationSet(t.get(), 15, 0x3, set), StepSuccess);
  ASSERT_EQ(set.Combinations, 50u);
  struct Point {
    UINT32 k;
    UINT8 nom, wr, park;
  };
  // Counts 5, 2, 5: k = 7 is RTT_NOM entry 2 (48 ohms), RTT_WR entry 1 (120 ohms) and
  // RTT_PARK entry 0 (80 ohms); k = 49 the last entry of each.
  const Point points[] = {{0, 6, 2, 6}, {1, 1, 2, 6}, {5, 6, 1, 6}, {7, 5, 1, 6}, {10, 6, 2, 1}, {49, 7, 1, 7}};
  for (const Point& p : points) {
    UINT8 v[3];
    TerminationSetPoint(set, p.k, v);
    EXPECT_EQ(v[0], p.nom) << p.k;
    EXPECT_EQ(v[1], p.wr) << p.k;
    EXPECT_EQ(v[2], p.park) << p.k;
  }
}

TEST(TerminationSet, SetFourteenActsOnTheSecondDimmAndOtherCodesAreRefused) {
  memtest::TrainingContext t;
  const UINT8 ranks[2] = {7, 7};
  Populate(t, Ddr4, ranks, false);
  TerminationSet set;
  ASSERT_EQ(BuildTerminationSet(t.get(), 14, 0x3, set), StepSuccess);
  EXPECT_EQ(set.SlotMask, 0xC);
  EXPECT_EQ(set.Param[0], DimmRttPark);
  EXPECT_EQ(set.Combinations, 8u);
  for (UINT8 code : {0, 8, 17, 255}) {
    EXPECT_EQ(BuildTerminationSet(t.get(), code, 0x3, set), StepFailed) << int(code);
  }
}

TEST(GetSummarySlot, ItemsAndIdentifiers) {
  const std::pair<UINT8, UINT8> rows[] = {{27, 1}, {4, 4}, {26, 0}, {6, 0}, {0, 1}, {5, 2}, {3, 3}, {99, 0}};
  for (const auto& [item, slot] : rows) EXPECT_EQ(GetSummarySlot(item), slot) << int(item);
}

// ---- error returns ----

TEST(OptimizeDimmTerminationSlot, ASetCodeOutsideTheRangeEndsItBeforeAnythingMoves) {
  memtest::TrainingContext t;
  const UINT8 ranks[2] = {1, 1};
  Populate(t, Ddr4, ranks, true);
  const size_t before = t.McAccesses(sim::AccessKind::MmioWrite);
  const UINT8 sets[] = {9, 17};
  EXPECT_EQ(OptimizeDimmTerminationSlot(t.get(), 3, 0x3, 1, sets, 2), StepFailed);
  const UINT8 low[] = {8};
  EXPECT_EQ(OptimizeDimmTerminationSlot(t.get(), 3, 0x3, 1, low, 1), StepFailed);
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioWrite), before);
}

TEST(CollectMarginSummary, AnUnknownItemIsABadRequest) {
  memtest::TrainingContext t;
  const UINT8 ranks[2] = {1, 1};
  Populate(t, Ddr4, ranks, true);
  MarginSummary s;
  const size_t before = t.McAccesses(sim::AccessKind::MmioWrite);
  for (UINT8 item : {0, 5, 26}) {
    const UINT8 items[] = {item};
    EXPECT_EQ(CollectMarginSummary(s, t.get(), 3, 0x3, items, 1, 0, 1), StepBadRequest) << int(item);
  }
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioWrite), before);
}

// On LPDDR3 the receiver-termination item records three margins; with the write item
// beside it five margins would need a summary slot each, one more than the summary
// holds: refused rather than written past its end.
TEST(CollectMarginSummary, AFifthMarginHasNoRoomInTheSummary) {
  sim::Board board;
  ASSERT_TRUE(sim::FindBoard("lpddr3", board));
  memtest::TrainingContext t(board, Lpddr3);
  const UINT8 ranks[2] = {1, 1};
  Populate(t, Lpddr3, ranks, false);
  t->Outputs.ByteLaneCount = 8;
  MarginSummary s;
  std::memset(&s, 0x5A, sizeof s);
  const MarginSummary untouched = s;
  const UINT8 both[] = {4, 27};
  EXPECT_EQ(CollectMarginSummary(s, t.get(), 3, 0x3, both, 2, 0, 1), StepFailed);
  EXPECT_EQ(std::memcmp(s.Reserved, untouched.Reserved, sizeof s.Reserved), 0);
  const UINT8 read[] = {4};
  EXPECT_EQ(CollectMarginSummary(s, t.get(), 3, 0x3, read, 1, 0, 1), StepSuccess);
  EXPECT_EQ(s.MarginCount, 3);
  EXPECT_EQ(s.MarginIds[0], ReadVref);
  EXPECT_EQ(s.MarginIds[1], ReadTiming);
  EXPECT_EQ(s.MarginIds[2], ReceiveEnable);
}

// ---- the choice on the hidden-eye model ----

// One single-rank DDR4 DIMM per channel with a live DRAM: read eyes wide, write eyes
// centred on the trained delays with half-widths (tHalf, vHalf) at the hidden best
// write termination, narrowing by `loss` steps per unit of strength away from it.
struct TerminationContext : memtest::DramContext {
  TrainingTargetRow targets[kTrainingTargetRows];
  explicit TerminationContext(bool classB)
      : memtest::DramContext(Population(), [](sim::Board& b) {
          b.memoryController.runningRatioAtPowerOn = 12;
        }) {
    EXPECT_EQ(ResetDramAndWriteModeRegisters(get()), StepSuccess);
    MemoryOutputs& out = ctx->Outputs;
    out.RanksPresentMask = 0x1;
    out.ChannelsPresentMask = 0x3;
    ctx->Inputs.ProcessorClassB = classB ? 1 : 0;
    std::memcpy(targets, kTrainingTargetTable, sizeof targets);
    ctx->RegisterShadowPtr->TargetTable = targets;
    sim::DramEyes& eyes = *harness.platform().dramEyes;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      ChannelOutputRecord& rec = ctx->Outputs.Controller.Channels[ch];
      for (UINT8 b = 0; b < 8; ++b) {
        rec.ReceiveEnableDelay[0][b] = 200;
        rec.ReadStrobeDelayA[0][b] = rec.ReadStrobeDelayB[0][b] = 32;
        rec.WriteDqDelay[0][b] = 96, rec.WriteDqsDelay[0][b] = 64;
        eyes.Lane(ch, 0, b).rcvEnCentre = 200, eyes.Lane(ch, 0, b).rcvEnHalf = 40;
        eyes.SetReadEye(ch, 0, b, sim::DataEye{32, 20, 0, 20, 0});
        WriteRxRankRegisterAndUpdate(get(), ch, 0, b, RxFieldNone, 0);
        WriteTxRankRegisterAndUpdate(get(), ch, 0, b, TxFieldNone, 0);
      }
      powerUpCommands[ch] = Mrs(ch, 0).size();
    }
  }
  size_t powerUpCommands[2] = {};
  static memtest::DramPopulation Population() {
    memtest::DramPopulation p;
    p.ranks[0][0] = p.ranks[1][0] = 1;
    return p;
  }
  // The hidden best write termination of a channel's DIMM, as a strength.
  void HiddenBestWrite(UINT8 ch, double strength, double tHalf, double vHalf, double loss) {
    sim::DramEyes& eyes = *harness.platform().dramEyes;
    for (UINT8 b = 0; b < 8; ++b) {
      eyes.SetWriteEye(ch, 0, b, sim::DataEye{32, tHalf, 0, vHalf, 0});
      eyes.Lane(ch, 0, b).writeElectrical[sim::KnobDimmRttWr] = {strength, loss};
    }
  }
  // The RTT_WR codes rank 0 of a channel received through MR2, in order.
  std::vector<unsigned> RttWrSent(UINT8 ch) {
    std::vector<unsigned> codes;
    const auto sent = Mrs(ch, 0);
    for (size_t i = powerUpCommands[ch]; i < sent.size(); ++i) {
      if (sent[i].first == 2) codes.push_back((sent[i].second >> 9) & 7);
    }
    return codes;
  }
  unsigned RttWrHeld(UINT8 ch) { return (rank(ch, 0).mr[2] >> 9) & 7; }
  unsigned RttWrImage(UINT8 ch) { return (RankModeRegisters(get(), ch, 0).MR2 >> 9) & 7; }
};

// Strengths of the DDR4 RTT_WR candidates 240, 120, 80 ohms and their codes.
constexpr double kStrength[3] = {1, 2, 3};
constexpr unsigned kCode[3] = {2, 1, 4};

// Class B: every combination is measured (the margins stay below the early-stop
// targets) and the highest merit wins, which is the hidden best termination.
TEST(OptimizeDimmOdt, ClassBChoosesEachDimmsHiddenBestWriteTermination) {
  const std::pair<int, int> best[] = {{1, 1}, {1, 2}, {0, 2}, {2, 0}};
  for (const auto& [best0, best1] : best) {
    SCOPED_TRACE(::testing::Message() << "hidden best " << best0 << "/" << best1);
    TerminationContext t(true);
    t.HiddenBestWrite(0, kStrength[best0], 14, 8, 3);
    t.HiddenBestWrite(1, kStrength[best1], 14, 8, 3);
    EXPECT_EQ(OptimizeDimmOdt(t.get()), StepSuccess);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      const unsigned want = kCode[ch == 0 ? best0 : best1];
      // The three candidates in order, then the chosen one applied again.
      EXPECT_EQ(t.RttWrSent(ch), (std::vector<unsigned>{2, 1, 4, want})) << int(ch);
      EXPECT_EQ(t.RttWrHeld(ch), want);
      EXPECT_EQ(t.RttWrImage(ch), want);
    }
  }
}

// Class A (selector 0): the first combination meeting every target wins, and a
// channel stops searching once one does.
TEST(OptimizeDimmTerminationSlot, TheFirstCombinationMeetingTheTargetsEndsTheChannelsSearch) {
  // Wide write eyes everywhere: combination 0 meets every target on both channels and
  // is the only one measured.
  {
    TerminationContext t(false);
    t.HiddenBestWrite(0, kStrength[2], 20, 20, 0);
    t.HiddenBestWrite(1, kStrength[2], 20, 20, 0);
    const UINT8 sets[] = {9};
    EXPECT_EQ(OptimizeDimmTerminationSlot(t.get(), 3, 0x3, 1, sets, 1), StepSuccess);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(t.RttWrSent(ch), (std::vector<unsigned>{2, 2})) << int(ch);
      EXPECT_EQ(t.RttWrHeld(ch), 2u);
    }
  }
  // Channel 1 meets them only at 120 ohms (the second candidate) and stops there;
  // channel 0 meets them nowhere, tries all three and keeps its best merit, 80 ohms.
  {
    TerminationContext t(false);
    t.HiddenBestWrite(0, kStrength[2], 9, 5, 1);
    t.HiddenBestWrite(1, kStrength[1], 20, 20, 10);
    const UINT8 sets[] = {9};
    EXPECT_EQ(OptimizeDimmTerminationSlot(t.get(), 3, 0x3, 1, sets, 1), StepSuccess);
    EXPECT_EQ(t.RttWrSent(0), (std::vector<unsigned>{2, 1, 4, 4}));
    EXPECT_EQ(t.RttWrSent(1), (std::vector<unsigned>{2, 1, 1}));
    EXPECT_EQ(t.RttWrHeld(0), 4u);
    EXPECT_EQ(t.RttWrHeld(1), 1u);
  }
}

// A channel without ranks in the slot is left out; a slot without ranks anywhere is
// not optimized at all.
TEST(OptimizeDimmOdt, OnlyChannelsWithRanksInTheSlotAreTouched) {
  TerminationContext t(true);
  t->Outputs.Controller.Channels[1].RankPresentMask = 0;
  t->Outputs.Controller.Channels[1].Status = StatusNotPresent;
  t->Outputs.ChannelsPresentMask = 0x1;
  t.HiddenBestWrite(0, kStrength[1], 14, 8, 3);
  EXPECT_EQ(OptimizeDimmOdt(t.get()), StepSuccess);
  EXPECT_EQ(t.RttWrSent(0), (std::vector<unsigned>{2, 1, 4, 1}));
  EXPECT_TRUE(t.RttWrSent(1).empty());
}

TEST(OptimizeDimmOdt, APoolRefusalEndsTheStepWithNothingApplied) {
  TerminationContext t(true);
  const size_t before = t.McAccesses(sim::AccessKind::MmioWrite);
  t.harness.core().FailAllocation(1);
  EXPECT_EQ(OptimizeDimmOdt(t.get()), StepOutOfResources);
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioWrite), before);
  EXPECT_TRUE(t.RttWrSent(0).empty());
  EXPECT_TRUE(t.RttWrSent(1).empty());
}

// ---- the simulator's view of the terminations ----

TEST(DimmTerminationKnobs, StrengthsFromTheModeRegisters) {
  std::array<sim::DramRank, 4> ranks{};
  ranks[0].present = ranks[2].present = ranks[3].present = true;
  // DDR4 rank 0: RTT_WR 120 (code 1), RTT_NOM 34 (7), RTT_PARK 48 (5); DIMM 1's first
  // rank: RTT_NOM 240 (4), RTT_PARK 80 (6).
  ranks[0].mr[2] = 1u << 9, ranks[0].mr[1] = 7u << 8, ranks[0].mr[5] = 5u << 6;
  ranks[2].mr[1] = 4u << 8, ranks[2].mr[5] = 6u << 6;
  EXPECT_EQ(sim::DimmTerminationKnobs(sim::DramKind::Ddr4, ranks, 0),
            (std::array<int, 5>{2, 7, 5, 1, 3}));
  EXPECT_EQ(sim::DimmTerminationKnobs(sim::DramKind::Ddr4, ranks, 2),
            (std::array<int, 5>{0, 1, 3, 7, 5}));
  // DDR3: RTT_WR 60 (bits 9-10 = 1), RTT_NOM 20 (A9 alone); no park.
  std::array<sim::DramRank, 4> ddr3{};
  ddr3[0].present = true;
  ddr3[0].mr[2] = 1u << 9, ddr3[0].mr[1] = 1u << 9;
  EXPECT_EQ(sim::DimmTerminationKnobs(sim::DramKind::Ddr3, ddr3, 0),
            (std::array<int, 5>{4, 12, 0, 0, 0}));
  // LPDDR3: the MR11 data termination, 240 ohms at code 3.
  std::array<sim::DramRank, 4> lp{};
  lp[0].present = true;
  lp[0].mr[7] = 3;
  EXPECT_EQ(sim::DimmTerminationKnobs(sim::DramKind::Lpddr3, lp, 0),
            (std::array<int, 5>{1, 0, 0, 0, 0}));
}

}  // namespace
