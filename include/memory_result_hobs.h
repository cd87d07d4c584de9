// HOBs that memory initialization leaves for later phases: the pool HOB with its
// summary, the memory-information HOB, and the ACPI-variable HOB. Offsets are from
// the start of each HOB's data, which follows the 24-byte GUID HOB header. The
// layouts are read by other modules, so they are packed and every offset is checked.
#pragma once

#include <cstddef>

#include "memory_init_hobs.h"
#include "memory_stored_formats.h"
#include "pi/smram_capsule.h"
#include "pi/uefi_base.h"

inline constexpr EFI_GUID kMemoryInfoHobGuid = {
    0x9B2071D4, 0xB054, 0x4E0C, {0x8D, 0x09, 0x11, 0xCF, 0x8B, 0x9F, 0x03, 0x23}};
inline constexpr EFI_GUID kAcpiVariableHobGuid = {
    0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};

#pragma pack(push, 1)

// The first bytes of the pool HOB's data after a run.
constexpr UINT8 kMemoryInitSummaryRevision = 2;
struct MemoryInitSummary {
  UINT8 Revision;
  UINT8 Reserved1[3];
  UINT32 BootPath;
  UINT32 SmramSizeMb;
  UINT32 SmramBaseMb;
  UINT32 ReservedRangeMb;
  UINT32 ReservedRangeBaseMb;
  UINT32 GttBaseMb;
  UINT32 MmioSizeMb;
  UINT32 PciExpressBase;
};
static_assert(sizeof(MemoryInitSummary) == 36);
static_assert(offsetof(MemoryInitSummary, Revision) == 0x00);
static_assert(offsetof(MemoryInitSummary, BootPath) == 0x04);
static_assert(offsetof(MemoryInitSummary, SmramSizeMb) == 0x08);
static_assert(offsetof(MemoryInitSummary, SmramBaseMb) == 0x0C);
static_assert(offsetof(MemoryInitSummary, ReservedRangeMb) == 0x10);
static_assert(offsetof(MemoryInitSummary, ReservedRangeBaseMb) == 0x14);
static_assert(offsetof(MemoryInitSummary, GttBaseMb) == 0x18);
static_assert(offsetof(MemoryInitSummary, MmioSizeMb) == 0x1C);
static_assert(offsetof(MemoryInitSummary, PciExpressBase) == 0x20);
// The pool's own bytes start this far into the pool HOB's data.
constexpr UINT32 kMemoryInitPoolDataOffset = 40;

constexpr UINT32 kMemoryInfoPartNumberBytes = 20;
constexpr UINT32 kModuleIdentityBytes = 29;

struct MemoryInfoDimmEntry {
  UINT8 Status;  // OutputStatus
  UINT8 DimmIndex;
  UINT32 CapacityMb;
  // The rest only for a present DIMM with a capacity.
  UINT16 ManufacturerId;  // module-identity bytes 0 and 1, low byte first
  UINT8 PartNumber[kMemoryInfoPartNumberBytes];
  UINT8 Ranks;
  UINT8 SpdDramType;    // SPD byte 2
  UINT8 SpdModuleType;  // SPD byte 3
  UINT8 SpdBusWidth;
  UINT8 ModuleIdentity[kModuleIdentityBytes];
};
static_assert(sizeof(MemoryInfoDimmEntry) == 61);
static_assert(offsetof(MemoryInfoDimmEntry, DimmIndex) == 0x01);
static_assert(offsetof(MemoryInfoDimmEntry, CapacityMb) == 0x02);
static_assert(offsetof(MemoryInfoDimmEntry, ManufacturerId) == 0x06);
static_assert(offsetof(MemoryInfoDimmEntry, PartNumber) == 0x08);
static_assert(offsetof(MemoryInfoDimmEntry, Ranks) == 0x1C);
static_assert(offsetof(MemoryInfoDimmEntry, SpdDramType) == 0x1D);
static_assert(offsetof(MemoryInfoDimmEntry, SpdModuleType) == 0x1E);
static_assert(offsetof(MemoryInfoDimmEntry, SpdBusWidth) == 0x1F);
static_assert(offsetof(MemoryInfoDimmEntry, ModuleIdentity) == 0x20);

