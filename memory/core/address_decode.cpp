/*
 * Turns the detected DIMM population into register values that tell the memory controller how to
 * schedule requests and how to route an address to a channel, DIMM and rank. The inputs are the
 * channel and DIMM records in ctx->Outputs, so memory type, status, capacity, ranks and widths
 * must be final before these functions run. The channel decode compares the two channel sums, and
 * the DIMM decode does the same with the two slots of one channel. Two results go back into the
 * context for later readers: the DecodeRole of both channels and, where stacking is impossible, a
 * cleared feature flag.
 */
#include "memory/core/address_decode.h"

#include "memory/core/config_copy_fields.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"

namespace {

// ---- values written to the scheduler and decode registers (memory/core/mc_regs.h) ----
constexpr UINT32 kSchedulerPolicyAValue = 0x13;
constexpr UINT32 kSchedulerPolicyBSet = (1u << 10) | (1u << 13);
constexpr UINT32 kSchedulerEarlySteppingFix = 0x10;
constexpr UINT32 kSchedulerBit12 = 1u << 12;
constexpr UINT32 kSchedulerLowPowerQueue = 0x400000;
constexpr UINT32 kSchedulerQueueDepthsLow = 0x383F2838, kSchedulerQueueDepthsHigh = 0x00401010;
constexpr UINT32 kSchedulerWeightsLow = 0xA0B401C2, kSchedulerWeightsHigh = 0x000F0B05;
constexpr UINT32 kSchedulerStarvationValue = 4;
constexpr UINT32 kSchedulerAgingValue = 0x00600040;
// Per-channel scheduler configuration, MC 0x401C+0x400*ch.
constexpr UINT32 kChannelSchedulerBase = 0x38;
constexpr UINT32 kChannelSchedulerLpddrBase = 0x3C;
constexpr UINT32 kChannelSchedulerFixedBits = 0x4800u << 12;  // bits 23 and 26
// DDR4 bank map, MC 0x4980+8*ch (64-bit).
constexpr UINT32 kBankMapLow = 0x76543210, kBankMapHigh16Banks = 0xFEDCBA98;
constexpr UINT32 kBanksFull = 16;
// Not on DDR3: per-channel DIMM width map MC 0x4210+0x400*ch.
constexpr UINT32 kDimmWidthMapDdr4 = 0x01200D00, kDimmWidthMapLpddr3 = 0x00200D00;

constexpr UINT32 kSizeMbPerGb = 10;  // MB >> 10 = GB

bool ChannelPresent(const MemoryInitContext* ctx, UINT32 ch) {
  return ctx->Outputs.Controller.Channels[ch].Status == StatusPresent;
}

// A rejected DIMM can still hold its capacity in the record, so the status decides whether it
// counts.
UINT32 DimmCapacityMb(const MemoryInitContext* ctx, UINT32 ch, UINT32 d) {
  const DimmOutputRecord& dimm = ctx->Outputs.Controller.Channels[ch].Dimms[d];
  return dimm.Status == StatusPresent ? static_cast<UINT32>(dimm.CapacityMb) : 0;
}

// The low 12-bit group of MC 0x500C for one DIMM slot.
UINT32 DimmSizeFields(const MemoryInitContext* ctx, UINT32 ch, UINT32 d) {
  const DimmOutputRecord& dimm = ctx->Outputs.Controller.Channels[ch].Dimms[d];
  // An all-zero group stands for an empty slot; a present DIMM without ranks is treated the same
  // way.
  if (dimm.Status != StatusPresent || dimm.Ranks == 0) return 0;
  // The shift rounds down to whole gigabytes: 8192 MB gives 8, 512 MB gives 0. The cap that
  // follows keeps a large size from running into the width code above it.
  UINT32 sizeGb = static_cast<UINT32>(dimm.CapacityMb) >> kSizeMbPerGb;
  if (sizeGb > kDimmSizeGbMax) sizeGb = kDimmSizeGbMax;
  UINT32 fields = sizeGb | DimmWidthCode(dimm.DeviceWidth) << kDimmWidthCodeShift;
  if (dimm.Ranks >= 2) fields |= kDimmTwoRanks;
  if (ctx->Outputs.MemoryType == Ddr3 && dimm.DensityCode == 5) fields |= kDimmDdr3Density5;
  return fields;
}

// Clearing the lowest set bit leaves zero for a power of two: 8192 & 8191 is 0, while 12288 &
// 12287 is 8192. Zero has to be excluded separately, as it would pass the same test.
bool IsPowerOfTwo(UINT32 x) {
  return x != 0 && (x & (x - 1)) == 0;
}

}  // namespace

UINT32 DimmWidthCode(UINT32 deviceWidth) {
  switch (deviceWidth) {
    case 16:
      return kDimmWidthCodeX16;
    case 32:
    case 64:
      return kDimmWidthCodeX32;
    default:
      return kDimmWidthCodeX8;
  }
}

UINT32 ChannelSizeMb(const MemoryInitContext* ctx, UINT32 channel) {
  if (!ChannelPresent(ctx, channel)) return 0;
  UINT32 size = 0;
  for (UINT32 d = 0; d < kDimmsPerChannel; ++d) size += DimmCapacityMb(ctx, channel, d);
  return size;
}

