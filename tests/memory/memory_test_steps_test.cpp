/*
 * Runs the built-in memory tests against a simulated test engine: the rank geometry check, the
 * bare run-and-wait routine and the scrub that zeroes memory. The fixture describes one good rank
 * per channel, and a test then breaks the geometry, silences a rank or keeps the engine from
 * finishing. Results are read from the step status, from output fields such as GeometryError, and
 * from the register trace, which also shows values that were written and later restored.
 */
#include "memory/core/memory_test_steps.h"

#include <gtest/gtest.h>

#include <vector>

#include "memory/core/mc_access.h"
#include "memory/training/training_registers.h"
#include "tests/memory/packed_value.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;
using memtest::Val;

// Ranks 0 of both channels: x8 DDR4 dies of 1024 columns, 65536 rows, 4 x 4 banks.
struct MemoryTestFixture : TrainingContext {
  // The defaults agree with each other: 65536 rows x 1024 columns x 16 banks x 8 bits is 8 Gb per
  // die, which is density code 5 in the geometry test. Changing one field alone makes the geometry
  // inconsistent.
  explicit MemoryTestFixture(UINT8 densityCode = 5) {
    for (UINT8 ch = 0; ch < 2; ++ch) {
      SetChannel(ch, 0x1);
      DimmOutputRecord& d = Channel(ch).Dimms[0];
      d.Status = StatusPresent;
      d.Columns = 1024;
      d.Rows = 65536;
      d.DeviceWidth = 8;
      d.BankGroups = 4;
      d.BanksPerGroup = 4;
      d.DensityCode = densityCode;
      d.Ranks = 1;
      d.CapacityMb = 8192;
      PassAtPowerOn(ch, 0);
      // Every DQ bit counts, as the training's tests leave the error mask.
      mc().Poke(0x4332 + 0x400 * ch, 1, 0xFF);
    }
    ctx->Outputs.RanksPresentMask = 0x1;
    ctx->Outputs.ChannelsPresentMask = 0x3;
  }
  // The rank answers nothing the engine expects.
  void FailRank(UINT8 ch, UINT8 r) { engine().ranksPresent[ch] &= static_cast<uint8_t>(~(1u << r)); }
  // Returns the values in trace order. Only writes that start exactly at the offset count, so a
  // 64-bit write appears once, under its lower address.
  std::vector<uint64_t> WritesTo(uint32_t offset) {
    std::vector<uint64_t> values;
    for (const auto& r : machine().Trace()) {
      if (r.kind == sim::AccessKind::MmioWrite && r.address == McBase() + offset) {
        values.push_back(r.value);
      }
    }
    return values;
  }
};

TEST(RankGeometry, ConsistentGeometryRunsOneRankTest) {
  MemoryTestFixture f(5);
  EXPECT_EQ(CheckRankGeometryAndTest(f.get()), StepSuccess);
  EXPECT_EQ(Val(f->Outputs.GeometryError), 0u);
  // One engine run covers both channels.
  EXPECT_EQ(f.engine().runs, 1u);
  EXPECT_EQ(f.Peek32(0x4808), 0x00400008u);
  EXPECT_EQ(f.Peek32(0x480C), 0x08000008u);
}

// A mismatch is recorded in GeometryError while the step still succeeds. Doubling the rows to
// 131072 gives a 16 Gb address space, which is what the 12 Gb code 8 needs.
TEST(RankGeometry, MismatchSkipsTheTestAndIsRecorded) {
  struct Case {
    UINT8 code;
    UINT32 rows;
    bool consistent;
  } cases[] = {
      {4, 65536, false},   // SPD claims 4 Gb for an 8 Gb geometry
      {5, 65536, true},
      {8, 131072, true},   // 12 Gb die: addressed as 16 Gb
      {8, 65536, false},   // 12 Gb die with an 8 Gb address space
      {13, 65536, false},  // no such density code
  };
  for (const Case& c : cases) {
    MemoryTestFixture f(c.code);
    for (UINT8 ch = 0; ch < 2; ++ch) f.Channel(ch).Dimms[0].Rows = c.rows;
    EXPECT_EQ(CheckRankGeometryAndTest(f.get()), StepSuccess) << int(c.code);
    EXPECT_EQ(Val(f->Outputs.GeometryError), c.consistent ? 0u : 1u) << int(c.code);
    if (!c.consistent) {
      // 0x4800 is the register that starts the engine, so no write to it means no test ran.
      EXPECT_EQ(f.McAccesses(sim::AccessKind::MmioWrite, 0x4800), 0u) << int(c.code);
    }
  }
}

