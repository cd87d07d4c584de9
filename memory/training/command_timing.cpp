/*
 * Programs the clock, control and command delays of a channel and keeps the channel record in step
 * with them. SetCommandGroupTiming picks the group: the clock takes a signed change, which
 * ShiftRankDataTimings also applies to the data delays, while the other groups take a new delay.
 * Whatever a call does not select is filled in from the record, and the record changes only when
 * save is set, so a probe is undone by programming the stored values again. The queries at the end
 * read the record alone and do not see an unsaved probe.
 */
#include "memory/training/command_timing.h"

#include "memory/core/config_copy_fields.h"
#include "memory/core/mc_access.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/training_registers.h"

namespace {

UINT32 CmdIoReg(UINT32 reg, UINT8 channel) {
  return reg + kCommandBlockStride * channel;
}

constexpr UINT32 kDataDelayMax = 511;
constexpr UINT16 kAllLanes = 0x1FF;
constexpr RegField kTxWholeDq{0, 9};
constexpr RegField kTxWholeDqs{9, 9};
constexpr RegField kTxWholeRankField{20, 6};

UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}

bool IsLpddr3(const MemoryInitContext* ctx) {
  return ctx->Outputs.MemoryType == Lpddr3;
}

// Two equal seven-bit fields, as the command groups take one delay for both.
UINT32 BothFields(UINT32 v) {
  return GroupDelayField(0).Put(GroupDelayField(1).Put(0, v), v);
}

// The positive remainder of a clock move on the 128-step delay line.
UINT8 WrapClock(INT32 stored, INT32 change) {
  // The % operator keeps the sign of a negative sum, hence the addition and the second remainder.
  // Stored 120 with change 20 gives 12; stored 5 with change -10 gives -5 and then 123.
  return static_cast<UINT8>(((stored + change) % 128 + 128) % 128);
}

// On LPDDR3 the delays belong to two clock groups chosen by subMask, and each takes along only the
// lanes of its LaneGroupMap entry, on the present ranks. On other memory they belong to the ranks
// in rankMask, and a rank takes all its lanes along. Unselected fields enter the image with their
// stored delay, because the one write replaces them too.
void MoveClock(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT8 subMask, INT32 value,
               UINT8 save) {
  ChannelOutputRecord& rec = ChannelRecord(ctx, channel);
  // The data delays move by the same signed amount as the clock; a change beyond the
  // 8-bit range of the data shift is limited so that both move alike.
  const INT32 change = ClampInt(value, -128, 127);
  const INT8 delta = static_cast<INT8>(change);
  UINT32 image = 0;
  if (IsLpddr3(ctx)) {
    const ChannelInputRecord& in = ctx->Inputs.Controller.Channels[channel];
    for (UINT8 j = 0; j < 2; ++j) {
      UINT8 field = rec.ClockGroupDelay[j];
      if ((subMask >> j) & 1) {
        field = WrapClock(field, change);
        if (save) rec.ClockGroupDelay[j] = field;
        for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
          if ((rec.RankPresentMask >> r) & 1) {
            ShiftRankDataTimings(ctx, channel, r, in.LaneGroupMap[j], delta, save);
          }
        }
      }
      image = GroupDelayField(j).Put(image, field);
    }
  } else {
    // Under this policy rank 0 moves along, with its data delays, whenever rank 1 is named: a mask
    // of 0x2 acts as 0x3.
    if ((ctx->Inputs.Config.PolicyFlags & kPolicyNoRank1Clock) != 0 && (rankMask & 0x2) != 0) {
      rankMask |= 0x1;
    }
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      UINT8 field = rec.ClockGroupDelay[r];
      if ((rankMask >> r) & 1) {
        field = WrapClock(field, change);
        if (save) rec.ClockGroupDelay[r] = field;
        ShiftRankDataTimings(ctx, channel, r, kAllLanes, delta, save);
      }
      image = GroupDelayField(r).Put(image, field);
    }
  }
  WriteMcReg32(ctx, CmdIoReg(kMcClockRankDelays, channel), image);
}

