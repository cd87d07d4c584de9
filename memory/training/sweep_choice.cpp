/*
 * Turns the results of a parameter sweep into one chosen point, and supplies the limits and index
 * mapping that such a sweep uses. Rows hold one measured quantity each and columns hold the sweep
 * points; a two-parameter sweep is a grid stored row after row. The smoothing, hole-filling and
 * normalizing functions rewrite the values in place, so they belong before ChooseBestPoint, which
 * reads the rows and writes its findings to the choice record. Nothing here touches hardware.
 */
#include "memory/training/sweep_choice.h"

#include "memory/core/mem_utils.h"
#include "memory/core/platform_callbacks.h"
#include "memory/core/reg_field.h"
#include "memory/training/io_param.h"

namespace {

// Piecewise score of a row value t in thousandths of its target.
struct ScoreSegment {
  // Inclusive upper bound; the first segment whose bound is not below t applies.
  UINT32 upTo;
  UINT32 slope;  // per 100
  INT32 intercept;
};
// Neighbouring segments meet at their bounds: t = 750 gives 275 by either formula. The slope is
// steepest from 750 to 1250, around the target at 1000, so closing a shortfall there earns much
// more than adding to a row far above its target.
constexpr ScoreSegment kScoreSegments[] = {
    {250, 10, 0}, {750, 50, -100}, {1250, 200, -1225}, {2000, 50, 650}, {4000, 10, 1450},
    {0xFFFFFFFF, 1, 1810},
};

struct LimitEntry {
  UINT8 param;
  // Each pair is the low limit, then the high limit.
  INT8 pairs[3][2];  // 0 default, 1 below 1600 MT/s, 2 processor class B
};
constexpr LimitEntry kSweepLimitTable[] = {
    {DqOdtUpDown, {{-15, 15}, {-15, 15}, {-5, 10}}},
    {RxEqualizationA, {{0, 10}, {8, 15}, {8, 15}}},
    {RxEqualizationB, {{0, 3}, {0, 3}, {0, 3}}},
    {RxRankEqualization, {{0, 8}, {0, 8}, {0, 8}}},
    {TxRankEqualization, {{5, 10}, {4, 8}, {6, 15}}},
    {DqDriveUpDown, {{-13, 2}, {-11, 0}, {-9, 10}}},
    {DqDriveDownCoarse, {{-13, 2}, {-11, 0}, {-7, 7}}},
    {DqDriveUpCoarse, {{-13, 2}, {-11, 0}, {-7, 7}}},
    {DqSlewRate, {{-15, 5}, {-15, 5}, {-15, 10}}},
    {CommandSlewRate, {{2, 8}, {2, 8}, {2, 8}}},
    {CommandDriveStrength, {{-6, 7}, {-6, 7}, {-6, 7}}},
    {CommandGroupMode, {{0, 1}, {0, 1}, {0, 1}}},
};
constexpr UINT32 kLimitPairThreshold = 1600;
constexpr UINT32 kLpddrHighDriveRate = 2133;

// At the target, t = 1000 falls in the third segment and scores 1000 * 200 / 100 - 1225 = 775.
UINT32 ScoreOf(MemoryInitContext* ctx, UINT64 t) {
  if (t > 0xFFFFFFFFull) return 0;
  for (const ScoreSegment& s : kScoreSegments) {
    if (t <= s.upTo) {
      const INT64 score =
          static_cast<INT64>(CbDivU64x64(ctx, CbMultU64x32(ctx, t, s.slope), 100)) + s.intercept;
      return score < 0 ? 0 : static_cast<UINT32>(score);
    }
  }
  return 0;
}

// Bits needed to hold x: 255 gives 8, 256 gives 9, and 0 gives 0.
UINT32 BitLength(UINT64 x) {
  UINT32 n = 0;
  while (x != 0) {
    ++n;
    x >>= 1;
  }
  return n;
}

// Divides by 2^s and rounds to nearest, halves up: 14 with s = 2 gives 18 >> 2 = 4. Zero is
// handled apart because s - 1 would wrap to an invalid shift count.
UINT32 RoundShift(UINT64 x, UINT32 s) {
  return s == 0 ? static_cast<UINT32>(x) : static_cast<UINT32>((x + (1ull << (s - 1))) >> s);
}

}  // namespace

