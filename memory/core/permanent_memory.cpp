/*
 * Turns the finished memory map into the memory the rest of the firmware runs from.
 * InstallPermanentMemory drives the main path: it builds a list of address ranges, picks a DRAM
 * range for PEI memory, tests what the boot mode asks for, describes the ranges in HOBs, installs
 * the memory and finally splits the SMRAM reservation. The range list is built once and its order
 * matters, because the SMRAM descriptors follow it and the split takes the last one. Separate
 * helpers set up the memory pool and publish a summary and a detailed DIMM inventory from the
 * shared context.
 */
#include "memory/core/permanent_memory.h"

#include "frame/stages_not_built.h"
#include "host_bridge_hobs.h"
#include "memory/core/memory_init.h"
#include "memory/core/memory_map.h"
#include "memory/core/warm_trace.h"
#include "memory_input_blocks.h"
#include "memory_result_hobs.h"
#include "pi/smram_capsule.h"
#include "platform/common/policy_lookup.h"
#include "platform/platform.h"

namespace {

constexpr UINT64 kOneMb = 0x100000;
constexpr UINT64 kFourGb = 0x100000000ull;
constexpr UINT64 kLegacyWindowBase = 0xA0000;
constexpr UINT64 kLegacyWindowBytes = 0x60000;       // 0xA0000-0xFFFFF
constexpr UINT64 kLegacySmramWindowBytes = 0x20000;  // 0xA0000-0xBFFFF
constexpr UINT64 kLegacySmramHighCpuBase = 0xFEDA0000;
// A range must end below this value, so one that reaches exactly 4 GB does not qualify for PEI
// memory.
constexpr UINT64 kBelow4GbEnd = 0xFFFFFFFF;
// Keeps bits 20-38 of the top-of-memory registers: whole megabytes, without the low control bits.
constexpr UINT64 kAbove4GbAddressMask = 0x7FFFF00000ull;
constexpr UINT64 kSmramPieceBytes = 0x1000;
constexpr UINT64 kPageBytes = 4096;
constexpr UINT64 kMemoryTypeInfoExtraPages = 16;
constexpr UINT64 kSmramStateForSmram = EFI_CACHEABLE | EFI_SMRAM_CLOSED;  // 0xA
constexpr UINT64 kSmramStateForLegacy = EFI_SMRAM_CLOSED;                 // 0x2

// Pool bookkeeping: a 9-byte header at the start and a 12-byte trailer at the end.
constexpr UINT32 kPoolHeaderFreeOffset = 12;
// 12 bytes up to the free area plus the 12-byte trailer.
constexpr UINT32 kPoolHeaderOverhead = 24;
constexpr UINT32 kPoolTrailerBytes = 12;
constexpr UINT8 kPoolTrailerLastBlock = 1u << 1;

// The pool stores 32-bit addresses, so its area must lie below 4 GB.
UINT32 Address32(const VOID* p) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(p));
}

// Copies bytewise because the trailer position follows the pool size and need not be
// dword-aligned.
void Store32(UINT8* p, UINT32 value) {
  CopyMem(p, &value, sizeof(value));
}

MemoryRangeRecord Range(UINT64 base, UINT64 size, MemoryRangeKind kind) {
  MemoryRangeRecord r;
  r.Zero = 0;
  r.Base = base;
  r.CpuBase = base;  // the processor sees the range where it lies
  r.Size = size;
  r.Kind = kind;
  return r;
}

// Widens before shifting, so 4096 MB gives 0x100000000 instead of wrapping to 0.
UINT64 Mb(UINT32 mb) {
  return LShiftU64(mb, kMbShift);
}

// nullptr when the block is missing or too short for the fields read.
ConfigBlockHeader* FindPolicyBlock(const EFI_GUID& guid, UINT32 minLength) {
  ConfigBlockContainerHeader* policy = LocatePolicy();
  ConfigBlockHeader* block = nullptr;
  if (policy == nullptr || EFI_ERROR(GetConfigBlockCovering(policy, &guid, minLength, &block))) {
    return nullptr;
  }
  return block;
}

UINT8 MemoryConfigByte(const MemoryInitContext* ctx, UINT32 offset) {
  return reinterpret_cast<const UINT8*>(&ctx->Inputs.Config)[offset];
}

// The DDR3 EEPROM layout keeps the module identity at SPD 117-145, with the part
// number at 128-145; the DDR4 layout at 320-348 with the part number at 329-348.
constexpr UINT8 kDdr3LayoutTypeByte = 0xF1;
constexpr UINT32 kPartNumberIndexDdr3Layout = 11;
constexpr UINT32 kPartNumberIndexDdr4Layout = 9;

