/*
 * Finds how far a parameter can move to each side before test runs show errors: per lane, per
 * channel or per bit. The lane and channel searches share Unit and Evaluate. They start at the
 * figure already in the margin-table cell, step outward or inward until the edge is bracketed, and
 * EdgeOf turns the bracket into tenths of a step. During a search the cell holds whole steps, so
 * it must not be read as a result until the side is complete. Probes go out without updating the
 * shadow images, and a search ends by writing offset 0 to return to the trained setting.
 */
#include "memory/training/margin_search.h"

#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mem_utils.h"
#include "memory/core/test_engine.h"
#include "memory/core/test_engine_regs.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "memory/training/vref_setters.h"

namespace {

// The values double as the upward argument of the clamp functions and as the side index of the
// per-bit margin array.
constexpr UINT8 kSideLow = 0, kSideHigh = 1;
constexpr UINT8 kRangeBit = 1u << 6;
constexpr UINT8 kVrefDqBits = 0x7F;
constexpr INT32 kVrefDqRoom = 36;
constexpr INT32 kGeneratorLimit = 63;
constexpr UINT32 kCommandVrefSel = 2, kCommandVrefSelDdr4Ch1 = 3;
constexpr UINT8 kPerBitMax = 15;
constexpr UINT32 kPerBitNeutral = 0x88888888;
constexpr UINT32 kEdgeExact = 0xFFFE;      // E2 = 0xFE, E3 = 0xFF: the edge is 10 x LP exactly
constexpr UINT32 kDeviceMarginFloor = 40;  // four steps on both sides
// A guard for both search loops: it leaves room to walk the full reach outward and inward, and
// ends the loop even if results are inconsistent.
constexpr INT32 kMaxSearchSteps = 2 * (kMaxSearchReach + 3) + 8;

UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
bool InMask(UINT8 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
bool IsWriteRefKind(UINT8 param) {
  return param == WriteVref || param == WriteVrefDiagonal || param == WriteVrefDiamond;
}
bool IsDdr4(const MemoryInitContext* ctx) {
  return ctx->Outputs.MemoryType == Ddr4;
}
UINT32 ChannelReg(UINT32 reg, UINT8 ch) {
  return reg + kMcChannelStride * ch;
}
// An empty mask gives 0 as well.
UINT8 LowestRank(UINT8 mask) {
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (InMask(mask, r)) return r;
  }
  return 0;
}
// The margin-table rank of a search: the rank, or on DDR4 write-reference searches
// (whose rank argument is a rank mask) the lowest measured present rank.
UINT8 TableRank(const MemoryInitContext* ctx, UINT8 param, UINT8 rank) {
  // For example, a mask of 0xC with ranks 2 and 3 present uses the table cells of rank 2.
  if (IsWriteRefKind(param) && IsDdr4(ctx)) return LowestRank(rank & ctx->Outputs.RanksPresentMask);
  return rank < kRanksPerChannel ? rank : 0;
}
// Saturated because the figure must fit one byte of the unit's record.
UINT8 Figure(UINT32 errors) {
  const UINT32 f = LinearToLogScale(errors);
  return static_cast<UINT8>(f > 0xFF ? 0xFF : f);
}
UINT8 ByteOf(UINT32 e, unsigned i) {
  return static_cast<UINT8>(e >> (8 * i));
}
// WithByte(0x11223344, 2, 0xAA) gives 0x11AA3344.
UINT32 WithByte(UINT32 e, unsigned i, UINT8 v) {
  return (e & ~(0xFFu << (8 * i))) | (static_cast<UINT32>(v) << (8 * i));
}
// Cells are packed: their fields are read and written by value.
UINT32 SideOf(const MarginCell& cell, UINT8 side) {
  return side == kSideLow ? cell.Low : cell.High;
}
void SetSide(MarginCell& cell, UINT8 side, UINT32 value) {
  if (side == kSideLow) {
    cell.Low = value;
  } else {
    cell.High = value;
  }
}

// Loop settings of every probe run.
void LoopSettings(const MemoryInitContext* ctx, UINT8 out[4]) {
  // Pattern 1 scales its loops from the stored shift: 3 gives 3, 3, 7 and 5. Other patterns use 1
  // throughout.
  if (ctx->Outputs.TestPatternId == 1) {
    const UINT8 n = ctx->Outputs.TestLoopShift;
    out[0] = n, out[1] = n, out[2] = static_cast<UINT8>(n + 4), out[3] = static_cast<UINT8>(n + 2);
    return;
  }
  out[0] = out[1] = out[2] = out[3] = 1;
}

// The probing state of one unit (a byte lane, or a channel) on one side.
struct Unit {
  // A distance from the trained setting, not a signed offset; the caller multiplies it by the
  // side's sign when driving it.
  INT32 probe = 0;
  // The farthest and nearest distances tried so far. The next probe goes one step beyond one of
  // them, so no distance is tested twice.
  INT32 outer = 0;  // H
  INT32 inner = 0;  // L
  // The current edge candidate. After a failing inner probe it can be one step ahead of what has
  // been tested.
  INT32 lastPass = kNoLastPass;
  // Byte 2 is the error figure one step beyond lastPass and byte 3 the figure two steps beyond;
  // these two decide the interpolated edge.
  UINT32 record = 0;  // E0..E3
  INT32 reach = 0;
  // Set once the inside of the edge is confirmed, by two adjacent passes or by arriving at offset
  // 0.
  bool passed = false;
  // Set once the outside is known, either from the figures beyond the edge or because the reach is
  // hit.
  bool done = false;
  bool Finished() const { return passed && done; }
  void Start(INT32 start, INT32 r) {
    probe = outer = inner = start;
    lastPass = kNoLastPass;
    record = 0;
    reach = r;
    passed = done = false;
  }
  // Ends the unit with whatever edge and record it has.
  void Finish() { passed = done = true; }
};

// One result into the unit's record: the transition table, then the range checks.
// A combination the stepping rules do not produce ends the unit where it stands.
// In a shared probe (one probe for several units) a unit that has passed does not
// need the inner probes taken for the others, and ignores them.
void Evaluate(Unit& u, bool pass, UINT32 errors, bool shared) {
  const INT32 x = u.probe;
  const bool atOuter = x == u.outer;
  // At the start inner equals outer, and the probe counts as an outer one; inner probes exist once
  // the walk has gone below the start.
  const bool atInner = x == u.inner && u.inner < u.outer;
  if (shared && u.passed && atInner) return;
  // The rules depend on this distance from the last pass. Before any pass the sentinel stands in
  // for it and has to give a negative value for the first pass to be accepted.
  const INT8 d = static_cast<INT8>(static_cast<UINT8>(x - u.lastPass));
  bool defined = true;
  if (pass) {
    // First pass at the start: an edge candidate, still without a confirmed inside.
    if (atOuter && d < 0) {
      u.lastPass = x;
    } else if (atOuter && d == 1) {
      // The edge moves out one step, so the figures shift down one byte position; byte 1 is
      // cleared.
      u.record = (u.record >> 8) & ~0xFF00u;
      u.passed = true;
      u.lastPass = x;
    } else if (atOuter && d == 2) {
      // A pass beyond a failing step: the edge stays before the failure, and the second step
      // counts as error-free.
      u.record = WithByte(u.record, 3, 0);
      u.done = true;
    } else if (atInner && d == -1) {
      // The step inside the candidate also passes, which confirms it.
      u.record = WithByte(u.record, 0, 0);
      u.passed = true;
    } else if (atInner) {
      // A pass at the candidate itself, or the first pass on the way in, still needs one more pass
      // further in.
      u.lastPass = x;
      u.passed = false;
    } else {
      defined = false;
    }
  } else {
    const UINT8 f = Figure(errors);
    // A failure one step beyond the candidate, or at the start before any pass. The second step
    // beyond is still needed, so done is cleared.
    if (atOuter && d <= 1) {
      u.record = WithByte(u.record, 2, f);
      u.done = false;
    } else if (atOuter && d == 2) {
      // Both figures beyond the edge are now known.
      u.record = WithByte(u.record, 3, f);
      u.done = true;
    } else if (atInner && d <= 0) {
      // The record moves one step inward: E2 the figure here, E3 the figure one step
      // further out. Before any pass (LP still the sentinel) the figure one step out is
      // the former E2, as for a difference of 0.
      const UINT8 further = d == -1 ? ByteOf(u.record, 1) : ByteOf(u.record, 2);
      u.record = WithByte(WithByte(u.record, 2, f), 3, further);
      // Takes the next inner step as the candidate before it is tested. Start 10 failing at 10 and
      // 9 gives lastPass 8, byte 2 from 9 and byte 3 from 10; passes at 8 and 7 then finish the
      // unit.
      u.lastPass = x - 1;
      u.done = true;
      u.passed = false;
    } else {
      defined = false;
    }
  }
  if (!defined) {
    u.Finish();
    return;
  }
  // Nothing beyond the reach may be driven, so the outside counts as settled here.
  if (x == u.reach) u.done = true;
  // Offset 0 is checked before the reach, so that a pass at 0 with no reach gives an
  // edge of exactly 0.
  if (x == 0) {
    // There is nothing further in to test at offset 0. If even that fails, the edge is placed at 0
    // with both figures at the threshold.
    u.passed = true;
    if (!pass) {
      u.done = true;
      u.lastPass = 0;
      u.record = WithByte(WithByte(u.record, 2, kMarginEdgeFigure), 3, kMarginEdgeFigure);
    }
  }
  // At the reach there are no figures from beyond, so stale ones must not be interpolated.
  if (pass && u.lastPass == u.reach && u.passed)
    u.record = (u.record & 0xFFFFu) | (kEdgeExact << 16);
}

void MoveOuter(Unit& u) {
  // Steps from the farthest distance tried, not from the current probe, so the walk resumes
  // outside after an inner probe.
  u.probe = ++u.outer;
}
void MoveInner(Unit& u) {
  u.probe = --u.inner;
}
// Keeps the next probe inside 0..reach; outside it the unit is finished.
void CheckProbe(Unit& u) {
  if (u.probe < 0 || u.probe > u.reach) u.Finish();
}

// The byte search's step for a unit probed on its own.
void StepByteUnit(Unit& u, bool pass) {
  if (u.Finished()) return;
  // With start 10 and a true edge at 11, the probes are 10, 11, 12 and 13: the passes lead outward
  // and the two failures supply the figures. After a failing start the walk goes inward until two
  // passes are found.
  if (pass ? !u.done : u.passed) {
    MoveOuter(u);
  } else {
    MoveInner(u);
  }
  CheckProbe(u);
}

// The channel search's step.
void StepChannelUnit(Unit& u) {
  // Differs from the lane search after a first pass: it goes inward for the confirming pass before
  // it goes outward. With start 10 and edge 11 the probes are 10, 9, 11, 12 and 13.
  if (u.Finished()) return;
  if (u.passed) {
    MoveOuter(u);
  } else {
    MoveInner(u);
  }
  CheckProbe(u);
}

// A unit that never passed reads as failing at offset 0.
UINT32 EdgeOf(Unit& u, UINT8 interpolate, UINT32* counters) {
  // Zero becomes the candidate and both figures are set to the threshold, which the no-growth rule
  // turns into 10 tenths with interpolation; without it the result is 0.
  if (u.lastPass == kNoLastPass || u.lastPass < 0) {
    u.lastPass = 0;
    u.record = WithByte(WithByte(u.record, 2, kMarginEdgeFigure), 3, kMarginEdgeFigure);
  }
  const UINT8 lp = static_cast<UINT8>(u.lastPass);
  // Without interpolation the result is a whole number of steps, still in tenths: a last pass of
  // 12 gives 120.
  if (!interpolate) return 10u * lp;
  return InterpolateMarginEdge(lp, ByteOf(u.record, 2), ByteOf(u.record, 3), 0, counters);
}

UINT32 ErrorCount(MemoryInitContext* ctx, UINT8 ch, UINT8 counter) {
  return ReadMcReg32(ctx, ChannelReg(kTeErrorCounter, ch) + 4u * counter) & kTeErrorCounterMask;
}

// Bounds the distance before the narrowing to a byte, which would otherwise wrap.
UINT8 Reach(INT32 r) {
  if (r < 0) return 0;
  return static_cast<UINT8>(r > kMaxSearchReach ? kMaxSearchReach : r);
}

// Whether one probe of the search moves the parameter: what the setter takes, less
// the per-bit parameters, which the per-bit search drives lane by lane.
bool SetterTakes(UINT8 param) {
  return IsMarginParamSettable(param) && param != WriteBitDeskew && param != ReadBitDeskew &&
         param != ReadBitVref;
}

// The byte argument of one write-reference probe for a whole channel: the whole rank
// on DDR4 (a lane mask of 0), the channel broadcast of the timing offsets elsewhere.
UINT16 WriteRefProbeByte(const MemoryInitContext* ctx) {
  return IsDdr4(ctx) ? 0 : kNoSingleByte;
}

// Used as the noWait argument: with both channels in the mask, channel 0 gets 1 and channel 1 gets
// 0, so the wait comes with the last write.
UINT8 HigherChannelFollows(UINT8 chMask, UINT8 ch) {
  return (chMask >> (ch + 1)) != 0 ? 1 : 0;
}

}  // namespace

