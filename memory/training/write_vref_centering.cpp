#include "memory/training/write_vref_centering.h"

#include "memory/core/test_engine.h"
#include "memory/training/centering.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_search.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "memory/training/vref_setters.h"

namespace {

constexpr unsigned kPointCount = 3;
// Write-timing points in twelfths of the timing step, and their weights.
constexpr INT32 kGeneratorPoints[kPointCount] = {-4, 4, 0};
constexpr INT32 kDevicePoints[kPointCount] = {0, -8, 8};
constexpr INT32 kWeights[kPointCount] = {1, 1, 1};
constexpr INT32 kWeightSum = 3;
constexpr INT32 kMaxStep = 12;
constexpr UINT8 kGeneratorLoops = 17, kDeviceLoops = 15;
constexpr UINT8 kErrorModeNone = 0, kErrorModeCount = 2;
constexpr UINT8 kGeneratorMarginLimit = 63, kDeviceMarginLimit = 36;
constexpr INT32 kVrefDqMin = -36, kVrefDqMax = 36;
constexpr UINT16 kEveryDevice = 0x1FF;
constexpr UINT8 kLaneList[kByteLaneCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
INT32 Sign(INT32 v) {
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}
INT32 Clamp(INT32 v, INT32 lo, INT32 hi) {
  return v < lo ? lo : v > hi ? hi : v;
}
void ClearOffsetImage(ChannelOutputRecord& rec) {
  for (UINT8 b = 0; b < kByteLaneCount; ++b) rec.ByteOffsetImage[b] = 0;
}
// The timing step of a cell: its eye in steps over two, 12 when that is 0 or larger.
INT32 StepOf(const MarginCell& c) {
  const INT32 step = static_cast<INT32>((c.Low + c.High) / 20);
  return step == 0 || step > kMaxStep ? kMaxStep : step;
}
// The rounded weighted mean of (high - low) / 20: the move that centres the eye.
INT32 CentringMove(INT32 sum) {
  return (sum + Sign(sum) * 10 * kWeightSum) / (20 * kWeightSum);
}
// The cell after the reference moved by v steps: the low margin grows by 10 v.
void BookMove(MarginCell& c, INT32 v) {
  c.Low = static_cast<UINT32>(Clamp(static_cast<INT32>(c.Low) + 10 * v, 0, 0x7FFFFFFF));
  c.High = static_cast<UINT32>(Clamp(static_cast<INT32>(c.High) - 10 * v, 0, 0x7FFFFFFF));
}
UINT8 LowestRank(UINT8 mask) {
  for (UINT8 r = 0; r < kRanksPerChannel; ++r)
    if (InMask(mask, r)) return r;
  return 0;
}
StepStatus ResetWriteTimingOffsets(MemoryInitContext* ctx) {
  return SetMarginParamOffset(ctx, WriteTiming, 0, 0, 1, 0, 0, 0, 0, 1, 0, RankSelFromTestedIndex);
}

// DDR3 and LPDDR3: one generator field per channel, measured over every rank at once.
StepStatus CentreChannelReferences(MemoryInitContext* ctx, MarginTable* table) {
  const UINT8 chMask = ctx->Outputs.ChannelsPresentMask;
  SetupBasicWriteReadTest(ctx, chMask, kGeneratorLoops, kErrorModeNone);
  UINT8 h = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(chMask, ch)) continue;
    h |= SetTestEngineRanks(ctx, ch, ChannelRecord(ctx, ch).RankPresentMask);
    ClearOffsetImage(ChannelRecord(ctx, ch));
  }
  const UINT8 timingSlot = GetMarginTableSlot(WriteTiming);
  const UINT8 vrefSlot = GetMarginTableSlot(WriteVref);
  ReduceDataMarginsOverRanks(ctx, table, WriteTiming, 0xF, 0);
  INT32 step[kChannelCount] = {kMaxStep, kMaxStep};
  for (UINT8 ch = 0; ch < kChannelCount; ++ch)
    if (InMask(h, ch)) step[ch] = StepOf(MarginCellAt(table, timingSlot, 0, ch, 0));
  ReduceDataMarginsOverRanks(ctx, table, WriteVref, 0xF, 0);

