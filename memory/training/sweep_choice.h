// The scoring and grid filters of the sweep-and-optimize engine: the choice of the
// best point of a swept grid from its margin rows and power row, the 3 x 3 smoothing,
// the hole filling of checkerboard grids, the power normalization, the mapping of a
// point index to setting values, and the sweep limits of each setting. Margins are in
// tenths of a setting step.
#pragma once

#include "memory/core/memory_context.h"

constexpr UINT32 kSweepMaxPoints = 255;
constexpr UINT32 kSweepRows = 5;  // up to four margin rows and a power row
constexpr UINT32 kSweepMaxMargins = 4;
constexpr UINT8 kSweepNoSelector = 100;

enum SweepMode : UINT8 {
  CheckerboardOdd = 0,
  CheckerboardEven = 1,
  FullGrid = 2,
  EvenIndexOnly = 3,
  SlewOffFirst = 5,
  Descending = 6,
};

#pragma pack(push, 1)
struct PointChoice {
  UINT16 BestPoint;
  INT8 Shift;
  UINT8 Weight[kSweepRows];
  UINT32 RowMax[kSweepRows];
  UINT32 RowMin[kSweepRows];
  UINT64 BestMerit;
  UINT64 Merit[kSweepMaxPoints];
  UINT16 Average[kSweepRows][kSweepMaxPoints];
};
#pragma pack(pop)
static_assert(sizeof(PointChoice) == 4646);

typedef UINT16 SweepRows[kSweepRows][kSweepMaxPoints];

// Chooses among points 0..count-1 of the rows. Selector: a row index 0..4 (the power
// row: among the points meeting every target, the best of that row), a guard
// percentage 5..99, or 100 and above (the highest merit). Mode 1 allows the piecewise
// score on DDR4. The final point is choice.BestPoint + choice.Shift.
void ChooseBestPoint(MemoryInitContext* ctx, PointChoice& choice, SweepRows& rows, UINT32 stride,
                     UINT32 count, const UINT8 weights[kSweepRows], const UINT8* saturate,
                     UINT32 window, UINT8 keepFirst, const UINT16 targets[kSweepRows],
                     UINT8 selector, INT16 shift, UINT8 mode);
void SmoothGrid3x3(UINT32 count, UINT32 columns, UINT16* values, UINT32 centreWeight);
// Holes are the points whose (column + row) AND 1 equals holeParity; kEveryZeroIsAHole
// takes every 0 as a hole.
constexpr UINT8 kEveryZeroIsAHole = 0xFF;
void FillHolesAndPenalizeSlope(SweepRows& rows, UINT32 row, UINT32 count, UINT32 columns,
                               UINT8 holeParity);
void NormalizeMarginGrid(SweepRows& rows, UINT32 count, UINT32 marginCount);
// Values of point `index`; 1 when the mode leaves the point unmeasured.
UINT8 MapSweepIndex(INT8 values[2], UINT8 paramCount, UINT8 mode, UINT32 index,
                    const INT8 low[2], const UINT8 ranges[2]);
// which 0: lowest value, 1: highest. An identifier without an entry gives 0.
INT8 GetSweepLimit(MemoryInitContext* ctx, UINT8 param, UINT8 which);
