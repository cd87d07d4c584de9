/*
 * Places the command, control and clock delays for the command rate in use. ApplyCommandRate
 * programs the rate, the power-down exit time and the round-trip latencies. TrainCommandLate then,
 * on DDR3 and DDR4, moves the clocks early and tries five command/control delays, measuring for
 * each how far the clock can move; it keeps the best delay and centres the clock. After that, on
 * every memory type, the command groups and then the control groups are centred one by one.
 * ShiftCommandTimingFinal moves the finished timings of each channel earlier together. The steps
 * hand their results on through the channel records and the margin cells.
 */
#include "memory/training/command_late.h"

#include "memory/core/config_copy_fields.h"
#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/core/test_engine.h"
#include "memory/core/test_engine_regs.h"
#include "memory/core/timing_registers.h"
#include "memory/training/command_engines.h"
#include "memory/training/command_timing.h"
#include "memory/training/ddr_io.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"

namespace {

constexpr UINT32 kLpddrTxpFs = 7500000;  // 7.5 ns
constexpr UINT32 kTxpMin = 5, kTxpMax = 15;
constexpr UINT8 kRoundTripPerRate = 4;
constexpr INT32 kCommandStart = 64, kCommandStart2N = 85, kControlStart = 64;
constexpr UINT8 kCommandLoopExponent = 14;
constexpr INT32 kDataDelayTop = 511;
constexpr INT32 kClockTop = 127;
constexpr INT32 kSweepFirstE = 32, kSweepEStep = 16;
constexpr UINT32 kSweepPoints = 5;
constexpr UINT8 kCoarseClockStep = 6, kFineClockStep = 4;
// The smallest data delay a channel keeps after the clock has settled.
constexpr INT32 kDataDelayFloor = 75;
// Write DQ delays the final shift leaves at or above this.
constexpr INT32 kFinalWriteDqFloor = 128;

bool InMask(UINT32 mask, UINT32 bit) {
  return ((mask >> bit) & 1) != 0;
}
bool IsLpddr3(const MemoryInitContext* ctx) {
  return ctx->Outputs.MemoryType == Lpddr3;
}
bool StopOnTrainingError(const MemoryInitContext* ctx) {
  return (PolicyFlags(ctx) & kPolicyStopOnTrainingError) != 0;
}
// The modulo keeps an out-of-range profile number inside the Timings array.
const TimingSet& ChannelTimings(MemoryInitContext* ctx, UINT8 ch) {
  return ChannelRecord(ctx, ch).Timings[ctx->Inputs.Config.Profile % kMemoryProfileCount];
}
UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
INT32 Smaller(INT32 a, INT32 b) {
  return a < b ? a : b;
}

// Moves each rank's clock (data following) early by the smaller of its smallest data
// delay and its clock delay, so that the sweeps start from the earliest position.
void MoveClocksEarly(MemoryInitContext* ctx, UINT8 ch) {
  ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  const bool sharedClock = (PolicyFlags(ctx) & kPolicyNoRank1Clock) != 0;
  bool anyMove = false;
  INT32 largestMove = 0;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(rec.RankPresentMask, r)) continue;
    UINT16 minimum = 0, maximum = 0;
    GetRankDataTimingRange(ctx, ch, static_cast<UINT8>(1u << r), &minimum, &maximum);
    // The data delays follow the clock, so the smaller of the two values is the furthest move that
    // takes neither below 0. On a shared clock, rank 0 with data 90 and clock 40 allows -40 and
    // rank 1 with 30 and 64 allows -30; the larger value, -30, is then used for the pair.
    const INT32 move = -Smaller(minimum, rec.ClockGroupDelay[r]);
    if (!sharedClock) {
      SetCommandGroupTiming(ctx, ch, ClockGroup, static_cast<UINT8>(1u << r), 1, move, 1);
      continue;
    }
    // Ranks 0 and 1 share a clock: rank 0 moves with rank 1, and no rank may move
    // further than the rank that can move least.
    if (!anyMove || move > largestMove) largestMove = move;
    anyMove = true;
    if (r != 0) {
      SetCommandGroupTiming(ctx, ch, ClockGroup, static_cast<UINT8>(1u << r), 1, largestMove, 1);
    }
  }
}

void SetCommandAndControl(MemoryInitContext* ctx, UINT8 ch, UINT8 rankMask, UINT8 subMask,
                          INT32 e) {
  SetCommandGroupTiming(ctx, ch, ControlGroup, rankMask, subMask, e, 1);
  SetCommandGroupTiming(ctx, ch, CommandGroupA, rankMask, subMask, e, 1);
  SetCommandGroupTiming(ctx, ch, CommandGroupB, rankMask, subMask, e, 1);
}

UINT8 FirstRank(UINT8 mask) {
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (InMask(mask, r)) return r;
  }
  return 0;
}

