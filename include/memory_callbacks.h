// The platform operations through which memory initialization reaches ports,
// registers, time, SPD data and the DRAM supply, and the module's services published
// back for later modules. Another firmware module fills the operations into the
// memory callback configuration block; the module copies them into its own table
// once per run. Both layouts cross the module boundary, so slot order and offsets are
// fixed. Every slot uses the C calling convention with 32-bit arguments; 64-bit
// values travel as low/high halves and come back in EDX:EAX.
#pragma once

#include <cstddef>

#include "pi/uefi_base.h"

#pragma pack(push, 1)

// One entry of an SPD read-range list: the bytes first..last of the EEPROM.
struct SpdReadRange {
  UINT16 First;
  UINT16 Last;
  UINT8 Attribute;  // kSpdRangeRead, or kSpdRangeIdentity for the type byte and identity bytes
  UINT8 Reserved[3];
};
static_assert(sizeof(SpdReadRange) == 8);
static_assert(offsetof(SpdReadRange, Attribute) == 4);

#pragma pack(pop)

constexpr UINT8 kSpdRangeRead = 0x01;
constexpr UINT8 kSpdRangeIdentityBit = 0x08;
constexpr UINT8 kSpdRangeIdentity = kSpdRangeRead | kSpdRangeIdentityBit;
constexpr UINT32 kSpdImageBytes = 512;

// ---- the platform operations; `ctx` is the module's context, opaque to the platform ----
typedef UINT8(EFIAPI* MEMORY_CB_IO_READ8)(UINT16 port);
typedef UINT16(EFIAPI* MEMORY_CB_IO_READ16)(UINT16 port);
typedef UINT32(EFIAPI* MEMORY_CB_IO_READ32)(UINT16 port);
typedef void(EFIAPI* MEMORY_CB_IO_WRITE8)(UINT16 port, UINT8 value);
typedef void(EFIAPI* MEMORY_CB_IO_WRITE16)(UINT16 port, UINT16 value);
typedef void(EFIAPI* MEMORY_CB_IO_WRITE32)(UINT16 port, UINT32 value);
typedef UINT8(EFIAPI* MEMORY_CB_MMIO_READ8)(UINT32 address);
typedef UINT16(EFIAPI* MEMORY_CB_MMIO_READ16)(UINT32 address);
typedef UINT32(EFIAPI* MEMORY_CB_MMIO_READ32)(UINT32 address);
typedef UINT64(EFIAPI* MEMORY_CB_MMIO_READ64)(UINT32 address);
typedef void(EFIAPI* MEMORY_CB_MMIO_WRITE8)(UINT32 address, UINT8 value);
typedef void(EFIAPI* MEMORY_CB_MMIO_WRITE16)(UINT32 address, UINT16 value);
typedef void(EFIAPI* MEMORY_CB_MMIO_WRITE32)(UINT32 address, UINT32 value);
typedef void(EFIAPI* MEMORY_CB_MMIO_WRITE64)(UINT32 address, UINT32 low, UINT32 high);
typedef void(EFIAPI* MEMORY_CB_SPARE)();
// Address for the PCI index port: bus, device, function, dword-aligned register.
typedef UINT32(EFIAPI* MEMORY_CB_GET_PCI_CFG_ADDRESS)(UINT32 bus, UINT32 device, UINT32 function,
                                                      UINT32 reg);
// Offset from the memory-mapped configuration base.
typedef UINT32(EFIAPI* MEMORY_CB_GET_PCI_EXPRESS_OFFSET)(UINT32 bus, UINT32 device, UINT32 function,
                                                         UINT32 reg);
typedef void(EFIAPI* MEMORY_CB_READ_PLATFORM_BYTES)(UINT8* b0, UINT8* b1, UINT8* b2, UINT8* b3,
                                                    UINT8* b4, UINT8* b5);
typedef UINT64(EFIAPI* MEMORY_CB_READ_TIME_STAMP)(VOID* ctx);
typedef void(EFIAPI* MEMORY_CB_COPY_MEM)(VOID* destination, const VOID* source, UINT32 length);
typedef void(EFIAPI* MEMORY_CB_SET_MEM)(VOID* destination, UINT32 length, UINT8 value);
typedef void(EFIAPI* MEMORY_CB_SET_MEM16)(VOID* destination, UINT32 count, UINT16 value);
typedef void(EFIAPI* MEMORY_CB_SET_MEM32)(VOID* destination, UINT32 count, UINT32 value);
typedef UINT64(EFIAPI* MEMORY_CB_SHIFT_U64)(UINT32 low, UINT32 high, UINT32 count);
typedef UINT64(EFIAPI* MEMORY_CB_MULT_U64X32)(UINT32 low, UINT32 high, UINT32 multiplier);
typedef UINT64(EFIAPI* MEMORY_CB_DIV_U64X64_REMAINDER)(UINT32 dividendLow, UINT32 dividendHigh,
                                                       UINT32 divisorLow, UINT32 divisorHigh,
                                                       UINT64* remainder);
