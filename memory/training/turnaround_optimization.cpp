/*
 * Tightens the turnaround and read FIFO timings by sweeping each one from a loose value and
 * keeping the last setting at which every byte lane still holds 90 percent of its margin at the
 * start. OptimizeTurnaroundTimings derives the ranges from the shadow images and calls
 * SweepTimingParameter once per selector. That call picks the channels, sets up the test, lets
 * RunSweep apply and measure each value, and writes the result or puts the old setting back. One
 * Sweep object carries the references, results and saved registers between these steps. The FIFO
 * fields must be programmed before the FIFO sweeps, which run last.
 */
#include "memory/training/turnaround_optimization.h"

#include "memory/core/config_copy_fields.h"
#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mem_utils.h"
#include "memory/core/test_engine.h"
#include "memory/core/test_engine_regs.h"
#include "memory/training/command_timing.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/ddr_io.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_search.h"
#include "memory/training/margin_table.h"
#include "memory/training/timing_param.h"
#include "memory/training/training_registers.h"

namespace {

constexpr UINT8 kAllSix[] = {ReadVref, ReadTiming, WriteVref, WriteTiming, ReceiveEnable,
                             WriteLevelingTiming};
constexpr UINT8 kReadList[] = {ReadVref, ReadTiming, ReceiveEnable};
constexpr UINT8 kWriteList[] = {WriteVref, WriteTiming};
constexpr INT8 kNoSkew[] = {0};
constexpr INT8 kSkews[] = {-7, 7};
constexpr UINT8 kLaneMap[kByteLaneCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

constexpr UINT8 kTurnaroundLoops = 12;
// Start value for the search of the smallest composite; the reference is only ever lowered from
// here.
constexpr UINT32 kReferenceStart = 1280;
// Composites are raised to this floor, and one equal to it at the reference counts as no margin at
// all.
constexpr UINT32 kCompositeFloor = 20;
constexpr UINT32 kKeepPercent = 90;
constexpr UINT32 kLatencyRetries = 4;
constexpr INT32 kDataDelayTop = 511;
constexpr INT32 kCommandDelayTop = 127;
constexpr UINT32 kHoldLowByte = 0xFF;

// Rank-pair flags of each selector: bit 0 another rank of the DIMM, bit 1 the other DIMM.
constexpr UINT8 kPairFlags[18] = {1, 2, 1, 2, 1, 2, 1, 2, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0};

// Rotation lists by tested ranks; an empty second list means no rotation across DIMMs.
struct RankRotation {
  UINT8 tested;
  UINT8 pass0[8];
  UINT8 pass0Count;
  UINT8 pass1[8];
  UINT8 pass1Count;
};
// Masks without a row here, such as a single rank, use the plain rotation filtered by the tested
// ranks. A list may name a rank several times to test some transitions more often than others.
constexpr RankRotation kRotations[] = {
    {0xF, {1, 0, 1, 0, 2, 3, 2, 3}, 8, {0, 2, 1, 3, 0, 3, 1, 2}, 8},
    {0x7, {0, 1, 0, 1, 0, 1, 0, 2}, 8, {0, 2, 1, 2}, 4},
    {0xD, {0, 2, 3, 2, 3, 2, 3, 2}, 8, {0, 2, 0, 3}, 4},
    {0x5, {0, 2}, 2, {0, 2}, 2},
    {0x3, {0, 1}, 2, {}, 0},
    {0xC, {3, 2}, 2, {}, 0},
};
constexpr UINT8 kPlainRotation[4] = {0, 1, 2, 3};

// The range test depends on the same-rank selectors lying next to each other in the enumeration.
// These selectors exercise no particular pair of ranks, so they take the plain rotation, run in
// pass 0 only, and shift all ranks of a channel together instead of against each other.
bool SameRankOrLatency(UINT8 t) {
  return t == TimingLatencyPair || (t >= TimingWrRdSameRank && t <= TimingRdWrSameRankOtherGroup);
}
bool IsFifo(UINT8 t) {
  return t == TimingReadFifoFirst || t == TimingReadFifoSecond;
}
bool IsDdr4(const MemoryInitContext* ctx) {
  return ctx->Outputs.MemoryType == Ddr4;
}
bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
UINT32 ChannelOffset(UINT32 reg, UINT8 ch) {
  return reg + kMcChannelStride * ch;
}
bool HasRanks(MemoryInitContext* ctx, UINT8 ch) {
  return IsChannelPresent(&ctx->Outputs, ch) && ChannelRecord(ctx, ch).RankPresentMask != 0;
}
bool HasDimmWithBothRanks(UINT8 ranks) {
  return (ranks & 0x3) == 0x3 || (ranks & 0xC) == 0xC;
}
// Limits the reported lane count to the size of the per-lane arrays, which are indexed with it
// throughout.
UINT8 Lanes(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
INT32 AbsDiff(INT32 a, INT32 b) {
  return a > b ? a - b : b - a;
}

// The value every channel's field of a turnaround selector holds in its image.
UINT32 FieldValue(MemoryInitContext* ctx, UINT8 ch, UINT8 t) {
  // The images sit in the packed shadow: read each by value, never through a pointer.
  const auto image = [&](UINT8 index) -> UINT32 {
    return ctx->RegisterShadowPtr->ChannelBlocks[ch].TimingImages[index];
  };
  // Selectors without a case, the FIFO pair and the latency pair among them, give 0.
  // OptimizeTurnaroundTimings relies on that when it collects the maximum of all 18 selectors.
  switch (t) {
    case TimingRdRdDifferentRank: return kTurnaroundOtherRank.Get(image(kTimingImage400C));
    case TimingRdRdDifferentDimm: return kTurnaroundOtherDimm.Get(image(kTimingImage400C));
    case TimingWrWrDifferentRank: return kTurnaroundOtherRank.Get(image(kTimingImage4018));
    case TimingWrWrDifferentDimm: return kTurnaroundOtherDimm.Get(image(kTimingImage4018));
    case TimingRdWrDifferentRank: return kTurnaroundOtherRank.Get(image(kTimingImage4010));
    case TimingRdWrDifferentDimm: return kTurnaroundOtherDimm.Get(image(kTimingImage4010));
    case TimingWrRdDifferentRank: return kTurnaroundOtherRank.Get(image(kTimingImage4014));
    case TimingWrRdDifferentDimm: return kTurnaroundOtherDimm.Get(image(kTimingImage4014));
    case TimingWrRdSameRank: return kTurnaroundSameRankWide.Get(image(kTimingImage4014));
    case TimingWrRdSameRankOtherGroup:
      return kTurnaroundSameRankOtherGroup.Get(image(kTimingImage4014));
    case TimingRdWrSameRank: return kTurnaroundSameRank.Get(image(kTimingImage4010));
    case TimingRdWrSameRankOtherGroup:
      return kTurnaroundSameRankOtherGroup.Get(image(kTimingImage4010));
    default: return 0;
  }
}

// The largest value the selector's field holds: a sweep that started above it would
// write a value the field wraps (64 into six bits is 0, the tightest setting).
INT32 FieldTop(const MemoryInitContext* ctx, UINT8 t) {
  // 127 is also the largest value the INT8 arguments of the sweep can carry.
  if (t == TimingWrRdSameRank && IsDdr4(ctx)) return 127;
  return 63;
}

// Working state of one sweep. SweepTimingParameter fills in the channels and saved registers,
// RunSweep the range and start values, MeasureValue the references and results, and
// WriteFinalValues reads the results.
struct Sweep {
  MemoryInitContext* ctx;
  UINT8 t;
  UINT8 rankMask;
  UINT8 pass[2] = {};  // channel masks
  UINT8 tested[kChannelCount] = {};
  // The sweep goes from start, the loose end, to end in units of step; g is the guard with its
  // sign, subtracted from every result so that it moves back toward the loose end.
  INT32 step = -1, start = 0, end = 0, g = 0;
  INT32 best[kChannelCount][kByteLaneCount] = {};
  // One bit per lane whose result is final. During the reference measurement a set bit means
  // failure instead and ends the sweep, so the scoring of later values begins with no bit set.
  UINT16 marked[kChannelCount] = {};
  // Smallest composite seen at the start value, by margin, pass, skew offset, channel and lane.
  // Later values are compared only with the reference taken under the same conditions.
  UINT32 reference[kSweepMarginsMax][2][2][kChannelCount][kByteLaneCount] = {};
  UINT64 bankMaps[kChannelCount] = {};
  UINT8 savedRtl[kChannelCount][kRanksPerChannel] = {};
  UINT8 savedIol[kChannelCount][kRanksPerChannel] = {};
};

void WriteBankMap(MemoryInitContext* ctx, UINT8 ch, UINT32 low, UINT32 high) {
  WriteMcReg64(ctx, kMcBankMap + kBankMapStride * ch, low, high);
}

void RestoreBankMaps(Sweep& s) {
  if (!IsDdr4(s.ctx)) return;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!HasRanks(s.ctx, ch)) continue;
    WriteBankMap(s.ctx, ch, static_cast<UINT32>(s.bankMaps[ch]),
                 static_cast<UINT32>(s.bankMaps[ch] >> 32));
  }
}

// Empty DIMM slots are skipped. Four groups of four banks pass; two groups of four make 8 and
// select the map for fewer banks on the whole channel, since both DIMMs share one map.
bool SixteenBanksEverywhere(MemoryInitContext* ctx, UINT8 ch) {
  const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  for (UINT8 d = 0; d < kDimmsPerChannel; ++d) {
    if (((rec.RankPresentMask >> (2 * d)) & 0x3) == 0) continue;
    const DimmOutputRecord& dimm = rec.Dimms[d];
    if (static_cast<UINT32>(dimm.BankGroups) * dimm.BanksPerGroup != 16) return false;
  }
  return true;
}

// Chooses access pattern, address range and bank map so that the test traffic contains the
// transition the selector controls. It must run before RunSweep, and SweepTimingParameter puts the
// bank maps back after the sweep.
StepStatus SetUpTest(Sweep& s, UINT8 loopExponent) {
  MemoryInitContext* ctx = s.ctx;
  TestRangeRecord range = TestRangeBasic;
  range.End.Rank = 7;
  for (UINT32& inc : range.Increment) inc = 0;
  TestSubsequenceRecord sub{13, 0, 7, 3};
  UINT8 mode = TestModeWriteRead;
  UINT16 lines = 128;
  const UINT8 t = s.t;
  switch (t) {
    case TimingWrRdDifferentRank:
    case TimingWrRdDifferentDimm:
    case TimingWrRdSameRank:
    case TimingWrRdSameRankOtherGroup:
      mode = TestModeLongSequence;
      range.End.Row = 1024;
      sub.Kind = t == TimingWrRdSameRank ? 9 : (t == TimingWrRdSameRankOtherGroup ? 10 : 8);
      break;
    case TimingRdWrDifferentRank:
    case TimingRdWrDifferentDimm:
    case TimingRdWrSameRank:
    case TimingRdWrSameRankOtherGroup: {
      mode = TestModeDoubleReadWrite;
      lines = 512;
      range.End.Row = 1024;
      range.Increment[2] = 128;
      range.Wrap[2] = 1;
      // The same-rank selectors advance by 31 where the others advance by 1.
      const UINT32 inc = (t == TimingRdWrSameRank || t == TimingRdWrSameRankOtherGroup) ? 31 : 1;
      range.Increment[0] = range.Increment[3] = inc;
      sub.Kind = t == TimingRdWrSameRank ? 6 : (t == TimingRdWrSameRankOtherGroup ? 7 : 5);
      break;
    }
    case TimingReadFifoFirst:
    case TimingReadFifoSecond:
      mode = TestModeMixedSequence;
      range.Increment[0] = range.Increment[3] = 1;
      sub.Kind = 11;
      break;
    case TimingLatencyPair:
      lines = 4;
      sub.Size = 16;
      sub.Kind = 14;
      break;
    default:
      break;
  }
  const UINT8 channels = s.pass[0] | s.pass[1];
  // Only DDR4 has bank groups, so only there do the selectors that depend on the group replace the
  // channel's bank map. The different-rank and different-DIMM selectors leave the map as it is.
  if (IsDdr4(ctx)) {
    const bool sameRankMap = t == TimingWrRdSameRank || t == TimingRdWrSameRank;
    const bool groupMap = IsFifo(t) || t == TimingLatencyPair ||
                          t == TimingWrRdSameRankOtherGroup || t == TimingRdWrSameRankOtherGroup;
    if (groupMap) {
      range.Start.Bank = 0;
      range.End.Bank = 3;
      range.Wrap[1] = 1;
      range.Increment[1] = 0;
    }
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
      if (sameRankMap) {
        WriteBankMap(ctx, ch, kBankMapTurnaroundLow, kBankMapTurnaroundHigh);
      } else if (groupMap) {
        if (SixteenBanksEverywhere(ctx, ch)) {
          WriteBankMap(ctx, ch, kBankMapSixteenLow, kBankMapSixteenHigh);
        } else {
          WriteBankMap(ctx, ch, kBankMapFewerLow, kBankMapFewerHigh);
        }
      }
    }
  }
  ctx->Outputs.TestPatternId = sub.Kind;
  const StepStatus status =
      SetupMemoryTest(ctx, channels, mode, lines, loopExponent, &range, 0, &sub, 0, 0, 0);
  const INT32 exponent = static_cast<INT32>(loopExponent) - GetBitLength(lines - 1u);
  const INT32 shift = exponent >= 0 && exponent < 31 ? (1 << exponent) : 0;
  // Values outside 1..127 are replaced by 1. With an exponent of 12 and a bit length of 7 the
  // shift is 1 << 5 = 32; a bit length of 2 would give 1024, so 1 is stored.
  ctx->Outputs.TestLoopShift = static_cast<UINT8>(shift >= 1 && shift <= 127 ? shift : 1);
  return status;
}

