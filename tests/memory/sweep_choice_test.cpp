// The scoring and filters of the sweep engine, on grids worked by hand.
#include "memory/training/sweep_choice.h"

#include <gtest/gtest.h>

#include <vector>

#include "memory/training/io_param.h"
#include "memory/training/margin_param.h"
#include "memory/training/training_targets.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

// GoogleTest builds a new fixture for each test, so tests start from zeroed rows, weights and
// targets. Within one test these persist from one Choose call to the next.
struct ChoiceFixture : ::testing::Test {
  TrainingContext t;
  SweepRows rows{};
  PointChoice choice{};
  UINT8 weights[kSweepRows] = {};
  UINT16 targets[kSweepRows] = {};
  // Overwrites only the first v.size() points of row m. Later points keep their old values, so a
  // shorter row needs a matching count in Choose.
  void Row(UINT32 m, const std::vector<UINT16>& v) {
    for (UINT32 j = 0; j < v.size(); ++j) rows[m][j] = v[j];
  }
  // The defaults turn the extras off: no shift, a window of one point, end points kept, no capping
  // and scoring mode 0. The full result stays in choice for closer checks.
  UINT32 Choose(UINT32 count, UINT8 selector, INT16 shift = 0, UINT32 window = 1,
                UINT8 keepFirst = 1, const UINT8* saturate = nullptr, UINT8 mode = 0) {
    ChooseBestPoint(t.get(), choice, rows, kSweepMaxPoints, count, weights, saturate, window,
                    keepFirst, targets, selector, shift, mode);
    // The sum is the point after the shift. choice.Shift is read back rather than the argument
    // because a requested shift may be cut short.
    return static_cast<UINT32>(choice.BestPoint + choice.Shift);
  }
};

// One row, weight 1: merit = value + value (the product over no other row is 1).
TEST_F(ChoiceFixture, OneRowSelectorAndShift) {
  Row(0, {50, 120, 130, 90});
  weights[0] = 1, targets[0] = 100;
  EXPECT_EQ(Choose(4, kSweepNoSelector), 2u);
  EXPECT_EQ(choice.Merit[0], 100u);
  EXPECT_EQ(choice.Merit[1], 240u);
  EXPECT_EQ(choice.Merit[2], 260u);
  EXPECT_EQ(choice.Merit[3], 180u);
  EXPECT_EQ(choice.BestMerit, 260u);
  // The selector is a percentage of the best merit: 92 misses 95 but reaches 90. Shifts stop
  // before a point at or below 234: -1 reaches point 1 (240), -2 gets no further because point 0
  // has 100, and 9 is blocked at once by point 3.
  struct Row {
    UINT8 selector;
    INT16 shift;
    UINT32 point;
  } cases[] = {
      {95, 0, 2}, {90, 0, 1},             // 240 x 100 / 260 = 92
      {100, 1, 2},                        // 180 is not above 260 x 0.9 = 234
      {100, -1, 1}, {100, -2, 1}, {100, 9, 2},
  };
  for (const Row& c : cases) {
    EXPECT_EQ(Choose(4, c.selector, c.shift), c.point) << int(c.selector) << " " << c.shift;
  }
}

// Margin and power rows: merit = m x 200 + p x 130 + min(m, p)^2.
TEST_F(ChoiceFixture, PowerRowPicksTheLowestPowerAmongPassingPoints) {
  Row(0, {130, 110, 125, 60});
  Row(1, {100, 200, 150, 180});
  weights[0] = weights[1] = 1;
  // A target of 0 means row 1 can fail no point, so passing depends on row 0 alone: 130, 110 and
  // 125 reach 100, while 60 does not.
  targets[0] = 100, targets[1] = 0;
  // Selector 1 names the row to maximize among the passing points. A larger value there stands for
  // lower power, so 200 at point 1 wins.
  EXPECT_EQ(Choose(4, 1), 1u);
  EXPECT_EQ(Choose(4, kSweepNoSelector), 2u) << "60125 beats 60100";
  EXPECT_EQ(choice.Merit[1], 60100u);
  EXPECT_EQ(Choose(4, 0), 0u) << "selector 0 keeps the first passing point";
  Row(0, {90, 80, 95, 60});  // nothing passes: the highest merit
  // Row 0's maximum is now 95, which gives merits 35600, 41400, 42275 and 32700. Point 2 wins
  // although point 1 still leads the power row.
  EXPECT_EQ(Choose(4, 1), 2u);
}