// Estimates in tenths where the error figure crosses kMarginEdgeFigure, from b one step beyond the
// last pass and c two steps beyond. One case counter goes up per call; a null counters pointer is
// allowed and the count is then dropped.
UINT32 InterpolateMarginEdge(UINT8 lastPass, UINT8 b, UINT8 c, UINT32, UINT32* counters) {
  UINT32 local[kMarginEdgeCaseCount] = {};
  UINT32* count = counters != nullptr ? counters : local;
  const UINT32 lp = lastPass;
  // No growth means no slope, and c - b could not be used as a divisor below. A last pass of 11
  // gives 120.
  if (c <= b) {
    ++count[EdgeNoGrowth];
    return 10 * (lp + 1);
  }
  if (c < kMarginEdgeFigure) {
    ++count[EdgeBothBelow];
    // Both figures are under the threshold, so the slope is extended past the second step, by one
    // step at most: a last pass of 11 gives 130 to 140.
    const UINT32 extra = (kMarginEdgeFigure - c) * 10 / (c - b);
    return 10 * (lp + 2) + (extra < 10 ? extra : 10);
  }
  if (b <= kMarginEdgeFigure) {
    ++count[EdgeCrossing];
    // The threshold lies between the two steps: with a last pass of 11 and a threshold halfway
    // between b and c, the result is 120 + 5 = 125.
    return 10 * (lp + 1) + (kMarginEdgeFigure - b) * 10 / (c - b);
  }
  ++count[EdgeBothAbove];
  const UINT32 growth = c - b;
  // Errors rise steeply at the first step, so little is added. The divisor is at least 1 because c
  // exceeds b; b = 254 and c = 255 add 70 / 254 = 0, which is how kEdgeExact works.
  return 10 * lp + 70 / (b > growth ? b : growth);
}

