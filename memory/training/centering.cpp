/*
 * Sweeps a parameter offset by offset with a memory test at each, tracks the longest passing run
 * of each byte lane, and moves the trained setting to its middle. CenterParamByOffsetSweep sets a
 * base value, steps the offset, returns it to 0 and then updates the channel record, the registers
 * and the margin table. SweepSecondaryRecenterPrimary repeats a recentring for a range of a second
 * parameter and judges each point by the margins left in that table. ApplyWideEyeTimingShift works
 * from finished margins and moves the lanes that have room to spare.
 */
#include "memory/training/centering.h"

#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mem_utils.h"
#include "memory/core/policy_copy.h"
#include "memory/core/test_engine.h"
#include "memory/core/test_engine_regs.h"
#include "memory/training/ddr_io.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/mpr_read_centering.h"
#include "memory/training/training_registers.h"
#include "memory/training/training_targets.h"
#include "memory/training/vref_setters.h"

namespace {

constexpr INT32 kTimingSweep = 31;
constexpr INT32 kReceiveEnableSweep = 28;
constexpr INT32 kVrefSweep = 63;
constexpr INT32 kVrefDqSweep = 36;
constexpr UINT8 kReceiveEnablePattern = 15;
constexpr UINT8 kReceiveEnableLoopsLess = 3;
constexpr UINT16 kStrobeCentre = 32;
constexpr INT32 kStrobeMax = 63;
constexpr INT32 kDelayMax = 511;
constexpr INT32 kReadRefMin = -32, kReadRefMax = 31;
constexpr UINT32 kPerBitNeutral = 0x88888888;
constexpr UINT8 kVrefDqBits = 0x7F;
constexpr UINT32 kCommandVrefSel = 2, kCommandVrefSelDdr4Ch1 = 3;
constexpr UINT16 kEveryDevice = 0x1FF;
constexpr INT32 kWideEyeShift = 8;
constexpr UINT32 kLaneControlReadWideEye = 1u << 30;
constexpr UINT32 kLaneControlWriteWideEye = 1u << 29;
constexpr UINT8 kSideRead = 1, kSideWrite = 2;

// Clamped to kByteLaneCount because the result bounds the loops that index per-lane arrays.
UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
bool IsDdr4(const MemoryInitContext* ctx) {
  return ctx->Outputs.MemoryType == Ddr4;
}
bool StandardProfile(const MemoryInitContext* ctx) {
  return ctx->Inputs.Config.Profile == ProfileStandardSpd;
}
bool StopOnTrainingError(const MemoryInitContext* ctx) {
  return (ctx->Inputs.Config.PolicyFlags & kPolicyStopOnTrainingError) != 0;
}
INT32 Abs(INT32 v) {
  return v < 0 ? -v : v;
}
// The signed seven-bit field of a reference-voltage generator selector in the image.
INT32 GeneratorField(const MemoryInitContext* ctx, UINT8 sel) {
  // The fields run against the selector numbers: selector 2 is at bits 6:0, 1 at 13:7 and 0 at
  // 20:14.
  const UINT8 shift = sel == 0 ? 14 : sel == 2 ? 0 : 7;
  return RegField{shift, 7}.GetSigned(ctx->RegisterShadowPtr->VrefGeneratorImage);
}

// The passing window found so far for one lane.
struct Window {
  // left and right are the first and last passing offsets, both inclusive, so the width is a
  // distance and not a count: passes from -10 to 12 give 22, though 23 offsets passed.
  INT32 left, right, runStart, lastPass;
};

// Call it with v rising from lo by step, since the call at lo is what initialises the window. A
// lone pass has length 0 and does not replace the stored window.
void TrackWindow(Window& w, INT32 v, INT32 lo, INT32 step, bool pass) {
  if (v == lo) {
    // A failure at lo is stored as lo - 2, a value that v - step cannot take later, so the next
    // pass opens a new run. With lo = -31 the mark is -33, and a pass at -30 compares it with -31.
    const INT32 at = pass ? lo : lo - 2;
    w = {at, at, at, at};
    return;
  }
  if (!pass) return;
  if (w.lastPass != v - step) w.runStart = v;
  w.lastPass = v;
  // Strictly longer only: the first of two equal runs stays.
  if (v - w.runStart > w.right - w.left) w.left = w.runStart, w.right = v;
}

struct Sweep {
  UINT8 param;
  INT32 lo, hi, step;
  bool ddr4WriteVref;
};

// Moves the swept parameter to offset v on the tested channels.
StepStatus ApplyOffset(MemoryInitContext* ctx, const Sweep& sw, UINT8 tested, UINT8 rank, INT32 v,
                       UINT32 rankSelMode) {
  // Commands received at a bad reference can leave the DRAM in a wrong state, so it is reset and
  // its mode registers are rewritten at each offset before the test runs. DDR4 has a second
  // selector for channel 1, moved only when that channel is tested.
  if (sw.param == CommandVref) {
    SetVrefOffset(ctx, kCommandVrefSel, 0, v, 0, 0, 0, 0);
    if (IsDdr4(ctx) && InMask(tested, 1))
      SetVrefOffset(ctx, kCommandVrefSelDdr4Ch1, 0, v, 0, 0, 0, 0);
    ResetDramAndWriteModeRegisters(ctx);
    return StepSuccess;
  }
  if (sw.ddr4WriteVref) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (InMask(tested, ch)) SetVrefOffset(ctx, ch, 0, v, static_cast<UINT8>(1u << rank), 0, 0, 0);
    }
    return StepSuccess;
  }
  return SetMarginParamOffset(ctx, sw.param, v, 0, 1, 0, rank, 0, 0, 0, 0, rankSelMode);
}

