/*
 * Finds, for each rank and byte lane, the delay at which the receiver opens ahead of the read
 * strobe, then balances it against the latency fields. TrainReceiveEnable puts the lanes in
 * training mode; TrainRank locates the strobe with a coarse sweep, has WalkBack step to before the
 * burst, and searches finely for the first rising edge. The lanes are then restored and
 * FinalizeIoLatency moves the delays towards mid-range. The stages share the channel record, in
 * which one latency unit equals 64 delay steps. OptimizeRoundTripLatency starts from the recorded
 * latencies, and CenterReceiveEnable is a separate offset sweep.
 */
#include "memory/training/receive_enable.h"

#include "memory/core/dram_commands.h"
#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mem_utils.h"
#include "memory/core/policy_copy.h"
#include "memory/core/test_engine.h"
#include "memory/training/centering.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/ddr_io.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/timing_param.h"
#include "memory/training/training_registers.h"
#include "memory/training/turnaround_optimization.h"

namespace {

constexpr INT32 kDelayTop = 511;
constexpr INT32 kHalfClock = 64;
constexpr INT32 kStrobePeriod = 128;
constexpr UINT32 kStrobeHigh = 32;
constexpr UINT32 kFeedbackBits = 0x1FF;
constexpr UINT32 kIoLatencyBaseValue = 21;
constexpr INT32 kIoLatencyTop = 15;
constexpr INT32 kCoarseStep = 8;
constexpr INT32 kFineLimit = 64;
// One coarse step below zero, so that no later sample takes it for its predecessor: even x = 8
// looks for 0. A lane that never reads high keeps it as both start and end, which gives a width of
// 0.
constexpr INT32 kNoRun = -8;
// Limits for the run of high samples, which is ideally half a strobe period, 64 steps. They are
// enforced only under Strict.
constexpr INT32 kMinWidth = 32, kMaxWidth = 96;
constexpr UINT8 kTestLines = 8;
constexpr UINT8 kTestLoops = 9;
constexpr UINT32 kTestTimingWord = 4;
constexpr UINT8 kSevenOnes[7] = {1, 1, 1, 1, 1, 1, 1};
constexpr UINT16 kMr3MprOperation = 0x4;
constexpr UINT16 kMr4ReadPreambleTraining = 0x400;
constexpr UINT32 kRoundTripLoops = 10;
constexpr INT32 kRoundTripOffset = 25;
constexpr INT32 kLpddrRoundTripPs = 25600;
constexpr UINT32 kHoldLowByte = 0xFF;
constexpr UINT8 kCenteringLoops = 17;

// Read of the first bank pair of rank 0, a line at a time.
const TestRangeRecord kTestRangeReceiveEnable = {
    {0, 0, 0, 0}, {0, 1, 0, 1023}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 1}};

bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
bool Strict(const MemoryInitContext* ctx) {
  // Gates the lane-level errors: with the policy bit clear, a bad run width or a lane that cannot
  // move is passed over. Latency fields that reach their ends fail the step either way.
  return (ctx->Inputs.Config.PolicyFlags & kPolicyStopOnTrainingError) != 0;
}
UINT8 Lanes(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
// Taken off the round-trip latency before it is compared with the IO latency, in WalkBack and in
// FinalizeIoLatency alike.
UINT8 LatencyMargin(const MemoryInitContext* ctx) {
  return ctx->Outputs.MemoryType == Lpddr3 ? 1 : 4;
}
INT16 Delay(MemoryInitContext* ctx, UINT8 ch, UINT8 r, UINT8 b) {
  // The record field is unsigned; the cast brings back the sign of a negative delay, which the
  // later arithmetic relies on.
  return static_cast<INT16>(ChannelRecord(ctx, ch).ReceiveEnableDelay[r][b]);
}
// The record keeps the signed delay; the register's nine bits take it held to
// 0..511 (a negative delay written as is would wrap to the far end of the range).
void SetDelay(MemoryInitContext* ctx, UINT8 ch, UINT8 r, UINT8 b, INT32 d) {
  ChannelRecord(ctx, ch).ReceiveEnableDelay[r][b] = static_cast<UINT16>(static_cast<INT16>(d));
  WriteRxRankRegister(ctx, ch, r, b, RxFieldReceiveEnable,
                      static_cast<UINT16>(ClampInt(d, 0, kDelayTop)));
}
// The loops below call this after writing a channel's lane delays, once per channel rather than
// once per lane.
void SelectRank(MemoryInitContext* ctx, UINT8 ch, UINT8 r) {
  SelectTrainingRank(ctx, ch, 1, r, RankSelFromArgument, 0, 1, 0);
}
UINT32 Feedback(MemoryInitContext* ctx, UINT8 ch, UINT8 b) {
  return ReadMcReg32(ctx, GetDataLaneRegAddr60(ch, b));
}
// The callers drop the returned value: what they want from a run is each lane's feedback, which
// they read straight afterwards.
UINT8 RunTest(MemoryInitContext* ctx, UINT8 chMask) {
  return RunMemoryTest(ctx, chMask, 0, kSevenOnes, 1, kDdrIoResetOverrideMode);
}

// Lowers a lane's delay by s: a delay just short of s goes to 0, a smaller one cannot
// move. Returns false when the lane could not move.
bool Lower(MemoryInitContext* ctx, UINT8 ch, UINT8 r, UINT8 b, INT32 s) {
  // With s 128, a delay of 228 goes to 100, one from 100 to 127 goes to 0, and 99 is refused with
  // nothing written.
  const INT32 d = Delay(ctx, ch, r, b);
  if (d >= s) {
    SetDelay(ctx, ch, r, b, d - s);
  } else if (d >= s - 28) {
    SetDelay(ctx, ch, r, b, 0);
  } else {
    return false;
  }
  return true;
}
bool Raise(MemoryInitContext* ctx, UINT8 ch, UINT8 r, UINT8 b, INT32 s) {
  const INT32 d = Delay(ctx, ch, r, b);
  // Keeps the result within the nine-bit field: with s 64, 447 is raised to 511 and 448 is
  // refused.
  if (d >= 512 - s) return false;
  SetDelay(ctx, ch, r, b, d + s);
  return true;
}

struct Training {
  MemoryInitContext* ctx;
  bool ddr4;
  UINT64 bankMaps[kChannelCount] = {};
  UINT8 inMpr[kChannelCount] = {};  // rank mask left in predefined-pattern mode
};

StepStatus EnterMpr(Training& t, UINT8 ch, UINT8 r) {
  ModeRegisterImage& mr = RankModeRegisters(t.ctx, ch, r);
  const UINT8 mask = static_cast<UINT8>(1u << r);
  // The extra bits go only into the values sent; the stored images stay unchanged, so LeaveMpr can
  // write them back as they are.
  StepStatus s = WriteModeRegisterValue(t.ctx, ch, mask, 3, mr.MR3 | kMr3MprOperation);
  if (s == StepSuccess) s = WriteModeRegisterValue(t.ctx, ch, mask, 4, mr.MR4 | kMr4ReadPreambleTraining);
  // Marked even when a write failed, so that RestoreTrainingState still takes the rank out of the
  // mode.
  t.inMpr[ch] |= mask;
  AndThenOrMcReg32(t.ctx, kMcMprControl + kMcChannelStride * ch, ~0u, kMprControlActive);
  return s;
}
StepStatus LeaveMpr(Training& t, UINT8 ch, UINT8 r) {
  ModeRegisterImage& mr = RankModeRegisters(t.ctx, ch, r);
  const UINT8 mask = static_cast<UINT8>(1u << r);
  AndThenOrMcReg32(t.ctx, kMcMprControl + kMcChannelStride * ch, ~kMprControlActive, 0);
  // MR4 goes back before MR3, the reverse of EnterMpr. Both writes are tried even if the first
  // fails, and the first failure is the one reported.
  StepStatus s = WriteModeRegisterValue(t.ctx, ch, mask, 4, mr.MR4);
  const StepStatus s3 = WriteModeRegisterValue(t.ctx, ch, mask, 3, mr.MR3);
  t.inMpr[ch] &= static_cast<UINT8>(~mask);
  return s != StepSuccess ? s : s3;
}

// Puts the lanes, the DRAM and the bank map back as they were before the step.
void RestoreTrainingState(Training& t) {
  MemoryInitContext* ctx = t.ctx;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    // Ranks still in pattern mode leave it before the lanes and the bank map are put back. The
    // status is dropped here, so the caller's own error is the one returned. After a successful
    // run TrainRank has already left the mode and this loop finds nothing.
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (InMask(t.inMpr[ch], r)) LeaveMpr(t, ch, r);
    }
    const ShadowChannelBlock& block = ctx->RegisterShadowPtr->ChannelBlocks[ch];
    WriteMcReg32(ctx, GetDataLaneRegAddr80(ch, kWholeChannel), block.ChannelControlImage);
    for (UINT8 b = 0; b < Lanes(ctx); ++b)
      WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b), block.ByteIoImagesB[b]);
    if (t.ddr4) {
      WriteMcReg64(ctx, kMcBankMap + kBankMapStride * ch, static_cast<UINT32>(t.bankMaps[ch]),
                   static_cast<UINT32>(t.bankMaps[ch] >> 32));
    }
  }
}

