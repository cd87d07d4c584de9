/*
 * Checks how margin cells are picked, reduced over ranks, rescaled and shifted by the DRAM
 * reference voltage. Cells are addressed by slot, rank, channel and lane; a test fills a few,
 * calls an operation and reads the results back from the same table. The operations work in place,
 * so some checks also confirm that neighbouring cells keep their values.
 */
#include "memory/training/margin_table.h"

#include <gtest/gtest.h>

#include "memory/training/margin_param.h"
#include "memory/training/vref_setters.h"
#include "tests/memory/packed_value.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;
using memtest::Val;

TEST(MarginTable, SlotOfEachParameter) {
  // Several parameters share a slot: 3, 4, 7, 9, 16 and 32 give 0, while 5, 17 and 33 give 2. A
  // slot number therefore does not identify a parameter.
  const std::pair<UINT8, UINT8> cases[] = {{0, 4},  {1, 1},  {2, 3},  {3, 0},  {4, 0},  {5, 2},
                                           {6, 5},  {7, 0},  {9, 0},  {11, 4}, {12, 6}, {13, 7},
                                           {16, 0}, {17, 2}, {32, 0}, {33, 2}};
  for (auto [param, slot] : cases) EXPECT_EQ(GetMarginTableSlot(param), slot) << int(param);
}

struct MarginTableTest : ::testing::Test {
  TrainingContext t;
  MarginTable* table = &t->Outputs.Margins;
  void SetUp() override { t.SetChannel(1, 0); }  // channel 0 only, ranks 0 and 2
  // Parameters that share a slot alias the same cell here.
  MarginCell& Cell(UINT8 param, UINT8 rank, UINT8 lane) {
    return MarginCellAt(table, GetMarginTableSlot(param), rank, 0, lane);
  }
};

TEST_F(MarginTableTest, CoupledReductionTakesTheMinimumThenSevenTenths) {
  // Low is min(100, 80) = 80, and 0.7 of that is 56; High is min(90, 120) = 90, giving 63. The
  // result overwrites rank 0's cell.
  Cell(ReadVrefDiamond, 0, 4) = {100, 90};
  Cell(ReadVrefDiamond, 2, 4) = {80, 120};
  EXPECT_EQ(ReduceMarginsOverRanks(t.get(), table, ReadVrefDiamond, 0, 0x5), StepSuccess);
  EXPECT_EQ(Val(Cell(ReadVrefDiamond, 0, 4).Low), 56u);
  EXPECT_EQ(Val(Cell(ReadVrefDiamond, 0, 4).High), 63u);
  EXPECT_EQ(ReduceMarginsOverRanks(t.get(), table, WriteStrobeTiming, 0, 0x5), StepBadRequest);
}

TEST_F(MarginTableTest, ChannelReductionLandsInLaneZeroAndTheArgumentOrderMatters) {
  for (UINT8 b = 0; b < 9; ++b) Cell(WriteTiming, 2, b) = {150, 150};
  // Lane 6 holds the lone smaller Low, so lane 0 must end at 90 with lanes 1 and 6 unchanged. In
  // this call the rank mask comes before the destination rank.
  Cell(WriteTiming, 2, 6) = {90, 150};
  EXPECT_EQ(ReduceDataMarginsOverRanks(t.get(), table, WriteTiming, 0x4, 2), StepSuccess);
  EXPECT_EQ(Val(Cell(WriteTiming, 2, 0).Low), 90u);
  EXPECT_EQ(Val(Cell(WriteTiming, 2, 0).High), 150u);
  EXPECT_EQ(Val(Cell(WriteTiming, 2, 6).Low), 90u);
  EXPECT_EQ(Val(Cell(WriteTiming, 2, 1).Low), 150u);
  EXPECT_EQ(ReduceDataMarginsOverRanks(t.get(), table, ReceiveEnableOffset, 0x4, 2),
            StepBadRequest);

  // The per-lane reduction takes (dstRank, rankMask): swapping them means another thing.
  TrainingContext u;
  u.SetChannel(1, 0);
  MarginTable* other = &u->Outputs.Margins;
  MarginCellAt(other, 1, 0, 0, 0) = {50, 50};
  MarginCellAt(other, 1, 2, 0, 0) = {30, 30};
  // Rank 2 already holds the smaller 30. Simply copying rank 0, the one rank in the mask, would
  // leave 50.
  ReduceMarginsOverRanks(u.get(), other, ReadTiming, 2, 0x1);
  EXPECT_EQ(Val(MarginCellAt(other, 1, 2, 0, 0).Low), 30u);
  EXPECT_EQ(Val(MarginCellAt(other, 1, 0, 0, 0).Low), 50u);
}

