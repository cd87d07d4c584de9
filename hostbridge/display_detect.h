// Which display adapter the platform uses: a display controller behind the
// processor's root ports (legacy VGA cycles routed to its port, its MMIO counted),
// and the internal graphics device 0:2.0 enabled and set up, or disabled, from the
// policy and from what was found.
#pragma once

#include "config_block.h"
#include "pi/uefi_base.h"

void DisplayDetectBehindRootPorts(INT32* displayState, UINT8 primarySelection, UINT32* mmioTotal,
                                  UINT32 romAddress, UINT32 windowLimit, UINT8 checkRom,
                                  UINT8* legacyOnly);
BOOLEAN DisplayScanBehindBridge(UINT32 bridgeBus, UINT32 bridgeDevice, UINT32 bridgeFunction,
                                UINT32* mmioTotal, UINT32 romAddress, UINT32 windowLimit,
                                UINT8 checkRom, UINT8* legacyOnly);
// Always 0; *mmioSize is the graphics device's BAR total when it stays enabled, else 0.
EFI_STATUS InternalGraphicsInit(ConfigBlockHeader* block, INT32* displayState, UINT32* mmioSize);
void InternalGraphicsDisable(ConfigBlockHeader* block);