StepStatus Fail(Training& t) {
  RestoreTrainingState(t);
  return StepReceiveEnableFailed;
}

// All four are delays. last and current follow the latest run of high samples; bestStart and
// bestEnd hold the longest one. Of two equally long runs the earlier stays, because only a longer
// one replaces it.
struct Run {
  INT32 last, current, bestStart, bestEnd;
};

void CoarseSweep(Training& t, UINT8 r, UINT8 m, Run runs[kChannelCount][kByteLaneCount]) {
  MemoryInitContext* ctx = t.ctx;
  const bool early = t.ddr4 && ctx->Outputs.DataRate >= 1867;
  // Both ranges span 184 steps, or 24 samples. That is more than one strobe period of 128, so both
  // the high and the low phase come into view.
  const INT32 first = early ? 0 : 128, last = early ? 184 : 312;
  for (INT32 x = first; x <= last; x += kCoarseStep) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(m, ch)) continue;
      // The trial delay goes to the register only; the record is filled by SetDelay once the sweep
      // is over.
      for (UINT8 b = 0; b < Lanes(ctx); ++b)
        WriteRxRankRegister(ctx, ch, r, b, RxFieldReceiveEnable, static_cast<UINT16>(x));
      SelectRank(ctx, ch, r);
    }
    RunTest(ctx, m);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(m, ch)) continue;
      for (UINT8 b = 0; b < Lanes(ctx); ++b) {
        const bool high = Feedback(ctx, ch, b) >= kStrobeHigh;
        Run& u = runs[ch][b];
        if (x == first) {
          const INT32 v = high ? x : kNoRun;
          u = Run{v, v, v, v};
          continue;
        }
        if (!high) continue;
        // A gap since the last high sample starts a new run. Highs from 40 to 96 give start 40,
        // end 96 and width 56, and TrainRank then places the lane at 68.
        if (u.last != x - kCoarseStep) u.current = x;
        u.last = x;
        if (x - u.current > u.bestEnd - u.bestStart) {
          u.bestStart = u.current;
          u.bestEnd = x;
        }
      }
    }
  }
}