void ChooseBestPoint(MemoryInitContext* ctx, PointChoice& choice, SweepRows& rows, UINT32 stride,
                     UINT32 count, const UINT8 weights[kSweepRows], const UINT8* saturate,
                     UINT32 window, UINT8 keepFirst, const UINT16 targets[kSweepRows],
                     UINT8 selector, INT16 shift, UINT8 mode) {
  (void)stride;  // the rows are kSweepMaxPoints apart
  // The early returns below rely on this: with no points or no weighted row the result is point 0
  // with merit 0.
  Callbacks(ctx).SetMem(&choice, sizeof choice, 0);
  if (count == 0) return;
  if (count > kSweepMaxPoints) count = kSweepMaxPoints;
  if (window == 0) window = 1;
  // The window reaches from j - half: a width of 3 covers j - 1 to j + 1, a width of 2 covers j -
  // 1 and j.
  const UINT32 half = window / 2;
  const bool piecewise = mode == 1 && ctx->Outputs.MemoryType == Ddr4 && selector >= kSweepNoSelector;

  // Row values are weighted window sums (u32: weight x window x 65535 stays below 2^32),
  // computed where they are needed so that no 5 x 255 value array sits on the stack.
  UINT32 scale[kSweepRows] = {};
  UINT32 active = 0;
  UINT32 bits = 11;
  // Positions off either end repeat the end point, so each sum has the same number of terms. With
  // a width of 3 at j = 0 the points are 0, 0 and 1.
  auto windowSum = [&](UINT32 m, UINT32 j) {
    UINT32 sum = 0;
    for (UINT32 k = 0; k < window; ++k) {
      const INT32 at = static_cast<INT32>(j) - static_cast<INT32>(half) + static_cast<INT32>(k);
      const UINT32 p =
          at < 0 ? 0 : (static_cast<UINT32>(at) >= count ? count - 1 : static_cast<UINT32>(at));
      sum += rows[m][p];
    }
    return sum;
  };
  for (UINT32 m = 0; m < kSweepRows; ++m) {
    if (weights[m] == 0) {
      bits += 1;  // an inactive row counts as 1
      continue;
    }
    ++active;
    const UINT32 w = weights[m];
    // Target in the units of the row values: weight 2, target 100 and window 3 give 600.
    scale[m] = w * targets[m] * window;
    UINT32 largest = 1, smallest = 0xFFFFFFFF;
    for (UINT32 j = 0; j < count; ++j) {
      const UINT32 sum = windowSum(m, j);
      choice.Average[m][j] = static_cast<UINT16>(sum / window);
      const UINT32 v = w * sum;
      if (v > largest) largest = v;
      if (v < smallest) smallest = v;
    }
    choice.Weight[m] = weights[m];
    // At least 1, because the merit multiplies by the maxima of the other rows and a zero would
    // erase their terms.
    choice.RowMax[m] = largest / window > 0 ? largest / window : 1;
    choice.RowMin[m] = smallest / window;
    // The guard counts the values themselves: a window sum reaches window x RowMax.
    bits += BitLength(largest);
  }
  if (active == 0) return;
  for (UINT32 m = 0; m < kSweepRows; ++m) {
    if (weights[m] == 0) choice.RowMax[m] = 1;
  }
  UINT32 s = 0;
  // The merit multiplies one factor per active row, so the widths add up. The excess over 64 bits
  // is shared among the active rows, rounded up: 96 bits with 5 rows gives s = 36 / 5 = 7, which
  // removes 35 bits where 32 are needed. Targets shift with the values so that comparisons still
  // hold.
  if (bits > 64) {
    s = (bits - 64 + active - 1) / active;
    for (UINT32 m = 0; m < kSweepRows; ++m) {
      if (weights[m] == 0) continue;
      choice.RowMax[m] = RoundShift(choice.RowMax[m], s);
      scale[m] = RoundShift(scale[m], s);
    }
  }
  // With saturation a row counts for no more than its target, so a surplus there cannot outweigh a
  // weak row. A capped value still equals the target and so still passes.
  auto value = [&](UINT32 m, UINT32 j) {
    UINT32 v = RoundShift(static_cast<UINT64>(weights[m]) * windowSum(m, j), s);
    if (saturate != nullptr && saturate[m] != 0 && v > scale[m]) v = scale[m];
    return v;
  };

  UINT32 first = 0, last = count - 1;
  // The end points are left out because their windows contain repeated values: 9 points with a
  // window of 3 leave 1 to 7. Here count is above a window of at least 2, so the range is never
  // empty.
  if (keepFirst == 0 && count > window && half > 0) first = 1, last = count - 2;

  if (saturate != nullptr) {
    for (UINT32 m = 0; m < kSweepRows; ++m) {
      if (weights[m] == 0 || saturate[m] == 0) continue;
      for (UINT32 j = first; j <= last; ++j) {
        if (RoundShift(static_cast<UINT64>(weights[m]) * windowSum(m, j), s) > scale[m]) {
          choice.Average[m][j] = static_cast<UINT16>(scale[m] / window / weights[m]);
        }
      }
    }
  }

  UINT64 bestMerit = 0;
  UINT32 best = first;
  bool anyPass = false;
  UINT32 candidate = first;
  for (UINT32 j = first; j <= last; ++j) {
    UINT64 merit = 0;
    if (piecewise) {
      for (UINT32 m = 0; m < kSweepRows; ++m) {
        if (weights[m] == 0 || scale[m] == 0) continue;  // no target: no score
        merit += ScoreOf(ctx, CbDivU64x64(ctx, CbMultU64x32(ctx, value(m, j), 1000), scale[m]));
      }
    } else {
      UINT32 smallest = 0xFFFFFFFF;
      for (UINT32 m = 0; m < kSweepRows; ++m) {
        if (weights[m] == 0) continue;
        UINT64 term = value(m, j);
        // Multiplying by the maxima of the other active rows puts rows of different size on one
        // scale without division. Maxima 100 and 40 with point values 50 and 40 give 50 * 40 + 40
        // * 100 = 6000, the same as (0.5 + 1) * 4000.
        for (UINT32 k = 0; k < kSweepRows; ++k) {
          if (k != m && weights[k] != 0) term = CbMultU64x32(ctx, term, choice.RowMax[k]);
        }
        merit += term;
        if (value(m, j) < smallest) smallest = value(m, j);
      }
      // Adds the weakest value raised to the number of active rows, which favours balanced points.
      // In a two-row case with 50 and 40 this adds 40 * 40 = 1600.
      UINT64 power = 1;
      for (UINT32 i = 0; i < active; ++i) power = CbMultU64x32(ctx, power, smallest);
      merit += power;
    }
    choice.Merit[j] = merit;
    // The first point always seeds the best, even with merit 0. A tie keeps the lower index.
    if (j == first || merit > bestMerit) {
      bestMerit = merit;
      best = j;
    }
    // A point passes when each weighted row reaches its target.
    bool passes = true;
    for (UINT32 m = 0; m < kSweepRows; ++m) {
      if (weights[m] != 0 && value(m, j) < scale[m]) passes = false;
    }
    if (!passes) continue;
    // The candidate is the first passing point. A selector from 1 to 4 that names a weighted row
    // moves it to the passing point with the highest value in that row; ties keep the earlier one.
    if (!anyPass) {
      anyPass = true;
      candidate = j;
    } else if (selector >= 1 && selector <= 4 && weights[selector] != 0 &&
               value(selector, j) > value(selector, candidate)) {
      candidate = j;
    }
  }

  // The best merit stands when no point passes or the selector asks for no other rule.
  UINT32 chosen = best;
  if (anyPass) {
    if (selector <= 4) {
      chosen = candidate;
    } else if (selector < kSweepNoSelector) {
      // Here the selector is a percentage of the best merit. With 95 and a best of 2000, the first
      // point from the candidate upward with merit 1900 or more is taken; that point need not pass
      // the targets itself.
      for (UINT32 j = candidate; j <= last; ++j) {
        // An all-zero grid has no best merit to compare with: the candidate stands.
        if (bestMerit == 0 || CbDivU64x64(ctx, CbMultU64x32(ctx, choice.Merit[j], 100), bestMerit) >= selector) {
          chosen = j;
          break;
        }
      }
    }
  }
  choice.BestPoint = static_cast<UINT16>(chosen);
  choice.BestMerit = choice.Merit[chosen];

  // Tries to honour the requested shift without losing much merit. The search starts at the
  // shifted point, held inside the range, and walks back toward the chosen one until the merit
  // exceeds 90 percent. With chosen 10 and shift 3 it tries 13, 12, 11.
  INT32 target = static_cast<INT32>(chosen) + shift;
  target = ClampInt(target, static_cast<INT32>(first), static_cast<INT32>(last));
  const UINT64 threshold = CbDivU64x64(ctx, CbMultU64x32(ctx, choice.Merit[chosen], 90), 100);
  INT32 taken = static_cast<INT32>(chosen);
  const INT32 step = target > static_cast<INT32>(chosen) ? -1 : 1;
  for (INT32 j = target; j != static_cast<INT32>(chosen); j += step) {
    if (choice.Merit[j] > threshold) {
      taken = j;
      break;
    }
  }
  // The accepted shift is reported separately; BestPoint stays the unshifted point. It is 0 when
  // no point on the way was good enough.
  choice.Shift = static_cast<INT8>(taken - static_cast<INT32>(chosen));
}