// Ranks outside rankMask keep their stored delay in the image. Both record rows are saved
// together, since the LPDDR3 register below takes its stored delays from row 1 and the common
// register from row 0.
void SetControl(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT32 v, UINT8 save) {
  ChannelOutputRecord& rec = ChannelRecord(ctx, channel);
  UINT32 image = 0;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    UINT32 field = rec.ControlGroupDelay[0][r];
    if ((rankMask >> r) & 1) {
      field = v;
      if (save) {
        rec.ControlGroupDelay[0][r] = static_cast<UINT8>(v);
        rec.ControlGroupDelay[1][r] = static_cast<UINT8>(v);
      }
    }
    image = GroupDelayField(r).Put(image, field);
  }
  if (IsLpddr3(ctx) && ctx->Outputs.HighRateFlag != 0) {
    image = GroupDelayField(2).Put(image, rec.ControlGroupDelay[0][0]);
  }
  WriteMcReg32(ctx, CmdIoReg(kMcControlRankDelays, channel), image);
  if (!IsLpddr3(ctx)) return;
  // Field k follows rank 0 or rank 1 as the channel's nibble of the rank map names it.
  // A rank that is not being moved keeps its stored delay, also in a write that does
  // not save (a probe of one rank must not move the other rank's control fields).
  const UINT8 map = static_cast<UINT8>(PolicyCopy8(ctx, kConfigLpddrRankMap) >> (4 * channel));
  UINT32 fields[4];
  for (UINT8 k = 0; k < 4; ++k) {
    const UINT8 i = (map >> k) & 1;
    fields[k] = ((rankMask >> i) & 1) != 0 ? v : rec.ControlGroupDelay[1][i];
  }
  // Fields 2 and 3 share one delay, their mean rounded down: 40 and 45 give 42 in field 2, while
  // field 3 is written as zero.
  fields[2] = (fields[2] + fields[3]) / 2;
  fields[3] = 0;
  UINT32 lp = 0;
  for (UINT8 k = 0; k < 4; ++k) lp = GroupDelayField(k).Put(lp, fields[k]);
  WriteMcReg32(ctx, CmdIoReg(kMcLpddrControlDelays, channel), lp);
}

void StorePair(ChannelOutputRecord& rec, unsigned slot, UINT32 v, UINT8 save) {
  if (!save) return;
  rec.CommandDelays[slot] = static_cast<INT32>(v);
  rec.CommandDelays[slot + 1] = static_cast<INT32>(v);
}

}  // namespace

void EFIAPI SetCommandGroupTiming(MemoryInitContext* ctx, UINT8 channel, UINT8 group,
                                  UINT8 rankMask, UINT8 subMask, INT32 value, UINT8 save) {
  if (channel >= kChannelCount) return;
  ChannelOutputRecord& rec = ChannelRecord(ctx, channel);
  const UINT32 v = static_cast<UINT32>(ClampInt(value, 0, static_cast<INT32>(kGroupDelayMax)));
  switch (group) {
    case ClockGroup:
      MoveClock(ctx, channel, rankMask, subMask, value, save);
      break;
    case CommandGroupA:
      WriteMcReg32(ctx, CmdIoReg(kMcCommandGroupADelays, channel), BothFields(v));
      StorePair(rec, kCommandDelayGroupA, v, save);
      break;
    case CommandGroupB:
      // LPDDR3 lets the two halves differ: bit 0 of subMask selects slot 2 and bit 1 slot 3. A
      // half left out is written again with its stored delay.
      if (IsLpddr3(ctx)) {
        const UINT32 halfA = (subMask & 1) ? v : static_cast<UINT32>(rec.CommandDelays[2]);
        const UINT32 halfB = (subMask & 2) ? v : static_cast<UINT32>(rec.CommandDelays[3]);
        if (save) {
          rec.CommandDelays[2] = static_cast<INT32>(halfA);
          rec.CommandDelays[3] = static_cast<INT32>(halfB);
        }
        WriteMcReg32(ctx, CmdIoReg(kMcCommandGroupBDelays, channel),
                     GroupDelayField(0).Put(GroupDelayField(1).Put(0, halfB), halfA));
        break;
      }
      // Outside LPDDR3, group B also sets the register and slots of group C, so a separate group C
      // delay must be programmed after group B or it is overwritten.
      WriteMcReg32(ctx, CmdIoReg(kMcCommandDelayB, channel), BothFields(v));
      StorePair(rec, kCommandDelayGroupC, v, save);
      WriteMcReg32(ctx, CmdIoReg(kMcCommandGroupBDelays, channel), BothFields(v));
      StorePair(rec, kCommandDelayGroupB, v, save);
      break;
    case CommandGroupC:
      WriteMcReg32(ctx, CmdIoReg(kMcCommandDelayB, channel), BothFields(v));
      StorePair(rec, kCommandDelayGroupC, v, save);
      break;
    case ControlGroup:
      SetControl(ctx, channel, rankMask, v, save);
      break;
    default:
      break;
  }
}