// Walks every passing lane back one strobe period at a time until it samples before
// the burst. Returns 0, or the failure of a lane that cannot move or a walk that
// does not end.
StepStatus WalkBack(Training& t, UINT8 r, UINT8 m) {
  // A lane's sampling point moves later with its delay and with the round-trip latency, and
  // earlier with the IO latency, at 64 delay steps to the unit. Each branch below combines these
  // so that passing lanes go back by 128 while the others stay where they are.
  MemoryInitContext* ctx = t.ctx;
  const UINT16 all = static_cast<UINT16>((1u << Lanes(ctx)) - 1);
  // Non-zero only to enter the loop. Each test run rebuilds both masks, and a channel outside m
  // drops to 0 at once.
  UINT16 g[kChannelCount] = {0x1FF, 0x1FF};
  bool strictFailure = false;
  for (UINT32 iteration = 0; g[0] != 0 || g[1] != 0; ++iteration) {
    // A strobe that never goes low (or latencies at the end of their fields) would
    // walk forever.
    if (iteration >= kReceiveEnableWalkBackLimit) return StepReceiveEnableFailed;
    RunTest(ctx, m);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      g[ch] = 0;
      if (!InMask(m, ch)) continue;
      for (UINT8 b = 0; b < Lanes(ctx); ++b) {
        if ((Feedback(ctx, ch, b) & kFeedbackBits) >= kStrobeHigh) g[ch] |= 1u << b;
      }
      if (g[ch] == 0) continue;
      ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
      // The latency room left to the rank. Starting from CL 15 and an IO latency of 4, the round
      // trip is 65, so t5 is 61 - 21 - 4 = 36; each two-unit move below takes 2 from it.
      const INT32 t5 = static_cast<INT32>(static_cast<UINT8>(rec.RoundTripLatency[r] - LatencyMargin(ctx))) -
                       static_cast<INT32>(rec.IoLatencyBase) - rec.IoLatency[r];
      const bool every = g[ch] == all;
      bool laneWrite = true;
      if (t5 >= 2 && t5 <= 4) {
        // With 2 to 4 units left the latencies stay put, and only the delays of the passing lanes
        // give up the full period.
        for (UINT8 b = 0; b < Lanes(ctx); ++b) {
          if (InMask(g[ch], b) && !Lower(ctx, ch, r, b, kStrobePeriod)) strictFailure = true;
        }
      } else if (t5 == 5) {
        // The move is split between one latency unit and 64 delay steps. If every lane passes, the
        // round trip gives 64 and each delay gives 64. Otherwise the higher IO latency pulls all
        // lanes back by 64, so passing lanes drop another 64 and the rest rise by 64 to stand
        // still.
        if (every) {
          if (rec.RoundTripLatency[r] < 1) return StepReceiveEnableFailed;
          rec.RoundTripLatency[r] = static_cast<UINT8>(rec.RoundTripLatency[r] - 1);
          WriteRoundTripLatency(ctx, ch);
        } else {
          if (rec.IoLatency[r] + 1 > kIoLatencyTop) return StepReceiveEnableFailed;
          rec.IoLatency[r] = static_cast<UINT8>(rec.IoLatency[r] + 1);
          WriteIoLatency(ctx, ch);
        }
        for (UINT8 b = 0; b < Lanes(ctx); ++b) {
          const bool ok = InMask(g[ch], b) ? Lower(ctx, ch, r, b, kHalfClock)
                                           : Raise(ctx, ch, r, b, kHalfClock);
          if (!ok) strictFailure = true;
        }
      } else if (every) {
        // Both latency fields are bounded: a round-trip latency that would go below 0
        // or an IO latency past its four bits is a walk that cannot succeed.
        if (rec.RoundTripLatency[r] < 2) return StepReceiveEnableFailed;
        // Two units are a whole period for every lane at once, so no delay is written and the rank
        // is not selected again.
        rec.RoundTripLatency[r] = static_cast<UINT8>(rec.RoundTripLatency[r] - 2);
        WriteRoundTripLatency(ctx, ch);
        laneWrite = false;
      } else {
        if (rec.IoLatency[r] + 2 > kIoLatencyTop) return StepReceiveEnableFailed;
        // This carries the passing lanes back by 128 without touching their delays; the lanes that
        // already read low are raised by 128 to cancel it.
        rec.IoLatency[r] = static_cast<UINT8>(rec.IoLatency[r] + 2);
        WriteIoLatency(ctx, ch);
        for (UINT8 b = 0; b < Lanes(ctx); ++b) {
          if (!InMask(g[ch], b) && !Raise(ctx, ch, r, b, kStrobePeriod)) strictFailure = true;
        }
      }
      // Checked once all lanes of the channel have been handled. Without the policy bit the flag
      // is cleared and the walk goes on, bounded by the iteration limit.
      if (strictFailure && Strict(ctx)) return StepReceiveEnableFailed;
      strictFailure = false;
      if (laneWrite) SelectRank(ctx, ch, r);
    }
  }
  return StepSuccess;
}

