/*
 * Holds constant register-write tables for the lane PHYs and picks one from the hub's sub-family
 * and stepping class. Each table joins a version word to an ordered record array. The selector
 * finds a table by its position in the set, so the set's order and the selector's indices must
 * change together.
 */
#include "hub/hub_lane_tables.h"

#include "chipset/io_hub_identity.h"

namespace {

constexpr HubLaneTuningRecord Rec(UINT8 port, UINT32 value, UINT16 offset, UINT8 owner) {
  return HubLaneTuningRecord{port, {0, 0, 0}, value, offset, owner, 0};
}

// Root-port group 1 register 0x8364 is written early with bit 3 clear and again at
// the end with bit 3 set, so that bit 3 is set only once the rest of the table is in.
constexpr HubLaneTuningRecord kSteppingClass1Records[] = {
    Rec(0xA8, 0x0008A000, 0x8364, 0),
    Rec(0xA9, 0x0008A000, 0x8364, 0),
    Rec(0xE9, 0x0008A000, 0x8364, 0),
    Rec(0xA9, 0x0004A000, 0x8564, 0),
    Rec(0xA8, 0x0013003E, 0x8000, kLaneRecordOwnerPhyWide),
    Rec(0xA9, 0x0102C907, 0x834C, 0),
    Rec(0xA9, 0x01051548, 0x8B44, 2),
    Rec(0xEA, 0x09526910, 0x8D00, 5),
    Rec(0xEA, 0x010201E0, 0xC028, kLaneRecordOwnerOther),
    Rec(0xA8, 0x0008A008, 0x8364, 0),
    Rec(0xA9, 0x0008A008, 0x8364, 0),
    Rec(0xE9, 0x0008A008, 0x8364, 0),
    Rec(0xA9, 0x0004A008, 0x8564, 0),
};

// Shared by three tables that differ only in their version word, so a change here reaches stepping
// classes 3-4 and 35-38 of sub-family 1.
constexpr HubLaneTuningRecord kSubFamily1Records[] = {
    Rec(0xA8, 0x0008A000, 0x8364, 0), Rec(0xA9, 0x0008A000, 0x8364, 0),
    Rec(0xE9, 0x0008A000, 0x8364, 0), Rec(0xA8, 0x0008A008, 0x8364, 0),
    Rec(0xA9, 0x0008A008, 0x8364, 0), Rec(0xE9, 0x0008A008, 0x8364, 0),
};

// Offset 0xC164 has 11 in bits 15-14, so the port 0xB0 records are written without the ownership
// check.
constexpr HubLaneTuningRecord kSteppingClass64Records[] = {
    Rec(0xA8, 0x0008A000, 0x8364, 0), Rec(0xA9, 0x0008A000, 0x8364, 0),
    Rec(0xE9, 0x0008A000, 0x8364, 0), Rec(0xB0, 0x0008A000, 0xC164, kLaneRecordOwnerOther),
    Rec(0xA8, 0x0008A008, 0x8364, 0), Rec(0xA9, 0x0008A008, 0x8364, 0),
    Rec(0xE9, 0x0008A008, 0x8364, 0), Rec(0xB0, 0x0008A008, 0xC164, kLaneRecordOwnerOther),
};

template <UINTN N>
constexpr HubLaneTable Table(UINT16 version, const HubLaneTuningRecord (&records)[N]) {
  // N is deduced from the array, so the count follows when records are added or removed.
  return HubLaneTable{version, records, N};
}

constexpr HubLaneTable kSteppingClass1Table = Table(0x0101, kSteppingClass1Records);
constexpr HubLaneTable kSteppingClass3Table = Table(0x0103, kSubFamily1Records);
constexpr HubLaneTable kSteppingClass35Table = Table(0x0135, kSubFamily1Records);
constexpr HubLaneTable kSteppingClass37Table = Table(0x0137, kSubFamily1Records);
constexpr HubLaneTable kSteppingClass64Table = Table(0x0164, kSteppingClass64Records);

}  // namespace

const HubLaneTableSet kHubLaneBuiltInTables = {{&kSteppingClass1Table, &kSteppingClass3Table,
                                                &kSteppingClass35Table, &kSteppingClass37Table,
                                                &kSteppingClass64Table}};

// Sub-family 1 with class 36 gives Tables[2]. Class 64 counts only outside sub-family 1; within
// it, class 64 gives nullptr.
const HubLaneTable* HubLaneSelectTable(const HubLaneTableSet& tables) {
  const UINT8 stepping = GetIoHubSteppingClass();
  if (GetIoHubSubFamily() == kIoHubSubFamily1) {
    switch (stepping) {
      case 1: case 2: return tables.Tables[0];
      case 3: case 4: return tables.Tables[1];
      case 35: case 36: return tables.Tables[2];
      case 37: case 38: return tables.Tables[3];
      default: return nullptr;
    }
  }
  return stepping == 64 ? tables.Tables[4] : nullptr;
}