// Leaves the DIMM's SPD bytes of the listed ranges at their own offsets in `buffer`.
typedef void(EFIAPI* MEMORY_CB_READ_SPD)(UINT32 bootPath, UINT32 smbusAddress, UINT8* buffer,
                                         const SpdReadRange* ddr3Ranges, UINT32 ddr3Bytes,
                                         const SpdReadRange* ddr4Ranges, UINT32 ddr4Bytes,
                                         const SpdReadRange* lpddr3Ranges, UINT32 lpddr3Bytes);
typedef UINT32(EFIAPI* MEMORY_CB_GET_RANDOM32)(UINT32* value);
typedef void(EFIAPI* MEMORY_CB_MAILBOX_READ)(UINT32 form, UINT32 command, UINT32* data,
                                             UINT32* status);
typedef void(EFIAPI* MEMORY_CB_MAILBOX_WRITE)(UINT32 form, UINT32 command, UINT32 data,
                                              UINT32* status);
typedef UINT32(EFIAPI* MEMORY_CB_GET_DRAM_VOLTAGE)(VOID* ctx, UINT32 nominalMv);
typedef void(EFIAPI* MEMORY_CB_SET_DRAM_VOLTAGE)(VOID* ctx, UINT32 nominalMv, UINT32 requestedMv);
typedef UINT32(EFIAPI* MEMORY_CB_SHOULD_SKIP_STEP)(VOID* ctx, UINT32 switchIndex, UINT32 zero);
typedef void(EFIAPI* MEMORY_CB_REPORT_CHECKPOINT)(VOID* ctx, UINT16 code);
typedef UINT64(EFIAPI* MEMORY_CB_READ_MSR)(UINT32 index);
typedef void(EFIAPI* MEMORY_CB_WRITE_MSR)(UINT32 index, UINT32 low, UINT32 high);
// level 0 drives the DRAM reset signal active.
typedef void(EFIAPI* MEMORY_CB_SET_DRAM_RESET_PIN)(UINT32 pciExpressBase, UINT32 level);
// The module's own two slots.
typedef void(EFIAPI* MEMORY_CB_PROGRAM_RESERVED_RANGE)(UINT32 baseBytes, UINT32 sizeBytes);
typedef EFI_STATUS(EFIAPI* MEMORY_CB_RUN_SECURE_LAUNCH_MEMORY_HOOK)();

#pragma pack(push, 1)