// The SPD type byte can select the DDR3 layout even when the memory type is not DDR3.
bool UsesDdr3Layout(UINT32 memoryType, UINT8 spdTypeByte) {
  return memoryType == Ddr3 || spdTypeByte == kDdr3LayoutTypeByte;
}

// Takes status, capacity and ranks from this boot's outputs and the module identity from the saved
// data. The data width is 8 << the low three bits of the bus-width byte, so code 3 gives 64 bits.
// With several DIMMs the last present one decides the width, because each call overwrites it.
void FillDimmEntry(MemoryInitContext* ctx, unsigned ch, unsigned d, MemoryInfoDimmEntry* entry,
                   UINT16* dataWidthBits) {
  const DimmOutputRecord& dimm = ctx->Outputs.Controller.Channels[ch].Dimms[d];
  const UINT32 status = dimm.Status;
  const UINT32 capacityMb = dimm.CapacityMb;
  entry->Status = static_cast<UINT8>(status);
  entry->DimmIndex = static_cast<UINT8>(d);
  entry->CapacityMb = capacityMb;
  // An absent or empty slot keeps zeros in its other fields and does not touch the width.
  if (status != StatusPresent || capacityMb == 0) return;
  const SavedDimmIdentity identity = ctx->Saved.Controller.Channels[ch].DimmIdentity[d];
  // The manufacturer ID is stored low byte first.
  entry->ManufacturerId = static_cast<UINT16>(identity.ModuleId[0] | (identity.ModuleId[1] << 8));
  // Only identity bytes are copied: the DDR3 part number has 18 of them, the rest of
  // the field stays zero.
  const UINT32 first = UsesDdr3Layout(ctx->Saved.MemoryType, identity.DramType)
                           ? kPartNumberIndexDdr3Layout
                           : kPartNumberIndexDdr4Layout;
  // Identity bytes left after the start of the part number: 29 - 11 = 18 for the DDR3 layout, 29 -
  // 9 = 20 for DDR4.
  UINT32 bytes = kModuleIdentityBytes - first;
  if (bytes > kMemoryInfoPartNumberBytes) bytes = kMemoryInfoPartNumberBytes;
  CopyMem(entry->PartNumber, &identity.ModuleId[first], bytes);
  entry->Ranks = dimm.Ranks;
  entry->SpdDramType = identity.DramType;
  entry->SpdModuleType = identity.ModuleType;
  entry->SpdBusWidth = identity.BusWidth;
  CopyMem(entry->ModuleIdentity, identity.ModuleId, kModuleIdentityBytes);
  *dataWidthBits = static_cast<UINT16>(8u << (identity.BusWidth & 7));
}

UINT32 Attributes(bool tested) {
  return kSystemMemoryAttributes | (tested ? kTestedAttribute : 0);
}

// Tests a range in the current mode. The result is not acted on: a failure is only
// reported, as an error status code.
void TestAndReport(UINT32 mode, UINT64 base, UINT64 length) {
  if (mode == MemoryTestNone || length == 0) return;
  UINT64 failing = 0;
  if (!EFI_ERROR(TestMemoryRange(&failing, mode, base, length))) return;
  PeiReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kStatusMemoryUncorrectable, 0, nullptr,
                      nullptr);
}

// The count of an SMRAM HOB must fit its length; one whose count runs past its end
// (corrupt, or another module's of a different make) is passed over and left as it is.
bool SmramHobSound(VOID* hob) {
  const UINTN data = GetGuidHobDataSize(hob);
  // Must come first: it guarantees the header is readable and keeps the subtraction below from
  // going negative.
  if (data < sizeof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK)) return false;
  const UINT32 count = static_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK*>(GetGuidHobData(hob))
                           ->NumberOfSmmReservedRegions;
  return count <= (data - offsetof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor)) /
                      sizeof(EFI_SMRAM_DESCRIPTOR);
}

// Returns the data of the first sound SMRAM HOB, or null. hobOut receives the HOB itself, which
// RebuildMemoryMapHob needs to retire it; it is set to null when none is found.
EFI_SMRAM_HOB_DESCRIPTOR_BLOCK* FindSmramHob(EFI_HOB_GUID_TYPE** hobOut) {
  VOID* hob = GetFirstGuidHob(&kSmmSmramMemoryGuid);
  while (hob != nullptr && !SmramHobSound(hob)) {
    hob = GetNextGuidHob(&kSmmSmramMemoryGuid, NextHob(hob));
  }
  if (hobOut) *hobOut = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  return hob ? static_cast<EFI_SMRAM_HOB_DESCRIPTOR_BLOCK*>(GetGuidHobData(hob)) : nullptr;
}

}  // namespace

