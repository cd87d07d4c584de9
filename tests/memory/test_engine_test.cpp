#include "memory/core/test_engine.h"

#include <gtest/gtest.h>

#include <vector>

#include "memory/core/mc_access.h"
#include "memory/training/margin_param.h"
#include "memory/training/training_registers.h"
#include "tests/memory/packed_value.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;
using memtest::Val;

std::vector<uint64_t> WritesTo(TrainingContext& t, uint32_t offset) {
  std::vector<uint64_t> values;
  for (const auto& r : t.machine().Trace()) {
    if (r.kind == sim::AccessKind::MmioWrite && r.address == t.McBase() + offset) {
      values.push_back(r.value);
    }
  }
  return values;
}

TEST(TestEngineProgramming, CountEncoding) {
  EXPECT_EQ(EncodeTestCount(128, 127, 0x80), 7u);
  EXPECT_EQ(EncodeTestCount(256, 127, 0x80), 8u);
  EXPECT_EQ(EncodeTestCount(100, 127, 0x80), 0xE4u);
  EXPECT_EQ(EncodeTestCount(64, 63, 0x40), 6u);
}

TEST(TestEngineProgramming, LoopCountsAndSubsequenceLimits) {
  TrainingContext t;
  EXPECT_EQ(SetupBasicWriteReadTest(t.get(), 0x1, 10, 0), StepSuccess);
  EXPECT_EQ(t.Peek32(0x49A0), 8u);
  EXPECT_EQ(t.Peek32(0x48A8), 0x10001800u);
  EXPECT_EQ(t.Peek32(0x48AC), 2u);
  EXPECT_EQ(t.Peek32(0x4808) >> 22 & 3, 1u);  // write, then read
  EXPECT_EQ(t.Peek32(0x480C) >> 22 & 3, 0u);
  EXPECT_EQ(t.Peek32(0x4808) & 0xFF, 7u);     // 128 lines as an exponent
  EXPECT_EQ(t.Peek32(0x4332) & 0xFF, 0xFFu);  // every bit counts
  EXPECT_EQ(Val(t->Outputs.TestLoopShift), 3);
  // Channel 1 is outside the mask: its control low dword is cleared and nothing else.
  EXPECT_EQ(t.Peek32(0x48B0), 0u);
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioWrite, 0x49A4), 0u);
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioWrite, 0x4530), 0u);

  SetupBasicWriteReadTest(t.get(), 0x1, 5, 0);
  EXPECT_EQ(t.Peek32(0x49A0), 1u);
  SetupReadTest(t.get(), 0x3);
  EXPECT_EQ(t.Peek32(0x48B0), 0x11001800u);   // the read subsequence only
  EXPECT_EQ(t.Peek64(0x48E0 + 8) >> 48, 1u);  // DDR4 read range ends in bank 1
}

TEST(TestEngineProgramming, AddressRangeRegisterForms) {
  TrainingContext t;
  SetupCmdPatternWriteReadTest(t.get(), 0x2, 10, 0);
  // End (0, 15, 16383, 1023): column 0x3F8, row in bits 24-41, bank 15.
  EXPECT_EQ(t.Peek64(0x48F0), 0x3F8ull | 16383ull << 24 | 15ull << 48);
  // Increments 32 (exponent 5), 3, 3, 0; wraps 1, 1, 73, 53.
  const uint64_t inc = t.Peek64(0x4918);
  EXPECT_EQ(inc >> 32, 5u << 24 | (3u << 12 | 1u << 19) | (3u | 1u << 5) | 1u << 20 | 1u << 6);
  EXPECT_EQ(inc & 0xFFFFFFFF, 1u << 19 | 73u << 20 | 53u << 3);
  EXPECT_EQ(t.Peek32(0x4598), 1u);  // command pattern on
}

