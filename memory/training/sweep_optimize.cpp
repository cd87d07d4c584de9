/*
 * Finds the best value of one or two electrical settings by measuring margins over a grid of
 * points and applying the winner. SweepAndOptimize fills one Sweep record, lists the (channel,
 * lane) units and then works in passes: ApplyPoint moves the settings, MeasurePoint turns the
 * shared margin table into one cell per unit, and ChooseBestPoint scores the filtered rows of each
 * unit. The margin table in the context is working storage during a pass, so the chosen widths are
 * held aside and written back only after the last pass. A comp update has to come between applying
 * a point and measuring it.
 */
#include "memory/training/sweep_optimize.h"

#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/training/command_engines.h"
#include "memory/training/lpddr_ca_training.h"
#include "memory/core/test_engine.h"
#include "memory/training/command_timing.h"
#include "memory/training/comp_regs.h"
#include "memory/training/io_param.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_search.h"
#include "memory/training/margin_table.h"
#include "memory/training/power_model.h"
#include "memory/training/training_registers.h"
#include "memory/training/training_targets.h"
#include "platform/platform.h"

namespace {

// The measured grid: one block of marginCount x pointCount cells per (channel, lane)
// unit. The run's pool grid holds every unit of the largest sweep, so a sweep measures
// all its lanes in one pass over its points. The stack grid (2 KB, bounding the
// engine's stack) stands in while the pool refuses: units that do not fit are then
// measured in further passes, each re-running every point of the sweep.
constexpr UINT32 kGridCells = 1024;
constexpr UINT32 kMaxUnits = kChannelCount * kByteLaneCount;
// Sized for the largest sweep, so once the pool grid is in hand unitsPerPass can be set to
// unitCount without a further size check.
constexpr UINT32 kPoolGridCells = kSweepMaxMargins * kSweepMaxPoints * kMaxUnits;
constexpr UINT8 kLaneList[kByteLaneCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr UINT8 kEveryPresentRank = 0xFF;

// A sweep gets one unit per channel only when every one of its parameters is in this list; one
// per-lane parameter is enough to give it a unit per lane.
constexpr UINT8 kChannelWide[] = {DimmRttWrNom,   DimmRttWr,           DramDriveStrength,
                                  CommandSlewRate, CommandDriveStrength, CommandGroupMode};
// The range of these settings is narrowed around the present comp code before the grid is built.
constexpr UINT8 kCompOffsets[] = {DqDriveUpDown, DqSlewRate,      DqCompThird,
                                  DqOdtUpDown,   DqDriveUpCoarse, DqDriveDownCoarse};
// One of these among the parameters triggers a comp update after each applied point and once more
// at the end of the sweep.
constexpr UINT8 kCompUpdate[] = {DqDriveUpDown,     DqSlewRate,      DqCompThird,
                                 DqOdtUpDown,       DqDriveUpCoarse, DqDriveDownCoarse,
                                 CommandSlewRate,   CommandDriveStrength, CommandGroupMode};
// Selects read power instead of write power for the power row; only the first parameter is looked
// up here.
constexpr UINT8 kReadSide[] = {DqOdtUpDown, RxRankEqualization, RxEqualizationA, RxEqualizationB,
                               DramDriveStrength};
constexpr UINT8 kWindowOne[] = {DimmRttWrNom, DimmRttWr, DramDriveStrength, CommandSlewRate};

template <UINT32 N>
bool In(const UINT8 (&list)[N], UINT8 v) {
  for (UINT8 x : list) {
    if (x == v) return true;
  }
  return false;
}

// An empty mask gives 0, the same as rank 0, so a caller that must tell them apart has to test the
// mask first.
UINT8 LowestRank(UINT8 mask) {
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if ((mask >> r) & 1) return r;
  }
  return 0;
}

UINT16 Side16(UINT32 v) {
  return static_cast<UINT16>(v > 0xFFFF ? 0xFFFF : v);
}
// Clamps each operand and then the sum, so a large margin stays large instead of wrapping: 40000 +
// 30000 gives 65535, not 4464.
UINT16 Sum16(UINT32 a, UINT32 b) {
  const UINT32 s = static_cast<UINT32>(Side16(a)) + Side16(b);
  return static_cast<UINT16>(s > 0xFFFF ? 0xFFFF : s);
}

// Gives the search reach per side in whole steps. Targets are in tenths of a step over both sides,
// hence the division by 20: a target of 400 gives 20 steps, while 700 gives 35 and leaves a limit
// of 31 as it is.
UINT8 SearchLimit(MemoryInitContext* ctx, UINT8 margin, UINT16 target1) {
  UINT8 limit = 31;
  const bool ddr4 = ctx->Outputs.MemoryType == Ddr4;
  // Tested before the general reference case, which also lists these three margins and would give
  // them 63.
  if (ddr4 && (margin == WriteVref || margin == WriteVrefDiagonal || margin == WriteVrefDiamond)) {
    limit = 36;
  } else if (margin == ReadVref || margin == WriteVref || margin == ReadVrefDiagonal ||
             margin == WriteVrefDiagonal || margin == ReadVrefDiamond ||
             margin == WriteVrefDiamond || margin == CommandVref) {
    limit = 63;
  }
  // Half the upper target per side; a margin without a target keeps the full reach.
  const UINT32 half = target1 / 20;
  if (half != 0 && half < limit) limit = static_cast<UINT8>(half);
  return limit;
}

// What stays fixed during one sweep. The params and margins pointers refer to the caller's arrays
// and are valid only for the length of the call.
struct Sweep {
  MemoryInitContext* ctx;
  const UINT8* params;
  UINT8 paramCount;
  UINT8 mode;
  const UINT8* margins;
  UINT8 marginCount;
  // The grid after narrowing; MapSweepIndex needs both fields and the mode to turn a point index
  // back into setting values.
  INT8 low[2];
  UINT8 range[2];
  UINT32 points;
  UINT8 laneCount;
  UINT8 activeMask;
  // Ranks that are both selected and present, per channel; settings are applied to exactly these.
  UINT8 chRanks[kChannelCount];
  // The lowest rank of the whole selection, used as the margin table row for both channels, except
  // that command timing reads each channel's own lowest rank.
  UINT8 marginRank;
  UINT8 rankMask;
  UINT8 loopExponent;
  UINT8 measureOnly;
  bool compUpdate;
  UINT8 compCode;
  UINT16 target0[kSweepMaxMargins];
  UINT16 target1[kSweepMaxMargins];
};

// One independent choice. For channel-wide settings byte is 0 and stands for the whole channel.
struct Unit {
  UINT8 ch, byte;
};

// Moves only the units passed in. The sweep passes a whole group with update 0; the final choice
// passes a single unit with update 1. The return value of MapSweepIndex is not looked at, so the
// caller has to skip unmeasured points itself.
void ApplyPoint(Sweep& s, const Unit* units, UINT32 n, UINT32 point, UINT8 update) {
  INT8 values[2];
  MapSweepIndex(values, s.paramCount, s.mode, point, s.low, s.range);
  for (UINT32 u = 0; u < n; ++u) {
    for (UINT8 p = 0; p < s.paramCount; ++p) {
      SetIoParameter(s.ctx, units[u].ch, s.chRanks[units[u].ch], units[u].byte, s.params[p],
                     values[p], update);
    }
  }
}

// One margin of the active channels at the current settings; the cell of each unit.
void MeasurePoint(Sweep& s, UINT8 m, const Unit* units, UINT32 n, UINT16* cells) {
  MemoryInitContext* ctx = s.ctx;
  MarginTable* table = &ctx->Outputs.Margins;
  const UINT8 margin = s.margins[m];
  const UINT8 slot = GetMarginTableSlot(margin);
  const UINT8 limit = SearchLimit(ctx, margin, s.target1[m]);
  UINT32 counters[kMarginEdgeCaseCount] = {};
  const bool command = margin == CommandTiming || margin == CommandVref;
  // The command pattern is loaded for the whole margin row: the re-centring keeps it.
  if (command) TrainCommandGroups(ctx, s.activeMask, s.loopExponent, 0, 0);
  if (margin == CommandTiming) {
    INT8 lo[2] = {127, 127}, hi[2] = {0, 0};
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (((s.activeMask >> ch) & 1) == 0) continue;
      UINT16 smallest = 0, largest = 0;
      GetRankDataTimingRange(ctx, ch, s.chRanks[ch], &smallest, &largest);
      // The offset range is cut so that no timing of the channel leaves 0..511. With a smallest
      // value of 20 and a largest of 470 the sweep runs from -20 to +41; without such a nearby
      // bound it runs from -64 to +64.
      lo[ch] = static_cast<INT8>(-(smallest < 64 ? smallest : 64));
      hi[ch] = static_cast<INT8>(511 - largest < 64 ? 511 - largest : 64);
    }
    if (ctx->Outputs.MemoryType == Lpddr3) {
      MeasureLpddrCommandMargin(ctx, s.activeMask, 0xF);
    } else {
      SweepCommandMargin(ctx, ClockGroup, s.activeMask, 0xF, 0xF, lo, hi, 3, nullptr, 0, 0);
    }
    // Covers every present rank of the channel, not just the selected ones, and comes before the
    // DRAM reset so that the mode registers are written with the clock group already set.
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (((s.activeMask >> ch) & 1) == 0) continue;
      for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
        if ((ChannelRecord(ctx, ch).RankPresentMask >> r) & 1) {
          SetCommandGroupTiming(ctx, ch, ClockGroup, static_cast<UINT8>(1u << r), 0xF, 0, 1);
        }
      }
    }
    ResetDramAndWriteModeRegisters(ctx);
  } else if (margin == CommandVref) {
    MeasureChannelMargins(ctx, table, s.activeMask, kEveryPresentRank, s.marginRank, margin, 0, 1,
                          limit, 0, counters);
    ResetDramAndWriteModeRegisters(ctx);
  } else {
    const bool ddr4Write = ctx->Outputs.MemoryType == Ddr4 && margin == WriteVref;
    MeasureByteMargins(ctx, table, s.activeMask, ddr4Write ? s.rankMask : s.marginRank,
                       kEveryPresentRank, margin, 0, kLaneList, 1, limit, 0, counters);
  }
  for (UINT32 u = 0; u < n; ++u) {
    const UINT8 ch = units[u].ch;
    UINT16 v = 0;
    if (margin == CommandTiming) {
      const MarginCell& c = MarginCellAt(table, slot, LowestRank(s.chRanks[ch]), ch, 0);
      // Twice the shorter side rather than the sum, so an off-centre window earns nothing for its
      // long side: 120 and 80 count as 160, not 200.
      v = Side16(2 * (c.Low < c.High ? c.Low : c.High));
    } else if (command) {
      const MarginCell& c = MarginCellAt(table, slot, s.marginRank, ch, 0);
      v = Sum16(c.Low, c.High);
    } else if (s.laneCount == 1) {
      // A channel-wide setting with a per-lane margin is judged by its weakest lane: widths of
      // 300, 280 and 310 give 280. Starting from the maximum lets the first lane replace it.
      v = 0xFFFF;
      for (UINT8 b = 0; b < ctx->Outputs.ByteLaneCount && b < kByteLaneCount; ++b) {
        const MarginCell& c = MarginCellAt(table, slot, s.marginRank, ch, b);
        const UINT16 w = Sum16(c.Low, c.High);
        if (w < v) v = w;
      }
    } else {
      const MarginCell& c = MarginCellAt(table, slot, s.marginRank, ch, units[u].byte);
      v = Sum16(c.Low, c.High);
    }
    cells[u] = v;
  }
}