// Rank list of one channel for a pass, written to the test engine.
void WriteRankRotation(Sweep& s, UINT8 ch, UINT8 passIndex) {
  MemoryInitContext* ctx = s.ctx;
  const UINT8 tested = s.tested[ch];
  const UINT8* list = kPlainRotation;
  UINT8 count = 4;
  if (!SameRankOrLatency(s.t)) {
    for (const RankRotation& r : kRotations) {
      if (r.tested != tested) continue;
      list = passIndex == 0 ? r.pass0 : r.pass1;
      count = passIndex == 0 ? r.pass0Count : r.pass1Count;
      break;
    }
    // A tested mask with no rotation across DIMMs has an empty second list; the plain order stands
    // in so that the engine still gets a valid list.
    if (count == 0) list = kPlainRotation, count = 4;
  }
  // Ranks are packed four bits each, the first in the lowest nibble, so the eight entries of the
  // longest list just fill the register. Tested mask 0x7 in pass 1 uses {0, 2, 1, 2}, which gives
  // 0x2120 and a count field of 3, as the field holds the count minus one.
  UINT32 nibbles = 0;
  UINT8 kept = 0;
  for (UINT8 i = 0; i < count; ++i) {
    if (!InMask(tested, list[i])) continue;
    nibbles |= static_cast<UINT32>(list[i]) << (4 * kept);
    ++kept;
  }
  if (kept == 0) return;
  WriteMcReg32(ctx, kTeRankList + kTeFourByteStride * ch, nibbles);
  WriteMcReg8(ctx, kTeRankCount + kTeEightByteStride * ch, static_cast<UINT8>(kept - 1));
}

