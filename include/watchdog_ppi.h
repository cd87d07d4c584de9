// WatchdogPpi: six operations on the chipset's boot watchdog. The interface is a
// constant table of function pointers; the members take no interface pointer.
#pragma once

#include "pi/uefi_base.h"

typedef EFI_STATUS(EFIAPI* WATCHDOG_START)(UINT32 timeOut);
typedef BOOLEAN(EFIAPI* WATCHDOG_QUERY)();
typedef VOID(EFIAPI* WATCHDOG_ACTION)();

struct WatchdogPpi {
  WATCHDOG_START Start;              // time-out 1-1023
  WATCHDOG_QUERY CheckStatus;        // the last reset came from the watchdog
  WATCHDOG_ACTION Stop;
  WATCHDOG_ACTION AllowKnownReset;   // the next reset is expected
  WATCHDOG_QUERY IsRequired;
  WATCHDOG_QUERY IsEnabled;
};
static_assert(sizeof(WatchdogPpi) == 24);
