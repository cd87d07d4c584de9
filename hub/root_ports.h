// The hub's root ports: 20, 24 or 12 of them in controllers of four. Which PCI device
// and function each port answers at, its fabric register, the device numbers the hub
// gives the ports, and the lane configuration and widths of each controller.
#pragma once

#include "pi/uefi_base.h"

struct RootPortController {
  UINT8 Device;       // PCI device number of the controller's ports
  UINT8 PrivatePort;  // the controller's own private port
  UINT8 FirstPort;    // index of its first root port
};
constexpr UINTN kRootPortControllerCount = 6;
constexpr UINTN kRootPortsPerController = 4;
extern const RootPortController kRootPortControllers[kRootPortControllerCount];

// Lane configurations of a controller (bits 14-15 of its first port's dword 0xFC).
constexpr UINT32 kLaneConfigFourX1 = 0;
constexpr UINT32 kLaneConfigX2X1X1 = 1;
constexpr UINT32 kLaneConfigTwoX2 = 2;
constexpr UINT32 kLaneConfigX4 = 3;

UINT16 HubRootPortGetFabricOffset(UINT8 index);
EFI_STATUS HubRootPortDisable(UINT8 index);
// EFI_INVALID_PARAMETER for an index at or beyond the port count or a missing output.
EFI_STATUS HubRootPortGetDeviceFunction(UINT8 index, UINT32* device, UINT32* function);
// The port's memory-mapped configuration address; for indexes below the count.
UINT32 HubRootPortGetConfigBase(UINT8 index);
void HubRootPortAssignDeviceIds();
// Configuration dword 0xFC of the controller that holds `index`, over the sideband.
EFI_STATUS HubRootPortReadLaneConfig(UINT8 index, UINT32* value);
UINT8 HubRootPortGetControllerCount();
// 0 when the read fails.
UINT32 HubRootPortGetControllerLaneConfig(UINT8 controller);
// EFI_INVALID_PARAMETER for a configuration above 3 or a controller the hub lacks.
EFI_STATUS HubRootPortSetLaneWidths(UINT8 controller, UINT32 configuration);