// Each delay is limited to 0..511 instead of wrapping as the clock does: 505 with delta 10 becomes
// 511. The sum starts from the record, so repeated calls without save do not add up, and a delta
// of 0 writes the stored delays back.
void ShiftRankDataTimings(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT16 byteMask,
                          INT8 delta, UINT8 save) {
  if (channel >= kChannelCount || rank >= kRanksPerChannel) return;
  ChannelOutputRecord& rec = ChannelRecord(ctx, channel);
  const INT32 max = static_cast<INT32>(kDataDelayMax);
  for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
    if (((byteMask >> b) & 1) == 0) continue;
    const UINT16 re = static_cast<UINT16>(
        ClampInt(static_cast<INT32>(rec.ReceiveEnableDelay[rank][b]) + delta, 0, max));
    WriteRxRankRegisterAndUpdate(ctx, channel, rank, b, RxFieldReceiveEnable, re);
    const UINT32 dq = static_cast<UINT32>(ClampInt(rec.WriteDqDelay[rank][b] + delta, 0, max));
    const UINT32 dqs = static_cast<UINT32>(ClampInt(rec.WriteDqsDelay[rank][b] + delta, 0, max));
    // The image starts from zero, so the rank field must be filled in from the record or this
    // write would clear it.
    const UINT32 whole = kTxWholeRankField.Put(kTxWholeDqs.Put(kTxWholeDq.Put(0, dq), dqs),
                                               rec.WriteRankField[rank][b]);
    WriteTxRankRegisterAndUpdate(ctx, channel, rank, b, TxFieldWholeRegister, whole);
    if (save) {
      rec.ReceiveEnableDelay[rank][b] = re;
      rec.WriteDqDelay[rank][b] = static_cast<UINT16>(dq);
      rec.WriteDqsDelay[rank][b] = static_cast<UINT16>(dqs);
    }
  }
}

void GetCommandTimingMax(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT32,
                         UINT16* maximum) {
  if (channel >= kChannelCount) return;
  const ChannelOutputRecord& rec = ChannelRecord(ctx, channel);
  INT32 m = rec.CommandDelays[0];
  auto take = [&m](INT32 v) { m = v > m ? v : m; };
  take(rec.CommandDelays[2]);
  // The halves of group B may differ on LPDDR3, so both are compared there. Elsewhere StorePair
  // saves equal values in a pair, and one slot of each is enough. These slots count whatever
  // rankMask says; the mask narrows only the control delays.
  if (IsLpddr3(ctx)) {
    take(rec.CommandDelays[3]);
    take(rec.CommandDelays[5]);
  } else {
    take(rec.CommandDelays[4]);
  }
  const UINT8 ranks = rankMask & rec.RankPresentMask;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (((ranks >> r) & 1) == 0) continue;
    take(rec.ControlGroupDelay[0][r]);
    take(rec.ControlGroupDelay[1][r]);
  }
  if (maximum != nullptr) *maximum = static_cast<UINT16>(m);
}

// Only present ranks named in rankMask count. With none, the result is a minimum of 511 and a
// maximum of 0, which a caller can recognise by their order. A channel out of range leaves both
// outputs untouched, and either pointer may be null.
void GetRankDataTimingRange(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT16* minimum,
                            UINT16* maximum) {
  if (channel >= kChannelCount) return;
  const ChannelOutputRecord& rec = ChannelRecord(ctx, channel);
  UINT16 lo = kDataDelayMax, hi = 0;
  const UINT8 ranks = rankMask & rec.RankPresentMask;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (((ranks >> r) & 1) == 0) continue;
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      const UINT16 delays[3] = {rec.WriteDqDelay[r][b], rec.WriteDqsDelay[r][b],
                                rec.ReceiveEnableDelay[r][b]};
      for (UINT16 d : delays) {
        lo = d < lo ? d : lo;
        hi = d > hi ? d : hi;
      }
    }
  }
  if (minimum != nullptr) *minimum = lo;
  if (maximum != nullptr) *maximum = hi;
}

// Returns the caller's own slot when no other slot is populated, so callers must compare the
// result with their own slot. A mask holding rank 0 or 1 counts as slot 0: rankMask 0x1 with
// present ranks 0x5 gives slot 1.
UINT8 FindOtherDimm(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask) {
  const UINT8 own = (rankMask & 0x3) != 0 ? 0 : 1;
  if (channel >= kChannelCount) return own;
  const UINT8 present = ChannelRecord(ctx, channel).RankPresentMask;
  for (UINT8 d = 0; d < kDimmsPerChannel; ++d) {
    // A slot counts when any of its ranks is present: a single-rank module in slot 1
    // has rank 2 only.
    if (d != own && ((present >> (2 * d)) & 0x3) != 0) return d;
  }
  return own;
}
