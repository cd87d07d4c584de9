/*
 * Chooses the DIMM termination codes by trying combinations of them and measuring each one
 * together with a sweep of the host's own drive or termination. PlanDimmTermination turns the
 * memory type and population into set codes, and BuildTerminationSet turns a code into candidate
 * lists. RunSet walks the combinations, with CollectMarginSummary running the host sweeps and
 * ChooseCombination comparing the summaries, then replays the winner through ApplyMarginSummary.
 * One array of summaries, an entry per combination, is shared by every set and overwritten by the
 * next. References must be centred again after each termination change, before anything is
 * measured.
 */
#include "memory/training/termination_optimization.h"

#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mem_utils.h"
#include "memory/training/centering.h"
#include "memory/training/io_param.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/read_vref_centering.h"
#include "memory/training/sweep_choice.h"
#include "memory/training/training_registers.h"
#include "memory/training/training_targets.h"
#include "memory/training/vref_point_centering.h"
#include "memory/training/vref_setters.h"
#include "memory/training/write_centering.h"
#include "memory/training/write_vref_centering.h"
#include "platform/platform.h"

namespace {

// Candidate field codes, weakest termination first.
constexpr UINT8 kDdr3RttWr[] = {0, 2, 1};           // off, 120, 60 ohms
constexpr UINT8 kDdr3RttNom[] = {0, 2, 1, 3, 5, 4};  // off, 120, 60, 40, 30, 20
// Has no off entry, unlike the other write lists.
constexpr UINT8 kDdr4RttWr[] = {2, 1, 4};           // 240, 120, 80
// Serves both the nominal and the park termination of DDR4.
constexpr UINT8 kDdr4RttNom[] = {0, 4, 2, 6, 1, 5, 3, 7};  // off, 240 .. 34
constexpr UINT8 kLpddrRttWrHighRate[] = {0, 3, 2};  // off, 240, 120
// A single entry, so the set has one combination and serves only to run the host sweep with write
// termination off.
constexpr UINT8 kLpddrRttWr[] = {0};

// A view of one of the constant tables above. A null pointer with count 0 means the memory type
// lacks this termination.
struct List {
  const UINT8* codes;
  UINT8 count;
};
template <UINT32 N>
constexpr List Of(const UINT8 (&a)[N]) {
  return List{a, static_cast<UINT8>(N)};
}

List RttWrList(MemoryInitContext* ctx) {
  switch (ctx->Outputs.MemoryType) {
    case Ddr3: return Of(kDdr3RttWr);
    case Ddr4: return Of(kDdr4RttWr);
    default: return ctx->Outputs.HighRateFlag ? Of(kLpddrRttWrHighRate) : Of(kLpddrRttWr);
  }
}
// The empty list for LPDDR3 brings the number of combinations to 0, and RunSet then tries and
// applies nothing.
List RttNomList(MemoryInitContext* ctx) {
  switch (ctx->Outputs.MemoryType) {
    case Ddr3: return Of(kDdr3RttNom);
    case Ddr4: return Of(kDdr4RttNom);
    default: return List{nullptr, 0};
  }
}
List RttParkList(MemoryInitContext* ctx) {
  return ctx->Outputs.MemoryType == Ddr4 ? Of(kDdr4RttNom) : List{nullptr, 0};
}

// from: first entry taken; most: at most this many.
void AddItem(TerminationSet& set, UINT8 param, List list, UINT8 from = 0, UINT8 most = 8) {
  // No bound is checked, so a set may add at most kDimmTerminationItems items; the largest set
  // below adds three.
  const UINT8 i = set.ItemCount++;
  set.Param[i] = param;
  UINT8 n = 0;
  // Starting at 3 with at most 5 entries, the DDR4 nominal list yields 6, 1, 5, 3, 7, its five
  // strongest codes.
  for (UINT8 j = from; j < list.count && n < most; ++j) set.List[i][n++] = list.codes[j];
  set.Count[i] = n;
}

// One such channel is enough; the plan and the lists are then made for two DIMMs on both channels.
bool HasTwoDimmChannel(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (IsChannelPresent(&ctx->Outputs, ch) && ChannelRecord(ctx, ch).DimmCount == 2) return true;
  }
  return false;
}

