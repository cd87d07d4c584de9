// One setter for every single controller timing field that training tunes: the
// turnaround fields, two fields of MC 0x4070, the read-FIFO fields of each byte lane
// and the per-rank round-trip / I/O latency pair.
#pragma once

#include "memory/core/memory_context.h"

enum TimingParam : UINT8 {
  TimingRdRdDifferentRank = 0,
  TimingRdRdDifferentDimm = 1,
  TimingWrWrDifferentRank = 2,
  TimingWrWrDifferentDimm = 3,
  TimingRdWrDifferentRank = 4,
  TimingRdWrDifferentDimm = 5,
  TimingWrRdDifferentRank = 6,
  TimingWrRdDifferentDimm = 7,
  TimingControl4070Low = 8,
  TimingControl4070High = 9,
  TimingReadFifoFirst = 10,
  TimingReadFifoSecond = 11,
  TimingLatencyPair = 12,
  TimingRdRdSameRank = 13,
  TimingWrRdSameRank = 14,
  TimingWrRdSameRankOtherGroup = 15,
  TimingRdWrSameRank = 16,
  TimingRdWrSameRankOtherGroup = 17,
};

// Turnaround and latency register images in ShadowChannelBlock.TimingImages.
constexpr unsigned kTimingImage4070 = 2;
constexpr unsigned kTimingImage400C = 3;
constexpr unsigned kTimingImage4010 = 4;
constexpr unsigned kTimingImage4014 = 5;
constexpr unsigned kTimingImage4018 = 6;
constexpr unsigned kTimingImage4024 = 7;

// Returns 0, or 1 when the change cannot be made: a latency pair whose I/O latency
// would leave 0..15 (ranks already done keep their new values), a read-FIFO change
// for a lane that does not exist, or a selector that names no timing field.
UINT8 SetTimingParameter(MemoryInitContext* ctx, UINT8 channel, UINT8 rankOrByte, UINT8 timingParam,
                         INT8 value, UINT8 updateCache, UINT8 unused, UINT8 rankMask);
