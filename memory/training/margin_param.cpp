/*
 * Turns a parameter id and a signed offset into register writes for one lane, one channel or both
 * channels. SetMarginParamOffset bounds the offset, then takes one of four routes: a packed word
 * of per-bit settings, an absolute receive-enable delay, a reference-voltage offset, or a signed
 * field in a lane's offset image. The diagonal and diamond ids move a voltage and a timing in one
 * call. ByteOffsetImage in the channel record is the base of the next image write, so a probe made
 * with updateShadow 0 leaves no trace for later calls, and offset 0 undoes it.
 */
#include "memory/training/vref_setters.h"
#include "memory/training/margin_param.h"

#include "frame/stages_not_built.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/training/training_registers.h"

namespace {

enum class Side : UINT8 { None, Read, Write };

bool IsWriteVrefFamily(UINT8 param) {
  return param == WriteVref || param == WriteVrefDiagonal || param == WriteVrefDiamond;
}

// WriteVref has no case and gives None; its route returns before Select is reached, so the value
// is not used.
Side SideOf(UINT8 param) {
  switch (param) {
    case ReceiveEnableOffset:
    case ReadTiming:
    case ReadVref:
    case ReadBitDeskew:
    case ReadBitVref:
    case ReceiveEnable:
    case ReadVrefDiagonal:
    case ReadVrefDiamond:
      return Side::Read;
    case WriteTiming:
    case WriteStrobeTiming:
    case WriteLevelingTiming:
    case WriteBitDeskew:
    case WriteVrefDiagonal:
    case WriteVrefDiamond:
      return Side::Write;
    default:
      return Side::None;
  }
}


// Offsets beyond this size give the same clamped results and keep every product
// below it inside 32 bits.
constexpr INT32 kOffsetProductBound = 4096;

// At most one of the two trailing flags is 1; Side::None sends both as 0.
void Select(MemoryInitContext* ctx, UINT8 channel, UINT8 allBytes, UINT8 rank, UINT32 mode,
            UINT8 lane, Side side) {
  SelectTrainingRank(ctx, channel, allBytes, rank, mode, lane, side == Side::Read ? 1 : 0,
                     side == Side::Write ? 1 : 0);
}

// A lane index, or the whole channel for any value that names no lane.
UINT8 LaneArgument(UINT16 lane) {
  return lane < kDataLaneCount ? static_cast<UINT8>(lane) : kWholeChannel;
}

// On DDR4 the write-reference ids take a lane mask: a single lane names that lane's
// timing offset; no lane or several lanes leave no single image to start from.
UINT16 TimingLaneOf(const MemoryInitContext* ctx, UINT8 param, UINT16 byte) {
  if (!IsWriteVrefFamily(param) || ctx->Outputs.MemoryType != Ddr4) return byte;
  // Clearing the lowest set bit leaves something when several lanes are named: 0x06 & 0x05 is
  // 0x04, but 0x04 & 0x03 is 0, which is a single lane.
  if (byte == 0 || (byte & (byte - 1)) != 0) return kNoSingleByte;
  // Exactly one bit is set here, so the shift must reach 1 and the loop ends: 0x10 gives lane 4.
  UINT16 lane = 0;
  while ((byte >> lane) != 1) ++lane;
  return lane;
}

// A lane value that names no lane starts from 0, so the fields the caller does not set are written
// as 0 too. A channel out of range borrows channel 0's record.
UINT32 StartingImage(MemoryInitContext* ctx, UINT8 channel, UINT16 lane) {
  if (lane >= kDataLaneCount) return 0;
  return ChannelRecord(ctx, channel < kChannelCount ? channel : 0).ByteOffsetImage[lane];
}

// An empty mask also gives 0, so the result does not prove that rank 0 is present.
UINT8 LowestPresentRank(UINT8 mask) {
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if ((mask >> r) & 1) return r;
  }
  return 0;
}

// The member pointer lets one store routine serve the three result tables of the channel record.
struct PerBitTarget {
  UINT32 laneReg;
  PerBitResults ChannelOutputRecord::*cells;
};

PerBitTarget PerBitTargetOf(UINT8 param) {
  switch (param) {
    case WriteBitDeskew:
      return {kLaneTxBitDeskew, &ChannelOutputRecord::WriteBitResults};
    case ReadBitDeskew:
      return {kLaneRxBitDeskew, &ChannelOutputRecord::ReadBitResults};
    default:
      return {kLaneRxBitVref, &ChannelOutputRecord::ReadVrefBitResults};
  }
}

