/*
 * Answers what the rest of the interface needs to know about the controller by reading the policy
 * block and PCI configuration space afresh, so no state is kept here between calls. The two policy
 * predicates go through the flags reader and from there to the block lookup, and each has its own
 * answer for a failed lookup. The window lookup first asks whether the function answers, then
 * whether its BAR is usable, and switches memory decode on last.
 */
#include "mgmt/mgmt_device.h"

#include "config_block_guids.h"
#include "mgmt/mgmt_regs.h"
#include "pi/ppi_guids.h"
#include "platform/common/policy_lookup.h"
#include "platform/platform.h"

EFI_STATUS MgmtGetConfigBlock(ConfigBlockHeader** block) {
  VOID* policy = nullptr;
  const EFI_STATUS located = PeiLocatePpi(&kPolicyPpiGuid, 0, nullptr, &policy);
  if (EFI_ERROR(located)) return located;
  if (policy == nullptr) return EFI_NOT_FOUND;
  const EFI_STATUS found =
      GetConfigBlockCovering(static_cast<const ConfigBlockContainerHeader*>(policy),
                             &kManagementControllerConfigBlockGuid, kMgmtBlockMinLength, block);
  return found == EFI_BAD_BUFFER_SIZE ? EFI_NOT_FOUND : found;
}

EFI_STATUS MgmtReadFlags(UINT32* flags) {
  ConfigBlockHeader* block = nullptr;
  const EFI_STATUS status = MgmtGetConfigBlock(&block);
  *flags = EFI_ERROR(status) ? 0 : ConfigBlockRead32(block, kMgmtBlockFlags);
  return status;
}

BOOLEAN MgmtMsgIsTimeoutEnabled() {
  UINT32 flags = 0;
  // Without a policy block the packet deadlines count as on, while MgmtMsgIsRetryEnabled counts
  // retries as off.
  if (EFI_ERROR(MgmtReadFlags(&flags))) return kTrue;
  return (flags & kMgmtFlagPacketDeadlines) != 0 ? kTrue : kFalse;
}

BOOLEAN MgmtMsgIsRetryEnabled() {
  UINT32 flags = 0;
  if (EFI_ERROR(MgmtReadFlags(&flags))) return kFalse;
  return (flags & kMgmtFlagNoRetries) == 0 ? kTrue : kFalse;
}

UINT32 MgmtReadStatus(UINT32 function) {
  return PciRead32(kMgmtBus, kMgmtDevice, function, kMgmtPciStatus);
}

UINT8 MgmtGetDeviceState() {
  const UINT32 status = MgmtReadStatus(kMgmtHostFunction);
  // This test must come first: an all-ones status also has 0xF in its mode field, so an absent
  // device would pass for mode 0xF.
  if (status == kMgmtStatusAbsent) return kMgmtDeviceAbsent;
  if (kMgmtStatusMode.Get(status) == kMgmtModeField15) return kMgmtDeviceModeF;
  return kMgmtDevicePresent;
}

BOOLEAN MgmtFunctionPresent(UINT32 function) {
  return PciRead16(kMgmtBus, kMgmtDevice, function, kMgmtPciDeviceId) != kMgmtDeviceIdAbsent
             ? kTrue
             : kFalse;
}

BOOLEAN MgmtReadWindowBase(UINT32 function, UINT32* base) {
  const UINT32 low = PciRead32(kMgmtBus, kMgmtDevice, function, kMgmtPciBar0);
  UINT32 high = 0;
  if (kMgmtBarType.Get(low) == kMgmtBarType64) {
    high = PciRead32(kMgmtBus, kMgmtDevice, function, kMgmtPciBar0High);
  }
  const UINT32 lowBase = low & kMgmtBarBaseMask;
  if (lowBase == 0 && high == 0) return kFalse;
  if (lowBase == kMgmtBarAllOnesLow && high == kMgmtBarAllOnesHigh) return kFalse;
  // The module reaches MMIO through 32-bit addresses only: the low half alone would
  // be some other device's registers.
  if (high != 0) return kFalse;
  *base = lowBase;
  return kTrue;
}

UINT32 MgmtGetFunctionMmioBase(UINT32 function) {
  if (!MgmtFunctionPresent(function)) return 0;
  UINT32 base = 0;
  if (!MgmtReadWindowBase(function, &base)) return 0;
  // Decode stays on after the return, so the caller can use the window at once.
  PciAndThenOr8(kMgmtBus, kMgmtDevice, function, kMgmtPciCommand, 0xFF, kMgmtCommandMemoryDecode);
  return base;
}
