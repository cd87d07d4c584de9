// The step engine over scripted tables (path, pass, switch, veto, redo, stop) and the
// production table as data, with its placeholders never counted as done.
#include "sim/harness.h"
#include "memory/core/spd_decode.h"
#include "memory/core/step_engine.h"

#include <gtest/gtest.h>

#include "tests/case_names.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "memory/core/capability_steps.h"
#include "memory/core/policy_copy.h"
#include "memory_run_trace.h"
#include "tests/memory/bound_context.h"

namespace {

// Scripted steps: StepAt<N> records its row N and returns what the script says.
struct Script {
  // Filled in step with passOfRun: entry i of one and entry i of the other describe the same call,
  // so tests that clear one and compare both must clear both.
  std::vector<unsigned> ran;
  std::vector<unsigned> passOfRun;
  std::map<unsigned, std::vector<StepStatus>> results;  // consumed front first
  std::map<unsigned, std::function<void(MemoryInitContext*)>> actions;
};
// The step table holds plain function pointers, which carry no state, so the scripted steps reach
// the current test's script through this global. It must be set before a scripted step runs.
Script* gScript = nullptr;

// The call is recorded first, then the row's action runs, then its status is taken. An action
// therefore takes effect before the engine sees the result, and it repeats on every call, while
// each queued status is used once.
template <unsigned N>
StepStatus StepAt(MemoryInitContext* ctx) {
  gScript->ran.push_back(N);
  gScript->passOfRun.push_back(ctx->RegisterShadowPtr->PassIndex);
  if (auto it = gScript->actions.find(N); it != gScript->actions.end()) it->second(ctx);
  // Indexing creates an empty queue for a row with no script, and an empty queue means success. A
  // test therefore lists just the statuses that differ, and a row that runs again after its list
  // is used up succeeds.
  auto& queue = gScript->results[N];
  if (queue.empty()) return StepSuccess;
  const StepStatus s = queue.front();
  queue.erase(queue.begin());
  return s;
}

// Expands the sequence 0, 1, 2 and so on into the addresses of StepAt<0>, StepAt<1>, StepAt<2>, so
// element i records the number i. That is what lets the tests compare recorded numbers with row
// indexes.
template <unsigned... N>
constexpr std::array<StepFunction, sizeof...(N)> MakeSteps(std::integer_sequence<unsigned, N...>) {
  return {&StepAt<N>...};
}
const auto kSteps = MakeSteps(std::make_integer_sequence<unsigned, kStepTableRows>{});

// The production table with scripted functions, optionally without its switches.
std::vector<StepRecord> ScriptedCopy(bool keepSwitches) {
  // Works on a copy, so kStepTable keeps its real functions. Progress codes, run masks and attempt
  // limits stay as in production, which the path and redo tests depend on.
  std::vector<StepRecord> t(kStepTable, kStepTable + kStepTableRows);
  for (unsigned i = 0; i < t.size(); ++i) {
    t[i].Function = kSteps[i];
    if (!keepSwitches) t[i].SwitchIndex = kStepSwitchNone;
  }
  return t;
}

// Ties the global script to the fixture's lifetime: members exist before the constructor body
// stores the pointer, and the destructor clears it so that no later test reaches a dead script.
class StepEngineTest : public ::testing::Test {
 protected:
  StepEngineTest() { gScript = &script; }
  ~StepEngineTest() override { gScript = nullptr; }
  StepStatus Run(const std::vector<StepRecord>& t) {
    return RunStepRecords(b.get(), t.data(), static_cast<UINT32>(t.size()));
  }
  void SetPassMode(UINT8 mode) { b->Inputs.Config.PassMode = mode; }
  memtest::BoundContext b;
  Script script;
};

TEST_F(StepEngineTest, EachBootPathRunsItsRowsInTableOrder) {
  const auto table = ScriptedCopy(false);
  // The lists follow the low four mask bits: 0x01 full, 0x02 fast, 0x04 warm, 0x08 S3 resume. Row
  // 65 has mask 0x27, so it is in the fast and warm lists but not in the S3 one; row 66 has 0x3F
  // and is in all three.
  const std::map<UINT32, std::vector<unsigned>> expected = {
      {FastBoot, {0, 1, 2, 4, 5, 6, 7, 9, 57, 58, 60, 62, 63, 64, 65, 66}},
      {WarmBoot, {1, 2, 4, 5, 6, 7, 57, 59, 60, 63, 64, 65, 66}},
      {S3Resume, {1, 2, 4, 5, 6, 7, 57, 59, 60, 63, 64, 66}},
  };
  for (const auto& [path, rows] : expected) {
    script.ran.clear();
    b->Inputs.BootPath = path;
    EXPECT_EQ(Run(table), StepSuccess);
    EXPECT_EQ(script.ran, rows) << "path " << path;
  }
  script.ran.clear();
  b->Inputs.BootPath = FullBoot;
  Run(table);
  // Rows 0 to 66 make 67, less the six named here gives 61.
  EXPECT_EQ(script.ran.size(), 61u) << "every row but 0, 1, 57, 58, 59 and 60";
  EXPECT_EQ(std::count(script.ran.begin(), script.ran.end(), 3u), 1) << "SPD processing";
}

TEST_F(StepEngineTest, AnUnknownBootPathRunsNoRowAndReportsOne) {
  b->Inputs.BootPath = 7;
  EXPECT_EQ(Run(ScriptedCopy(false)), StepFailed);
  EXPECT_TRUE(script.ran.empty());
}

TEST_F(StepEngineTest, PassModesSelectRowsByTheirPassBits) {
  // All four masks have the full boot bit 0x01 and differ in the pass bits: 0x10 for pass 0 and
  // 0x20 for pass 1. 0x31 has both, 0x21 and 0x11 have one, and 0x01 has neither.
  const std::vector<StepRecord> t = {{kSteps[0], 0xD000, kStepSwitchNone, 0x31, 255},
                                     {kSteps[1], 0xD001, kStepSwitchNone, 0x21, 255},
                                     {kSteps[2], 0xD002, kStepSwitchNone, 0x11, 255},
                                     {kSteps[3], 0xD003, kStepSwitchNone, 0x01, 255}};
  b->Inputs.BootPath = FullBoot;
  struct Case {
    UINT8 mode;
    std::vector<unsigned> rows, passes;
  };
  // A single pass ignores the pass bits and runs as pass 1, so even row 3 with mask 0x01 runs.
  // With two passes, pass 0 takes rows 0 and 2 (0x31, 0x11), then pass 1 takes rows 0 and 1 (0x31,
  // 0x21).
  const Case cases[] = {
      {SinglePass, {0, 1, 2, 3}, {1, 1, 1, 1}},
      {FirstPassOnly, {0, 2}, {0, 0}},
      {SecondPassOnly, {0, 1}, {1, 1}},
      {TwoPasses, {0, 2, 0, 1}, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    // The context and script are shared by the cases, so the records of the previous mode must go
    // before the next run.
    script.ran.clear();
    script.passOfRun.clear();
    SetPassMode(c.mode);
    Run(t);
    EXPECT_EQ(script.ran, c.rows) << "pass mode " << int(c.mode);
    EXPECT_EQ(script.passOfRun, c.passes) << "pass mode " << int(c.mode);
  }
}

struct SkipCase {
  const char* what;
  UINT32 sw;
  UINT32 stepEnables;
  UINT8 extraEnables;
  UINT32 type;
  bool classB;
  UINT32 rate;
  UINT8 passMode;
  UINT32 passIndex;
  bool skips;
};
// The case prints as its description (its fields hold pointers).
inline void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.what; }

class SkipRuleTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipRuleTest, OwnRuleOfTheSwitch) {
  const SkipCase& c = GetParam();
  memtest::BoundContext b;
  SetPolicyCopy32(b.get(), kPolicyStepEnables, c.stepEnables);
  SetPolicyCopy8(b.get(), kPolicyExtraStepEnables, c.extraEnables);
  b->Outputs.MemoryType = c.type;
  // The two class flags are set as opposites, so each case describes a processor of exactly one
  // class.
  b->Inputs.ProcessorClassB = c.classB ? 1 : 0;
  b->Inputs.ProcessorClassA = c.classB ? 0 : 1;
  b->Outputs.DataRate = c.rate;
  b->Inputs.Config.PassMode = c.passMode;
  b->RegisterShadowPtr->PassIndex = c.passIndex;
  EXPECT_EQ(IsStepSkipped(b.get(), c.sw) != 0, c.skips) << c.what;
  // Comparing with a one-element list also shows that the platform is asked once, about this
  // switch, even in the cases where the switch's own rule already skips the step.
  EXPECT_EQ(b.ops().skipQueries, std::vector<uint32_t>{c.sw}) << "the platform is always asked";
}

