// Write leveling with the write-cycle alignment in whole cold boots, on the default
// board of each memory type and a table of seeds. Every
// lane's clock phase at the DRAM (P) and the whole clocks its write path is late (n)
// are as the seed drew them, so the boot completes (its low memory test writes and
// reads back) only with the strobes trained onto P + 192 + 128 n. Reads are not what
// these steps train, nor DQ against its strobe: those eyes are made wide.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config_block_guids.h"
#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"
#include "memory_run_trace.h"
#include "sim/harness.h"

namespace {

constexpr uint16_t kCheckpointWriteLeveling = 0xDD2C;
constexpr uint32_t kStepRow = 17;
constexpr size_t kStepEnablesOffset = 0x3C;
constexpr size_t kPolicyFlagsOffset = 0x44;
constexpr uint32_t kStepEnableWriteLeveling = 1u << 5;
constexpr uint32_t kStepEnableReceiveEnable = 1u << 4;
constexpr uint32_t kStopOnTrainingError = 1u << 3;
constexpr uint32_t kMcLevelingControl = 0x4194;
constexpr uint32_t kMcDdrIoMode = 0x2008;

struct LevelingBoot {
  LevelingBoot(const std::string& name, uint32_t seed) {
    EXPECT_TRUE(sim::FindBoard(name, board)) << name;
    board.eyeSeed = seed;
    sim::PolicyBlock& memory = board.policy.Block(kMemoryConfigBlockGuid);
    memory.Set32(kStepEnablesOffset, static_cast<uint32_t>(memory.Get(kStepEnablesOffset, 4)) |
                                         kStepEnableWriteLeveling);
  }
  void SetPolicyFlags(uint32_t flags) {
    board.policy.Block(kMemoryConfigBlockGuid).Set32(kPolicyFlagsOffset, flags);
  }
  sim::BootResult Run() {
    harness = std::make_unique<sim::Harness>(board);
    harness->beforeBoot = [this](sim::Harness& h) {
      sim::DramEyes& eyes = *h.platform().dramEyes;
      for (unsigned ch = 0; ch < sim::kSimChannels; ++ch) {
        for (unsigned r = 0; r < sim::kSimRanks; ++r) {
          for (unsigned b = 0; b < sim::kSimLanes; ++b) {
            sim::LaneEye& lane = eyes.Lane(ch, r, b);
            lane.rcvEnCentre = 64, lane.rcvEnHalf = 400;
            eyes.SetReadEye(ch, r, b, sim::DataEye{32, 100, 0, 400, 0});
            // DQ against its strobe is centred by a later step: wide here too.
            for (sim::DataEye& bit : lane.write) bit.tHalf = 100, bit.vHalf = 400;
          }
        }
      }
      // LPDDR3 command-address training is not built: the DRAM re-initialization at
      // the end of the alignment sends the mode registers only after it, so its result
      // is stood in for when the step starts.
      h.platform().memoryOps->onCheckpoint = [this](const void* context, uint16_t code) {
        if (code != kCheckpointWriteLeveling) return;
        auto* ctx = const_cast<MemoryInitContext*>(static_cast<const MemoryInitContext*>(context));
        if (ctx->Outputs.MemoryType == Lpddr3) ctx->Outputs.CaTrainingDone = 1;
        if (atStep) atStep(*harness);
      };
      if (before) before(h);
    };
    harness->onMemoryRunEvent = [this](const sim::MemoryRunEvent& e) {
      if (e.kind == MemoryRunEventRow && e.a == kStepRow && e.b == StepRowRan)
        stepStatus.push_back(e.c);
    };
    return harness->Boot();
  }
  sim::SimPlatform& platform() { return harness->platform(); }
  // Lanes the module trains: the present ranks' lanes below the byte-lane count.
  template <typename F>
  void ForEachTrainedLane(unsigned lanes, F f) {
    for (unsigned ch = 0; ch < sim::kSimChannels; ++ch) {
      for (unsigned r = 0; r < sim::kSimRanks; ++r) {
        if (!platform().dram->Rank(ch, r).present) continue;
        for (unsigned b = 0; b < lanes; ++b) f(ch, r, b);
      }
    }
  }

