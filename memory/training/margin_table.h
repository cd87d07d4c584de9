// Bookkeeping of the margin table: the slot of each parameter, the worst cases over
// ranks, the widening of the coupled parameters and the DDR4 per-device VrefDQ
// corrections. Margins are in tenths of a parameter step.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

enum MarginTableSlot : UINT8 {
  SlotReadVref = 0,
  SlotReadTiming = 1,
  SlotWriteVref = 2,
  SlotWriteTiming = 3,
  SlotReceiveEnable = 4,
  SlotWriteLeveling = 5,
  SlotCommandTiming = 6,
  SlotCommandVref = 7,
};

UINT8 GetMarginTableSlot(UINT8 param);
inline MarginCell& MarginCellAt(MarginTable* table, UINT8 slot, UINT8 rank, UINT8 channel,
                                UINT8 lane) {
  return table->Cells[slot][rank][channel][lane];
}

// Channel worst case over the ranks of rankMask into the lane-0 cell of dstRank.
StepStatus ReduceDataMarginsOverRanks(MemoryInitContext* ctx, MarginTable* table, UINT8 param,
                                      UINT8 rankMask, UINT8 dstRank);
// Per-lane worst case over the ranks of rankMask into dstRank (note the argument order).
StepStatus ReduceMarginsOverRanks(MemoryInitContext* ctx, MarginTable* table, UINT8 param,
                                  UINT8 dstRank, UINT8 rankMask);
void RescaleCoupledMargins(MemoryInitContext* ctx, MarginTable* table, UINT8 param, UINT8 rank);
void AdjustMarginsByVref(MemoryInitContext* ctx, MarginTable* table, UINT8 param, UINT8 rankMask);

// The mode-register image of a channel's rank (image rank & 1 of DIMM rank / 2).
inline ModeRegisterImage& RankModeRegisters(MemoryInitContext* ctx, UINT8 channel, UINT8 rank) {
  return ctx->Outputs.Controller.Channels[channel].Dimms[rank / 2].ModeRegisters[rank & 1];
}