TEST(RankGeometry, EccIsOffDuringTheTestAndRestoredAfter) {
  MemoryTestFixture f;
  f->Outputs.EccEnabled = 1;
  f.Poke32(0x5004, 0x00003011);
  f.Poke32(0x5008, 0x00003011);
  CheckRankGeometryAndTest(f.get());
  // A final read would show only the restored value. The trace shows both writes: bits 13:12
  // cleared for the test, then the old value put back.
  const std::vector<uint64_t> ecc = f.WritesTo(0x5004);
  ASSERT_EQ(ecc.size(), 2u);
  EXPECT_EQ(ecc[0], 0x00000011u);
  EXPECT_EQ(ecc[1], 0x00003011u);
  EXPECT_EQ(f.Peek32(0x48A8), 0x3000u);
  EXPECT_EQ(f.Peek32(0x48B0), 0x3000u);
  // The settle wait passes time with reads of the bit-error register.
  EXPECT_GE(f.McAccesses(sim::AccessKind::MmioRead, 0x4340), 48u);
}

TEST(RankGeometry, FailingRankTestIsRecordedNotFatal) {
  MemoryTestFixture f;
  f.FailRank(1, 0);
  EXPECT_EQ(CheckRankGeometryAndTest(f.get()), StepSuccess);
  EXPECT_EQ(Val(f->Outputs.GeometryError), 1u);
}

// An engine error outranks a timeout, as the fourth case shows, and an error on a channel outside
// chMask is ignored: mask 2 leaves out the failing channel 0.
TEST(RunTestAndWait, Outcomes) {
  struct Case {
    const char* name;
    bool failCh0;
    bool neverDone;
    UINT8 chMask;
    StepStatus expected;
  } cases[] = {
      {"done, no error", false, false, 3, StepSuccess},
      {"error of a masked channel", true, false, 3, StepTestEngineError},
      {"never done", false, true, 3, StepTimeout},
      {"error and never done", true, true, 3, StepTestEngineError},
      {"error outside the mask", true, false, 2, StepSuccess},
  };
  for (const Case& c : cases) {
    MemoryTestFixture f;
    if (c.failCh0) f.FailRank(0, 0);
    f.engine().settings.doneNever = c.neverDone;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      SetTestEngineRanks(f.get(), ch, 1);
      f.Poke32(0x48A8 + 8 * ch, 0x1800);
    }
    // Cleared after the setup, so the single start write counted below belongs to RunTestAndWait.
    f.machine().ClearTrace();
    const size_t before = f.TimeStampCalls();
    const uint64_t t0 = f.ops().ReadTimeStamp();
    EXPECT_EQ(RunTestAndWait(f.get(), c.chMask), c.expected) << c.name;
    EXPECT_EQ(f.WritesTo(0x4800).size(), 1u) << c.name;
    EXPECT_EQ(f.WritesTo(0x4800)[0], 5u) << c.name;
    if (c.neverDone) {
      // It gave up at the first time stamp at or past T0 + 20000, not much later.
      const uint64_t t1 = f.ops().ReadTimeStamp();
      EXPECT_GE(t1, t0 + kTestEngineTimeout) << c.name;
      // The two time stamps read by this test account for 2 calls; more than that shows that the
      // wait itself read the clock.
      EXPECT_GT(f.TimeStampCalls() - before, 2u) << c.name;
    }
  }
}

// The fixture sets none of the inputs by which the tests below ask for a scrub: ECC, the scrub
// marker or the platform flag.
TEST(Scrub, NotRequestedTouchesNoRegister) {
  MemoryTestFixture f;
  f.machine().ClearTrace();
  EXPECT_EQ(ScrubMemory(f.get()), StepSuccess);
  EXPECT_EQ(f.McWrites(), 0u);
  EXPECT_EQ(f.McAccesses(sim::AccessKind::MmioRead), 0u);
}