  INT32 sum[kChannelCount] = {};
  for (unsigned g = 0; g < kPointCount; ++g) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(h, ch)) continue;
      const INT32 offset = kGeneratorPoints[g] * step[ch] / kMaxStep;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b)
        SetMarginParamOffset(ctx, WriteTiming, offset, 0, 0, ch, 0, b, 0, 1, 0,
                             RankSelFromStartIndex);
    }
    MeasureChannelMargins(ctx, table, h, 0xFF, 0xFF, WriteVref, 0, 1, kGeneratorMarginLimit, 0,
                          nullptr);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(h, ch)) continue;
      const MarginCell& c = MarginCellAt(table, vrefSlot, 0, ch, 0);
      sum[ch] += kWeights[g] * (static_cast<INT32>(c.High) - static_cast<INT32>(c.Low));
    }
  }
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(h, ch)) continue;
    const INT32 v = CentringMove(sum[ch]);
    const UINT8 noWait = ch == 0 && InMask(h, 1) ? 1 : 0;
    SetMarginParamOffset(ctx, WriteVref, v, 0, 0, ch, 0xFF, 0, 0, 1, noWait,
                         RankSelFromTestedIndex);
    BookMove(MarginCellAt(table, vrefSlot, 0, ch, 0), v);
    ClearOffsetImage(ChannelRecord(ctx, ch));
  }
  return ResetWriteTimingOffsets(ctx);
}

struct DeviceWork {
  INT32 step[kChannelCount][kByteLaneCount];
  INT32 sum[kChannelCount][kByteLaneCount];
  RankMarginCells cells[kPointCount];
  bool eyeTooSmall[kChannelCount];
};

