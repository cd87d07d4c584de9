/*
 * Sizes the installed memory and places the memory regions in whole megabytes, working downwards
 * from the top of low memory, then writes the result to the host bridge and the secondary MMIO
 * window. ProgramMemoryMap drives this: ComputeMemorySize refreshes the channel sizes and the
 * total, the layout is built in a local MemoryMapInfo, and that copy is stored in the outputs
 * before ProgramMemoryMapRegisters turns it into register values. The DIMM records, stolen sizes
 * and carve-out settings must already be in the outputs. IsAddressOutsideDram answers from the
 * stored map, so it depends on an earlier successful layout.
 */
#include "memory/core/memory_map.h"

#include "memory/core/policy_copy.h"

#include "memory/core/mem_utils.h"
#include "memory/core/platform_callbacks.h"

namespace {

constexpr UINT32 kHostBridgeBus = 0, kHostBridgeDevice = 0, kHostBridgeFunction = 0;
constexpr UINT32 kGttSizeFieldMax = 3;
constexpr UINT32 kStolenCodeMax = 0xFF;
constexpr UINT32 kStolenCodeUnitMb = 32;
constexpr UINT32 kStolenSmallUnitMb = 4;
constexpr UINT32 kStolenSmallCodeBase = 0xEF;
constexpr UINT32 kStolenSmallLimitMb = 64;
constexpr UINT32 kCarveOutRangeLimitShift = 13;
constexpr UINT32 kCarveOutRangeLimitMask = 0xFFFF0000;
constexpr UINT32 kCarveOutRangeBaseShift = 3;
// A base in MB shifted left by 14 loses bit 18, which would land on bit 32; that bit is therefore
// written separately through kCarveOutBaseHighShift.
constexpr UINT32 kCarveOutBaseShift = 14;
constexpr UINT32 kCarveOutBaseHighShift = 18;

UINT32 HostBridgeAddress(MemoryInitContext* ctx, UINT32 pciExpressBase, UINT32 reg) {
  return pciExpressBase + Callbacks(ctx).GetPciExpressOffset(kHostBridgeBus, kHostBridgeDevice,
                                                             kHostBridgeFunction, reg);
}

void WriteHb32(MemoryInitContext* ctx, UINT32 pciExpressBase, UINT32 reg, UINT32 value) {
  Callbacks(ctx).MmioWrite32(HostBridgeAddress(ctx, pciExpressBase, reg), value);
}

// Two separate 32-bit writes, low half first, so the register pair briefly holds a mix of old and
// new values.
void WriteHb64(MemoryInitContext* ctx, UINT32 pciExpressBase, UINT32 reg, UINT64 value) {
  WriteHb32(ctx, pciExpressBase, reg, static_cast<UINT32>(value));
  WriteHb32(ctx, pciExpressBase, reg + 4, static_cast<UINT32>(value >> 32));
}

// Goes through a 64-bit shift because 4096 MB and more no longer fit 32 bits as a byte address.
UINT64 MbToBytes(MemoryInitContext* ctx, UINT32 mb) {
  return CbLShiftU64(ctx, mb, kMbShift);
}

// Rounds down to a multiple of `size`; a size of 0 leaves the value as it is.
UINT32 AlignDown(UINT32 value, UINT32 size) {
  return size == 0 ? value : value - value % size;
}

// Packs end and base in 8 MB units, the end in the upper 16 bits and the base in the lower ones.
// Base 1024 with size 64 ends at 1088, giving 136 and 128, so 0x00880080.
UINT32 CarveOutRangeValue(UINT32 baseMb, UINT32 sizeMb) {
  return (((baseMb + sizeMb) << kCarveOutRangeLimitShift) & kCarveOutRangeLimitMask) |
         (baseMb >> kCarveOutRangeBaseShift);
}

}  // namespace

UINT32 ReadFeatureFlags(const MemoryInitContext* ctx) {
  return PolicyCopy32(ctx, kPolicyFeatureFlags);
}

UINT32 HostBridgeRead32(MemoryInitContext* ctx, UINT32 reg) {
  return Callbacks(ctx).MmioRead32(HostBridgeAddress(ctx, ctx->Inputs.PciExpressBase, reg));
}

void HostBridgeWrite32(MemoryInitContext* ctx, UINT32 reg, UINT32 value) {
  WriteHb32(ctx, ctx->Inputs.PciExpressBase, reg, value);
}

UINT64 HostBridgeRead64(MemoryInitContext* ctx, UINT32 reg) {
  const UINT32 low = HostBridgeRead32(ctx, reg);
  return low | (static_cast<UINT64>(HostBridgeRead32(ctx, reg + 4)) << 32);
}

