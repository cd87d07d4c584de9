/*
 * Centres the command reference voltage and tunes the slew rate and drive strength of the command
 * bus. Both tuning steps first try compensation targets to find the range in which the loop still
 * gives working codes, put the stored register image back, and let SweepAndOptimize search that
 * range. They end in RetrainCommandBus, which trains the command groups and then calls
 * CenterCommandVref, because new electrical settings move the command eye. The margins pass
 * through the table in the context outputs.
 */
#include "memory/training/command_vref.h"

#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/core/policy_copy.h"
#include "memory/core/steps_not_built.h"
#include "memory/core/test_engine.h"
#include "memory/training/centering.h"
#include "memory/training/comp_regs.h"
#include "memory/training/io_param.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_search.h"
#include "memory/training/margin_table.h"
#include "memory/training/sweep_optimize.h"
#include "memory/training/training_registers.h"
#include "memory/training/training_targets.h"
#include "memory/training/vref_setters.h"

namespace {

constexpr UINT8 kCommandVrefSelShared = 2, kCommandVrefSelChannel1 = 3;
constexpr UINT8 kCommandLoops = 10;
constexpr UINT8 kCommandVrefLimit = 63;
constexpr UINT8 kAllRankMask = 0xFF;
// Codes the command comp loop keeps in its working range.
constexpr UINT8 kSlewCodeHigh = 61, kSlewCodeLow = 2;
constexpr UINT8 kDriveCodeMin = 3, kDriveCodeMax = 60;
constexpr UINT32 kSlewCellPs = 70;

const UINT8 kCommandMargins[2] = {CommandVref, CommandTiming};
const UINT8 kCommandWeights[3] = {1, 2, 0};
constexpr UINT8 kSlewLoops = 14, kDriveLoops = 12;

bool ChannelPresent(MemoryInitContext* ctx, UINT8 ch) {
  return IsChannelPresent(&ctx->Outputs, ch) != 0;
}

// The order matters: the reference is centred on margins measured with the new command timing, so
// a failed group training returns before the reference is touched.
StepStatus RetrainCommandBus(MemoryInitContext* ctx) {
  const StepStatus s = TrainCommandGroups(ctx, ctx->Outputs.ChannelsPresentMask, kCommandLoops, 1, 1);
  if (s != StepSuccess) return s;
  return CenterCommandVref(ctx);
}

}  // namespace