// Channels of the pass get the rank-list flag and their rotation; the other populated channels
// lose the flag, so a list left from the previous pass is not used. The upper half of the control
// register is written back unchanged.
void SelectPassChannels(Sweep& s, UINT8 passIndex) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!HasRanks(s.ctx, ch)) continue;
    const UINT32 reg = kTeControl + kTeEightByteStride * ch;
    const UINT64 control = ReadMcReg64(s.ctx, reg);
    const bool in = InMask(s.pass[passIndex], ch);
    const UINT32 low = in ? (static_cast<UINT32>(control) | kTeControlRankListInUse)
                          : (static_cast<UINT32>(control) & ~kTeControlRankListInUse);
    WriteMcReg64(s.ctx, reg, low, static_cast<UINT32>(control >> 32));
    if (in) WriteRankRotation(s, ch, passIndex);
  }
}

// Applies the skew of one offset; returns whether anything moved.
StepStatus ApplySkew(Sweep& s, UINT8 passIndex, INT32 o, bool& moved) {
  MemoryInitContext* ctx = s.ctx;
  moved = false;
  if (o == 0) return StepSuccess;
  const UINT8 channels = s.pass[passIndex];
  // Here data, clock and command delays all move by one amount per channel, so the shift must fit
  // the limits of each. With o = 7, a highest data delay of 508 cuts it to 3, and a highest
  // command delay of 125 cuts it further to 2. With o = -7 and a lowest data delay of 4 it becomes
  // -4.
  if (SameRankOrLatency(s.t)) {
    INT32 shifts[kChannelCount] = {};
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(channels, ch)) continue;
      UINT16 lo = 0, hi = 0, cmd = 0;
      GetRankDataTimingRange(ctx, ch, s.tested[ch], &lo, &hi);
      GetCommandTimingMax(ctx, ch, s.tested[ch], 0, &cmd);
      INT32 shift = o;
      if (shift > 0) {
        shift = ClampInt(shift, 0, kDataDelayTop - hi);
        shift = ClampInt(shift, 0, kCommandDelayTop - cmd);
      } else {
        shift = ClampInt(shift, -static_cast<INT32>(lo), 0);
      }
      shifts[ch] = shift;
    }
    // Set before the shift is attempted, so MeasureValue undoes the skew even when the shift fails
    // halfway.
    moved = true;
    return ShiftRankClocksWithCommands(ctx, s.rankMask, shifts);
  }
  // With this policy the ranks of a DIMM are not skewed against each other. The function reports
  // success with moved still false, and the margins are measured at the normal clocks.
  if (passIndex == 0 && (ctx->Inputs.Config.PolicyFlags & kPolicyNoRank1Clock) != 0) {
    return StepSuccess;
  }
  // Pass 0 splits the ranks into even and odd, the two ranks of each DIMM; pass 1 splits them into
  // first and second DIMM. The two groups then move in opposite directions, so an offset of 7 puts
  // up to 14 units between them.
  const UINT8 groupA = passIndex == 0 ? 0x5 : 0x3;
  const UINT8 groupB = passIndex == 0 ? 0xA : 0xC;
  auto limited = [&](UINT8 group, INT32 shift) {
    // One shift serves every channel of the pass, so the range is the widest over all of them: a
    // single channel near a limit reduces the shift for the others too.
    INT32 lo = kDataDelayTop, hi = 0;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(channels, ch)) continue;
      UINT16 l = 0, h = 0;
      GetRankDataTimingRange(ctx, ch, group, &l, &h);
      lo = l < lo ? l : lo;
      hi = h > hi ? h : hi;
    }
    if (lo > hi) return 0;  // no rank of the group is present
    return shift > 0 ? ClampInt(shift, 0, kDataDelayTop - hi) : ClampInt(shift, -lo, 0);
  };
  const INT32 shiftA = limited(groupA, o), shiftB = limited(groupB, -o);
  moved = true;
  StepStatus status = ShiftRankClocks(ctx, channels, groupA, 0, shiftA);
  if (status != StepSuccess) return status;
  return ShiftRankClocks(ctx, channels, groupB, 0, shiftB);
}