// The read reference is stored per lane without a rank index, so a change has to be written out
// through the registers of each present rank.
void RewriteReadSide(MemoryInitContext* ctx, UINT8 ch, UINT8 b) {
  for (UINT8 q = 0; q < kRanksPerChannel; ++q) {
    if (InMask(ChannelRecord(ctx, ch).RankPresentMask, q)) {
      WriteRxRankRegisterAndUpdate(ctx, ch, q, b, RxFieldNone, 0);
    }
  }
}

// Sets the value the offsets are counted from. ReceiveEnable has no case here: its sweep runs
// around the delay already in the record, so the centre found is a correction to that delay.
void PrepareChannel(MemoryInitContext* ctx, const Sweep& sw, UINT8 ch, UINT8 r) {
  ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
    switch (sw.param) {
      case ReadTiming:
        // From 32 the sweep of 31 steps either way stays inside the strobe range: 1 at the low
        // end, 63 at the high end.
        rec.ReadStrobeDelayA[r][b] = kStrobeCentre;
        rec.ReadStrobeDelayB[r][b] = kStrobeCentre;
        WriteRxRankRegisterAndUpdate(ctx, ch, r, b, RxFieldNone, 0);
        break;
      case WriteTiming: {
        const INT32 dq = rec.WriteDqsDelay[r][b] + kStrobeCentre;
        // The cap leaves room for the top of the sweep. With hi = 31 it is 480: a strobe delay of
        // 460 would give 492, which becomes 480, and 480 + 31 just reaches 511.
        const INT32 top = kDelayMax - sw.hi;
        rec.WriteDqDelay[r][b] = static_cast<UINT16>(dq < top ? dq : top);
        WriteTxRankRegisterAndUpdate(ctx, ch, r, b, TxFieldNone, 0);
        break;
      }
      case ReadVref:
        rec.ReadVref[b] = 0;
        RewriteReadSide(ctx, ch, b);
        break;
      default:
        break;
    }
  }
  if (sw.param == WriteVref) {
    if (sw.ddr4WriteVref) {
      WriteVrefDqRank(ctx, ch, r, 0, 1);
    } else {
      SetVrefOffset(ctx, ch, 1, -GeneratorField(ctx, ch), 0, 0, 0, 0);
    }
  }
  for (UINT8 b = 0; b < kByteLaneCount; ++b) rec.ByteOffsetImage[b] = 0;
  WriteMcReg32(ctx, kTeCounterSelect + kMcChannelStride * ch, 0);
}