// Records the area in the inputs, then lays out one free block between header and trailer.
// Example: 0x1000 bytes give 0xFE8 free bytes at offset 12 and a trailer at offset 0xFF4. Returns
// 1 for a null area or zero size, otherwise 0.
UINT32 InitMemoryPool(MemoryInitContext* ctx, VOID* area, UINT32 size) {
  ctx->Inputs.MemoryPoolPtr = area;
  ctx->Inputs.MemoryPoolSize = size;
  if (area == nullptr || size == 0) return 1;
  // An area too small for its own bookkeeping is left as it is.
  if (size < kPoolHeaderOverhead) return 0;
  UINT8* start = static_cast<UINT8*>(area);
  Store32(start, Address32(start + kPoolHeaderFreeOffset));
  Store32(start + 4, size - kPoolHeaderOverhead);
  start[8] = 0;
  UINT8* trailer = start + size - kPoolTrailerBytes;
  Store32(trailer, Address32(start + size));
  Store32(trailer + 4, 0);
  trailer[8] = kPoolTrailerLastBlock;
  return 0;
}

// Builds the summary on the stack and copies it to the start of the HOB's data, which must have
// room for the whole structure.
void FillMemoryInitSummary(MemoryInitContext* ctx, VOID* poolHob) {
  if (poolHob == nullptr) return;
  const MemoryInputs& in = ctx->Inputs;
  const MemoryMapInfo& map = ctx->Outputs.MemoryMap;
  MemoryInitSummary summary;
  ZeroMem(&summary, sizeof(summary));
  summary.Revision = kMemoryInitSummaryRevision;
  summary.BootPath = in.BootPath;
  summary.SmramSizeMb = in.SmramSizeMb;
  summary.SmramBaseMb = map.SmramBaseMb;
  summary.ReservedRangeMb = in.ReservedRangeMb;
  summary.ReservedRangeBaseMb = map.ReservedRangeBaseMb;
  summary.GttBaseMb = map.GttBaseMb;
  summary.MmioSizeMb = in.MmioSizeMb;
  summary.PciExpressBase = in.PciExpressBase;
  CopyMem(GetGuidHobData(poolHob), &summary, sizeof(summary));
}

// Publishes a snapshot, so it has to run after the outputs and saved data it copies are filled. If
// the HOB cannot be created, the inventory is simply absent and no error is returned.
void BuildMemoryInfoHob(MemoryInitContext* ctx) {
  auto* info =
      static_cast<MemoryInfoHobData*>(BuildGuidHob(&kMemoryInfoHobGuid, sizeof(MemoryInfoHobData)));
  if (info == nullptr) return;
  // Absent DIMMs are filled only in part, so the remaining fields must start at zero.
  ZeroMem(info, sizeof(*info));
  const MemoryOutputs& out = ctx->Outputs;
  const SavedData& saved = ctx->Saved;
  info->Revision = kMemoryInfoRevision;
  info->MemoryType = static_cast<UINT8>(out.MemoryType);
  info->MaxDataRate = static_cast<UINT16>(out.MaxDataRate);
  info->DataRate = static_cast<UINT16>(out.DataRate);
  info->ErrorCorrection =
      out.EccEnabled ? kMemoryInfoErrorCorrectionSingleBit : kMemoryInfoErrorCorrectionNone;
  CopyMem(info->VersionStamp, out.VersionStamp, sizeof(info->VersionStamp));
  info->EccEnabled = out.EccEnabled;
  info->Profile = ctx->Inputs.Config.Profile;
  info->TotalMb = out.MemoryMap.TotalMb;
  CopyMem(info->OptionalProfileTckFs, out.OptionalProfileTckFs, sizeof(info->OptionalProfileTckFs));
  info->ProfileMask = saved.ProfileMask;
  info->RequestedClockRatio = saved.RequestedClockRatio;
  info->RefClockType = static_cast<UINT8>(saved.RefClockType);
  CopyMem(info->ProfileVoltageMv, out.ProfileVoltageMv, sizeof(info->ProfileVoltageMv));
  info->ControllerStatus = static_cast<UINT8>(saved.Controller.Status);
  info->HostBridgeDeviceId = out.Controller.HostBridgeDeviceId;
  info->HostBridgeRevision = out.Controller.HostBridgeRevision;
  info->ChannelCount = saved.Controller.ChannelCount;
  UINT16 dataWidthBits = 0;
  for (unsigned ch = 0; ch < kChannelCount; ++ch) {
    MemoryInfoChannelEntry& entry = info->Channels[ch];
    const SavedChannelRecord& savedChannel = saved.Controller.Channels[ch];
    entry.Status = static_cast<UINT8>(savedChannel.Status);
    entry.ChannelIndex = static_cast<UINT8>(ch);
    entry.DimmCount = static_cast<UINT8>(savedChannel.DimmCount);
    CopyMem(entry.Timings, savedChannel.Timings, sizeof(entry.Timings));
    for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
      FillDimmEntry(ctx, ch, d, &entry.Dimms[d], &dataWidthBits);
    }
    CopyMem(entry.TurnaroundCopy, out.Controller.Channels[ch].TurnaroundCopy,
            sizeof(entry.TurnaroundCopy));
  }
  info->DataWidthBits = dataWidthBits;
}