// Asks for an offset of zero instead of the opposite skew, so it need not know how far ApplySkew
// had to cut the shift.
StepStatus UndoSkew(Sweep& s, UINT8 passIndex) {
  if (SameRankOrLatency(s.t)) {
    const INT32 none[kChannelCount] = {};
    return ShiftRankClocksWithCommands(s.ctx, s.rankMask, none);
  }
  return ShiftRankClocks(s.ctx, s.pass[passIndex], s.rankMask, 0, 0);
}

// Upper bound of the margin search: 36 steps for DDR4 write Vref, 63 for the other Vref parameters
// and 31 for timing parameters.
UINT8 MarginLimit(const MemoryInitContext* ctx, UINT8 param) {
  const bool writeVref = param == WriteVref || param == WriteVrefDiagonal || param == WriteVrefDiamond;
  if (IsDdr4(ctx) && writeVref) return 36;
  const bool vref = writeVref || param == ReadVref || param == ReadVrefDiagonal ||
                    param == ReadVrefDiamond;
  return vref ? 63 : 31;
}

// An empty mask gives 0, the same as rank 0, so callers that must tell the two apart have to test
// the mask first.
UINT8 FirstRank(UINT8 ranks) {
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (InMask(ranks, r)) return r;
  }
  return 0;
}

// Applies one value; a channel on which it could not be applied is left out of the
// scoring of that value.
UINT8 ApplyValue(Sweep& s, INT32 v) {
  UINT8 applied = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(s.pass[0] | s.pass[1], ch) || s.tested[ch] == 0) continue;
    UINT8 failed = 0;
    // FIFO timings are set lane by lane, and one refused lane excludes the whole channel. The
    // other selectors have a single setting per channel, written once with lane 0 as a
    // placeholder.
    if (IsFifo(s.t)) {
      for (UINT8 b = 0; b < Lanes(s.ctx); ++b)
        failed |= SetTimingParameter(s.ctx, ch, b, s.t, static_cast<INT8>(v), 0, 0, 0);
    } else {
      failed = SetTimingParameter(s.ctx, ch, 0, s.t, static_cast<INT8>(v), 0, 0, s.rankMask);
    }
    if (failed == 0) applied |= static_cast<UINT8>(1u << ch);
  }
  return applied;
}

struct MeasureArgs {
  const UINT8* margins;
  UINT8 marginCount;
  const INT8* offsets;
  UINT8 offsetCount;
  UINT8 rank;
  MarginTable* table;
};