void ConfigureScheduler(MemoryInitContext* ctx) {
  const UINT32 type = ctx->Outputs.MemoryType;
  AndThenOrMcReg32(ctx, kMcPassControl, ~kPassControlSchedulerBits, 0);
  AndThenOrMcReg32(ctx, kMcSchedulerPolicyA, ~kSchedulerPolicyAFieldMask, kSchedulerPolicyAValue);
  AndThenOrMcReg32(ctx, kMcSchedulerPolicyB, ~0u, kSchedulerPolicyBSet);

  UINT32 control = 0;
  if (ListedProcessorNumber(ctx->Inputs.ProcessorId) == 1 && ctx->Inputs.SteppingCode <= 1) {
    control = kSchedulerEarlySteppingFix;
  }
  // Bit 12 starts out set for all types, and each type has its own condition that takes it away
  // again. For LPDDR3 that is HighRateFlag, which SetEccAndCarveOutOutputs must have worked out
  // beforehand.
  control |= kSchedulerBit12;
  if (type == Lpddr3) {
    control |= kSchedulerLowPowerQueue;
    if (ctx->Outputs.HighRateFlag) control &= ~kSchedulerBit12;
  } else if (type == Ddr3) {
    if (ctx->Inputs.FixedOptionA) control &= ~kSchedulerBit12;
  } else if (type == Ddr4) {
    if (PolicyFlags(ctx) & kPolicyDdr4SchedulerOption) control |= kSchedulerLowPowerQueue;
    if (ctx->Inputs.FixedOptionB) control &= ~kSchedulerBit12;
  }
  // This replaces the whole register. ConfigureRowHammerMitigation later adds a bit to it by read
  // and write, so running this function after that one would drop the bit.
  WriteMcReg32(ctx, McBroadcast(kMcSchedulerControl), control);
  WriteMcReg64(ctx, kMcSchedulerQueueDepths, kSchedulerQueueDepthsLow, kSchedulerQueueDepthsHigh);
  WriteMcReg64(ctx, kMcSchedulerWeights, kSchedulerWeightsLow, kSchedulerWeightsHigh);
  WriteMcReg32(ctx, kMcSchedulerStarvation, kSchedulerStarvationValue);
  WriteMcReg32(ctx, kMcSchedulerAging, kSchedulerAgingValue);

  // The fewest banks of any DIMM seen so far; channel 1 also sees channel 0's DIMMs.
  UINT32 minBanks = kBanksFull;
  // The pass index matters in two-pass mode alone; a run with a single pass leaves the first-pass
  // bit clear.
  const bool firstOfTwoPasses =
      ctx->Inputs.Config.PassMode == TwoPasses && ctx->RegisterShadowPtr->PassIndex == 0;
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    const ChannelOutputRecord& rec = ctx->Outputs.Controller.Channels[ch];
    UINT32 v = (type == Lpddr3 ? kChannelSchedulerLpddrBase : kChannelSchedulerBase) | type;
    for (UINT32 d = 0; d < kDimmsPerChannel; ++d) {
      // The mask has two bits per DIMM, so DIMM 0 is tested at bit 0 and DIMM 1 at bit 2. A mask
      // of 0x5 means one rank in both slots.
      if ((rec.RankPresentMask & (1u << (2 * d))) == 0) continue;
      const DimmOutputRecord& dimm = rec.Dimms[d];
      if (dimm.AddressMirror) v |= 1u << (kChannelSchedulerMirrorShift + d);
      if (dimm.DeviceWidth == 8) v |= 1u << (kChannelSchedulerX8Shift + d);
      const UINT32 banks = static_cast<UINT32>(dimm.BanksPerGroup) * dimm.BankGroups;
      if (banks < minBanks) minBanks = banks;
    }
    UINT32 groups;
    if (type == Ddr4) {
      groups = 4;
    } else if (type == Lpddr3) {
      groups = 2;
    } else {
      // DDR3 changes at 1867: a rate of 1600 gives one group, 1867 and above give two.
      groups = ctx->Outputs.DataRate < 1867 ? 1 : 2;
    }
    v = (v & ~kChannelSchedulerGroupMask) | groups << kChannelSchedulerGroupShift;
    v = (v & ~kChannelSchedulerClearBits) | kChannelSchedulerFixedBits;
    if (firstOfTwoPasses) v |= kChannelSchedulerFirstOfTwoPasses;
    WriteMcReg32(ctx, kMcChannelScheduler + kMcChannelStride * ch, v);
    if (type == Ddr4) {
      // A DIMM with 4 banks in each of 2 groups brings minBanks to 8, so the high word repeats the
      // low one and the map names no bank above 7. With 16 banks the high word continues with
      // banks 8 to 15.
      WriteMcReg64(ctx, kMcBankMap + kBankMapStride * ch, kBankMapLow,
                   minBanks == kBanksFull ? kBankMapHigh16Banks : kBankMapLow);
    }
  }
}