bool ClassB(MemoryInitContext* ctx) {
  return ctx->Inputs.ProcessorClassB == 1;
}

// The ranks of DIMM slot `slot` of the channel that lie in rankMask.
UINT8 SlotRanks(MemoryInitContext* ctx, UINT8 ch, UINT8 slot, UINT8 rankMask) {
  // Each slot owns two rank bits: slot 0 has ranks 0 and 1 (0x3), slot 1 has ranks 2 and 3 (0xC).
  return static_cast<UINT8>(ChannelRecord(ctx, ch).RankPresentMask & rankMask & (3u << (2 * slot)));
}

// Receiver reference from the new termination, then the write reference of each lane.
void RecentreForTermination(MemoryInitContext* ctx, UINT8 chMask) {
  // DDR3, and LPDDR3 below the high rate, keep their references, so for them this does nothing.
  if (ctx->Outputs.MemoryType == Ddr4) {
    SetHostReadVrefFromTermination(ctx, 1, 0);
    CenterParamByOffsetSweep(ctx, chMask, WriteVref, 0, 10, 0, 0);
  } else if (ctx->Outputs.MemoryType == Lpddr3 && ctx->Outputs.HighRateFlag) {
    CenterWriteVref(ctx);
  }
}

// Per channel: the summary rows of the tried combinations, the choice among them.
// Kept out of line so that its rows and choice record never sit on the stack beside
// the sweeps.
__attribute__((noinline)) UINT32 ChooseCombination(MemoryInitContext* ctx, const MarginSummary* sums,
                                                   UINT32 tried, UINT8 ch, const TerminationSet& set) {
  // The combination index takes the place of the point index, so the sweep's scorer can be used
  // unchanged.
  SweepRows rows;
  PointChoice choice;
  Callbacks(ctx).SetMem(&rows, sizeof rows, 0);
  // Needs at least one tried combination. Margin count and ids are taken from the first summary
  // because the same host items are swept for each combination, which gives the same rows in the
  // same order.
  const UINT8 marginCount = sums[0].MarginCount;
  UINT8 weights[kSweepRows] = {};
  UINT16 targets[kSweepRows] = {};
  UINT8 saturate[kSweepRows] = {};
  for (UINT8 m = 0; m < marginCount && m < kSummaryMaxMargins; ++m) {
    weights[m] = set.Weights[m];
    targets[m] = GetTrainingTargetValue(ctx, sums[0].MarginIds[m], 0);
    for (UINT32 k = 0; k < tried; ++k) rows[m][k] = sums[k].Margins[m][ch];
  }
  if (set.SaturateTiming) saturate[1] = saturate[3] = 1;
  // Neighbouring combinations are not neighbouring settings, so the window is 1 and no shift is
  // asked for. Class B takes the highest merit; otherwise the selector names row 0.
  ChooseBestPoint(ctx, choice, rows, kSummaryMaxCombinations, tried, weights,
                  set.SaturateTiming ? saturate : nullptr, 1, 1, targets,
                  ClassB(ctx) ? kSweepNoSelector : 0, 0, 1);
  INT32 chosen = choice.BestPoint + choice.Shift;
  if (chosen < 0) chosen = 0;
  // Holds the choice inside the summaries this channel filled; later entries may belong to the
  // other channel's longer search or to an earlier set.
  if (static_cast<UINT32>(chosen) >= tried) chosen = static_cast<INT32>(tried - 1);
  return static_cast<UINT32>(chosen);
}