// Moves the trained setting of one lane to the centre of its window and records the
// margins. Delays stay inside their register fields.
void ApplyCentre(MemoryInitContext* ctx, const Sweep& sw, UINT8 ch, UINT8 r, UINT8 b,
                 const Window& w, INT32 centre) {
  MarginTable* table = &ctx->Outputs.Margins;
  ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  const UINT8 slot = GetMarginTableSlot(sw.param);
  // Margins are kept in tenths of a step, measured from the centre to each edge. A window from -10
  // to 12 has its centre at 1 and gives 110 on both sides.
  MarginCell cell = {static_cast<UINT32>(10 * Abs(centre - w.left)),
                     static_cast<UINT32>(10 * Abs(w.right - centre))};
  switch (sw.param) {
    case ReadTiming:
      MarginCellAt(table, slot, r, ch, b) = cell;
      rec.ReadStrobeDelayA[r][b] =
          static_cast<UINT8>(ClampInt(rec.ReadStrobeDelayA[r][b] + centre, 0, kStrobeMax));
      rec.ReadStrobeDelayB[r][b] =
          static_cast<UINT8>(ClampInt(rec.ReadStrobeDelayB[r][b] + centre, 0, kStrobeMax));
      // RxFieldNone and 0 carry no new delay, so the record has to be updated before this call.
      WriteRxRankRegisterAndUpdate(ctx, ch, r, b, RxFieldNone, 0);
      break;
    case WriteTiming:
      MarginCellAt(table, slot, r, ch, b) = cell;
      rec.WriteDqDelay[r][b] =
          static_cast<UINT16>(ClampInt(rec.WriteDqDelay[r][b] + centre, 0, kDelayMax));
      WriteTxRankRegisterAndUpdate(ctx, ch, r, b, TxFieldNone, 0);
      break;
    case ReceiveEnable:
      // One sweep covered the present ranks together, so they share the window: each gets the same
      // margins and the same shift, which keeps the distances between their delays unless one is
      // clamped.
      for (UINT8 q = 0; q < kRanksPerChannel; ++q) {
        if (!InMask(rec.RankPresentMask, q)) continue;
        MarginCellAt(table, slot, q, ch, b) = cell;
        rec.ReceiveEnableDelay[q][b] = static_cast<UINT16>(ClampInt(
            rec.ReceiveEnableDelay[q][b] + kReceiveEnableUnitsPerStep * centre, 0, kDelayMax));
        WriteRxRankRegisterAndUpdate(ctx, ch, q, b, RxFieldNone, 0);
      }
      break;
    case ReadVref:
      // The sweep spans 63 steps either way but the stored reference only -32 to 31, so the centre
      // is halved: 10 moves it by 5, and -7 by -3, since the division truncates towards zero.
      rec.ReadVref[b] =
          static_cast<INT8>(ClampInt(rec.ReadVref[b] + centre / 2, kReadRefMin, kReadRefMax));
      for (UINT8 q = 0; q < kRanksPerChannel; ++q) MarginCellAt(table, slot, q, ch, b) = cell;
      RewriteReadSide(ctx, ch, b);
      break;
    case WriteVref:
      if (sw.ddr4WriteVref) {
        MarginCellAt(table, slot, r, ch, b) = cell;
        ModeRegisterImage& mr = RankModeRegisters(ctx, ch, r);
        // The shift is made on the decoded reference, not on its seven-bit code, and bit 7 of the
        // byte is preserved. Only the image changes here; the calls after the rank loop follow it
        // up.
        const INT32 device = DecodeVrefDqValue(mr.VrefDqPerDevice[b] & kVrefDqBits);
        mr.VrefDqPerDevice[b] = static_cast<UINT8>(
            (mr.VrefDqPerDevice[b] & ~kVrefDqBits) |
            (EncodeVrefDqValue(ctx, static_cast<INT8>(ClampInt(device + centre, -128, 127)), ch) &
             kVrefDqBits));
        break;
      }
      // The flags record a window lying wholly above or wholly below offset 0. The margins hold
      // absolute distances, so they cannot show this by themselves.
      ctx->Outputs.WriteVrefWindowFlags[r][ch][b][0] = w.left > 0 ? 1 : 0;
      ctx->Outputs.WriteVrefWindowFlags[r][ch][b][1] = w.right < 0 ? 1 : 0;
      MarginCellAt(table, slot, r, ch, b) = {static_cast<UINT32>(10 * Abs(w.left)),
                                             static_cast<UINT32>(10 * Abs(w.right))};
      break;
    default:  // CommandVref: margins from offset 0, nothing moved
      MarginCellAt(table, slot, r, ch, b) = {static_cast<UINT32>(10 * Abs(w.left)),
                                             static_cast<UINT32>(10 * Abs(w.right))};
      break;
  }
}

}  // namespace