StepStatus TrainRank(Training& t, UINT8 r) {
  MemoryInitContext* ctx = t.ctx;
  // m becomes the set of channels that take part for this rank; the loops below skip the others.
  UINT8 m = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (IsChannelPresent(&ctx->Outputs, ch)) m |= SetTestEngineRanks(ctx, ch, static_cast<UINT8>(1u << r));
  }
  if (t.ddr4) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(m, ch)) continue;
      const StepStatus s = EnterMpr(t, ch, r);
      if (s != StepSuccess) return s;
    }
  }
  Run runs[kChannelCount][kByteLaneCount] = {};
  CoarseSweep(t, r, m, runs);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(m, ch)) continue;
    for (UINT8 b = 0; b < Lanes(ctx); ++b) {
      const Run& u = runs[ch][b];
      // The width runs from the first to the last high sample, so 32 means five in a row. A lane
      // that never read high gets past this check only without Strict, and is then recorded at -8.
      const INT32 width = u.bestEnd - u.bestStart;
      if ((width < kMinWidth || width > kMaxWidth) && Strict(ctx)) return StepReceiveEnableFailed;
      SetDelay(ctx, ch, r, b, (u.bestStart + u.bestEnd) / 2);
    }
    SelectRank(ctx, ch, r);
  }
  StepStatus s = WalkBack(t, r, m);
  if (s != StepSuccess) return s;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(m, ch)) continue;
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    // Up to the top of the IO latency field (not past it: the register holds four bits).
    INT32 k = kIoLatencyTop - rec.IoLatency[r];
    // Both latencies rise by the same k, which leaves the sampling points alone but gives the IO
    // latency something to lose below. From 4, k is 5 and it becomes 9; from 12, k is 3.
    k = ClampInt(k, 0, 5);
    rec.RoundTripLatency[r] = static_cast<UINT8>(rec.RoundTripLatency[r] + k);
    WriteRoundTripLatency(ctx, ch);
    rec.IoLatency[r] = static_cast<UINT8>(rec.IoLatency[r] + k);
    WriteIoLatency(ctx, ch);
  }
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(m, ch)) continue;
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    if (rec.IoLatency[r] == 0) return StepReceiveEnableFailed;
    // Lowering the IO latency alone moves all lanes 64 steps later. WalkBack leaves a lane one
    // period before the middle of the first high phase, about 96 steps ahead of its rising edge,
    // so the edge is now about 32 steps away and within reach of the fine search.
    rec.IoLatency[r] = static_cast<UINT8>(rec.IoLatency[r] - 1);
    WriteIoLatency(ctx, ch);
    bool over = false;
    // The fine search can add up to 64 steps, so one lane above 447 sends the whole rank down by
    // 64: 460 becomes 396. A further unit off the IO latency keeps the sampling points. All lanes
    // have to move because they share that latency.
    for (UINT8 b = 0; b < Lanes(ctx); ++b) over = over || Delay(ctx, ch, r, b) + kHalfClock > kDelayTop;
    if (!over) continue;
    for (UINT8 b = 0; b < Lanes(ctx); ++b) {
      const INT32 d = Delay(ctx, ch, r, b);
      if (d < kHalfClock && Strict(ctx)) return StepReceiveEnableFailed;
      SetDelay(ctx, ch, r, b, d - kHalfClock);
    }
    SelectRank(ctx, ch, r);
    if (rec.IoLatency[r] == 0) return StepReceiveEnableFailed;
    rec.IoLatency[r] = static_cast<UINT8>(rec.IoLatency[r] - 1);
    WriteIoLatency(ctx, ch);
  }
  // Fine search for the rising edge.
  UINT16 passing[kChannelCount] = {};
  const UINT16 all = static_cast<UINT16>((1u << Lanes(ctx)) - 1);
  bool found = false;
  // A lane stops at the first delay that reads high, and its passing bit holds it there while the
  // others climb one step per run. found survives a round only if all lanes of each channel in m
  // have passed.
  for (INT32 i = 0; i < kFineLimit && !found; ++i) {
    RunTest(ctx, m);
    found = true;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(m, ch)) continue;
      for (UINT8 b = 0; b < Lanes(ctx); ++b) {
        if (InMask(passing[ch], b)) continue;
        if (Feedback(ctx, ch, b) >= kStrobeHigh) {
          passing[ch] |= 1u << b;
          continue;
        }
        const INT32 d = Delay(ctx, ch, r, b);
        if (d < kDelayTop) SetDelay(ctx, ch, r, b, d + 1);
      }
      SelectRank(ctx, ch, r);
      found = found && passing[ch] == all;
    }
  }
  if (!found && Strict(ctx)) return StepReceiveEnableFailed;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(m, ch)) continue;
    // From the rising edge the delay goes back by half a strobe period. It can turn negative here,
    // and the record keeps the sign for FinalizeIoLatency to rebalance.
    for (UINT8 b = 0; b < Lanes(ctx); ++b) SetDelay(ctx, ch, r, b, Delay(ctx, ch, r, b) - kHalfClock);
    SelectRank(ctx, ch, r);
  }
  if (t.ddr4) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(m, ch)) continue;
      s = LeaveMpr(t, ch, r);
      if (s != StepSuccess) return s;
    }
  }
  return StepSuccess;
}

