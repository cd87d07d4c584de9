/*
 * Finds, for each rank, the whole-cycle write offset at which its data lanes read back without
 * errors, and splits it between the rank's field in a channel register and the lane delays.
 * AlignWriteCycles sets up the test, has AlignRanks probe cycles rank by rank, returns spare
 * cycles to the delays, then calls BalanceRankWriteCycles. That evens out the ranks' fields,
 * recentres clock, control and command timing, and widens turnarounds for the distance that
 * remains. The stages share the lane delays in the channel record; the register shadow holds the
 * turnarounds to restore, so temporary values must not be stored there.
 */
#include "memory/training/write_cycle_alignment.h"

#include "memory/core/config_copy_fields.h"
#include "memory/core/dram_commands.h"
#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mode_registers.h"
#include "memory/core/test_engine.h"
#include "memory/core/test_engine_regs.h"
#include "memory/core/timing_registers.h"
#include "memory/training/command_timing.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/ddr_io.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"

namespace {

// Delay steps worth one count of a rank's cycle field: raising the field by 1 and lowering the
// lane delays by 128 leaves the strobe at the same position. The splits and moves below rely on
// this exchange.
constexpr INT32 kCycle = 128;
constexpr INT32 kDelayMax = 511;
constexpr INT32 kDqAfterDqs = 32;
constexpr UINT32 kAlignmentTestOptions = 0x8049;
constexpr UINT32 kWideSameRankTurnaround = 30;
constexpr UINT32 kDllResetWaitTicks = 24;  // 1 us
constexpr UINT32 kTurnaroundFieldMax = 63;
// Half a cycle of 128 steps: a larger lane difference between two ranks costs one more clock of
// turnaround.
constexpr INT32 kSpreadLimit = 64;
constexpr UINT32 kFullRateForSpread = 2667;
constexpr UINT8 kTurnaroundWwImage = TimingImageTurnaroundFirst + 3;  // MC 0x4018
constexpr UINT8 kTurnaroundWrImage = TimingImageTurnaroundFirst + 2;  // MC 0x4014

constexpr UINT32 kAlignmentSeeds[3] = {0x00AAAAAA, 0x00CCCCCC, 0x00F0F0F0};
constexpr UINT32 kTrainingSeeds[3] = {0x00A10CA1, 0x00EF0D08, 0x00AD0A1E};
constexpr UINT8 kAlignmentPattern[8] = {0x00, 0xFF, 0xFF, 0x00, 0xC3, 0x3C, 0x3C, 0xC3};
constexpr UINT8 kAlignmentIndexList[8] = {0, 0, 1, 1, 1, 1, 0, 0};
constexpr INT32 kProbeOffsets[7] = {-15, -10, -5, 0, 5, 10, 15};
constexpr UINT8 kOneLoopPerStep[7] = {1, 1, 1, 1, 1, 1, 1};
const TestRangeRecord kTestRangeWriteCycle = {
    {0, 0, 0, 0}, {0, 0, 0, 1023}, {0}, {0, 0, 0, 0}, {0, 0, 0, 1}};

UINT8 LaneCount(const MemoryInitContext* ctx) {
  // Capped because the count bounds loops over arrays of kByteLaneCount entries.
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
UINT16 AllLanes(const MemoryInitContext* ctx) {
  // One bit per lane: 8 lanes give 0xFF, 9 give 0x1FF. A rank has passed when its mask equals this
  // value.
  return static_cast<UINT16>((1u << LaneCount(ctx)) - 1);
}
bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
bool IsLpddr3(const MemoryInitContext* ctx) {
  return ctx->Outputs.MemoryType == Lpddr3;
}
bool HoldsRank(MemoryInitContext* ctx, UINT8 ch, UINT8 r) {
  return DramChannelPresent(ctx, ch) && InMask(ChannelRecord(ctx, ch).RankPresentMask, r);
}
INT32 Abs(INT32 v) {
  return v < 0 ? -v : v;
}
INT32 Max(INT32 a, INT32 b) {
  return a > b ? a : b;
}
INT32 Min(INT32 a, INT32 b) {
  return a < b ? a : b;
}
// a / n rounded to the nearest whole number, halves away from zero.
INT32 RoundedMean(INT32 a, INT32 n) {
  // An empty set gives 0 instead of dividing by zero. Over 8 lanes a sum of 4 gives (8 + 8) / 16 =
  // 1 and a sum of 3 gives 14 / 16 = 0; a negative sum is rounded as its positive value and
  // negated, so -4 gives -1.
  if (n <= 0) return 0;
  return a >= 0 ? (2 * a + n) / (2 * n) : -((-2 * a + n) / (2 * n));
}
UINT32 CycleRegister(UINT8 ch) {
  return kMcWriteLatencyMode + kMcChannelStride * ch;
}
// The shadow's images sit in a packed record: read and written by value, never bound to
// a reference (the field need not be 4-byte aligned).
UINT32 TimingImage(MemoryInitContext* ctx, UINT8 ch, UINT8 index) {
  return ctx->RegisterShadowPtr->ChannelBlocks[ch].TimingImages[index];
}
void SetTimingImage(MemoryInitContext* ctx, UINT8 ch, UINT8 index, UINT32 value) {
  ctx->RegisterShadowPtr->ChannelBlocks[ch].TimingImages[index] = value;
}

// The register's enable bit is the hardware's: every write keeps what it reads.
void WriteCycleRegister(MemoryInitContext* ctx, UINT8 ch, UINT32 image) {
  const UINT32 enable = ReadMcReg32(ctx, CycleRegister(ch)) & kWriteCycleEnable;
  WriteMcReg32(ctx, CycleRegister(ch), (image & ~kWriteCycleEnable) | enable);
}

// A lane delay as the 9-bit field can hold it: a result below 0 or above 511 would
// wrap into a delay a whole register's range away.
UINT16 FieldDelay(INT32 delay) {
  return static_cast<UINT16>(ClampInt(delay, 0, kDelayMax));
}

// DQ and DQS of a lane move by the same delta, so their distance survives unless one of them meets
// the clamp at 0 or 511. The move goes into the record, where later stages read it, unlike the
// trial delays of ApplyCycleOffset.
void MoveRankDelays(MemoryInitContext* ctx, UINT8 ch, UINT8 r, const INT32 delta[kByteLaneCount]) {
  ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
    rec.WriteDqDelay[r][b] = FieldDelay(rec.WriteDqDelay[r][b] + delta[b]);
    rec.WriteDqsDelay[r][b] = FieldDelay(rec.WriteDqsDelay[r][b] + delta[b]);
    WriteTxRankRegister(ctx, ch, r, b, TxFieldNone, 0);
  }
  SelectTrainingRank(ctx, ch, 1, r, RankSelFromArgument, 0, 0, 1);
}
void MoveRankDelaysBy(MemoryInitContext* ctx, UINT8 ch, UINT8 r, INT32 delta) {
  INT32 all[kByteLaneCount];
  for (INT32& d : all) d = delta;
  MoveRankDelays(ctx, ch, r, all);
}

// The reset bit is added to a local copy of the rank's MR0, so its other settings are sent
// unchanged. The wait runs even when the write fails, and the caller gets the write's status.
StepStatus ResetRankDll(MemoryInitContext* ctx, UINT8 ch, UINT8 r) {
  const UINT16 mr0 = RankModeRegisters(ctx, ch, r).MR0;
  const StepStatus s =
      WriteModeRegisterValue(ctx, ch, static_cast<UINT8>(1u << r), 0, mr0 | kMrDllReset);
  WaitTimerTicks(ctx, kDllResetWaitTicks);
  return s;
}

// The search result of one rank on one channel; AlignRanks starts each rank, and each repeat of
// it, from zeroed state.
struct ChannelAlignment {
  // Set again for every k, since the channels may have different search ranges.
  bool takesPart;
  // One bit per lane, kept once set, so a lane holds the first cycle at which it read back.
  UINT16 passed;
  // Sum of the chosen cycles, each passed lane added once; ChooseRankCycle takes its mean.
  INT32 sum;
  // First and last cycle offset this channel's delays are probed at, both inclusive.
  INT32 low, high;
  // Meaningful only for lanes whose bit is set in passed.
  INT32 chosen[kByteLaneCount];
};

// The probe offsets and the same-rank write turnarounds go back to what training uses.
void LeaveAlignmentTest(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (DramChannelPresent(ctx, ch)) {
      WriteMcReg32(ctx, kMcTurnaroundWW + kMcChannelStride * ch,
                   TimingImage(ctx, ch, kTurnaroundWwImage));
    }
  }
  WriteMcReg32(ctx, AllChannelLaneRegAddr(kLaneParamOffsets), 0);
}

