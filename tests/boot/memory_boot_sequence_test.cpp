// Cold, warm, S3 and fast boots in one sequence: what survives each reset decides the
// memory boot path of the next boot; a path that keeps resetting ends at the bound.
#include <gtest/gtest.h>

#include "config_block_guids.h"
#include "memory_run_trace.h"
#include "sim/harness.h"
#include "tests/memory/bound_context.h"

namespace {

constexpr uint32_t kFullBoot = 0, kWarmBoot = 1, kS3Resume = 2, kFastBoot = 3;

// {initial, decided} of the boot's memory-path decision, or {99, 99} when none ran.
std::pair<uint32_t, uint32_t> DecidedPath(const sim::SequenceBoot& boot) {
  for (const auto& e : boot.memoryRun) {
    if (e.kind == MemoryRunEventBootPath) return {e.a, e.b};
  }
  return {99, 99};
}

TEST(MemoryBootSequence, EachBootDecidesFromWhatTheLastOneLeft) {
  sim::Board board = sim::DefaultBoard();
  board.policy.Block(kMemoryConfigBlockGuid).Set32(0x40, 1u << 6);  // fast boot allowed
  sim::Harness harness(board);
  // Saved data from an earlier full boot, as the platform stored it; each boot's own
  // saved-data HOB replaces it.
  harness.surviving().savedData = memtest::MatchingSavedDataBlob(board);
  harness.beforeBoot = [](sim::Harness& h) {
    // The first boot's run completes the controller (its marker survives only a warm
    // reset); after it a later phase marks memory valid in the resume well.
    if (h.surviving().bootNumber == 0) h.platform().memoryController->Poke(0x5D10, 8, 1);
    if (h.surviving().bootNumber == 1) {
      auto* pm = h.platform().powerManagement;
      pm->Poke(0xA2, 1, pm->Peek(0xA2, 1) | 0x80);
    }
  };
  const sim::SequenceResult seq = harness.BootSequence(
      {sim::BootKind::Cold, sim::BootKind::Warm, sim::BootKind::S3, sim::BootKind::Fast}, 8);
  ASSERT_FALSE(seq.restartBoundReached);
  ASSERT_EQ(seq.boots.size(), 4u);
  // cold: the marker of a completed run forbids the fast boot.
  EXPECT_EQ(DecidedPath(seq.boots[0]), std::make_pair(kFullBoot, kFullBoot));
  // warm: self-refresh kept and memory marked valid; the marker came through.
  EXPECT_EQ(DecidedPath(seq.boots[1]), std::make_pair(kWarmBoot, kWarmBoot));
  EXPECT_EQ(DecidedPath(seq.boots[2]), std::make_pair(kS3Resume, kS3Resume));
  // a cold start clears the self-refresh bit and the marker: the saved data gives a
  // fast boot.
  EXPECT_EQ(DecidedPath(seq.boots[3]), std::make_pair(kFullBoot, kFastBoot));
  for (const auto& boot : seq.boots) {
    EXPECT_EQ(boot.result.end, sim::BootResult::End::Completed) << boot.result.detail;
  }
}

// The processor mailbox holds a memory setting the policy does not want: the step
// writes it and resets; after the reset the setting is in place and the boot goes on.
sim::Board MailboxBoard(bool settingsSurvive) {
  sim::Board board = sim::DefaultBoard();
  board.hostBridgeCapabilities.wordA |= 1u << 3;
  board.memoryCallbacks.mailboxMemorySettings = 0x0000F249;
  board.memoryCallbacks.mailboxSettingsSurviveReset = settingsSurvive;
  board.policy.Block(kMemoryConfigBlockGuid)
      .Set8(0xD4, 2)
      .Set8(0xD5, 1)
      .Set8(0xD6, 1)
      .Set8(0xD7, 1);
  return board;
}

TEST(MemoryBootSequence, AMailboxSettingResetIsFollowedByTheBootItStarts) {
  sim::Harness harness(MailboxBoard(true));
  const sim::SequenceResult seq = harness.BootSequence({sim::BootKind::Cold}, 4);
  ASSERT_FALSE(seq.restartBoundReached);
  ASSERT_EQ(seq.boots.size(), 2u);
  EXPECT_EQ(seq.boots[0].result.end, sim::BootResult::End::Reset);
  EXPECT_EQ(seq.boots[0].result.resetKind, sim::BootEnded::ResetKind::Warm);
  EXPECT_TRUE(seq.boots[1].startedByReset);
  EXPECT_EQ(seq.boots[1].kind, sim::BootKind::Warm);
  EXPECT_EQ(seq.boots[1].result.end, sim::BootResult::End::Completed);
}

TEST(MemoryBootSequence, APathThatKeepsResettingStopsAtTheBound) {
  sim::Harness harness(MailboxBoard(false));
  const sim::SequenceResult seq = harness.BootSequence({sim::BootKind::Cold}, 4);
  EXPECT_TRUE(seq.restartBoundReached);
  EXPECT_EQ(seq.boots.size(), 4u);
}

}  // namespace
