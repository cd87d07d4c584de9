/*
 * Moves command and clock delays and judges each position by whether the channel still passes the
 * command test. CenterCommandGroup calls FindCommandEdge once to each side of a start value and
 * programs the middle; TrainCommandGroups repeats that for each command group, starting from the
 * delays in the channel record. SweepCommandMargin instead steps the clock through a range of
 * offsets, lets TrackClockPoint collect the passing runs and leaves the widest in the margin
 * cells. The edge search and the sweep rely on their caller to have selected the tested ranks and
 * set up the pattern, and both re-initialize the DRAM before they return.
 */
#include "memory/training/command_engines.h"

#include "memory/core/config_copy_fields.h"
#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/core/test_engine.h"
#include "memory/training/command_timing.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "memory/training/vref_setters.h"

namespace {

constexpr UINT8 kCommandVrefSel = 2, kCommandVrefSelSecond = 3;
constexpr UINT8 kCommandVrefBothDomains = 2;  // CommandVrefMode value
constexpr INT32 kLpddrSearchReach = 32;
constexpr INT32 kDelayTop = 127;
// A binary search over 0..127 needs 8 rounds; the bound only guards a caller's limits.
constexpr UINT32 kEdgeSearchRoundsMax = 16;

bool InMask(UINT32 mask, UINT32 bit) {
  return ((mask >> bit) & 1) != 0;
}
bool IsLpddr3(const MemoryInitContext* ctx) {
  return ctx->Outputs.MemoryType == Lpddr3;
}
bool StopOnTrainingError(const MemoryInitContext* ctx) {
  return (PolicyFlags(ctx) & kPolicyStopOnTrainingError) != 0;
}
// Returns the channels that failed, so a clear bit is a pass. An empty mask runs nothing and
// reports no failure.
UINT8 RunCommandTest(MemoryInitContext* ctx, UINT8 chMask) {
  if (chMask == 0) return 0;
  return RunMemoryTest(ctx, chMask, ctx->Outputs.TestPatternId, nullptr, 1, 0) & chMask;
}
UINT8 TestedRanks(MemoryInitContext* ctx, UINT8 ch, UINT8 rankMask) {
  return ChannelRecord(ctx, ch).RankPresentMask & rankMask;
}
INT32 AbsValue(INT32 v) {
  return v < 0 ? -v : v;
}

// Window trackers of the clock sweep, per channel.
struct ClockRun {
  // All values are clock offsets. An end is the last passing point itself, so a run of one point
  // has width 0. The origin pair follows the run that begins at the first swept point.
  INT32 runStart, runEnd, bestStart, bestEnd, originEnd, origin;
};

void TrackClockPoint(ClockRun& t, INT32 v, bool first, INT32 lo, INT32 step, bool pass) {
  if (first) {
    // A failing first point parks every tracker one step below the range. With lo 0 and step 4
    // they hold -4, so a pass at 4 opens a new run, and an origin other than 0 rules out the wrap
    // below.
    const INT32 at = pass ? lo : lo - step;
    t = {at, at, at, at, at, at};
    return;
  }
  if (!pass) return;
  if (t.originEnd == v - step) t.originEnd = v;
  if (t.runEnd == v - step) {
    t.runEnd = v;
  } else {
    t.runStart = t.runEnd = v;
  }
  // A run that reaches the top of the delay line continues in the run that began at
  // offset 0: the clock delay wraps at 128.
  if (v >= kDelayTop - step && t.origin == 0 && t.originEnd != v) {
    // With step 4, passes at 0..20 and 100..124 join here: the end becomes 124 + 4 + 20 = 148, a
    // run of width 48 from 100. If the origin run itself has reached v there is no second run to
    // join, and adding it would count it twice.
    t.runEnd = v + step + t.originEnd;
  }
  if (t.runEnd - t.runStart > t.bestEnd - t.bestStart) {
    t.bestStart = t.runStart;
    t.bestEnd = t.runEnd;
  }
}

}  // namespace

void ApplyCommandVref(MemoryInitContext* ctx, INT32 offset) {
  SetVrefOffset(ctx, kCommandVrefSel, 0, offset, 0, 0, 0, 0);
  if (ctx->Inputs.Config.CommandVrefMode == kCommandVrefBothDomains) {
    SetVrefOffset(ctx, kCommandVrefSelSecond, 0, offset, 0, 0, 0, 0);
  }
}