// Shrinks a limit so that trained value plus offset stays inside the delay register. A rank
// argument out of range takes the tightest room over all present ranks. Use it for ReadVref,
// ReadTiming and ReceiveEnable: any other parameter is treated as a trained value of 0 and gets no
// downward room.
UINT8 ClampOffsetToDelayRange(MemoryInitContext* ctx, UINT8 param, UINT8 channel, UINT8 rank,
                              UINT8 byte, UINT8 upward, UINT8 limit) {
  if (channel >= kChannelCount || byte >= kByteLaneCount) return limit;
  const ChannelOutputRecord& rec = ChannelRecord(ctx, channel);
  const INT32 max = param == ReceiveEnable ? 511 : 63;
  INT32 l = limit;
  if (param == ReadVref) {
    // One read-reference unit is two ReadVref steps; the value is per byte.
    INT32 half = l / 2;
    if (rec.RankPresentMask & 0xF) {
      // The stored value is signed in six bits and is shifted to 0..63: -5 is stored as 59 and
      // becomes 27, leaving 27 units down and 36 up.
      const INT32 six = static_cast<UINT8>(rec.ReadVref[byte]) & 0x3F;
      const INT32 x = six < 32 ? six + 32 : six - 32;
      const INT32 room = upward ? max - x : x;
      half = room < half ? room : half;
    }
    // Always even: a limit of 63 with ample room gives 62.
    return static_cast<UINT8>(2 * half);
  }
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (rank < kRanksPerChannel && r != rank) continue;
    if (!InMask(rec.RankPresentMask, r)) continue;
    INT32 values[2] = {0, 0};
    unsigned count = 1;
    // One offset moves both strobe delays, so the one with less room decides.
    if (param == ReadTiming) {
      values[0] = rec.ReadStrobeDelayA[r][byte];
      values[1] = rec.ReadStrobeDelayB[r][byte];
      count = 2;
    } else if (param == ReceiveEnable) {
      values[0] = rec.ReceiveEnableDelay[r][byte];
    }
    const INT32 scale = param == ReceiveEnable ? kReceiveEnableUnitsPerStep : 1;
    // Compared in register units and divided back afterwards: a receive-enable delay of 90 with
    // limit 31 going down is min(124, 90) = 90 units, or 22 steps.
    INT32 units = l * scale;
    for (unsigned i = 0; i < count; ++i) {
      const INT32 room = upward ? max - values[i] : values[i];
      units = room < units ? room : units;
    }
    l = (units < 0 ? 0 : units) / scale;
  }
  return static_cast<UINT8>(l);
}