constexpr UINT32 E(unsigned n) {
  return 1u << n;
}
// Several cases sit on either side of a limit: switch 22 skips at 1867 but not at 2133. Switches
// 60 and 65 depend on the pass mode: 60 is skipped in pass 0 of two, while 65 is skipped unless
// there are two passes.
INSTANTIATE_TEST_SUITE_P(
    Switches, SkipRuleTest,
    ::testing::Values(
        SkipCase{"12: LPDDR3 without E0", 12, 0, 0, Lpddr3, false, 1600, 0, 1, false},
        SkipCase{"12: DDR3 with E0", 12, E(0), 0, Ddr3, false, 1600, 0, 1, false},
        SkipCase{"12: DDR3 without E0", 12, 0, 0, Ddr3, false, 1600, 0, 1, true},
        SkipCase{"12: DDR4 with E0", 12, E(0), 0, Ddr4, false, 1600, 0, 1, true},
        SkipCase{"22: G3, LPDDR3, class A, 2133", 22, 0, 1u << 3, Lpddr3, false, 2133, 0, 1, false},
        SkipCase{"22: G3, LPDDR3 at 1867", 22, 0, 1u << 3, Lpddr3, false, 1867, 0, 1, true},
        SkipCase{"22: G3, LPDDR3, class B at 2400", 22, 0, 1u << 3, Lpddr3, true, 2400, 0, 1, true},
        SkipCase{"40: G0, DDR4, class B", 40, 0, 1u << 0, Ddr4, true, 1600, 0, 1, false},
        SkipCase{"40: class A", 40, 0, 1u << 0, Ddr4, false, 1600, 0, 1, true},
        SkipCase{"40: DDR3", 40, 0, 1u << 0, Ddr3, true, 1600, 0, 1, true},
        SkipCase{"40: G0 clear", 40, 0, 0, Ddr4, true, 1600, 0, 1, true},
        SkipCase{"74: E30, class A", 74, E(30), 0, Ddr4, false, 1600, 0, 1, false},
        SkipCase{"74: class B", 74, E(30), 0, Ddr4, true, 1600, 0, 1, true},
        SkipCase{"74: E30 clear", 74, 0, 0, Ddr4, false, 1600, 0, 1, true},
        SkipCase{"60: single pass", 60, 0, 0, Ddr4, false, 1600, SinglePass, 1, false},
        SkipCase{"60: two passes, pass 1", 60, 0, 0, Ddr4, false, 1600, TwoPasses, 1, false},
        SkipCase{"60: two passes, pass 0", 60, 0, 0, Ddr4, false, 1600, TwoPasses, 0, true},
        SkipCase{"65: two passes, pass 0", 65, 0, 0, Ddr4, false, 1600, TwoPasses, 0, false},
        SkipCase{"65: two passes, pass 1", 65, 0, 0, Ddr4, false, 1600, TwoPasses, 1, false},
        SkipCase{"65: single pass", 65, 0, 0, Ddr4, false, 1600, SinglePass, 1, true},
        SkipCase{"65: first pass only", 65, 0, 0, Ddr4, false, 1600, FirstPassOnly, 0, true},
        SkipCase{"65: second pass only", 65, 0, 0, Ddr4, false, 1600, SecondPassOnly, 1, true},
        SkipCase{"30: E31 never survives the inputs", 30, 0, 0, Ddr4, false, 1600, 0, 1, true},
        SkipCase{"71: no rule", 71, 0, 0, Ddr4, false, 1600, 0, 1, false}),
    testnames::ByWhat());