// The later rules override the earlier ones: a non-standard profile lowers the limit to 1 even for
// fast DDR4. At 1 only a lane without a window fails, because a lone passing offset counts as
// width 0.
UINT8 GetMinEyeWidth(MemoryInitContext* ctx, UINT8 useProfile) {
  UINT8 width = 8;
  if (IsDdr4(ctx) && ctx->Outputs.DataRate >= 2400) width = 4;
  if (useProfile && !StandardProfile(ctx)) width = 1;
  return width;
}

StepStatus CenterParamByOffsetSweep(MemoryInitContext* ctx, UINT8 chMask, UINT8 param,
                                    UINT8 resetPerBit, UINT8 loops, UINT32, UINT8 useProfile) {
  Sweep sw{param, 0, 0, 1, false};
  switch (param) {
    case ReadTiming:
    case WriteTiming:
    case ReceiveEnable:
      sw.lo = -kTimingSweep, sw.hi = kTimingSweep;
      break;
    case ReadVref:
    case CommandVref:
      sw.lo = -kVrefSweep, sw.hi = kVrefSweep;
      break;
    case WriteVref:
      sw.ddr4WriteVref = IsDdr4(ctx);
      sw.hi = sw.ddr4WriteVref ? kVrefDqSweep : kVrefSweep;
      sw.lo = -sw.hi;
      break;
    default:
      return StepBadRequest;
  }
  // Step 2 visits -63, -61 and so on up to 63, which is 64 offsets in place of 127, each of them
  // costing a DRAM reset. Offset 0 itself is not among them.
  if (param == CommandVref && StandardProfile(ctx)) sw.step = 2;

  StepStatus status = StepSuccess;
  if (param == CommandVref) {
    status = SetupCmdPatternWriteReadTest(ctx, chMask, loops, 0);
  } else if (param == ReceiveEnable) {
    // The loop exponent is lowered by 3 and floored at 0, so 10 becomes 7 and 2 becomes 0. The
    // narrower range set below replaces the one chosen in the switch.
    status = SetupBasicWriteReadTest(
        ctx, chMask, loops > kReceiveEnableLoopsLess ? loops - kReceiveEnableLoopsLess : 0, 0);
    ctx->Outputs.TestPatternId = kReceiveEnablePattern;
    sw.lo = -kReceiveEnableSweep, sw.hi = kReceiveEnableSweep;
  } else {
    status = SetupBasicWriteReadTest(ctx, chMask, loops, 0);
  }
  if (status != StepSuccess) return status;
  static constexpr UINT8 kLoops[4] = {1, 1, 1, 1};

  if (resetPerBit == 1) {
    const UINT8 perBit = param == ReadTiming ? ReadBitDeskew : WriteBitDeskew;
    for (UINT8 q = 0; q < kRanksPerChannel; ++q) {
      SetMarginParamOffset(ctx, perBit, static_cast<INT32>(kPerBitNeutral), 0, 1, 0, q, 0, 0, 1, 0,
                           RankSelFromStartIndex);
    }
  }

  bool tooNarrow = false;
  bool laneFailing[kChannelCount][kRanksPerChannel] = {};
  const UINT8 minWidth = GetMinEyeWidth(ctx, useProfile);
  const UINT8 lastRank = (param == ReadVref || param == ReceiveEnable) ? 0 : kRanksPerChannel - 1;
  for (UINT8 r = 0; r <= lastRank; ++r) {
    UINT8 tested = 0;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch) || !IsChannelPresent(&ctx->Outputs, ch)) continue;
      // One receive-enable or read-reference sweep covers every present rank, also on a
      // channel whose rank 0 is absent.
      const UINT8 mask =
          (param == ReadVref || param == ReceiveEnable) ? 0xFF : static_cast<UINT8>(1u << r);
      // From here on tested is the channel mask for this rank; when it stays 0 there is nothing to
      // run and the rank is skipped.
      tested |= SetTestEngineRanks(ctx, ch, mask);
    }
    if (tested == 0) continue;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (InMask(tested, ch)) PrepareChannel(ctx, sw, ch, r);
    }

    Window windows[kChannelCount][kByteLaneCount] = {};
    for (INT32 v = sw.lo; v <= sw.hi; v += sw.step) {
      const StepStatus s = ApplyOffset(ctx, sw, tested, r, v, RankSelFromStartIndex);
      if (param != CommandVref && !sw.ddr4WriteVref) status = s;
      RunMemoryTest(ctx, tested, ctx->Outputs.TestPatternId, kLoops, 1, 0);
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!InMask(tested, ch)) continue;
        const UINT32 flags = ReadMcReg32(ctx, kTeLaneErrors + kMcChannelStride * ch);
        for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
          // A set bit in the error register means the lane failed at this offset, hence the
          // inversion. One test run serves both channels.
          TrackWindow(windows[ch][b], v, sw.lo, sw.step, !InMask(flags, b));
        }
      }
    }
    // The offset goes back to 0 before the base setting moves. Otherwise the last offset of the
    // sweep would still be added to the centred value.
    const StepStatus back = ApplyOffset(ctx, sw, tested, r, 0, RankSelFromTestedIndex);
    if (param != CommandVref && !sw.ddr4WriteVref) status = back;

    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(tested, ch)) continue;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        Window w = windows[ch][b];
        // This covers a lane that never passed, whose ends are both lo - 2, and one that passed at
        // a single offset. The centre becomes 0, so ApplyCentre shifts nothing and records zero
        // margins.
        if (w.left == w.right) w.left = w.right = 0;
        const INT32 width = w.right - w.left;
        const INT32 centre = w.left + width / 2;
        // The failing mark is set under either policy, while the error is returned only when the
        // policy asks to stop. The lane is still centred below on whatever window it has.
        if (width < minWidth) {
          laneFailing[ch][r] = true;
          // A too-narrow window on any rank fails the engine; a later rank's success
          // does not hide it.
          if (StopOnTrainingError(ctx)) tooNarrow = true;
        }
        ApplyCentre(ctx, sw, ch, r, b, w, centre);
      }
    }
  }

  if (sw.ddr4WriteVref) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch) || !IsChannelPresent(&ctx->Outputs, ch)) continue;
      for (UINT8 q = 0; q < kRanksPerChannel; ++q) {
        if (!InMask(ChannelRecord(ctx, ch).RankPresentMask, q)) continue;
        const UINT8 rankBit = static_cast<UINT8>(1u << q);
        AverageDeviceVrefDq(ctx, rankBit);
        SetVrefOffset(ctx, ch, 0, 0, rankBit, 0, 0, 1);
        // A rank with a lane below the minimum width does not get this second call, even when the
        // stop policy is off and the sweep reports success.
        if (!laneFailing[ch][q]) SetVrefOffset(ctx, ch, 1, 0, rankBit, kEveryDevice, 1, 1);
      }
    }
  }
  if (param == ReceiveEnable) {
    const StepStatus reset = ResetDdrIo(ctx);
    if (reset != StepSuccess) return reset;
  }
  return tooNarrow ? StepCenteringWindowTooSmall : status;
}