// Shrinks a limit to the room left in the reference-voltage range. DDR4 write references use the
// value in each selected rank's MR6; all others use a signed field of the generator image.
UINT8 ClampOffsetToVrefRange(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT32,
                             UINT8 param, UINT8 upward, UINT8 limit, UINT32) {
  if (channel >= kChannelCount) return limit;
  INT32 l = limit;
  if (IsWriteRefKind(param) && IsDdr4(ctx)) {
    const UINT8 ranks = rankMask & ChannelRecord(ctx, channel).RankPresentMask;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(ranks, r)) continue;
      const INT32 v = DecodeVrefDqValue(
          static_cast<UINT8>(RankModeRegisters(ctx, channel, r).MR6 & kVrefDqBits));
      // With a decoded value of 10 there are 26 steps up and 46 down, so the tightest rank sets
      // the result.
      INT32 room = upward ? kVrefDqRoom - v : v + kVrefDqRoom;
      // A range-1 value above the encodable top decodes one past it: no room left.
      if (room < 0) room = 0;
      l = room < l ? room : l;
    }
    return static_cast<UINT8>(l);
  }
  unsigned shift;
  // Picks the seven-bit field: the command reference at bit 0, or bit 7 for DDR4 channel 1; write
  // references at bit 14 for channel 0 and bit 7 for channel 1.
  if (param == CommandVref) {
    shift = IsDdr4(ctx) && channel == 1 ? 7 : 0;
  } else {
    shift = channel == 0 ? 14 : 7;
  }
  const UINT32 image = ctx->RegisterShadowPtr->VrefGeneratorImage;
  const INT32 current = RegField{static_cast<UINT8>(shift), 7}.GetSigned(image);
  // Full-width arithmetic: a large limit must not wrap the sum back into range.
  const INT32 t = upward ? current + l : current - l;
  // A current value of -40 with limit 31 would go to -71, so the downward reach becomes -40 + 63 =
  // 23.
  if (!upward && t < -kGeneratorLimit) return static_cast<UINT8>(Reach(current + kGeneratorLimit));
  if (upward && t > kGeneratorLimit) return static_cast<UINT8>(Reach(kGeneratorLimit - current));
  return limit;
}

// Searches all lanes of the selected channels in parallel: one test run serves them all, while
// each lane follows its own probe. Write references are the exception, as one probe there moves
// the whole channel. For those on DDR4, rank and clampRank are rank masks. The table cells must
// hold earlier figures in tenths, because the search starts from them.
StepStatus MeasureByteMargins(MemoryInitContext* ctx, MarginTable* table, UINT8 chMask, UINT8 rank,
                              UINT8 clampRank, UINT8 param, UINT32, const UINT8* laneMap,
                              UINT8 interpolate, UINT8 limit, UINT32, UINT32* counters) {
  if (!SetterTakes(param)) return StepBadRequest;
  // One sub-test per coupleSel value: ids below 16 need one, the diagonals two and the diamonds
  // three.
  const UINT8 subTests = static_cast<UINT8>((param >> 4) + 1);
  const UINT8 slot = GetMarginTableSlot(param);
  const bool kindW = IsWriteRefKind(param);
  const UINT8 lanes = LaneCount(ctx);
  const UINT32 allBytes = (1u << lanes) - 1;
  const UINT8 tRank = TableRank(ctx, param, rank);
  UINT8 loops[4];
  LoopSettings(ctx, loops);
  // Absent channels are dropped from the mask, so the later loops can rely on it alone.
  chMask &= 0x3;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (InMask(chMask, ch) && !IsChannelPresent(&ctx->Outputs, ch)) chMask &= ~(1u << ch);
  }

  for (UINT8 side = kSideLow; side <= kSideHigh; ++side) {
    const INT32 sign = side == kSideLow ? -1 : 1;
    Unit units[kChannelCount][kByteLaneCount];
    Unit channelUnit[kChannelCount];  // kind W: the channel's shared probe, H and L
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      INT32 channelStart = kMaxSearchReach, channelReach = kMaxSearchReach;
      for (UINT8 b = 0; b < lanes; ++b) {
        INT32 reach = limit;
        if (param == ReadTiming || param == ReadVref || param == ReceiveEnable) {
          reach = ClampOffsetToDelayRange(ctx, param, ch, clampRank, b, side, limit);
        } else if (kindW) {
          reach = ClampOffsetToVrefRange(ctx, ch, clampRank, 0, param, side, limit, 0);
        }
        reach = Reach(reach);
        MarginCell& cell = MarginCellAt(table, slot, tRank, ch, b);
        // Tenths back to whole steps: an earlier figure of 125 starts the probe at 12.
        INT32 start = static_cast<INT32>(SideOf(cell, side) / 10);
        if (start > reach) start = reach;
        SetSide(cell, side, static_cast<UINT32>(start));
        units[ch][b].Start(start, reach);
        channelStart = start < channelStart ? start : channelStart;
        channelReach = reach < channelReach ? reach : channelReach;
        // Points error counter b of this channel at the lane named by laneMap, so the lanes can be
        // judged separately after a shared run.
        WriteMcReg32(ctx, ChannelReg(kTeCounterSelect, ch) + 4u * b,
                     (laneMap[b] & 0x7Fu) | kTeCounterSelectOn);
      }
      if (kindW) {
        // With one reference for the channel, all lanes begin at the smallest start and stop at
        // the smallest reach, so no lane is driven past its range.
        channelUnit[ch].Start(channelStart, channelReach);
        for (UINT8 b = 0; b < lanes; ++b) {
          units[ch][b].Start(channelStart, channelReach);
          SetSide(MarginCellAt(table, slot, tRank, ch, b), side, static_cast<UINT32>(channelStart));
        }
      }
    }

    for (INT32 iteration = 0; iteration < kMaxSearchSteps; ++iteration) {
      bool allFinished = true;
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!InMask(chMask, ch)) continue;
        for (UINT8 b = 0; b < lanes; ++b) allFinished = allFinished && units[ch][b].Finished();
      }
      if (allFinished) break;

      // Cleared once per probe, ahead of the sub-tests, because the counters are read after the
      // last of them: a probe has to survive all its corners to pass.
      WriteMcReg32(ctx, kTeStart, kTeStartClearErrors);
      for (UINT8 s = 0; s < subTests; ++s) {
        for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
          if (!InMask(chMask, ch)) continue;
          const UINT8 noWait = HigherChannelFollows(chMask, ch);
          if (kindW) {
            SetMarginParamOffset(ctx, param, channelUnit[ch].probe * sign, s, 0, ch, rank,
                                 WriteRefProbeByte(ctx), 0, 0, noWait, RankSelFromStartIndex);
            continue;
          }
          // Finished lanes are still driven, at their last probe, and their results are ignored
          // below.
          for (UINT8 b = 0; b < lanes; ++b) {
            SetMarginParamOffset(ctx, param, units[ch][b].probe * sign, s, 0, ch, rank, b, 0, 0,
                                 noWait, RankSelFromStartIndex);
          }
        }
        RunMemoryTest(ctx, chMask, ctx->Outputs.TestPatternId, loops, s == 0 ? 1 : 0, 0);
        // With interpolation the error figures matter, so no corner may be skipped; without it a
        // run can stop once all lanes have failed.
        if (interpolate || s + 1 >= subTests) continue;
        bool everyLaneFailing = true;
        for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
          if (!InMask(chMask, ch)) continue;
          const UINT32 flags = ReadMcReg32(ctx, ChannelReg(kTeLaneErrors, ch)) & allBytes;
          everyLaneFailing = everyLaneFailing && flags == allBytes;
        }
        if (everyLaneFailing) break;
      }

      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!InMask(chMask, ch)) continue;
        for (UINT8 b = 0; b < lanes; ++b) {
          Unit& u = units[ch][b];
          if (u.Finished()) continue;
          const UINT32 errors = ErrorCount(ctx, ch, b);
          Evaluate(u, errors == 0, errors, kindW);
          if (!kindW) {
            StepByteUnit(u, errors == 0);
            SetSide(MarginCellAt(table, slot, tRank, ch, b), side, static_cast<UINT32>(u.probe));
          }
        }
        if (!kindW) continue;
        Unit& c = channelUnit[ch];
        bool every = true, finished = true;
        for (UINT8 b = 0; b < lanes; ++b) {
          every = every && units[ch][b].passed;
          finished = finished && units[ch][b].Finished();
        }
        if (finished) continue;
        // Goes outward when all lanes have a confirmed inside, and otherwise inward for the sake
        // of the weakest lane.
        if (every) {
          MoveOuter(c);
        } else {
          MoveInner(c);
        }
        // The shared probe has left the allowed range, so no lane can learn more and all are
        // ended.
        const bool outside = c.probe < 0 || c.probe > c.reach;
        for (UINT8 b = 0; b < lanes; ++b) {
          Unit& u = units[ch][b];
          if (outside) u.Finish();
          u.probe = c.probe;
          // The lanes' outer or inner mark follows the shared probe, because Evaluate tells the
          // two kinds of probe apart by comparing with it.
          if (every)
            u.outer = c.probe;
          else
            u.inner = c.probe;
          SetSide(MarginCellAt(table, slot, tRank, ch, b), side, static_cast<UINT32>(c.probe));
        }
      }
    }

    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      for (UINT8 b = 0; b < lanes; ++b) {
        // From here the cell holds tenths again.
        SetSide(MarginCellAt(table, slot, tRank, ch, b), side,
                EdgeOf(units[ch][b], interpolate, counters));
      }
    }
  }

  // A broadcast of offset 0 takes the probes off all lanes before the final figures are adjusted.
  StepStatus status =
      SetMarginParamOffset(ctx, param, 0, 0, 1, 0, 0, 0, 0, 0, 0, RankSelFromTestedIndex);
  if (param == WriteVref && IsDdr4(ctx)) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      for (UINT8 b = 0; b < lanes; ++b) {
        const MarginCell& cell = MarginCellAt(table, slot, tRank, ch, b);
        // The cells are in tenths here, so 40 means four steps; a lane below that on either side
        // is left out of the per-device write.
        if (cell.Low < kDeviceMarginFloor || cell.High < kDeviceMarginFloor) continue;
        status =
            SetMarginParamOffset(ctx, WriteVref, 0, 0, 0, ch, rank, static_cast<UINT16>(1u << b), 0,
                                 0, 0, RankSelFromTestedIndex);
      }
    }
    AdjustMarginsByVref(ctx, table, WriteVref, rank & ctx->Outputs.RanksPresentMask);
  }
  // Releases the counters that were tied to lanes above, on both channels.
  for (UINT8 b = 0; b < lanes; ++b) WriteMcReg32(ctx, kTeAllChannelCounterSelect + 4u * b, 0);
  return status;
}