// The command/address test set-up of the LPDDR3 control-group search.
void SetupLpddrControlTest(MemoryInitContext* ctx) {
  // Replaces test-engine settings, so it has to run after the command groups have been centred
  // with the pattern that TrainCommandLate set up.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    WriteMcReg32(ctx, kTeAddressOrder + kTeFourByteStride * ch, 0);
    WriteMcReg64(ctx, kTeAddressIncrement + kTeEightByteStride * ch, 0x00080008, 0x80080020);
    WriteMcReg32(ctx, kTeCmdPatternEnable + kMcChannelStride * ch, 0x2C08);
    WriteMcReg8(ctx, kTeByteEnables + kTeFourByteStride * ch, 0xFF);
    WriteMcReg64(ctx, kTeStartAddress + kTeEightByteStride * ch, 0, 0);
    WriteMcReg64(ctx, kTeEndAddress + kTeEightByteStride * ch, 0x3F8, 0);
  }
}

// LPDDR3 searches rank by rank from each rank's stored control delay and ignores controlStart.
// DDR3 and DDR4 centre ranks 0 and 1 separately but ranks 2 and 3 as one set, which therefore
// share one result. A narrow window ends the loop only under strict checking.
StepStatus CenterControlGroups(MemoryInitContext* ctx, const INT32 controlStart[2]) {
  const UINT8 ranks = ctx->Outputs.RanksPresentMask;
  if (IsLpddr3(ctx)) {
    SetupLpddrControlTest(ctx);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(ranks, r)) continue;
      INT32 start[kChannelCount];
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
        start[ch] = InMask(rec.RankPresentMask, r) ? rec.ControlGroupDelay[0][r] : 0;
      }
      // The control setter takes the rank from the rank mask; sub-field 1 is what the
      // edge search writes through (it writes nothing for higher sub-field bits).
      const StepStatus s =
          CenterCommandGroup(ctx, ControlGroup, static_cast<UINT8>(1u << r), 1, start, 1);
      if (s != StepSuccess && StopOnTrainingError(ctx)) return s;
    }
    return StepSuccess;
  }
  static constexpr UINT8 kRankSets[] = {0x1, 0x2, 0xC};
  for (UINT8 set : kRankSets) {
    const UINT8 mask = set & ranks;
    if (mask == 0) continue;
    const StepStatus s = CenterCommandGroup(ctx, ControlGroup, mask, 1, controlStart, 1);
    if (s != StepSuccess && StopOnTrainingError(ctx)) return s;
  }
  return StepSuccess;
}

}  // namespace

// The widths belong to the delays 32, 48, 64, 80 and 96. For {40, 60, 60, 50, 60} the plateau is
// 48..64 and the result 56; the last 60 is ignored because the 50 closed the plateau. If no delay
// gave any width, the default of 64 is returned.
INT32 ChooseControlDelay(const INT32 widths[5]) {
  // Equal widths at neighbouring delays form one plateau whose middle is taken; a later
  // plateau of the same width, apart from the first, does not pull the choice to the
  // narrower delays between them.
  INT32 best = 0, first = 0, last = 0;
  bool open = false;
  for (UINT32 i = 0; i < kSweepPoints; ++i) {
    const INT32 e = kSweepFirstE + kSweepEStep * static_cast<INT32>(i);
    if (widths[i] > best) {
      best = widths[i];
      first = last = e;
      open = true;
    } else if (widths[i] == best && open && best > 0) {
      last = e;
    } else {
      open = false;
    }
  }
  return best > 0 ? (first + last) / 2 : kControlStart;
}