namespace {

// Moves the second parameter to point s. The read reference is written as an absolute value,
// clamped to its range and shared by the ranks of a lane; other parameters take s as an offset.
// Only the DDR4 write reference is limited to the given ranks.
void ApplySecondary(MemoryInitContext* ctx, UINT8 ch, UINT8 ranks, UINT8 secondary, INT32 s) {
  if (secondary == ReadVref) {
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    const INT8 ref = static_cast<INT8>(ClampInt(s, kReadRefMin, kReadRefMax));
    for (UINT8 q = 0; q < kRanksPerChannel; ++q) {
      if (!InMask(ranks, q)) continue;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        rec.ReadVref[b] = ref;
        WriteRxRankRegister(ctx, ch, q, b, RxFieldNone, 0);
      }
      SelectTrainingRank(ctx, ch, 1, q, RankSelFromArgument, 0, 1, 0);
    }
    return;
  }
  const UINT8 rankArg = secondary == WriteVref && IsDdr4(ctx) ? ranks : kAllRanks;
  SetMarginParamOffset(ctx, secondary, s, 0, 0, ch, rankArg, 0, 0, 0, 0, RankSelFromTestedIndex);
}

// Mode 0 sweeps the channels present in the system, not just those in the caller's mask, so the
// primary setting of the other channels is recentred too. Modes other than 0 and 1 do nothing and
// succeed.
StepStatus Recentre(MemoryInitContext* ctx, UINT8 primary, UINT8 mode) {
  if (mode == 0) {
    return CenterParamByOffsetSweep(ctx, ctx->Outputs.ChannelsPresentMask, primary, 0, 10, 0, 1);
  }
  if (mode == 1) return CenterReadTimingWithMpr(ctx);
  return StepSuccess;
}

}  // namespace

