/*
 * Writes the per-rank receive and transmit registers of the data lanes and steers which rank the
 * lanes and the test engine work on. A rank register is composed whole from the channel record
 * with one field replaced, so it is never read first, and a trial value lasts only until the next
 * write composed from the record. The AndUpdate writers follow that write with SelectTrainingRank
 * for the same lane. SetTestEngineRanks builds the rank list in which SelectTrainingRank can later
 * look up a rank by index.
 */
#include "memory/training/training_registers.h"

#include "memory/core/mc_access.h"
#include "memory/core/platform_callbacks.h"
#include "memory/core/test_engine_regs.h"

UINT32 GetDataLaneRegAddr60(UINT8 channel, UINT8 byte) {
  return DataLaneRegAddr(channel, byte, kLaneFeedback);
}
UINT32 GetDataLaneRegAddr68(UINT8 channel, UINT8 byte) {
  return DataLaneRegAddr(channel, byte, kLaneCompOffsets);
}
UINT32 GetDataLaneRegAddr6C(UINT8 channel, UINT8 byte) {
  return DataLaneRegAddr(channel, byte, kLaneReadFifo);
}
UINT32 GetDataLaneRegAddr70(UINT8 channel, UINT8 byte) {
  return DataLaneRegAddr(channel, byte, kLaneControl);
}
UINT32 GetDataLaneRegAddr7C(UINT8 channel, UINT8 byte) {
  return DataLaneRegAddr(channel, byte, kLaneParamOffsets);
}
UINT32 GetDataLaneRegAddr80(UINT8 channel, UINT8 byte) {
  return DataLaneRegAddr(channel, byte, kLaneTrainingControl);
}

// The value is the whole register: nothing is merged from the record, so the caller supplies every
// bit.
void WritePerBitRegister(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte,
                         UINT32 value) {
  WriteMcReg32(ctx, DataLaneRegAddr(channel, byte, RankReg(kLaneRxBitVref, rank)), value);
}

void WritePerBitRegisterBroadcast(MemoryInitContext* ctx, UINT8 rank, UINT32 value) {
  if (rank == kAllRanks) {
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      WriteMcReg32(ctx, AllChannelLaneRegAddr(RankReg(kLaneRxBitVref, r)), value);
    }
    return;
  }
  WriteMcReg32(ctx, AllChannelLaneRegAddr(RankReg(kLaneRxBitVref, rank)), value);
}

// The image starts at 0 and takes all five fields from the record before one is replaced, so bits
// outside these fields are written as 0.
UINT32 ComposeRxRankImage(const ChannelOutputRecord& rec, UINT8 rank, UINT8 byte, UINT8 field,
                          UINT16 value) {
  UINT32 image = 0;
  image = kRxReceiveEnable.Put(image, rec.ReceiveEnableDelay[rank][byte]);
  image = kRxStrobeA.Put(image, rec.ReadStrobeDelayA[rank][byte]);
  image = kRxRankField.Put(image, rec.ReadRankField[rank][byte]);
  image = kRxStrobeB.Put(image, rec.ReadStrobeDelayB[rank][byte]);
  // The read reference is recorded per lane, not per rank, so the images of all ranks of a lane
  // share it. Replacing it through RxFieldReadRef changes the image of one rank only.
  image = kRxReadRef.Put(image, static_cast<UINT32>(static_cast<INT32>(rec.ReadVref[byte])));
  switch (field) {
    case RxFieldReceiveEnable:
      return kRxReceiveEnable.Put(image, value);
    case RxFieldStrobeA:
      return kRxStrobeA.Put(image, value);
    case RxFieldRankField:
      return kRxRankField.Put(image, value);
    case RxFieldStrobeB:
      return kRxStrobeB.Put(image, value);
    case RxFieldReadRef:
      return kRxReadRef.Put(image, value);
    case RxFieldBothStrobes:
      return kRxStrobeB.Put(kRxStrobeA.Put(image, value), value);
    // A selector outside the list, such as RxFieldNone, ignores the value and yields the recorded
    // settings, which puts a lane back after a trial.
    default:
      return image;
  }
}

UINT32 ComposeTxRankImage(const ChannelOutputRecord& rec, UINT8 rank, UINT8 byte, UINT8 field,
                          UINT32 value) {
  // Selector numbers differ between the two sides: 3 is one strobe field for receive but the whole
  // register here, where the record is not consulted.
  if (field == TxFieldWholeRegister) return value;
  UINT32 image = 0;
  image = kTxDq.Put(image, rec.WriteDqDelay[rank][byte]);
  image = kTxDqs.Put(image, rec.WriteDqsDelay[rank][byte]);
  image = kTxRankField.Put(image, rec.WriteRankField[rank][byte]);
  switch (field) {
    case TxFieldDq:
      return kTxDq.Put(image, value);
    case TxFieldDqs:
      return kTxDqs.Put(image, value);
    case TxFieldRankField:
      return kTxRankField.Put(image, value);
    default:
      return image;
  }
}

