// The two base addresses of the power-management function 0:31.2: the ACPI I/O base
// (PM1 registers, the boot watchdog) and the power-management MMIO base. The getters
// report what the hardware holds now; the setters place the bases where the rest of
// the firmware expects them and copy each range to the hub's link side.
#pragma once

#include "pi/uefi_base.h"

// EFI_INVALID_PARAMETER for a missing output, EFI_UNSUPPORTED when 0:31.2 is absent.
EFI_STATUS GetAcpiIoBase(UINT16* base);
EFI_STATUS GetPmMmioBase(UINT32* base);