StepStatus SetUpAlignmentTest(MemoryInitContext* ctx) {
  WritePatternSeeds(ctx, kAlignmentSeeds);
  TestSubsequenceRecord sub = {1, 0, 3, 0};
  const StepStatus s = SetupMemoryTest(ctx, ctx->Outputs.ChannelsPresentMask, TestModeWriteRead,
                                       2, 4, &kTestRangeWriteCycle, 0, &sub, 0, 0, 0);
  if (s != StepSuccess) return s;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    WriteMcReg32(ctx, kTeSubsequenceOptions + kMcChannelStride * ch, kAlignmentTestOptions);
    // The widened value goes to the register alone. The shadow keeps the training value, which
    // LeaveAlignmentTest and AlignWriteCycles write back afterwards.
    UINT32 ww = TimingImage(ctx, ch, kTurnaroundWwImage);
    ww = kTurnaroundSameRank.Put(ww, kWideSameRankTurnaround);
    ww = kTurnaroundSameRankOtherGroup.Put(ww, kWideSameRankTurnaround);
    WriteMcReg32(ctx, kMcTurnaroundWW + kMcChannelStride * ch, ww);
  }
  return StepSuccess;
}

// Puts the rank's lanes at whole-cycle offset k from their stored strobe, for every
// channel that takes part.
StepStatus ApplyCycleOffset(MemoryInitContext* ctx, UINT8 r, INT32 k, UINT32 image[kChannelCount],
                            const ChannelAlignment state[kChannelCount]) {
  // Each trial starts from the stored strobe delay and leaves the record alone, so successive
  // values of k do not add up.
  const WriteCycleSplit split = SplitWriteCycle(k);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!state[ch].takesPart) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    image[ch] = WriteCycleField(r).Put(image[ch], split.field);
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      const UINT32 dqs = FieldDelay(rec.WriteDqsDelay[r][b] + split.shift);
      // The trial ignores the stored DQ delay and places DQ 32 steps, a quarter of a cycle, after
      // the strobe. The stored DQ to DQS distance comes back when ApplyRankCycle writes the
      // record's delays.
      const UINT32 dq = FieldDelay(rec.WriteDqsDelay[r][b] + split.shift + kDqAfterDqs);
      UINT32 raw = kTxRankField.Put(0, rec.WriteRankField[r][b]);
      raw = kTxDq.Put(kTxDqs.Put(raw, dqs), dq);
      WriteTxRankRegister(ctx, ch, r, b, TxFieldWholeRegister, raw);
    }
    SelectTrainingRank(ctx, ch, 1, r, RankSelFromArgument, 0, 0, 1);
    WriteCycleRegister(ctx, ch, image[ch]);
  }
  // LPDDR3 needs neither the IO reset nor the DLL reset below. For the other types both follow the
  // new timing and come before the first probe at this cycle.
  if (IsLpddr3(ctx)) return StepSuccess;
  StepStatus s = ResetDdrIo(ctx);
  if (s != StepSuccess) return s;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!state[ch].takesPart) continue;
    s = ResetRankDll(ctx, ch, r);
    if (s != StepSuccess) return s;
  }
  return StepSuccess;
}

