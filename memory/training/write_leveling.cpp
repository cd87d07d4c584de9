/*
 * Finds the strobe and data delay of every rank and byte lane by sweeping the strobe through one
 * clock while the DRAM reports its clock level. TrainWriteLeveling prepares the lanes and turns
 * all outputs off, LevelRanks then takes one rank at a time on all channels together, and the
 * whole-cycle alignment runs last, once lanes and outputs are back to normal. SweepRank fills one
 * run record per lane and PlaceStrobes turns it into delays in the channel record. Leveling values
 * are built from the shadow and mode-register images but not stored in them, so writing an image
 * again undoes them.
 */
#include "memory/training/write_leveling.h"

#include "memory/core/dram_commands.h"
#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mode_registers.h"
#include "memory/core/policy_copy.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/ddr_io.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "memory/training/write_cycle_alignment.h"

namespace {

// Must not be a sweep point, nor one step before one: a run can then never seem to continue from a
// first point that failed.
constexpr INT32 kNoPoint = -2;
// Delay units, 128 to the clock.
constexpr INT32 kHalfClock = 64;
constexpr INT32 kClock = 128;
constexpr INT32 kDqAfterDqs = 32;
// Width is last passing point minus first, so a clock high for exactly half the sweep, 32 points
// of 2 units, measures 62. With even widths, 34 to 94 is accepted.
constexpr INT32 kNarrowestWindow = 32;  // windows of 32 or less fail under strict
constexpr INT32 kWidestWindow = 96;     // and of 96 or more
constexpr UINT16 kMrLeveling = 1u << 7;
constexpr UINT8 kLpddrLevelingMr = 2;
constexpr UINT32 kTicksPerUs = 24;
constexpr UINT32 kFastStrobeRate = 1333;
// Termination values write leveling takes for RTT_NOM on DDR3.
constexpr UINT16 kDdr3LevelingRttNom[3] = {120, 60, 40};
constexpr UINT16 kDdr3LevelingRttNomDefault = 120;

// The cap keeps lane loops inside the fixed arrays of kByteLaneCount entries.
UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
bool HoldsRank(MemoryInitContext* ctx, UINT8 ch, UINT8 r) {
  return DramChannelPresent(ctx, ch) && InMask(ChannelRecord(ctx, ch).RankPresentMask, r);
}
UINT32 Type(const MemoryInitContext* ctx) {
  return ctx->Outputs.MemoryType;
}
// LPDDR3 and DDR4 above 1333 MT/s level with the fast-strobe feedback and twice the
// settle time.
bool FastStrobes(const MemoryInitContext* ctx) {
  // DDR4 at exactly 1333 still counts as slow.
  return Type(ctx) == Lpddr3 || (Type(ctx) == Ddr4 && ctx->Outputs.DataRate > kFastStrobeRate);
}
ShadowChannelBlock& Shadow(MemoryInitContext* ctx, UINT8 ch) {
  return ctx->RegisterShadowPtr->ChannelBlocks[ch];
}
UINT32 ChannelControl(UINT8 ch) {
  return DataLaneRegAddr(ch, kWholeChannel, kLaneTrainingControl);
}

// Only exact matches pass: 60 stays 60, while 20 or 0xFF becomes 120.
UINT16 LevelingRttNom(UINT8 firstValue) {
  for (UINT16 t : kDdr3LevelingRttNom) {
    if (t == firstValue) return t;
  }
  return kDdr3LevelingRttNomDefault;
}

// The rank's DRAM into write-leveling mode, with the termination the other DIMM keeps.
StepStatus EnterLeveling(MemoryInitContext* ctx, UINT8 ch, UINT8 r) {
  const ModeRegisterImage& image = RankModeRegisters(ctx, ch, r);
  const UINT8 rank = static_cast<UINT8>(1u << r);
  const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  const bool two = rec.DimmCount == 2;
  // LPDDR3 returns before the termination lookup, so a missing ODT entry cannot fail it. The
  // controller is switched even when the mode-register write failed; the caller then abandons
  // leveling, which clears it.
  if (Type(ctx) == Lpddr3) {
    const StepStatus s = WriteLpddrModeRegister(ctx, ch, r, kLpddrLevelingMr,
                                                static_cast<UINT8>(image.MR2 | kMrLeveling), 0, 0);
    WriteMcReg32(ctx, PerChannel(kMcMprControl, ch), kLevelingLpddr3);
    return s;
  }
  const OdtEntry* odt = GetOdtSettings(ctx, ch, static_cast<UINT8>(r / 2));
  if (odt == nullptr) return StepFailed;
  // The rank being leveled needs its outputs on to report feedback, although SetAllOutputs has
  // turned them off for every rank.
  const UINT16 mr1 = static_cast<UINT16>((image.MR1 & ~kMrOutputDisable) | kMrLeveling);
  if (Type(ctx) == Ddr4) {
    const UINT8 park = odt->RttWr == 0xFF ? 0 : odt->RttWr;
    // RTT_PARK goes in before MR1, so the termination is in place when leveling mode starts. An
    // entry of 0xFF is encoded as 0.
    StepStatus s = WriteModeRegisterValue(ctx, ch, rank, 5, EncodeDdr4RttPark(park, image.MR5));
    if (s == StepSuccess) s = WriteModeRegisterValue(ctx, ch, rank, 1, mr1);
    return s;
  }
  // DDR3: RTT_NOM from the entry when it is a value leveling can use, else 120. A
  // two-DIMM channel keeps that filtered value too: the entry's raw value may be one
  // (20 ohms, or high impedance) that has no RTT_NOM code for leveling.
  const UINT16 value = EncodeDdr3RttNom(LevelingRttNom(odt->RttWr), mr1);
  const StepStatus s = WriteModeRegisterValue(ctx, ch, rank, 1, value);
  UINT8 termination = rank;
  // Adds the first rank of the other DIMM. Rank 1 gives 0b0010 | 0b0100 = 6, rank 3 gives 0b1000 |
  // 0b0001 = 9.
  if (two) termination = static_cast<UINT8>(termination | (r < 2 ? 1u << 2 : 1u << 0));
  WriteMcReg32(ctx, PerChannel(kMcMprControl, ch),
               kLevelingTerminationRanks.Put(kLevelingDdr3Base, termination));
  return s;
}

// Reverses EnterLeveling from the images. On DDR3 and DDR4 the rank leaves with its outputs off
// again, so it stays quiet while later ranks are leveled; TrainWriteLeveling turns all outputs on
// at the end. DDR4 gets its own RTT_PARK back only after MR1 has ended leveling mode.
StepStatus LeaveLeveling(MemoryInitContext* ctx, UINT8 ch, UINT8 r) {
  const ModeRegisterImage& image = RankModeRegisters(ctx, ch, r);
  const UINT8 rank = static_cast<UINT8>(1u << r);
  WriteMcReg32(ctx, PerChannel(kMcMprControl, ch), 0);
  if (Type(ctx) == Lpddr3) {
    return WriteLpddrModeRegister(ctx, ch, r, kLpddrLevelingMr, static_cast<UINT8>(image.MR2), 0,
                                  0);
  }
  StepStatus s = WriteModeRegisterValue(ctx, ch, rank, 1,
                                        static_cast<UINT16>(image.MR1 | kMrOutputDisable));
  if (s == StepSuccess && Type(ctx) == Ddr4) s = WriteModeRegisterValue(ctx, ch, rank, 5, image.MR5);
  return s;
}

// Computes from the images rather than from register contents and leaves the images alone, which
// is what lets RestoreLanes undo it.
void SetLanesForLeveling(MemoryInitContext* ctx) {
  const UINT32 fast = FastStrobes(ctx) ? kLaneControlLevelingFast : 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b),
                   (Shadow(ctx, ch).ByteIoImagesB[b] & ~kLaneControlLevelingClear) |
                       kLaneControlLevelingSet | fast);
    }
  }
  WriteMcReg32(ctx, kMcDdrIoMode, ctx->RegisterShadowPtr->DdrIoModeImage | kDdrIoModeLeveling);
}

