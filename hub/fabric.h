// Turning hub functions off and on through their function-control registers in the
// three fabric segments (bit 8 of base + 0x1C set: the function is disabled).
#pragma once

#include "pi/uefi_base.h"

// Segment 1 (port 0xBA): index 1-4. Segment 2 (port 0xBB): index 0-3. Segment 3
// (port 0xBC): index 0-10, of which 4 and 5 exist only on series 2. Any other index
// gives EFI_INVALID_PARAMETER with nothing written.
EFI_STATUS FabricDisableSegment1Device(UINT8 index);
EFI_STATUS FabricEnableSegment1Device(UINT8 index);
EFI_STATUS FabricDisableSegment1FixedDevice();
EFI_STATUS FabricDisableSegment2Device(UINT8 index);
EFI_STATUS FabricDisableSegment3Device(UINT8 index);
// Sets bit 8 of one function-control register (an and-then-or on the private port).
EFI_STATUS FabricDisableFunctionAt(UINT8 port, UINT16 offset);