// Measures every margin at value v and books each byte lane. `first`: the value is
// the reference. Returns the margin search's failure, 1 when a lane has no margin at
// the reference, else 0.
StepStatus MeasureValue(Sweep& s, const MeasureArgs& a, INT32 v, bool first, UINT8 applied) {
  // Walks passes, then skew offsets, then margins, and gives each combination its own reference. A
  // lane's result therefore has to hold under all of them, not just in one favourable arrangement.
  MemoryInitContext* ctx = s.ctx;
  const bool latency = s.t == TimingLatencyPair;
  UINT32 counters[kMarginEdgeCaseCount] = {};
  for (UINT8 p = 0; p < 2; ++p) {
    if (s.pass[p] == 0) continue;
    SelectPassChannels(s, p);
    for (UINT8 oi = 0; oi < a.offsetCount; ++oi) {
      bool moved = false;
      StepStatus status = ApplySkew(s, p, a.offsets[oi], moved);
      for (UINT8 mi = 0; status == StepSuccess && mi < a.marginCount; ++mi) {
        const UINT8 param = a.margins[mi];
        const bool ddr4WriteVref = IsDdr4(ctx) && (param == WriteVref || param == WriteVrefDiagonal ||
                                                   param == WriteVrefDiamond);
        // DDR4 write Vref is measured over all tested ranks of the pass at once instead of the
        // caller's rank, and its cell is then read at the first of those ranks.
        UINT8 testedAll = 0;
        for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
          if (InMask(s.pass[p], ch)) testedAll |= s.tested[ch];
        }
        const UINT8 r = ddr4WriteVref ? FirstRank(testedAll) : a.rank;
        status = ReduceMarginsOverRanks(ctx, a.table, param, 0, 0xF);
        if (status != StepSuccess) break;
        const UINT8 rankArg = ddr4WriteVref ? testedAll : a.rank;
        const UINT8 clampArg = ddr4WriteVref ? testedAll : 0xFF;
        status = MeasureByteMargins(ctx, a.table, s.pass[p], rankArg, clampArg, param, 0, kLaneMap,
                                    1, MarginLimit(ctx, param), 0, counters);
        if (status != StepSuccess) break;
        const UINT8 slot = GetMarginTableSlot(param);
        bool anyBelow = false;
        for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
          if (!InMask(s.pass[p], ch) || !InMask(applied, ch)) continue;
          for (UINT8 b = 0; b < Lanes(ctx); ++b) {
            const MarginCell& cell = MarginCellAt(a.table, slot, r, ch, b);
            const INT32 lo = static_cast<INT32>(cell.Low), hi = static_cast<INT32>(cell.High);
            // Adds both sides of the eye but deducts half their difference, so a lopsided eye
            // scores lower than a centred one of the same width: 250 and 250 give 500, while 300
            // and 200 give 450.
            INT32 c = lo + hi - AbsDiff(hi, lo) / 2;
            if (c < static_cast<INT32>(kCompositeFloor)) c = kCompositeFloor;
            UINT32& ref = s.reference[mi][p][oi][ch][b];
            const UINT16 bit = static_cast<UINT16>(1u << b);
            if (first) {
              if (static_cast<UINT32>(c) == kCompositeFloor) {
                // A single lane without margin marks the whole channel, and the check after the
                // lane loops turns any mark into a failure of the sweep.
                s.marked[ch] = static_cast<UINT16>((1u << Lanes(ctx)) - 1);
                anyBelow = true;
              } else if (static_cast<UINT32>(c) < ref) {
                // Keeps the smallest composite, which matters for the latency pair: its reference
                // is measured five times, and the worst of the five becomes the yardstick.
                ref = static_cast<UINT32>(c);
              }
              continue;
            }
            // 32-bit products: a reference of 1280 times 90 does not fit 16 bits.
            const bool keeps = static_cast<UINT32>(c) * 100u >= ref * kKeepPercent;
            if (!keeps) anyBelow = true;
            // Lanes with a final result are no longer scored, but their composites still count for
            // anyBelow above.
            if (s.marked[ch] & bit) continue;
            // The latency search climbs from the tight end, so a lane is settled by its first
            // keeping score. The other sweeps move away from the loose end and are settled by the
            // first failure.
            if (latency) {
              if (keeps) {
                s.best[ch][b] = v - s.g;
                s.marked[ch] |= bit;
              }
            } else if (!keeps) {
              s.marked[ch] |= bit;
              // Falls back to the value before the failing one, with the guard on top. Stepping
              // down with no guard, a failure at 9 gives 10. Stepping up with guard 1, a failure
              // at 3 gives 3 - 1 - 1 = 1. This also replaces a result an earlier margin booked at
              // the same value.
              s.best[ch][b] = v - s.g - s.step;
            } else {
              s.best[ch][b] = v - s.g;
            }
          }
        }
        // A lane with no margin at the loose end: nothing to shorten against.
        if (first) {
          for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
            if (s.marked[ch] != 0) status = StepFailed;
          }
          if (status != StepSuccess) break;
        }
        // The coupled margins are rescaled only when every scored lane held its margin at this
        // value.
        if (!anyBelow) RescaleCoupledMargins(ctx, a.table, param, r);
      }
      // The clocks go back whether or not the measurement succeeded, and an earlier failure is
      // kept over the result of the undo.
      if (moved) {
        const StepStatus undo = UndoSkew(s, p);
        if (status == StepSuccess) status = undo;
      }
      if (status != StepSuccess) return status;
    }
  }
  return StepSuccess;
}

StepStatus WriteFinalValues(Sweep& s) {
  MemoryInitContext* ctx = s.ctx;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(s.pass[0] | s.pass[1], ch) || s.tested[ch] == 0) continue;
    if (IsFifo(s.t)) {
      // Each lane has its own FIFO field and keeps its own result. The 1 marks a final write; the
      // trials in ApplyValue pass 0 there.
      for (UINT8 b = 0; b < Lanes(ctx); ++b)
        SetTimingParameter(ctx, ch, b, s.t, static_cast<INT8>(s.best[ch][b]), 1, 0, 0);
      continue;
    }
    // One field serves all lanes of the channel, so the loosest lane decides: results of 10, 12
    // and 11 give 12. Starting from s.end keeps the value from going below the swept range.
    INT32 value = s.end;
    for (UINT8 b = 0; b < Lanes(ctx); ++b) {
      const INT32 x = s.best[ch][b];
      const bool upward = s.t == TimingLatencyPair || s.step < 0;
      value = upward ? (x > value ? x : value) : (x < value ? x : value);
    }
    if (SetTimingParameter(ctx, ch, 0, s.t, static_cast<INT8>(value), 1, 0, s.rankMask) != 0) {
      // The latency pair could not take the result: the rank keeps the latencies it
      // had before the sweep rather than the last point tried.
      ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
      for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
        rec.RoundTripLatency[r] = s.savedRtl[ch][r];
        rec.IoLatency[r] = s.savedIol[ch][r];
      }
      WriteIoLatency(ctx, ch);
      WriteRoundTripLatency(ctx, ch);
      return StepFailed;
    }
  }
  return StepSuccess;
}

// Puts back the latencies saved before a failed latency sweep. The record has to be filled first,
// because the two write calls are given only the channel.
void RestoreLatencies(Sweep& s) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(s.pass[0] | s.pass[1], ch)) continue;
    ChannelOutputRecord& rec = ChannelRecord(s.ctx, ch);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      rec.RoundTripLatency[r] = s.savedRtl[ch][r];
      rec.IoLatency[r] = s.savedIol[ch][r];
    }
    WriteIoLatency(s.ctx, ch);
    WriteRoundTripLatency(s.ctx, ch);
  }
}