void RestoreLanes(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    WriteMcReg32(ctx, ChannelControl(ch), Shadow(ctx, ch).ChannelControlImage);
    for (UINT8 b = 0; b < LaneCount(ctx); ++b)
      WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b), Shadow(ctx, ch).ByteIoImagesB[b]);
  }
  WriteMcReg32(ctx, kMcDdrIoMode, ctx->RegisterShadowPtr->DdrIoModeImage);
}

// The outputs of every rank on or off (DDR3, DDR4; LPDDR3 has no such step).
StepStatus SetAllOutputs(MemoryInitContext* ctx, UINT8 off) {
  if (Type(ctx) == Ddr4) return ProgramDdr4Mr1(ctx, off);
  if (Type(ctx) == Ddr3) return ProgramDdr3Mr1(ctx, off);
  return StepSuccess;
}

// After a failure: every rank out of write-leveling mode with its outputs on, the
// lanes and the I/O mode back from their images. Written from the images, since the
// mode-register builders may be what failed.
void AbandonLeveling(MemoryInitContext* ctx, UINT8 replay) {
  // Return values are ignored on purpose here: one rank that cannot be written must not keep the
  // others from being restored, and the caller reports the first failure.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    WriteMcReg32(ctx, PerChannel(kMcMprControl, ch), 0);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!HoldsRank(ctx, ch, r)) continue;
      ModeRegisterImage& image = RankModeRegisters(ctx, ch, r);
      const UINT8 rank = static_cast<UINT8>(1u << r);
      if (Type(ctx) == Lpddr3) {
        WriteLpddrModeRegister(ctx, ch, r, kLpddrLevelingMr, static_cast<UINT8>(image.MR2), 0, 0);
        continue;
      }
      // The cleared bits are stored in the image as well, so a later write from it does not turn
      // the outputs off again.
      image.MR1 = static_cast<UINT16>(image.MR1 & ~(kMrOutputDisable | kMrLeveling));
      WriteModeRegisterValue(ctx, ch, rank, 1, image.MR1);
      if (Type(ctx) == Ddr4) WriteModeRegisterValue(ctx, ch, rank, 5, image.MR5);
    }
  }
  RestoreLanes(ctx);
  ctx->Outputs.ReplayModeRegisters = replay;
}