TEST(TestEngineProgramming, CommandPatternWithoutVictimCarriesTheSlowWave) {
  TrainingContext t;
  ProgramCmdAddrPattern(t.get(), 0, 7, 8);
  const std::vector<uint64_t> rows = WritesTo(t, 0x41C8);
  ASSERT_EQ(rows.size(), 8u);
  // DDR4: lines 0-16 in place, 17-20 at 24-27, 21-24 at 40-43.
  const uint64_t all = 0x1FFFFull | 0xFull << 24 | 0xFull << 40;
  const int level[8] = {0, 0, 1, 1, 0, 0, 1, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rows[i], level[i] ? all : 0) << i;
}

TEST(TestEngineRun, FirstStepClearsThenLaterStepsAccumulate) {
  TrainingContext t;
  SetupBasicWriteReadTest(t.get(), 0x1, 10, 0);
  SetTestEngineRanks(t.get(), 0, 0x1);
  const UINT8 exponents[4] = {1, 2, 3, 4};
  RunMemoryTest(t.get(), 0x1, 1, exponents, 1, 0);
  EXPECT_EQ(WritesTo(t, 0x4800), (std::vector<uint64_t>{5, 1, 1, 1}));
  EXPECT_EQ(t.io().resets.size(), 4u);
  EXPECT_EQ(t.engine().runs, 4u);
  EXPECT_EQ(t.Peek32(0x49A0), 16u);
  RunMemoryTest(t.get(), 0x1, 0, nullptr, 1, 0);
  EXPECT_EQ(t.engine().runs, 5u);
}

TEST(TestEngineRun, NeverDoneChannelIsReportedFailingAfterTheBound) {
  sim::Board board = memtest::SingleRankBoard();
  board.testEngine.doneNever = true;
  TrainingContext t(board);
  t.PassAtPowerOn(0, 0);
  SetupBasicWriteReadTest(t.get(), 0x3, 10, 0);
  SetTestEngineRanks(t.get(), 0, 0x1);
  t.machine().costs.mmioPs = 100'000'000;  // slow polls: the bound is virtual time
  const uint64_t t0 = t.machine().Clock().NowPs();
  EXPECT_EQ(RunMemoryTest(t.get(), 0x3, 0, nullptr, 1, 0), 0x3);
  EXPECT_GE(t.machine().Clock().NowPs() - t0, kTestRunTimeout * 1'000'000);
}

TEST(TestEngineRun, DoneAfterSomeStatusReads) {
  sim::Board board = memtest::SingleRankBoard();
  board.testEngine.doneAfterReads = 3;
  TrainingContext t(board);
  t.PassAtPowerOn(0, 0);
  SetupBasicWriteReadTest(t.get(), 0x1, 10, 0);
  SetTestEngineRanks(t.get(), 0, 0x1);
  const size_t beforeRun = t.McAccesses(sim::AccessKind::MmioRead, 0x4804);
  EXPECT_EQ(RunMemoryTest(t.get(), 0x1, 0, nullptr, 1, 0), 0);
  // Three reads see the engine busy, the fourth sees it done. (The set-up's short ZQ
  // calibration polls the same status register before the run.)
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioRead, 0x4804) - beforeRun, 4u);
}

TEST(TestEngineRun, TurnaroundStepsRestoreTheRegisterEvenWhenStoppingEarly) {
  TrainingContext t;
  t.PassAtPowerOn(0, 0);
  t.shadow->ChannelBlocks[0].TimingImages[3] = 0x00000404;
  SetupBasicWriteReadTest(t.get(), 0x1, 10, 1);  // stop on the first error
  SetTestEngineRanks(t.get(), 0, 0x1);
  t.eyes().Lane(0, 0, 0).alwaysFail = true;
  EXPECT_EQ(RunMemoryTest(t.get(), 0x1, 15, nullptr, 1, 0), 0x1);
  EXPECT_EQ(t.engine().runs, 1u);
  EXPECT_EQ(WritesTo(t, 0x400C), (std::vector<uint64_t>{0x00000404, 0x00000404}));
}

