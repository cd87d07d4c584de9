// The records of the processor root-port flow: the port records, the two operation
// tables (generic PCIe link operations and this silicon's root-port complex), the
// lane preset table and the preset-search records. Every table lives on the stack of
// the root-port flow; operations reach the silicon table through slot 0 of the
// generic one. Also the small helpers every file of the flow shares (policy
// accessors, the bounded link-up wait, lane bundles, the search-entry lookup).
#pragma once

#include "config_block.h"
#include "pi/uefi_base.h"

constexpr UINT8 kRootPortMaxRecords = 3;
constexpr UINT8 kPortLanes = 16;
constexpr UINT8 kPresetCandidateSlots = 11;

struct PortRecord {
  UINT8 Bus, Device, Function;
  UINT32 ConfigBase;
  UINT8 CapabilityOffset;
  UINT8 MaxWidth;
  UINT8 MaxSpeed;
  UINT8 LaneCount;
  UINT8 LaneNumbers[kPortLanes];  // physical lane of each of the port's lanes
  UINT8 EndpointPresent;
  UINT32 EndpointId;  // 0xFFFFFFFF: none
  UINT8 EndpointMaxSpeed, EndpointMaxWidth;
  UINT8 TargetSpeed, TargetWidth;
  UINT8 SweepNeeded, SweepFailed, SweepStable;
  UINT8 NegotiatedWidth;
  UINT8 ActiveLanes[kPortLanes];
};

// Static presets per port, by the port's lane index.
struct PortPresetTableEntry {
  PortRecord* Port;
  UINT8 Set1[kPortLanes];
  UINT8 Set2[kPortLanes];
  UINT8 Hint[kPortLanes];
};

struct PortConfigEntry {
  PortRecord* Port;
  UINT8 DefaultPresets[kPortLanes];  // by lane index
  UINT8 StoredPresets[kPortLanes];   // by lane index
  UINT32 StoredEndpointId;
  UINT8 SignalEnable;
  UINT32 SignalPad;
  UINT8 ActiveLevel;
  UINT8 SweepEnable;
};

struct PresetSearchSettings {
  PortConfigEntry* Entries;
  UINT8 Count;
  UINT8 Reuse;
  UINT8 Candidates[kPresetCandidateSlots];
  UINT8 CandidateCount;
  UINT8 Force;
  UINT32 SettleDelay;
  UINT16 Threshold;
  UINT32 FixedDelay;
  UINT16 FixedThreshold;
  UINT8 FixedCheck;
};

struct PresetCandidateScores {
  INT32 Scores[kPortLanes];
  UINT8 Preset;
};

struct PresetSearchPortState {
  PortRecord* Port;
  INT32 LaneScores[kPortLanes];  // -1: not measured
  UINT8 Chosen[kPortLanes];
  INT32 BestScore[kPortLanes];
  PresetCandidateScores Candidates[kPresetCandidateSlots];
};

struct PresetSearchResult {
  PresetSearchPortState* States;
  UINT8 Count;
  UINT8 ResetUsed;
};

struct RootPortOps;

struct RootPortSiliconOps {
  UINT64 LinkBlockBase;
  UINT32 McBlockBase;
  UINT32 MiscRegisterBase;
  ConfigBlockHeader* PcieConfig;
  BOOLEAN (*IsSpeed3Allowed)(RootPortOps* ops);
  EFI_STATUS (*PrepareSilicon)(RootPortOps* ops, PortRecord* ports, UINT8 count);
  void (*LinkProgramPhyRecipe)(UINT32 base, const UINT8* values, UINT8 valueCount,
                               UINT8 alternate, UINT8 fourLane);
  void (*ProgramLinkCaps)(RootPortOps* ops, PortRecord* ports, UINT8 count, BOOLEAN speed3);
  void (*SelectSingleLane)(RootPortOps* ops, UINT8 lane);
  void (*ClearEnabledPortsBit16)(RootPortOps* ops);
  void (*SetControlBit9)(RootPortOps* ops, PortRecord* port, BOOLEAN set);
  void (*EqualizeWithPolicyPresets)(RootPortOps* ops, PortRecord* ports, UINT8 count);
  void (*ReadLaneFullSwing)(RootPortOps* ops, UINT8 lane, UINT8* fullSwing);
  void (*WriteLaneCoefficients)(RootPortOps* ops, UINT8 lane, UINT8* pre, UINT8* main,
                                UINT8* post);
  void (*RunSecondEqualizationPass)(RootPortOps* ops, PortRecord* ports, UINT8 count);
  void (*WriteLanePreset)(RootPortOps* ops, PortRecord* port, UINT8 side, UINT8 preset,
                          UINT8 lane);
  void (*DisableUnusedBundles)(RootPortOps* ops, PortRecord* port);
  void (*DisablePortBundles)(RootPortOps* ops, UINT8 function);
  EFI_STATUS (*SetWidthMask)(RootPortOps* ops, PortRecord* port, UINT8 width);
  void (*ApplyEndpointLinkSettings)(RootPortOps* ops, PortRecord* port);
  void (*DisablePorts)(RootPortOps* ops, UINT8 functionMask);
  void (*ProgramMcBlockSettings)(RootPortOps* ops, UINT8 disabledMask);
  void (*SetBundleBit17)(RootPortOps* ops, PortRecord* port, BOOLEAN set);
  EFI_STATUS (*FinalizeLinkRegisters)(RootPortOps* ops);
  void (*ClearHubPhyControlBit)(RootPortOps* ops);
  BOOLEAN (*NeedsBundleWorkaround)(RootPortOps* ops);
};

