/*
 * Runs the watchdog through read-modify-write of one register and offers the operations as a PPI.
 * Each operation first asks WatchdogGetRegisterPort for the port; with port 0 the queries answer
 * false, Stop does nothing and Start fails. The one piece of state kept outside the register is
 * gKnownResetAllowed, which WatchdogAllowKnownReset sets and WatchdogStart consults.
 */
#include "chipset/watchdog.h"

#include "chipset/pm_bases.h"
#include "chipset/pm_regs.h"
#include "pi/ppi_guids.h"
#include "platform/platform.h"

namespace {

// Set once a reset has been announced; the module runs from flash, where the store
// may not persist, and then every Start arms the alarm again.
UINT8 gKnownResetAllowed = 0;

constexpr UINT32 kWatchdogStopMask = ~(kWatchdogEnabled | kWatchdogBit15 | kWatchdogAlarmArmed);
constexpr UINT32 kWatchdogKnownResetMask = ~(kWatchdogBit15 | kWatchdogAlarmArmed);

UINT32 ReadWatchdog(UINT16 port) { return port == 0 ? 0 : IoRead32(port); }

void AndWatchdog(UINT32 mask) {
  const UINT16 port = WatchdogGetRegisterPort();
  if (port == 0) return;
  IoWrite32(port, IoRead32(port) & mask);
}

}  // namespace

// Filled by position: CheckStatus, IsRequired and IsEnabled share a signature, so a swapped pair
// would still compile.
const WatchdogPpi kWatchdogPpi = {&WatchdogStart,           &WatchdogCheckStatus,
                                  &WatchdogStop,            &WatchdogAllowKnownReset,
                                  &WatchdogIsRequired,      &WatchdogIsEnabled};
const EFI_PEI_PPI_DESCRIPTOR kWatchdogPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kWatchdogPpiGuid,
    const_cast<WatchdogPpi*>(&kWatchdogPpi)};

UINT16 WatchdogGetRegisterPort() {
  UINT16 base = 0;
  if (EFI_ERROR(GetAcpiIoBase(&base)) || base == 0) return 0;
  return static_cast<UINT16>(base + kAcpiWatchdog);
}

EFI_STATUS EFIAPI WatchdogStart(UINT32 timeOut) {
  if (timeOut == 0 || timeOut > kWatchdogTimeOutMax) return EFI_INVALID_PARAMETER;
  const UINT16 port = WatchdogGetRegisterPort();
  if (port == 0) return EFI_UNSUPPORTED;
  UINT32 value = IoRead32(port) | kWatchdogStartBits;
  if (gKnownResetAllowed == 0) value |= kWatchdogAlarmArmed;
  // The field holds the time-out less one: 60 is stored as 59, and the largest value, 1023, as
  // 1022.
  value = kWatchdogTimeOut.Put(value, timeOut - 1);
  IoWrite32(port, value);
  // The go bit follows in a second write, when the new count is already in the register.
  IoWrite32(port, value | kWatchdogGo);
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI WatchdogCheckStatus() {
  return (ReadWatchdog(WatchdogGetRegisterPort()) & kWatchdogFired) != 0 ? kTrue : kFalse;
}

VOID EFIAPI WatchdogStop() { AndWatchdog(kWatchdogStopMask); }

VOID EFIAPI WatchdogAllowKnownReset() {
  XipCacheStore8(&gKnownResetAllowed, 1);
  // Unlike WatchdogStop this leaves the enable bit alone, so a watchdog started before the
  // announced reset stays enabled across it.
  AndWatchdog(kWatchdogKnownResetMask);
}

BOOLEAN EFIAPI WatchdogIsRequired() {
  return (ReadWatchdog(WatchdogGetRegisterPort()) & kWatchdogRequiredMask) != 0 ? kTrue : kFalse;
}

BOOLEAN EFIAPI WatchdogIsEnabled() {
  return (ReadWatchdog(WatchdogGetRegisterPort()) & kWatchdogEnabled) != 0 ? kTrue : kFalse;
}