// True only when every margin reaches its target; one short margin is enough to keep the channel
// searching. Class B is held to target column 1, the others to column 0.
bool MeetsTargets(MemoryInitContext* ctx, const MarginSummary& s, UINT8 ch) {
  const UINT8 column = ClassB(ctx) ? 1 : 0;
  for (UINT8 m = 0; m < s.MarginCount && m < kSummaryMaxMargins; ++m) {
    if (s.Margins[m][ch] < GetTrainingTargetValue(ctx, s.MarginIds[m], column)) return false;
  }
  return true;
}

// Tries the combinations of one set, applies the best to each channel and centres again for it. A
// channel leaves the search at its first combination that meets the targets, and the loop ends
// when no channel is left.
StepStatus RunSet(MemoryInitContext* ctx, MarginSummary* sums, UINT8 chMask, UINT8 slotMask,
                  UINT8 measureOnly, UINT8 code) {
  MemoryOutputs& out = ctx->Outputs;
  TerminationSet set;
  StepStatus status = BuildTerminationSet(ctx, code, slotMask, set);
  if (status != StepSuccess) return status;
  // Set 14 replaces the caller's mask with the second slot, so from here on only the set's own
  // mask counts.
  slotMask = set.SlotMask;
  UINT8 active = 0;
  UINT32 tried[kChannelCount] = {};
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (((chMask >> ch) & 1) && (ChannelRecord(ctx, ch).RankPresentMask & slotMask) != 0) {
      active |= static_cast<UINT8>(1u << ch);
    }
  }
  // The search clears bits in active; this copy remembers which channels still need a choice at
  // the end.
  const UINT8 measured = active;
  for (UINT32 k = 0; k < set.Combinations && active != 0; ++k) {
    MarginSummary& s = sums[k];
    // CollectMarginSummary clears its own fields but not DimmSettings, so those are cleared here
    // and the codes stored below survive the collection.
    Callbacks(ctx).SetMem(&s, sizeof s, 0);
    UINT8 values[kDimmTerminationItems];
    TerminationSetPoint(set, k, values);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (((active >> ch) & 1) == 0) continue;
      for (UINT8 slot = 0; slot < 2; ++slot) {
        const UINT8 ranks = SlotRanks(ctx, ch, slot, slotMask);
        if (ranks == 0) continue;
        DimmTerminationSetting& d = s.DimmSettings[ch][slot];
        for (UINT8 i = 0; i < set.ItemCount; ++i) d.Value[i] = values[i], d.Param[i] = set.Param[i];
        // The host part is skipped because this combination's host sweep has not run yet and its
        // results are still blank.
        ApplyMarginSummary(ctx, ch, ranks, s, set.ItemCount, 1);
      }
      // Counts the summaries that belong to this channel. If it meets its targets at k = 2 the
      // count stays 3, and its choice is made among combinations 0 to 2.
      tried[ch] = k + 1;
    }
    // A new termination shifts the signal level, so measuring with the old references would
    // penalize the combination for being off centre. This covers chMask, including channels that
    // have stopped searching.
    RecentreForTermination(ctx, chMask);
    // Only the channels still searching are measured: a channel that stopped keeps
    // its own summaries, and its choice is made from those alone.
    status = CollectMarginSummary(s, ctx, active, slotMask, set.HostItems, set.HostItemCount,
                                  static_cast<UINT8>(ctx->Inputs.ProcessorClassB), measureOnly);
    if (status != StepSuccess) return status;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (((active >> ch) & 1) && MeetsTargets(ctx, s, ch)) active &= static_cast<UINT8>(~(1u << ch));
    }
  }

  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (((measured >> ch) & 1) == 0 || tried[ch] == 0) continue;
    const UINT32 chosen = ChooseCombination(ctx, sums, tried[ch], ch, set);
    for (UINT8 slot = 0; slot < 2; ++slot) {
      const UINT8 ranks = SlotRanks(ctx, ch, slot, slotMask);
      // Needed even if the last combination won, because the host settings are chosen per
      // combination. With measureOnly the host part is skipped: the sweep then has only point 0,
      // which would decode to the low end of the range instead of the setting in use.
      if (ranks != 0) ApplyMarginSummary(ctx, ch, ranks, sums[chosen], set.ItemCount, measureOnly);
    }
    // Index 0 is the off entry of the LPDDR3 list, so the scheduler is told that the DRAM does not
    // terminate.
    if (out.MemoryType == Lpddr3 && out.HighRateFlag && chosen == 0) {
      const UINT32 reg = kMcSchedulerControl + kMcChannelStride * ch;
      WriteMcReg32(ctx, reg, ReadMcReg32(ctx, reg) | kSchedulerControlDramTerminationOff);
    }
  }

  const UINT8 present = out.ChannelsPresentMask;
  // The references still belong to the last combination tried, which need not be the chosen one.
  // Unlike the centring inside the loop, this one also covers the DDR4 read reference.
  if (out.MemoryType == Ddr4) {
    SetHostReadVrefFromTermination(ctx, 1, 0);
    CenterParamByOffsetSweep(ctx, chMask, WriteVref, 0, 10, 0, 0);
    CenterParamByOffsetSweep(ctx, chMask, ReadVref, 0, 10, 0, 0);
  } else if (out.MemoryType == Lpddr3 && out.HighRateFlag) {
    CenterWriteVref(ctx);
  }
  status = StepSuccess;
  // Sets 11 and 16 are in neither group and end with the reference centring above; set 9 gets the
  // write side only, as it changes write termination alone.
  const bool readSide = code == 10 || code == 12 || code == 13 || code == 14 || code == 15;
  const bool writeSide = readSide || code == 9;
  MarginTable* table = &out.Margins;
  if (readSide) {
    // The reference is centred first and the timing after it, so that the timing is placed for the
    // final reference. The write side below keeps the same order.
    CenterReadVrefAtTimingPoints(ctx, table, present, 0, 0, 0, 15, 1);
    status = CenterTimingAtVrefPoints(ctx, table, present, ReadTiming, 0, 0, 0, 15, 1);
  }
  if (writeSide) {
    CenterWriteVrefAtTimingPoints(ctx);
    status = CenterTimingAtVrefPoints(ctx, table, present, WriteTiming, 0, 0, 0, 15, 1);
  }
  return status;
}

}  // namespace