// Changes just the Setting of each cell; the measured margins beside it stay.
void StorePerBitSettings(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 lane,
                         PerBitResults ChannelOutputRecord::*cells, UINT32 value) {
  PerBitResults& table = ChannelRecord(ctx, channel).*cells;
  for (unsigned k = 0; k < kBitsPerLane; ++k) {
    table[rank][lane][k].Setting = static_cast<UINT8>(PerBitNibble(value, k));
  }
}

// Stores the per-bit settings of every lane a write reached.
void StorePerBitShadow(MemoryInitContext* ctx, UINT8 channel, UINT8 rankArg, UINT8 r, UINT8 lane,
                       PerBitResults ChannelOutputRecord::*cells, UINT32 value) {
  const UINT8 firstRank = rankArg == kAllRanks ? 0 : r;
  const UINT8 lastRank = rankArg == kAllRanks ? kRanksPerChannel - 1 : r;
  const UINT8 laneCount = ctx->Outputs.ByteLaneCount;
  for (UINT8 q = firstRank; q <= lastRank; ++q) {
    // A valid lane index updates that lane alone; otherwise every lane in use takes the same word.
    if (lane < kDataLaneCount) {
      StorePerBitSettings(ctx, channel, q, lane, cells, value);
      continue;
    }
    for (UINT8 b = 0; b < laneCount && b < kDataLaneCount; ++b) {
      StorePerBitSettings(ctx, channel, q, b, cells, value);
    }
  }
}

StepStatus SetPerBit(MemoryInitContext* ctx, UINT8 param, UINT32 value, UINT8 broadcast,
                     UINT8 channel, UINT8 rankArg, UINT8 r, UINT16 byte, UINT8 updateShadow,
                     UINT32 rankSelMode) {
  const PerBitTarget target = PerBitTargetOf(param);
  const Side side = SideOf(param);
  const UINT32 reg = RankReg(target.laneReg, r);
  // Any broadcast value but 1 means a single target. A channel out of range still falls through to
  // the all-channel write below, where byte is ignored.
  if (broadcast != 1 && channel < kChannelCount) {
    const UINT8 lane = LaneArgument(byte);
    if (param == ReadBitVref) {
      WritePerBitRegister(ctx, channel, r, lane, value);
    } else {
      WriteMcReg32(ctx, DataLaneRegAddr(channel, lane, reg), value);
    }
    Select(ctx, channel, 0, r, rankSelMode, lane, side);
    if (updateShadow) StorePerBitShadow(ctx, channel, r, r, lane, target.cells, value);
    return StepSuccess;
  }
  // Both channels at once (also a single-lane request addressed to the all-channel copy).
  const bool allRanks = param == ReadBitVref && rankArg == kAllRanks;
  // ReadBitVref alone can address all ranks in one call; the two deskew ids write the register of
  // rank r.
  if (param == ReadBitVref) {
    WritePerBitRegisterBroadcast(ctx, allRanks ? kAllRanks : r, value);
  } else {
    WriteMcReg32(ctx, AllChannelLaneRegAddr(reg), value);
  }
  for (UINT8 c = 0; c < kChannelCount; ++c) {
    Select(ctx, c, 1, r, rankSelMode, 0, side);
    if (updateShadow) {
      StorePerBitShadow(ctx, c, allRanks ? kAllRanks : r, r, kWholeChannel, target.cells, value);
    }
  }
  return StepSuccess;
}

// Writes trained delay plus offset as an absolute value and leaves the record alone, so w = 0
// restores the trained delay. All present ranks of the lane move, whatever rank the caller named.
void MoveReceiveEnable(MemoryInitContext* ctx, INT32 w, UINT8 broadcast, UINT8 channel,
                       UINT16 byte) {
  const UINT8 laneCount = ctx->Outputs.ByteLaneCount;
  for (UINT8 c = 0; c < kChannelCount; ++c) {
    if (!IsChannelPresent(&ctx->Outputs, c) || (c != channel && broadcast != 1)) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, c);
    const UINT8 present = rec.RankPresentMask;
    for (UINT8 b = 0; b < laneCount && b < kDataLaneCount; ++b) {
      if (b != byte && broadcast != 1) continue;
      for (UINT8 q = 0; q < kRanksPerChannel; ++q) {
        if (((present >> q) & 1) == 0) continue;
        // The sum must stay inside the register field: a trained delay of 100 with w = -30 gives
        // 100 - 120 = -20, written as 0.
        const INT32 delay = ClampInt(
            static_cast<INT32>(rec.ReceiveEnableDelay[q][b]) + kReceiveEnableUnitsPerStep * w, 0,
            static_cast<INT32>(kRxReceiveEnable.Mask()));
        WriteRxRankRegister(ctx, c, q, b, RxFieldReceiveEnable, static_cast<UINT16>(delay));
        Select(ctx, c, 0, 0, RankSelFromStartIndex, b, Side::Read);
      }
    }
  }
}