// Takes the smallest low and high margins, moves the reference toward the larger side and corrects
// the stored margins to match. DDR4 with a non-zero CommandVrefMode has one reference per channel;
// otherwise both channels share one, and index 0 holds the worst of both.
StepStatus CenterCommandVref(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  MarginTable* table = &out.Margins;
  const bool lp = out.MemoryType == Lpddr3;
  const bool perChannel = out.MemoryType == Ddr4 && ctx->Inputs.Config.CommandVrefMode != 0;
  // Starting at the largest value lets any measured margin replace it, and an absent channel can
  // never win the merge of the two channels below.
  UINT32 worstLow[kChannelCount] = {0xFFFFFFFF, 0xFFFFFFFF};
  UINT32 worstHigh[kChannelCount] = {0xFFFFFFFF, 0xFFFFFFFF};
  INT32 shift[kChannelCount] = {};

  // 1-2. Measure the command reference margins.
  StepStatus status;
  if (lp) {
    SetupCmdPatternWriteReadTest(ctx, out.ChannelsPresentMask, kCommandLoops, 0);
    UINT8 chMask = 0;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      const UINT8 kept = SetTestEngineRanks(ctx, ch, ChannelRecord(ctx, ch).RankPresentMask);
      if (kept == 0) continue;
      chMask |= kept;
      for (UINT8 b = 0; b < out.ByteLaneCount && b < kByteLaneCount; ++b) {
        ChannelRecord(ctx, ch).ByteOffsetImage[b] = 0;
      }
    }
    UINT32 counters[kMarginEdgeCaseCount] = {};
    MeasureChannelMargins(ctx, table, chMask, kAllRankMask, kAllRankMask, CommandVref, 0, 1,
                          kCommandVrefLimit, 0, counters);
    status = ResetDramAndWriteModeRegisters(ctx);
  } else {
    status = CenterParamByOffsetSweep(ctx, out.ChannelsPresentMask, CommandVref, 0, kCommandLoops, 0, 0);
  }

  // 3-4. The worst low and high margins of each channel (of both in the shared case).
  const UINT8 slot = GetMarginTableSlot(CommandVref);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    const UINT8 present = ChannelRecord(ctx, ch).RankPresentMask;
    bool firstRank = true;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (((present >> r) & 1) == 0) continue;
      // The LPDDR3 measurement above covers all ranks in one call, so only lane 0 of the first
      // present rank is read for a channel.
      if (lp && !firstRank) break;
      firstRank = false;
      const UINT8 lanes = lp ? 1 : out.ByteLaneCount;
      for (UINT8 b = 0; b < lanes && b < kByteLaneCount; ++b) {
        const MarginCell& c = MarginCellAt(table, slot, r, ch, b);
        if (c.Low < worstLow[ch]) worstLow[ch] = c.Low;
        if (c.High < worstHigh[ch]) worstHigh[ch] = c.High;
      }
    }
  }
  if (!perChannel) {
    if (worstLow[1] < worstLow[0]) worstLow[0] = worstLow[1];
    if (worstHigh[1] < worstHigh[0]) worstHigh[0] = worstHigh[1];
  }

  // 5-6. Move the reference by half the difference, in whole steps.
  auto half = [](UINT32 high, UINT32 low) {
    // The signed type keeps a negative difference, which moves the reference down. Low 200 and
    // high 300 give a shift of 50, sent as 5 steps after the division by 10. A difference below 20
    // gives no step at all.
    return static_cast<INT32>((static_cast<INT64>(high) - static_cast<INT64>(low)) / 2);
  };
  if (!perChannel || ChannelPresent(ctx, 0)) {
    shift[0] = half(worstHigh[0], worstLow[0]);
    SetVrefOffset(ctx, kCommandVrefSelShared, 1, shift[0] / 10, 0, 0, 0, 0);
  }
  if (perChannel && ChannelPresent(ctx, 1)) {
    shift[1] = half(worstHigh[1], worstLow[1]);
    SetVrefOffset(ctx, kCommandVrefSelChannel1, 1, shift[1] / 10, 0, 0, 0, 0);
  }
  ResetDramAndWriteModeRegisters(ctx);

  // 7. A command reference eye narrower than half the target fails on request.
  if ((PolicyCopy32(ctx, kPolicyPolicyFlags) & kPolicyStopOnTrainingError) != 0) {
    const UINT32 target = static_cast<UINT32>(GetTrainingTargetValue(ctx, WriteVref, 0)) >> 1;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!ChannelPresent(ctx, ch)) continue;
      // With a shared reference the merged margins are in index 0, even when only channel 1 is
      // present, and one check is enough.
      const UINT8 index = perChannel ? ch : 0;
      // The sum is the full eye width, which a move of the reference does not change, so the
      // margins from before the move serve here. The 64-bit sum cannot wrap.
      if (static_cast<UINT64>(worstLow[index]) + worstHigh[index] < target) {
        return StepCommandMarginTooSmall;
      }
      if (!perChannel) break;
    }
  }

  // 8. The stored margins follow the move.
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (((out.RanksPresentMask >> r) & 1) == 0) continue;
    // Moving up by the shift widens the low side and narrows the high side equally: 200 and 300
    // with shift 50 become 250 and 250. The result goes to lane 0 of every present rank; with a
    // shared reference only channel 0's cells are updated.
    MarginCell& c0 = MarginCellAt(table, slot, r, 0, 0);
    c0.Low = static_cast<UINT32>(static_cast<INT64>(worstLow[0]) + shift[0]);
    c0.High = static_cast<UINT32>(static_cast<INT64>(worstHigh[0]) - shift[0]);
    if (perChannel && ChannelPresent(ctx, 1)) {
      MarginCell& c1 = MarginCellAt(table, slot, r, 1, 0);
      c1.Low = static_cast<UINT32>(static_cast<INT64>(worstLow[1]) + shift[1]);
      c1.High = static_cast<UINT32>(static_cast<INT64>(worstHigh[1]) - shift[1]);
    }
  }
  DisableCmdAddrPattern(ctx);
  return status;
}

