// The lane tuning tables: 12-byte records of whole-register writes into the lane
// PHYs, one table per hub stepping class, each with its lane-table version word.
#pragma once

#include "pi/uefi_base.h"

#pragma pack(push, 1)
struct HubLaneTuningRecord {
  UINT8 PhyPort;
  UINT8 Reserved0[3];
  UINT32 Value;
  UINT16 Offset;
  UINT8 OwnerCode;
  UINT8 Reserved1;
};
#pragma pack(pop)
static_assert(sizeof(HubLaneTuningRecord) == 12);
static_assert(__builtin_offsetof(HubLaneTuningRecord, Value) == 4);
static_assert(__builtin_offsetof(HubLaneTuningRecord, Offset) == 8);
static_assert(__builtin_offsetof(HubLaneTuningRecord, OwnerCode) == 10);

constexpr UINT8 kLaneRecordOwnerPhyWide = 0x10;
constexpr UINT8 kLaneRecordOwnerOther = 0x11;

struct HubLaneTable {
  UINT16 Version;
  const HubLaneTuningRecord* Records;
  UINTN Count;
};

// The five tables, in the order sub-family 1 stepping classes 1-2, 3-4, 35-36, 37-38,
// and stepping class 64 of the other sub-families.
constexpr UINTN kHubLaneTableCount = 5;
struct HubLaneTableSet {
  const HubLaneTable* Tables[kHubLaneTableCount];
};

// The tables built into the module.
extern const HubLaneTableSet kHubLaneBuiltInTables;

// The table of this hub's sub-family and stepping class; nullptr when none fits.
const HubLaneTable* HubLaneSelectTable(const HubLaneTableSet& tables);