// One pass of the seven write-timing probes; lanes that read back clean at k pass.
// Returns whether every channel that takes part has all its lanes passed.
StepStatus ProbeCycleOffset(MemoryInitContext* ctx, UINT8 r, INT32 k, UINT8 engineMask,
                            UINT8 pattern[8], ChannelAlignment state[kChannelCount], bool* done) {
  const UINT16 all = AllLanes(ctx);
  *done = false;
  // A lane passes if any one of the seven offsets reads back clean; it need not pass them all.
  // Passes add up across the offsets and across successive k.
  for (INT32 o : kProbeOffsets) {
    const StepStatus s = SetMarginParamOffset(ctx, WriteTiming, o, 0, 1, 0, r, 0, 0, 0, 0,
                                              RankSelFromArgument);
    if (s != StepSuccess) return s;
    // The four byte pairs live in the caller's array, so the inversion carries on from probe to
    // probe, cycle to cycle and rank to rank. Without it, data left in the DRAM by an earlier
    // probe could match although the present write landed in the wrong cycle.
    for (UINT8 l = 0; l < 4; ++l) {
      ProgramPatternBuffer(ctx, &pattern[2 * l], kAlignmentIndexList, 8, l);
      // Each use flips its pair so that the next probe writes the inverse data.
      pattern[2 * l] = static_cast<UINT8>(~pattern[2 * l]);
      pattern[2 * l + 1] = static_cast<UINT8>(~pattern[2 * l + 1]);
    }
    RunMemoryTest(ctx, engineMask, 0, kOneLoopPerStep, 1, 0);
    bool allDone = true;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      ChannelAlignment& c = state[ch];
      if (!c.takesPart) continue;
      const UINT32 errors = ReadMcReg32(ctx, kTeLaneErrors + kMcChannelStride * ch);
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        // A lane that has already passed is skipped even if it fails now; otherwise its cycle
        // would be overwritten and added to the sum twice.
        if (InMask(errors, b) || InMask(c.passed, b)) continue;
        c.passed = static_cast<UINT16>(c.passed | (1u << b));
        c.chosen[b] = k;
        c.sum += k;
      }
      if (c.passed != all) allDone = false;
    }
    // The remaining offsets are skipped, as they could add no further lane.
    if (allDone) {
      *done = true;
      return StepSuccess;
    }
  }
  return StepSuccess;
}