void WriteRxRankRegister(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte, UINT8 field,
                         UINT16 value) {
  const UINT32 image =
      ComposeRxRankImage(ChannelRecord(ctx, channel), rank & 3, byte, field, value);
  WriteMcReg32(ctx, DataLaneRegAddr(channel, byte, RankReg(kLaneRxRank, rank & 3)), image);
}

void WriteTxRankRegister(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte, UINT8 field,
                         UINT32 value) {
  const UINT32 image =
      ComposeTxRankImage(ChannelRecord(ctx, channel), rank & 3, byte, field, value);
  WriteMcReg32(ctx, DataLaneRegAddr(channel, byte, RankReg(kLaneTxRank, rank & 3)), image);
}

void WriteRxRankRegisterAndUpdate(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte,
                                  UINT8 field, UINT16 value) {
  // The rank register gets its value before the lane's rank select is touched; the closing
  // arguments 1, 0 select the read side, and the transmit twin passes 0, 1.
  WriteRxRankRegister(ctx, channel, rank, byte, field, value);
  SelectTrainingRank(ctx, channel, 0, rank, RankSelFromArgument, byte, 1, 0);
}

void WriteTxRankRegisterAndUpdate(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte,
                                  UINT8 field, UINT32 value) {
  WriteTxRankRegister(ctx, channel, rank, byte, field, value);
  SelectTrainingRank(ctx, channel, 0, rank, RankSelFromArgument, byte, 0, 1);
}

namespace {

// The rank at list index `index` of the channel's test-engine rank list.
UINT8 ListedRank(MemoryInitContext* ctx, UINT8 channel, UINT32 indexRegister) {
  const UINT64 reg = ReadMcReg64(ctx, indexRegister + kTeEightByteStride * channel);
  // The index sits in the upper half of the 64-bit register, and the list holds one rank per 4
  // bits. With a list of 0x31, index 1 gives (0x31 >> 4) & 3, which is rank 3.
  const UINT32 index = kTeAddressRankHigh.Get(static_cast<UINT32>(reg >> 32));
  const UINT32 list = ReadMcReg32(ctx, kTeRankList + kTeFourByteStride * channel);
  return static_cast<UINT8>((list >> (4 * index)) & 3);
}

}  // namespace

void SelectTrainingRank(MemoryInitContext* ctx, UINT8 channel, UINT8 allBytes, UINT8 rank,
                        UINT32 rankSelMode, UINT8 byte, UINT8 readSide, UINT8 writeSide) {
  // The list registers exist per channel only; the all-channel copy uses the argument.
  if (channel < kChannelCount && rankSelMode == RankSelFromStartIndex) {
    rank = ListedRank(ctx, channel, kTeStartAddress);
  } else if (channel < kChannelCount && rankSelMode == RankSelFromTestedIndex) {
    rank = ListedRank(ctx, channel, kTeRankIndex);
  }
  UINT32 reg;
  if (channel >= kChannelCount) {
    reg = AllChannelLaneRegAddr(kLaneTrainingControl);
  } else {
    reg = GetDataLaneRegAddr80(channel, allBytes ? kWholeChannel : byte);
  }
  UINT32 select = kCtlSelectedRank.Put(0, rank & 3);
  if (readSide & 1) select |= kCtlReadSideSelect;
  if (writeSide & 1) select |= kCtlWriteSideSelect;
  AndThenOrMcReg32(ctx, reg, ~kCtlRankSelect.Mask(), select);
}

UINT8 SetTestEngineRanks(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask) {
  rankMask &= ChannelRecord(ctx, channel).RankPresentMask;
  const UINT32 listReg = kTeRankList + kTeFourByteStride * channel;
  const UINT32 controlReg = kTeControl + kTeEightByteStride * channel;
  // Leaving here when no present rank remains also protects the count below, where entries - 1
  // would wrap for an empty list.
  if ((rankMask & 0xF) == 0) {
    WriteMcReg32(ctx, listReg, 0);
    AndThenOrMcReg32(ctx, controlReg, ~kTeControlRankListInUse, 0);
    return 0;
  }
  UINT32 list = 0;
  UINT32 entries = 0;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    // Ranks are packed in rising order without gaps: a mask of 0b1010 gives the list 0x31 and two
    // entries.
    if ((rankMask >> r) & 1) list |= static_cast<UINT32>(r) << (4 * entries++);
  }
  WriteMcReg32(ctx, listReg, list);
  const UINT32 endReg = kTeEndAddress + kTeEightByteStride * channel;
  const UINT64 end = ReadMcReg64(ctx, endReg);
  // The field holds the last list index, not the count, so two entries store 1 in bits 56-58; the
  // other bits of the end register are kept.
  const UINT64 countField = CbLShiftU64(ctx, entries - 1, 56);
  const UINT64 updated = (end & ~CbLShiftU64(ctx, 7, 56)) | countField;
  WriteMcReg64(ctx, endReg, static_cast<UINT32>(updated), static_cast<UINT32>(updated >> 32));
  // The list is switched on only after its ranks and its last index are in place.
  AndThenOrMcReg32(ctx, controlReg, ~0u, kTeControlRankListInUse);
  return static_cast<UINT8>(1u << channel);
}