// Each call lowers the stored round-trip latencies by 4 - adjust, so it must run just once per
// training pass: with adjust 0 a latency of 40 becomes 36, and a second call would make it 32.
// With adjust 2 it becomes 38.
void ProgramCommandRate(MemoryInitContext* ctx, UINT8 ch, UINT8 adjust) {
  if (ch >= kChannelCount) return;
  ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  const TimingSet& t = ChannelTimings(ctx, ch);
  const UINT32 n = t.CommandRate;
  const UINT32 schedulerReg = kMcChannelScheduler + kMcChannelStride * ch;
  UINT32 scheduler = ReadMcReg32(ctx, schedulerReg);
  if (n == 1) {
    const UINT8 mode = ConfigByte(ctx, kConfigOneNCommandMode);
    if (mode == 0) {
      scheduler = kChannelSchedulerCommandRate.Put(scheduler, 0);
    } else {
      scheduler = kChannelSchedulerOneNMode.Put(scheduler, mode);
      scheduler = kChannelSchedulerCommandRate.Put(scheduler, 3);
    }
  } else {
    // The field holds the rate less one, so 2 is written as 1 and 3 as 2; the value 3 is left to
    // the 1N case with a nonzero mode above.
    scheduler = kChannelSchedulerCommandRate.Put(scheduler, n - 1);
  }
  WriteMcReg32(ctx, schedulerReg, scheduler);

  UINT32 txp;
  // The exit time is rounded up to whole clocks so that it is not cut short: a period of 1,000,000
  // fs gives 7.5, hence 8.
  if (IsLpddr3(ctx)) {
    // An unknown clock period gives the longest exit delay rather than a division by 0.
    txp = t.TckFs != 0 ? (kLpddrTxpFs + t.TckFs - 1) / t.TckFs : kTxpMax;
  } else {
    txp = GetTxpClocks(ctx->Outputs.MemoryType, ctx->Outputs.DataRate, n);
  }
  txp = txp < kTxpMin ? kTxpMin : (txp > kTxpMax ? kTxpMax : txp);
  const UINT32 powerDownReg = kMcPowerDownTiming + kMcChannelStride * ch;
  WriteMcReg32(ctx, powerDownReg, kPowerDownExitTxp.Put(ReadMcReg32(ctx, powerDownReg), txp));

  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(rec.RankPresentMask, r)) continue;
    // The latency is 8-bit: a value below the correction stops at 0.
    const INT32 lowered = static_cast<INT32>(rec.RoundTripLatency[r]) + adjust - kRoundTripPerRate;
    rec.RoundTripLatency[r] = static_cast<UINT8>(lowered < 0 ? 0 : lowered);
  }
  WriteRoundTripLatency(ctx, ch);
}

StepStatus ApplyCommandRate(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    ProgramCommandRate(ctx, ch, ChannelTimings(ctx, ch).CommandRate == 2 ? 2 : 0);
  }
  return StepSuccess;
}

StepStatus SweepCommandControlDelay(MemoryInitContext* ctx) {
  const UINT8 ranks = ctx->Outputs.RanksPresentMask;
  UINT8 chMask = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) chMask |= SetTestEngineRanks(ctx, ch, ranks);
  // Clock offsets from each rank's stored delay: from 0 up to where the latest clock
  // reaches the top of its delay line or the data delays (which follow the clock) would
  // pass theirs.
  INT8 lo[kChannelCount] = {kClockTop, kClockTop}, hi[kChannelCount] = {0, 0};
  UINT8 reference[kChannelCount] = {};
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    // A channel left out keeps the range 127..0, which neither lowers the start nor raises the end
    // of the common sweep loop.
    if (!InMask(chMask, ch)) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    UINT16 minimum = 0, maximum = 0;
    GetRankDataTimingRange(ctx, ch, rec.RankPresentMask, &minimum, &maximum);
    const INT32 headroom =
        maximum + kClockTop < kDataDelayTop ? kClockTop : kDataDelayTop - maximum;
    INT32 latest = 0;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (InMask(rec.RankPresentMask, r) && rec.ClockGroupDelay[r] > latest) {
        latest = rec.ClockGroupDelay[r];
      }
    }
    lo[ch] = 0;
    // With a largest data delay of 450 the headroom is 61; a latest clock of 40 leaves 87, so the
    // sweep ends at 61. The result is at most 127 and fits the INT8 limits.
    const INT32 reach = Smaller(kClockTop - latest, headroom);
    hi[ch] = static_cast<INT8>(reach < 0 ? 0 : reach);
    // The sweep books the same run for every tested rank of a channel, so one rank's cell is
    // enough to read the width back.
    reference[ch] = FirstRank(rec.RankPresentMask & ranks);
  }

  INT32 widths[kChannelCount][kSweepPoints] = {};
  for (UINT32 i = 0; i < kSweepPoints; ++i) {
    const INT32 e = kSweepFirstE + kSweepEStep * static_cast<INT32>(i);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (InMask(chMask, ch)) SetCommandAndControl(ctx, ch, ranks, 3, e);
    }
    // The result is not checked: a narrow or missing run is an ordinary outcome at a poor delay
    // and shows up as a small or zero width. With `final` 0 the clock returns to its stored delay,
    // so all five sweeps start from the same place.
    SweepCommandMargin(ctx, ClockGroup, chMask, ranks, 3, lo, hi, kCoarseClockStep, nullptr, 1,
                       0);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      const MarginCell& cell =
          MarginCellAt(&ctx->Outputs.Margins, SlotCommandTiming, reference[ch], ch, 0);
      widths[ch][i] = static_cast<INT32>(cell.High / 10) - static_cast<INT32>(cell.Low / 10);
    }
  }
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (InMask(chMask, ch)) SetCommandAndControl(ctx, ch, ranks, 3, ChooseControlDelay(widths[ch]));
  }
  // Repeats the sweep at the chosen delay with a finer step, and this time moves the clock to the
  // middle of the run and stores it.
  const StepStatus status = SweepCommandMargin(ctx, ClockGroup, chMask, ranks, 3, lo, hi,
                                               kFineClockStep, nullptr, 1, 1);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(chMask, ch)) continue;
    UINT16 minimum = 0, maximum = 0;
    GetRankDataTimingRange(ctx, ch, ChannelRecord(ctx, ch).RankPresentMask, &minimum, &maximum);
    if (minimum >= kDataDelayFloor) continue;
    // The whole channel moves, not just the data, so the clock centring is kept. With delays
    // 40..490 the wish is 35, but 490 + 35 passes 511, so the move is cut to 21.
    INT32 delta = kDataDelayFloor - minimum;
    if (maximum + delta > kDataDelayTop) delta = kDataDelayTop - maximum;
    ShiftCommandTiming(ctx, ch, delta);
  }
  return status;
}