// The cycle the rank's lanes share: the rounded mean of their chosen cycles, moved by
// one when that pushes delays out of the room the profile keeps (at most two tries).
INT32 ChooseRankCycle(MemoryInitContext* ctx, UINT8 ch, UINT8 r, const ChannelAlignment& c,
                      const WriteDelayLimits& limits) {
  const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  // Five lanes at cycle 1 and three at cycle 2 give a sum of 11, and over 8 lanes (22 + 8) / 16 =
  // 1. The three lanes at 2 then make up the difference with 128 more delay steps.
  INT32 O = RoundedMean(c.sum, ctx->Outputs.ByteLaneCount);
  INT32 firstExcess = 0;
  // The second evaluation tests the moved cycle and keeps it only if it fits or its excess is
  // smaller than the first one. Otherwise the cycle moves once more, which returns to the mean
  // when the direction has reversed.
  for (UINT8 evaluation = 0; evaluation < 2; ++evaluation) {
    const INT32 S = SplitWriteCycle(O).shift;
    INT32 excess = 0;
    INT32 direction = 0;  // +1 too high, -1 too low
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      // The move ApplyRankCycle would make for this lane, so the two formulas must stay alike.
      // With both limits 0, a DQ delay of 400 on a lane one cycle above O becomes 528, an excess
      // of 17 over 511, and O goes up by one.
      const INT32 d = (c.chosen[b] - O) * kCycle + S;
      const INT32 dq = rec.WriteDqDelay[r][b] + d, dqs = rec.WriteDqsDelay[r][b] + d;
      const INT32 larger = Max(dq, dqs), smaller = Min(dq, dqs);
      if (larger > kDelayMax - limits.high) {
        excess = Max(excess, larger - (kDelayMax - limits.high));
        direction = 1;
      }
      if (smaller < limits.low) {
        excess = Max(excess, limits.low - smaller);
        direction = -1;
      }
    }
    if (direction == 0) return O;
    if (evaluation == 1 && excess < firstExcess) return O;
    if (evaluation == 0) firstExcess = excess;
    O += direction;
  }
  return O;
}

void ApplyRankCycle(MemoryInitContext* ctx, UINT8 ch, UINT8 r, INT32 O, const ChannelAlignment& c,
                    UINT32 image[kChannelCount]) {
  // Field and shift come from the one cycle chosen, so that every lane keeps the
  // position (field x 128 + strobe) at which it read back.
  const WriteCycleSplit split = SplitWriteCycle(O);
  image[ch] = WriteCycleField(r).Put(image[ch], split.field);
  INT32 delta[kByteLaneCount] = {};
  // With O in the field, a lane's position is O x 128 + delay + (chosen - O) x 128, which is its
  // chosen cycle again. When O lies outside the field's range, split.shift carries the rest. These
  // deltas apply to the stored delays, which the trials did not change.
  for (UINT8 b = 0; b < LaneCount(ctx); ++b) delta[b] = (c.chosen[b] - O) * kCycle + split.shift;
  MoveRankDelays(ctx, ch, r, delta);
  WriteCycleRegister(ctx, ch, image[ch]);
}

// A rank whose data delays sit low while its field adds cycles takes one cycle back
// into the delays, when they have the room.
void ReturnSpareCycles(MemoryInitContext* ctx, UINT32 image[kChannelCount], INT32 high) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(rec.RankPresentMask, r)) continue;
      const UINT32 field = WriteCycleField(r).Get(image[ch]);
      if (field == 0) continue;
      // Starting values opposite to the result, so the first lane replaces them.
      INT32 smallest = kDelayMax, largest = 0;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        smallest = Min(smallest, rec.WriteDqDelay[r][b]);
        largest = Max(largest, rec.WriteDqDelay[r][b]);
      }
      // Only DQ delays are tested here. With no room kept at the top, delays of 40 to 100 and a
      // field of 2 become 168 to 228 and a field of 1. A smallest delay of 128 or more, or a
      // largest above 383, leaves the rank as it is.
      if (smallest >= kCycle || largest + kCycle > kDelayMax - high) continue;
      image[ch] = WriteCycleField(r).Put(image[ch], field - 1);
      WriteCycleRegister(ctx, ch, image[ch]);
      MoveRankDelaysBy(ctx, ch, r, kCycle);
    }
  }
}

