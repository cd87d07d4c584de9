// DRAM-side termination optimization: the RTT_WR, RTT_NOM and (DDR4) RTT_PARK of every
// DIMM, and of the other DIMM of a two-DIMM channel. Candidate combinations are applied
// one at a time; at each, the host-side settings that interact with the termination
// (receiver termination; transmit equalization with drive strength) are re-optimized or
// only measured, and the margins land in a margin summary. One combination per channel
// is then chosen from the summaries and applied with the host settings found for it,
// and the read and write timing and references are re-centred.
//
// The summaries of one candidate set (up to 50 x 419 bytes) are too large for the
// temporary-RAM stack: the step takes them from PEI pool once per run.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"
#include "memory/training/sweep_optimize.h"

constexpr UINT32 kSummaryMaxCombinations = 50;
constexpr UINT32 kSummarySlots = 5;
constexpr UINT32 kSummaryMaxMargins = 4;
constexpr UINT32 kDimmTerminationItems = 3;
constexpr UINT32 kTerminationSetCodes = 4;

// Host optimizer items of a summary.
constexpr UINT8 kItemWriteEqualizationDrive = 27;  // TxRankEqualization x DqDriveUpDown
constexpr UINT8 kItemReadTermination = 4;          // DqOdtUpDown

#pragma pack(push, 1)
struct DimmTerminationSetting {
  UINT8 Value[kDimmTerminationItems];  // field codes of the items
  UINT8 Param[kDimmTerminationItems];  // their IoParam ids
};

struct MarginSummary {
  DimmTerminationSetting DimmSettings[kChannelCount][2];  // [channel][DIMM slot]
  UINT16 SlotMargin[kSummarySlots][kChannelCount];
  SweepResult ItemResult[kSummarySlots];
  UINT8 MarginCount;
  UINT8 MarginIds[kSummaryMaxMargins];
  UINT8 ItemIds[kSummarySlots];
  UINT8 ItemCount;
  UINT16 Margins[kSummaryMaxMargins][kChannelCount];
  UINT8 Reserved[13];  // the record keeps its 419-byte size
};
#pragma pack(pop)
static_assert(sizeof(MarginSummary) == 419);

// One candidate set: its termination items with their candidate lists, and what is
// optimized and weighed at each combination.
struct TerminationSet {
  UINT8 ItemCount;
  UINT8 Param[kDimmTerminationItems];
  UINT8 Count[kDimmTerminationItems];
  UINT8 List[kDimmTerminationItems][8];
  UINT8 HostItems[2];
  UINT8 HostItemCount;
  UINT8 Weights[kSummaryMaxMargins];
  UINT8 SlotMask;       // the ranks the set acts on (set 14: always the second DIMM)
  UINT8 SaturateTiming; // the read and write timing rows saturate at their targets
  UINT32 Combinations;
};

// Fills `set` for set code 9..16 and the slot mask given; StepFailed for another code.
StepStatus BuildTerminationSet(MemoryInitContext* ctx, UINT8 code, UINT8 slotMask,
                               TerminationSet& set);
// The field codes of combination k (the first item varies fastest).
void TerminationSetPoint(const TerminationSet& set, UINT32 k, UINT8 values[kDimmTerminationItems]);

// The plan of the step for the present population: the measure-only flag, the set
// codes run on each DIMM slot, and whether set 14 closes the run.
struct TerminationPlan {
  UINT8 MeasureOnly;
  UINT8 Sets[kTerminationSetCodes];
  UINT8 SetCount;
  UINT8 SecondDimmPark;
};
void PlanDimmTermination(MemoryInitContext* ctx, TerminationPlan& plan);

UINT8 GetSummarySlot(UINT8 item);

// 0; StepFailed when a margin has no summary slot (or no room in the summary);
// StepBadRequest for an item other than 4 and 27. columnFlag is accepted and unused.
StepStatus CollectMarginSummary(MarginSummary& summary, MemoryInitContext* ctx, UINT8 chMask,
                                UINT8 rankMask, const UINT8* items, UINT8 itemCount,
                                UINT8 columnFlag, UINT8 measureOnly);

// Re-applies a summary's termination combination to the DIMMs of `channel` that have
// ranks in rankMask and, unless skipHost, the host settings its sweeps chose.
void ApplyMarginSummary(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask,
                        const MarginSummary& summary, UINT8 dimmItems, UINT8 skipHost);

// work: kSummaryMaxCombinations summaries, or null to take them from PEI pool
// (StepOutOfResources, nothing applied, when the pool refuses).
StepStatus OptimizeDimmTerminationSlot(MemoryInitContext* ctx, UINT8 chMask, UINT8 slotMask,
                                       UINT8 measureOnly, const UINT8* sets, UINT8 setCount,
                                       MarginSummary* work = nullptr);

// Step 0xDD30.
StepStatus OptimizeDimmOdt(MemoryInitContext* ctx);