// The pattern is set up once here and shared by all the steps, so each path out after that has to
// disable it. LPDDR3 skips the clock sweep and is centred from the delays already in its records.
StepStatus TrainCommandLate(MemoryInitContext* ctx) {
  const UINT8 ranks = ctx->Outputs.RanksPresentMask;
  const UINT8 channels = ctx->Outputs.ChannelsPresentMask;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) SetTestEngineRanks(ctx, ch, ranks);
  INT32 controlStart[kChannelCount] = {kControlStart, kControlStart};
  SetupCmdPatternWriteReadTest(ctx, channels, kCommandLoopExponent, 1);
  if (!IsLpddr3(ctx)) {
    bool twoN = false;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (IsChannelPresent(&ctx->Outputs, ch)) {
        twoN = ChannelTimings(ctx, ch).CommandRate == 2;
        break;
      }
    }
    // The rate of the first present channel decides the command start for both channels.
    const INT32 commandStart = twoN ? kCommandStart2N : kCommandStart;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
      MoveClocksEarly(ctx, ch);
      const UINT8 present = ChannelRecord(ctx, ch).RankPresentMask;
      SetCommandGroupTiming(ctx, ch, CommandGroupB, present, 1, commandStart, 1);
      SetCommandGroupTiming(ctx, ch, CommandGroupA, present, 1, commandStart, 1);
      SetCommandGroupTiming(ctx, ch, ControlGroup, present, 1, controlStart[ch], 1);
    }
    const StepStatus s = SweepCommandControlDelay(ctx);
    if (s != StepSuccess && StopOnTrainingError(ctx)) {
      DisableCmdAddrPattern(ctx);
      return s;
    }
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      // The sweep gave the ranks one common control delay and its closing shift may have moved it,
      // so the value is read back from the record; rank 0 stands for the others.
      controlStart[ch] = ChannelRecord(ctx, ch).ControlGroupDelay[0][0];
    }
  }
  // Passes setPattern 0, since the pattern is already running and the control groups still need it
  // afterwards.
  TrainCommandGroups(ctx, channels, kCommandLoopExponent, 0, 1);
  const StepStatus s = CenterControlGroups(ctx, controlStart);
  DisableCmdAddrPattern(ctx);
  if (s != StepSuccess) return s;
  return ResetDramAndWriteModeRegisters(ctx);
}

// Here m is the smallest of the command, control, write DQS, write DQ and receive-enable delays,
// and so the furthest that these can move earlier without going below 0; w is the smallest write
// DQ delay alone, which has its own floor.
StepStatus ShiftCommandTimingFinal(MemoryInitContext* ctx) {
  const bool lpddr = IsLpddr3(ctx);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    INT32 m = Smaller(rec.CommandDelays[0], rec.CommandDelays[2]);
    if (lpddr) {
      m = Smaller(m, Smaller(rec.CommandDelays[3], rec.CommandDelays[5]));
    } else {
      m = Smaller(m, rec.CommandDelays[4]);
    }
    INT32 w = kDataDelayTop;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(rec.RankPresentMask, r)) continue;
      m = Smaller(m, Smaller(rec.ControlGroupDelay[0][r], rec.ControlGroupDelay[1][r]));
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        m = Smaller(m, Smaller(rec.WriteDqsDelay[r][b],
                               Smaller(rec.WriteDqDelay[r][b], rec.ReceiveEnableDelay[r][b])));
        w = Smaller(w, rec.WriteDqDelay[r][b]);
      }
    }
    // With w 180 the floor allows 52: m 70 then gives a shift of 52, and m 40 gives 40. A channel
    // whose w is already below 128 is left where it is.
    const INT32 shift = w >= kFinalWriteDqFloor ? Smaller(w - kFinalWriteDqFloor, m) : 0;
    if (shift > 0) ShiftCommandTiming(ctx, ch, -shift);
  }
  ResetDramAndWriteModeRegisters(ctx);
  return StepSuccess;
}