StepStatus RunSweep(Sweep& s, const MeasureArgs& a, INT8 low, INT8 high) {
  // For the first FIFO selector the loose end is the low one and the sweep goes up; for all others
  // it is the high one and the sweep goes down.
  s.step = s.t == TimingReadFifoFirst ? 1 : -1;
  s.start = s.step > 0 ? low : high;
  s.end = s.step > 0 ? high : low;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    // A lane keeps this result if none of the later values is scored for it, for example because
    // the channel could not apply them.
    for (UINT8 b = 0; b < kByteLaneCount; ++b) s.best[ch][b] = s.start - s.g;
  }
  for (auto& m : s.reference)
    for (auto& p : m)
      for (auto& o : p)
        for (auto& c : o)
          for (UINT32& b : c) b = kReferenceStart;

  if (s.t == TimingLatencyPair) {
    // The current setting is the reference, measured five times; then the search
    // runs upward from the tight end and stops one step short of the start.
    for (UINT32 i = 0; i <= kLatencyRetries; ++i) {
      const StepStatus status = MeasureValue(s, a, s.start, true, s.pass[0] | s.pass[1]);
      if (status != StepSuccess) return status;
    }
    // Subtracting the negative step makes v rise. With low 2 and high 6 it takes 2, 3, 4 and 5; 6
    // was already measured as the reference, and a lane that keeps at none of these stays at the
    // start result.
    for (INT32 v = s.end; v != s.start; v -= s.step) {
      const UINT8 applied = ApplyValue(s, v);
      const StepStatus status = MeasureValue(s, a, v, false, applied);
      if (status != StepSuccess) return status;
    }
    return StepSuccess;
  }
  // The end test stands at the bottom so that both ends of the range are measured. The first
  // round, at the start value, sets the references.
  for (INT32 v = s.start;; v += s.step) {
    const UINT8 applied = ApplyValue(s, v);
    const StepStatus status = MeasureValue(s, a, v, v == s.start, applied);
    if (status != StepSuccess) return status;
    if (v == s.end) break;
  }
  return StepSuccess;
}

}  // namespace

StepStatus SweepTimingParameter(MemoryInitContext* ctx, UINT8 t, const UINT8* margins,
                                UINT8 marginCount, INT8 low, INT8 high, UINT8 loopExponent,
                                UINT32, MarginTable* table, const INT8* offsets, UINT8 offsetCount,
                                UINT8 rank, UINT8 rankMask, UINT8 guard) {
  // These limits protect fixed arrays: the selector indexes the pair flags, and the margin and
  // offset counts index the reference table.
  if (t > TimingRdWrSameRankOtherGroup || marginCount == 0 || marginCount > kSweepMarginsMax ||
      offsetCount == 0 || offsetCount > 2 || margins == nullptr || offsets == nullptr) {
    return StepFailed;
  }
  Sweep s{};
  s.ctx = ctx;
  s.t = t;
  s.rankMask = rankMask;
  const UINT8 flags = kPairFlags[t];
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!HasRanks(ctx, ch)) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    s.tested[ch] = rec.RankPresentMask & rankMask;
    // Saved here, before any trial value is written, because the latency pair is restored from
    // these copies after a failure.
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      s.savedRtl[ch][r] = rec.RoundTripLatency[r];
      s.savedIol[ch][r] = rec.IoLatency[r];
    }
    if (s.tested[ch] == 0) continue;
    // Looks at all ranks present, not only the tested ones, to decide whether the channel has a
    // pair of ranks on one DIMM.
    const bool dual = HasDimmWithBothRanks(rec.RankPresentMask);
    // Bit 0 of the pair flags leads to pass 0 and needs a DIMM with both ranks; bit 1 leads to
    // pass 1 and needs two DIMMs. Same-rank, latency and FIFO selectors need no such pair and join
    // pass 0 on any channel with a tested rank.
    if (((flags & 1) && dual) || SameRankOrLatency(t) || IsFifo(t)) s.pass[0] |= 1u << ch;
    if ((flags & 2) && rec.DimmCount == 2) s.pass[1] |= 1u << ch;
    if (IsDdr4(ctx)) s.bankMaps[ch] = ReadMcReg64(ctx, kMcBankMap + kBankMapStride * ch);
  }
  // The start value only supplies the reference, so a range needs at least two values. Nothing has
  // been written to the hardware yet, so this exit has nothing to put back.
  if ((s.pass[0] | s.pass[1]) == 0 || high <= low) return StepFailed;
  // The sign is chosen so that subtracting g steps back toward the loose end. A guard of 1 turns a
  // kept 2 into 1 for the upward sweep and a kept -2 into -1 for a downward one.
  s.g = (t == TimingReadFifoFirst ? 1 : -1) * static_cast<INT32>(guard);

  StepStatus status = SetUpTest(s, loopExponent);
  if (status == StepSuccess) {
    const MeasureArgs a{margins, marginCount, offsets, offsetCount, rank, table};
    status = RunSweep(s, a, low, high);
  }
  if (status == StepSuccess) {
    status = WriteFinalValues(s);
  } else if (t == TimingLatencyPair) {
    RestoreLatencies(s);
  } else {
    // The registers hold the last value tried; put back what the images hold.
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(s.pass[0] | s.pass[1], ch)) continue;
      if (IsFifo(t)) {
        // The FIFO selectors have no case in FieldValue; they go back to 0, the value from which
        // both of their sweeps in OptimizeTurnaroundTimings start.
        for (UINT8 b = 0; b < Lanes(ctx); ++b) SetTimingParameter(ctx, ch, b, t, 0, 0, 0, 0);
      } else {
        SetTimingParameter(ctx, ch, 0, t, static_cast<INT8>(FieldValue(ctx, ch, t)), 0, 0, 0);
      }
    }
  }
  // Runs after success and failure alike, since SetUpTest may already have replaced the maps when
  // a later step fails.
  RestoreBankMaps(s);
  return status;
}

StepStatus ShiftRankClocks(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask, UINT32,
                           INT32 offset) {
  bool any = false;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(chMask, ch) || !IsChannelPresent(&ctx->Outputs, ch)) continue;
    const UINT8 ranks = ChannelRecord(ctx, ch).RankPresentMask & rankMask;
    if (ranks == 0) continue;
    SetCommandGroupTiming(ctx, ch, ClockGroup, ranks, 0x3, offset, 0);
    any = true;
  }
  // Once the clocks have moved, the DRAM is reset and its mode registers are written again, one
  // time for all channels. If no selected rank was present, the reset is left out.
  return any ? ResetDramAndWriteModeRegisters(ctx) : StepSuccess;
}