struct MemoryInfoChannelEntry {
  UINT8 Status;  // OutputStatus
  UINT8 ChannelIndex;
  UINT8 DimmCount;
  TimingSet Timings[kMemoryProfileCount];
  MemoryInfoDimmEntry Dimms[2];
  UINT8 TurnaroundCopy[16];
};
static_assert(sizeof(MemoryInfoChannelEntry) == 309);
static_assert(offsetof(MemoryInfoChannelEntry, ChannelIndex) == 0x001);
static_assert(offsetof(MemoryInfoChannelEntry, DimmCount) == 0x002);
static_assert(offsetof(MemoryInfoChannelEntry, Timings) == 0x003);
static_assert(offsetof(MemoryInfoChannelEntry, Dimms) == 0x0AB);
static_assert(offsetof(MemoryInfoChannelEntry, TurnaroundCopy) == 0x125);

constexpr UINT8 kMemoryInfoRevision = 1;
constexpr UINT8 kMemoryInfoErrorCorrectionNone = 3;
constexpr UINT8 kMemoryInfoErrorCorrectionSingleBit = 5;

struct MemoryInfoHobData {
  UINT8 Revision;
  UINT16 DataWidthBits;
  UINT8 MemoryType;
  UINT16 MaxDataRate;
  UINT16 DataRate;
  UINT8 ErrorCorrection;
  UINT8 VersionStamp[4];
  UINT8 EccEnabled;
  UINT8 Profile;
  UINT32 TotalMb;
  UINT32 OptionalProfileTckFs[2];
  UINT8 ProfileMask;
  UINT8 RequestedClockRatio;
  UINT8 RefClockType;
  UINT32 ProfileVoltageMv[kMemoryProfileCount];
  UINT8 ControllerStatus;
  UINT16 HostBridgeDeviceId;
  UINT8 HostBridgeRevision;
  UINT8 ChannelCount;
  MemoryInfoChannelEntry Channels[2];
  UINT8 Reserved[16];
};
constexpr UINT32 kMemoryInfoHobDataBytes = 685;
static_assert(sizeof(MemoryInfoHobData) == kMemoryInfoHobDataBytes);
static_assert(offsetof(MemoryInfoHobData, DataWidthBits) == 0x001);
static_assert(offsetof(MemoryInfoHobData, MemoryType) == 0x003);
static_assert(offsetof(MemoryInfoHobData, MaxDataRate) == 0x004);
static_assert(offsetof(MemoryInfoHobData, DataRate) == 0x006);
static_assert(offsetof(MemoryInfoHobData, ErrorCorrection) == 0x008);
static_assert(offsetof(MemoryInfoHobData, VersionStamp) == 0x009);
static_assert(offsetof(MemoryInfoHobData, EccEnabled) == 0x00D);
static_assert(offsetof(MemoryInfoHobData, Profile) == 0x00E);
static_assert(offsetof(MemoryInfoHobData, TotalMb) == 0x00F);
static_assert(offsetof(MemoryInfoHobData, OptionalProfileTckFs) == 0x013);
static_assert(offsetof(MemoryInfoHobData, ProfileMask) == 0x01B);
static_assert(offsetof(MemoryInfoHobData, RequestedClockRatio) == 0x01C);
static_assert(offsetof(MemoryInfoHobData, RefClockType) == 0x01D);
static_assert(offsetof(MemoryInfoHobData, ProfileVoltageMv) == 0x01E);
static_assert(offsetof(MemoryInfoHobData, ControllerStatus) == 0x02E);
static_assert(offsetof(MemoryInfoHobData, HostBridgeDeviceId) == 0x02F);
static_assert(offsetof(MemoryInfoHobData, HostBridgeRevision) == 0x031);
static_assert(offsetof(MemoryInfoHobData, ChannelCount) == 0x032);
static_assert(offsetof(MemoryInfoHobData, Channels) == 0x033);
static_assert(offsetof(MemoryInfoHobData, Reserved) == 0x29D);

#pragma pack(pop)

// The ACPI-variable HOB's data: one SMRAM descriptor (the 4 KB piece).
constexpr UINT32 kAcpiVariableHobDataBytes = sizeof(EFI_SMRAM_DESCRIPTOR);