// Turns a set code into its DIMM items with their candidate lists, the host sweeps that go with
// them, the margin weights and the number of combinations. A code outside 9..16 returns StepFailed
// and leaves the set zeroed.
StepStatus BuildTerminationSet(MemoryInitContext* ctx, UINT8 code, UINT8 slotMask,
                               TerminationSet& set) {
  Callbacks(ctx).SetMem(&set, sizeof set, 0);
  if (code < 9 || code > 16) return StepFailed;
  const UINT32 type = ctx->Outputs.MemoryType;
  set.SlotMask = code == 14 ? 0xC : slotMask;
  // The default is both host sweeps; set 9 below overrides this.
  set.HostItems[0] = kItemReadTermination;
  set.HostItems[1] = kItemWriteEqualizationDrive;
  set.HostItemCount = 2;
  for (UINT8& w : set.Weights) w = 1;
  switch (code) {
    case 9:
      AddItem(set, DimmRttWr, RttWrList(ctx));
      // Write termination does not concern reads, so only the write sweep runs. It yields two
      // margins, which leaves rows 2 and 3 without weight.
      set.HostItems[0] = kItemWriteEqualizationDrive;
      set.HostItemCount = 1;
      set.Weights[2] = set.Weights[3] = 0;
      break;
    case 10: AddItem(set, DimmRttNom, RttNomList(ctx)); break;
    case 11: AddItem(set, OtherDimmRttNom, RttNomList(ctx)); break;
    case 12: AddItem(set, DimmRttPark, RttParkList(ctx)); break;
    case 13: AddItem(set, OtherDimmRttPark, RttParkList(ctx)); break;
    case 14: AddItem(set, DimmRttPark, RttParkList(ctx)); break;
    case 15: {
      const bool twoDimm = HasTwoDimmChannel(ctx);
      if (type == Ddr4 && !twoDimm) {
        // One DIMM per channel: 3 write codes times 8 park codes are 24 combinations, before the
        // cap below.
        AddItem(set, DimmRttWr, RttWrList(ctx));
        AddItem(set, DimmRttPark, RttParkList(ctx));
      } else if (type == Ddr4 && (slotMask & 0x3) != 0) {
        // The first DIMM of a two-DIMM channel: the stronger half of the lists.
        AddItem(set, OtherDimmRttNom, RttNomList(ctx), 3, 5);
        // The two weaker write codes only. With five codes each for the other two items the set
        // has 5 x 2 x 5 = 50 combinations instead of 8 x 3 x 8 = 192.
        AddItem(set, DimmRttWr, RttWrList(ctx), 0, 2);
        AddItem(set, DimmRttPark, RttParkList(ctx), 3, 5);
        set.SaturateTiming = ClassB(ctx) ? 1 : 0;
      } else {
        AddItem(set, OtherDimmRttNom, RttNomList(ctx));
        // DDR3 on class B starts at entry 1 and so leaves out write termination off, giving 6 x 2
        // = 12 combinations.
        AddItem(set, DimmRttWr, RttWrList(ctx), type == Ddr3 && ClassB(ctx) ? 1 : 0);
      }
      break;
    }
    default:  // 16
      // Write termination is the first item and so changes fastest, whereas set 15 on two DIMMs
      // starts with the other DIMM's nominal termination.
      AddItem(set, DimmRttWr, RttWrList(ctx));
      AddItem(set, OtherDimmRttNom, RttNomList(ctx));
      break;
  }
  UINT32 combinations = 1;
  for (UINT8 i = 0; i < set.ItemCount; ++i) combinations *= set.Count[i];
  // The cap matches the summary array, which has one entry per combination. What it cuts are the
  // highest indices, that is the later codes of the last item.
  set.Combinations = combinations > kSummaryMaxCombinations ? kSummaryMaxCombinations : combinations;
  return StepSuccess;
}