void HostBridgeWrite64(MemoryInitContext* ctx, UINT32 reg, UINT64 value) {
  WriteHb64(ctx, ctx->Inputs.PciExpressBase, reg, value);
}

UINT32 GraphicsStolenSizeCode(UINT32 stolenMb) {
  UINT32 code;
  if (stolenMb == 0 || stolenMb == kStolenCodeUnitMb || stolenMb >= kStolenSmallLimitMb) {
    code = stolenMb / kStolenCodeUnitMb;
  } else {
    // Sizes below 64 MB other than 0 and 32 use a second code range in 4 MB steps: 4 MB gives 0xF0
    // and 60 MB gives 0xFE, whereas 32 MB gives 1 and 64 MB gives 2.
    code = stolenMb / kStolenSmallUnitMb + kStolenSmallCodeBase;
  }
  return code > kStolenCodeMax ? kStolenCodeMax : code;
}

void ComputeMemorySize(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  const UINT32 limitMb = out.ChannelSizeLimitMb;
  UINT32 totalMb = 0;
  for (unsigned ch = 0; ch < kChannelCount; ++ch) {
    ChannelOutputRecord& channel = out.Controller.Channels[ch];
    UINT32 sizeMb = 0;
    if (channel.Status == StatusPresent) {
      for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
        if (channel.Dimms[d].Status == StatusPresent) sizeMb += channel.Dimms[d].CapacityMb;
      }
      // Dividing before multiplying keeps the product small, and the remainder is scaled apart:
      // 16384 becomes 12288, and 6 becomes 3 + 1 = 4. The channel limit applies to the scaled
      // size.
      if (out.ThreeQuarterDensity) sizeMb = sizeMb / 4 * 3 + (sizeMb % 4) * 3 / 4;
      if (sizeMb > limitMb) sizeMb = limitMb;
    }
    channel.SizeMb = sizeMb;
    totalMb += sizeMb;
  }
  out.MemoryMap.TotalMb = totalMb;
}