// On entry count is the capacity of records, on success the number used; a short array is refused
// before anything is written. Besides filling the list it has two side effects: it assigns bases
// to the requested regions and enables SMRAM in the host bridge. The records are not sorted by
// address.
EFI_STATUS BuildMemoryRangeList(MemoryInitContext* ctx, MemoryRangeRecord* records, UINT32* count) {
  if (*count < kMemoryRangeListCapacity) return EFI_BUFFER_TOO_SMALL;
  const MemoryInputs& in = ctx->Inputs;
  const MemoryOutputs& out = ctx->Outputs;
  const MemoryMapInfo map = out.MemoryMap;
  UINT32 n = 0;
  records[n++] = Range(0, kLegacyWindowBase, RangeDram);
  const UINT8 legacy = MemoryConfigByte(ctx, kMemoryConfigLegacySmramOffset);
  // If legacy SMRAM is on, just its 128 KB are listed; otherwise the whole 384 KB up to 1 MB are
  // reserved. With both flags set, the low window decides the processor address.
  if (legacy & (kLegacySmramAtLowWindow | kLegacySmramAtHighWindow)) {
    MemoryRangeRecord r = Range(kLegacyWindowBase, kLegacySmramWindowBytes, RangeLegacySmramWindow);
    r.CpuBase = (legacy & kLegacySmramAtLowWindow) ? kLegacyWindowBase : kLegacySmramHighCpuBase;
    records[n++] = r;
  } else {
    records[n++] = Range(kLegacyWindowBase, kLegacyWindowBytes, RangeReserved);
  }
  // A map whose top lies at or below 1 MB (never programmed) has no DRAM above the
  // legacy window: its size would wrap to nearly 4 GB.
  if (map.RegionTopAddress > kOneMb) {
    records[n++] = Range(kOneMb, map.RegionTopAddress - kOneMb, RangeDram);
  }
  if (out.CarveOutEnable) {
    // Carve-outs that start at or above 4 GB stay out of this list, which describes low memory.
    if (map.CarveOut2BaseMb < kFourGbInMb) {
      records[n++] = Range(Mb(map.CarveOut2BaseMb), Mb(map.CarveOut2SizeMb), RangeReserved);
    }
    if (map.CarveOut1BaseMb < kFourGbInMb) {
      records[n++] = Range(Mb(map.CarveOut1BaseMb), Mb(map.CarveOut1SizeMb), RangeReserved);
    }
  }
  const UINT32 reservedMb = in.ReservedRangeMb;
  if (reservedMb != 0) {
    records[n++] = Range(Mb(map.ReservedRangeBaseMb), Mb(reservedMb), RangeSecureReserved);
  }
  const UINT32 requestMb = map.RegionRequestMb;
  if (requestMb != 0) {
    // The requested region ends where SMRAM begins. If the secure range below it stops short, the
    // gap goes back to DRAM. Example: SMRAM at 2048 MB with a 16 MB request puts the region at
    // 2032; a secure range of 32 MB at 1984 ends at 2016, which leaves 16 MB of DRAM at 2016.
    const UINT32 regionBaseMb = map.SmramBaseMb - requestMb;
    records[n++] = Range(Mb(regionBaseMb), Mb(requestMb), RangeReserved);
    AssignRequestedRegions(requestMb, regionBaseMb << kMbShift);
    const UINT32 reservedEndMb = map.ReservedRangeBaseMb + reservedMb;
    if (reservedMb != 0 && reservedEndMb != regionBaseMb) {
      records[n++] = Range(Mb(reservedEndMb), Mb(regionBaseMb - reservedEndMb), RangeDram);
    }
  }
  if (in.SmramSizeMb != 0) {
    records[n++] = Range(Mb(map.SmramBaseMb), Mb(in.SmramSizeMb), RangeSmram);
    // Byte 0x88 bit 3, through the dword that holds it.
    HostBridgeWrite32(ctx, kHbSmramControl,
                      HostBridgeRead32(ctx, kHbSmramControl) | kSmramControlEnable);
  }
  if (out.GttStolenMb != 0) {
    records[n++] = Range(Mb(map.GttBaseMb), Mb(out.GttStolenMb), RangeReserved);
  }
  if (out.GraphicsStolenMb != 0) {
    records[n++] = Range(Mb(map.GraphicsBaseMb), Mb(out.GraphicsStolenMb), RangeReserved);
  }
  *count = n;
  return EFI_SUCCESS;
}

