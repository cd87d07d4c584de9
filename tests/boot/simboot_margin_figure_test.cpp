// simboot ends a boot of the default board with the margin-search figure: runs,
// register accesses and modelled time of each search, as the simulator counted them.
#include <gtest/gtest.h>

#include <string>

#include "tests/boot/run_simboot.h"

namespace {

TEST(SimbootMarginFigure, DefaultBoardPrintsTheCostOfEachSearch) {
  std::string out;
  ASSERT_EQ(boottest::RunSimboot("", out), 0) << out;
  const size_t at = out.find("margin search (a figure for comparison)");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string figure = out.substr(at);
  EXPECT_NE(figure.find("ReadTiming  rank 0, channels 0x3: "), std::string::npos) << figure;
  EXPECT_NE(figure.find("WriteTiming rank 0, channels 0x3: "), std::string::npos) << figure;
  EXPECT_NE(figure.find("test-engine runs"), std::string::npos);
  EXPECT_NE(figure.find("us modelled"), std::string::npos);
}

}  // namespace