TEST_F(ChoiceFixture, EqualMeritsKeepTheEarlierPointAndWindowsAverage) {
  Row(0, {10, 80, 80, 10, 10});
  weights[0] = 1, targets[0] = 50;
  EXPECT_EQ(Choose(5, kSweepNoSelector), 1u);
  // Window 3: sums 100, 170, 170, 100, 30; averages truncate.
  Choose(5, kSweepNoSelector, 0, 3);
  // At the ends the window repeats the edge value and still divides by 3: (10 + 10 + 80) / 3 = 33.
  EXPECT_EQ(choice.Average[0][0], 33);
  EXPECT_EQ(choice.Average[0][1], 56);
  EXPECT_EQ(choice.Average[0][4], 10);
  // Points 1 and 2 both average 56, so the tie rule holds for averaged values too.
  EXPECT_EQ(choice.BestPoint, 1);
  // Without keep-first the end points are left out.
  Row(0, {200, 10, 10, 10, 10});
  // Point 0 would average 410 / 3 = 136 and win. With it left out, point 1 wins on 220 / 3 = 73.
  EXPECT_EQ(Choose(5, kSweepNoSelector, 0, 3, 0), 1u);
  // An earlier call scored this point above zero, so the 0 also shows that no stale merit is left
  // behind.
  EXPECT_EQ(choice.Merit[0], 0u);
}

TEST_F(ChoiceFixture, SaturationCapsAtTheTarget) {
  Row(0, {300, 150, 100});
  Row(1, {100, 140, 200});
  weights[0] = weights[1] = 1;
  targets[0] = 150, targets[1] = 100;
  // Only row 0 is capped. Row 1 keeps 140 and 200 although its target is 100, and the merits
  // become 55000, 70600 and 60000.
  const UINT8 saturate[kSweepRows] = {1, 0, 0, 0, 0};
  // Capped: margins 150, 150, 100 -> merits 150 x 200 + p x 150 + min^2.
  EXPECT_EQ(Choose(3, kSweepNoSelector, 0, 1, 1, saturate), 1u);
  // Average holds the capped value, not the measured 300.
  EXPECT_EQ(choice.Average[0][0], 150);
  EXPECT_EQ(Choose(3, kSweepNoSelector), 0u) << "uncapped, the 300 wins";
}

// Values near the 64-bit limit are scaled down, not wrapped: the larger row still wins.
TEST_F(ChoiceFixture, LargeRowsStayOrdered) {
  for (UINT32 m = 0; m < 5; ++m) {
    weights[m] = 255;
    targets[m] = 1;
    // Five factors of 65000 alone give about 1.2 x 10^24, far beyond 64 bits. 64000 and 65000
    // differ by under 2 percent, so the scaling must also keep enough precision to separate them.
    Row(m, {60000, 65000, 64000});
  }
  EXPECT_EQ(Choose(3, kSweepNoSelector), 1u);
  EXPECT_GT(choice.Merit[1], choice.Merit[2]);
  EXPECT_GT(choice.Merit[2], choice.Merit[0]);
}

TEST_F(ChoiceFixture, PiecewiseScoreOnDdr4) {
  t->Outputs.MemoryType = Ddr4;
  Row(0, {100, 200, 400});  // t = 500, 1000, 2000: scores 150, 775, 1650
  Row(1, {400, 100, 100});  // t = 2000, 500, 500: 1650, 150, 150
  weights[0] = weights[1] = 1;
  targets[0] = targets[1] = 200;
  // The last argument selects the piecewise score, where t = value x 1000 / target. The merit is
  // the plain sum of the row scores, such as 150 + 1650 = 1800 at point 0.
  Choose(3, kSweepNoSelector, 0, 1, 1, nullptr, 1);
  EXPECT_EQ(choice.Merit[0], 1800u);
  EXPECT_EQ(choice.Merit[1], 925u);
  EXPECT_EQ(choice.Merit[2], 1800u);
  // Points 0 and 2 tie at 1800, and the earlier one wins in this mode as well.
  EXPECT_EQ(choice.BestPoint, 0);
}

