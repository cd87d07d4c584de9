// Writers of the per-rank data-lane registers, the training rank select and the test
// engine's rank list. The record (ChannelOutputRecord) supplies every field a writer
// does not change; the writers never store into it.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/training/data_lane_map.h"

// Field selectors of WriteRxRankRegister.
enum RxRankFieldSel : UINT8 {
  RxFieldReceiveEnable = 0,
  RxFieldStrobeA = 1,
  RxFieldRankField = 2,
  RxFieldStrobeB = 3,
  RxFieldReadRef = 4,
  RxFieldBothStrobes = 5,
  RxFieldNone = 0xFF,  // everything from the record
};
// Field selectors of WriteTxRankRegister.
enum TxRankFieldSel : UINT8 {
  TxFieldDq = 0,
  TxFieldDqs = 1,
  TxFieldRankField = 2,
  TxFieldWholeRegister = 3,
  TxFieldNone = 0xFF,
};
// Where SelectTrainingRank takes the rank from.
enum RankSelMode : UINT32 {
  RankSelFromArgument = 0,
  RankSelFromStartIndex = 1,   // list index in MC 0x48D8 bits 56-58
  RankSelFromTestedIndex = 2,  // list index in MC 0x48F8 bits 56-58
};
constexpr UINT8 kAllRanks = 0xFF;

void WritePerBitRegister(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte,
                         UINT32 value);
// Rank 0xFF writes ranks 0, 1, 2 and 3 in that order.
void WritePerBitRegisterBroadcast(MemoryInitContext* ctx, UINT8 rank, UINT32 value);
void WriteRxRankRegister(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte, UINT8 field,
                         UINT16 value);
void WriteTxRankRegister(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte, UINT8 field,
                         UINT32 value);
// The write, then the rank select of that lane and rank (mode 0, the writer's side).
void WriteRxRankRegisterAndUpdate(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte,
                                  UINT8 field, UINT16 value);
void WriteTxRankRegisterAndUpdate(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte,
                                  UINT8 field, UINT32 value);
void SelectTrainingRank(MemoryInitContext* ctx, UINT8 channel, UINT8 allBytes, UINT8 rank,
                        UINT32 rankSelMode, UINT8 byte, UINT8 readSide, UINT8 writeSide);
// 1 << channel when a present rank of rankMask remains, else 0 (list disabled).
UINT8 SetTestEngineRanks(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask);

// Composed register images, from the record with one field taken from `value`.
UINT32 ComposeRxRankImage(const ChannelOutputRecord& rec, UINT8 rank, UINT8 byte, UINT8 field,
                          UINT16 value);
UINT32 ComposeTxRankImage(const ChannelOutputRecord& rec, UINT8 rank, UINT8 byte, UINT8 field,
                          UINT32 value);

inline ChannelOutputRecord& ChannelRecord(MemoryInitContext* ctx, UINT8 channel) {
  return ctx->Outputs.Controller.Channels[channel];
}