namespace {

// The generator selector of a channel's command reference.
UINT8 CommandVrefSel(const MemoryInitContext* ctx, UINT8 ch) {
  return static_cast<UINT8>(IsDdr4(ctx) && ch == 1 ? kCommandVrefSelDdr4Ch1 : kCommandVrefSel);
}

}  // namespace

// One probe per channel: all its lanes move together and counter 0 collects the errors, so the
// result goes to lane 0's cell. CommandVref is accepted here although SetMarginParamOffset refuses
// it, because it is driven through SetVrefOffset.
StepStatus MeasureChannelMargins(MemoryInitContext* ctx, MarginTable* table, UINT8 chMask,
                                 UINT8 clampRank, UINT8 rank, UINT8 param, UINT32,
                                 UINT8 interpolate, UINT8 limit, UINT32, UINT32* counters) {
  if (param != CommandVref && !SetterTakes(param)) return StepBadRequest;
  const UINT8 subTests = static_cast<UINT8>((param >> 4) + 1);
  const UINT8 slot = GetMarginTableSlot(param);
  const bool kindW = IsWriteRefKind(param);
  const UINT8 lanes = LaneCount(ctx);
  const UINT8 tRank = TableRank(ctx, param, rank);
  UINT8 loops[4];
  LoopSettings(ctx, loops);
  chMask &= 0x3;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (InMask(chMask, ch) && !IsChannelPresent(&ctx->Outputs, ch)) chMask &= ~(1u << ch);
  }
  // Outside DDR4 one generator field is the command reference of both channels.
  const bool shared = param == CommandVref && chMask == 0x3 && !IsDdr4(ctx);
  const UINT8 firstChannel = InMask(chMask, 0) ? 0 : 1;
  StepStatus status = StepSuccess;

  for (UINT8 side = kSideLow; side <= kSideHigh; ++side) {
    const INT32 sign = side == kSideLow ? -1 : 1;
    Unit units[kChannelCount];
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      INT32 reach = limit;
      if (param == ReadTiming || param == ReadVref || param == ReceiveEnable) {
        // The receive-enable delays have a register range too: its reach is bounded the
        // same way as the byte search bounds it.
        for (UINT8 b = 0; b < lanes; ++b) {
          // Each lane's result is the limit for the next, which leaves the reach of the tightest
          // lane.
          reach = ClampOffsetToDelayRange(ctx, param, ch, clampRank, b, side, Reach(reach));
        }
      } else if (param == CommandVref || kindW) {
        reach = ClampOffsetToVrefRange(ctx, ch, clampRank, 0, param, side, limit, 0);
      }
      reach = Reach(reach);
      MarginCell& cell = MarginCellAt(table, slot, tRank, ch, 0);
      INT32 start = static_cast<INT32>(SideOf(cell, side) / 10);
      if (start > reach) start = reach;
      SetSide(cell, side, static_cast<UINT32>(start));
      units[ch].Start(start, reach);
      WriteMcReg32(ctx, ChannelReg(kTeCounterSelect, ch), 0);
    }
    if (shared) {
      // Both channels are in the mask when shared is true, so both units hold valid values. The
      // smaller start and reach suit the pair.
      const INT32 start = units[0].probe < units[1].probe ? units[0].probe : units[1].probe;
      const INT32 reach = units[0].reach < units[1].reach ? units[0].reach : units[1].reach;
      for (Unit& u : units) u.Start(start, reach);
      SetSide(MarginCellAt(table, slot, tRank, 0, 0), side, static_cast<UINT32>(start));
    }

    for (INT32 iteration = 0; iteration < kMaxSearchSteps; ++iteration) {
      bool allFinished = true;
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (InMask(chMask, ch)) allFinished = allFinished && units[ch].Finished();
      }
      if (allFinished) break;

      WriteMcReg32(ctx, kTeStart, kTeStartClearErrors);
      UINT8 failing = 0;
      for (UINT8 s = 0; s < subTests; ++s) {
        if (param == CommandVref) {
          for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
            // With a shared field one write moves both channels; a second would repeat it.
            if (!InMask(chMask, ch) || (shared && ch != firstChannel)) continue;
            SetVrefOffset(ctx, CommandVrefSel(ctx, ch), 0, units[ch].probe * sign, 0, 0, 0, 0);
          }
          // A bad command reference can leave the DRAM in a wrong state, so it is reset after each
          // move to keep one failure from spoiling the next probe.
          ResetDramAndWriteModeRegisters(ctx);
        } else {
          for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
            if (!InMask(chMask, ch)) continue;
            const UINT8 noWait = HigherChannelFollows(chMask, ch);
            if (kindW) {
              status =
                  SetMarginParamOffset(ctx, param, units[ch].probe * sign, s, 0, ch, rank,
                                       WriteRefProbeByte(ctx), 0, 0, noWait, RankSelFromStartIndex);
              continue;
            }
            for (UINT8 b = 0; b < lanes; ++b) {
              status = SetMarginParamOffset(ctx, param, units[ch].probe * sign, s, 0, ch, rank, b,
                                            0, 0, noWait, RankSelFromStartIndex);
            }
          }
        }
        failing |= RunMemoryTest(ctx, chMask, ctx->Outputs.TestPatternId, loops, s == 0 ? 1 : 0, 0);
        // Stops early when all channels have failed in the sub-tests so far, unless the full error
        // counts are needed for interpolation.
        if (!interpolate && s + 1 < subTests && (failing & chMask) == chMask) break;
      }

      bool pass[kChannelCount] = {};
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!InMask(chMask, ch) || units[ch].Finished()) continue;
        const UINT32 errors = ErrorCount(ctx, ch, 0);
        pass[ch] = errors == 0;
        Evaluate(units[ch], pass[ch], errors, shared);
      }
      if (shared) {
        const bool bothPassed = units[0].passed && units[1].passed;
        if (bothPassed && units[0].done && units[1].done) continue;
        // The pair moves outward when both channels have a confirmed inside; if one has not, both
        // go inward.
        const INT32 next = bothPassed ? units[0].outer + 1 : units[0].inner - 1;
        const INT32 reach = units[0].reach;
        for (Unit& u : units) {
          if (bothPassed)
            u.outer = next;
          else
            u.inner = next;
          u.probe = next;
          // Both units end together, since neither can be driven separately.
          if (next < 0 || next > reach) u.Finish();
        }
        SetSide(MarginCellAt(table, slot, tRank, 0, 0), side, static_cast<UINT32>(next));
        SetSide(MarginCellAt(table, slot, tRank, 1, 0), side, static_cast<UINT32>(next));
        continue;
      }
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!InMask(chMask, ch)) continue;
        StepChannelUnit(units[ch]);
        SetSide(MarginCellAt(table, slot, tRank, ch, 0), side,
                static_cast<UINT32>(units[ch].probe));
      }
    }

    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      SetSide(MarginCellAt(table, slot, tRank, ch, 0), side,
              EdgeOf(units[ch], interpolate, counters));
    }
  }

  if (param == CommandVref) {
    // Just the reference is restored here; MeasureCommandMargins resets the DRAM after the call.
    SetVrefOffset(ctx, kCommandVrefSel, 0, 0, 0, 0, 0, 0);
    if (IsDdr4(ctx)) SetVrefOffset(ctx, kCommandVrefSelDdr4Ch1, 0, 0, 0, 0, 0, 0);
  } else {
    // On DDR4 this byte is a lane mask: 511 is 0x1FF, nine lanes, and being nonzero it takes the
    // per-device route.
    const UINT16 byte = param == WriteVref && IsDdr4(ctx) ? kNoSingleByte : 0;
    status = SetMarginParamOffset(ctx, param, 0, 0, 1, 0, 0, byte, 0, 0, 0, RankSelFromTestedIndex);
  }
  WriteMcReg32(ctx, kTeAllChannelCounterSelect, 0);
  return status;
}