// Moves clock, control and command delays of each channel together by its own offset, so that
// their relation to each other stays the same. Control and command delays are computed from the
// stored values plus the offset, so a call with zero offsets brings them back.
StepStatus ShiftRankClocksWithCommands(MemoryInitContext* ctx, UINT8 rankMask,
                                       const INT32 offsets[kChannelCount]) {
  const bool lp3 = ctx->Outputs.MemoryType == Lpddr3;
  bool any = false;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    const UINT8 ranks = rec.RankPresentMask & rankMask;
    if (ranks == 0) continue;
    any = true;
    const INT32 o = offsets[ch];
    const UINT32 rankEnable = ChannelOffset(kMcRankEnable, ch);
    // While the delays move, the register holds only its low four bits; the rank-enable field
    // above them is filled in again from the record once all groups are written.
    if (lp3) WriteMcReg32(ctx, rankEnable, 0xF);
    SetCommandGroupTiming(ctx, ch, ClockGroup, ranks, 0x3, o, 0);
    // The control write moves the selected ranks; a rank outside the mask (and, with
    // no offset, every rank) comes out at its stored delay.
    const UINT8 first = FirstRank(ranks);
    SetCommandGroupTiming(ctx, ch, ControlGroup, o == 0 ? static_cast<UINT8>(1u << first) : ranks,
                          0x3, rec.ControlGroupDelay[0][first] + o, 0);
    if (lp3) {
      // Both halves of group B move: the first is booked for the second's write and
      // given back at once.
      const INT32 storedFirstHalf = rec.CommandDelays[2];
      SetCommandGroupTiming(ctx, ch, CommandGroupB, ranks, 0x1,
                            rec.CommandDelays[kCommandDelayGroupB] + o, 1);
      SetCommandGroupTiming(ctx, ch, CommandGroupA, ranks, 0x3,
                            rec.CommandDelays[kCommandDelayGroupA] + o, 0);
      SetCommandGroupTiming(ctx, ch, CommandGroupB, ranks, 0x2, rec.CommandDelays[3] + o, 0);
      rec.CommandDelays[2] = storedFirstHalf;
    } else {
      SetCommandGroupTiming(ctx, ch, CommandGroupB, ranks, 0x1,
                            rec.CommandDelays[kCommandDelayGroupB] + o, 0);
      SetCommandGroupTiming(ctx, ch, CommandGroupA, ranks, 0x3,
                            rec.CommandDelays[kCommandDelayGroupA] + o, 0);
    }
    SetCommandGroupTiming(ctx, ch, CommandGroupC, ranks, 0x3,
                          rec.CommandDelays[kCommandDelayGroupC] + o, 0);
    if (lp3) {
      WriteMcReg32(ctx, rankEnable,
                   0xFu | (static_cast<UINT32>(rec.RankEnableBits & 0xF) << kMcRankEnableShift));
    }
  }
  // LPDDR3 skips the reset that the other memory types get after their clocks have moved.
  if (lp3 || !any) return StepSuccess;
  return ResetDramAndWriteModeRegisters(ctx);
}

// Derives the two FIFO fields of each lane from the spread of its receive-enable delays over the
// ranks present. It provides the base setting for the FIFO sweeps.
void ProgramReadFifoTiming(MemoryInitContext* ctx) {
  constexpr INT32 kFifoWindowPs = 80000, kFifoFloor = 128, kUnitsPerStep = 64;
  const UINT16 half = ctx->Outputs.HalfClockPs;
  // No clock known yet (half clock 0): the floor of the window holds.
  INT32 t = half != 0 ? kFifoWindowPs / half : kFifoFloor;
  // The floor applies once the half clock exceeds 625 ps: 469 ps gives 170 units, while 750 ps
  // would give 106 and is raised to 128.
  if (t < kFifoFloor) t = kFifoFloor;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    ShadowChannelBlock& block = ctx->RegisterShadowPtr->ChannelBlocks[ch];
    for (UINT8 b = 0; b < Lanes(ctx); ++b) {
      INT32 maxRe = 0, minRe = 512;
      for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
        if (!InMask(rec.RankPresentMask, r)) continue;
        const INT32 re = rec.ReceiveEnableDelay[r][b];
        maxRe = re > maxRe ? re : maxRe;
        minRe = re < minRe ? re : minRe;
      }
      // Floor division: a window that opens before t gives a negative field.
      const INT32 d = minRe - t;
      // Plain division would round toward zero. With minRe 100 and t 170, d is -70 and must give
      // -2, not -1.
      const INT32 floorSteps = d >= 0 ? d / kUnitsPerStep : -((-d + kUnitsPerStep - 1) / kUnitsPerStep);
      const INT32 f1 = ClampInt(floorSteps - 1, -4, 6);
      // The second field counts from the first, so it depends on f1 after clamping. With minRe
      // 300, maxRe 330 and t 170, f1 is 130 / 64 - 1 = 1 and f2 is 330 / 64 + 1 - 1 = 5.
      const INT32 f2 = ClampInt(maxRe / kUnitsPerStep + 1 - f1, 0, 7);
      UINT32 image = block.ByteIoImagesA[b];
      image = kFifoFirstB.Put(kFifoFirstA.Put(image, static_cast<UINT32>(f1)), static_cast<UINT32>(f1));
      image = kFifoSecondB.Put(kFifoSecondA.Put(image, static_cast<UINT32>(f2)), static_cast<UINT32>(f2));
      // The image is updated along with the register, because ProgramReadLatencyField builds its
      // value for the same register from this image.
      block.ByteIoImagesA[b] = image;
      WriteMcReg32(ctx, GetDataLaneRegAddr6C(ch, b), image);
    }
  }
}

