/*
 * Applies one timing value at a time to the memory controller. SetTimingParameter sorts the
 * selector into three paths: turnaround and latency-control fields, where the value is absolute;
 * read-FIFO fields of one byte lane, where it is a step from the cached setting; and the latency
 * pair of each chosen rank. The first two build the register from its shadow image and store the
 * image back only when updateCache is set, so a trial value need not become the new base. The
 * latency pair works on the channel record and updates it whatever updateCache says.
 */
#include "memory/training/timing_param.h"

#include "memory/core/mc_access.h"
#include "memory/core/reg_field.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/ddr_io.h"
#include "memory/training/training_registers.h"

namespace {

struct TimingField {
  UINT32 reg;  // channel 0 offset
  unsigned image;
  RegField first;
  RegField second;  // width 0: none
  INT32 bias;       // added to the value written; a biased field saturates instead of
                    // wrapping (a spacing of 8 must not become 0)
};

constexpr RegField kNone{0, 0};

// Fields of the turnaround and latency-control selectors (0-9, 13-17); the
// memory-type-dependent second fields of 14 and 16 are added in the code.
TimingField FieldOf(UINT8 param) {
  // Selectors with the same register also share one image, for example 0, 1 and 13 on
  // kMcTurnaroundRR. A value written without updateCache is therefore undone by the next write of
  // a neighbouring field, which starts from the image.
  switch (param) {
    case TimingRdRdDifferentRank:
      return {kMcTurnaroundRR, kTimingImage400C, kTurnaroundOtherRank, kNone, 0};
    case TimingRdRdDifferentDimm:
      return {kMcTurnaroundRR, kTimingImage400C, kTurnaroundOtherDimm, kNone, 0};
    case TimingWrWrDifferentRank:
      return {kMcTurnaroundWW, kTimingImage4018, kTurnaroundOtherRank, kNone, 0};
    case TimingWrWrDifferentDimm:
      return {kMcTurnaroundWW, kTimingImage4018, kTurnaroundOtherDimm, kNone, 0};
    case TimingRdWrDifferentRank:
      return {kMcTurnaroundRW, kTimingImage4010, kTurnaroundOtherRank, kNone, 0};
    case TimingRdWrDifferentDimm:
      return {kMcTurnaroundRW, kTimingImage4010, kTurnaroundOtherDimm, kNone, 0};
    case TimingWrRdDifferentRank:
      return {kMcTurnaroundWR, kTimingImage4014, kTurnaroundOtherRank, kNone, 0};
    case TimingWrRdDifferentDimm:
      return {kMcTurnaroundWR, kTimingImage4014, kTurnaroundOtherDimm, kNone, 0};
    case TimingControl4070Low:
      return {kMcLatencyTiming, kTimingImage4070, kLatencyControlLow, kNone, 2};
    case TimingControl4070High:
      return {kMcLatencyTiming, kTimingImage4070, kLatencyControlHigh, kNone, 2};
    case TimingRdRdSameRank:
      return {kMcTurnaroundRR, kTimingImage400C, kTurnaroundSameRank, kTurnaroundSameRankOtherGroup, 0};
    case TimingWrRdSameRank:
      return {kMcTurnaroundWR, kTimingImage4014, kTurnaroundSameRankWide, kNone, 0};
    case TimingWrRdSameRankOtherGroup:
      return {kMcTurnaroundWR, kTimingImage4014, kTurnaroundSameRankOtherGroup, kNone, 0};
    case TimingRdWrSameRank:
      return {kMcTurnaroundRW, kTimingImage4010, kTurnaroundSameRank, kNone, 0};
    // The default also catches selectors 10 to 12, so SetTimingParameter must divert those before
    // it calls SetControllerField.
    default:
      return {kMcTurnaroundRW, kTimingImage4010, kTurnaroundSameRankOtherGroup, kNone, 0};  // 17
  }
}

// Each FIFO setting sits in the register twice, as copies A and B: copy A is the one read back,
// and both are written alike.
constexpr RegField kFifoFirstA{14, 4};
constexpr RegField kFifoFirstB{21, 4};
constexpr RegField kFifoSecondA{18, 3};
constexpr RegField kFifoSecondB{25, 3};
constexpr INT32 kFifoFirstMin = -4, kFifoFirstMax = 6;
constexpr INT32 kFifoSecondMax = 7;
constexpr INT32 kIoLatencyMax = 15;

UINT8 SetControllerField(MemoryInitContext* ctx, UINT8 channel, UINT8 param, INT8 value,
                         UINT8 updateCache) {
  TimingField f = FieldOf(param);
  const bool ddr4 = ctx->Outputs.MemoryType == Ddr4;
  // Without DDR4, selectors 14 and 16 put one value in both the same-rank and the other-group
  // field. On DDR4 the other-group field keeps its image value and is set through 15 or 17.
  if (!ddr4 && (param == TimingWrRdSameRank || param == TimingRdWrSameRank)) f.second = kTurnaroundSameRankOtherGroup;
  UINT32 written = static_cast<UINT32>(value + f.bias);
  if (f.bias != 0) {
    const INT32 top = static_cast<INT32>((1u << f.first.width) - 1u);
    // A value of -5 with a bias of 2 gives -3 and is written as 0; a field 3 bits wide would stop
    // at 7.
    written = static_cast<UINT32>(ClampInt(value + f.bias, 0, top));
  }
  ShadowChannelBlock& block = ctx->RegisterShadowPtr->ChannelBlocks[channel];
  UINT32 image = f.first.Put(block.TimingImages[f.image], written);
  if (f.second.width != 0) image = f.second.Put(image, written);
  WriteMcReg32(ctx, f.reg + kMcChannelStride * channel, image);
  if (updateCache) block.TimingImages[f.image] = image;
  return 0;
}

UINT8 SetReadFifoField(MemoryInitContext* ctx, UINT8 channel, UINT8 byte, UINT8 param, INT8 value,
                       UINT8 updateCache) {
  if (byte >= kDataLaneCount) return 1;
  ShadowChannelBlock& block = ctx->RegisterShadowPtr->ChannelBlocks[channel];
  UINT32 image = block.ByteIoImagesA[byte];
  if (param == TimingReadFifoFirst) {
    // The step is added to the cached signed setting, so repeated calls without updateCache start
    // from the same base. A cached 5 with a step of 3 gives 8 and is held at 6.
    const INT32 f = ClampInt(kFifoFirstA.GetSigned(image) + value, kFifoFirstMin, kFifoFirstMax);
    image = kFifoFirstB.Put(kFifoFirstA.Put(image, static_cast<UINT32>(f)), static_cast<UINT32>(f));
  } else {
    const INT32 f =
        ClampInt(static_cast<INT32>(kFifoSecondA.Get(image)) + value, 0, kFifoSecondMax);
    image =
        kFifoSecondB.Put(kFifoSecondA.Put(image, static_cast<UINT32>(f)), static_cast<UINT32>(f));
  }
  WriteMcReg32(ctx, GetDataLaneRegAddr6C(channel, byte), image);
  if (updateCache) block.ByteIoImagesA[byte] = image;
  return 0;
}

UINT8 SetLatencyPair(MemoryInitContext* ctx, UINT8 channel, INT8 value, UINT8 rankMask) {
  ChannelOutputRecord& rec = ChannelRecord(ctx, channel);
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (((rankMask >> r) & 1) == 0) continue;
    // The I/O latency moves by the same amount as the round trip, which keeps their difference.
    // From 40 and 6, a value of 43 gives 9; a value of 50 gives 16 and is refused before this
    // rank's record changes.
    const INT32 io = value - rec.RoundTripLatency[r] + rec.IoLatency[r];
    if (io < 0 || io > kIoLatencyMax) return 1;
    rec.RoundTripLatency[r] = static_cast<UINT8>(value);
    rec.IoLatency[r] = static_cast<UINT8>(io);
    WriteIoLatency(ctx, channel);
    WriteRoundTripLatency(ctx, channel);
  }
  return 0;
}

}  // namespace

UINT8 SetTimingParameter(MemoryInitContext* ctx, UINT8 channel, UINT8 rankOrByte, UINT8 timingParam,
                         INT8 value, UINT8 updateCache, UINT8 /*unused*/, UINT8 rankMask) {
  // The channel indexes the shadow blocks and the channel records, so there is no all-channel form
  // here.
  if (channel >= kChannelCount) return 1;
  switch (timingParam) {
    case TimingReadFifoFirst:
    case TimingReadFifoSecond:
      return SetReadFifoField(ctx, channel, rankOrByte, timingParam, value, updateCache);
    case TimingLatencyPair:
      return SetLatencyPair(ctx, channel, value, rankMask);
    default:
      // A selector beyond the table names nothing: report it rather than claim success.
      if (timingParam > TimingRdWrSameRankOtherGroup) return 1;
      return SetControllerField(ctx, channel, timingParam, value, updateCache);
  }
}