TEST_F(StepEngineTest, AVetoOfEverySwitchLeavesOnlyTheRowWithoutASwitch) {
  for (uint32_t sw = 0; sw < kStepSwitchNone; ++sw) b.ops().vetoedSwitches.insert(sw);
  b->Inputs.BootPath = FullBoot;
  // The distinctive failure status shows that the result came from row 53. Its table entry holds
  // switch 77, which is outside the vetoed range.
  script.results[53] = {StepCenteringWindowTooSmall};
  EXPECT_EQ(Run(ScriptedCopy(true)), StepCenteringWindowTooSmall);
  EXPECT_EQ(script.ran, std::vector<unsigned>{53});
}

TEST_F(StepEngineTest, VetoAndOwnRuleAreToldApartInTheRunLog) {
  b->Inputs.BootPath = FullBoot;
  b.ops().vetoedSwitches = {7};  // row 6, switch without a rule of its own
  Run(ScriptedCopy(true));
  std::map<uint32_t, uint32_t> outcome;
  for (const auto& e : b.harness.memoryRunEvents()) {
    // For row events, a is the row index and b its outcome. Other kinds are filtered out because
    // their fields need not mean the same.
    if (e.kind == MemoryRunEventRow) outcome[e.a] = e.b;
  }
  EXPECT_EQ(outcome[6], StepRowSkippedVeto);
  EXPECT_EQ(outcome[10], StepRowSkippedSwitch) << "E1 clear";
  // Row 0 has mask 0x32, without the full boot bit, so it is logged as skipped by path and not by
  // switch.
  EXPECT_EQ(outcome[0], StepRowSkippedPath);
  EXPECT_EQ(outcome[5], StepRowRan);
}