// Places requests inside the block of totalMb at base: one kind ends at its top, the other starts
// at its base, and other kinds are left alone. Example: base 0x7F000000 with 16 MB has its top at
// 0x80000000, so an 8 MB request at the top gets 0x7F800000.
void AssignRequestedRegions(UINT32 totalMb, UINT32 base) {
  // A HOB too short to hold both requests is not read or written.
  auto* hob = static_cast<HostBridgeDataHob*>(
      GetFirstGuidHobOfSize(&kHostBridgeDataHobGuid, kHostBridgeDataHobRegionBytes));
  if (hob == nullptr) return;
  const UINT32 top = base + (totalMb << kMbShift);
  for (RegionRequest& region : hob->Regions) {
    const UINT8 kind = region.Kind;
    if (kind == kRegionKindTopOfLowMemory) {
      region.Base = top - (static_cast<UINT32>(region.SizeMb) << kMbShift);
    } else if (kind == kRegionKindAtBase) {
      region.Base = base;
    }
  }
}

// Adds up the pages of the memory-type table and returns bytes, or 0 when the HOB is missing or
// the sum is 0. Example: 100 pages plus 16 extra make 116 * 4096 = 0x74000 bytes.
void GetMemoryTypeInfoSize(UINT64* bytes) {
  *bytes = 0;
  auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(GetFirstGuidHob(&kMemoryTypeInformationGuid));
  if (hob == nullptr) return;
  const UINT32 entries =
      (hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE)) / sizeof(EFI_MEMORY_TYPE_INFORMATION);
  const auto* info = static_cast<const EFI_MEMORY_TYPE_INFORMATION*>(GetGuidHobData(hob));
  UINT64 pages = 0;
  // Stops at the end marker or at the end of the HOB, whichever comes first, so a table without a
  // marker is not overrun.
  for (UINT32 i = 0; i < entries && info[i].Type != kEfiMaxMemoryType; ++i) {
    pages += info[i].NumberOfPages;
  }
  if (pages != 0) *bytes = MultU64x32(pages + kMemoryTypeInfoExtraPages, kPageBytes);
}

// Writes the pattern over the whole range, then reads it all back and stops at the first mismatch.
// The test destroys what the range held. Addresses are cut to 32 bits, so the range must lie below
// 4 GB. failingAddress is written only on failure.
EFI_STATUS TestMemoryRange(UINT64* failingAddress, UINT32 mode, UINT64 base, UINT64 length) {
  if (mode == MemoryTestNone) return EFI_SUCCESS;
  // The coarse mode touches one dword per stride, so the bytes in between stay untested.
  const UINT64 stride = mode == MemoryTestEveryDword ? sizeof(UINT32) : kMemoryTestCoarseStride;
  const UINT64 end = base + length;
  for (UINT64 a = base; a < end; a += stride) {
    MmioWrite32(static_cast<UINT32>(a), kMemoryTestPattern);
  }
  for (UINT64 a = base; a < end; a += stride) {
    if (MmioRead32(static_cast<UINT32>(a)) != kMemoryTestPattern) {
      *failingAddress = a;
      return EFI_DEVICE_ERROR;
    }
  }
  return EFI_SUCCESS;
}