  sim::Board board;
  std::unique_ptr<sim::Harness> harness;
  std::function<void(sim::Harness&)> before;
  std::function<void(sim::Harness&)> atStep;
  std::vector<uint32_t> stepStatus;
};

class WriteLevelingBoot : public ::testing::TestWithParam<std::string> {};

TEST_P(WriteLevelingBoot, EveryLaneLandsOnItsHiddenPhaseAndCycleOnATableOfSeeds) {
  for (uint32_t seed : {1u, 7u, 23u}) {
    LevelingBoot boot(GetParam(), seed);
    const sim::BootResult r = boot.Run();
    ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
    ASSERT_EQ(boot.stepStatus.size(), 1u) << "seed " << seed;
    EXPECT_EQ(boot.stepStatus[0], StepSuccess) << "seed " << seed;
    // The low memory test wrote and read back through every trained lane.
    EXPECT_EQ(boot.harness->core().memoryInstalls.size(), 1u) << "seed " << seed;
    EXPECT_GT(boot.platform().writeLeveling->samples, 0u);
    // One sweep step (2 units) is the resolution of the phase found.
    boot.ForEachTrainedLane(8, [&](unsigned ch, unsigned rk, unsigned b) {
      const int position = boot.platform().ddrIo->Settings(ch, rk, b).writePosition;
      const int target = sim::DramEyes::WriteCycleTarget(boot.platform().dramEyes->Lane(ch, rk, b));
      EXPECT_LE(std::abs(position - target), 1)
          << "seed " << seed << " ch " << ch << " rank " << rk << " lane " << b << ": "
          << position << " for " << target;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, WriteLevelingBoot,
                         ::testing::Values("default", "one-dimm", "ddr3", "lpddr3"));

// While a rank is leveled the controller drives the termination of the DRAM (DDR3:
// the leveled rank, bits 16-19, with the low nibble set; LPDDR3 0x10001), and clears
// it after the rank.
TEST(WriteLevelingBootTermination, EachRankIsLeveledWithItsTerminationAndClearedAfter) {
  struct Row {
    const char* board;
    std::vector<uint32_t> channel0;
  } rows[] = {{"ddr3", {0x1000F, 0}}, {"lpddr3", {0x10001, 0}}};
  for (const Row& row : rows) {
    LevelingBoot boot(row.board, 1);
    size_t stepStart = 0;
    boot.atStep = [&stepStart](sim::Harness& h) { stepStart = h.machine().Trace().size(); };
    boot.Run();
    const uint64_t at = boot.board.memoryController.windowBase + kMcLevelingControl;
    std::vector<uint32_t> writes;
    const std::vector<sim::AccessRecord>& trace = boot.harness->machine().Trace();
    for (size_t i = stepStart; i < trace.size(); ++i) {
      const sim::AccessRecord& a = trace[i];
      if (a.kind == sim::AccessKind::MmioWrite && a.address == at)
        writes.push_back(static_cast<uint32_t>(a.value));
    }
    // Other steps use the register too (bit 31, predefined-pattern reads, and the clears
    // that end them, as early command training does before this step): only the
    // leveling values and the clears between them, from the step on, are looked at.
    std::vector<uint32_t> leveling;
    for (uint32_t w : writes) {
      if ((w & 0x80000000u) == 0) leveling.push_back(w);
    }
    EXPECT_EQ(leveling, row.channel0) << row.board;
  }
}

// Under StopOnTrainingError a lane whose DRAM device gives no leveling feedback fails
// the step; the DRAM is left out of leveling mode with its outputs on, and the lanes
// and the I/O mode as they were.
TEST(WriteLevelingBootFailure, AStrictFailureLeavesNoRankInLevelingMode) {
  LevelingBoot boot("default", 1);
  boot.SetPolicyFlags(kStopOnTrainingError);
  // Receive enable, the row before, would judge its own strobe windows strictly too: it
  // is left out, the strobe eyes being made wide.
  sim::PolicyBlock& memory = boot.board.policy.Block(kMemoryConfigBlockGuid);
  memory.Set32(kStepEnablesOffset,
               static_cast<uint32_t>(memory.Get(kStepEnablesOffset, 4)) & ~kStepEnableReceiveEnable);
  boot.before = [](sim::Harness& h) { h.platform().writeLeveling->silentLanes[1][2] = 1u << 3; };
  uint64_t ioModeBefore = 0;
  boot.atStep = [&](sim::Harness& h) {
    ioModeBefore = h.platform().memoryController->Peek(kMcDdrIoMode, 4);
  };
  boot.Run();
  ASSERT_EQ(boot.stepStatus.size(), 1u);
  EXPECT_EQ(boot.stepStatus[0], StepWriteLevelingFailed);
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (unsigned r = 0; r < 4; ++r) {
      const sim::DramRank& rank = boot.platform().dram->Rank(ch, r);
      if (!rank.present) continue;
      EXPECT_EQ(rank.mr[1] & 0x80, 0) << ch << " " << r;     // leveling off
      EXPECT_EQ(rank.mr[1] & 0x1000, 0) << ch << " " << r;   // outputs on
    }
    for (unsigned b = 0; b < 9; ++b)
      EXPECT_EQ(boot.platform().ddrIo->LaneReg(ch, b, 0x70) & 0x20, 0u);
  }
  EXPECT_EQ(boot.platform().memoryController->Peek(kMcDdrIoMode, 4), ioModeBefore);
}

// An I/O reset that never completes inside the sweep aborts the step with the time-out
// (the step does not go on with feedback sampled around a stuck reset), and leaves
// the DRAM out of leveling mode.
TEST(WriteLevelingBootFailure, AStuckIoResetAbortsTheStep) {
  LevelingBoot boot("ddr3", 1);
  boot.atStep = [](sim::Harness& h) { h.platform().ddrIo->settings.resetStuck = true; };
  boot.Run();
  ASSERT_EQ(boot.stepStatus.size(), 1u);
  EXPECT_EQ(boot.stepStatus[0], StepTimeout);
  const sim::DramRank& rank = boot.platform().dram->Rank(0, 0);
  EXPECT_EQ(rank.mr[1] & 0x1080, 0);
}

}  // namespace
