/*
 * Sweeps the read strobe offset rank by rank, sampling all channels that hold the rank together,
 * and turns each lane's passes into a strobe setting and a pair of margins. The entry point parks
 * every present lane at strobe 32, switches controller and DRAMs to pattern reads, then takes one
 * sample per offset between SampleChannelsEnter and SampleChannelsLeave. Track folds each sample
 * into the lane's LaneRun, so no pass map is kept. Results go to the channel records and margin
 * table first and reach the lanes only if no lane failed. The saved controller state is put back
 * on the failure path too.
 */
#include "memory/training/mpr_read_centering.h"

#include "memory/core/dram_commands.h"
#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/test_engine.h"
#include "memory/core/test_engine_regs.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/ddr_io.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"

namespace {

constexpr INT32 kSweep = 31;
constexpr UINT16 kStrobeCentre = 32;
constexpr UINT16 kMr3MprOn = 4;
constexpr UINT32 kSampleWaitTicks = 2;
// Lies outside the sweep and is not adjacent to its first offset, so a pass at -30 after a failure
// at -31 opens a new run instead of extending one.
constexpr INT32 kNoRun = -33;

// Both ends of a run are inclusive offsets, so its width is end minus start and a lone passing
// offset has width 0, the same as no pass at all.
struct LaneRun {
  INT32 lastPass, runStart, bestStart, bestEnd;
};

// Capped at kByteLaneCount because lane numbers index the fixed per-lane arrays.
UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
INT32 Abs(INT32 v) {
  return v < 0 ? -v : v;
}
bool HoldsRank(MemoryInitContext* ctx, UINT8 ch, UINT8 r) {
  return DramChannelPresent(ctx, ch) && InMask(ChannelRecord(ctx, ch).RankPresentMask, r);
}
void ClearOffsetImage(ChannelOutputRecord& rec) {
  for (UINT8 b = 0; b < kByteLaneCount; ++b) rec.ByteOffsetImage[b] = 0;
}

// Puts the rank's DRAMs in or out of the predefined-pattern mode (LPDDR3 has no
// mode-register step here).
void SetMprMode(MemoryInitContext* ctx, UINT8 ch, UINT8 r, bool on) {
  const UINT32 type = ctx->Outputs.MemoryType;
  if (type != Ddr3 && type != Ddr4) return;
  const UINT16 image = RankModeRegisters(ctx, ch, r).MR3;
  // For DDR3 the value holds nothing but the mode bit, so the other MR3 bits are written as 0 both
  // ways; for DDR4 they come from the image. The image itself stays unchanged, which lets the exit
  // write it back as it is.
  const UINT16 value = type == Ddr3 ? (on ? kMr3MprOn : 0)
                                    : static_cast<UINT16>(on ? (image | kMr3MprOn) : image);
  WriteModeRegisterValue(ctx, ch, static_cast<UINT8>(1u << r), 3, value);
}

// One sample: lanes in feedback mode, the engine started and stopped around two I/O
// resets, then the lanes back from their images.
void SampleChannelsEnter(MemoryInitContext* ctx, UINT8 r) {
  // Both register values are built from the shadow images without changing them;
  // SampleChannelsLeave depends on that to restore the lanes.
  const bool lpddr3 = ctx->Outputs.MemoryType == Lpddr3;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!HoldsRank(ctx, ch, r)) continue;
    const ShadowChannelBlock& block = ctx->RegisterShadowPtr->ChannelBlocks[ch];
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b),
                   (block.ByteIoImagesB[b] & ~kLaneControlFeedbackClear) | kLaneControlFeedbackSet);
    }
    UINT32 control = block.ChannelControlImage | kCtlResetOverride;
    if (lpddr3) control |= kCtlFeedbackLpddr3;
    control = (control & ~kCtlFeedbackClear) | kCtlFeedbackSample;
    WriteMcReg32(ctx, DataLaneRegAddr(ch, kWholeChannel, kLaneTrainingControl), control);
  }
}
// Has to visit the same channels as the enter step, or a lane would stay in feedback mode. The I/O
// reset comes once, after all channels have their images back.
void SampleChannelsLeave(MemoryInitContext* ctx, UINT8 r) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!HoldsRank(ctx, ch, r)) continue;
    const ShadowChannelBlock& block = ctx->RegisterShadowPtr->ChannelBlocks[ch];
    for (UINT8 b = 0; b < LaneCount(ctx); ++b)
      WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b), block.ByteIoImagesB[b]);
    WriteMcReg32(ctx, DataLaneRegAddr(ch, kWholeChannel, kLaneTrainingControl),
                 block.ChannelControlImage);
  }
  ResetDdrIo(ctx);
}