TEST_F(StepEngineTest, StopsAtTheFirstFailureAndTheSecondPassOnlyClearsTheOutputs) {
  b->Inputs.BootPath = FullBoot;
  SetPassMode(TwoPasses);
  script.results[20] = {StepCenteringWindowTooSmall};
  // Row 2 runs before the failing row 20 and sets this flag, so finding it 0 after the run proves
  // that the outputs were cleared.
  script.actions[2] = [](MemoryInitContext* ctx) { ctx->Outputs.DramInitDone = 1; };
  EXPECT_EQ(Run(ScriptedCopy(false)), StepCenteringWindowTooSmall);
  EXPECT_EQ(script.ran.back(), 20u);
  EXPECT_TRUE(std::all_of(script.passOfRun.begin(), script.passOfRun.end(), [](unsigned p) {
    return p == 0;
  })) << "pass 1 runs no row";
  EXPECT_EQ(b->Outputs.DramInitDone, 0) << "outputs zeroed after pass 0 whatever the status";
  EXPECT_EQ(b->Outputs.Size, kMemoryOutputsSize);
  // The engine still moved on to pass 1 after the failure, although no row ran in it.
  EXPECT_EQ(b->RegisterShadowPtr->PassIndex, 1u);
}

// Row 49 raises the first target and asks for the pass again.
class RedoTest : public StepEngineTest {
 protected:
  RedoTest() {
    b->Inputs.BootPath = FullBoot;
    // One queued status asks for one redo. The action below has already changed the pass's target
    // table when the engine receives it.
    script.results[49] = {StepRedoPass};
    script.actions[49] = [](MemoryInitContext* ctx) {
      auto* targets = static_cast<TrainingTargetRow*>(ctx->RegisterShadowPtr->TargetTable);
      targets[0].Values[0] = 260;
    };
    script.actions[2] = [this](MemoryInitContext* ctx) {
      // Read as bytes because value 0 starts at offset 1 of the packed row, where a UINT16 is not
      // aligned.
      const auto* raw = static_cast<const UINT8*>(ctx->RegisterShadowPtr->TargetTable);
      UINT16 v = 0;
      std::memcpy(&v, raw + 1, 2);  // row 0, value 0
      targetSeen.push_back(v);
      redoneSeen.push_back(ctx->Outputs.PassRedone);
      ctx->Outputs.DramInitDone = 1;
    };
    script.actions[3] = [this](MemoryInitContext* ctx) {
      dramInitSeen.push_back(ctx->Outputs.DramInitDone);
    };
  }
  std::vector<UINT16> targetSeen;
  std::vector<UINT8> redoneSeen, dramInitSeen;
};