// ---- the engine's results against the hidden eyes ----

struct EngineResults : ::testing::Test {
  TrainingContext t;
  void SetUp() override {
    t.PassAtPowerOn(0, 0);
    SetupBasicWriteReadTest(t.get(), 0x1, 10, 0);
    SetTestEngineRanks(t.get(), 0, 0x1);
  }
  UINT8 Run() { return RunMemoryTest(t.get(), 0x1, 0, nullptr, 1, 0); }
};

TEST_F(EngineResults, CountersFlagsAndSaturation) {
  t.eyes().Lane(0, 0, 5).alwaysFail = true;
  t.Poke32(0x4360 + 4 * 5, 0x105);
  EXPECT_EQ(Run(), 0x1);
  EXPECT_EQ(t.Peek32(0x4300), 0x7FFFFFu);  // channel total, saturated
  EXPECT_EQ(t.Peek32(0x4314), 0x7FFFFFu);  // lane 5
  EXPECT_EQ(t.Peek32(0x4304), 0u);         // selector off: counts nothing
  for (int read = 0; read < 2; ++read) {   // reading the results changes nothing
    EXPECT_EQ(ReadMcReg32(t.get(), 0x4340), 0u);
    EXPECT_EQ(ReadMcReg32(t.get(), 0x4344), 0x0000FF00u);
    EXPECT_EQ(ReadMcReg32(t.get(), 0x434C), 0x20u);
  }
  WriteMcReg8(t.get(), 0x4800, 4);  // clear only
  EXPECT_EQ(t.Peek32(0x4300), 0u);
  EXPECT_EQ(t.Peek32(0x4344), 0u);
  EXPECT_EQ(t.Peek32(0x4804) & 0x3, 0u);
}

TEST_F(EngineResults, ErrorBitMaskAndStopOnFirstError) {
  t.eyes().Lane(0, 0, 8).alwaysFail = true;
  t.eyes().Lane(0, 0, 2).alwaysFail = true;
  WriteMcReg8(t.get(), 0x4332, 0x0F);
  Run();
  EXPECT_EQ(t.Peek32(0x4348), 0x0Fu);
  EXPECT_EQ(t.Peek32(0x4340), 0x000F0000u);
  EXPECT_EQ(t.Peek32(0x4300), 0x7FFFFFu);
  WriteMcReg32(t.get(), 0x4330, 0xFFFF1001);  // all bits, stop on the first error
  Run();
  EXPECT_EQ(t.Peek32(0x4300), 1u);
  EXPECT_EQ(t.Peek32(0x4340), 0x00010000u);
  EXPECT_EQ(t.Peek32(0x4348), 0u);
  WriteMcReg32(t.get(), 0x4330, 0xFFFF3001);  // stop on the first failing line
  WriteMcReg8(t.get(), 0x4332, 0x0F);
  Run();
  EXPECT_EQ(t.Peek32(0x4300), 8u);  // each failing bit of the line once
  EXPECT_EQ(t.Peek32(0x4340), 0x000F0000u);
  EXPECT_EQ(t.Peek32(0x4348), 0x0Fu);
}

TEST_F(EngineResults, ChannelWithoutRanksTestsNothingAndIsDone) {
  t.eyes().Lane(0, 0, 1).alwaysFail = true;
  SetTestEngineRanks(t.get(), 0, 0x2);  // rank 1 is absent
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(t.Peek32(0x4804) & 0x10000, 0x10000u);
  EXPECT_EQ(t.Peek32(0x434C), 0u);
}

