// Link margining and the transmitter preset search: the link-error counter 0:7.0,
// the receiver-offset scans per lane, the fixed-offset check through the lanes'
// analog codes, and the search that picks each lane's preset by its margin and keeps
// the choice for the next boot.
#pragma once

#include "host_bridge_hobs.h"
#include "hostbridge/root_port_records.h"

// The four counter slots and the margin-scan slot of the generic table.
void RootPortFillMarginSlots(RootPortOps* out);

void RootPortRunPresetSearch(RootPortOps* ops, PortRecord* ports, UINT8 count,
                             const ConfigBlockHeader* policy, SavedRootPortDataHob* hob);
// kTrue when the final presets were programmed (a run that found no speed-3 endpoint
// returns kFalse before that and leaves the stored results alone).
BOOLEAN RootPortSweepSpeed3Presets(RootPortOps* ops, PortRecord* ports, UINT8 count,
                                   const PresetSearchSettings* settings,
                                   PresetSearchResult* result);

EFI_STATUS LinkMarginScanEachLane(RootPortOps* ops, PortRecord* port,
                                  const PresetSearchSettings* settings, UINT32 base,
                                  const UINT8* lanes, UINT8 laneCount, UINT8 speed, UINT8 width,
                                  INT32* scores, UINT8* resetUsed);
EFI_STATUS LinkMarginCheckFixedOffset(RootPortOps* ops, PortRecord* port,
                                      const PresetSearchSettings* settings, UINT32 base,
                                      const UINT8* lanes, UINT8 laneCount, UINT8 speed,
                                      UINT8 width, INT32* scores, UINT8* resetUsed);
UINT32 LinkMarginMeasureErrors(RootPortOps* ops, PortRecord* port, UINT32 delay, UINT32 base,
                               UINT32 startCount);
INT32 LinkMarginInterpolateCrossing(UINT32 threshold, UINT32 a, UINT32 b, INT32 step);
UINT32 LinkMarginComputeScaledLog(UINT32 x);
BOOLEAN RootPortCheckLinkChanged(RootPortOps* ops, PortRecord* port, UINT8 speed, UINT8 width);

// Receiver offset of lanes (physical lane numbers, registers of 0:1.0).
EFI_STATUS LaneOffsetSelectStep(const UINT8* lanes, UINT8 count, UINT8 step);
void LaneOffsetApplyStep(const UINT8* lanes, UINT8 count, UINT8 a, UINT8 b, UINT8 c,
                         BOOLEAN enable);

// The analog codes of a lane and the step tables built around them.
constexpr UINT8 kCodeTableEntries = 89;
constexpr INT16 kCodeTableReach = 44;  // steps each side of the current code
struct LaneCodeTableEntry {
  INT16 Step;
  UINT16 Code;
};
struct LaneCodeTable {
  LaneCodeTableEntry Entries[kCodeTableEntries];
  UINT8 Count;
  INT16 Lowest, Highest;
};
struct LaneCodeState {
  UINT8 Lane;
  UINT16 Codes[2];
  LaneCodeTable Tables[2];
  INT16 Lowest, Highest;  // bounds both tables share
};
UINT16 LaneOffsetReadRegister(UINT8 lane, UINT8 reg);
void LaneOffsetWriteCodes(UINT8 lane, UINT16 code1, UINT16 code2);
EFI_STATUS LaneOffsetReadCodes(UINT8 lane, LaneCodeState* state);
EFI_STATUS LaneOffsetBuildCodeTable(UINT16 code, LaneCodeTable* table);
EFI_STATUS LaneOffsetConvertCode(INT16 step, const LaneCodeTable* table, INT32* offset);
EFI_STATUS LaneOffsetFindStep(INT32 offset, UINT8 which, const LaneCodeState* state,
                              INT16* step);
EFI_STATUS LaneOffsetMoveCodes(INT32 offset, const LaneCodeState* state);
// The signed offset of an analog code.
INT32 LaneOffsetCodeValue(UINT16 code);