void SmoothGrid3x3(UINT32 count, UINT32 columns, UINT16* values, UINT32 centreWeight) {
  if (count <= 1 || columns == 0) return;
  const UINT32 lastRow = (count - 1) / columns;
  UINT16 old[kSweepMaxPoints];
  // Neighbours are read from this copy, since values is overwritten point by point and would
  // otherwise feed smoothed results into later sums.
  for (UINT32 i = 0; i < count && i < kSweepMaxPoints; ++i) old[i] = values[i];
  for (UINT32 i = 0; i < count && i < kSweepMaxPoints; ++i) {
    const INT32 r = static_cast<INT32>(i / columns), c = static_cast<INT32>(i % columns);
    INT32 sum = 0;
    for (INT32 dr = -1; dr <= 1; ++dr) {
      for (INT32 dc = -1; dc <= 1; ++dc) {
        INT32 rr = ClampInt(r + dr, 0, static_cast<INT32>(lastRow));
        const INT32 cc = ClampInt(c + dc, 0, static_cast<INT32>(columns) - 1);
        // A position beyond the last point of a short last row takes the row above.
        if (static_cast<UINT32>(rr) * columns + static_cast<UINT32>(cc) >= count) --rr;
        sum += old[static_cast<UINT32>(rr) * columns + static_cast<UINT32>(cc)];
      }
    }
    const INT32 w = static_cast<INT32>(centreWeight);
    // The sum already holds the centre once, so w - 1 more copies make its weight w out of w + 8.
    // With w = 4, a centre of 20 and eight neighbours of 8: (60 + 84) / 12 = 12.
    const INT32 smoothed = ((w - 1) * old[i] + sum) / (w + 8);
    values[i] = static_cast<UINT16>(smoothed < 0 ? 0 : smoothed);
  }
}