// Ranks are searched one after another, with all channels that hold the rank probed together at
// the same k. Passed ranks are committed to the record and the register image before the next rank
// starts, and an error from any helper ends the search at once.
StepStatus AlignRanks(MemoryInitContext* ctx, UINT32 image[kChannelCount], UINT8 pattern[8],
                      const WriteDelayLimits& limits) {
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    // The engine's ranks are set on every present channel before the presence test below, even for
    // a rank no channel holds.
    UINT8 engineMask = 0;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (DramChannelPresent(ctx, ch))
        engineMask |= SetTestEngineRanks(ctx, ch, static_cast<UINT8>(1u << r));
    }
    if (!InMask(ctx->Outputs.RanksPresentMask, r)) continue;
    ChannelAlignment state[kChannelCount] = {};
    INT32 kLow = 0, kHigh = 0;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!HoldsRank(ctx, ch, r)) continue;
      const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
      INT32 smallestDqs = kDelayMax, largestDq = 0;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        smallestDqs = Min(smallestDqs, rec.WriteDqsDelay[r][b]);
        largestDq = Max(largestDq, rec.WriteDqDelay[r][b]);
      }
      // Below cycle 0 the field stays at 0 and the strobe delay gives up 128 steps per cycle, so
      // the smallest strobe delay sets the limit: 300 / 128 = 2 allows k down to -2.
      state[ch].low = -(smallestDqs / kCycle);
      // A largest DQ delay of 200 leaves 311 steps, which is 2 whole cycles, and the upper end
      // becomes 4.
      state[ch].high = (kDelayMax - largestDq) / kCycle + 2;
      // Both bounds start at 0, so the joint range includes offset 0 and covers the range of each
      // channel that holds the rank.
      kLow = Min(kLow, state[ch].low);
      kHigh = Max(kHigh, state[ch].high);
    }
    // Going upwards gives each lane the lowest probed cycle at which it reads back. The channels
    // share one loop because the test runs on them together.
    for (INT32 k = kLow; k <= kHigh; ++k) {
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        state[ch].takesPart =
            HoldsRank(ctx, ch, r) && state[ch].low <= k && k <= state[ch].high;
      }
      StepStatus s = ApplyCycleOffset(ctx, r, k, image, state);
      if (s != StepSuccess) return s;
      bool done = false;
      s = ProbeCycleOffset(ctx, r, k, engineMask, pattern, state, &done);
      if (s != StepSuccess) return s;
      if (done) break;
    }
    bool retry = false;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!HoldsRank(ctx, ch, r)) continue;
      if (state[ch].passed == AllLanes(ctx)) {
        ApplyRankCycle(ctx, ch, r, ChooseRankCycle(ctx, ch, r, state[ch], limits), state[ch],
                       image);
        // The commit has just changed the timing from the last trial, so the rank's DLL is reset
        // again.
        if (!IsLpddr3(ctx)) {
          const StepStatus s = ResetRankDll(ctx, ch, r);
          if (s != StepSuccess) return s;
        }
      }
    }
    // Runs after the passed channels are committed. A channel with lanes still failing gets
    // another search with its enable bit cleared; if the bit is already clear, the step fails.
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!HoldsRank(ctx, ch, r) || state[ch].passed == AllLanes(ctx)) continue;
      const UINT32 reg = ReadMcReg32(ctx, CycleRegister(ch));
      if ((reg & kWriteCycleEnable) == 0) return StepWriteLevelingFailed;
      // Written directly, because WriteCycleRegister would put the enable bit back as read. Later
      // calls of that function then carry the cleared bit along.
      WriteMcReg32(ctx, CycleRegister(ch), reg & ~kWriteCycleEnable);
      retry = true;
    }
    // UINT8 255 wraps to 0 at the loop's increment. Ranks committed before the restart are
    // searched again, starting from their moved delays.
    if (retry) r = static_cast<UINT8>(-1);  // the loop starts again at rank 0
  }
  return StepSuccess;
}

// Callers pass only a positive count; a negative one would shorten the turnaround.
UINT32 WidenField(const RegField& field, UINT32 image, INT32 by) {
  // A turnaround only ever grows here: it saturates rather than wrapping to a short one.
  const UINT32 v = field.Get(image) + static_cast<UINT32>(by);
  return field.Put(image, v > kTurnaroundFieldMax ? kTurnaroundFieldMax : v);
}

}  // namespace

// Turns a cycle offset into a field value plus a delay shift, with field x 128 + shift equal to
// cycles x 128. An offset of -1 gives field 0 and shift -128; one above the field's top gives the
// top and +128.
WriteCycleSplit SplitWriteCycle(INT32 cycles) {
  const INT32 top = static_cast<INT32>(kWriteCycleFieldMax);
  if (cycles > top) return {kWriteCycleFieldMax, (cycles - top) * kCycle};
  if (cycles < 0) return {0, cycles * kCycle};
  return {static_cast<UINT8>(cycles), 0};
}