TEST_F(MarginTableTest, CoupledMarginsWidenByHalf) {
  Cell(WriteVrefDiamond, 2, 3) = {55, 10};
  // 55 * 3 / 2 is 82.5, cut to 82.
  RescaleCoupledMargins(t.get(), table, WriteVrefDiamond, 2);
  EXPECT_EQ(Val(Cell(WriteVrefDiamond, 2, 3).Low), 82u);
  EXPECT_EQ(Val(Cell(WriteVrefDiamond, 2, 3).High), 15u);
  RescaleCoupledMargins(t.get(), table, WriteVref, 2);
  EXPECT_EQ(Val(Cell(WriteVrefDiamond, 2, 3).Low), 82u);
}

// Range 1 code c is offset c - 13.
constexpr UINT8 Range1(int offset) {
  return static_cast<UINT8>(offset + 13);
}

TEST_F(MarginTableTest, PerDeviceReferenceShiftsTheMargins) {
  ModeRegisterImage& mr = RankModeRegisters(t.get(), 0, 0);
  mr.MR6 = Range1(1);
  mr.VrefDqPerDevice[0] = Range1(-3);
  mr.VrefDqPerDevice[1] = Range1(4);
  // Device 0 sits 4 steps below the rank's offset 1 and device 1 sits 3 above it, at 10 margin
  // units a step. Low moves with the difference, High against it, and both stop at zero: 20 - 40
  // gives 0 and 60 + 40 gives 100.
  Cell(WriteVref, 0, 0) = {20, 60};
  Cell(WriteVref, 0, 1) = {60, 20};
  AdjustMarginsByVref(t.get(), table, WriteVref, 0x1);
  if (t.NotedNotBuilt("DecodeVrefDqValue")) GTEST_SKIP() << "VrefDQ decoding is not built yet";
  EXPECT_EQ(Val(Cell(WriteVref, 0, 0).Low), 0u);
  EXPECT_EQ(Val(Cell(WriteVref, 0, 0).High), 100u);
  EXPECT_EQ(Val(Cell(WriteVref, 0, 1).Low), 90u);
  EXPECT_EQ(Val(Cell(WriteVref, 0, 1).High), 0u);
}

TEST_F(MarginTableTest, RankReferenceBecomesTheDevicesAverageWithoutControllerAccess) {
  ModeRegisterImage& mr = RankModeRegisters(t.get(), 0, 2);
  mr.MR6 = 0x0855;
  const int offsets[9] = {-5, -4, -3, -2, -1, 0, 1, 2, 2};  // sum -10, average -1
  for (int b = 0; b < 9; ++b) mr.VrefDqPerDevice[b] = Range1(offsets[b]);
  const size_t accesses = t.McAccesses(sim::AccessKind::MmioRead) + t.McWrites();
  EXPECT_EQ(AverageDeviceVrefDq(t.get(), 0x4), StepSuccess);
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioRead) + t.McWrites(), accesses);
  EXPECT_EQ(Val(mr.MR6) & 0xFF80, 0x0800);  // bits above VrefDQ kept
  if (t.NotedNotBuilt("DecodeVrefDqValue")) GTEST_SKIP() << "VrefDQ encoding is not built yet";
  // Offset -1 is code 12, which replaces the low seven bits 0x55.
  EXPECT_EQ(Val(mr.MR6), 0x080C);
}

}  // namespace
