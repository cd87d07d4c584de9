/*
 * Runs a basic write/read test rank by rank and judges whether four data margins are wide enough,
 * asking for another pass when one is not. CheckFinalMargins drives it: MeasureRank has the
 * searches fill the margin table in the context outputs, the table is then compared with limits
 * taken from the training targets, and RaiseTargets lifts the targets of a group that failed. The
 * measuring must come first, since the comparison reads nothing but that table.
 * ApplyDimmDateWorkaround is separate: it looks for certain modules in the SPD data and then
 * changes policy copies and controller registers.
 */
#include "memory/training/final_margin_check.h"

#include "frame/stages_not_built.h"
#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mem_utils.h"
#include "memory/core/policy_copy.h"
#include "memory/core/step_engine.h"
#include "memory/core/test_engine.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_search.h"
#include "memory/training/training_targets.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"

namespace {

constexpr UINT8 kLoopExponent = 17;
constexpr UINT8 kErrorModeAll = 0;
constexpr INT16 kPatternStays = -1;
constexpr UINT8 kTargetColumnCheck = 2;
constexpr UINT16 kTargetRaise = 80;
constexpr UINT32 kTargetMax = 0xFFFF;
constexpr UINT8 kDdr4WriteVrefLimit = 36;
constexpr UINT8 kNoClampRank = 0xFF;

struct CheckedParam {
  UINT8 param;
  bool readGroup;
  UINT8 limit;
  INT16 pattern;  // the test pattern set before the search, or kPatternStays
};
// The order of the rows matters. A row with kPatternStays leaves TestPatternId as the row before
// it left it, so WriteTiming follows pattern 14 and WriteVref follows pattern 0. Moving a write
// row away from its read row changes the pattern it is measured with.
constexpr CheckedParam kChecked[] = {
    {ReadTiming, true, 31, 14},
    {WriteTiming, false, 31, kPatternStays},
    {ReadVref, true, 63, 0},
    {WriteVref, false, 63, kPatternStays},
};
constexpr unsigned kCheckedCount = sizeof(kChecked) / sizeof(kChecked[0]);

// The DIMM date rule: a maker code (JEDEC continuation byte, then code) and the
// manufacturing year and week (BCD) before which the rule applies.
constexpr UINT16 kSpdDramMaker = 350;
constexpr UINT16 kSpdModuleMaker = 320;
constexpr UINT16 kSpdYear = 323;
constexpr UINT16 kSpdWeek = 324;
constexpr UINT8 kMakerContinuation = 0x80;
constexpr UINT8 kMakerCode = 0xAD;
constexpr UINT16 kDateLimit = 0x1545;
constexpr UINT8 kDateSettingAdjustThermal = 0;
constexpr UINT8 kDateSettingRowHammerBit = 1;
constexpr UINT8 kThermalSettingForDate = 2;
constexpr UINT32 kStarvationEnable = 1u << 0;

bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}

StepStatus MeasureRank(MemoryInitContext* ctx, UINT8 active, UINT8 r, UINT32* counters) {
  const bool ddr4 = ctx->Outputs.MemoryType == Ddr4;
  StepStatus status = StepSuccess;
  for (const CheckedParam& p : kChecked) {
    if (p.pattern != kPatternStays) ctx->Outputs.TestPatternId = static_cast<UINT8>(p.pattern);
    UINT8 rank = r, clampRank = kNoClampRank, limit = p.limit;
    // For rank 2 the mask is 1 << 2 = 4, and it is passed both as the rank and as the clamp rank.
    // The search limit drops from 63 to 36 at the same time.
    if (ddr4 && p.param == WriteVref) {
      // The DDR4 write reference takes a rank mask.
      rank = clampRank = static_cast<UINT8>(1u << r);
      limit = kDdr4WriteVrefLimit;
    }
    status = MeasureChannelMargins(ctx, &ctx->Outputs.Margins, active, clampRank, rank, p.param, 0, 1,
                                   limit, 0, counters);
  }
  return status;
}

void RaiseTargets(MemoryInitContext* ctx, UINT8 param) {
  TrainingTargetRow* rows = static_cast<TrainingTargetRow*>(ctx->RegisterShadowPtr->TargetTable);
  if (rows == nullptr) return;  // no pass copy to raise
  for (UINT32 i = 0; i < kTrainingTargetRows; ++i) {
    // The loop does not stop at a match, so several rows for the same parameter are all raised.
    if (rows[i].MarginParam != param) continue;
    for (unsigned v = 0; v < 2; ++v) {
      // The sum is formed in 32 bits so that the clamp can see an overflow: 65500 + 80 = 65580 is
      // stored as 65535 instead of wrapping to 44.
      const UINT32 raised = static_cast<UINT32>(rows[i].Values[v]) + kTargetRaise;
      rows[i].Values[v] = static_cast<UINT16>(raised > kTargetMax ? kTargetMax : raised);
    }
  }
}

bool DimmMatchesDateRule(const UINT8* spd) {
  auto maker = [spd](UINT16 at) { return spd[at] == kMakerContinuation && spd[at + 1] == kMakerCode; };
  // Year and week are joined with the year on top, and BCD digits keep their numeric order, so a
  // plain compare orders the dates: year 0x15 and week 0x44 give 0x1544, which is below the limit,
  // while week 0x45 is not.
  const UINT16 date = static_cast<UINT16>((spd[kSpdYear] << 8) | spd[kSpdWeek]);
  return (maker(kSpdDramMaker) || maker(kSpdModuleMaker)) && date < kDateLimit;
}

}  // namespace