// Reads k as a mixed-radix number with the first item as the lowest digit. With counts 3 and 8, k
// = 7 gives 7 % 3 = 1 for the first item and 7 / 3 = 2 for the second, so entries 1 and 2 of their
// lists.
void TerminationSetPoint(const TerminationSet& set, UINT32 k, UINT8 values[kDimmTerminationItems]) {
  UINT32 rest = k;
  for (UINT8 i = 0; i < kDimmTerminationItems; ++i) {
    values[i] = 0;
    // Items that are absent or have no candidates keep the value 0; skipping them also avoids a
    // division by zero.
    if (i >= set.ItemCount || set.Count[i] == 0) continue;
    values[i] = set.List[i][rest % set.Count[i]];
    rest /= set.Count[i];
  }
}

// Decides which sets run, in what order, and whether the host sweeps only measure. The decision
// covers the whole system: one channel that differs changes the plan for both.
void PlanDimmTermination(MemoryInitContext* ctx, TerminationPlan& plan) {
  MemoryOutputs& out = ctx->Outputs;
  Callbacks(ctx).SetMem(&plan, sizeof plan, 0);
  bool single = true, pairOfSingles = true;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&out, ch)) continue;
    const UINT8 mask = ChannelRecord(ctx, ch).RankPresentMask;
    // Masks 1 and 4 are a lone rank in either slot; mask 5 is ranks 0 and 2, one single-rank DIMM
    // in each slot.
    if (mask != 1 && mask != 4) single = false;
    if (mask != 5) pairOfSingles = false;
  }
  const bool twoDimm = HasTwoDimmChannel(ctx);
  const bool classB = ClassB(ctx);
  plan.MeasureOnly = classB || twoDimm ? 1 : 0;
  // Sets run in the order they are added. A second argument of 0 means no second set, which works
  // because set codes start at 9.
  auto use = [&](UINT8 a, UINT8 b = 0) {
    plan.Sets[plan.SetCount++] = a;
    if (b != 0) plan.Sets[plan.SetCount++] = b;
  };
  if (out.MemoryType == Ddr3) {
    if (!twoDimm) {
      use(9);
    } else if (classB) {
      use(15);
    } else {
      // The other DIMM's nominal termination is settled first, so write termination is then tuned
      // with it in place.
      use(11, 9);
    }
  } else if (out.MemoryType == Lpddr3) {
    use(9);
  } else if (!twoDimm) {
    use(classB && !single ? 15 : 9);
  } else if (classB) {
    use(pairOfSingles ? 16 : 15);
  } else {
    use(11, 9);
  }
  plan.SecondDimmPark = out.MemoryType == Ddr4 && twoDimm && !pairOfSingles ? 1 : 0;
}

