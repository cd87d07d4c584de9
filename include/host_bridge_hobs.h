// The three GUID HOBs the host-bridge stage creates: its status, the region requests
// memory initialization places, and the processor root-port data the platform keeps
// across boots. Offsets are from the start of the HOB (generic header and GUID
// included); every data byte starts as 0.
#pragma once

#include "pi/hob.h"
#include "pi/uefi_base.h"

inline constexpr EFI_GUID kHostBridgeStatusHobGuid = {
    0xE07D0BDA, 0xBF90, 0x46A9, {0xB0, 0x0E, 0xB2, 0xC4, 0x4A, 0x0E, 0xD6, 0xD0}};
inline constexpr EFI_GUID kHostBridgeDataHobGuid = {
    0x762FA2E6, 0xEA3B, 0x41C8, {0x8C, 0x52, 0x63, 0x76, 0x6D, 0x70, 0x39, 0xE0}};
inline constexpr EFI_GUID kSavedRootPortDataHobGuid = {
    0x440AB2E5, 0xA3EA, 0x466F, {0x84, 0x96, 0xDF, 0xB1, 0x3B, 0x75, 0x29, 0x95}};

constexpr UINT8 kRegionKindTopOfLowMemory = 1;  // placed below the top of low memory
constexpr UINT8 kRegionKindAtBase = 2;          // placed at a base it is given
constexpr UINTN kProcessorRootPortCount = 3;
constexpr UINTN kProcessorPcieLaneCount = 16;
constexpr UINT8 kUnusedBundlesOff = 0xFF;

#pragma pack(push, 1)

struct RegionRequest {
  UINT8 Kind;
  UINT8 SizeMb;  // 0: no region
  UINT32 Base;   // filled when memory is placed
  UINT8 Reserved[2];
};
static_assert(sizeof(RegionRequest) == 8);
static_assert(offsetof(RegionRequest, SizeMb) == 1);
static_assert(offsetof(RegionRequest, Base) == 2);
static_assert(offsetof(RegionRequest, Reserved) == 6);

struct HostBridgeStatusHob {
  EFI_HOB_GUID_TYPE Header;
  UINT32 MiscValue;  // HostBridgeMiscConfigBlock +0x40
  UINT8 LinkRecoveredByEndpointReset;
  UINT8 DisplayRomLegacyOnly;
  UINT8 Reserved[2];
};
static_assert(sizeof(HostBridgeStatusHob) == 32);
static_assert(offsetof(HostBridgeStatusHob, MiscValue) == 0x18);
static_assert(offsetof(HostBridgeStatusHob, LinkRecoveredByEndpointReset) == 0x1C);
static_assert(offsetof(HostBridgeStatusHob, DisplayRomLegacyOnly) == 0x1D);
static_assert(offsetof(HostBridgeStatusHob, Reserved) == 0x1E);

struct HostBridgeDataHob {
  EFI_HOB_GUID_TYPE Header;
  RegionRequest Regions[2];  // [0] secure-launch region, [1] processor security region
  UINT8 Reserved28[85];
  UINT8 UnusedBundlesOff[kProcessorRootPortCount];
  UINT8 Reserved80[3];
};
static_assert(sizeof(HostBridgeDataHob) == 131);
static_assert(offsetof(HostBridgeDataHob, Regions) == 0x18);
static_assert(offsetof(HostBridgeDataHob, Regions) + sizeof(RegionRequest) == 0x20);
static_assert(offsetof(HostBridgeDataHob, Reserved28) == 0x28);
static_assert(offsetof(HostBridgeDataHob, UnusedBundlesOff) == 0x7D);
static_assert(offsetof(HostBridgeDataHob, Reserved80) == 0x80);
// Data bytes a reader of the two region requests needs in the HOB.
constexpr UINT32 kHostBridgeDataHobRegionBytes =
    offsetof(HostBridgeDataHob, Reserved28) - sizeof(EFI_HOB_GUID_TYPE);

// The 32 data bytes the platform keeps across boots.
struct SavedRootPortData {
  UINT32 EndpointIds[kProcessorRootPortCount];  // by root-port function; 0xFFFFFFFF: none
  UINT8 LanePresets[kProcessorPcieLaneCount];
  UINT8 PresetSearchUsed;
  UINT8 LinkDownMask;
  UINT8 Reserved[2];
};
static_assert(sizeof(SavedRootPortData) == 32);

struct SavedRootPortDataHob {
  EFI_HOB_GUID_TYPE Header;
  SavedRootPortData Data;
};
static_assert(sizeof(SavedRootPortDataHob) == 56);
static_assert(offsetof(SavedRootPortDataHob, Data.EndpointIds) == 0x18);
static_assert(offsetof(SavedRootPortDataHob, Data.LanePresets) == 0x24);
static_assert(offsetof(SavedRootPortDataHob, Data.PresetSearchUsed) == 0x34);
static_assert(offsetof(SavedRootPortDataHob, Data.LinkDownMask) == 0x35);
static_assert(offsetof(SavedRootPortDataHob, Data.Reserved) == 0x36);

#pragma pack(pop)
