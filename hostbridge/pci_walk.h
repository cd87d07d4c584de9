// The PCI walk behind the root ports before memory exists: temporary bus numbers,
// the memory BAR sizes of the devices found, the first display controller and
// whether its expansion ROM can only run in legacy mode. Everything written into
// configuration space is removed again before the walk returns.
#pragma once

#include "pi/uefi_base.h"

// Display state shared with the display search behind the processor root ports.
constexpr INT32 kDisplayStateNone = 0;
constexpr INT32 kDisplayStateProcessorPort = 1;
constexpr INT32 kDisplayStateHubPort = 2;

// Numbers the bridges below `bus` (function 0 of each device) depth first; returns the
// highest bus number assigned, or `bus` when it has no bridge. Numbering stops at bus
// 255: bridges beyond it keep no bus numbers.
UINT8 PciAssignBridgeBusNumbers(UINT8 bus);
// *total := the summed size of the function's memory BARs; 0 for a bridge.
void PciSizeDeviceBars(UINT32 bus, UINT32 device, UINT32 function, UINT32* total);
// True when the ROM mapped at `address` holds a legacy image and no EFI image for a
// machine this firmware can run.
BOOLEAN PciIsLegacyOnlyRom(UINT32 romLength, UINT32 address);
BOOLEAN PciCheckRomBehindBridge(UINT32 bridgeBus, UINT32 bridgeDevice, UINT32 bridgeFunction,
                                UINT32 romAddress, UINT32 windowLimit, UINT8 secondaryBus,
                                UINT8 subordinateBus, UINT32 targetBus, UINT32 targetDevice,
                                UINT32 targetFunction, UINT8* found);
BOOLEAN PciScanDisplayOptionRom(UINT32 romAddress, UINT32 windowLimit, UINT32 targetBus,
                                UINT32 targetDevice, UINT32 targetFunction);
void PciSizeHubRootPortDevices(UINT32* mmioTotal, INT32* displayState, UINT32 romAddress,
                               UINT32 windowLimit, UINT8 checkRom, UINT8* legacyOnly);
