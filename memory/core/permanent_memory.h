// What a memory-initialization run leaves behind: the pool HOB's summary, the
// memory-information HOB, the list of memory ranges built from the memory map, the
// resource HOBs, the SMRAM and ACPI-variable HOBs, and the permanent PEI memory
// handed to the PEI core.
#pragma once

#include "config_block.h"
#include "memory/core/memory_context.h"
#include "pi/pei_services.h"

// ---- the memory range list (private to the run) ----
enum MemoryRangeKind : UINT32 {
  RangeDram = 0,
  RangeSmram = 1,
  RangeLegacySmramWindow = 2,
  RangeReserved = 5,
  RangeSecureReserved = 6,  // the reserved range
};

#pragma pack(push, 1)
struct MemoryRangeRecord {
  UINT8 Zero;
  UINT64 Base;
  UINT64 CpuBase;
  UINT64 Size;
  UINT32 Kind;  // MemoryRangeKind
};
#pragma pack(pop)
static_assert(sizeof(MemoryRangeRecord) == 29);

constexpr UINT32 kMemoryRangeListCapacity = 16;

// ---- platform fields ----
constexpr UINT32 kMemoryCallbackPeiMemorySizeOffset = 0x100;  // 64-bit
constexpr UINT32 kMemoryCallbackTestFlagsOffset = 0x118;
constexpr UINT8 kMemoryCallbackTestAfterWarmReset = 1u << 1;
constexpr UINT32 kHostBridgeMiscS3MemoryBaseOffset = 0x58;  // 64-bit
constexpr UINT32 kHostBridgeMiscS3MemorySizeOffset = 0x68;
constexpr UINT32 kMemoryConfigLegacySmramOffset = 0xDE;
constexpr UINT8 kLegacySmramAtLowWindow = 1u << 0;   // CPU sees it at 0xA0000
constexpr UINT8 kLegacySmramAtHighWindow = 1u << 1;  // CPU sees it at 0xFEDA0000

// ---- resource attributes and status codes ----
constexpr UINT32 kSystemMemoryAttributes = 0x3C03;
constexpr UINT32 kTestedAttribute = 0x4;
constexpr UINT32 kStatusMemoryTest = 0x00051006;
constexpr UINT32 kStatusMemoryUncorrectable = 0x00051003;

// ---- memory test ----
enum MemoryTestMode : UINT32 {
  MemoryTestNone = 0,
  MemoryTestCoarse = 1,  // one dword every 256 KB
  MemoryTestStrided = 2,
  MemoryTestEveryDword = 3,
};
constexpr UINT32 kMemoryTestPattern = 0x5A5A5A5A;
constexpr UINT32 kMemoryTestCoarseStride = 0x40000;

// Sets up the run's pool in `area`: 0, or 1 when area or size is 0.
UINT32 InitMemoryPool(MemoryInitContext* ctx, VOID* area, UINT32 size);
// Writes the run's summary into the pool HOB (nothing without one).
void FillMemoryInitSummary(MemoryInitContext* ctx, VOID* poolHob);
void BuildMemoryInfoHob(MemoryInitContext* ctx);
// EFI_BUFFER_TOO_SMALL when *count (the capacity) is below 16; else the records and
// their number.
EFI_STATUS BuildMemoryRangeList(MemoryInitContext* ctx, MemoryRangeRecord* records, UINT32* count);
// Places the host bridge's two region requests: the top-of-low-memory one at the top
// of [base, base + totalMb), the other at base.
void AssignRequestedRegions(UINT32 totalMb, UINT32 base);
// Bytes the memory-type-information HOB asks to keep out of the PEI memory.
void GetMemoryTypeInfoSize(UINT64* bytes);
// Writes the test pattern at every stride of [base, base + length), then reads it
// back: EFI_DEVICE_ERROR with the first failing address, else 0.
EFI_STATUS TestMemoryRange(UINT64* failingAddress, UINT32 mode, UINT64 base, UINT64 length);
EFI_STATUS InstallPermanentMemory(MemoryInitContext* ctx, const EFI_PEI_SERVICES** peiServices,
                                  EFI_BOOT_MODE bootMode, ConfigBlockHeader* hostBridgeMiscBlock);
// Splits a 4 KB allocated piece off the last SMRAM descriptor into a new SMRAM HOB
// and drops the descriptors below 1 MB; the old HOB's GUID is cleared.
EFI_STATUS RebuildMemoryMapHob();
