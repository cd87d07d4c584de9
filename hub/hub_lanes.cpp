/*
 * Translates lane numbers into PHY ports, owner codes and register offsets, and controller port
 * numbers back into lanes. The layout comes from two tables of first lanes chosen by hub series,
 * while the sub-family decides how far the lanes and PHY runs of series 1 reach. The two finders
 * work out one or two candidate lanes for a port and confirm them through HubLaneGetOwner, which
 * reads the owner field over the private-register interface. That interface therefore has to be
 * reachable before a lookup is made.
 */
#include "hub/hub_lanes.h"

#include "chipset/io_hub_identity.h"
#include "chipset/private_reg.h"
#include "hub/hub_lane_regs.h"

namespace {

constexpr UINT8 kPhyPorts[] = {kLanePhyPort0, kLanePhyPort1, kLanePhyPort2, kLanePhyPort3,
                               kLanePhyPort4};
// First lane of each PHY port's run; the last entry ends the last run.
constexpr UINT8 kSeries2FirstLanes[] = {0, 6, 10, 16};
// Run i covers lanes first[i] to first[i + 1] - 1, so a table needs one entry more than it has
// runs. The fifth run here, lanes 30 to 33, is counted by FirstLanes only on sub-family 2.
constexpr UINT8 kSeries1FirstLanes[] = {0, 6, 14, 22, 30, 34};
constexpr UINTN kSeries2PhyCount = 3;
constexpr UINTN kSeries1PhyCount = 4;
constexpr UINTN kSeries1SubFamily2PhyCount = 5;

bool IsSeries2() { return GetIoHubSeries() == kIoHubSeries2; }

UINT8 LastLane() {
  if (IsSeries2()) return kSeries2LastLane;
  if (GetIoHubSubFamily() == kIoHubSubFamily1) return kSeries1SubFamily1LastLane;
  return kLastLane;
}

// The PHY run table of this hub: first lanes and port count.
const UINT8* FirstLanes(UINTN* count) {
  if (IsSeries2()) {
    *count = kSeries2PhyCount;
    return kSeries2FirstLanes;
  }
  *count = GetIoHubSubFamily() == kIoHubSubFamily2 ? kSeries1SubFamily2PhyCount
                                                    : kSeries1PhyCount;
  return kSeries1FirstLanes;
}

// PHY port of a lane by the layout; only valid lanes are asked for.
UINT8 PhyPortOfLane(UINT8 lane) {
  // The PHY port of a low lane is the same on every series 1 sub-family, so the longest run count
  // serves them all. Series 2 lane 8 is not below 6 but is below 10, which gives kPhyPorts[1].
  const UINT8* first = IsSeries2() ? kSeries2FirstLanes : kSeries1FirstLanes;
  const UINTN count = IsSeries2() ? kSeries2PhyCount : kSeries1SubFamily2PhyCount;
  for (UINTN i = 0; i < count; ++i) {
    if (lane < first[i + 1]) return kPhyPorts[i];
  }
  return kPhyPorts[count - 1];
}

UINT8 OwnerCodeOfLane(UINT8 lane) {
  if (lane >= kFirstLaneWithoutOwnerNibble) return kLaneOwnerHubRootPort;
  UINT32 word = 0;
  // The quotient picks the dword and the remainder the field inside it. With eight 4-bit fields to
  // a dword, lane 19 is in the dword at +8, bits 12 to 15.
  const UINT16 offset =
      static_cast<UINT16>(kLaneOwnerWord0 + 4 * (lane / kLanesPerOwnerWord));
  PrivateRegRead(kLaneOwnerPort, offset, 4, &word);
  return static_cast<UINT8>((word >> (kLaneOwnerCodeBits * (lane % kLanesPerOwnerWord))) &
                            kLaneOwnerCodeMask);
}

// The first candidate lane whose owner code is `owner`.
EFI_STATUS FirstOwnedBy(const UINT8* candidates, UINTN count, UINT8 owner, UINT8* lane) {
  for (UINTN i = 0; i < count; ++i) {
    UINT8 phy = 0;
    UINT8 code = 0;
    // A candidate beyond LastLane() is passed over, so callers may list lanes that this hub lacks.
    // The first match wins, and *lane stays unwritten when there is none.
    if (HubLaneGetOwner(candidates[i], &phy, &code) != EFI_SUCCESS) continue;
    if (code == owner) {
      *lane = candidates[i];
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS HubLaneGetOwner(UINT8 lane, UINT8* phyPort, UINT8* ownerCode) {
  if (phyPort == nullptr || ownerCode == nullptr || lane > LastLane()) {
    return EFI_INVALID_PARAMETER;
  }
  *phyPort = PhyPortOfLane(lane);
  *ownerCode = OwnerCodeOfLane(lane);
  return EFI_SUCCESS;
}

EFI_STATUS HubLaneFindForSecondaryPort(UINT8 port, UINT8* lane) {
  if (lane == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 candidates[2] = {0, 0};
  UINTN count = 1;
  if (IsSeries2()) {
    switch (port) {
      case 0: candidates[0] = 10; break;
      // Either lane can carry this port, and the owner code tells which one does. Lane 11 is taken
      // if both match.
      case 1: candidates[0] = 11; candidates[1] = 14; count = 2; break;
      case 2: candidates[0] = 15; break;
      default: return EFI_UNSUPPORTED;
    }
  } else {
    switch (port) {
      case 0: candidates[0] = 18; candidates[1] = 22; count = 2; break;
      case 1: candidates[0] = 19; candidates[1] = 23; count = 2; break;
      case 2: candidates[0] = 24; break;
      case 3: case 4: case 5: case 6: case 7:
        // Ports 3 to 7 map to lanes 25 to 29.
        candidates[0] = static_cast<UINT8>(22 + port);
        break;
      default: return EFI_UNSUPPORTED;
    }
  }
  return FirstOwnedBy(candidates, count, kLaneOwnerSecondaryPort, lane);
}

EFI_STATUS HubLaneFindForRootPort(UINT8 rootPort, UINT8* lane) {
  if (lane == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 candidate = 0;
  if (IsSeries2()) {
    if (rootPort > 11) return EFI_UNSUPPORTED;
    candidate = static_cast<UINT8>(4 + rootPort);
  } else if (rootPort <= 7) {
    candidate = static_cast<UINT8>(6 + rootPort);
  } else if (rootPort <= 19) {
    // Root ports 8 to 19 are on lanes 18 to 29. Lanes 14 to 17 are skipped, which is why the
    // offset grows from 6 to 10 after port 7.
    candidate = static_cast<UINT8>(10 + rootPort);
  } else if (rootPort <= 23) {
    // Lanes 30-33 have no owner nibble; they serve root ports wherever they exist.
    if (GetIoHubSubFamily() != kIoHubSubFamily2) return EFI_UNSUPPORTED;
    *lane = static_cast<UINT8>(10 + rootPort);
    return EFI_SUCCESS;
  } else {
    return EFI_UNSUPPORTED;
  }
  return FirstOwnedBy(&candidate, 1, kLaneOwnerHubRootPort, lane);
}

void HubLaneGetRegisterLocation(UINT8 lane, HubLaneLocation* location) {
  if (location == nullptr) return;
  UINTN count = 0;
  const UINT8* first = FirstLanes(&count);
  for (UINTN i = 0; i < count; ++i) {
    // On series 1, lane 25 falls in the run 22 to 29, so the result is kLanePhyPort3 with offset
    // (25 - 22) * 0x200 = 0x600.
    if (lane < first[i + 1]) {
      location->Lane = lane;
      location->PhyPort = kPhyPorts[i];
      location->RegisterOffset = static_cast<UINT16>((lane - first[i]) * kLaneRegisterBlockStride);
      return;
    }
  }
}