void SetWriteReference(MemoryInitContext* ctx, INT32 w, UINT8 broadcast, UINT8 channel, UINT8 rank,
                       UINT16 byte, UINT8 updateShadow, UINT8 noWait) {
  const bool ddr4 = ctx->Outputs.MemoryType == Ddr4;
  for (UINT8 c = 0; c < kChannelCount; ++c) {
    if (!IsChannelPresent(&ctx->Outputs, c) || (c != channel && broadcast != 1)) continue;
    // On DDR4 a nonzero byte is a lane mask and asks for per-device setting; 0 means the whole
    // rank.
    const UINT8 perDevice = ddr4 && byte != 0 ? 1 : 0;
    // The DDR4 rank argument is a mask, so a broadcast names all four ranks with 0x0F.
    const UINT8 rankArg = ddr4 && broadcast == 1 ? 0x0F : rank;
    SetVrefOffset(ctx, c, updateShadow, w, rankArg, byte, perDevice, noWait);
  }
}

}  // namespace

// Keep this list in step with the switch in SetMarginParamOffset: an id accepted here without a
// case there would be handled as a write reference.
bool IsMarginParamSettable(UINT8 param) {
  switch (param) {
    case ReceiveEnableOffset:
    case ReadTiming:
    case WriteTiming:
    case WriteStrobeTiming:
    case ReadVref:
    case WriteVref:
    case WriteLevelingTiming:
    case WriteBitDeskew:
    case ReadBitDeskew:
    case ReadBitVref:
    case ReceiveEnable:
    case ReadVrefDiagonal:
    case WriteVrefDiagonal:
    case ReadVrefDiamond:
    case WriteVrefDiamond:
      return true;
    default:
      return false;
  }
}

INT32 MarginParamLimit(const MemoryInitContext* ctx, UINT8 param) {
  switch (param) {
    case ReceiveEnableOffset:
    case ReadTiming:
    case WriteTiming:
    case WriteStrobeTiming:
    case WriteLevelingTiming:
      return 31;
    case WriteBitDeskew:
    case ReadBitDeskew:
    case ReadBitVref:
      // The per-bit route sends the caller's offset as a raw word, so this limit does not clamp
      // it.
      return 255;
    default:
      // The DDR4 limit of 36 also applies to the voltage part of the two combined write ids.
      return IsWriteVrefFamily(param) && ctx->Outputs.MemoryType == Ddr4 ? 36 : 63;
  }
}

