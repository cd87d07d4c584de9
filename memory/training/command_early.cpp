/*
 * Finds, for each rank, the clock delay at which the DRAM decodes commands reliably, by stepping
 * the delay over its whole range and checking whether the rank's predefined pattern can be read.
 * TrainCommandEarly sets one delay for all ranks, resets the DRAM, lets TestRankAtClock search the
 * read offsets, and feeds the verdict to TrackClock. After the last step the middle of each rank's
 * longest run goes to the clock register and the channel record. LPDDR3 takes a separate path from
 * the start.
 */
#include "memory/training/command_early.h"

#include "memory/core/dram_commands.h"
#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/core/test_engine.h"
#include "memory/core/test_engine_regs.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/ddr_io.h"
#include "memory/training/lpddr_ca_training.h"
#include "memory/training/margin_param.h"
#include "memory/training/training_registers.h"

namespace {

constexpr UINT32 kClockSteps = 64;  // clock delays 0, 2, ... 126
constexpr INT32 kClockStep = 2;
constexpr INT32 kClockLast = 126;
// Multiplying by this copies a delay into the four fields at bits 0, 7, 14 and 21. The largest
// delay, 126, fits in seven bits, so no field carries into the next.
constexpr UINT32 kAllRankFields = 0x204081;  // one in each 7-bit field
// Lies outside the tested offsets, which end at 24, so it can mark a clock delay at which no
// offset worked.
constexpr INT8 kNoOffset = 32;
constexpr INT32 kReadOffsets[8] = {-32, -24, -16, -8, 0, 8, 16, 24};
// The read offset a rank needs may move from one clock delay to the next by this much.
constexpr INT32 kOffsetJumpMax = 16;
constexpr INT32 kNarrowWindow = 16;
constexpr INT32 kFallbackClock = 64;
constexpr UINT8 kMr3 = 3;
constexpr UINT16 kMr3MprRead = 4;
constexpr UINT32 kSampleWaitTicks = 2;
constexpr UINT8 kStartClearRun = 5;

bool InMask(UINT32 mask, UINT32 bit) {
  return ((mask >> bit) & 1) != 0;
}
UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
bool HoldsRank(MemoryInitContext* ctx, UINT8 ch, UINT8 r) {
  return IsChannelPresent(&ctx->Outputs, ch) && InMask(ChannelRecord(ctx, ch).RankPresentMask, r);
}
void ClearByteOffsets(MemoryInitContext* ctx, UINT8 ch) {
  Callbacks(ctx).SetMem32(ChannelRecord(ctx, ch).ByteOffsetImage, LaneCount(ctx), 0);
}

// Window trackers of one rank of one channel.
struct ClockRun {
  INT32 runStart, runEnd, bestStart, bestEnd, originEnd, origin;
};

using OffsetTable = INT8[kClockSteps][kChannelCount][kRanksPerChannel];

// The extra bits go to the registers only and the images stay as they are, so switching off means
// writing the lane images back. The channel control register is not restored here; the caller does
// that after an IO reset.
void SetLaneFeedback(MemoryInitContext* ctx, UINT8 ch, bool on) {
  const ShadowChannelBlock& block = ctx->RegisterShadowPtr->ChannelBlocks[ch];
  for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
    WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b),
                 on ? block.ByteIoImagesB[b] | kLaneControlFeedbackSet : block.ByteIoImagesB[b]);
  }
  if (on) {
    WriteMcReg32(ctx, GetDataLaneRegAddr80(ch, kWholeChannel),
                 block.ChannelControlImage | kCtlResetOverride | kCtlFeedbackSample);
  }
}

// Reads rank r's predefined pattern at every read offset until each lane of every
// channel holding the rank has matched once; complete[ch] says which channels got there.
void TestRankAtClock(MemoryInitContext* ctx, UINT8 r, UINT32 step, OffsetTable& table,
                     bool complete[kChannelCount]) {
  const UINT16 allLanes = static_cast<UINT16>((1u << LaneCount(ctx)) - 1);
  UINT16 passed[kChannelCount] = {};
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    complete[ch] = false;
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    SetTestEngineRanks(ctx, ch, static_cast<UINT8>(1u << r));
    if (!HoldsRank(ctx, ch, r)) continue;
    WriteModeRegisterValue(ctx, ch, static_cast<UINT8>(1u << r), kMr3, kMr3MprRead);
    AndThenOrMcReg32(ctx, kMcMprControl + kMcChannelStride * ch, ~0u, kMprControlActive);
  }
  for (INT32 o : kReadOffsets) {
    SetMarginParamOffset(ctx, ReadTiming, o, 0, 1, 0, r, 0, 0, 0, 0, RankSelFromStartIndex);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (HoldsRank(ctx, ch, r)) SetLaneFeedback(ctx, ch, true);
    }
    ResetDdrIo(ctx);
    WriteMcReg32(ctx, kTeStart, kStartClearRun);
    WaitTimerTicks(ctx, kSampleWaitTicks);
    ResetDdrIo(ctx);
    WaitTimerTicks(ctx, kSampleWaitTicks);
    // The run is ended by this write after two fixed waits, not by polling for completion. The
    // lane feedback is read only afterwards.
    WriteMcReg32(ctx, kTeStart, kTeStartStop);
    bool all = true;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!HoldsRank(ctx, ch, r)) continue;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        if (ReadMcReg32(ctx, GetDataLaneRegAddr60(ch, b)) == kLaneFeedbackMatch)
          passed[ch] |= static_cast<UINT16>(1u << b);
      }
      if (passed[ch] == allLanes) {
        complete[ch] = true;
        // Only the first completing offset is kept. The loop may go on for the other channel, and
        // later passes must not overwrite the entry.
        if (table[step][ch][r] == kNoOffset) table[step][ch][r] = static_cast<INT8>(o);
      } else {
        all = false;
      }
    }
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!HoldsRank(ctx, ch, r)) continue;
      SetLaneFeedback(ctx, ch, false);
      ResetDdrIo(ctx);
      WriteMcReg32(ctx, GetDataLaneRegAddr80(ch, kWholeChannel),
                   ctx->RegisterShadowPtr->ChannelBlocks[ch].ChannelControlImage);
    }
    if (all) break;
  }
  // MR3 returns to its image at the next DRAM initialization.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (HoldsRank(ctx, ch, r))
      AndThenOrMcReg32(ctx, kMcMprControl + kMcChannelStride * ch, ~kMprControlActive, 0);
  }
}