void FillHolesAndPenalizeSlope(SweepRows& rows, UINT32 row, UINT32 count, UINT32 columns,
                               UINT8 holeParity) {
  if (row >= kSweepRows || columns == 0 || count == 0) return;
  if (count > kSweepMaxPoints) count = kSweepMaxPoints;
  UINT16* v = rows[row];
  const UINT32 lastRow = (count - 1) / columns;
  for (UINT32 i = 0; i < count; ++i) {
    const UINT32 r = i / columns, c = i % columns;
    // A parity of 0 or 1 marks one colour of a checkerboard, as left by the checkerboard modes of
    // MapSweepIndex. The other setting treats each zero as unmeasured.
    const bool hole = holeParity == kEveryZeroIsAHole ? v[i] == 0 : ((r + c) & 1) == holeParity;
    if (!hole) continue;
    UINT32 sum = 0, n = 0;
    if (c > 0) sum += v[i - 1], ++n;
    if (c + 1 < columns && i + 1 < count) sum += v[i + 1], ++n;
    if (r > 0) sum += v[i - columns], ++n;
    if (r < lastRow && i + columns < count) sum += v[i + columns], ++n;
    // Average of the neighbours that exist: 10, 14 and 12 at an edge give 12. With a parity the
    // direct neighbours are of the other colour and thus measured; with zeros as holes, a value
    // just filled can feed the next hole.
    v[i] = static_cast<UINT16>(n == 0 ? 0 : sum / n);
  }
  // Collected for the whole grid before anything is subtracted, so each drop is measured between
  // unpenalized values.
  UINT16 penalty[kSweepMaxPoints];
  for (UINT32 i = 0; i < count; ++i) {
    const INT32 r = static_cast<INT32>(i / columns), c = static_cast<INT32>(i % columns);
    INT32 d = 0;
    const INT32 around[4][2] = {{r, c - 1}, {r, c + 1}, {r - 1, c}, {r + 1, c}};
    for (const auto& at : around) {
      INT32 rr = ClampInt(at[0], 0, static_cast<INT32>(lastRow));
      const INT32 cc = ClampInt(at[1], 0, static_cast<INT32>(columns) - 1);
      if (static_cast<UINT32>(rr) * columns + static_cast<UINT32>(cc) >= count) --rr;
      // Keeps the steepest drop to a neighbour; a rise costs nothing. A point of 30 beside 28 and
      // 22 loses 8 and ends at 22, so a peak is worth no more than its lowest neighbour.
      const INT32 diff = static_cast<INT32>(v[i]) - v[static_cast<UINT32>(rr) * columns + static_cast<UINT32>(cc)];
      if (diff > d) d = diff;
    }
    penalty[i] = static_cast<UINT16>(d < v[i] ? d : v[i]);
  }
  for (UINT32 i = 0; i < count; ++i) v[i] = static_cast<UINT16>(v[i] - penalty[i]);
}