// Role 0 goes to the larger channel and role 1 to the other; equal sizes leave channel 0 in front.
// With 4096 MB and 8192 MB, channel 1 gets role 0 and the register receives 4096 as the smaller
// size.
void ProgramChannelDecode(MemoryInitContext* ctx) {
  const UINT32 size0 = ChannelSizeMb(ctx, 0);
  const UINT32 size1 = ChannelSizeMb(ctx, 1);
  ChannelOutputRecord* channels = ctx->Outputs.Controller.Channels;
  UINT32 decode = ctx->Outputs.MemoryType & kChannelDecodeTypeMask;
  UINT32 smaller;
  if (size1 > size0) {
    decode |= kChannelDecodeChannel1Larger;
    channels[0].DecodeRole = 1;
    channels[1].DecodeRole = 0;
    smaller = size0;
  } else {
    channels[0].DecodeRole = 0;
    channels[1].DecodeRole = 1;
    smaller = size1;
  }
  decode |= (smaller & kChannelDecodeSmallerSizeMbMask) << kChannelDecodeSmallerSizeShift;

  const UINT32 features = FeatureFlags(ctx);
  UINT32 hash = 0;
  if (features & kFeatureChannelHash) {
    UINT32 lowBit = ConfigByte(ctx, kConfigHashLowestBit);
    UINT32 mask = ReadConfigField(ctx, kConfigHashMask, 2);
    // Both settings come from the configuration and are capped to their field limits, so an
    // oversized value can't spill into neighbouring bits.
    if (lowBit > kChannelHashLowBitMax) lowBit = kChannelHashLowBitMax;
    if (mask > kChannelHashMaskMax) mask = kChannelHashMaskMax;
    hash = kChannelHashEnable | lowBit << kChannelHashLowBitShift | mask << kChannelHashMaskShift;
  }
  if (features & kFeatureStackedChannels) {
    // The stacked split point is a power of two of lines, so stacking is only
    // exact for two equal channels of a power-of-two size of at least 1 GB; any
    // other population decodes interleaved and stacking stays off for the run.
    if (size0 == size1 && IsPowerOfTwo(size0) && size0 >= (1u << kSizeMbPerGb)) {
      decode |= kChannelDecodeStacked | ((GetBitLength(size0) - 3u) & 7u)
                                            << kChannelDecodeStackedSizeShift;
      // Stacking needs the enable bit even when the hash feature is off; low bit and mask then
      // stay zero.
      hash |= kChannelHashEnable;
    } else {
      // Cleared in the stored flags, not just in the local copy, so that later readers of the
      // configuration see the layout that was really programmed.
      WriteConfigField(ctx, kPolicyFeatureFlags, 4, features & ~kFeatureStackedChannels);
    }
  }
  WriteMcReg32(ctx, kMcChannelHash, hash);
  WriteMcReg32(ctx, kMcChannelDecode, decode);
}

void ProgramDimmDecode(MemoryInitContext* ctx, UINT32 channel) {
  // Slot A is the larger DIMM, and a tie stays with DIMM 0. With 4096 MB in DIMM 0 and 8192 MB in
  // DIMM 1, the low group describes DIMM 1, the high group DIMM 0, and the control word says that
  // they are swapped.
  const UINT32 slotA = DimmCapacityMb(ctx, channel, 1) > DimmCapacityMb(ctx, channel, 0) ? 1 : 0;
  const UINT32 sizes = DimmSizeFields(ctx, channel, slotA) | DimmSizeFields(ctx, channel, 1 - slotA)
                                                                 << kDimmSizesBShift;
  const UINT32 features = FeatureFlags(ctx);
  UINT32 control = slotA ? kDimmDecodeDimm1Larger : 0;
  if (features & kFeatureRankInterleave) control |= kDimmDecodeRankInterleave;
  if (features & kFeatureRankXorMaps) control |= kDimmDecodeXorMaps;
  if (ctx->Outputs.EccEnabled) {
    control |= kDimmDecodeEcc;
    // 96 ticks at 24 MHz are 4 microseconds. The wait has to stay ahead of both register writes
    // below.
    WaitTimerTicks(ctx, kEccDecodeSettleTicks);
  }
  WriteMcReg32(ctx, kMcDimmSizes + 4 * channel, sizes);
  WriteMcReg32(ctx, kMcDimmDecodeControl + 4 * channel, control);

  const UINT32 type = ctx->Outputs.MemoryType;
  if (type == Ddr3) return;
  UINT32 widths = 0;
  for (UINT32 d = 0; d < kDimmsPerChannel; ++d) {
    const UINT32 code = (DimmSizeFields(ctx, channel, d) >> kDimmWidthCodeShift) & 3u;
    // The 2-bit code is written twice into the DIMM's 4-bit group: x16 has code 1, which gives 0x5
    // for DIMM 0 and 0x50 for DIMM 1. Groups follow the physical slot here, not the larger-first
    // order used for the sizes.
    widths |= (code | code << 2) << (4 * d);
  }
  WriteMcReg32(ctx, kMcDimmWidthMap + kMcChannelStride * channel,
               (type == Ddr4 ? kDimmWidthMapDdr4 : kDimmWidthMapLpddr3) | widths);
}