StepStatus CheckFinalMargins(MemoryInitContext* ctx) {
  bool readFailed = false, writeFailed = false;
  StepStatus status = StepSuccess;
  UINT32 counters[kMarginEdgeCaseCount] = {};
  SetupBasicWriteReadTest(ctx, ctx->Outputs.ChannelsPresentMask, kLoopExponent, kErrorModeAll);
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    UINT8 active = 0;
    for (UINT8 c = 0; c < kChannelCount; ++c) {
      // The result is gathered over the channels, and a channel whose bit is not set in it is left
      // out of the reset below. A rank that no channel reports active is not measured.
      active |= SetTestEngineRanks(ctx, c, static_cast<UINT8>(1u << r));
      if (!InMask(active, c)) continue;
      ChannelOutputRecord& rec = ChannelRecord(ctx, c);
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) rec.ByteOffsetImage[b] = 0;
    }
    if (active == 0) continue;
    status = MeasureRank(ctx, active, r, counters);
  }

  // Targets are divided by ten and rounded to nearest: 204 gives 20 and 205 gives 21.
  UINT32 threshold[kCheckedCount];
  for (unsigned i = 0; i < kCheckedCount; ++i)
    threshold[i] = (static_cast<UINT32>(GetTrainingTargetValue(ctx, kChecked[i].param, kTargetColumnCheck)) + 5) / 10;

  MarginTable* table = &ctx->Outputs.Margins;
  // Once both groups have failed, further cells cannot change the outcome, so the loops end early.
  for (UINT8 c = 0; c < kChannelCount && !(readFailed && writeFailed); ++c) {
    const UINT8 ranks = ChannelRecord(ctx, c).RankPresentMask;
    for (UINT8 r = 0; r < kRanksPerChannel && !(readFailed && writeFailed); ++r) {
      if (!InMask(ranks, r)) continue;
      for (unsigned i = 0; i < kCheckedCount; ++i) {
        const MarginCell& cell = MarginCellAt(table, GetMarginTableSlot(kChecked[i].param), r, c, 0);
        const UINT32 sides[2] = {cell.Low, cell.High};
        for (UINT32 side : sides) {
          // The side is cut down, not rounded, and equality counts as too small. With a threshold
          // of 20, a side of 209 becomes 20 and fails, while 210 becomes 21 and passes.
          if (side / 10 > threshold[i]) continue;
          status = StepRedoPass;
          (kChecked[i].readGroup ? readFailed : writeFailed) = true;
        }
        if (readFailed && writeFailed) break;
      }
    }
  }
  if (status != StepRedoPass) return status;

  // The whole group is raised: both of its parameters are trained against each other.
  for (const CheckedParam& p : kChecked)
    if (p.readGroup ? readFailed : writeFailed) RaiseTargets(ctx, p.param);
  return StepRedoPass;
}

StepStatus ApplyDimmDateWorkaround(MemoryInitContext* ctx) {
  bool marked = false;
  for (UINT8 ch = 0; ch < kChannelCount && !marked; ++ch) {
    // Only channels with exactly two DIMMs are examined. One matching module is enough, and the
    // register changes below then go to every channel, not just the one that matched.
    if (!InMask(ctx->Outputs.ChannelsPresentMask, ch) || ChannelRecord(ctx, ch).DimmCount != 2) continue;
    for (UINT8 d = 0; d < kDimmsPerChannel && !marked; ++d)
      marked = DimmMatchesDateRule(ctx->Inputs.Controller.Channels[ch].Dimms[d].SpdImage);
  }
  if (!marked) return StepSuccess;

  const UINT8 setting = PolicyCopy8(ctx, kPolicyDimmDateSetting);
  // Setting 0 changes the thermal policy and the feature flags, and setting 1 adds the row hammer
  // bit in the loop below. Other values get just the common changes.
  if (setting == kDateSettingAdjustThermal) {
    SetPolicyCopy8(ctx, kPolicyThermalSetting, kThermalSettingForDate);
    const UINT32 features = PolicyCopy32(ctx, kPolicyFeatureFlags);
    SetPolicyCopy32(ctx, kPolicyFeatureFlags,
                    (features & ~(kFeatureDimmDateClearA | kFeatureDimmDateClearB)) | kFeatureDimmDateSet);
  }
  SetPolicyCopy32(ctx, kPolicyPolicyFlags, PolicyCopy32(ctx, kPolicyPolicyFlags) & ~kPolicyDimmDateCleared);
  WriteMcReg32(ctx, kMcSchedulerStarvation,
               ReadMcReg32(ctx, kMcSchedulerStarvationChannel) | kStarvationEnable);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    // With an OR value of 0 this only clears bits outside the keep mask. The row hammer write does
    // the reverse: its AND mask of all ones keeps the register and adds one bit.
    AndThenOrMcReg32(ctx, kMcDimmWidthMap + kMcChannelStride * ch, kDimmWidthMapDateRuleKeep, 0);
    if (setting == kDateSettingRowHammerBit)
      AndThenOrMcReg32(ctx, kMcRowHammerExtra + kMcChannelStride * ch, ~0u, kMcRowHammerExtraBit);
  }
  return StepSuccess;
}
