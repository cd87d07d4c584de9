// The write-leveling window bookkeeping and the x16 odd-lane rule, worked by hand from
// sweeps over 128..254 in steps of 2.
#include "memory/training/write_leveling.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

WriteLevelingRun Sweep(const std::function<bool(INT32)>& passes) {
  WriteLevelingRun run{};
  for (INT32 x = kWriteLevelingFirstPoint; x <= kWriteLevelingLastPoint; x += kWriteLevelingStep)
    TrackWriteLevelingPoint(run, x, passes(x));
  return run;
}

TEST(WriteLevelingWindow, TheWidestHighRunWinsAndARunAtTheEndJoinsTheFirst) {
  struct Row {
    const char* what;
    std::function<bool(INT32)> passes;
    INT32 start, end;
  } rows[] = {
      // 128..140 and 240..254: the second continues into the first, one clock on.
      {"wrapping", [](INT32 x) { return x <= 140 || x >= 240; }, 240, 268},
      {"one window", [](INT32 x) { return x >= 150 && x <= 212; }, 150, 212},
      // Two windows of width 20: the first one found stays.
      {"tie", [](INT32 x) { return (x >= 130 && x <= 150) || (x >= 200 && x <= 220); }, 130, 150},
      {"never", [](INT32) { return false; }, -2, -2},
      // A run up to 254 without the first point passing does not wrap.
      {"to the end", [](INT32 x) { return x >= 200; }, 200, 254},
  };
  for (const Row& row : rows) {
    const WriteLevelingRun run = Sweep(row.passes);
    EXPECT_EQ(run.bestStart, row.start) << row.what;
    EXPECT_EQ(run.bestEnd, row.end) << row.what;
  }
}

// The odd lane of an x16 device stays within a clock of the even lane's strobe (its
// start + 64); the strobe is then start + 64.
TEST(WriteLevelingWindow, AnOddX16LaneIsHeldNearItsEvenLane) {
  struct Row {
    INT32 odd, even, dqs;
  } rows[] = {
      {140, 200, 332},  // 140 < 264 - 64: one clock later
      {200, -2, 136},   // 200 - 62 > 64: one clock earlier
      {230, 200, 294},  // within reach: unchanged
  };
  for (const Row& row : rows) EXPECT_EQ(HoldOddLaneStart(row.odd, row.even) + 64, row.dqs);
}

}  // namespace