INT32 RoundHalfAway(INT32 num, INT32 den) {
  // Integer division truncates towards zero, so a negative value is rounded by its magnitude: 96
  // over 64 gives 2 and -96 over 64 gives -2. den must be positive.
  return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

}  // namespace

StepStatus TrainReceiveEnable(MemoryInitContext* ctx) {
  Training t{ctx, ctx->Outputs.MemoryType == Ddr4};
  const UINT8 l0 = ctx->Outputs.DataRate == 1067 ? 3 : 4;
  TestSubsequenceRecord sub{32, 0, 9, 0};
  StepStatus s = SetupMemoryTest(ctx, ctx->Outputs.ChannelsPresentMask, TestModeReadOnly, kTestLines,
                                 kTestLoops, &kTestRangeReceiveEnable, 0, &sub, 0, 0, kTestTimingWord);
  // No lane or bank map has been switched over yet, so a failed setup returns without a restore.
  if (s != StepSuccess) return s;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const ShadowChannelBlock& block = ctx->RegisterShadowPtr->ChannelBlocks[ch];
    for (UINT8 b = 0; b < Lanes(ctx); ++b) {
      WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b),
                   block.ByteIoImagesB[b] | kLaneControlReceiveEnableTraining);
    }
    WriteMcReg32(ctx, GetDataLaneRegAddr80(ch, kWholeChannel),
                 block.ChannelControlImage | kCtlReceiveEnableTraining);
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    rec.IoLatencyBase = kIoLatencyBaseValue;
    const UINT32 cl = rec.Timings[ctx->Inputs.Config.Profile % kMemoryProfileCount].CL;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      rec.IoLatency[r] = l0;
      // With l0 4 and CL 15 this is 65. Because l0 is part of the sum, the distance between the
      // two latencies is 2 * CL + 31 whichever l0 applies.
      rec.RoundTripLatency[r] = static_cast<UINT8>(l0 + 2 * cl + 31);
    }
    WriteIoLatency(ctx, ch);
    WriteRoundTripLatency(ctx, ch);
    if (t.ddr4) {
      // The old map has to be read before the pattern-mode map replaces it, since
      // RestoreTrainingState writes back this copy.
      t.bankMaps[ch] = ReadMcReg64(ctx, kMcBankMap + kBankMapStride * ch);
      WriteMcReg64(ctx, kMcBankMap + kBankMapStride * ch, kBankMapMprLow, kBankMapMprHigh);
    }
  }
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(ctx->Outputs.RanksPresentMask, r)) continue;
    // All ranks are trained under the one setup above. The first failure ends the loop, and the
    // lanes are restored before its status is returned.
    s = TrainRank(t, r);
    if (s == StepReceiveEnableFailed) return Fail(t);
    if (s != StepSuccess) {
      RestoreTrainingState(t);
      return s;
    }
  }
  RestoreTrainingState(t);
  // A stuck IO reset is a hardware time-out: it ends the step.
  s = ResetDdrIoWithOverrides(ctx, kDdrIoResetOverrideMode);
  if (s != StepSuccess) return s;
  StepStatus last = StepSuccess;
  // The balancing needs no lane feedback, only the recorded delays and latencies, so it can follow
  // the restore.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (IsChannelPresent(&ctx->Outputs, ch)) last = FinalizeIoLatency(ctx, ch);
  }
  return last;
}