TEST(SmoothGrid3x3, CentreWeights) {
  std::vector<UINT16> hole(9, 9);
  hole[4] = 0;
  SmoothGrid3x3(9, 3, hole.data(), 1);
  // Repeating the edges still counts the centre once in every 3 x 3 window, so each sum is 72.
  // Sums must use the unsmoothed values: reusing the first result, 8, would make the second point
  // 70 / 9 = 7.
  EXPECT_EQ(hole, std::vector<UINT16>(9, 8));
  std::vector<UINT16> ramp = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  std::vector<UINT16> copy = ramp;
  SmoothGrid3x3(9, 3, ramp.data(), 1);
  EXPECT_EQ(ramp, (std::vector<UINT16>{23, 30, 36, 43, 50, 56, 63, 70, 76}));
  SmoothGrid3x3(9, 3, copy.data(), 0);
  // Weight 0 drops one copy of the point and divides by 8, but copies repeated at an edge still
  // count: the first corner goes from 210 / 9 = 23 to 200 / 8 = 25.
  EXPECT_EQ(copy, (std::vector<UINT16>{25, 31, 37, 43, 50, 56, 62, 68, 75}));
  std::vector<UINT16> one = {77};
  // A grid smaller than its column count is allowed: all nine places fall back to the single
  // point.
  SmoothGrid3x3(1, 4, one.data(), 1);
  EXPECT_EQ(one[0], 77);
  // A short last row: the missing positions take the row above.
  std::vector<UINT16> shortRow = {0, 0, 0, 90};
  // The last point becomes 360 / 9 = 40. Repeating column 0 for the missing place would give 60
  // instead.
  SmoothGrid3x3(4, 3, shortRow.data(), 1);
  // Rows 0, 1, 1 and columns 0, 0, 1: the row-1 column-1 place is (0, 1).
  EXPECT_EQ(shortRow[3], (90 + 90 + 0) * 2 / 9);
}

TEST(FillHolesAndPenalizeSlope, FillsThenPenalizes) {
  SweepRows rows{};
  const UINT16 grid[6] = {0, 30, 0, 10, 0, 10};
  for (UINT32 j = 0; j < 6; ++j) rows[2][j] = grid[j];
  // Filling with the mean of the measured side neighbours gives 20, 30, 20, 10, 16, 10. Each point
  // then loses its largest drop to a side neighbour, for example 30 - (30 - 16) = 16.
  FillHolesAndPenalizeSlope(rows, 2, 6, 3, kEveryZeroIsAHole);
  const UINT16 expected[6] = {10, 16, 10, 10, 10, 10};
  for (UINT32 j = 0; j < 6; ++j) EXPECT_EQ(rows[2][j], expected[j]) << j;
}

// With the checkerboard's parity given, a measured point that failed (0) stays 0.
TEST(FillHolesAndPenalizeSlope, AMeasuredFailureIsNoHole) {
  SweepRows rows{};
  // 2 x 3, CheckerboardOdd: points with even column + row are holes (0, 2, 4).
  const UINT16 grid[6] = {0, 0, 0, 40, 0, 40};
  for (UINT32 j = 0; j < 6; ++j) rows[0][j] = grid[j];
  FillHolesAndPenalizeSlope(rows, 0, 6, 3, 0);
  EXPECT_EQ(rows[0][1], 0) << "measured and failed";
  // The fill gives 80 / 3 = 26, and the drop to the measured 0 above it is also 26, which leaves
  // nothing.
  EXPECT_EQ(rows[0][4], 0) << "filled from 0, 40, 40, then penalized by its slope";
}

TEST(NormalizeMarginGrid, LowestPowerScoresTheAverageBestMargin) {
  SweepRows rows{};
  rows[0][0] = 200, rows[0][1] = 150;
  rows[1][0] = 50, rows[1][1] = 100;
  // The last argument is the index of the power row, and the rows before it are margins. Power
  // goes in as a cost and comes out as a score: twice the lowest power gets half of 200.
  NormalizeMarginGrid(rows, 2, 1);
  EXPECT_EQ(rows[1][0], 200);
  EXPECT_EQ(rows[1][1], 100);
  rows[1][0] = rows[1][1] = 70;
  NormalizeMarginGrid(rows, 2, 1);
  // Equal power at both points gives no preference, so the score is 0 rather than the full margin.
  EXPECT_EQ(rows[1][0], 0);
  rows[0][0] = 9;
  NormalizeMarginGrid(rows, 2, 0);  // no margin row: nothing to normalize against
  EXPECT_EQ(rows[0][0], 9);
}