void NormalizeMarginGrid(SweepRows& rows, UINT32 count, UINT32 marginCount) {
  const UINT32 r = marginCount < kSweepMaxMargins ? marginCount : kSweepMaxMargins;
  if (r == 0 || count == 0) return;  // no margin row to measure the power against
  if (count > kSweepMaxPoints) count = kSweepMaxPoints;
  UINT32 sum = 0;
  for (UINT32 m = 0; m < r; ++m) {
    UINT32 largest = 0;
    for (UINT32 j = 0; j < count; ++j) largest = rows[m][j] > largest ? rows[m][j] : largest;
    sum += largest;
  }
  // Average of the row maxima, used as the full scale for the power row that follows the margin
  // rows.
  const INT32 avg = static_cast<INT32>(sum / r);
  UINT16* power = rows[r];
  INT32 pMax = power[0], pMin = power[0];
  for (UINT32 j = 1; j < count; ++j) {
    pMax = power[j] > pMax ? power[j] : pMax;
    pMin = power[j] < pMin ? power[j] : pMin;
  }
  for (UINT32 j = 0; j < count; ++j) {
    // Equal power at each point cannot help the choice. Leaving here also keeps pMax above zero
    // for the division below.
    if (pMax == pMin) {
      power[j] = 0;
      continue;
    }
    const INT32 x = power[j];
    // Turns low power into a high score: the lowest power gets avg, and higher power gets less.
    // With pMin 50, pMax 100 and avg 40, a power of 50 gives 40 and a power of 100 gives 20.
    const INT32 scaled = (100 + (pMin - x) * 100 / pMax) * avg / 100;
    power[j] = static_cast<UINT16>(scaled < 0 ? 0 : scaled);
  }
}