// The window handed to ChooseBestPoint. Two-parameter grids use 1 because they are smoothed in
// both directions beforehand; other sweeps use up to 7, so 5 points give 4 and 20 points give 7.
UINT32 WindowOf(const Sweep& s) {
  if (s.paramCount == 2) return 1;
  const UINT8 p = s.params[0];
  if (In(kWindowOne, p) || p == RxRankEqualization) return 1;
  if (p == RxEqualizationA) return 3;
  return s.points < 7 ? s.points - 1 : 7;
}

// The run's pool grid, taken from the PEI pool by the first sweep that needs it; null
// while the pool refuses (a later sweep asks again).
UINT16* RunGrid(MemoryInitContext* ctx) {
  // The pointer is kept in the context, so later sweeps of the run reuse the block instead of
  // taking another one from the pool.
  if (ctx->Inputs.SweepGrid == nullptr) {
    ctx->Inputs.SweepGrid = AllocatePool(kPoolGridCells * sizeof(UINT16));
  }
  return static_cast<UINT16*>(ctx->Inputs.SweepGrid);
}

// A skipped point of a one-parameter EvenIndexOnly sweep takes the mean of the measured
// points beside it, so that it neither drags the windows down nor gets chosen empty.
void FillSkippedEvenIndexPoints(UINT16* row, UINT32 count) {
  for (UINT32 j = 1; j < count; j += 2) {
    // The last point of an even count has no right neighbour and copies the left one: 200, 0, 240,
    // 0 becomes 200, 220, 240, 240.
    row[j] = j + 1 < count ? static_cast<UINT16>((row[j - 1] + row[j + 1]) / 2) : row[j - 1];
  }
}

}  // namespace