struct RootPortOps {
  RootPortSiliconOps* SiliconOps;
  void (*DetectEndpoints)(RootPortOps* ops, PortRecord* ports, UINT8 count);
  UINT8 (*GetPcieCapOffset)(RootPortOps* ops, PortRecord* port);
  BOOLEAN (*IsLinkUp)(RootPortOps* ops, PortRecord* port);
  BOOLEAN (*LinkIsCardPresent)(RootPortOps* ops, PortRecord* port);
  void (*LinkSetDisable)(RootPortOps* ops, PortRecord* port, BOOLEAN disable);
  void (*LinkRetrain)(RootPortOps* ops, PortRecord* port);
  UINT8 (*LinkGetNegotiatedWidth)(RootPortOps* ops, PortRecord* port);
  UINT8 (*LinkGetCurrentSpeed)(RootPortOps* ops, PortRecord* port);
  UINT8 (*LinkGetTargetSpeed)(RootPortOps* ops, PortRecord* port);
  void (*LinkSetTargetSpeed)(RootPortOps* ops, PortRecord* port, UINT8 speed);
  EFI_STATUS (*DriveSignal)(RootPortOps* ops, PortRecord* port,
                            const PresetSearchSettings* settings, BOOLEAN assert);
  EFI_STATUS (*TrainToSpeed)(RootPortOps* ops, const PresetSearchSettings* settings,
                             PortRecord* port, UINT8 speed, UINT8 width, UINT8* resetUsed);
  BOOLEAN (*IsComplexPresent)(RootPortOps* ops);
  void (*Enumerate)(RootPortOps* ops, PortRecord* ports, UINT8* count);
  void (*ProgramLanePresets)(RootPortOps* ops, PortPresetTableEntry* table, UINT8 count);
  EFI_STATUS (*SetEqualizationBit)(RootPortOps* ops, PortRecord* ports, UINT8 count,
                                   BOOLEAN set);
  void (*SkipHook)(RootPortOps* ops, PortRecord* port);
  EFI_STATUS (*WaitForTraining)(RootPortOps* ops, PortRecord* port);
  EFI_STATUS (*RetrainWithEndpointReset)(RootPortOps* ops, PortRecord* port,
                                         const PresetSearchSettings* settings);
  EFI_STATUS (*RetrainToWidth)(RootPortOps* ops, PortRecord* port, UINT8 width);
  EFI_STATUS (*SetResetGpio)(RootPortOps* ops, UINT32 pad, UINT8 level);
  UINT32 (*LinkErrorCounterEnable)(RootPortOps* ops);
  void (*LinkErrorCounterDisable)(RootPortOps* ops, UINT32 base);
  UINT32 (*LinkErrorCounterRead)(RootPortOps* ops, UINT32 base, PortRecord* port);
  void (*LinkErrorCounterReset)(RootPortOps* ops, UINT32 base);
  EFI_STATUS (*SetPresetSweepMode)(RootPortOps* ops, PortRecord* ports, UINT8 count,
                                   BOOLEAN clear);
  void (*ApplyLanePresets)(RootPortOps* ops, PortRecord* port, const UINT8* presets);
  void (*SetAllLanesPreset)(RootPortOps* ops, PortRecord* port, UINT8 preset);
  EFI_STATUS (*LinkMarginScanPorts)(RootPortOps* ops, PortRecord* ports, UINT8 count,
                                    const PresetSearchSettings* settings, UINT32 base,
                                    UINT8 kind, PresetSearchPortState* states,
                                    UINT8* resetUsed);
};

// ---- policy accessors (port 0-2; another port number gives the value in brackets) ----
UINT8 RootPortGetEqModePolicy(UINT8 port, const ConfigBlockHeader* policy);        // (0)
BOOLEAN RootPortIsEqEnabledByPolicy(UINT8 port, const ConfigBlockHeader* policy);  // (1)
UINT8 RootPortGetWidthPolicy(UINT8 port, const ConfigBlockHeader* policy);  // lanes (0)
UINT8 RootPortGetSpeedPolicy(UINT8 port, const ConfigBlockHeader* policy);  // (0)
BOOLEAN RootPortIsDisabledByPolicy(UINT8 port, const ConfigBlockHeader* policy);     // (0)
BOOLEAN RootPortGetUnusedBundlePolicy(UINT8 port, const ConfigBlockHeader* policy);  // (1)

// ---- shared helpers ----
// Up to 100 polls of the IsLinkUp slot, 1 ms after each negative one; 0 or EFI_TIMEOUT.
EFI_STATUS RootPortWaitForLinkUp(RootPortOps* ops, PortRecord* port);
// The distinct bundles (lane / 2) of at most 16 lanes, in first-seen order.
void RootPortCollectLaneBundles(const UINT8* lanes, UINT8 count, UINT8* bundles,
                                UINT8* bundleCount);
BOOLEAN RootPortIsBifurcationCovered(const PortRecord* ports, UINT8 count);
PortConfigEntry* RootPortFindConfigEntry(const PresetSearchSettings* settings,
                                         const PortRecord* port);
// The physical lane a port's lane with register lane `lane` sits on, and back.
inline UINT8 RootPortPhysicalLane(UINT8 registerLane, BOOLEAN reversed) {
  return reversed ? static_cast<UINT8>(15 - registerLane) : registerLane;
}
BOOLEAN RootPortLanesReversed();
UINT8 RootPortBifurcation();
// The lane-enable code of 0x224 for a width: 1, 3, 7, 0xF for x1, x2, x4, x8, else 0x1F.
UINT8 RootPortLaneEnableCode(UINT8 width);