// The room kept free at the ends of the delay range. Outside the standard profile both values are
// 0 and delays may use all of 0 to 511. In the standard profile a rate of 2133 yields the pair 64
// and 32, 2400 yields 64 and 16, and anything above 2400 yields 96 and 16.
WriteDelayLimits GetWriteDelayLimits(const MemoryInitContext* ctx) {
  if (ctx->Inputs.Config.Profile != ProfileStandardSpd) return {0, 0};
  const UINT32 rate = ctx->Outputs.DataRate;
  return {rate > 2400 ? 96 : 64, rate > 2133 ? 16 : 32};
}

// The order matters: the search settles record and cycle register, spare cycles are returned from
// the same images, and only then are the ranks balanced, since balancing reads the fields back
// from the register. The DRAM reset comes last, after the final clock and command moves, and its
// status is the step's result.
StepStatus AlignWriteCycles(MemoryInitContext* ctx) {
  const WriteDelayLimits limits = GetWriteDelayLimits(ctx);
  // The pattern bytes change with every use; the constant table stays as it is, so
  // that every run of the step writes the same sequence of data.
  UINT8 pattern[8];
  for (UINT8 i = 0; i < 8; ++i) pattern[i] = kAlignmentPattern[i];

  StepStatus s = SetUpAlignmentTest(ctx);
  if (s != StepSuccess) {
    LeaveAlignmentTest(ctx);
    return s;
  }
  UINT32 image[kChannelCount] = {};
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    // The image leaves out the enable bit; WriteCycleRegister adds the live one at each write, so
    // a bit cleared for a repeated search is not restored from here.
    if (DramChannelPresent(ctx, ch))
      image[ch] = ReadMcReg32(ctx, CycleRegister(ch)) & ~kWriteCycleEnable;
  }
  s = AlignRanks(ctx, image, pattern, limits);
  if (s != StepSuccess) {
    LeaveAlignmentTest(ctx);
    return s;
  }
  ReturnSpareCycles(ctx, image, limits.high);

  ProgramBitPatterns(ctx, 0, 0x01010101, 8, 0);
  WritePatternSeeds(ctx, kTrainingSeeds);
  // Restored before balancing, which rewrites this register only for channels that need wider
  // turnarounds; the others would otherwise keep the test's 30.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (DramChannelPresent(ctx, ch)) {
      WriteMcReg32(ctx, kMcTurnaroundWW + kMcChannelStride * ch,
                   TimingImage(ctx, ch, kTurnaroundWwImage));
    }
  }
  BalanceRankWriteCycles(ctx);
  WriteMcReg32(ctx, AllChannelLaneRegAddr(kLaneParamOffsets), 0);
  return ResetDramAndWriteModeRegisters(ctx);
}

namespace {

// The plan for one channel. A move is the number of cycles added to a rank's field, while its
// delays move the opposite way. The distances are cycles left between ranks, which
// WidenTurnarounds turns into extra clocks.
struct RankBalance {
  INT32 move[kRanksPerChannel];
  INT32 dimmDistance;  // D1
  INT32 pairDistance;  // D2
};

// Evens out the cycle fields of the channel's ranks: to their mean in spread mode, else
// pair by pair within a DIMM where the delays have room.
void PlanFieldMoves(MemoryInitContext* ctx, UINT8 ch, const INT32 c[kRanksPerChannel],
                    const WriteDelayLimits& limits, RankBalance& plan) {
  const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  const UINT8 present = rec.RankPresentMask;
  const bool two = rec.DimmCount == 2;
  const bool spread = two && ctx->Outputs.DataRate >= kFullRateForSpread;
  const bool dual = (present & 0x3) == 0x3 || (present & 0xC) == 0xC;
  // Fields 1, 1, 2, 2 sum to 6 and their mean rounds to 2, so the first two ranks move by +1 and
  // the others stay. All fields end up equal, so both distances remain 0.
  if (spread) {
    INT32 sum = 0, n = 0;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      // The comma puts both the sum and the count under the condition.
      if (InMask(present, r)) sum += c[r], ++n;
    }
    const INT32 A = RoundedMean(sum, n);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (InMask(present, r)) plan.move[r] = A - c[r];
    }
    return;
  }
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(present, r)) continue;
    if (two && r < 2) {
      for (UINT8 q = 2; q < kRanksPerChannel; ++q) {
        if (InMask(present, q)) plan.dimmDistance = Max(plan.dimmDistance, Abs(c[r] - c[q]));
      }
    }
    // Each pair is handled once, from its even rank, so r + 1 stays within the four ranks. Equal
    // fields need no move.
    if (!dual || (r & 1) != 0 || !InMask(present, r + 1) || c[r] == c[r + 1]) continue;
    // H has the higher field and L the lower. Lowering H by n cycles adds n x 128 to its delays,
    // while raising L takes n x 128 away, so H is tested against the top of the range and L
    // against the bottom.
    const UINT8 H = c[r] > c[r + 1] ? r : static_cast<UINT8>(r + 1);
    const UINT8 L = H == r ? static_cast<UINT8>(r + 1) : r;
    const INT32 n = Abs(c[r] - c[r + 1]);
    bool lowFlag = false, highFlag = false;
    for (UINT8 b = 0; b < LaneCount(ctx) && !(lowFlag && highFlag); ++b) {
      // Both limits are checked on every lane: one lane can stop both directions.
      if (rec.WriteDqsDelay[L][b] - kCycle * n < limits.low) lowFlag = true;
      if (limits.high + rec.WriteDqDelay[H][b] + kCycle * n > kDelayMax) highFlag = true;
    }
    // Lowering H is preferred, raising L comes second, and either makes the two fields equal. If
    // neither has room, the fields stay and the distance is paid for in turnaround.
    if (!highFlag) {
      plan.move[H] = -n;
    } else if (!lowFlag) {
      plan.move[L] = n;
    } else {
      plan.pairDistance = Max(plan.pairDistance, n);
    }
  }
}