struct LaneRuns {
  WriteLevelingRun lanes[kChannelCount][kByteLaneCount];
};

// Steps all channels holding the rank through the same points, so each settle time is spent once
// for all. Every lane sees the first point first and no point is skipped, as
// TrackWriteLevelingPoint requires.
StepStatus SweepRank(MemoryInitContext* ctx, UINT8 r, UINT32 waitTicks, LaneRuns& runs) {
  for (INT32 x = kWriteLevelingFirstPoint; x <= kWriteLevelingLastPoint; x += kWriteLevelingStep) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!HoldsRank(ctx, ch, r)) continue;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b)
        WriteTxRankRegister(ctx, ch, r, b, TxFieldDqs, static_cast<UINT32>(x));
      // Starts from the image at each point, so no bits of the previous rank's selection remain.
      UINT32 control = Shadow(ctx, ch).ChannelControlImage & ~kCtlLevelingClear;
      control = kCtlSelectedRank.Put(control | kCtlLevelingSet, r);
      WriteMcReg32(ctx, ChannelControl(ch), control);
    }
    // The first point gets an extra settle time before the I/O reset, since the rank has just
    // entered leveling mode and been selected.
    if (x == kWriteLevelingFirstPoint) WaitTimerTicks(ctx, waitTicks);
    const StepStatus s = ResetDdrIo(ctx);
    if (s != StepSuccess) return s;
    WaitTimerTicks(ctx, waitTicks);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!HoldsRank(ctx, ch, r)) continue;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        const UINT32 feedback = ReadMcReg32(ctx, GetDataLaneRegAddr60(ch, b));
        TrackWriteLevelingPoint(runs.lanes[ch][b], x,
                                kLaneLevelingFeedback.Get(feedback) >= kLevelingFeedbackHigh);
      }
    }
  }
  return StepSuccess;
}

bool DeviceIsX16(MemoryInitContext* ctx, UINT8 ch, UINT8 r) {
  return ChannelRecord(ctx, ch).Dimms[r / 2].DeviceWidth == 16;
}

// Places the rank's strobes from the windows found; fails under strict when a window
// is outside its limits.
StepStatus PlaceStrobes(MemoryInitContext* ctx, UINT8 ch, UINT8 r, const LaneRuns& runs) {
  const bool strict = (ctx->Inputs.Config.PolicyFlags & kPolicyStopOnTrainingError) != 0;
  ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  INT32 start[kByteLaneCount] = {};
  for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
    const WriteLevelingRun& run = runs.lanes[ch][b];
    const INT32 width = run.bestEnd - run.bestStart;
    // Returns at the first bad lane, with earlier lanes already recorded and written; the caller
    // abandons the whole step. Without strict the width is not checked.
    if (strict && (width <= kNarrowestWindow || width >= kWidestWindow))
      return StepWriteLevelingFailed;
    start[b] = run.bestStart;
    // Lanes go in ascending order, so the even lane's start is already known when its odd partner
    // needs it.
    if (DeviceIsX16(ctx, ch, r) && (b & 1) != 0) start[b] = HoldOddLaneStart(start[b], start[b - 1]);
    // A window starting at 230 puts the strobe at 294 and DQ at 326, past the swept range, which
    // is valid for a window that wraps into the next clock.
    const INT32 dqs = start[b] + kHalfClock;
    rec.WriteDqsDelay[r][b] = static_cast<UINT16>(dqs);
    rec.WriteDqDelay[r][b] = static_cast<UINT16>(dqs + kDqAfterDqs);
    WriteTxRankRegister(ctx, ch, r, b, TxFieldNone, 0);
  }
  SelectTrainingRank(ctx, ch, 1, r, RankSelFromArgument, 0, 0, 1);
  return StepSuccess;
}