// 44 platform operations (slots 0x00-0xAC, a copy of the block's 0x1C-0xC8) and the
// module's own two.
struct PlatformCallbackTable {
  MEMORY_CB_IO_READ8 IoRead8;
  MEMORY_CB_IO_READ16 IoRead16;  // not called
  MEMORY_CB_IO_READ32 IoRead32;
  MEMORY_CB_IO_WRITE8 IoWrite8;
  MEMORY_CB_IO_WRITE16 IoWrite16;  // not called
  MEMORY_CB_IO_WRITE32 IoWrite32;
  MEMORY_CB_MMIO_READ8 MmioRead8;    // not called
  MEMORY_CB_MMIO_READ16 MmioRead16;  // not called
  MEMORY_CB_MMIO_READ32 MmioRead32;
  MEMORY_CB_MMIO_READ64 MmioRead64;
  MEMORY_CB_MMIO_WRITE8 MmioWrite8;
  MEMORY_CB_MMIO_WRITE16 MmioWrite16;  // not called
  MEMORY_CB_MMIO_WRITE32 MmioWrite32;
  MEMORY_CB_MMIO_WRITE64 MmioWrite64;
  MEMORY_CB_SPARE SpareSlot14;  // not called
  MEMORY_CB_SPARE SpareSlot15;  // not called
  MEMORY_CB_SPARE SpareSlot16;  // not called
  MEMORY_CB_SPARE SpareSlot17;  // not called
  MEMORY_CB_GET_PCI_CFG_ADDRESS GetPciCfgAddress;
  MEMORY_CB_GET_PCI_EXPRESS_OFFSET GetPciExpressOffset;
  MEMORY_CB_READ_PLATFORM_BYTES ReadPlatformBytes;
  MEMORY_CB_READ_TIME_STAMP ReadTimeStamp;
  MEMORY_CB_COPY_MEM CopyMem;
  MEMORY_CB_SET_MEM SetMem;
  MEMORY_CB_SET_MEM16 SetMem16;
  MEMORY_CB_SET_MEM32 SetMem32;
  MEMORY_CB_SHIFT_U64 LShiftU64;
  MEMORY_CB_SHIFT_U64 RShiftU64;
  MEMORY_CB_MULT_U64X32 MultU64x32;
  MEMORY_CB_DIV_U64X64_REMAINDER DivU64x64Remainder;
  MEMORY_CB_READ_SPD ReadSpd;
  MEMORY_CB_GET_RANDOM32 GetRandom32;
  MEMORY_CB_MAILBOX_READ MailboxRead;
  MEMORY_CB_MAILBOX_WRITE MailboxWrite;
  MEMORY_CB_GET_DRAM_VOLTAGE GetDramVoltage;
  MEMORY_CB_SET_DRAM_VOLTAGE SetDramVoltage;
  MEMORY_CB_SHOULD_SKIP_STEP ShouldSkipStep;
  MEMORY_CB_REPORT_CHECKPOINT ReportCheckpoint;
  MEMORY_CB_SPARE SpareSlot38;  // not called
  MEMORY_CB_SPARE SpareSlot39;  // not called
  MEMORY_CB_READ_MSR ReadMsr;
  MEMORY_CB_WRITE_MSR WriteMsr;
  MEMORY_CB_SPARE SpareSlot42;  // not called
  MEMORY_CB_SET_DRAM_RESET_PIN SetDramResetPin;
  MEMORY_CB_PROGRAM_RESERVED_RANGE ProgramReservedRange;
  MEMORY_CB_RUN_SECURE_LAUNCH_MEMORY_HOOK RunSecureLaunchMemoryHook;
};

#pragma pack(pop)

constexpr UINT32 kPlatformCallbackSlotCount = 46;
constexpr UINT32 kPlatformOperationCount = 44;
constexpr UINT32 kPlatformOperationBytes = kPlatformOperationCount * 4;  // 176
static_assert(sizeof(PlatformCallbackTable) == kPlatformCallbackSlotCount * 4);
static_assert(offsetof(PlatformCallbackTable, IoRead8) == 0x00);
static_assert(offsetof(PlatformCallbackTable, IoRead16) == 0x04);
static_assert(offsetof(PlatformCallbackTable, IoRead32) == 0x08);
static_assert(offsetof(PlatformCallbackTable, IoWrite8) == 0x0C);
static_assert(offsetof(PlatformCallbackTable, IoWrite16) == 0x10);
static_assert(offsetof(PlatformCallbackTable, IoWrite32) == 0x14);
static_assert(offsetof(PlatformCallbackTable, MmioRead8) == 0x18);
static_assert(offsetof(PlatformCallbackTable, MmioRead16) == 0x1C);
static_assert(offsetof(PlatformCallbackTable, MmioRead32) == 0x20);
static_assert(offsetof(PlatformCallbackTable, MmioRead64) == 0x24);
static_assert(offsetof(PlatformCallbackTable, MmioWrite8) == 0x28);
static_assert(offsetof(PlatformCallbackTable, MmioWrite16) == 0x2C);
static_assert(offsetof(PlatformCallbackTable, MmioWrite32) == 0x30);
static_assert(offsetof(PlatformCallbackTable, MmioWrite64) == 0x34);
static_assert(offsetof(PlatformCallbackTable, SpareSlot14) == 0x38);
static_assert(offsetof(PlatformCallbackTable, SpareSlot17) == 0x44);
static_assert(offsetof(PlatformCallbackTable, GetPciCfgAddress) == 0x48);
static_assert(offsetof(PlatformCallbackTable, GetPciExpressOffset) == 0x4C);
static_assert(offsetof(PlatformCallbackTable, ReadPlatformBytes) == 0x50);
static_assert(offsetof(PlatformCallbackTable, ReadTimeStamp) == 0x54);
static_assert(offsetof(PlatformCallbackTable, CopyMem) == 0x58);
static_assert(offsetof(PlatformCallbackTable, SetMem) == 0x5C);
static_assert(offsetof(PlatformCallbackTable, SetMem16) == 0x60);
static_assert(offsetof(PlatformCallbackTable, SetMem32) == 0x64);
static_assert(offsetof(PlatformCallbackTable, LShiftU64) == 0x68);
static_assert(offsetof(PlatformCallbackTable, RShiftU64) == 0x6C);
static_assert(offsetof(PlatformCallbackTable, MultU64x32) == 0x70);
static_assert(offsetof(PlatformCallbackTable, DivU64x64Remainder) == 0x74);
static_assert(offsetof(PlatformCallbackTable, ReadSpd) == 0x78);
static_assert(offsetof(PlatformCallbackTable, GetRandom32) == 0x7C);
static_assert(offsetof(PlatformCallbackTable, MailboxRead) == 0x80);
static_assert(offsetof(PlatformCallbackTable, MailboxWrite) == 0x84);
static_assert(offsetof(PlatformCallbackTable, GetDramVoltage) == 0x88);
static_assert(offsetof(PlatformCallbackTable, SetDramVoltage) == 0x8C);
static_assert(offsetof(PlatformCallbackTable, ShouldSkipStep) == 0x90);
static_assert(offsetof(PlatformCallbackTable, ReportCheckpoint) == 0x94);
static_assert(offsetof(PlatformCallbackTable, SpareSlot38) == 0x98);
static_assert(offsetof(PlatformCallbackTable, SpareSlot39) == 0x9C);
static_assert(offsetof(PlatformCallbackTable, ReadMsr) == 0xA0);
static_assert(offsetof(PlatformCallbackTable, WriteMsr) == 0xA4);
static_assert(offsetof(PlatformCallbackTable, SpareSlot42) == 0xA8);
static_assert(offsetof(PlatformCallbackTable, SetDramResetPin) == 0xAC);
static_assert(offsetof(PlatformCallbackTable, ProgramReservedRange) == 0xB0);
static_assert(offsetof(PlatformCallbackTable, RunSecureLaunchMemoryHook) == 0xB4);