// Moves clock and control of each rank so that its data delays sit inside the room
// the profile keeps; returns the sum of the moves and counts the ranks.
INT32 RecentreRankClocks(MemoryInitContext* ctx, UINT8 ch, const WriteDelayLimits& limits,
                         INT32* ranks) {
  ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  // With this policy flag the ranks have no separate clocks, so the timing range is taken over all
  // present ranks.
  const bool shared = (ctx->Inputs.Config.PolicyFlags & kPolicyNoRank1Clock) != 0;
  bool clockMoved = false;
  INT32 sum = 0;
  *ranks = 0;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(rec.RankPresentMask, r)) continue;
    ++*ranks;
    const UINT8 mask = shared ? rec.RankPresentMask : static_cast<UINT8>(1u << r);
    UINT16 lowest = 0, highest = 0;
    GetRankDataTimingRange(ctx, ch, mask, &lowest, &highest);
    const INT32 room = kDelayMax - highest;
    const bool low = lowest < limits.low, tight = room < limits.high;
    INT32 f;
    // Short at both ends: the move splits the difference. With 20 steps missing at the bottom and
    // 4 at the top, f is (20 - 4) / 2 = 8.
    if (low && tight) {
      f = ((limits.low - lowest) - (limits.high - room)) / 2;
    } else if (low) {
      // Raised by what is missing, but by no more than the top can spare; the branch below mirrors
      // this downwards.
      f = Min(limits.low - lowest, room - limits.high);
    } else if (tight) {
      f = -Min(lowest - limits.low, limits.high - room);
    } else {
      continue;
    }
    // LPDDR3 clocks are left alone here; MoveCommandGroups moves them by the channel's mean.
    if (!IsLpddr3(ctx)) {
      if (!shared) {
        SetCommandGroupTiming(ctx, ch, ClockGroup, static_cast<UINT8>(1u << r),
                              static_cast<UINT8>(1u << r), f, 1);
      } else if (!clockMoved) {
        // Ranks 0 and 1 share one clock: it moves once, for both.
        SetCommandGroupTiming(ctx, ch, ClockGroup, 3, 3, f, 1);
        clockMoved = true;
      }
    }
    // The control group is given its stored delay plus the move, while the clock group is given
    // the move alone.
    SetCommandGroupTiming(ctx, ch, ControlGroup, static_cast<UINT8>(1u << r), 1,
                          rec.ControlGroupDelay[0][r] + f, 1);
    sum += f;
  }
  return sum;
}

void MoveCommandGroups(MemoryInitContext* ctx, UINT8 ch, INT32 F) {
  ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  const UINT8 ranks = rec.RankPresentMask;
  INT32 cached[6];
  // Copied before the first call, so every target is the old delay plus F even if the setter
  // updates the record.
  for (UINT8 i = 0; i < 6; ++i) cached[i] = rec.CommandDelays[i];
  SetCommandGroupTiming(ctx, ch, CommandGroupB, ranks, 1, cached[2] + F, 1);
  if (IsLpddr3(ctx)) {
    const ChannelInputRecord& in = ctx->Inputs.Controller.Channels[ch];
    for (UINT8 k = 0; k < 2; ++k) {
      // Only a clock with a non-empty lane map is moved.
      if (in.LaneGroupMap[k] != 0)
        SetCommandGroupTiming(ctx, ch, ClockGroup, ranks, static_cast<UINT8>(1u << k), F, 1);
    }
    SetCommandGroupTiming(ctx, ch, CommandGroupC, ranks, 1, cached[0] + F, 1);
    SetCommandGroupTiming(ctx, ch, CommandGroupB, ranks, 2, cached[3] + F, 1);
    SetCommandGroupTiming(ctx, ch, CommandGroupA, ranks, 2, cached[5] + F, 1);
  } else {
    SetCommandGroupTiming(ctx, ch, CommandGroupA, ranks, 1, cached[4] + F, 1);
  }
}