StepStatus SweepSecondaryRecenterPrimary(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask,
                                         UINT8 primary, UINT8 secondary, INT8 start, INT8 end,
                                         UINT8 step, UINT32, UINT8 mode, UINT32) {
  // Nothing is swept for an empty or reversed range or a zero step.
  if (start >= end || step == 0) return StepBadRequest;
  // The division rounds down, so the last point may fall short of end: -8 to 7 in steps of 4 gives
  // count 3 and the points -8, -4, 0 and 4.
  const INT32 count = (end - start) / step;
  MarginTable* table = &ctx->Outputs.Margins;
  const StepStatus reduced = ReduceMarginsOverRanks(ctx, table, primary, 0, rankMask);
  if (reduced != StepSuccess) return reduced;
  const UINT8 slot = GetMarginTableSlot(primary);
  UINT32 best[kChannelCount] = {};
  INT32 chosen[kChannelCount] = {start, start};
  UINT16 passed[kChannelCount][kRanksPerChannel] = {};  // lanes that showed an eye
  const UINT8 ranksMeasured = rankMask & ctx->Outputs.RanksPresentMask;

  for (INT32 i = 0; i <= count; ++i) {
    const INT32 s = start + i * step;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      const UINT8 ranks = ChannelRecord(ctx, ch).RankPresentMask & rankMask;
      if (!InMask(chMask, ch) || ranks == 0) continue;
      ApplySecondary(ctx, ch, ranks, secondary, s);
    }
    // The status is not used here. In mode 0 a lane with too narrow an eye still gets its margins
    // written, so a poor point simply scores low; the recentring after the search supplies the
    // result.
    Recentre(ctx, primary, mode);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      const UINT8 ranks = ChannelRecord(ctx, ch).RankPresentMask & ranksMeasured;
      if (!InMask(chMask, ch) || ranks == 0) continue;
      UINT32 eye = 0xFFFF;
      for (UINT8 q = 0; q < kRanksPerChannel; ++q) {
        if (!InMask(ranks, q)) continue;
        for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
          const MarginCell& c = MarginCellAt(table, slot, q, ch, b);
          const UINT32 e = (c.Low + c.High) & 0xFFFF;
          if (e != 0) passed[ch][q] |= static_cast<UINT16>(1u << b);
          // A point is worth its worst lane on its worst rank, so a wide eye on one lane cannot
          // make up for a narrow one elsewhere.
          eye = e < eye ? e : eye;
        }
      }
      // Strictly greater keeps the first of equal points. If no point scores above 0, chosen stays
      // at start.
      if (eye > best[ch]) best[ch] = eye, chosen[ch] = s;
    }
  }

  // Each lane must have shown a nonzero eye at one point at least, though not at the same point as
  // the others. With 8 lanes the mask is 0xFF.
  const UINT16 allLanes = static_cast<UINT16>((1u << LaneCount(ctx)) - 1);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    const UINT8 ranks = ChannelRecord(ctx, ch).RankPresentMask & ranksMeasured;
    if (!InMask(chMask, ch)) continue;
    for (UINT8 q = 0; q < kRanksPerChannel; ++q) {
      if (InMask(ranks, q) && passed[ch][q] != allLanes) return StepFailed;
    }
  }
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    const UINT8 ranks = ChannelRecord(ctx, ch).RankPresentMask & rankMask;
    if (!InMask(chMask, ch) || ranks == 0) continue;
    // The hardware is still at the last point of the search, so the chosen one is set again and
    // the primary recentred there. That also makes the margin table describe the final setting.
    ApplySecondary(ctx, ch, ranks, secondary, chosen[ch]);
    for (UINT8 b = 0; b < kByteLaneCount; ++b) ChannelRecord(ctx, ch).ByteOffsetImage[b] = 0;
  }
  const StepStatus status = Recentre(ctx, primary, mode);
  if (mode == 0) {
    // The reset runs even after a failed recentring, but its result is returned only when the
    // recentring succeeded, so the first error is the one reported.
    const StepStatus reset = ResetDdrIo(ctx);
    if (status == StepSuccess) return reset;
  }
  return status;
}