namespace {

// Names the lane-wide offset that is held near the edge of the eye while the bits of the lane are
// walked.
UINT8 ByteParamOf(UINT8 param) {
  switch (param) {
    case ReadBitDeskew:
      return ReadTiming;
    case WriteBitDeskew:
      return WriteTiming;
    case ReadBitVref:
      return ReadVref;
    default:
      return param;
  }
}

bool IsPerBit(UINT8 param) {
  return param == ReadBitDeskew || param == WriteBitDeskew || param == ReadBitVref;
}

// Whether the nibble of a side counts down from 15 (the search walks 15 - v).
bool NibbleMirrored(UINT8 param, UINT8 side) {
  return param == ReadBitDeskew ? side == kSideHigh : side == kSideLow;
}

// The per-bit error flags of one lane.
UINT8 BitFlags(MemoryInitContext* ctx, UINT8 ch, UINT8 b) {
  // Four lanes share a register, one byte each: lane 6 is bits 16 to 23 of the second register,
  // and lane 8 has a register of its own.
  if (b >= 8) return static_cast<UINT8>(ReadMcReg32(ctx, ChannelReg(kTeBitErrors2, ch)));
  const UINT32 reg = b < 4 ? kTeBitErrors0 : kTeBitErrors1;
  return static_cast<UINT8>(ReadMcReg32(ctx, ChannelReg(reg, ch)) >> (8 * (b & 3)));
}

UINT32 NibbleImage(const INT32 v[kBitsPerLane], bool mirrored) {
  UINT32 image = 0;
  for (unsigned k = 0; k < kBitsPerLane; ++k) {
    // A walk value of 3 becomes nibble 12 when mirrored. The clamp keeps a value from spilling
    // into the neighbouring bit's nibble.
    INT32 n = mirrored ? kPerBitMax - v[k] : v[k];
    n = ClampInt(n, 0, kPerBitMax);
    image |= static_cast<UINT32>(n) << (4 * k);
  }
  return image;
}

}  // namespace

