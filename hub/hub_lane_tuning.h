// Tuning of the hub's high-speed lane PHYs: the version check of the lane tables
// against the management controller, the table writes filtered by lane ownership,
// the per-port overrides of the policy and the PHY-wide group setting.
#pragma once

#include "hub/hub_lane_tables.h"
#include "pi/uefi_base.h"

inline constexpr EFI_GUID kLaneTableVersionHobGuid = {
    0xC1392859, 0x1F65, 0x446E, {0xB3, 0xF5, 0x84, 0x35, 0xFC, 0xC7, 0xD1, 0xC4}};

#pragma pack(push, 1)
struct LaneTableVersionHob {
  UINT8 Revision;
  UINT8 Reserved[3];
  UINT16 ReportedVersion;
  UINT16 TableVersion;
};
#pragma pack(pop)
static_assert(sizeof(LaneTableVersionHob) == 8);
static_assert(__builtin_offsetof(LaneTableVersionHob, ReportedVersion) == 4);
static_assert(__builtin_offsetof(LaneTableVersionHob, TableVersion) == 6);
constexpr UINT8 kLaneTableVersionHobRevision = 1;

// 0: apply the lane tuning; non-zero: skip it.
EFI_STATUS HubLaneCheckTableVersion();
EFI_STATUS HubLaneApplyTuningTables();
// The same against a given table set (the built-in one above).
EFI_STATUS HubLaneCheckTableVersionWith(const HubLaneTableSet& tables);
EFI_STATUS HubLaneApplyTuningTablesWith(const HubLaneTableSet& tables);

// 0 when a lane of the PHY port's run is owned by `ownerCode`, else EFI_UNSUPPORTED.
EFI_STATUS HubLaneCheckRecordOwner(UINT8 phyPort, UINT8 ownerCode, UINT8 series, UINT32 word250,
                                   UINT32 word254, UINT32 word258, UINT32 word25C);
void HubLaneApplySeries1Fixup();
void HubLaneApplyRootPortFixup();
// `policy` is the policy container; a missing lane block skips its part.
void HubLaneApplyPortSettings(const VOID* policy);
void HubLaneApplyGroupSetting(const VOID* policy);