StepStatus EFIAPI SetMarginParamOffset(MemoryInitContext* ctx, UINT8 param, INT32 offset,
                                       UINT8 coupleSel, UINT8 broadcast, UINT8 channel, UINT8 rank,
                                       UINT16 byte, UINT32 /*reserved*/, UINT8 updateShadow,
                                       UINT8 noWait, UINT32 rankSelMode) {
  if (!IsMarginParamSettable(param)) return StepBadRequest;
  const INT32 limit = MarginParamLimit(ctx, param);
  // The per-bit route below uses the unclamped offset instead, because this bound would destroy a
  // packed word.
  const INT32 v = ClampInt(offset, -kOffsetProductBound, kOffsetProductBound);
  const INT32 sel = coupleSel;
  INT32 t, u;
  // coupleSel picks the direction of the timing part. Below the diamond ids, 0 gives u = -1 and 1
  // gives u = +1, the two diagonals.
  if (param < ReadVrefDiamond) {
    t = v;
    u = 2 * sel - 1;
  } else {
    // For the diamond ids, coupleSel 0, 1 and 2 give u = 0, -1 and +1. With v = 40 that is voltage
    // 50 with timing 0, then voltage 40 with timing -13, then voltage 40 with timing +13.
    u = sel * (3 * sel - 5) / 2;
    t = sel != 0 ? v : v * 5 / 4;
  }
  if (u > kOffsetProductBound) u = kOffsetProductBound;
  const INT32 w = ClampInt(t, -(limit + 1), limit);
  // A third of the voltage offset, held to -32..31; just the diagonal and diamond cases use it.
  const INT32 timing = ClampInt(v * u / 3, -32, 31);
  const UINT8 r = rank < kRanksPerChannel ? rank : 0;
  const Side side = SideOf(param);

  // These two routes do not touch the offset image, so they leave before it is built.
  if (param == WriteBitDeskew || param == ReadBitDeskew || param == ReadBitVref) {
    return SetPerBit(ctx, param, static_cast<UINT32>(offset), broadcast, channel, rank, r, byte,
                     updateShadow, rankSelMode);
  }
  if (param == ReceiveEnable) {
    MoveReceiveEnable(ctx, w, broadcast, channel, byte);
    return StepSuccess;
  }

  const UINT16 lane = TimingLaneOf(ctx, param, byte);
  // Starting from the lane's stored image keeps its other offsets in place when one field is
  // replaced.
  UINT32 image = StartingImage(ctx, channel, lane);
  const UINT32 wBits = static_cast<UINT32>(w);
  switch (param) {
    case ReceiveEnableOffset:
      image = kOffReceiveEnable.Put(image, wBits);
      break;
    case ReadTiming:
      image = kOffReadTiming.Put(image, wBits);
      break;
    case WriteTiming:
      image = kOffWriteTiming.Put(image, wBits);
      break;
    case WriteStrobeTiming:
      image = kOffWriteStrobe.Put(image, wBits);
      break;
    case ReadVref:
      image = kOffReadVref.Put(image, wBits);
      break;
    // Data and strobe move by the same amount, so their relation to each other is unchanged.
    case WriteLevelingTiming:
      image = kOffWriteStrobe.Put(kOffWriteTiming.Put(image, wBits), wBits);
      break;
    case ReadVrefDiagonal:
    case ReadVrefDiamond:
      image = kOffReadTiming.Put(kOffReadVref.Put(image, wBits), static_cast<UINT32>(timing));
      break;
    default:  // the write-reference family
      SetWriteReference(ctx, w, broadcast, channel, rank, byte, updateShadow, noWait);
      // The voltage is already set; the combined ids go on to put their timing part into the lane
      // image.
      if (param == WriteVref) return StepSuccess;
      image = kOffWriteTiming.Put(image, static_cast<UINT32>(timing));
      break;
  }

  if (broadcast != 1) {
    const UINT32 reg = channel < kChannelCount ? DataLaneRegAddr(channel, lane, kLaneParamOffsets)
                                               : AllChannelLaneRegAddr(kLaneParamOffsets);
    WriteMcReg32(ctx, reg, image);
    Select(ctx, channel, 0, r, rankSelMode, LaneArgument(lane), side);
    // The record holds one image per real lane, so a write without a single lane is not stored.
    if (updateShadow && lane < kDataLaneCount && channel < kChannelCount) {
      ChannelRecord(ctx, channel).ByteOffsetImage[lane] = image;
    }
    return StepSuccess;
  }
  // The image was built from the one lane named by channel and byte, so that lane's other fields
  // go to all lanes with it.
  WriteMcReg32(ctx, AllChannelLaneRegAddr(kLaneParamOffsets), image);
  const UINT8 laneCount = ctx->Outputs.ByteLaneCount;
  for (UINT8 c = 0; c < kChannelCount; ++c) {
    if (!IsChannelPresent(&ctx->Outputs, c)) continue;
    ChannelOutputRecord& rec = ChannelRecord(ctx, c);
    const UINT8 present = rec.RankPresentMask;
    // Rank r may be missing on this channel; the selection then uses its lowest present rank.
    const UINT8 selected = ((present >> r) & 1) ? r : LowestPresentRank(present);
    Select(ctx, c, 1, selected, rankSelMode, 0, side);
    if (updateShadow) {
      for (UINT8 b = 0; b < laneCount && b < kDataLaneCount; ++b) rec.ByteOffsetImage[b] = image;
    }
  }
  return StepSuccess;
}