StepStatus ProgramMemoryMap(MemoryInitContext* ctx) {
  const MemoryInputs& in = ctx->Inputs;
  MemoryOutputs& out = ctx->Outputs;
  // The layout is worked out on a copy, so the StepFailed return below leaves the stored map as it
  // was apart from TotalMb, which ComputeMemorySize has already updated.
  MemoryMapInfo map = out.MemoryMap;
  const UINT32 features = ReadFeatureFlags(ctx);
  const bool reclaim = (features & kFeatureReclaimBelow4G) != 0;
  const UINT32 smramSizeMb = in.SmramSizeMb;
  const UINT32 reservedMb = in.ReservedRangeMb;
  const UINT32 requestMb = in.RegionRequestMb;

  // 1-3: usable memory, the MMIO hole and what sits directly below the top of low memory.
  ComputeMemorySize(ctx);
  map.TotalMb = out.MemoryMap.TotalMb;
  map.UsableMb = map.TotalMb - in.MgmtReservedMb;
  UINT32 holeMb = in.MmioSizeMb;
  if (reclaim && map.TotalMb <= kFourGbInMb) {
    // Widens the hole so that at most half of the installed memory stays below it: with 4096 MB
    // installed the hole is at least 2048 MB, and the other half has to be reached through the
    // remap window.
    const UINT32 halfHole = kFourGbInMb - map.TotalMb / 2;
    if (halfHole > holeMb) holeMb = halfHole;
  }
  map.TopOfLowMemoryMb = kFourGbInMb - holeMb;
  if (map.UsableMb < map.TopOfLowMemoryMb) map.TopOfLowMemoryMb = map.UsableMb;
  map.GraphicsBaseMb = map.TopOfLowMemoryMb - out.GraphicsStolenMb;
  map.GttBaseMb = map.GraphicsBaseMb - out.GttStolenMb;

  // 4: graphics control from its current low half.
  const UINT32 gttMb = out.GttStolenMb;
  UINT32 control = HostBridgeRead32(ctx, kHostBridgeGraphicsControlReg) & 0xFFFF;
  control &= ~(kGraphicsControlBit2 | kGraphicsControlGttMask | kGraphicsControlStolenMask);
  if (gttMb != 0) {
    // The field is the base-2 logarithm of the size: 2 MB gives 1, 4 MB gives 2, and 8 MB gives 3,
    // which is also the cap.
    UINT32 gttField = GetBitLength(gttMb) - 1u;
    if (gttField > kGttSizeFieldMax) gttField = kGttSizeFieldMax;
    control |= gttField << kGraphicsControlGttShift;
  }
  control |= GraphicsStolenSizeCode(out.GraphicsStolenMb) << kGraphicsControlStolenShift;
  map.GraphicsControl = control;

  // 5-9: SMRAM, requested regions and the reserved range below it.
  map.SmramBaseMb = map.GttBaseMb - smramSizeMb;
  map.RegionRequestMb = requestMb;
  UINT32 topMb = map.SmramBaseMb - requestMb;
  UINT32 slackMb = 0;
  if (reservedMb != 0) {
    topMb -= reservedMb;
    if (reservedMb >= 32) {
      // Lowers the reserved range to a 128 MB boundary. With SMRAM at 2000, no requested region
      // and 64 MB reserved, topMb is 1936, the slack 16 and the final base 1920; SMRAM then drops
      // to 1984 to close the gap.
      slackMb = topMb % kReservedRangeAlignMb;
      topMb -= slackMb;
    } else if (reservedMb == 1) {
      // Adds a wrapped negative number, moving the range down by the same amount that SMRAM is
      // about to be aligned down below.
      topMb += AlignDown(map.SmramBaseMb, smramSizeMb) - map.SmramBaseMb;
    } else {
      return StepFailed;  // 2-31 MB cannot be placed
    }
    map.ReservedRangeBaseMb = topMb;
  }
  map.SmramBaseMb -= slackMb;
  UINT32 shiftMb = 0;  // modulo 2^32: a move down is a wrapped negative value
  if (smramSizeMb != 0 && map.SmramBaseMb % smramSizeMb != 0) {
    UINT32 aligned = AlignDown(map.SmramBaseMb, smramSizeMb);
    // Rounds up instead of down here, since the reserved range is already fixed below and lowering
    // SMRAM would run into it or the requested region.
    if (reservedMb > 1) aligned += smramSizeMb;
    shiftMb = aligned - map.SmramBaseMb;
    map.SmramBaseMb = aligned;
  }
  // The regions stacked above SMRAM move by the same net amount to stay adjacent to it. All of
  // these sums rely on unsigned wrap-around.
  const UINT32 moveMb = shiftMb - slackMb;
  map.GttBaseMb += moveMb;
  map.GraphicsBaseMb += moveMb;
  map.TopOfLowMemoryMb += moveMb;
  if (reservedMb == 0) topMb = map.SmramBaseMb - requestMb;

  // 10: the memory hidden by the hole, remapped above 4 GB.
  if ((features & kFeatureRemap) && map.UsableMb > map.TopOfLowMemoryMb) {
    map.RemapEnable = 1;
    map.RemapBaseMb = map.UsableMb > kFourGbInMb ? map.UsableMb : kFourGbInMb;
    const UINT32 lowPart = map.UsableMb < kFourGbInMb ? map.UsableMb : kFourGbInMb;
    // Adds the memory hidden between the top of low memory and 4 GB. With 8192 MB usable and a low
    // top of 2032, the window starts at 8192 and ends at 8192 + 4096 - 2032 = 10256; the limit is
    // the last MB inside, 10255.
    map.TopOfUpperMemoryMb = map.RemapBaseMb + lowPart - map.TopOfLowMemoryMb;
    map.RemapLimitMb = map.TopOfUpperMemoryMb - 1;
  } else {
    map.RemapEnable = 0;
    map.TopOfUpperMemoryMb = map.UsableMb;
  }

  // 11: the protected carve-outs.
  if (out.CarveOutEnable) {
    UINT32 startMb = topMb;
    // With reclaim the carve-outs go to the top of upper memory, or to the top of usable memory
    // when more than 4 GB is installed; otherwise they sit below the low regions.
    if (reclaim) startMb = map.TotalMb <= kFourGbInMb ? map.TopOfUpperMemoryMb : map.UsableMb;
    map.CarveOut1SizeMb = out.CarveOut1Size * kCarveOutUnitMb;
    map.CarveOut1BaseMb = AlignDown(startMb - map.CarveOut1SizeMb, kCarveOutAlignMb);
    map.CarveOut2SizeMb = out.CarveOut2Size * kCarveOutUnitMb;
    // Leaves a 64 MB gap between the two ranges. From a start of 1920 with sizes 64 and 32, the
    // first base is 1856 and the second is 1856 - 32 - 64 = 1760.
    map.CarveOut2BaseMb = map.CarveOut1BaseMb - map.CarveOut2SizeMb - kCarveOutAlignMb;
    if (!reclaim) topMb = map.CarveOut2BaseMb;
  }

  // 12-13.
  map.RegionTopAddress = topMb << kMbShift;
  map.MgmtBaseMb = map.UsableMb;
  map.MgmtSizeMb = in.MgmtReservedMb;
  out.MemoryMap = map;
  ProgramMemoryMapRegisters(ctx, in.PciExpressBase, in.SecondaryMmioBase, map);
  return StepSuccess;
}