// ---- MemoryCallbackConfigBlock (offsets from the block start, header included) ----
constexpr UINT32 kMemoryCallbackOperationsOffset = 0x1C;  // the 44 operations, slot order
constexpr UINT32 kMemoryCallbackCopyMemOffset =
    kMemoryCallbackOperationsOffset + offsetof(PlatformCallbackTable, CopyMem);  // 0x74
static_assert(kMemoryCallbackCopyMemOffset == 0x74);

// The module's services, written into the block for later modules (32-bit pointers).
constexpr UINT32 kExportSystemAddressToDimmAddressOffset = 0xCC;
constexpr UINT32 kExportDimmAddressToSystemAddressOffset = 0xD0;
constexpr UINT32 kExportIsChannelPresentOffset = 0xD4;
constexpr UINT32 kExportReturnSuccessStubOffset = 0xD8;
constexpr UINT32 kExportSetMarginParamOffsetOffset = 0xDC;
constexpr UINT32 kExportSignExtendFieldOffset = 0xE0;
constexpr UINT32 kExportSetCommandGroupTimingOffset = 0xE4;
constexpr UINT32 kExportSetVrefOffsetOffset = 0xE8;
constexpr UINT32 kExportApplyThermalPolicyOffset = 0xEC;
constexpr UINT32 kModuleServiceExportCount = 9;
static_assert(kMemoryCallbackOperationsOffset + kPlatformOperationBytes ==
              kExportSystemAddressToDimmAddressOffset);
static_assert(kExportSystemAddressToDimmAddressOffset + 4 * (kModuleServiceExportCount - 1) ==
              kExportApplyThermalPolicyOffset);

// Signatures of the published services, as a later module calls them.
typedef EFI_STATUS(EFIAPI* MEMORY_SVC_SYSTEM_TO_DIMM_ADDRESS)(UINT32 addressLow, UINT32 addressHigh,
                                                              VOID* out);
typedef EFI_STATUS(EFIAPI* MEMORY_SVC_DIMM_TO_SYSTEM_ADDRESS)(const VOID* in,
                                                              UINT64* systemAddress);
typedef UINT8(EFIAPI* MEMORY_SVC_IS_CHANNEL_PRESENT)(const VOID* memoryOutputs, UINT8 channel);
typedef UINT32(EFIAPI* MEMORY_SVC_RETURN_SUCCESS)(...);
typedef UINT8(EFIAPI* MEMORY_SVC_SIGN_EXTEND_FIELD)(UINT8 value, UINT8 fieldBits, UINT8 totalBits);
