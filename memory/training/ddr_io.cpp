/*
 * Restarts the DDR I/O by setting a reset bit and polling until it reads back clear, and packs
 * per-rank latencies from the channel's output record into registers. The override variant wraps
 * the plain reset, clearing one lane bit on each present channel before it and writing the saved
 * values back after it. The latency writers build the whole register from the record, so the
 * record must be current before they are called.
 */
#include "memory/training/ddr_io.h"

#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/training/training_registers.h"

namespace {

constexpr UINT32 kIoLatencyMax = 15;
constexpr UINT32 kIoLatencyBaseMax = 127;
constexpr UINT32 kRoundTripLatencyMax = 127;

UINT32 Min(UINT32 a, UINT32 b) {
  return a < b ? a : b;
}

}  // namespace

StepStatus ResetDdrIo(MemoryInitContext* ctx) {
  McDeadline deadline = StartMcDeadline(ctx);
  AndThenOrMcReg32(ctx, kMcModeControl, ~0u, kMcDdrIoResetBit);
  bool stillSet;
  for (;;) {
    // The bit is sampled before the deadline is tested, so a reset that completes just as time
    // runs out still counts as success.
    stillSet = (ReadMcReg32(ctx, kMcModeControl) & kMcDdrIoResetBit) != 0;
    if (!stillSet || McDeadlinePassed(ctx, deadline)) break;
  }
  WaitTimerTicks(ctx, kDdrIoResetSettleTicks);
  return stillSet ? StepTimeout : StepSuccess;
}

StepStatus ResetDdrIoWithOverrides(MemoryInitContext* ctx, UINT8 /*mode*/) {
  // Each channel gets its own lane-0 value back: the channel broadcast would
  // otherwise copy one channel's rank select and training bits into the other.
  UINT32 kept[kChannelCount] = {};
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    kept[ch] = ReadMcReg32(ctx, GetDataLaneRegAddr80(ch, 0));
    WriteMcReg32(ctx, GetDataLaneRegAddr80(ch, kWholeChannel), kept[ch] & ~kCtlResetOverride);
  }
  // The status is held, not returned at once, so that the saved lane values go back even after a
  // timeout.
  const StepStatus status = ResetDdrIo(ctx);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    WriteMcReg32(ctx, GetDataLaneRegAddr80(ch, kWholeChannel), kept[ch]);
  }
  return status;
}

void WriteIoLatency(MemoryInitContext* ctx, UINT8 channel) {
  const ChannelOutputRecord& rec = ChannelRecord(ctx, channel);
  UINT32 value = 0;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    // Clamping keeps a rank inside its nibble: 20 becomes 15 instead of carrying into the next
    // rank's field.
    value |= Min(rec.IoLatency[r], kIoLatencyMax) << (4 * r);
  }
  value =
      kIoLatencyBase.Put(value, Min(rec.IoLatencyBase, kIoLatencyBaseMax)) | kIoLatencyFixedBits;
  WriteMcReg32(ctx, kMcIoLatency + kMcChannelStride * channel, value);
}

void WriteRoundTripLatency(MemoryInitContext* ctx, UINT8 channel) {
  const ChannelOutputRecord& rec = ChannelRecord(ctx, channel);
  UINT32 value = 0;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    value |= Min(rec.RoundTripLatency[r], kRoundTripLatencyMax) << (8 * r);
  }
  WriteMcReg32(ctx, kMcRoundTripLatency + kMcChannelStride * channel, value);
}