void ProgramMemoryMapRegisters(MemoryInitContext* ctx, UINT32 pciExpressBase,
                               UINT32 secondaryMmioBase, const MemoryMapInfo& map) {
  const UINT32 hb = pciExpressBase;
  WriteHb64(ctx, hb, kHbTopOfMemory, MbToBytes(ctx, map.TotalMb));
  // Needs a value below 4096 MB, because the 32-bit shift would turn 4096 into 0.
  WriteHb32(ctx, hb, kHbTopOfLowMemory, map.TopOfLowMemoryMb << kMbShift);
  WriteHb64(ctx, hb, kHbTopOfUpperMemory, MbToBytes(ctx, map.TopOfUpperMemoryMb));
  if (map.RemapEnable) {
    WriteHb64(ctx, hb, kHbRemapBase, MbToBytes(ctx, map.RemapBaseMb));
    WriteHb64(ctx, hb, kHbRemapLimit, MbToBytes(ctx, map.RemapLimitMb));
  }
  WriteHb32(ctx, hb, kHbSmramBase, map.SmramBaseMb << kMbShift);
  if (map.RegionRequestMb != 0) {
    const UINT32 address = HostBridgeAddress(ctx, hb, kHbRegionControl);
    UINT32 value = Callbacks(ctx).MmioRead32(address);
    value &= ~kRegionControlSizeMask;
    value |= ((map.RegionRequestMb << kRegionControlSizeShift) & kRegionControlSizeMask) |
             kRegionControlEnable;
    Callbacks(ctx).MmioWrite32(address, value);
  }
  WriteHb32(ctx, hb, kHbGraphicsBase, map.GraphicsBaseMb << kMbShift);
  WriteHb32(ctx, hb, kHbGttBase, map.GttBaseMb << kMbShift);
  if (map.MgmtSizeMb != 0) {
    // Negating the size gives an address mask only for a power of two: 32 becomes 0xFFFFFFE0
    // before the field mask is applied.
    const UINT32 maskMb = (0u - map.MgmtSizeMb) & kMgmtMaskMbField;
    WriteHb64(ctx, hb, kHbMgmtMask, MbToBytes(ctx, maskMb) | kMgmtMaskEnable);
    WriteHb64(ctx, hb, kHbMgmtBase, MbToBytes(ctx, map.MgmtBaseMb));
  }
  WriteHb32(ctx, hb, kHostBridgeGraphicsControlReg, map.GraphicsControl);

  PlatformCallbackTable& cb = Callbacks(ctx);
  // The enable comes from the outputs, not from the map argument, so the two have to agree when
  // this is called.
  if (ctx->Outputs.CarveOutEnable) {
    const UINT32 base1 = map.CarveOut1BaseMb, base2 = map.CarveOut2BaseMb;
    cb.MmioWrite32(secondaryMmioBase + kCarveOut1Range,
                   CarveOutRangeValue(base1, map.CarveOut1SizeMb));
    cb.MmioWrite32(secondaryMmioBase + kCarveOut1Base, base1 << kCarveOutBaseShift);
    cb.MmioWrite32(secondaryMmioBase + kCarveOut1BaseHigh, (base1 >> kCarveOutBaseHighShift) & 1);
    cb.MmioWrite32(secondaryMmioBase + kCarveOut2Range,
                   CarveOutRangeValue(base2, map.CarveOut2SizeMb));
    cb.MmioWrite32(secondaryMmioBase + kCarveOut2Base, base2 << kCarveOutBaseShift);
    cb.MmioWrite32(secondaryMmioBase + kCarveOut2Control,
                   ((base2 >> kCarveOutBaseHighShift) & 1) | kCarveOut2ControlBit2);
  } else {
    cb.MmioWrite32(secondaryMmioBase + kCarveOut2Control, kCarveOut2ControlBit2);
  }
}

UINT8 IsAddressOutsideDram(const MemoryInitContext* ctx, UINT64 address) {
  const UINT64 mb = address >> kMbShift;
  // Checked before the cast below, which would otherwise fold a very high address onto a low
  // megabyte number.
  if ((mb >> 32) != 0) return 1;
  const MemoryMapInfo& map = ctx->Outputs.MemoryMap;
  const UINT32 mb32 = static_cast<UINT32>(mb);
  if (mb32 >= map.TopOfLowMemoryMb && mb32 < kFourGbInMb) return 1;
  if (mb32 >= map.TopOfUpperMemoryMb) return 1;
  return 0;
}