TEST_F(EngineResults, ReadOnlyRunsDependOnlyOnTheReadSide) {
  for (UINT8 b = 0; b < 9; ++b) t.eyes().SetWriteEye(0, 0, b, sim::DataEye{100, 2, 0, 10, 0});
  for (UINT8 b = 0; b < 9; ++b) {
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{0, 10, 0, 20, 0});
    t.eyes().Lane(0, 0, b).rcvEnCentre = 0;
    t.eyes().Lane(0, 0, b).rcvEnHalf = 20;
  }
  EXPECT_EQ(Run(), 0x1);  // the writes miss their eye
  SetupReadTest(t.get(), 0x1);
  SetTestEngineRanks(t.get(), 0, 0x1);
  EXPECT_EQ(Run(), 0);
}

TEST_F(EngineResults, RanksOfTheListAreTestedInOrderWithRepeats) {
  TrainingContext& c = t;
  c.SetChannel(0, 0x5);
  WriteMcReg32(c.get(), 0x4930, 0x202);
  c.mc().Poke(0x48E8, 8, (c.Peek64(0x48E8) & ~(7ull << 56)) | 2ull << 56);
  Run();
  EXPECT_EQ(c.engine().lastRanks[0], (std::vector<unsigned>{2, 0, 2}));
  EXPECT_EQ((c.Peek64(0x48F8) >> 56) & 7, 2u);
}

// End to end: settings through the module's setters, runs through the module's
// engine programming, and a plain scan finds the hidden edges of one lane.
TEST(TrainingChain, ScanFindsTheHiddenReadEdgesOfOneLane) {
  TrainingContext t;
  t.SetChannel(1, 0);
  ChannelOutputRecord& rec = t.Channel(0);
  for (UINT8 b = 0; b < 9; ++b) {
    rec.ReceiveEnableDelay[0][b] = 200;
    rec.ReadStrobeDelayA[0][b] = 30;
    rec.ReadStrobeDelayB[0][b] = 30;
    rec.WriteDqDelay[0][b] = 96;
    rec.WriteDqsDelay[0][b] = 64;
    sim::LaneEye& lane = t.eyes().Lane(0, 0, b);
    lane.rcvEnCentre = 200, lane.rcvEnHalf = 40;
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{30, 10, 0, 30, 0});
    t.eyes().SetWriteEye(0, 0, b, sim::DataEye{32, 10, 0, 30, 0});
    WriteRxRankRegisterAndUpdate(t.get(), 0, 0, b, RxFieldNone, 0);
    WriteTxRankRegisterAndUpdate(t.get(), 0, 0, b, TxFieldNone, 0);
  }
  // Lane 3's read eye is off centre: sampling delays 26..40 pass.
  t.eyes().SetReadEye(0, 0, 3, sim::DataEye{33, 7, 0, 30, 0});
  ASSERT_EQ(SetupBasicWriteReadTest(t.get(), 0x1, 10, 0), StepSuccess);
  ASSERT_EQ(SetTestEngineRanks(t.get(), 0, 0x1), 1);
  WriteMcReg32(t.get(), 0x4360 + 4 * 3, 0x100 | 3);

  int lowest = 99, highest = -99;
  std::vector<UINT32> counts;
  for (INT32 v = -31; v <= 31; ++v) {
    ASSERT_EQ(SetMarginParamOffset(t.get(), ReadTiming, v, 0, 0, 0, 0, 3, 0, 0, 0, 0), StepSuccess);
    const UINT8 errors = RunMemoryTest(t.get(), 0x1, 0, nullptr, 1, 0);
    const UINT32 count = ReadMcReg32(t.get(), 0x430C) & 0x7FFFFF;
    EXPECT_EQ(errors != 0, count != 0) << v;
    counts.push_back(count);
    if (count == 0) lowest = std::min(lowest, v), highest = std::max(highest, v);
  }
  EXPECT_EQ(lowest, -4);
  EXPECT_EQ(highest, 10);
  EXPECT_EQ(counts[-5 + 31], 8 * 4u);  // one step outside: 4 errors on each of 8 bits
  EXPECT_EQ(counts[11 + 31], counts[-5 + 31]);
  EXPECT_EQ(counts[12 + 31], 4 * counts[11 + 31]);
}

}  // namespace