// The numbered steps depend on their order. Testing destroys contents, so it precedes any use of
// the memory; resource HOBs exist before the installation; the SMRAM HOB must exist before it can
// be split. hostBridgeMiscBlock is read only on an S3 resume and must be valid then.
EFI_STATUS InstallPermanentMemory(MemoryInitContext* ctx, const EFI_PEI_SERVICES** peiServices,
                                  EFI_BOOT_MODE bootMode, ConfigBlockHeader* hostBridgeMiscBlock) {
  const bool s3 = bootMode == BOOT_ON_S3_RESUME;

  // 1. The ranges, the PEI memory size and what the memory-type information keeps out.
  MemoryRangeRecord records[kMemoryRangeListCapacity];
  UINT32 count = kMemoryRangeListCapacity;
  // The status can be ignored because count holds the full capacity the function asks for.
  BuildMemoryRangeList(ctx, records, &count);
  ConfigBlockHeader* callbackBlock =
      FindPolicyBlock(kMemoryCallbackConfigBlockGuid, kMemoryCallbackMinLength);
  // Without the policy block the size is 0, and then nothing is cut off for PEI memory.
  const UINT64 size =
      callbackBlock ? ConfigBlockRead64(callbackBlock, kMemoryCallbackPeiMemorySizeOffset) : 0;
  UINT64 reserve = 0;
  GetMemoryTypeInfoSize(&reserve);

  // 2. The PEI memory goes at the top of the highest DRAM range below 4 GB that holds it.
  UINT64 choice = 0;
  INT32 chosen = -1;
  for (UINT32 i = 0; i < count; ++i) {
    const MemoryRangeRecord r = records[i];
    if (r.Kind != RangeDram) continue;
    const UINT64 end = r.Base + r.Size;
    // A later range replaces the current pick only if it starts at or above it. Example: DRAM
    // ending at 0x7C000000 with a size of 0x1000000 gives 0x7B000000; a large enough range at
    // 0x7E000000 later in the list would win.
    if (end < kBelow4GbEnd && r.Base >= choice && r.Size >= size) {
      choice = end - size;
      chosen = static_cast<INT32>(i);
    }
  }

  // 3-4. The memory test of this boot.
  UINT32 mode = MemoryTestNone;
  if (bootMode == BOOT_WITH_FULL_CONFIGURATION) mode = MemoryTestCoarse;
  if (bootMode == BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS) mode = MemoryTestEveryDword;
  if (!s3) PeiReportStatusCode(EFI_PROGRESS_CODE, kStatusMemoryTest, 0, nullptr, nullptr);
  // A warm reset skips the test unless the policy flag asks for it.
  if (DetectWarmReset(ctx) &&
      !(callbackBlock && (ConfigBlockRead8(callbackBlock, kMemoryCallbackTestFlagsOffset) &
                          kMemoryCallbackTestAfterWarmReset))) {
    mode = MemoryTestNone;
  }
  // Outside an S3 resume memory is described as tested whether or not this boot's
  // test ran: later phases treat untested memory as unusable until something tests it,
  // so a boot that skips the test (a warm reset) must not withhold most of memory.
  const bool tested = !s3;
  // Tested here on its own, because the loop below leaves this part out of the chosen range.
  if (!s3) TestAndReport(mode, choice, size);

  // 5. A flash-update boot hands its capsule over in the new memory.
  PEI_CAPSULE_PPI* capsule = nullptr;
  if (bootMode == BOOT_ON_FLASH_UPDATE) {
    EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
    VOID* ppi = nullptr;
    if (!EFI_ERROR(PeiLocatePpi(&kPeiCapsulePpiGuid, 0, &descriptor, &ppi))) {
      capsule = static_cast<PEI_CAPSULE_PPI*>(ppi);
    }
  }

  // 6. What is installed.
  UINT64 installBase = choice;
  // The reserve is taken from the upper end: PEI memory starts at choice and stops early, while
  // the resource HOB still covers the full size. A reserve as large as the size leaves 0.
  UINT64 installSize = size > reserve ? size - reserve : 0;
  // A resume uses the area recorded in the policy block and ignores the one chosen above, so the
  // sleeping system's DRAM is neither tested nor built upon.
  if (s3) {
    installBase = ConfigBlockRead64(hostBridgeMiscBlock, kHostBridgeMiscS3MemoryBaseOffset);
    installSize = ConfigBlockRead32(hostBridgeMiscBlock, kHostBridgeMiscS3MemorySizeOffset);
  }

  // 7-8. Resource HOBs.
  if (!s3) BuildResourceDescriptorHob(EFI_RESOURCE_SYSTEM_MEMORY, Attributes(tested), choice, size);
  UINT32 smramCount = 0;
  UINT64 capsuleBase = 0, capsuleSize = 0;
  for (UINT32 i = 0; i < count; ++i) {
    const MemoryRangeRecord r = records[i];
    if (r.Kind == RangeDram) {
      UINT64 length = r.Size;
      const bool isChosen = static_cast<INT32>(i) == chosen;
      // The top of the chosen range already has its own HOB, so only the part below is described
      // here. On S3 no such HOB exists and the range stays whole.
      if (isChosen && !s3) length = choice - r.Base;
      // An exact fit leaves nothing below the PEI memory.
      if (length == 0) continue;
      if (!s3) TestAndReport(mode, r.Base, length);
      BuildResourceDescriptorHob(EFI_RESOURCE_SYSTEM_MEMORY, Attributes(tested), r.Base, length);
      // Picks the largest DRAM range below 4 GB as space for the capsule; on a tie the chosen
      // range wins. Its length is already cut, so the capsule area does not overlap the PEI
      // memory.
      if (capsule && r.Base + length <= kFourGb &&
          (length > capsuleSize || (length == capsuleSize && isChosen))) {
        capsuleBase = r.Base;
        capsuleSize = length;
      }
      continue;
    }
    // Only the secure range carries memory attributes; the other reserved ranges get none.
    BuildResourceDescriptorHob(EFI_RESOURCE_MEMORY_RESERVED,
                               r.Kind == RangeSecureReserved ? Attributes(tested) : 0, r.Base,
                               r.Size);
    // This condition must match the one in the descriptor loop below, since the count fixes the
    // size of the HOB. Legacy SMRAM seen at 0xA0000 itself gets no descriptor.
    if ((r.Kind == RangeSmram || r.Kind == RangeLegacySmramWindow) &&
        r.CpuBase != kLegacyWindowBase) {
      ++smramCount;
    }
  }

  // 9. The SMRAM reservation.
  auto* smram = static_cast<EFI_SMRAM_HOB_DESCRIPTOR_BLOCK*>(
      BuildGuidHob(&kSmmSmramMemoryGuid, SmramHobDataBytes(smramCount)));
  // Leaves before PEI memory is installed.
  if (smram == nullptr) return EFI_OUT_OF_RESOURCES;
  ZeroMem(smram, SmramHobDataBytes(smramCount));
  smram->NumberOfSmmReservedRegions = smramCount;
  const UINT32 smramSizeMb = ctx->Inputs.SmramSizeMb, extraMb = ctx->Inputs.SmramExtraMb;
  // The extra part of SMRAM is kept out of the descriptor; if it is as large as SMRAM, the
  // described size becomes 0 instead of wrapping.
  const UINT64 smramDescribed = smramSizeMb > extraMb ? Mb(smramSizeMb - extraMb) : 0;
  UINT32 s = 0;
  for (UINT32 i = 0; i < count; ++i) {
    const MemoryRangeRecord r = records[i];
    if ((r.Kind != RangeSmram && r.Kind != RangeLegacySmramWindow) ||
        r.CpuBase == kLegacyWindowBase) {
      continue;
    }
    // The legacy window precedes main SMRAM in the range list, so main SMRAM ends up as the last
    // descriptor, the one RebuildMemoryMapHob splits.
    EFI_SMRAM_DESCRIPTOR& desc = smram->Descriptor[s++];
    desc.PhysicalStart = r.Base;
    desc.CpuStart = r.CpuBase;
    desc.PhysicalSize = r.Base < kOneMb ? r.Size : smramDescribed;
    desc.RegionState = r.Kind == RangeSmram ? kSmramStateForSmram : kSmramStateForLegacy;
  }

  // 10. DRAM above 4 GB, in 4 GB pieces.
  const bool reclaim = (ReadFeatureFlags(ctx) & kFeatureReclaimBelow4G) != 0;
  // Both limits come from registers instead of the range list; a top at or below 4 GB means the
  // loop does not run.
  const UINT64 topUpper = HostBridgeRead64(ctx, kHbTopOfUpperMemory) & kAbove4GbAddressMask;
  const UINT64 topMemory = HostBridgeRead64(ctx, kHbTopOfMemory) & kAbove4GbAddressMask;
  for (UINT64 start = kFourGb; start < topUpper; start += kFourGb) {
    const UINT64 end = topUpper - start > kFourGb ? start + kFourGb : topUpper;
    const bool last = end == topUpper;
    // With reclaim on, the last piece and pieces that end above half of total memory are reserved.
    // Example: a 16 GB total and an upper top of 17 GB leave 4-8 GB as system memory and reserve
    // 8-12, 12-16 and 16-17 GB.
    const bool reserved = reclaim && (last || end > RShiftU64(topMemory, 1));
    // These pieces are not tested, and their attributes leave out the tested bit.
    BuildResourceDescriptorHob(reserved ? EFI_RESOURCE_MEMORY_RESERVED : EFI_RESOURCE_SYSTEM_MEMORY,
                               reserved ? 0 : kSystemMemoryAttributes, start, end - start);
  }

  // 11-13. Capsule hand-over around the installation.
  bool capsuleKept = capsule != nullptr && capsuleSize != 0;
  VOID* coalescedBase = reinterpret_cast<VOID*>(static_cast<UINTN>(capsuleBase));
  UINTN coalescedSize = static_cast<UINTN>(capsuleSize);
  // The capsule must be gathered into one block before the installation, and its state is created
  // after it. Coalesce updates base and size, which CreateState then uses. If it fails, the boot
  // goes on without the capsule.
  if (capsuleKept && EFI_ERROR(capsule->Coalesce(peiServices, &coalescedBase, &coalescedSize))) {
    capsuleKept = false;
  }
  PeiInstallPeiMemory(installBase, installSize);
  if (capsuleKept) capsule->CreateState(peiServices, coalescedBase, coalescedSize);

  // 14. The 4 KB SMRAM piece that holds the ACPI variables.
  if (!EFI_ERROR(RebuildMemoryMapHob())) {
    auto* acpi = static_cast<EFI_SMRAM_DESCRIPTOR*>(
        BuildGuidHob(&kAcpiVariableHobGuid, kAcpiVariableHobDataBytes));
    if (acpi != nullptr) {
      ZeroMem(acpi, kAcpiVariableHobDataBytes);
      const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK* block = FindSmramHob(nullptr);
      if (block != nullptr && block->NumberOfSmmReservedRegions >= 2) {
        *acpi = block->Descriptor[block->NumberOfSmmReservedRegions - 2];
      }
    }
  }
  return EFI_SUCCESS;
}