// The two items that CollectMarginSummary accepts map to slots 1 and 4, so their sweep results do
// not overwrite each other.
UINT8 GetSummarySlot(UINT8 item) {
  switch (item) {
    case kItemWriteEqualizationDrive: return 1;
    case kItemReadTermination: return 4;
    case 0: return 1;
    case 5: return 2;
    case 3: return 3;
    default: return 0;  // 26 and 6 among them
  }
}

StepStatus CollectMarginSummary(MarginSummary& summary, MemoryInitContext* ctx, UINT8 chMask,
                                UINT8 rankMask, const UINT8* items, UINT8 itemCount,
                                UINT8 columnFlag, UINT8 measureOnly) {
  (void)columnFlag;
  PlatformCallbackTable& cb = Callbacks(ctx);
  MemoryOutputs& out = ctx->Outputs;
  // 0xFF marks an item as not swept: its best points read 0xFFFF and ApplyMarginSummary passes
  // over them.
  cb.SetMem(summary.ItemResult, sizeof summary.ItemResult, 0xFF);
  cb.SetMem(summary.SlotMargin, sizeof summary.SlotMargin, 0);
  cb.SetMem(summary.Margins, sizeof summary.Margins, 0);
  cb.SetMem(summary.MarginIds, sizeof summary.MarginIds, 0);
  summary.MarginCount = 0;
  UINT8 measured = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (((chMask >> ch) & 1) && IsChannelPresent(&out, ch) &&
        (ChannelRecord(ctx, ch).RankPresentMask & rankMask) != 0) {
      measured |= static_cast<UINT8>(1u << ch);
    }
  }
  if (itemCount > kSummarySlots) itemCount = kSummarySlots;
  summary.ItemCount = itemCount;
  UINT8 slotId[kSummarySlots] = {};
  bool slotUsed[kSummarySlots] = {};
  const bool lpddr = out.MemoryType == Lpddr3;
  const bool classB = ClassB(ctx);
  for (UINT8 i = 0; i < itemCount; ++i) {
    const UINT8 item = items[i];
    summary.ItemIds[i] = item;
    // Ends the call at the first unknown item, but sweeps of the items before it have already run
    // and applied their choice.
    if (item != kItemWriteEqualizationDrive && item != kItemReadTermination) return StepBadRequest;
    SweepResult& result = summary.ItemResult[GetSummarySlot(item)];
    // With no channel to measure the ids are still recorded, and the call succeeds with a margin
    // count of 0.
    if (measured == 0) continue;
    UINT8 params[2] = {};
    UINT8 margins[kSweepMaxMargins] = {};
    UINT8 weights[kSweepMaxMargins + 1] = {};
    UINT8 paramCount, marginCount, mode, loops, testType = 0;
    INT8 shift = 0;
    if (item == kItemWriteEqualizationDrive) {
      params[0] = TxRankEqualization, params[1] = DqDriveUpDown, paramCount = 2;
      mode = CheckerboardEven, loops = 17;
      margins[0] = WriteVref, margins[1] = WriteTiming, marginCount = 2;
      // Timing counts twice as much as the reference; the last weight belongs to the power row.
      weights[0] = 1, weights[1] = 2, weights[2] = 1;
      // Moves the choice toward higher drive values by 1 or 3 steps. DqDriveUpDown is the second
      // parameter, so the engine scales the shift by the number of equalization columns. Class B
      // takes no shift.
      if (!classB) shift = ctx->Inputs.IoSupplyMv <= 900 || out.DataRate <= 1600 ? 1 : 3;
    } else {
      params[0] = DqOdtUpDown, paramCount = 1;
      mode = FullGrid, loops = 16;
      margins[0] = ReadVref, margins[1] = ReadTiming, marginCount = 2;
      weights[0] = 1, weights[1] = 2, weights[2] = 1;
      testType = kSweepTestShorter;
      if (lpddr) {
        margins[2] = ReceiveEnable, marginCount = 3;
        // The third margin takes over index 2, which held the power weight, and power moves to
        // index 3. Class A sets it to 0 and so has no power row.
        weights[2] = 2, weights[3] = ctx->Inputs.ProcessorClassA ? 0 : 1;
        testType = kSweepTestShortest;
      }
    }
    INT8 low[2] = {}, high[2] = {};
    for (UINT8 p = 0; p < paramCount; ++p) {
      // Loaded anew for each item because SweepAndOptimize narrows both arrays in place.
      low[p] = GetSweepLimit(ctx, params[p], 0);
      high[p] = GetSweepLimit(ctx, params[p], 1);
    }
    SweepAndOptimize(ctx, result, measured, rankMask, params, paramCount, mode, margins,
                     marginCount, weights, nullptr, low, high, loops, measureOnly, testType, shift);
    for (UINT8 m = 0; m < marginCount; ++m) {
      const UINT8 slot = GetMarginTableSlot(margins[m]);
      if (slot >= kSummarySlots) return StepFailed;
      slotUsed[slot] = true;
      slotId[slot] = margins[m];
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        // Channels that were not measured keep 0 here instead of the sweep's 0xFFFF, which would
        // pass for a huge margin.
        if ((measured >> ch) & 1) summary.SlotMargin[slot][ch] = result.MinMargin[m][ch];
      }
    }
  }
  UINT8 count = 0;
  // Packs the used slots in slot order, not in the order of the sweeps, so a row keeps its meaning
  // whichever host item ran first.
  for (UINT8 slot = 0; slot < kSummarySlots; ++slot) {
    if (!slotUsed[slot]) continue;
    // Four margins fit the summary; a fifth would overrun its compacted arrays.
    if (count == kSummaryMaxMargins) return StepFailed;
    summary.MarginIds[count] = slotId[slot];
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) summary.Margins[count][ch] = summary.SlotMargin[slot][ch];
    ++count;
  }
  summary.MarginCount = count;
  return StepSuccess;
}

