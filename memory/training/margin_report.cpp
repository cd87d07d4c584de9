/*
 * Walks the ranks and, for those present on some channel, measures the data margins, then the
 * command margins, and copies the figures into the channel records. The margin table in
 * Outputs.Margins is the hand-over point: the searches leave tenths of a step there and
 * StoreRankReport reads them back as whole steps. Data comes first because the command measurement
 * sets up its own test pattern and resets the DRAM. A scheduler bit may be cleared around the
 * whole loop and is set again at the end.
 */
#include "memory/training/margin_report.h"

#include "frame/stages_not_built.h"
#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mem_utils.h"
#include "memory/core/policy_copy.h"
#include "memory/core/steps_not_built.h"
#include "memory/core/test_engine.h"
#include "memory/training/command_timing.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_search.h"
#include "memory/training/margin_table.h"
#include "memory/training/power_model.h"
#include "memory/training/training_registers.h"

namespace {

constexpr UINT8 kLoopExponent = 17;
constexpr UINT8 kErrorModeAll = 0;
constexpr UINT8 kTimingPattern = 14;
constexpr UINT8 kBasicPattern = 0;
constexpr UINT8 kTimingLimit = 31;
constexpr UINT8 kVrefLimit = 63;
constexpr UINT8 kDdr4WriteVrefLimit = 36;
constexpr UINT8 kClockSubFields = 3;
constexpr INT8 kClockSweepReach = 64;
constexpr UINT8 kClockSweepStep = 1;
constexpr UINT8 kPowerEstimates = kChannelCount * kRanksPerChannel;
constexpr UINT8 kLaneList[kByteLaneCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
// The data parameters of the report, in the order they are measured.
constexpr UINT8 kDataParams[] = {ReceiveEnableOffset, ReadTiming,  WriteTiming,
                                 ReadVref,            WriteVref,   WriteLevelingTiming};

bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
// The cap keeps lane loops inside kLaneList and the record arrays.
UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
UINT32 SchedulerReg(UINT8 ch) {
  return kMcChannelScheduler + kMcChannelStride * ch;
}

// A margin side in tenths of a step, as whole steps in eight bits.
UINT8 Steps(UINT32 tenths) {
  // The fraction is dropped and large values saturate: 127 tenths become 12, and 2600 become 255.
  const UINT32 steps = tenths / 10;
  return static_cast<UINT8>(steps > 0xFF ? 0xFF : steps);
}

// The searches give one figure per channel and side, so all bits of all lanes receive the same
// pair.
void FillBitMargins(MemoryInitContext* ctx, PerBitResults& table, UINT8 rank, UINT8 first,
                    UINT8 last) {
  for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
    for (UINT8 k = 0; k < kBitsPerLane; ++k) {
      // The middle byte is the bit's trained per-bit setting: it stays.
      table[rank][b][k].MarginLow = first;
      table[rank][b][k].MarginHigh = last;
    }
  }
}

void StoreRankReport(MemoryInitContext* ctx, UINT8 ch, UINT8 r) {
  MarginTable* t = &ctx->Outputs.Margins;
  ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
  // Lane 0's cell holds the channel-wide result, so the lane index is fixed at 0.
  auto cell = [&](UINT8 slot) { return MarginCellAt(t, slot, r, ch, 0); };
  const MarginCell command = cell(SlotCommandTiming);
  const MarginCell commandVref = cell(SlotCommandVref);
  rec.CommandMargins[r][0] = Steps(command.Low);
  rec.CommandMargins[r][1] = Steps(command.High);
  // Voltage goes in with the high side first, unlike the timing pair above; readers of the array
  // depend on this order.
  rec.CommandMargins[r][2] = Steps(commandVref.High);
  rec.CommandMargins[r][3] = Steps(commandVref.Low);
  const MarginCell rcvEn = cell(SlotReceiveEnable);
  rec.ReceiveEnableMargins[r][0] = Steps(rcvEn.Low);
  rec.ReceiveEnableMargins[r][1] = Steps(rcvEn.High);
  const MarginCell leveling = cell(SlotWriteLeveling);
  rec.WriteLevelingMargins[r][0] = Steps(leveling.Low);
  rec.WriteLevelingMargins[r][1] = Steps(leveling.High);
  const MarginCell readT = cell(SlotReadTiming), writeT = cell(SlotWriteTiming);
  const MarginCell readV = cell(SlotReadVref), writeV = cell(SlotWriteVref);
  FillBitMargins(ctx, rec.ReadBitResults, r, Steps(readT.Low), Steps(readT.High));
  FillBitMargins(ctx, rec.WriteBitResults, r, Steps(writeT.Low), Steps(writeT.High));
  // The reference-voltage tables keep the high side first.
  FillBitMargins(ctx, rec.ReadVrefBitResults, r, Steps(readV.High), Steps(readV.Low));
  FillBitMargins(ctx, rec.WriteVrefBitResults, r, Steps(writeV.High), Steps(writeV.Low));
}

void MeasureDataMargins(MemoryInitContext* ctx, UINT8 chMask, UINT8 r, UINT32* counters) {
  MarginTable* t = &ctx->Outputs.Margins;
  const UINT8 interpolate = (PolicyCopy32(ctx, kPolicyPolicyFlags) & kPolicyMarginEdgeInterpolation) ? 1 : 0;
  const UINT8 rankMask = static_cast<UINT8>(1u << r);
  for (UINT8 param : kDataParams) {
    // TestPatternId stays set until changed: this choice covers ReadTiming and WriteTiming, and
    // the one made at ReadVref covers the three parameters from there on.
    if (param == ReadTiming) ctx->Outputs.TestPatternId = kTimingPattern;
    if (param == ReadVref) ctx->Outputs.TestPatternId = kBasicPattern;
    const UINT8 limit = (param == ReadVref || param == WriteVref) ? kVrefLimit : kTimingLimit;
    // The DDR4 write reference takes rank masks where the other parameters take a rank index,
    // hence rankMask in both rank arguments.
    if (param == WriteVref && ctx->Outputs.MemoryType == Ddr4) {
      // Per device, then the rank's worst lane into the channel cell.
      MeasureByteMargins(ctx, t, chMask, rankMask, rankMask, WriteVref, 0, kLaneList, interpolate,
                         kDdr4WriteVrefLimit, 0, counters);
      ReduceDataMarginsOverRanks(ctx, t, WriteVref, rankMask, r);
      continue;
    }
    MeasureChannelMargins(ctx, t, chMask, r, r, param, 0, interpolate, limit, 0, counters);
  }
}

StepStatus MeasureCommandMargins(MemoryInitContext* ctx, UINT8 chMask, UINT8 r, UINT32* counters) {
  const UINT8 rankMask = static_cast<UINT8>(1u << r);
  SetupCmdPatternWriteReadTest(ctx, chMask, kLoopExponent, kErrorModeAll);
  // LPDDR3 has its own command measurement; other types sweep the clock from -64 to +64 in single
  // steps around 0.
  if (ctx->Outputs.MemoryType == Lpddr3) {
    MeasureLpddrCommandMargin(ctx, chMask, rankMask);
  } else {
    const INT8 lo[kChannelCount] = {-kClockSweepReach, -kClockSweepReach};
    const INT8 hi[kChannelCount] = {kClockSweepReach, kClockSweepReach};
    const INT8 reference[kChannelCount] = {0, 0};
    SweepCommandMargin(ctx, ClockGroup, chMask, rankMask, kClockSubFields, lo, hi, kClockSweepStep,
                       reference, 1, 0);
  }
  // The sweep leaves the clock moved: back to the stored delay, with the data delays
  // that follow it.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch)
    if (InMask(ChannelRecord(ctx, ch).RankPresentMask, r))
      SetCommandGroupTiming(ctx, ch, ClockGroup, rankMask, kClockSubFields, 0, 0);
  // Commands sent at a failing clock position may have upset the DRAM, so its state is rebuilt
  // before the reference search starts.
  ResetDramAndWriteModeRegisters(ctx);
  // The limits of the command reference do not depend on a rank, so the 0xFF clamp rank has no
  // influence. Interpolation is off and the result is in whole steps.
  MeasureChannelMargins(ctx, &ctx->Outputs.Margins, chMask, 0xFF, r, CommandVref, 0, 0, kVrefLimit, 0,
                        counters);
  // The last probes ran at failing reference levels, so the DRAM is reset once more with the
  // trained reference back in place.
  return ResetDramAndWriteModeRegisters(ctx);
}

}  // namespace