// Converts a linear point index into parameter values. Returns 1 for a point the mode leaves out,
// though the values are filled in then too.
UINT8 MapSweepIndex(INT8 values[2], UINT8 paramCount, UINT8 mode, UINT32 index,
                    const INT8 low[2], const UINT8 ranges[2]) {
  if (paramCount == 2) {
    const UINT32 r0 = ranges[0] == 0 ? 1 : ranges[0];
    // The first parameter runs fastest. With ranges[0] = 5 and lows -2 and 4, index 13 is column
    // 3, row 2, which gives the values 1 and 6.
    const UINT32 column = index % r0, row = index / r0;
    values[0] = static_cast<INT8>(low[0] + static_cast<INT32>(column));
    values[1] = static_cast<INT8>(low[1] + static_cast<INT32>(row));
    const UINT32 odd = (column + row) & 1;
    if (mode == CheckerboardOdd) return odd == 0 ? 1 : 0;
    if (mode == CheckerboardEven) return odd == 1 ? 1 : 0;
    return 0;
  }
  values[1] = 0;
  if (mode == SlewOffFirst) {
    // Index 0 stands for the off setting and takes the place of the low limit: a low of 3 gives
    // off, 4, 5.
    values[0] = index == 0 ? static_cast<INT8>(kSlewControlOff) : static_cast<INT8>(low[0] + static_cast<INT32>(index));
    return 0;
  }
  if (mode == Descending) {
    // Runs from the top down: low 0 and range 4 give 3, 2, 1, 0.
    values[0] = static_cast<INT8>(low[0] + static_cast<INT32>(ranges[0]) - 1 - static_cast<INT32>(index));
    return 0;
  }
  values[0] = static_cast<INT8>(low[0] + static_cast<INT32>(index));
  return mode == EvenIndexOnly && (index & 1) != 0 ? 1 : 0;
}

// A zero in which asks for the low limit, anything else for the high one. A parameter without a
// table entry gives 0 for both.
INT8 GetSweepLimit(MemoryInitContext* ctx, UINT8 param, UINT8 which) {
  const MemoryOutputs& out = ctx->Outputs;
  for (const LimitEntry& e : kSweepLimitTable) {
    if (e.param != param) continue;
    const UINT8 side = which != 0 ? 1 : 0;
    // The rate is tested before the processor class, so class B also uses the slow pair below
    // 1600.
    if (out.DataRate < kLimitPairThreshold) return e.pairs[1][side];
    if (ctx->Inputs.ProcessorClassB == 1) return e.pairs[2][side];
    INT8 limit = e.pairs[0][side];
    if (param == DqDriveUpDown && out.DataRate >= kLpddrHighDriveRate &&
        ctx->Inputs.ProcessorClassA != 0 && out.MemoryType == Lpddr3) {
      // Moves the default pair upward and widens it: -13 to 2 becomes -9 to 9.
      limit = static_cast<INT8>(limit + (side == 0 ? 4 : 7));
    }
    return limit;
  }
  return 0;
}
