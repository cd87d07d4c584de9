// Whole cold boots of every board with the sense-amplifier calibration, the DIMM date
// rule and the margin report in the step table as the boards' policies enable them.
#include <gtest/gtest.h>

#include <string>

#include "memory/core/step_engine.h"
#include "memory/training/final_margin_check.h"
#include "memory/training/margin_report.h"
#include "memory/training/sense_amp_calibration.h"
#include "memory_run_trace.h"
#include "sim/devices/sense_amps.h"
#include "sim/harness.h"

namespace {

// The outcome and status of the first run of the row whose step is `step`.
bool RowRan(const std::vector<sim::MemoryRunEvent>& events, StepFunction step, uint32_t& status) {
  for (const sim::MemoryRunEvent& e : events) {
    if (e.kind != MemoryRunEventRow || e.a >= kStepTableRows || kStepTable[e.a].Function != step)
      continue;
    if (e.b != StepRowRan) continue;
    status = e.c;
    return true;
  }
  return false;
}

struct BoardRows {
  const char* board;
  bool ddr4;
  bool report;
};

class ReceiverCalibrationBoot : public ::testing::TestWithParam<BoardRows> {};

TEST_P(ReceiverCalibrationBoot, TheStepsRunAndTheBootInstallsMemory) {
  sim::Board board;
  ASSERT_TRUE(sim::FindBoard(GetParam().board, board));
  sim::Harness harness(board);
  const sim::BootResult r = harness.Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  EXPECT_FALSE(harness.core().memoryInstalls.empty());
  const auto& events = harness.memoryRunEvents();
  uint32_t status = 0xFFFF;
  ASSERT_TRUE(RowRan(events, &CalibrateSenseAmpOffsets, status));
  EXPECT_EQ(status, StepSuccess);
  // Two pulses per reference offset (63 of them) and one per receiver setting (15), on
  // each present channel's lane 0.
  EXPECT_GE(harness.platform().senseAmps->pulses, 2u * 63 + 15);
  EXPECT_EQ(harness.platform().senseAmps->shortPulses, 0u);
  EXPECT_EQ(RowRan(events, &ApplyDimmDateWorkaround, status), GetParam().ddr4);
  EXPECT_EQ(RowRan(events, &ReportRankMargins, status), GetParam().report);
  if (GetParam().report) EXPECT_EQ(status, StepSuccess);
}

INSTANTIATE_TEST_SUITE_P(Boards, ReceiverCalibrationBoot,
                         ::testing::Values(BoardRows{"default", true, true},
                                           BoardRows{"one-dimm", true, true},
                                           BoardRows{"ddr3", false, true},
                                           BoardRows{"lpddr3", false, false}),
                         [](const auto& info) {
                           std::string n = info.param.board;
                           for (char& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

}  // namespace