StepStatus ReportRankMargins(MemoryInitContext* ctx) {
  UINT32 counters[kMarginEdgeCaseCount] = {};
  PowerEstimate power[kPowerEstimates] = {};
  const bool keepBit23 = (PolicyCopy32(ctx, kPolicyFeatureFlags) & kFeatureMarginReportKeepsBit23) != 0;
  // With the feature flag set, the bit keeps its present state during the measurement; the write
  // after the loop sets it in both cases.
  if (!keepBit23) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch)
      if (IsChannelPresent(&ctx->Outputs, ch)) AndThenOrMcReg32(ctx, SchedulerReg(ch), ~kChannelSchedulerBit23, 0);
  }
  EstimateSystemPower(ctx, power);

  StepStatus status = StepSuccess;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    UINT8 chMask = 0;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      // The returned bits tell which channels have this rank; they accumulate into the mask for
      // the searches.
      chMask |= SetTestEngineRanks(ctx, ch, static_cast<UINT8>(1u << r));
      if (!InMask(chMask, ch)) continue;
      ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
      // SetMarginParamOffset builds its writes from these images, so clearing them makes the
      // probes start with no other offset active.
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) rec.ByteOffsetImage[b] = 0;
    }
    // A rank that no channel has is skipped before any test is set up.
    if (chMask == 0) continue;
    // Must come before the data margins in each pass, because the previous rank ended with the
    // command pattern loaded.
    SetupBasicWriteReadTest(ctx, chMask, kLoopExponent, kErrorModeAll);
    MeasureDataMargins(ctx, chMask, r, counters);
    status = MeasureCommandMargins(ctx, chMask, r, counters);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch)
      if (InMask(ChannelRecord(ctx, ch).RankPresentMask, r)) StoreRankReport(ctx, ch, r);
  }

  // The command test leaves its address pattern active, so it is switched off before the scheduler
  // bit is set.
  DisableCmdAddrPattern(ctx);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch)
    if (IsChannelPresent(&ctx->Outputs, ch)) AndThenOrMcReg32(ctx, SchedulerReg(ch), ~0u, kChannelSchedulerBit23);
  return status;
}