// One test run covers both channels, so they are searched in the same rounds, each halving its own
// interval. The starting end (to[] downward, from[] upward) is taken as passing: if every point
// tried fails, the search returns that start value. The returned status is that of the closing
// re-initialization and says nothing about the edge.
StepStatus FindCommandEdge(MemoryInitContext* ctx, UINT8 group, UINT8 chMask, UINT8 rankMask,
                           UINT8 subMask, INT32 from[2], INT32 to[2], UINT8 upward) {
  for (UINT32 round = 0; round < kEdgeSearchRoundsMax; ++round) {
    bool open = false;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (InMask(chMask, ch) && to[ch] > from[ch]) open = true;
    }
    if (!open) break;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      // Rounding up lets the upward search finish: with from 10 and to 11 it tries 11, while a
      // pass at 10 would leave the interval unchanged. A channel that has already converged is
      // simply set to its result while the other goes on.
      const INT32 mid = (from[ch] + to[ch] + upward) / 2;
      for (UINT8 bit = 0; bit < 2; ++bit) {
        if (!InMask(subMask, bit)) continue;
        SetCommandGroupTiming(ctx, ch, group, TestedRanks(ctx, ch, rankMask),
                              static_cast<UINT8>(1u << bit), mid, 0);
      }
    }
    // A point passes only when it passes at both ends of the command Vref reach.
    UINT8 failed = 0;
    static constexpr INT32 kEdgeVrefs[2] = {-kCommandEdgeVrefOffset, kCommandEdgeVrefOffset};
    for (INT32 v : kEdgeVrefs) {
      ApplyCommandVref(ctx, v);
      failed |= RunCommandTest(ctx, chMask);
      if ((failed & chMask) == chMask) break;
    }
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch) || to[ch] <= from[ch]) continue;
      const INT32 mid = (from[ch] + to[ch] + upward) / 2;
      const bool pass = !InMask(failed, ch);
      if (upward) {
        if (pass) {
          from[ch] = mid;
        } else {
          to[ch] = mid - 1;
        }
      } else if (pass) {
        // A passing point stays in the interval and a failing one is cut out: from 0..64, a pass
        // at 32 gives 0..32, then a failure at 16 gives 17..32.
        to[ch] = mid;
      } else {
        from[ch] = mid + 1;
      }
    }
    if (failed != 0) ResetDramAndWriteModeRegisters(ctx);
  }
  // The last test left the reference voltage at an edge offset. The group itself stays at the last
  // delay tried, so the caller must program the final one.
  ApplyCommandVref(ctx, 0);
  return ResetDramAndWriteModeRegisters(ctx);
}

StepStatus CenterCommandGroup(MemoryInitContext* ctx, UINT8 group, UINT8 rankMask, UINT8 subMask,
                              const INT32* start, UINT8 save) {
  // Without start values there is nothing to search from.
  if (start == nullptr) return StepBadRequest;
  const bool lpddr = IsLpddr3(ctx) && group != ClockGroup;
  INT32 lo[kChannelCount], hi[kChannelCount];
  INT32 minimum = lpddr ? kCommandWindowMinLpddr : kCommandWindowMin;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    // LPDDR3 looks at most 32 steps to each side: start 64 gives 32..96, start 10 gives 0..42. If
    // all of 32..96 passes, the middle is again (32 + 96 + 1) / 2 = 64.
    if (lpddr) {
      lo[ch] = start[ch] > kLpddrSearchReach ? start[ch] - kLpddrSearchReach : 0;
      hi[ch] = start[ch] < kDelayTop - kLpddrSearchReach ? start[ch] + kLpddrSearchReach
                                                          : kDelayTop;
    } else {
      lo[ch] = 0;
      hi[ch] = kDelayTop;
    }
  }
  UINT8 chMask = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) chMask |= SetTestEngineRanks(ctx, ch, rankMask);

  // The searches overwrite their limits, so each gets a copy; start is still needed for the second
  // search and for the case where everything passes.
  INT32 low[kChannelCount] = {start[0], start[1]};
  FindCommandEdge(ctx, group, chMask, rankMask, subMask, lo, low, 0);
  INT32 high[kChannelCount] = {start[0], start[1]};
  FindCommandEdge(ctx, group, chMask, rankMask, subMask, high, hi, 1);

  StepStatus status = StepSuccess;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(chMask, ch)) continue;
    INT32 value;
    if (high[ch] == kDelayTop && low[ch] == 0) {
      // Passing everywhere: nothing says where the middle is.
      value = start[ch];
    } else {
      // Edges 20 and 71 give 46 and a window of 51. One narrow channel sets the status for the
      // whole call.
      value = (low[ch] + high[ch] + 1) / 2;
      if (high[ch] - low[ch] < minimum) status = StepCommandMarginTooSmall;
    }
    SetCommandGroupTiming(ctx, ch, group, TestedRanks(ctx, ch, rankMask), subMask, value, save);
  }
  return status;
}