// The per-device pass of the ranks of rankBit; perDevice[ch] tells whether channel ch
// got per-device values.
StepStatus CentreRankDevices(MemoryInitContext* ctx, MarginTable* table, UINT8 chMask,
                             UINT8 rankBit, bool perDevice[kChannelCount]) {
  DeviceWork w = {};
  const UINT32 minEye = 10u * GetMinEyeWidth(ctx, 0);
  const UINT8 m = rankBit & ctx->Outputs.RanksPresentMask;
  if (m == 0) return ResetWriteTimingOffsets(ctx);
  const UINT8 q = LowestRank(m);
  SetupBasicWriteReadTest(ctx, chMask, kDeviceLoops, kErrorModeCount);
  UINT8 h = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(chMask, ch)) continue;
    h |= SetTestEngineRanks(ctx, ch, ChannelRecord(ctx, ch).RankPresentMask & m);
    ClearOffsetImage(ChannelRecord(ctx, ch));
  }
  const UINT8 timingSlot = GetMarginTableSlot(WriteTiming);
  const UINT8 vrefSlot = GetMarginTableSlot(WriteVref);
  // The worst case of the ranks goes into the lowest of them, where the reference
  // search of these ranks keeps its cells: the cells of rank 0 belong to rank 0.
  ReduceMarginsOverRanks(ctx, table, WriteTiming, q, m);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch)
    for (UINT8 b = 0; b < kByteLaneCount; ++b)
      w.step[ch][b] = StepOf(MarginCellAt(table, timingSlot, q, ch, b));
  ReduceMarginsOverRanks(ctx, table, WriteVref, q, m);

  for (unsigned g = 0; g < kPointCount; ++g) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(h, ch)) continue;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b)
        SetMarginParamOffset(ctx, WriteTiming, kDevicePoints[g] * w.step[ch][b] / kMaxStep, 0, 0,
                             ch, 0, b, 0, 1, 0, RankSelFromTestedIndex);
    }
    MeasureByteMargins(ctx, table, h, m, m, WriteVref, 0, kLaneList, 1, kDeviceMarginLimit, 0,
                       nullptr);
    ReduceMarginsOverRanks(ctx, table, WriteVref, q, m);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(h, ch)) continue;
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        const MarginCell c = MarginCellAt(table, vrefSlot, q, ch, b);
        if (c.Low + c.High < minEye) w.eyeTooSmall[ch] = true;
        const INT32 d = kWeights[g] * (static_cast<INT32>(c.High) - static_cast<INT32>(c.Low));
        w.sum[ch][b] = g == 0 ? d : w.sum[ch][b] + d;
        w.cells[g][ch][b] = c;
      }
    }
  }

  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(h, ch)) continue;
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    const UINT8 ranks = rec.RankPresentMask & m;
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      const INT32 v = CentringMove(w.sum[ch][b]);
      for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
        if (!InMask(ranks, r)) continue;
        UINT8& device = RankModeRegisters(ctx, ch, r).VrefDqPerDevice[b];
        const INT8 moved = static_cast<INT8>(DecodeVrefDqValue(device & kVrefDqFieldBits) + v);
        const UINT8 encoded =
            EncodeVrefDqValue(ctx, static_cast<INT8>(Clamp(moved, kVrefDqMin, kVrefDqMax)), ch);
        device = static_cast<UINT8>((device & ~kVrefDqFieldBits) | (encoded & kVrefDqFieldBits));
      }
      // The measured eyes move with the reference, once for the devices of all ranks.
      for (unsigned g = 0; g < kPointCount; ++g) BookMove(w.cells[g][ch][b], v);
      MarginCellAt(table, vrefSlot, q, ch, b) = w.cells[0][ch][b];
    }
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(ranks, r)) continue;
      const UINT8 one = static_cast<UINT8>(1u << r);
      AverageDeviceVrefDq(ctx, one);
      // The rank's MR6 with the averaged value, then each device its own value unless
      // the eye is too small to trust the per-device centres.
      SetVrefOffset(ctx, ch, 0, 0, one, 0, 0, 1);
      if (!w.eyeTooSmall[ch]) SetVrefOffset(ctx, ch, 1, 0, one, kEveryDevice, 1, 1);
    }
    perDevice[ch] = !w.eyeTooSmall[ch];
    ClearOffsetImage(rec);
    SelectTrainingRank(ctx, ch, 1, 0, RankSelFromTestedIndex, 0, 0, 1);
  }
  return ResetWriteTimingOffsets(ctx);
}

}  // namespace

StepStatus CenterWriteVrefPerDevice(MemoryInitContext* ctx, MarginTable* table, UINT8 chMask,
                                    UINT8 rankBit) {
  bool perDevice[kChannelCount] = {};
  return CentreRankDevices(ctx, table, chMask, rankBit, perDevice);
}

StepStatus CenterWriteVrefAtTimingPoints(MemoryInitContext* ctx) {
  MarginTable* table = &ctx->Outputs.Margins;
  if (ctx->Outputs.MemoryType != Ddr4) return CentreChannelReferences(ctx, table);
  const UINT8 chMask = ctx->Outputs.ChannelsPresentMask;
  StepStatus status = StepSuccess;
  bool perDevice[kRanksPerChannel][kChannelCount] = {};
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(ctx->Outputs.RanksPresentMask, r)) continue;
    const StepStatus s =
        CentreRankDevices(ctx, table, chMask, static_cast<UINT8>(1u << r), perDevice[r]);
    // Every rank is centred; an earlier rank's failure is not hidden by a later one.
    if (status == StepSuccess) status = s;
  }
  // The reference searches of the later ranks end by returning every rank's devices to
  // the rank value: the earlier ranks get their own device values back.
  for (UINT8 r = 0; r < kRanksPerChannel; ++r)
    for (UINT8 ch = 0; ch < kChannelCount; ++ch)
      if (perDevice[r][ch]) SetVrefOffset(ctx, ch, 1, 0, static_cast<UINT8>(1u << r), kEveryDevice, 1, 1);
  return status;
}
