// simboot shows, per channel, rank and lane, the read and write settings the run centred
// beside the hidden eye centres of the board, and the margins the run booked.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "tests/boot/run_simboot.h"

namespace {

TEST(SimbootCentring, EveryPresentLaneHasItsLine) {
  std::string out;
  ASSERT_EQ(boottest::RunSimboot("--board ddr3", out), 0) << out;
  const size_t at = out.find("read and write centring: settings applied [hidden eye centre]");
  ASSERT_NE(at, std::string::npos) << out;
  std::istringstream lines(out.substr(at));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);  // column heads
  // The board: one single-rank DIMM per channel, eight lanes.
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (unsigned b = 0; b < 8; ++b) {
      ASSERT_TRUE(std::getline(lines, line));
      std::istringstream fields(line);
      unsigned c = 9, r = 9, l = 9;
      fields >> c >> r >> l;
      EXPECT_EQ(c, ch) << line;
      EXPECT_EQ(r, 0u) << line;
      EXPECT_EQ(l, b) << line;
      // Applied settings with the hidden centres in brackets, then the margins.
      EXPECT_EQ(std::count(line.begin(), line.end(), '['), 4) << line;
      EXPECT_EQ(std::count(line.begin(), line.end(), '/'), 5) << line;
    }
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.find("   0 "), std::string::npos) << "no line past the present lanes: " << line;
}

}  // namespace