StepStatus OptimizeCommandSlewRate(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  RegisterShadow& shadow = *ctx->RegisterShadowPtr;
  INT32 start, high;
  if (out.MemoryType == Lpddr3) {
    const UINT32 target = kCompTargetCommandSlew.Get(shadow.CompControlBImage);
    INT32 c = static_cast<INT32>(target & 0xF);
    if ((target & kSlewFullMode) == 0) c *= 2;
    const INT32 cells = out.HalfClockPs == 0 ? 0 : (out.HalfClockPs + kSlewCellPs / 2) / kSlewCellPs;
    // The half clock, rounded to cells of 70 ps, caps the start. At 625 ps that is 9 cells, so c =
    // 4 starts at 4 but c = 12 starts at 8. The upper end stays c + 6.
    start = (c + 1 < cells ? c + 1 : cells) - 1;
    high = c + 6;
  } else {
    start = GetSweepLimit(ctx, CommandSlewRate, 0);
    high = GetSweepLimit(ctx, CommandSlewRate, 1);
  }
  // Lower end: the fewest cells whose code is not at the top of the loop's range. The
  // search stops at the upper end; a range without such a point keeps its start.
  INT32 s = start;
  while (s <= high) {
    // The start can be -1 when the half clock gives no cells, so a negative count is tried as 0.
    const UINT8 setting = GetSlewCellSetting(ctx, static_cast<UINT8>(s < 0 ? 0 : s));
    if (SetCompTarget(ctx, CommandSlewComp, static_cast<INT8>(setting), 0, 0) <= kSlewCodeHigh) break;
    ++s;
  }
  const INT32 lo = s <= high ? s : start;
  // Upper end: up to the first cell count whose code reaches the bottom of the range.
  s = lo;
  while (s < high) {
    ++s;
    const UINT8 setting = GetSlewCellSetting(ctx, static_cast<UINT8>(s));
    if (SetCompTarget(ctx, CommandSlewComp, static_cast<INT8>(setting), 0, 0) <= kSlewCodeLow) break;
  }
  const INT32 hi = s;
  // The trials above left their last target in the register; the stored image replaces it, and the
  // loop is run again before the sweep measures anything.
  WriteMcReg32(ctx, kMcCompControlB, shadow.CompControlBImage);
  TriggerCompUpdate(ctx);

  SweepResult result;
  const UINT8 params[2] = {CommandSlewRate, 0};
  INT8 low[2] = {static_cast<INT8>(lo), 0}, up[2] = {static_cast<INT8>(hi), 0};
  SweepAndOptimize(ctx, result, 3, 0xF, params, 1, FullGrid, kCommandMargins, 2, kCommandWeights,
                   nullptr, low, up, kSlewLoops, 0, 0, 0);
  return RetrainCommandBus(ctx);
}

StepStatus OptimizeCommandDriveStrength(MemoryInitContext* ctx) {
  RegisterShadow& shadow = *ctx->RegisterShadowPtr;
  const INT32 limitLow = GetSweepLimit(ctx, CommandDriveStrength, 0);
  const INT32 limitHigh = GetSweepLimit(ctx, CommandDriveStrength, 1);
  // Not a pure test: each call applies the target to the loop, which is why the register is
  // written back from its stored image after both searches.
  auto usable = [&](INT32 target) {
    const UINT8 code = SetCompTarget(ctx, CommandDriveComp, static_cast<INT8>(target), 0, 0);
    return code >= kDriveCodeMin && code <= kDriveCodeMax;
  };
  // Each end moves inward until the loop gives a usable code; the searches stop at the
  // other end, and a range without a usable code keeps the table's limits.
  INT32 s = limitLow;
  while (s <= limitHigh && !usable(s)) ++s;
  INT32 t = limitHigh;
  while (t >= limitLow && !usable(t)) --t;
  INT8 low[2], high[2];
  // Only the ends are tested, not the targets between them. If targets 3 to 8 of a range 0 to 10
  // give usable codes, the sweep gets 3 and 8; if none does, both searches run past the opposite
  // end and this test restores 0 and 10.
  if (s > limitHigh || t < s) {
    low[0] = static_cast<INT8>(limitLow), high[0] = static_cast<INT8>(limitHigh);
  } else {
    low[0] = static_cast<INT8>(s), high[0] = static_cast<INT8>(t);
  }
  WriteMcReg32(ctx, kMcCompControlA, shadow.CompControlAImage);
  low[1] = GetSweepLimit(ctx, CommandGroupMode, 0);
  high[1] = GetSweepLimit(ctx, CommandGroupMode, 1);

  SweepResult result;
  const UINT8 params[2] = {CommandDriveStrength, CommandGroupMode};
  SweepAndOptimize(ctx, result, 3, 0xF, params, 2, CheckerboardOdd, kCommandMargins, 2,
                   kCommandWeights, nullptr, low, high, kDriveLoops, 0, 0, 0);
  return RetrainCommandBus(ctx);
}