StepStatus FinalizeIoLatency(MemoryInitContext* ctx, UINT8 ch) {
  if (ch >= kChannelCount || !IsChannelPresent(&ctx->Outputs, ch)) return StepBadRequest;
  ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  INT32 n[kRanksPerChannel] = {};
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    n[r] = rec.IoLatency[r];
    if (!InMask(rec.RankPresentMask, r)) continue;
    INT32 lo = 4096, hi = -4096;
    for (UINT8 b = 0; b < Lanes(ctx); ++b) {
      // Taking off 64 per latency unit leaves a position that does not depend on the latency; a
      // new latency k puts the lane at v + 64 * k.
      const INT32 v = Delay(ctx, ch, r, b) - kHalfClock * rec.IoLatency[r];
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
    const INT32 avg = (lo + hi) / 2;
    // Aims the middle of the lanes at 320. Delays of 100 to 140 at latency 9 give lo -476, hi -436
    // and avg -456, so k = (776 + 32) / 64 = 12. If the limits below leave k alone, the delays
    // become 292 to 332.
    INT32 k = RoundHalfAway(320 - avg, kHalfClock);
    const INT32 room = static_cast<INT32>(static_cast<UINT8>(rec.RoundTripLatency[r] - LatencyMargin(ctx)));
    const INT32 excess = static_cast<INT32>(rec.IoLatencyBase) + 4 + k - room;
    // Keeps the round trip, less its margin, at least 4 units above the sum of the base and the IO
    // latency.
    if (excess > 0) k -= excess;
    const INT32 v = kHalfClock * k + lo;
    // Adds the fewest units that bring the lowest lane to 64 or more: 63 needs one, -1 needs two.
    if (v < 64) k += (127 - v) / kHalfClock;
    const INT32 w = kHalfClock * k + hi;
    // Takes off the fewest units that bring the highest lane to 447 or less: 448 needs one, 512
    // needs two. As the last adjustment, this limit wins when the lanes are spread too far to meet
    // both.
    if (w > 447) k -= (w - 384) / kHalfClock;
    // A k that does not fit the four-bit field is dropped, and the rank keeps its present delays
    // and latency.
    if (k >= 0 && k <= kIoLatencyTop) {
      const INT32 move = kHalfClock * (k - rec.IoLatency[r]);
      for (UINT8 b = 0; b < Lanes(ctx); ++b) SetDelay(ctx, ch, r, b, Delay(ctx, ch, r, b) + move);
      SelectRank(ctx, ch, r);
      n[r] = k;
    }
  }
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (InMask(rec.RankPresentMask, r)) rec.IoLatency[r] = static_cast<UINT8>(n[r]);
  }
  WriteIoLatency(ctx, ch);
  // Reads the register back so that the shadow image matches the latencies just written.
  ctx->RegisterShadowPtr->ChannelBlocks[ch].TimingImages[kTimingImage4024] =
      ReadMcReg32(ctx, kMcIoLatency + kMcChannelStride * ch);
  return StepSuccess;
}

INT32 RoundTripTestOffset(const MemoryInitContext* ctx) {
  // The result is passed on as an INT8, hence the cap at 127. On LPDDR3 a half clock of 625 ps
  // adds 25600 / 625 = 40 and gives 65; a period of 0 skips the term and so the division.
  INT32 t = kRoundTripOffset;
  if (ctx->Outputs.MemoryType == Lpddr3 && ctx->Outputs.HalfClockPs != 0) {
    t += kLpddrRoundTripPs / ctx->Outputs.HalfClockPs;
  }
  return t > 127 ? 127 : t;
}