// Finds a margin for each bit. For a per-bit id the lane is held near its eye edge and the per-bit
// settings are walked; for the other ids the lane-wide offset is moved and the per-bit error flags
// are recorded. byteMargins must hold figures in tenths on entry, as the hold point and some
// starts come from them.
StepStatus MeasurePerBitMargins(MemoryInitContext* ctx, UINT8 chMask, UINT8 rank,
                                PerBitMarginArray margins, RankMarginCells byteMargins,
                                UINT8 param) {
  const bool perBit = IsPerBit(param);
  if (!perBit && !SetterTakes(param)) return StepBadRequest;
  const UINT8 byteParam = ByteParamOf(param);
  const UINT8 subTests = static_cast<UINT8>((param >> 4) + 1);
  const bool kindW = IsWriteRefKind(param);
  const UINT8 lanes = LaneCount(ctx);
  // DDR4 WriteVref expects a rank mask, so rank 2 becomes 0x4.
  const UINT8 rankArg =
      param == WriteVref && IsDdr4(ctx) ? static_cast<UINT8>(1u << (rank & 3)) : rank;
  UINT8 loops[4];
  LoopSettings(ctx, loops);
  chMask &= 0x3;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (InMask(chMask, ch) && !IsChannelPresent(&ctx->Outputs, ch)) chMask &= ~(1u << ch);
  }
  StepStatus status = StepSuccess;
  INT32 half[kChannelCount][kByteLaneCount] = {};
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    for (UINT8 b = 0; b < lanes; ++b) {
      // The average of both sides in whole steps: 120 and 140 tenths give 260 / 20 = 13.
      half[ch][b] = static_cast<INT32>((byteMargins[ch][b].Low + byteMargins[ch][b].High) / 20);
    }
  }

  for (UINT8 side = kSideLow; side <= kSideHigh; ++side) {
    const INT32 sign = side == kSideLow ? -1 : 1;
    const bool mirrored = perBit && NibbleMirrored(param, side);
    INT32 v[kChannelCount][kByteLaneCount][kBitsPerLane] = {};
    // The inward marker: it keeps the start value while v goes outward, so a later inward walk
    // begins just below the start.
    INT32 w[kChannelCount][kByteLaneCount][kBitsPerLane] = {};
    UINT8 above[kChannelCount][kByteLaneCount] = {};  // A: a failing value seen
    UINT8 below[kChannelCount][kByteLaneCount] = {};  // D: a passing value seen
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      INT32 channelStart = kPerBitMax;
      for (UINT8 b = 0; b < lanes; ++b) {
        // An eye under four steps leaves no inner room: the hold point is offset 0.
        const INT32 inner = half[ch][b] - 2 > 0 ? half[ch][b] - 2 : 0;
        if (perBit) {
          // With a half eye of 13 the lane is held at 11, but at 15 for ReadBitVref.
          const INT32 hold = param == ReadBitVref ? half[ch][b] + 2 : inner;
          status = SetMarginParamOffset(ctx, byteParam, sign * hold, 0, 0, ch, rank, b, 0, 0, 0,
                                        RankSelFromStartIndex);
        }
        for (unsigned k = 0; k < kBitsPerLane; ++k) {
          const UINT32 given = margins[ch][b][k][side];
          v[ch][b][k] = perBit ? static_cast<INT32>(given < kPerBitMax ? given : kPerBitMax)
                               : ClampInt(inner, 0, kPerBitMax);
        }
        channelStart = v[ch][b][0] < channelStart ? v[ch][b][0] : channelStart;
      }
      for (UINT8 b = 0; b < lanes; ++b) {
        for (unsigned k = 0; k < kBitsPerLane; ++k) {
          // One reference serves the whole channel, so all bits begin at the smallest lane start.
          if (kindW) v[ch][b][k] = channelStart;
          w[ch][b][k] = v[ch][b][k];
          // From here until the side ends the array holds the best passing value found so far.
          margins[ch][b][k][side] = static_cast<UINT32>(v[ch][b][k]);
        }
      }
    }

    for (INT32 iteration = 0; iteration < 4 * (kPerBitMax + 2); ++iteration) {
      bool allFinished = true;
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!InMask(chMask, ch)) continue;
        for (UINT8 b = 0; b < lanes; ++b) {
          // A bit is finished when both a failing and a passing value are known for it.
          allFinished = allFinished && (above[ch][b] & below[ch][b]) == 0xFF;
        }
      }
      if (allFinished) break;

      WriteMcReg8(ctx, kTeStart, kTeStartClearErrors);
      for (UINT8 s = 0; s < subTests; ++s) {
        for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
          if (!InMask(chMask, ch)) continue;
          for (UINT8 b = 0; b < lanes; ++b) {
            if (kindW && b != 0) break;
            if (perBit) {
              // The offset argument carries the packed word of the lane's nibbles here, not a
              // distance.
              status = SetMarginParamOffset(ctx, param,
                                            static_cast<INT32>(NibbleImage(v[ch][b], mirrored)), s,
                                            0, ch, rank, b, 0, 0, 0, RankSelFromStartIndex);
            } else {
              const UINT16 byte = kindW ? WriteRefProbeByte(ctx) : b;
              status =
                  SetMarginParamOffset(ctx, param, sign * v[ch][b][0], s, 0, ch, rankArg, byte, 0,
                                       0, HigherChannelFollows(chMask, ch), RankSelFromStartIndex);
            }
          }
        }
        RunMemoryTest(ctx, chMask, ctx->Outputs.TestPatternId, loops, s == 0 ? 1 : 0, 0);
        if (s + 1 >= subTests) continue;
        bool everyBit = true;
        for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
          if (!InMask(chMask, ch)) continue;
          // The run stops early when all bits have failed; the ninth lane counts just with ECC
          // enabled.
          everyBit = everyBit && ReadMcReg32(ctx, ChannelReg(kTeBitErrors0, ch)) == 0xFFFFFFFF &&
                     ReadMcReg32(ctx, ChannelReg(kTeBitErrors1, ch)) == 0xFFFFFFFF &&
                     (!ctx->Outputs.EccEnabled ||
                      (ReadMcReg32(ctx, ChannelReg(kTeBitErrors2, ch)) & 0xFF) == 0xFF);
        }
        if (everyBit) break;
      }

      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!InMask(chMask, ch)) continue;
        for (UINT8 b = 0; b < lanes; ++b) {
          INT32 reach = kPerBitMax;
          if (!perBit && (param == ReadTiming || param == ReadVref)) {
            reach = ClampOffsetToDelayRange(ctx, param, ch, rank, b, side, kPerBitMax);
          } else if (!perBit && param == WriteVref) {
            reach = ClampOffsetToVrefRange(ctx, ch, rankArg, 0, param, side, kPerBitMax, 0);
          }
          const UINT8 flags = BitFlags(ctx, ch, b);
          for (unsigned k = 0; k < kBitsPerLane; ++k) {
            const UINT8 bit = static_cast<UINT8>(1u << k);
            if ((above[ch][b] & below[ch][b] & bit) != 0) continue;
            UINT32& m = margins[ch][b][k][side];
            const INT32 x = v[ch][b][k];
            if ((flags & bit) != 0) {
              above[ch][b] |= bit;
              // Start 9 failing sets the margin to 8 and forgets earlier passes, so 8 must be
              // tested. Start 9 passing, 10 passing and 11 failing keeps 10, because 10 is below
              // 11.
              if (static_cast<INT32>(m) >= x) {
                // Nothing passed at or above this value: the margin ends one below it.
                m = x > 0 ? static_cast<UINT32>(x - 1) : 0;
                below[ch][b] &= static_cast<UINT8>(~bit);
              }
            } else {
              below[ch][b] |= bit;
              if (static_cast<INT32>(m) < x) m = static_cast<UINT32>(x);
            }
            if (perBit) {
              // The ends of the range settle a bit without a counterpart: at 15 no failure is
              // needed, and at 0 no pass, so a bit failing at 0 ends with margin 0.
              if (x >= reach) above[ch][b] |= bit;
              if (x == 0) below[ch][b] |= bit;
            }
          }
          if (!perBit) {
            if (v[ch][b][0] >= reach) above[ch][b] = 0xFF;
            if (v[ch][b][0] == 0) below[ch][b] = 0xFF;
          }
        }
        if (kindW) {
          // One reference for the channel: stepped from the channel-wide flags and
          // copied to every lane.
          bool anyAbove = false, allBelow = true;
          for (UINT8 b = 0; b < lanes; ++b) {
            anyAbove = anyAbove || above[ch][b] != 0;
            allBelow = allBelow && below[ch][b] == 0xFF;
          }
          INT32 value = v[ch][0][0], inward = w[ch][0][0];
          // Outward while no bit on any lane has failed, then inward from the start until all bits
          // have passed; after that the whole channel is finished.
          if (!anyAbove) {
            ++value;
          } else if (!allBelow) {
            value = --inward;
          } else {
            for (UINT8 b = 0; b < lanes; ++b) above[ch][b] = below[ch][b] = 0xFF;
          }
          for (UINT8 b = 0; b < lanes; ++b) {
            for (unsigned k = 0; k < kBitsPerLane; ++k) v[ch][b][k] = value, w[ch][b][k] = inward;
          }
          continue;
        }
        // Step every unfinished bit: outward until a fail, then inward from the start.
        for (UINT8 b = 0; b < lanes; ++b) {
          for (unsigned k = 0; k < kBitsPerLane; ++k) {
            const UINT8 bit = static_cast<UINT8>(1u << k);
            if ((above[ch][b] & below[ch][b] & bit) != 0) continue;
            if ((above[ch][b] & bit) == 0) {
              ++v[ch][b][k];
            } else {
              v[ch][b][k] = --w[ch][b][k];
            }
          }
        }
      }
    }

    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      for (UINT8 b = 0; b < lanes; ++b) {
        UINT32 minimum = kPerBitMax;
        for (unsigned k = 0; k < kBitsPerLane; ++k) {
          UINT32& m = margins[ch][b][k][side];
          // Turns the walked distance back into the nibble value: a distance of 5 is returned as
          // 10.
          if (mirrored) m = kPerBitMax - (m < kPerBitMax ? m : kPerBitMax);
          minimum = m < minimum ? m : minimum;
        }
        // The weakest bit sets the lane's figure, in tenths.
        if (!perBit) SetSide(byteMargins[ch][b], side, 10 * minimum);
      }
    }
    // Releases the held lane offset before the other side sets its own.
    if (perBit) {
      status =
          SetMarginParamOffset(ctx, byteParam, 0, 0, 1, 0, 0, 0, 0, 0, 0, RankSelFromTestedIndex);
    }
  }
  if (perBit) {
    // Puts the middle nibble 8 into all bits of the rank on both channels, rather than the word
    // present before the search.
    status = SetMarginParamOffset(ctx, param, static_cast<INT32>(kPerBitNeutral), 0, 1, 0, rank, 0,
                                  0, 0, 0, RankSelFromTestedIndex);
  } else {
    status = SetMarginParamOffset(ctx, param, 0, 0, 1, 0, 0, 0, 0, 0, 0, RankSelFromTestedIndex);
  }
  return status;
}
