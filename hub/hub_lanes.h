// Translations between the hub's high-speed lanes, their PHY ports and owner codes,
// the controller ports they serve, and the private-register location of each lane's
// register block. Every call reads the lane-owner words afresh and keeps nothing.
#pragma once

#include "pi/uefi_base.h"

struct HubLaneLocation {
  UINT8 Lane;
  UINT8 PhyPort;
  UINT16 RegisterOffset;  // (lane - first lane of the PHY port) * 0x200
};

// EFI_INVALID_PARAMETER (nothing written) for a lane the hub does not have or a
// missing output.
EFI_STATUS HubLaneGetOwner(UINT8 lane, UINT8* phyPort, UINT8* ownerCode);
// The lane of a secondary high-speed controller port (owner code 2); EFI_UNSUPPORTED
// when none of its candidate lanes has that owner or the port is out of range.
EFI_STATUS HubLaneFindForSecondaryPort(UINT8 port, UINT8* lane);
// The lane of a hub root port (owner code 0); EFI_UNSUPPORTED otherwise.
EFI_STATUS HubLaneFindForRootPort(UINT8 rootPort, UINT8* lane);
// Fills *location when the lane lies in one of the hub's PHY runs; otherwise leaves it.
void HubLaneGetRegisterLocation(UINT8 lane, HubLaneLocation* location);