StepStatus OptimizeRoundTripLatency(MemoryInitContext* ctx) {
  const INT8 offsets[1] = {static_cast<INT8>(RoundTripTestOffset(ctx))};
  const UINT8 margins[1] = {ReadTiming};
  const bool classB = ctx->Inputs.ProcessorClassB == 1;
  // Code called from here on sees the class as 0, until finish sets it back to 1.
  if (classB) ctx->Inputs.ProcessorClassB = 0;
  UINT32 saved403C[kChannelCount] = {};
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const UINT32 reg = kMcRefreshPostpone + kMcChannelStride * ch;
    saved403C[ch] = ReadMcReg32(ctx, reg);
    WriteMcReg32(ctx, reg, saved403C[ch] | kHoldLowByte);
  }
  // One exit for every path: the controller register and the processor class come
  // back whatever ends the step.
  auto finish = [&](StepStatus status) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (IsChannelPresent(&ctx->Outputs, ch))
        WriteMcReg32(ctx, kMcRefreshPostpone + kMcChannelStride * ch, saved403C[ch]);
    }
    if (classB) ctx->Inputs.ProcessorClassB = 1;
    return status;
  };
  // The latencies from before the sweep, kept for the rollback at the end of the function.
  UINT8 rtl[kChannelCount][kRanksPerChannel] = {}, iol[kChannelCount][kRanksPerChannel] = {};
  StepStatus last = StepSuccess;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(ctx->Outputs.RanksPresentMask, r)) continue;
    INT32 maxRtl = 0, minIol = kIoLatencyTop;
    bool any = false;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
      const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
      if (!InMask(rec.RankPresentMask, r)) continue;
      any = true;
      rtl[ch][r] = rec.RoundTripLatency[r];
      iol[ch][r] = rec.IoLatency[r];
      maxRtl = rec.RoundTripLatency[r] > maxRtl ? rec.RoundTripLatency[r] : maxRtl;
      minIol = rec.IoLatency[r] < minIol ? rec.IoLatency[r] : minIol;
    }
    if (!any) continue;
    // With a largest round trip of 60 and a smallest IO latency of 10 the sweep starts at 50. That
    // is as far as a round trip of 60 can come down if the IO latency falls by the same amount and
    // must not pass 0.
    const INT32 low = maxRtl - minIol > 0 ? maxRtl - minIol : 0;
    last = SweepTimingParameter(ctx, TimingLatencyPair, margins, 1, static_cast<INT8>(ClampInt(low, -128, 127)),
                                static_cast<INT8>(ClampInt(maxRtl, -128, 127)), kRoundTripLoops, 0,
                                &ctx->Outputs.Margins, offsets, 1, r, static_cast<UINT8>(1u << r), 0);
    // A plain StepFailed is reported under this step's own code; other errors pass through
    // unchanged.
    if (last == StepFailed) return finish(StepRoundTripFailed);
    if (last != StepSuccess) return finish(last);
  }
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    const UINT32 image = ctx->RegisterShadowPtr->ChannelBlocks[ch].TimingImages[kTimingImage400C];
    const INT32 a = static_cast<INT32>(kTurnaroundOtherRank.Get(image));
    const INT32 b = static_cast<INT32>(kTurnaroundOtherDimm.Get(image));
    // The smaller turnaround sets how far apart the ranks' round trips may be: 6 and 7 give 2 * (6
    // - 4) = 4. At 4 or below the slack is 0 and all ranks are brought up to the largest.
    const INT32 spread = 2 * ((a < b ? a : b) - 4);
    const INT32 slack = spread > 0 ? spread : 0;
    INT32 c = 0;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (InMask(rec.RankPresentMask, r) && rec.RoundTripLatency[r] > c) c = rec.RoundTripLatency[r];
    }
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      // With c 60 and slack 4, a rank at 54 is raised to 56 and one already at 56 is left alone.
      if (!InMask(rec.RankPresentMask, r) || c - rec.RoundTripLatency[r] <= slack) continue;
      if (SetTimingParameter(ctx, ch, 0, TimingLatencyPair, static_cast<INT8>(c - slack), 1, 0,
                             static_cast<UINT8>(1u << r)) != 0) {
        // If the raise is refused, every rank of the channel goes back to its values from before
        // the sweep and no further rank is tried. The step's status does not change, since last
        // still holds the sweep's result.
        for (UINT8 q = 0; q < kRanksPerChannel; ++q) {
          if (!InMask(rec.RankPresentMask, q)) continue;
          rec.RoundTripLatency[q] = rtl[ch][q];
          rec.IoLatency[q] = iol[ch][q];
        }
        WriteIoLatency(ctx, ch);
        WriteRoundTripLatency(ctx, ch);
        break;
      }
    }
  }
  return finish(last);
}

StepStatus CenterReceiveEnable(MemoryInitContext* ctx) {
  // Works by an offset sweep instead of strobe feedback, so none of the training state set up by
  // TrainReceiveEnable is entered here.
  return CenterParamByOffsetSweep(ctx, ctx->Outputs.ChannelsPresentMask, ReceiveEnable, 0,
                                  kCenteringLoops, 0, 0);
}