void ProgramReadLatencyField(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    ShadowChannelBlock& block = ctx->RegisterShadowPtr->ChannelBlocks[ch];
    for (UINT8 b = 0; b < Lanes(ctx); ++b) {
      UINT32 m = 0;
      for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
        if (!InMask(rec.RankPresentMask, r)) continue;
        const UINT32 a = rec.ReadStrobeDelayA[r][b], c = rec.ReadStrobeDelayB[r][b];
        m = a > m ? a : m;
        m = c > m ? c : m;
      }
      // The latest strobe over all ranks and both delay sets decides, and a later one gives a
      // smaller field: m = 37 has 2 in bits 4 and 5, so the field becomes 1.
      const UINT32 field = 3u - ((m >> 4) & 3u);
      block.ByteIoImagesA[b] = kFifoReadLatency.Put(block.ByteIoImagesA[b], field) & ~kFifoReadLatencyBit7;
      WriteMcReg32(ctx, GetDataLaneRegAddr6C(ch, b), block.ByteIoImagesA[b]);
    }
  }
}

StepStatus OptimizeTurnaroundTimings(MemoryInitContext* ctx) {
  bool twoDimms = false, bothRanks = false;
  UINT32 maxField[18] = {};
  UINT32 saved403C[kChannelCount] = {};
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!HasRanks(ctx, ch)) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    twoDimms = twoDimms || rec.DimmCount == 2;
    bothRanks = bothRanks || HasDimmWithBothRanks(rec.RankPresentMask);
    for (UINT8 t = 0; t < 18; ++t) {
      // The largest value over all channels sets the range, because one sweep applies the same
      // trial value to every channel.
      const UINT32 v = FieldValue(ctx, ch, t);
      maxField[t] = v > maxField[t] ? v : maxField[t];
    }
    const UINT32 reg = ChannelOffset(kMcRefreshPostpone, ch);
    saved403C[ch] = ReadMcReg32(ctx, reg);
    // The low byte is held at all ones during the sweeps. Every exit below must call restore to
    // bring back the saved register.
    WriteMcReg32(ctx, reg, saved403C[ch] | kHoldLowByte);
  }
  auto restore = [&]() {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (HasRanks(ctx, ch)) WriteMcReg32(ctx, ChannelOffset(kMcRefreshPostpone, ch), saved403C[ch]);
    }
  };

  struct Row {
    UINT8 t;
    const UINT8* list;
    UINT8 count;
    INT32 lowBelow;  // low = max - lowBelow
    INT32 lowFloor;
    bool skewed;
    UINT8 when;  // 0 always, 1 DDR4, 2 two DIMMs, 3 a DIMM with both ranks
  };
  constexpr Row kRows[] = {
      {TimingWrRdSameRank, kAllSix, 6, 1, -128, false, 0},
      {TimingRdWrSameRank, kAllSix, 6, 1, -128, false, 0},
      {TimingWrRdSameRankOtherGroup, kAllSix, 6, 1, -128, false, 1},
      {TimingRdWrSameRankOtherGroup, kAllSix, 6, 1, -128, false, 1},
      {TimingRdRdDifferentDimm, kReadList, 3, 0, -128, true, 2},
      {TimingWrWrDifferentDimm, kWriteList, 2, 1, -128, true, 2},
      {TimingWrRdDifferentDimm, kAllSix, 6, 1, 4, true, 2},
      {TimingRdWrDifferentDimm, kAllSix, 6, 1, -128, true, 2},
      {TimingRdRdDifferentRank, kReadList, 3, 0, -128, true, 3},
      {TimingWrWrDifferentRank, kWriteList, 2, 1, -128, true, 3},
      {TimingWrRdDifferentRank, kAllSix, 6, 1, 4, true, 3},
      {TimingRdWrDifferentRank, kAllSix, 6, 1, -128, true, 3},
  };
  MarginTable* table = &ctx->Outputs.Margins;
  for (const Row& row : kRows) {
    // A row whose rank or DIMM pair exists on no channel must be skipped here:
    // SweepTimingParameter reports failure when no channel takes part, and that would end the
    // whole optimization.
    const bool runs = row.when == 0 || (row.when == 1 && IsDdr4(ctx)) || (row.when == 2 && twoDimms) ||
                      (row.when == 3 && bothRanks);
    if (!runs) continue;
    const INT32 max = static_cast<INT32>(maxField[row.t]);
    // With a field maximum of 10 and lowBelow 1, the sweep covers 11, 10 and 9. The reference lies
    // one step looser than the current setting, so the result may also come out looser than
    // before.
    INT32 low = max - row.lowBelow;
    if (low < row.lowFloor) low = row.lowFloor;
    INT32 high = max + 1;
    const INT32 top = FieldTop(ctx, row.t);
    // A maximum of 63 in a six-bit field leaves 63 as the start. With lowBelow 1 the sweep still
    // has 62 to try; with lowBelow 0 nothing is left and the row is skipped.
    if (high > top) high = top;
    // A field already at its top has nothing looser to start from.
    if (high <= low) continue;
    const StepStatus s = SweepTimingParameter(
        ctx, row.t, row.list, row.count, static_cast<INT8>(low), static_cast<INT8>(high),
        kTurnaroundLoops, 0, table, row.skewed ? kSkews : kNoSkew, row.skewed ? 2 : 1, 0, 0xF, 0);
    // The first failing row ends the optimization. Results already written by earlier rows stay in
    // place.
    if (s != StepSuccess) {
      restore();
      return StepTurnaroundFailed;
    }
  }
  ProgramReadFifoTiming(ctx);
  // The order matters: the result of the first FIFO selector is written before the second is
  // swept, and a failure of the first skips the second. Both use a guard of 1, so each result
  // stays one step looser than the last value that kept its margin.
  if (SweepTimingParameter(ctx, TimingReadFifoFirst, kReadList, 3, 0, 3, kTurnaroundLoops, 0,
                           table, kSkews, 2, 0, 0xF, 1) != StepSuccess ||
      SweepTimingParameter(ctx, TimingReadFifoSecond, kReadList, 3, -2, 0, kTurnaroundLoops, 0,
                           table, kSkews, 2, 0, 0xF, 1) != StepSuccess) {
    restore();
    return StepTurnaroundFailed;
  }
  restore();
  return StepSuccess;
}