TEST_F(RedoTest, RedoesThePassOnceFromClearedOutputsWithTheRaisedTargets) {
  EXPECT_EQ(Run(ScriptedCopy(false)), StepSuccess);
  // Row 49 has attempt limit 1, so the redone pass leaves it out, while row 2 runs in both
  // attempts and sees 240, then the raised 260.
  EXPECT_EQ(std::count(script.ran.begin(), script.ran.end(), 49u), 1) << "attempt limit 1";
  EXPECT_EQ(std::count(script.ran.begin(), script.ran.end(), 2u), 2);
  EXPECT_EQ(targetSeen, (std::vector<UINT16>{240, 260}));
  EXPECT_EQ(redoneSeen, (std::vector<UINT8>{0, 1}));
  EXPECT_EQ(dramInitSeen, (std::vector<UINT8>{1, 1}));
  EXPECT_EQ(b->Outputs.PassRedone, 1);
  EXPECT_EQ(b->Inputs.StepRetryCounter, 1);
  EXPECT_EQ(b->RegisterShadowPtr->TargetTable, nullptr) << "the pass copy is gone with the run";
}

TEST_F(RedoTest, TheSecondOfTwoPassesStartsFromTheTableAgain) {
  SetPassMode(TwoPasses);
  Run(ScriptedCopy(false));
  // Pass 0 sees 240 and, when redone, 260. Pass 1 sees 240 again, so raised targets last through a
  // redo but not into the next pass.
  EXPECT_EQ(targetSeen, (std::vector<UINT16>{240, 260, 240}));
}

TEST_F(StepEngineTest, ATwiceRequestedRedoEndsThePassAndTheNextPassStillRuns) {
  b->Inputs.BootPath = FullBoot;
  SetPassMode(TwoPasses);
  std::vector<StepRecord> t = {{kSteps[0], 0xD000, kStepSwitchNone, 0x31, 255},
                               {kSteps[1], 0xD001, kStepSwitchNone, 0x11, 255}};
  script.results[1] = {StepRedoPass, StepRedoPass};
  EXPECT_EQ(Run(t), StepSuccess);
  // Pass 0 runs rows 0 and 1, is redone, and ends when row 1 asks again. Pass 1 then runs row 0
  // alone, since mask 0x11 lacks the pass 1 bit. Row 1's limit of 255 is what lets it run twice.
  EXPECT_EQ(script.ran, (std::vector<unsigned>{0, 1, 0, 1, 0}));
  EXPECT_EQ(script.passOfRun.back(), 1u);
}

// ---- the production table ----

TEST(StepTable, RowsAsTheTableHoldsThem) {
  struct Row {
    unsigned index;
    UINT16 code;
    UINT32 sw;
    UINT8 mask, limit;
  };
  const Row rows[] = {{0, 0xDD1B, 0, 0x32, 255},   {3, 0xDD20, 3, 0x31, 255},
                      {19, 0xDD11, 22, 0x31, 255}, {27, 0xDD3A, 41, 0x31, 255},
                      {49, 0xDD58, 74, 0x31, 1},   {53, 0xDD48, 77, 0x31, 255},
                      {58, 0xDD26, 9, 0x32, 255},  {61, 0xDD5B, 59, 0x21, 255},
                      {65, 0xDD60, 58, 0x27, 255}, {66, 0xDD5D, 67, 0x3F, 255}};
  for (const Row& r : rows) {
    const StepRecord& s = kStepTable[r.index];
    EXPECT_EQ(s.ProgressCode, r.code) << r.index;
    EXPECT_EQ(s.SwitchIndex, r.sw) << r.index;
    EXPECT_EQ(s.RunMask, r.mask) << r.index;
    EXPECT_EQ(s.AttemptLimit, r.limit) << r.index;
  }
  EXPECT_EQ(kStepTable[2].Function, &ReconcileMailboxSettings);
  EXPECT_EQ(kStepTable[54].Function, &ConfigureRowHammerMitigation);
  // Rows 24 and 27 share one function, as do rows 8 and 58, so a change to either function affects
  // two places in the table.
  EXPECT_EQ(kStepTable[24].Function, kStepTable[27].Function);
  EXPECT_EQ(kStepTable[8].Function, kStepTable[58].Function);
  // One leading byte, then three little-endian 16-bit values: 240, 64 and 90. The 240 is the
  // starting target the redo tests expect to see.
  const UINT8 firstTarget[] = {1, 240, 0, 64, 1, 90, 0};
  EXPECT_EQ(std::memcmp(&kTrainingTargetTable[0], firstTarget, 7), 0);
}

}  // namespace