// Replaces the SMRAM HOB by one whose last region is split in two. Example: 8 MB at 0x7B000000
// become an allocated 4 KB piece there and 0x7FF000 bytes at 0x7B001000. Returns success without a
// change if nothing can be split, and leaves the old HOB valid if the new one cannot be created.
EFI_STATUS RebuildMemoryMapHob() {
  EFI_HOB_GUID_TYPE* oldHob = nullptr;
  EFI_SMRAM_HOB_DESCRIPTOR_BLOCK* old = FindSmramHob(&oldHob);
  if (old == nullptr) return EFI_NOT_FOUND;
  const UINT32 n = old->NumberOfSmmReservedRegions;
  // Without a descriptor large enough to give up 4 KB there is nothing to split.
  if (n == 0 || old->Descriptor[n - 1].PhysicalSize <= kSmramPieceBytes) return EFI_SUCCESS;
  // HOBs cannot grow in place, so one more descriptor needs a new HOB.
  auto* block = static_cast<EFI_SMRAM_HOB_DESCRIPTOR_BLOCK*>(
      BuildGuidHob(&kSmmSmramMemoryGuid, SmramHobDataBytes(n + 1)));
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(block, old, SmramHobDataBytes(n));
  // Copied before the shared entry is cut to 4 KB; the remainder still needs the original address,
  // size and state.
  EFI_SMRAM_DESCRIPTOR rest = block->Descriptor[n - 1];
  rest.PhysicalStart += kSmramPieceBytes;
  rest.CpuStart += kSmramPieceBytes;
  rest.PhysicalSize -= kSmramPieceBytes;
  block->Descriptor[n] = rest;
  block->Descriptor[n - 1].PhysicalSize = kSmramPieceBytes;
  block->Descriptor[n - 1].RegionState |= EFI_ALLOCATED;
  UINT32 kept = 0;
  for (UINT32 i = 0; i < n + 1; ++i) {
    const EFI_SMRAM_DESCRIPTOR d = block->Descriptor[i];
    // Drops the legacy window below 1 MB. Entries move down within the same array, and kept never
    // passes i, so no entry is overwritten before it is read.
    if (d.PhysicalSize != 0 && d.PhysicalStart < kOneMb) continue;
    block->Descriptor[kept++] = d;
  }
  block->NumberOfSmmReservedRegions = kept;
  // Clearing the GUID retires the old HOB, because a HOB cannot be removed from the list. Done
  // last, so a sound SMRAM HOB can be found at any moment.
  ZeroMem(&oldHob->Name, sizeof(oldHob->Name));
  return EFI_SUCCESS;
}