// Runs the whole sweep and leaves the choice both in the hardware settings and in result. The low
// and high arrays are overwritten with the narrowed range, so a caller that sweeps again must load
// them afresh.
void SweepAndOptimize(MemoryInitContext* ctx, SweepResult& result, UINT8 chMask, UINT8 rankMask,
                      const UINT8 params[2], UINT8 paramCount, UINT8 mode, const UINT8* margins,
                      UINT8 marginCount, const UINT8* weights, const UINT8* saturate, INT8 low[2],
                      INT8 high[2], UINT8 loopExponent, UINT8 measureOnly, UINT8 testType,
                      INT8 shift) {
  PlatformCallbackTable& cb = Callbacks(ctx);
  // Filled before the argument checks, so an early return leaves every BestPoint at 0xFFFF, which
  // ApplyMarginSummary reads as nothing chosen.
  cb.SetMem(&result, sizeof result, 0xFF);
  MemoryOutputs& out = ctx->Outputs;
  if (paramCount == 0 || paramCount > 2 || marginCount == 0 || marginCount > kSweepMaxMargins) {
    return;
  }
  chMask &= out.ChannelsPresentMask;
  rankMask &= out.RanksPresentMask;

  // 1. Set-up: the test and the ranks it runs on.
  Sweep s{};
  s.ctx = ctx, s.params = params, s.paramCount = paramCount, s.mode = mode;
  s.margins = margins, s.marginCount = marginCount, s.measureOnly = measureOnly;
  s.rankMask = rankMask;
  // The loop count is a power of two, so taking 1 off the exponent halves it and taking 3 off
  // divides it by 8. Small exponents stop at 0 instead of wrapping the unsigned value.
  if (testType == kSweepTestShorter) loopExponent = loopExponent > 1 ? loopExponent - 1 : 0;
  if (testType == kSweepTestShortest) loopExponent = loopExponent > 3 ? loopExponent - 3 : 0;
  s.loopExponent = loopExponent;
  SetupBasicWriteReadTest(ctx, chMask, loopExponent, 0);
  if (testType != 0) out.TestPatternId = testType;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (((chMask >> ch) & 1) == 0) continue;
    s.chRanks[ch] = ChannelRecord(ctx, ch).RankPresentMask & rankMask;
    s.activeMask |= SetTestEngineRanks(ctx, ch, s.chRanks[ch]);
  }
  if (s.activeMask == 0) return;
  s.marginRank = LowestRank(rankMask);

  // 2. Parameters: lane count, the comp-code range, the grid.
  bool channelWide = true, compUpdate = false;
  for (UINT8 p = 0; p < paramCount; ++p) {
    const UINT8 param = params[p];
    if (!In(kChannelWide, param)) channelWide = false;
    if (In(kCompUpdate, param)) compUpdate = true;
    if (!In(kCompOffsets, param)) continue;
    const UINT8 code = ReadCompCode(ctx, param, 2);
    // The first parameter's code goes to the power estimate; a second parameter replaces it only
    // when the first one left 0.
    if (p == 0 || s.compCode == 0) s.compCode = code;
    const bool coarse = param == DqDriveUpCoarse || param == DqDriveDownCoarse;
    const INT32 largest = coarse ? 15 : (param == DqSlewRate ? 31 : 63);
    const INT32 guard = coarse ? 1 : 3;
    // The coarse codes are read in steps of 4 already (MC 0x3A00 bits 2-5, 11-14).
    const INT32 c = code;
    INT32 lo = low[p], hi = high[p];
    // Keeps code plus offset at least guard away from both ends of the field. With code 10,
    // largest 63 and guard 3 the offsets are held to -7..50, so the resulting code stays in 3..60.
    if (guard - c > lo) lo = guard - c;
    if (largest - guard - c < hi) hi = largest - guard - c;
    // A code close to the end of its field can push hi below lo; the range then shrinks to the
    // single point lo.
    if (hi < lo) hi = lo;
    low[p] = static_cast<INT8>(lo);
    high[p] = static_cast<INT8>(hi);
  }
  s.laneCount = channelWide ? 1 : out.ByteLaneCount;
  if (s.laneCount > kByteLaneCount) s.laneCount = kByteLaneCount;
  s.compUpdate = compUpdate;
  // Reads one entry past the margin weights, so weights must hold marginCount + 1 entries even
  // when no power row is wanted.
  const bool powerRow = weights[marginCount] != 0;
  UINT32 points = 1;
  for (UINT8 p = 0; p < paramCount; ++p) {
    const INT32 r = high[p] < low[p] ? 1 : high[p] - low[p] + 1;
    s.range[p] = static_cast<UINT8>(r > 255 ? 255 : r);
    s.low[p] = low[p];
    points *= s.range[p];
    result.Low[p] = low[p];
    result.Range[p] = s.range[p];
  }
  // The point arrays end at 255 entries. A 16 x 16 grid has 256 points, so its last corner is left
  // out.
  if (points > kSweepMaxPoints) points = kSweepMaxPoints;
  // The only point is index 0 and no setting is moved, but result.Low and result.Range still
  // describe the full range. Decoding that point later would give a value of the range, not the
  // setting that was measured.
  if (measureOnly) points = 1, s.mode = FullGrid;
  s.points = points;
  // The shift moves along the second parameter when that is the drive strength.
  INT16 pointShift = shift;
  // The first parameter runs along the columns, so one step of the second is range[0] points: with
  // 6 columns a shift of 3 becomes 18.
  if (paramCount == 2 && params[1] == DqDriveUpDown) pointShift = static_cast<INT16>(shift * s.range[0]);
  result.Mode = s.mode;
  result.ParamCount = paramCount;

  for (UINT8 m = 0; m < marginCount; ++m) {
    s.target0[m] = GetTrainingTargetValue(ctx, margins[m], 0);
    s.target1[m] = GetTrainingTargetValue(ctx, margins[m], 1);
  }

  Unit units[kMaxUnits];
  UINT32 unitCount = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (((s.activeMask >> ch) & 1) == 0 || s.chRanks[ch] == 0) continue;
    for (UINT8 b = 0; b < s.laneCount; ++b) units[unitCount++] = Unit{ch, b};
  }
  const UINT32 cellsPerUnit = marginCount * points;
  UINT16 stackGrid[kGridCells];
  UINT16* grid = stackGrid;
  // At most 4 x 255 = 1020 cells per unit fit the 1024 of the stack grid, so this is at least 1. A
  // smaller kGridCells could make it 0, and the pass loop would then not advance.
  UINT32 unitsPerPass = kGridCells / cellsPerUnit;
  if (unitsPerPass < unitCount) {
    UINT16* pooled = RunGrid(ctx);
    if (pooled != nullptr) grid = pooled, unitsPerPass = unitCount;
  }
  SweepRows work;
  PointChoice choice;
  // The smallest kept average of the chosen points per margin row and channel.
  UINT16 smallestKept[kSweepMaxMargins][kChannelCount];
  for (auto& row : smallestKept)
    for (UINT16& v : row) v = 0xFFFF;
  // The chosen point's width per unit: the margin table takes it once every pass has
  // run, since each pass's searches rewrite the cells of every lane.
  UINT16 chosenWidth[kSweepMaxMargins][kMaxUnits] = {};
  INT32 commandTargets[kChannelCount] = {};
  UINT8 commandCodes[kChannelCount] = {};
  UINT8 rowWeights[kSweepRows] = {};
  UINT16 targets[kSweepRows] = {};
  for (UINT8 m = 0; m < marginCount; ++m) rowWeights[m] = weights[m], targets[m] = s.target0[m];
  if (powerRow) rowWeights[marginCount] = weights[marginCount];  // its target 0 always passes
  // With a power row the selector is that row's index, so power decides among the points that meet
  // the targets; without one the highest merit wins.
  const UINT8 selector = powerRow ? marginCount : kSweepNoSelector;
  // The odd checkerboard leaves out the points with an even column plus row, so its holes have
  // parity 0; the even one is the reverse.
  const UINT8 holeParity = s.mode == CheckerboardOdd ? 0 : 1;

  for (UINT32 first = 0; first < unitCount; first += unitsPerPass) {
    const Unit* group = &units[first];
    const UINT32 n = unitCount - first < unitsPerPass ? unitCount - first : unitsPerPass;
    // Points the mode skips are not written below and must read as 0 for the hole filling.
    cb.SetMem(grid, n * cellsPerUnit * sizeof(UINT16), 0);
    auto cell = [&](UINT32 u, UINT32 m, UINT32 j) -> UINT16& {
      // Unit first, then margin, then point: with 2 margins and 100 points, unit 1, margin 1,
      // point 5 is cell 305. The points of one margin lie side by side, as
      // FillSkippedEvenIndexPoints requires.
      return grid[(u * marginCount + m) * points + j];
    };

    // 3. Measure every margin at every point.
    for (UINT8 m = 0; m < marginCount; ++m) {
      const bool command = margins[m] == CommandTiming || margins[m] == CommandVref;
      if (command) SetupCmdPatternWriteReadTest(ctx, chMask, loopExponent, 0);
      ReduceMarginsOverRanks(ctx, &out.Margins, margins[m], s.marginRank, rankMask);
      for (UINT32 j = 0; j < points; ++j) {
        INT8 values[2];
        if (MapSweepIndex(values, paramCount, s.mode, j, s.low, s.range) != 0) continue;
        // Lanes of other passes are not moved here: earlier ones already hold their chosen point,
        // later ones still have the settings they came with.
        if (!measureOnly) ApplyPoint(s, group, n, j, 0);
        if (compUpdate) TriggerCompUpdate(ctx);
        UINT16 cells[kMaxUnits];
        MeasurePoint(s, m, group, n, cells);
        for (UINT32 u = 0; u < n; ++u) cell(u, m, j) = cells[u];
      }
      // Ends the command pattern before the next margin, which may be a data margin.
      if (command) DisableCmdAddrPattern(ctx);
    }

    // 4. Choose per unit.
    for (UINT32 u = 0; u < n; ++u) {
      const UINT8 ch = group[u].ch, b = group[u].byte;
      cb.SetMem(&work, sizeof work, 0);
      for (UINT8 m = 0; m < marginCount; ++m) {
        // Works on the grid itself, so a skipped point that gets chosen has a width to report.
        if (paramCount == 1 && s.mode == EvenIndexOnly) FillSkippedEvenIndexPoints(&cell(u, m, 0), points);
        for (UINT32 j = 0; j < points; ++j) work[m][j] = cell(u, m, j);
        if (paramCount == 2) {
          if (s.mode == CheckerboardOdd || s.mode == CheckerboardEven) {
            FillHolesAndPenalizeSlope(work, m, points, s.range[0], holeParity);
            // The filled holes go back to the grid, but the smoothing that follows stays in work.
            // The reported width is therefore a measured or filled value, not a smoothed one.
            for (UINT32 j = 0; j < points; ++j) cell(u, m, j) = work[m][j];
          }
          SmoothGrid3x3(points, s.range[0], work[m], 1);
        } else if (params[0] == RxRankEqualization && points > 1) {
          // Point 0 is equalization off; the others form a grid of four columns.
          SmoothGrid3x3(points - 1, 4, &work[m][1], 1);
        }
      }
      if (powerRow) {
        const bool readSide = In(kReadSide, params[0]);
        for (UINT32 j = 0; j < points; ++j) {
          INT8 values[2];
          // Unmeasured points get a power estimate too, since their margins were filled in and
          // they can be chosen.
          MapSweepIndex(values, paramCount, s.mode, j, s.low, s.range);
          PowerEstimate e{};
          EstimateRankPower(PowerKey{ch, LowestRank(s.chRanks[ch]), b, params, values, paramCount,
                                     s.compCode},
                            ctx, e);
          work[marginCount][j] = readSide ? e.ReadPower : e.WritePower;
        }
        NormalizeMarginGrid(work, points, marginCount);
      }
      ChooseBestPoint(ctx, choice, work, kSweepMaxPoints, points, rowWeights, saturate, WindowOf(s),
                      1, targets, selector, pointShift, 0);
      // The shift is signed, so the sum is formed as a signed value and a result below point 0 is
      // held at 0.
      INT32 chosen = choice.BestPoint + choice.Shift;
      if (chosen < 0) chosen = 0;
      if (!measureOnly) {
        ApplyPoint(s, &group[u], 1, static_cast<UINT32>(chosen), 1);
        for (UINT8 p = 0; p < paramCount; ++p) {
          // Read after the choice has been applied, so the codes and the drive target are those of
          // the chosen point. They are collected per channel and programmed together after the
          // last pass.
          const UINT32 codes = ReadMcReg32(ctx, kMcCompCommandCodes);
          if (params[p] == CommandSlewRate) {
            INT8 values[2];
            MapSweepIndex(values, paramCount, s.mode, static_cast<UINT32>(chosen), s.low, s.range);
            commandTargets[ch] = values[p];
            commandCodes[ch] = static_cast<UINT8>(kCompGroupSlewCode.Get(codes));
          } else if (params[p] == CommandDriveStrength) {
            commandTargets[ch] = kCompTargetCommandDrive.GetSigned(ReadMcReg32(ctx, kMcCompControlA));
            commandCodes[ch] = static_cast<UINT8>(kCompGroupDriveCodeA.Get(codes));
          }
        }
      }
      result.BestPoint[ch][b] = static_cast<UINT16>(chosen);
      for (UINT8 m = 0; m < marginCount; ++m) {
        const UINT16 average = choice.Average[m][chosen];
        if (average < smallestKept[m][ch]) smallestKept[m][ch] = average;
        // The chosen point's margins after hole filling, before smoothing.
        chosenWidth[m][first + u] = cell(u, m, static_cast<UINT32>(chosen));
      }
    }
  }

  // 6. The margin table: the chosen point's margins, half the width on each side.
  for (UINT32 u = 0; u < unitCount; ++u) {
    for (UINT8 m = 0; m < marginCount; ++m) {
      MarginCell& c = MarginCellAt(&out.Margins, GetMarginTableSlot(margins[m]), s.marginRank,
                                   units[u].ch, units[u].byte);
      // An odd width loses its last tenth: 301 is stored as 150 on each side. Channel-wide
      // settings reach only lane 0 here, having one unit per channel.
      c.Low = chosenWidth[m][u] / 2u;
      c.High = chosenWidth[m][u] / 2u;
    }
  }

  // 5. One shared command comp target with per-channel offsets.
  if (!measureOnly) {
    // Waits until every channel has its target, because the channels share one command comp target
    // and differ only in their offsets.
    for (UINT8 p = 0; p < paramCount; ++p) {
      if (params[p] == CommandSlewRate || params[p] == CommandDriveStrength) {
        ProgramCommandCompOffsets(ctx, s.activeMask, commandTargets, commandCodes, params[p]);
      }
    }
  }
  // 6-7. Coupled margins, the result's summary.
  for (UINT8 m = 0; m < marginCount; ++m) RescaleCoupledMargins(ctx, &out.Margins, margins[m], s.marginRank);
  result.MarginCount = marginCount;
  for (UINT8 m = 0; m < marginCount; ++m) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      // Channels that were not swept keep the 0xFF fill from the start of the call.
      if (((s.activeMask >> ch) & 1) == 0) continue;
      result.MinMargin[m][ch] = smallestKept[m][ch];
      result.MarginParamId[m][ch] = margins[m];
    }
  }
  // 8.
  if (compUpdate) TriggerCompUpdate(ctx);
}