// Needs offsets in ascending steps of 1 from -31, since the first call initialises the run. Passes
// at -5, -4, 0, 1 and 2 trace as follows: -4 makes the best run -5 to -4, 0 restarts the current
// run, 1 only ties, and 2 makes the best run 0 to 2.
void Track(LaneRun& run, INT32 t, bool pass) {
  if (t == -kSweep) {
    const INT32 v = pass ? -kSweep : kNoRun;
    run = {v, v, v, v};
    return;
  }
  if (!pass) return;
  if (run.lastPass != t - 1) run.runStart = t;
  run.lastPass = t;
  // Strictly wider, so of two equal runs the one at the lower offsets is kept.
  if (t - run.runStart > run.bestEnd - run.bestStart) {
    run.bestStart = run.runStart;
    run.bestEnd = t;
  }
}

}  // namespace

StepStatus CenterReadTimingWithMpr(MemoryInitContext* ctx) {
  const bool ddr4 = ctx->Outputs.MemoryType == Ddr4;
  const UINT8 lanes = LaneCount(ctx);
  // Indexed by channel and filled for present channels only; the restore loop uses chMask to write
  // back just those.
  UINT32 scheduler[kChannelCount] = {};
  UINT64 bankMap[kChannelCount] = {};
  UINT32 schedulerLast = 0;
  UINT8 chMask = 0;

  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    chMask |= static_cast<UINT8>(1u << ch);
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(rec.RankPresentMask, r)) continue;
      // Every lane starts from the same strobe, so a sweep offset t stands for the absolute
      // setting 32 + t, which is how the result is formed below.
      for (UINT8 b = 0; b < lanes; ++b)
        WriteRxRankRegister(ctx, ch, r, b, RxFieldBothStrobes, kStrobeCentre);
      SelectTrainingRank(ctx, ch, 1, r, RankSelFromArgument, 0, 1, 0);
    }
    ClearOffsetImage(rec);
    scheduler[ch] = ReadMcReg32(ctx, kMcSchedulerControl + kMcChannelStride * ch);
    schedulerLast = scheduler[ch];
    if (ddr4) {
      const UINT32 map = kMcBankMap + kBankMapStride * ch;
      bankMap[ch] = ReadMcReg64(ctx, map);
      WriteMcReg64(ctx, map, kBankMapMprLow, kBankMapMprHigh);
    }
  }
  // The broadcast needs a single base value; the last present channel's serves until the sweep is
  // over.
  if (ddr4) WriteMcReg32(ctx, kMcSchedulerControlAllChannels, schedulerLast | kSchedulerMprReads);
  SetupReadTest(ctx, chMask);
  WriteMcReg32(ctx, kTeLoopCount, 0);
  WriteMcReg32(ctx, kTeLoopCount + 4, 0);

  StepStatus result = StepSuccess;
  MarginTable* table = &ctx->Outputs.Margins;
  const UINT8 slot = GetMarginTableSlot(ReadTiming);
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(ctx->Outputs.RanksPresentMask, r)) continue;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!DramChannelPresent(ctx, ch)) continue;
      SetTestEngineRanks(ctx, ch, static_cast<UINT8>(1u << r));
      if (!HoldsRank(ctx, ch, r)) continue;
      // The DRAMs enter pattern mode before the controller's MPR bit is set; the exit clears that
      // bit first and takes the DRAMs out afterwards.
      SetMprMode(ctx, ch, r, true);
      AndThenOrMcReg32(ctx, kMcMprControl + kMcChannelStride * ch, 0xFFFFFFFF, kMprControlActive);
    }
    LaneRun runs[kChannelCount][kByteLaneCount] = {};
    for (INT32 t = -kSweep; t <= kSweep; ++t) {
      SetMarginParamOffset(ctx, ReadTiming, t, 0, 1, 0, r, 0, 0, 0, 0, RankSelFromStartIndex);
      SampleChannelsEnter(ctx, r);
      ResetDdrIo(ctx);
      WriteMcReg8(ctx, kTeStart, kTeStartRun);
      WaitTimerTicks(ctx, kSampleWaitTicks);
      ResetDdrIo(ctx);
      WaitTimerTicks(ctx, kSampleWaitTicks);
      // The engine is stopped before the comparators are read, and they are read before
      // SampleChannelsLeave ends feedback mode and resets the I/O.
      WriteMcReg8(ctx, kTeStart, kTeStartStop);
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!HoldsRank(ctx, ch, r)) continue;
        for (UINT8 b = 0; b < lanes; ++b) {
          // The whole register has to equal the match value; a partial match counts as a failure.
          const bool pass =
              ReadMcReg32(ctx, DataLaneRegAddr(ch, b, kLaneFeedback)) == kLaneFeedbackMatch;
          Track(runs[ch][b], t, pass);
        }
      }
      SampleChannelsLeave(ctx, r);
    }
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!HoldsRank(ctx, ch, r)) continue;
      AndThenOrMcReg32(ctx, kMcMprControl + kMcChannelStride * ch, ~kMprControlActive, 0);
      SetMprMode(ctx, ch, r, false);
      ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
      ClearOffsetImage(rec);
      for (UINT8 b = 0; b < lanes; ++b) {
        INT32 start = runs[ch][b].bestStart, end = runs[ch][b].bestEnd;
        const INT32 width = end - start;
        // A run from -10 to 15 has width 25 and centre 2, so the strobe becomes 34, Low 120 and
        // High 130.
        INT32 centre = start + width / 2;
        // A failed lane is recorded with strobe 32 and zero margins, and the loop goes on so that
        // the remaining lanes and ranks still get their records.
        if (width == 0) {
          result = StepNoPassingWindow;
          start = end = centre = 0;
        }
        // A run of at least two offsets has its centre between -31 and 30, so the sum stays within
        // 1 to 62 and fits the byte.
        rec.ReadStrobeDelayA[r][b] = rec.ReadStrobeDelayB[r][b] =
            static_cast<UINT8>(centre + kStrobeCentre);
        MarginCell& cell = MarginCellAt(table, slot, r, ch, b);
        cell.Low = static_cast<UINT32>(Abs(10 * (start - centre)));
        cell.High = static_cast<UINT32>(Abs(10 * (end - centre)));
      }
    }
  }

  if (ddr4) {
    WriteMcReg32(ctx, kMcSchedulerControlAllChannels, schedulerLast & ~kSchedulerMprReads);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      // Each channel gets its own scheduler control back: the all-channel write above
      // carries the last channel's value into every channel.
      WriteMcReg32(ctx, kMcSchedulerControl + kMcChannelStride * ch,
                   scheduler[ch] & ~kSchedulerMprReads);
      WriteMcReg64(ctx, kMcBankMap + kBankMapStride * ch, static_cast<UINT32>(bankMap[ch]),
                   static_cast<UINT32>(bankMap[ch] >> 32));
    }
  }
  if (result != StepSuccess) {
    // The lanes keep strobe 32; the sweep's last offset is taken back so that a caller
    // that goes on measures from the lanes' own settings.
    SetMarginParamOffset(ctx, ReadTiming, 0, 0, 1, 0, 0, 0, 0, 0, 0, RankSelFromTestedIndex);
    return result;
  }
  // Comes after the failure return, so one lane without a window keeps the new strobes of all
  // lanes out of the registers.
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!HoldsRank(ctx, ch, r)) continue;
      for (UINT8 b = 0; b < lanes; ++b) WriteRxRankRegister(ctx, ch, r, b, RxFieldNone, 0);
      SelectTrainingRank(ctx, ch, 1, r, RankSelFromArgument, 0, 1, 0);
    }
  }
  // The sweep ended at offset 31; it has to be taken back or the new strobes would be used with
  // that shift on top.
  SetMarginParamOffset(ctx, ReadTiming, 0, 0, 1, 0, 0, 0, 0, 0, 0, RankSelFromTestedIndex);
  return ResetDdrIo(ctx);
}