TEST(Scrub, ProgramsAWholeRankWriteOfZeros) {
  MemoryTestFixture f;
  f->Outputs.EccEnabled = 1;
  f.Poke32(0x403C, 0x12345600);
  f.Poke32(0x443C, 0x00000011);
  f.engine().settings.doneAfterReads = 1;
  EXPECT_EQ(ScrubMemory(f.get()), StepSuccess);
  EXPECT_NE(f.Peek32(0x5030) & 0x8, 0u);  // bit 3 stays set
  EXPECT_EQ(f.WritesTo(0x48A8).front(), 0x0000000200001800ull);
  EXPECT_EQ(f.Peek32(0x4200), 64u);
  EXPECT_EQ(f.Peek32(0x4600), 64u);
  // The first write raises only the low byte to 0xFF for the length of the scrub, and the second
  // restores the register. Both channels must end with the value they started with.
  const std::vector<uint64_t> postpone = f.WritesTo(0x403C);
  ASSERT_EQ(postpone.size(), 2u);
  EXPECT_EQ(postpone[0], 0x123456FFu);
  EXPECT_EQ(f.Peek32(0x403C), 0x12345600u);
  EXPECT_EQ(f.Peek32(0x443C), 0x00000011u);
  // End (0, 15, 0xFFFF, 1016), increments {0, 65536 x 128, 128, 0}, wraps {0, 1, 1, 1}.
  EXPECT_EQ(f.Peek64(0x48E8) & 0x00FFFFFFFFFFFFFFull, 0x000F00FFFF0003F8ull);
  EXPECT_EQ(f.Peek32(0x4914), 0x80017047u);
  EXPECT_EQ(f.Peek32(0x4910), 0x00180008u);
  EXPECT_EQ(f.Peek32(0x4808), 0x00400007u);
  EXPECT_EQ(f.Peek32(0x49A0), 0x00100000u);
  EXPECT_EQ(f.Peek32(0x48A8), 0x3000u);
  EXPECT_EQ(f.engine().runs, 1u);
  EXPECT_EQ(f.engine().lastRanks[0], std::vector<unsigned>{0});
  for (uint16_t code : f.ops().checkpoints) EXPECT_NE(code, kCheckpointScrubFailed);
}

TEST(Scrub, MarkerKeepsTheEngineProgramming) {
  MemoryTestFixture f;
  f->Outputs.ScrubMarker = kScrubMarkerKeepTestControl;
  EXPECT_EQ(ScrubMemory(f.get()), StepSuccess);
  // The plain scrub ends by putting 0x3000 here. With the marker set that last write is left out,
  // and the scrub's own 0x1800 stays.
  EXPECT_EQ(f.Peek32(0x48A8) & 0x1800u, 0x1800u);
  EXPECT_NE(f.Peek32(0x48A8), 0x3000u);
}

TEST(Scrub, EngineErrorFailsTheStepWithACheckpoint) {
  MemoryTestFixture f;
  f.ctx->Inputs.PlatformFlags = 1;
  f.FailRank(0, 0);
  f.Poke32(0x403C, 0x40);
  EXPECT_EQ(ScrubMemory(f.get()), StepTestEngineError);
  bool reported = false;
  for (uint16_t code : f.ops().checkpoints) reported |= code == kCheckpointScrubFailed;
  EXPECT_TRUE(reported);
  // The register is restored on the error path too.
  EXPECT_EQ(f.Peek32(0x403C), 0x40u);
}

TEST(Scrub, TimeOutScalesWithTheRankButStillEnds) {
  MemoryTestFixture f;
  // Set before ScrubMemory, which otherwise returns at once without waiting.
  f->Outputs.EccEnabled = 1;
  // Nanosecond time stamps and 2 MB ranks keep the simulated wait short.
  f.ops().settings.timeStampUnitPs = 1000;
  for (UINT8 ch = 0; ch < 2; ++ch) f.Channel(ch).Dimms[0].CapacityMb = 2;
  f.engine().settings.doneNever = true;
  const uint64_t t0 = f.ops().ReadTimeStamp();
  EXPECT_EQ(ScrubMemory(f.get()), StepTimeout);
  const uint64_t waited = f.ops().ReadTimeStamp() - t0;
  // The limit is the base timeout plus a share for each MB of a rank. Capacity 2 must give two
  // shares, so the wait ends before a third; adding up both channels would give four.
  EXPECT_GE(waited, kTestEngineTimeout + 2 * kScrubTimeoutPerMb);
  EXPECT_LT(waited, kTestEngineTimeout + 3 * kScrubTimeoutPerMb);
}

}  // namespace