void TrackClock(ClockRun& t, INT32 c, bool pass) {
  if (c == 0) {
    // A failure at delay 0 is stored as -2, which is not adjacent to any later delay, so the next
    // pass starts a run. origin stays 0 only when delay 0 passed, which the wrap test relies on.
    const INT32 at = pass ? 0 : -kClockStep;
    t = {at, at, at, at, at, at};
    return;
  }
  if (!pass) return;
  if (t.originEnd == c - kClockStep) t.originEnd = c;
  if (t.runEnd == c - kClockStep) {
    t.runEnd = c;
  } else {
    t.runStart = t.runEnd = c;
  }
  // The delay line wraps at 128: a run that reaches the top continues in the run that
  // began at delay 0.
  if (c == kClockLast && t.origin == 0 && t.originEnd != kClockLast) {
    // Passes at 0 to 60 and 110 to 126 give an end of 126 + 60 + 2 = 188 and a width of 78. When
    // every delay passed, originEnd is already 126 and the run is not extended, or it would be
    // counted twice.
    t.runEnd = c + t.originEnd + kClockStep;
  }
  if (t.runEnd - t.runStart > t.bestEnd - t.bestStart) {
    t.bestStart = t.runStart;
    t.bestEnd = t.runEnd;
  }
}

void ResetReadOffsets(MemoryInitContext* ctx) {
  SetMarginParamOffset(ctx, ReadTiming, 0, 0, 1, 0, 0, 0, 0, 0, 0, RankSelFromTestedIndex);
}

}  // namespace

StepStatus TrainCommandEarly(MemoryInitContext* ctx) {
  if (ctx->Outputs.MemoryType == Lpddr3) return TrainLpddrCa(ctx);
  const UINT8 ranks = ctx->Outputs.RanksPresentMask;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (IsChannelPresent(&ctx->Outputs, ch)) ClearByteOffsets(ctx, ch);
  }
  SetupReadTest(ctx, ctx->Outputs.ChannelsPresentMask);
  WriteMcReg32(ctx, kTeLoopCount, 0);
  WriteMcReg32(ctx, kTeLoopCount + kTeFourByteStride, 0);

  OffsetTable table;
  for (auto& perStep : table)
    for (auto& perChannel : perStep)
      for (INT8& entry : perChannel) entry = kNoOffset;
  ClockRun runs[kChannelCount][kRanksPerChannel] = {};
  for (UINT32 step = 0; step < kClockSteps; ++step) {
    const INT32 c = kClockStep * static_cast<INT32>(step);
    WriteMcReg32(ctx, kMcClockRankDelaysAllChannels, static_cast<UINT32>(c) * kAllRankFields);
    // The clock has just moved for all ranks, so the DRAM is initialised again before it is
    // tested. This also takes the ranks out of the pattern mode entered at the previous step.
    ResetDramAndWriteModeRegisters(ctx);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(ranks, r)) continue;
      bool complete[kChannelCount];
      TestRankAtClock(ctx, r, step, table, complete);
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!HoldsRank(ctx, ch, r)) continue;
        bool pass = complete[ch];
        // Only a rise counts: from -8 to 16 is 24 and fails, from 16 to -8 does not. After a step
        // without a match the stored 32 makes the difference negative, so the first good delay is
        // not rejected.
        if (step > 0 && table[step][ch][r] - table[step - 1][ch][r] > kOffsetJumpMax) pass = false;
        TrackClock(runs[ch][r], c, pass);
      }
    }
  }

  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    UINT32 value = 0;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(rec.RankPresentMask, r)) continue;
      const ClockRun& t = runs[ch][r];
      const INT32 width = t.bestEnd - t.bestStart;
      // Width is the distance between the first and last passing delay, so a single isolated pass
      // also ends here.
      if (width == 0) {
        // No clock delay pair decodes commands: leave the DRAM initialized and the read
        // timing at rest rather than in the sweep's last state.
        ResetReadOffsets(ctx);
        ResetDramAndWriteModeRegisters(ctx);
        return StepNoPassingWindow;
      }
      // A wrapped run can have its middle above 127, and the mask folds it back: start 110 and
      // width 78 give 149, which becomes 21. Windows of 16 or less use the fixed delay 64 instead
      // of their middle.
      const INT32 clock = width > kNarrowWindow ? t.bestStart + width / 2 : kFallbackClock;
      value = GroupDelayField(r).Put(value, static_cast<UINT32>(clock) & kGroupDelayMax);
      // The channel record follows the register, for the steps that move the clock later.
      rec.ClockGroupDelay[r] = static_cast<UINT8>(clock & kGroupDelayMax);
    }
    WriteMcReg32(ctx, kMcClockRankDelays + kCommandBlockStride * ch, value);
    ClearByteOffsets(ctx, ch);
  }
  // The read offset of the last test is removed first. The closing reset then brings the DRAM up
  // on the chosen clock delays with its normal mode registers, and its status is the result of the
  // training.
  ResetReadOffsets(ctx);
  return ResetDramAndWriteModeRegisters(ctx);
}