TEST(MapSweepIndex, Modes) {
  INT8 v[2];
  const INT8 low[2] = {-2, 4};
  const UINT8 ranges[2] = {5, 3};
  // A return of 0 means the index is to be measured and 1 that it is skipped. Index 0 yields the
  // special value -17 here, while index 3 follows the usual low + index = -2 + 3 = 1.
  EXPECT_EQ(MapSweepIndex(v, 1, SlewOffFirst, 0, low, ranges), 0);
  EXPECT_EQ(v[0], -17);
  MapSweepIndex(v, 1, SlewOffFirst, 3, low, ranges);
  EXPECT_EQ(v[0], 1);
  // Descending starts from the top of the range: -2 + 5 - 1 = 2.
  MapSweepIndex(v, 1, Descending, 0, low, ranges);
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(MapSweepIndex(v, 1, EvenIndexOnly, 3, low, ranges), 1);
  EXPECT_EQ(MapSweepIndex(v, 1, EvenIndexOnly, 4, low, ranges), 0);
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(MapSweepIndex(v, 1, CheckerboardOdd, 3, low, ranges), 0) << "one parameter: all";
  const UINT8 r3[2] = {3, 4};
  // With three columns, index 7 is column 1 of row 2. The sum 3 is odd, so the odd checkerboard
  // measures it and the even one skips it.
  EXPECT_EQ(MapSweepIndex(v, 2, CheckerboardOdd, 7, low, r3), 0);
  EXPECT_EQ(v[0], -1);  // column 1
  EXPECT_EQ(v[1], 6);   // row 2
  EXPECT_EQ(MapSweepIndex(v, 2, CheckerboardEven, 7, low, r3), 1);
  EXPECT_EQ(MapSweepIndex(v, 2, FullGrid, 7, low, r3), 0);
}

TEST(GetSweepLimit, PairsByRateAndClass) {
  TrainingContext t;
  // Some rows differ in a single input: at 1600 class B narrows DqOdtUpDown from -15..15 to
  // -5..10, and at 2133 the memory type alone moves the DqDriveUpDown limits.
  struct Row {
    UINT32 rate, type;
    UINT8 classA, classB, param;
    INT8 low, high;
  } rows[] = {
      {1333, Ddr4, 0, 1, DqDriveUpDown, -11, 0},
      {1600, Ddr4, 0, 1, DqOdtUpDown, -5, 10},
      {1600, Ddr4, 0, 0, DqOdtUpDown, -15, 15},
      {2133, Lpddr3, 1, 0, DqDriveUpDown, -9, 9},
      {2133, Ddr4, 1, 0, DqDriveUpDown, -13, 2},
      {1867, Ddr4, 0, 0, TxRankEqualization, 5, 10},
      {1867, Ddr4, 0, 0, DimmRttNom, 0, 0},
  };
  for (const Row& r : rows) {
    // One context serves the whole table, so the rate, type and both class flags are rewritten for
    // every row.
    t->Outputs.DataRate = r.rate;
    t->Outputs.MemoryType = r.type;
    t->Inputs.ProcessorClassA = r.classA;
    t->Inputs.ProcessorClassB = r.classB;
    EXPECT_EQ(GetSweepLimit(t.get(), r.param, 0), r.low) << r.rate << " " << int(r.param);
    EXPECT_EQ(GetSweepLimit(t.get(), r.param, 1), r.high) << r.rate << " " << int(r.param);
  }
}

TEST(GetTrainingTargetValue, AdditionsAndScaling) {
  TrainingContext t;
  // Neighbouring rows isolate the adjustments: class B raises ReadTiming column 1 from 320 to 440.
  // Parameter 0 yields 0.
  struct Row {
    UINT32 type, rate;
    UINT8 classB, rawCard5, param, column;
    UINT16 value;
  } rows[] = {
      {Ddr4, 2400, 0, 0, WriteVref, 0, 224}, {Ddr4, 2400, 0, 0, WriteVref, 1, 272},
      {Ddr4, 2400, 0, 0, WriteVref, 2, 68},  {Ddr4, 1600, 0, 0, ReadTiming, 1, 320},
      {Ddr4, 1600, 1, 0, ReadTiming, 1, 440}, {Ddr4, 1600, 1, 0, ReadTiming, 0, 240},
      {Ddr3, 1600, 0, 1, WriteVref, 0, 500},  {Ddr3, 1600, 0, 1, WriteVref, 2, 170},
      {Ddr3, 2133, 0, 0, WriteVref, 1, 680},  {Ddr4, 1600, 0, 0, 0, 0, 0},
      {Ddr4, 1600, 0, 0, CommandTiming, 0, 1300},
  };
  for (const Row& r : rows) {
    t->Outputs.MemoryType = r.type;
    t->Outputs.DataRate = r.rate;
    t->Inputs.ProcessorClassB = r.classB;
    DimmOutputRecord& d = t.Channel(0).Dimms[0];
    d.Status = StatusPresent;
    // The raw card is set back to 1 for ordinary rows, otherwise the 5 from the Ddr3 rows would
    // carry over into those after them.
    d.RawCard = r.rawCard5 ? 5 : 1;
    EXPECT_EQ(GetTrainingTargetValue(t.get(), r.param, r.column), r.value)
        << r.type << " " << r.rate << " " << int(r.param) << " col " << int(r.column);
  }
}

}  // namespace