// Replays a summary on one channel: the DIMM codes once per slot, then the host settings per lane.
// With skipHost nonzero only the DIMM codes are written.
void ApplyMarginSummary(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask,
                        const MarginSummary& summary, UINT8 dimmItems, UINT8 skipHost) {
  if (channel >= kChannelCount) return;
  if (dimmItems > kDimmTerminationItems) dimmItems = kDimmTerminationItems;
  for (UINT8 slot = 0; slot < 2; ++slot) {
    const UINT8 ranks = SlotRanks(ctx, channel, slot, rankMask);
    if (ranks == 0) continue;
    const DimmTerminationSetting& d = summary.DimmSettings[channel][slot];
    for (UINT8 i = 0; i < dimmItems; ++i) SetIoParameter(ctx, channel, ranks, 0, d.Param[i], d.Value[i], 1);
  }
  if (skipHost) return;
  const UINT8 lanes = ctx->Outputs.ByteLaneCount < kByteLaneCount ? ctx->Outputs.ByteLaneCount
                                                                  : static_cast<UINT8>(kByteLaneCount);
  for (UINT8 b = 0; b < lanes; ++b) {
    for (UINT8 i = 0; i < summary.ItemCount && i < kSummarySlots; ++i) {
      const UINT8 item = summary.ItemIds[i];
      UINT8 params[2];
      UINT8 paramCount = 1;
      if (item == kItemWriteEqualizationDrive) {
        params[0] = TxRankEqualization, params[1] = DqDriveUpDown, paramCount = 2;
      } else if (item == kItemReadTermination) {
        params[0] = DqOdtUpDown;
      } else {
        continue;
      }
      const SweepResult& r = summary.ItemResult[GetSummarySlot(item)];
      // At most 255 points exist, so an index fits the low byte. It is decoded with the mode, low
      // and range stored in the result, because the engine may have narrowed the limits that
      // GetSweepLimit gives.
      const UINT16 best = r.BestPoint[channel][b];
      if (best == 0xFFFF) continue;  // nothing chosen for this lane
      INT8 values[2];
      MapSweepIndex(values, paramCount, r.Mode, best & 0xFF, r.Low, r.Range);
      for (UINT8 p = 0; p < paramCount; ++p) SetIoParameter(ctx, channel, rankMask, b, params[p], values[p], 1);
    }
  }
}

