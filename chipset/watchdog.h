// The chipset's boot watchdog: one 32-bit I/O register at ACPI I/O base + 0x54, and
// WatchdogPpi over it. The register's port is worked out at every call, because the
// ACPI I/O base may move during the boot.
#pragma once

#include "pi/pei_services.h"
#include "watchdog_ppi.h"

// 0 when no ACPI I/O base is known (0:31.2 absent or its base not placed): then no
// operation touches any port.
UINT16 WatchdogGetRegisterPort();

// EFI_INVALID_PARAMETER for a time-out outside 1-1023; EFI_UNSUPPORTED without a port.
EFI_STATUS EFIAPI WatchdogStart(UINT32 timeOut);
BOOLEAN EFIAPI WatchdogCheckStatus();
VOID EFIAPI WatchdogStop();
VOID EFIAPI WatchdogAllowKnownReset();
BOOLEAN EFIAPI WatchdogIsRequired();
BOOLEAN EFIAPI WatchdogIsEnabled();

extern const WatchdogPpi kWatchdogPpi;
extern const EFI_PEI_PPI_DESCRIPTOR kWatchdogPpiDescriptor;
