// simboot prints the margin report of the run per channel, rank and lane, beside the
// simulator's hidden eye of each lane.
#include <gtest/gtest.h>

#include <string>

#include "tests/boot/run_simboot.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SimbootRankMargins, EveryPresentRankAndLaneOfTheDefaultBoardIsShown) {
  std::string out;
  ASSERT_EQ(boottest::RunSimboot("", out), 0) << out;
  const size_t at = out.find("margin report (whole steps");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string report = out.substr(at, out.find("margin search (a figure") - at);
  // Two channels of a dual-rank and a single-rank DIMM: ranks 0, 1 and 2; eight lanes
  // each (the modules carry no ECC lane).
  for (const char* rank : {"channel 0 rank 0:", "channel 0 rank 1:", "channel 0 rank 2:",
                           "channel 1 rank 0:", "channel 1 rank 1:", "channel 1 rank 2:"})
    EXPECT_NE(report.find(rank), std::string::npos) << rank << "\n" << report;
  EXPECT_EQ(report.find("rank 3:"), std::string::npos);
  EXPECT_EQ(Count(report, "    lane "), 6u * 8u);
  EXPECT_NE(report.find("read timing "), std::string::npos);
  EXPECT_NE(report.find("(eye +/-"), std::string::npos);
}

}  // namespace