// Runs the given sets one after another for one slot; each set is measured with the choices of the
// earlier ones in force, and the first failure ends the run. Passing null for work takes a new
// block from the pool on each call.
StepStatus OptimizeDimmTerminationSlot(MemoryInitContext* ctx, UINT8 chMask, UINT8 slotMask,
                                       UINT8 measureOnly, const UINT8* sets, UINT8 setCount,
                                       MarginSummary* work) {
  if (setCount > kTerminationSetCodes) setCount = kTerminationSetCodes;
  for (UINT8 i = 0; i < setCount; ++i) {
    if (sets[i] < 9 || sets[i] > 16) return StepFailed;  // refused before anything moves
  }
  if (work == nullptr) {
    work = static_cast<MarginSummary*>(AllocatePool(kSummaryMaxCombinations * sizeof(MarginSummary)));
    if (work == nullptr) return StepOutOfResources;
  }
  StepStatus status = StepSuccess;
  for (UINT8 i = 0; i < setCount; ++i) {
    status = RunSet(ctx, work, chMask, slotMask, measureOnly, sets[i]);
    if (status != StepSuccess) return status;
  }
  return status;
}

StepStatus OptimizeDimmOdt(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  TerminationPlan plan;
  // Made once for both slots, before any termination is changed.
  PlanDimmTermination(ctx, plan);
  const UINT8 present = out.ChannelsPresentMask;
  // One pool block serves every slot and set of the run (pool is never given back).
  auto* work = static_cast<MarginSummary*>(AllocatePool(kSummaryMaxCombinations * sizeof(MarginSummary)));
  if (work == nullptr) return StepOutOfResources;
  for (UINT8 slot = 0; slot < 2; ++slot) {
    const UINT8 slotMask = static_cast<UINT8>(3u << (2 * slot));
    // An empty slot is passed over, so a board with only the second slot filled is handled by the
    // second round.
    if ((out.RanksPresentMask & slotMask) == 0) continue;
    const StepStatus s = OptimizeDimmTerminationSlot(ctx, present, slotMask, plan.MeasureOnly,
                                                     plan.Sets, plan.SetCount, work);
    if (s != StepSuccess) return s;
  }
  if (plan.SecondDimmPark) {
    const UINT8 set14 = 14;
    // Runs after both slots are done, so the second DIMM's park termination is tuned against the
    // final choices of the other sets.
    return OptimizeDimmTerminationSlot(ctx, present, out.RanksPresentMask & 0xC, plan.MeasureOnly,
                                       &set14, 1, work);
  }
  return StepSuccess;
}