StepStatus LevelRanks(MemoryInitContext* ctx, UINT32 waitTicks) {
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(ctx->Outputs.RanksPresentMask, r)) continue;
    StepStatus s = StepSuccess;
    // Every channel must be in leveling mode before the sweep, because SweepRank drives them
    // together.
    for (UINT8 ch = 0; ch < kChannelCount && s == StepSuccess; ++ch) {
      if (HoldsRank(ctx, ch, r)) s = EnterLeveling(ctx, ch, r);
    }
    if (s != StepSuccess) return s;
    LaneRuns runs = {};
    s = SweepRank(ctx, r, waitTicks, runs);
    if (s != StepSuccess) return s;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!HoldsRank(ctx, ch, r)) continue;
      s = LeaveLeveling(ctx, ch, r);
      if (s == StepSuccess) s = PlaceStrobes(ctx, ch, r, runs);
      if (s != StepSuccess) return s;
    }
    // Deselects the rank by writing the plain image, and resets the I/O afterwards so the next
    // rank starts from normal channel control.
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (HoldsRank(ctx, ch, r))
        WriteMcReg32(ctx, ChannelControl(ch), Shadow(ctx, ch).ChannelControlImage);
    }
    s = ResetDdrIo(ctx);
    if (s != StepSuccess) return s;
  }
  return StepSuccess;
}

}  // namespace

// Keeps the widest run of passing points, treating the sweep as circular. If 128 to 150 and 230 to
// 254 pass, the last point extends the second run to 150 + 2 + 126 = 278, giving 230 to 278 with
// width 48 instead of two pieces of 22 and 24.
void TrackWriteLevelingPoint(WriteLevelingRun& run, INT32 x, bool pass) {
  if (x == kWriteLevelingFirstPoint) {
    const INT32 v = pass ? kWriteLevelingFirstPoint : kNoPoint;
    run = {v, v, v, v, v, v};
    return;
  }
  if (!pass) return;
  // Grows only while passes are unbroken from the first point; after one failure it stays fixed as
  // the length to add at the wrap.
  if (run.firstEnd == x - kWriteLevelingStep) run.firstEnd = x;
  if (run.lastPass != x - kWriteLevelingStep) run.runStart = x;
  run.lastPass = x;
  // A run that reaches the end of the sweep goes on into the run that began at the
  // first point, one clock later.
  if (x == kWriteLevelingLastPoint && run.first == kWriteLevelingFirstPoint)
    run.lastPass = run.firstEnd + kWriteLevelingStep + (x - kWriteLevelingFirstPoint);
  // Strictly wider, so of two equal runs the earlier one is kept.
  if (run.lastPass - run.runStart > run.bestEnd - run.bestStart) {
    run.bestStart = run.runStart;
    run.bestEnd = run.lastPass;
  }
}

// Moves the odd start by one clock at most. With even start 200 the even strobe is 264, so an odd
// start of 140 lies below 200 and becomes 268; an odd start of 210 is left as it is.
INT32 HoldOddLaneStart(INT32 oddStart, INT32 evenStart) {
  const INT32 evenDqs = evenStart + kHalfClock;
  if (oddStart - evenDqs > kHalfClock) oddStart -= kClock;
  if (oddStart < evenDqs - kHalfClock) oddStart += kClock;
  return oddStart;
}

StepStatus TrainWriteLeveling(MemoryInitContext* ctx) {
  const UINT32 halfClocks = FastStrobes(ctx) ? 2048 : 1024;
  // Picoseconds to microseconds, rounded up so the wait is never short. A half clock of 625 ps
  // gives 640000 ps, or 1 us and 24 ticks; with fast strobes 1280000 ps becomes 2 us and 48 ticks.
  const UINT32 waitUs = (ctx->Outputs.HalfClockPs * halfClocks + 999999) / 1000000;
  const UINT32 waitTicks = waitUs * kTicksPerUs;
  // Held at 0 through leveling and both output switches; each way out puts the caller's value
  // back.
  const UINT8 replay = ctx->Outputs.ReplayModeRegisters;
  ctx->Outputs.ReplayModeRegisters = 0;

  SetLanesForLeveling(ctx);
  StepStatus s = SetAllOutputs(ctx, 1);
  if (s == StepSuccess) s = LevelRanks(ctx, waitTicks);
  if (s != StepSuccess) {
    // A failure (no termination entry, a window out of its limits under strict, a
    // time-out) leaves no rank in leveling mode and no rank with its outputs off.
    AbandonLeveling(ctx, replay);
    return s;
  }
  // Lanes return to normal before the DRAM outputs come on, and both must be done before the
  // alignment, which reads back written data.
  RestoreLanes(ctx);
  s = SetAllOutputs(ctx, 0);
  ctx->Outputs.ReplayModeRegisters = replay;
  if (s != StepSuccess) return s;
  return AlignWriteCycles(ctx);
}