StepStatus SweepCommandMargin(MemoryInitContext* ctx, UINT8 group, UINT8 chMask, UINT8 rankMask,
                              UINT8 subMask, const INT8 lo[2], const INT8 hi[2], UINT8 step,
                              const INT8* vrefOffsets, UINT8 direct, UINT8 final) {
  if (group != ClockGroup) return StepBadRequest;
  if (IsLpddr3(ctx)) step = 2;
  if (step == 0) return StepBadRequest;
  // One loop serves both channels, from the lower start to the higher end, and a channel sits out
  // the points beyond its own limits. Entries of a channel outside chMask count here too, so they
  // should hold an empty range such as 127..0.
  const INT32 first = lo[0] < lo[1] ? lo[0] : lo[1];
  const INT32 last = hi[0] > hi[1] ? hi[0] : hi[1];
  ClockRun runs[kChannelCount] = {};
  for (INT32 v = first; v <= last; v += step) {
    UINT8 part = 0;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch) || v < lo[ch] || v > hi[ch]) continue;
      SetCommandGroupTiming(ctx, ch, ClockGroup, TestedRanks(ctx, ch, rankMask), subMask, v, 0);
      part |= static_cast<UINT8>(1u << ch);
    }
    ResetDramAndWriteModeRegisters(ctx);
    UINT8 failed = 0;
    if (direct || vrefOffsets == nullptr) {
      failed = RunCommandTest(ctx, part);
    } else {
      for (UINT8 i = 0; i < 2; ++i) {
        ApplyCommandVref(ctx, vrefOffsets[i]);
        failed |= RunCommandTest(ctx, part);
        if ((failed & part) == part) break;
      }
    }
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      // A channel that sat out has no failure bit either, so `part` decides whether its result
      // counts.
      const bool pass = InMask(part, ch) && !InMask(failed, ch);
      TrackClockPoint(runs[ch], v, v == first, lo[ch], step, pass);
    }
  }

  StepStatus status = StepSuccess;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(chMask, ch)) continue;
    ClockRun& t = runs[ch];
    const UINT8 ranks = TestedRanks(ctx, ch, rankMask);
    const INT32 width = t.bestEnd - t.bestStart;
    const INT32 mid = (t.bestStart + t.bestEnd) / 2;
    // With step 4 the limit is 12, which takes four passes in a row, such as 20, 24, 28 and 32.
    const bool tooSmall = width < 3 * static_cast<INT32>(step);
    if (width == 0) t.bestStart = t.bestEnd = 0;
    // The clock goes to the middle of the run only when a run was found (and, under
    // strict checking, a wide enough one); otherwise, and after a plain measurement,
    // it returns to its stored delay.
    const bool move = final && width > 0 && !(tooSmall && StopOnTrainingError(ctx));
    SetCommandGroupTiming(ctx, ch, ClockGroup, ranks, subMask, move ? mid : 0, move ? 1 : 0);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(ranks, r)) continue;
      MarginCell& cell = MarginCellAt(&ctx->Outputs.Margins, SlotCommandTiming, r, ch, 0);
      // The test fails by channel, so each tested rank gets the same figures: a run of 12..60 is
      // booked as 120 and 600.
      cell.Low = static_cast<UINT32>(AbsValue(t.bestStart) * 10);
      cell.High = static_cast<UINT32>(AbsValue(t.bestEnd) * 10);
    }
    if (tooSmall) status = StepCommandMarginTooSmall;
  }
  if (!direct) ApplyCommandVref(ctx, 0);
  const StepStatus reinit = ResetDramAndWriteModeRegisters(ctx);
  if (status != StepSuccess && StopOnTrainingError(ctx)) return status;
  return reinit;
}