UINT8 ApplyWideEyeTimingShift(MemoryInitContext* ctx, MarginTable* table, UINT8 side) {
  if (side != kSideRead && side != kSideWrite) return 0;
  const bool read = side == kSideRead;
  const UINT8 timing = read ? ReadTiming : WriteTiming;
  const UINT8 perBit = read ? ReadBitDeskew : WriteBitDeskew;
  // The limit is the mean of the two target values, rounded down. It is compared with the sum of
  // both margins, so it has to be in the same tenths of a step.
  const UINT32 threshold = (static_cast<UINT32>(GetTrainingTargetValue(ctx, side, 1)) +
                            GetTrainingTargetValue(ctx, side, 0)) /
                           2;
  const UINT8 slot = GetMarginTableSlot(timing);
  bool changed = false;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    const UINT8 present = rec.RankPresentMask;
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      // The narrowest rank decides for the lane, because the control bit set below is held per
      // lane and applies to all its ranks. The start value survives only when no rank is present,
      // and such a lane is skipped.
      UINT32 e = 0xFFFFFFFF;
      for (UINT8 q = 0; q < kRanksPerChannel; ++q) {
        if (!InMask(present, q)) continue;
        const MarginCell& c = MarginCellAt(table, slot, q, ch, b);
        e = c.Low + c.High < e ? c.Low + c.High : e;
      }
      if (e == 0xFFFFFFFF || e <= threshold) continue;
      for (UINT8 q = 0; q < kRanksPerChannel; ++q) {
        if (InMask(present, q)) SetMarginParamOffset(ctx, perBit, 0, 0, 0, ch, q, b, 0, 1, 0, 0);
      }
      for (UINT8 q = 0; q < kRanksPerChannel; ++q) {
        if (!InMask(present, q)) continue;
        if (read) {
          // Reads move the strobes 8 steps earlier with a floor of 0: 35 becomes 27 and 5 becomes
          // 0. The comparison comes first because the subtraction would go negative before the
          // cast to an unsigned byte.
          rec.ReadStrobeDelayA[q][b] =
              static_cast<UINT8>(rec.ReadStrobeDelayA[q][b] > kWideEyeShift
                                     ? rec.ReadStrobeDelayA[q][b] - kWideEyeShift
                                     : 0);
          rec.ReadStrobeDelayB[q][b] =
              static_cast<UINT8>(rec.ReadStrobeDelayB[q][b] > kWideEyeShift
                                     ? rec.ReadStrobeDelayB[q][b] - kWideEyeShift
                                     : 0);
          WriteRxRankRegisterAndUpdate(ctx, ch, q, b, RxFieldNone, 0);
        } else {
          // Writes move the data delay the other way, 8 later, and stop at 511: 508 becomes 511.
          rec.WriteDqDelay[q][b] =
              static_cast<UINT16>(ClampInt(rec.WriteDqDelay[q][b] + kWideEyeShift, 0, kDelayMax));
          WriteTxRankRegisterAndUpdate(ctx, ch, q, b, TxFieldNone, 0);
        }
      }
      ShadowChannelBlock& block = ctx->RegisterShadowPtr->ChannelBlocks[ch];
      block.ByteIoImagesB[b] |= read ? kLaneControlReadWideEye : kLaneControlWriteWideEye;
      changed = true;
    }
  }
  if (!changed) return 0;
  // The loop above changed only the images, so the registers are written here. Lanes that were not
  // shifted simply receive their existing image.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b),
                   ctx->RegisterShadowPtr->ChannelBlocks[ch].ByteIoImagesB[b]);
    }
  }
  return 1;
}
