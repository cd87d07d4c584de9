// The two base addresses of the power-management function 0:31.2: the ACPI I/O base
// (PM1 registers, the boot watchdog) and the power-management MMIO base. The getters
// report what the hardware holds now; the setters place the bases where the rest of
// the firmware expects them and copy each range to the hub's link side.
#pragma once

#include "pi/uefi_base.h"

// EFI_INVALID_PARAMETER for a missing output, EFI_UNSUPPORTED when 0:31.2 is absent.
EFI_STATUS GetAcpiIoBase(UINT16* base);
EFI_STATUS GetPmMmioBase(UINT32* base);

// Port 0xEF offset 0x2234 bit 31: once set, no decode range or base may change.
BOOLEAN IsHubDecodeLocked();

// EFI_INVALID_PARAMETER for a base of 0 or one not 256-byte aligned; EFI_UNSUPPORTED
// when the decode lock is set or 0:31.2 is absent. Both write nothing when they fail.
EFI_STATUS SetAcpiIoBase(UINT16 base);
// Places the PM MMIO block at 0xFE000000; EFI_UNSUPPORTED as above.
EFI_STATUS SetPmMmioBase();