// An equal move of clock, control and command keeps the relation between them that training found.
// The clock setter is given delta itself, the other groups the stored delay plus delta.
void ShiftCommandTiming(MemoryInitContext* ctx, UINT8 ch, INT32 delta) {
  if (ch >= kChannelCount) return;
  ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  const bool lpddr = IsLpddr3(ctx);
  const bool sharedClock = (PolicyFlags(ctx) & kPolicyNoRank1Clock) != 0;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(rec.RankPresentMask, r)) continue;
    // With a shared clock, rank 0's write carries the bits of both ranks, and rank 1 is skipped so
    // that the pair is not moved twice.
    if (!lpddr && !(sharedClock && r == 1)) {
      const UINT8 mask = (sharedClock && r == 0) ? 0x3 : static_cast<UINT8>(1u << r);
      SetCommandGroupTiming(ctx, ch, ClockGroup, mask, mask, delta, 1);
    }
    SetCommandGroupTiming(ctx, ch, ControlGroup, static_cast<UINT8>(1u << r), 1,
                          rec.ControlGroupDelay[0][r] + delta, 1);
  }
  SetCommandGroupTiming(ctx, ch, CommandGroupB, rec.RankPresentMask, 1, rec.CommandDelays[2] + delta,
                        1);
  if (lpddr) {
    const ChannelInputRecord& in = ctx->Inputs.Controller.Channels[ch];
    for (UINT8 i = 0; i < 2; ++i) {
      if (in.LaneGroupMap[i] != 0) {
        SetCommandGroupTiming(ctx, ch, ClockGroup, 0, static_cast<UINT8>(1u << i), delta, 1);
      }
    }
    SetCommandGroupTiming(ctx, ch, CommandGroupC, rec.RankPresentMask, 1,
                          rec.CommandDelays[0] + delta, 1);
    SetCommandGroupTiming(ctx, ch, CommandGroupB, rec.RankPresentMask, 2,
                          rec.CommandDelays[3] + delta, 1);
    SetCommandGroupTiming(ctx, ch, CommandGroupA, rec.RankPresentMask, 2,
                          rec.CommandDelays[5] + delta, 1);
  } else {
    SetCommandGroupTiming(ctx, ch, CommandGroupA, rec.RankPresentMask, 1,
                          rec.CommandDelays[4] + delta, 1);
  }
}

StepStatus TrainCommandGroups(MemoryInitContext* ctx, UINT8 chMask, UINT8 loopExponent,
                              UINT8 setPattern, UINT8 save) {
  chMask &= ctx->Outputs.ChannelsPresentMask;
  const UINT8 ranks = ctx->Outputs.RanksPresentMask;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) SetTestEngineRanks(ctx, ch, ranks);
  // A caller that has set up the pattern itself passes 0; the pattern then also stays enabled on
  // return.
  if (setPattern) SetupCmdPatternWriteReadTest(ctx, chMask, loopExponent, 1);

  struct GroupStep {
    UINT8 group, subMask, slot;
  };
  static constexpr GroupStep kLpddrOrder[] = {
      {CommandGroupC, 1, 0}, {CommandGroupB, 1, 2}, {CommandGroupB, 2, 3}, {CommandGroupA, 2, 5}};
  static constexpr GroupStep kDdrOrder[] = {{CommandGroupB, 1, 2}, {CommandGroupA, 1, 4}};
  const GroupStep* order = IsLpddr3(ctx) ? kLpddrOrder : kDdrOrder;
  const UINT32 count = IsLpddr3(ctx) ? 4 : 2;
  for (UINT32 i = 0; i < count; ++i) {
    // Each start is read when its group's turn comes: earlier groups may have moved it.
    INT32 start[kChannelCount];
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      start[ch] = ChannelRecord(ctx, ch).CommandDelays[order[i].slot];
    }
    const StepStatus s =
        CenterCommandGroup(ctx, order[i].group, ranks, order[i].subMask, start, save);
    if (s != StepSuccess && StopOnTrainingError(ctx)) {
      if (setPattern) DisableCmdAddrPattern(ctx);
      return s;
    }
  }
  if (setPattern) DisableCmdAddrPattern(ctx);
  return ResetDramAndWriteModeRegisters(ctx);
}