// The largest lane-by-lane distance of the DQ and of the DQS delays between two ranks.
INT32 RankSpread(const ChannelOutputRecord& rec, UINT8 a, UINT8 b, UINT8 lanes) {
  INT32 spread = 0;
  for (UINT8 l = 0; l < lanes; ++l) {
    spread = Max(spread, Abs(rec.WriteDqDelay[a][l] - rec.WriteDqDelay[b][l]));
    spread = Max(spread, Abs(rec.WriteDqsDelay[a][l] - rec.WriteDqsDelay[b][l]));
  }
  return spread;
}

void WidenTurnarounds(MemoryInitContext* ctx, UINT8 ch, RankBalance& plan) {
  const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  const UINT8 present = rec.RankPresentMask;
  INT32 S1 = 0, S2 = 0;
  // The delays are measured after the field moves, so the spread includes the 128-step shifts
  // those moves caused.
  if (rec.DimmCount == 2) {
    for (UINT8 a = 0; a < 2; ++a) {
      for (UINT8 b = 2; b < kRanksPerChannel; ++b) {
        if (InMask(present, a) && InMask(present, b))
          S1 = Max(S1, RankSpread(rec, a, b, LaneCount(ctx)));
      }
    }
  }
  for (UINT8 r = 0; r < kRanksPerChannel; r += 2) {
    if (InMask(present, r) && InMask(present, r + 1))
      S2 = Max(S2, RankSpread(rec, r, static_cast<UINT8>(r + 1), LaneCount(ctx)));
  }
  // A spread above half a cycle adds one clock to the distance left by the plan: a distance of 1
  // with a spread of 70 widens by 2.
  if (S2 > kSpreadLimit) ++plan.pairDistance;
  if (S1 > kSpreadLimit) ++plan.dimmDistance;
  if (plan.dimmDistance <= 0 && plan.pairDistance <= 0) return;
  constexpr UINT8 kWidened[2] = {kTurnaroundWrImage, kTurnaroundWwImage};
  for (UINT8 index : kWidened) {
    UINT32 image = TimingImage(ctx, ch, index);
    if (plan.dimmDistance > 0) image = WidenField(kTurnaroundOtherDimm, image, plan.dimmDistance);
    if (plan.pairDistance > 0) image = WidenField(kTurnaroundOtherRank, image, plan.pairDistance);
    // Stored in the shadow as well, because turnaround registers are restored from it and the
    // widening would otherwise be lost.
    SetTimingImage(ctx, ch, index, image);
  }
  WriteMcReg32(ctx, kMcTurnaroundWW + kMcChannelStride * ch,
               TimingImage(ctx, ch, kTurnaroundWwImage));
  WriteMcReg32(ctx, kMcTurnaroundWR + kMcChannelStride * ch,
               TimingImage(ctx, ch, kTurnaroundWrImage));
}

}  // namespace

// Reads the fields from the register, so it needs no state from the search. Planning comes first,
// clocks are recentred on the moved delays, and turnarounds are widened last, from the final lane
// delays.
StepStatus BalanceRankWriteCycles(MemoryInitContext* ctx) {
  const WriteDelayLimits limits = GetWriteDelayLimits(ctx);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    UINT32 image = ReadMcReg32(ctx, CycleRegister(ch)) & ~kWriteCycleEnable;
    INT32 c[kRanksPerChannel];
    for (UINT8 r = 0; r < kRanksPerChannel; ++r)
      c[r] = static_cast<INT32>(WriteCycleField(r).Get(image));
    RankBalance plan = {};
    PlanFieldMoves(ctx, ch, c, limits, plan);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (plan.move[r] == 0) continue;
      // Each target is another rank's field or the mean of the fields, so it already fits the two
      // bits.
      image = WriteCycleField(r).Put(image, static_cast<UINT32>(c[r] + plan.move[r]) & 3);
      WriteCycleRegister(ctx, ch, image);
      // The opposite delay move keeps the write position: a field moved from 2 to 1 adds 128 steps
      // to every lane.
      MoveRankDelaysBy(ctx, ch, r, -kCycle * plan.move[r]);
    }
    INT32 ranks = 0;
    const INT32 sum = RecentreRankClocks(ctx, ch, limits, &ranks);
    // The mean counts ranks that did not move and truncates toward zero: moves of 8 and 0 shift
    // the command groups by 4.
    if (sum != 0 && ranks > 0) MoveCommandGroups(ctx, ch, sum / ranks);
    WidenTurnarounds(ctx, ch, plan);
  }
  return StepSuccess;
}
