/*
 * Gives sized access to the hub's private registers through the memory-mapped window and reads the
 * HPET select from the sideband bridge. The and-or helpers are built on PrivateRegRead and
 * PrivateRegWrite, so they share the access check and the flush that ends each window write. The
 * bridge functions bypass the window and use the bridge's PCI configuration address, showing it
 * first when it is hidden.
 */
#include "chipset/private_reg.h"

#include "platform/platform.h"

namespace {

bool IsValidAccess(UINT16 offset, UINT8 width) {
  if (width != 1 && width != 2 && width != 4) return false;
  // The width is a power of two here, so width - 1 masks the misaligned bits: offset 0x2236 fails
  // for width 4 (6 & 3 = 2) but passes for width 2.
  return (offset & (width - 1)) == 0;
}

void FlushPrivateRegWrites() {
  (void)MmioRead32(PrivateRegAddress(kPrivateRegFlushPort, kPrivateRegFlushOffset));
}

}  // namespace

EFI_STATUS PrivateRegRead(UINT8 port, UINT16 offset, UINT8 width, UINT32* value) {
  if (value == nullptr || !IsValidAccess(offset, width)) return EFI_INVALID_PARAMETER;
  const UINT32 address = PrivateRegAddress(port, offset);
  switch (width) {
    // The caller's upper bits survive: *value 0x12345678 and a register byte of 0xAB give
    // 0x123456AB.
    case 1:
      *value = (*value & ~0xFFu) | MmioRead8(address);
      break;
    case 2:
      *value = (*value & ~0xFFFFu) | MmioRead16(address);
      break;
    default:
      *value = MmioRead32(address);
      break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PrivateRegWrite(UINT8 port, UINT16 offset, UINT8 width, UINT32 value) {
  if (!IsValidAccess(offset, width)) return EFI_INVALID_PARAMETER;
  const UINT32 address = PrivateRegAddress(port, offset);
  switch (width) {
    case 1:
      MmioWrite8(address, static_cast<UINT8>(value));
      break;
    case 2:
      MmioWrite16(address, static_cast<UINT16>(value));
      break;
    default:
      MmioWrite32(address, value);
      break;
  }
  FlushPrivateRegWrites();
  return EFI_SUCCESS;
}

EFI_STATUS PrivateRegAndThenOr32(UINT8 port, UINT16 offset, UINT32 andMask, UINT32 orValue) {
  UINT32 value = 0;
  const EFI_STATUS status = PrivateRegRead(port, offset, 4, &value);
  if (EFI_ERROR(status)) return status;
  // The mask is applied before the or, so a bit in orValue ends up set even when andMask clears
  // it.
  return PrivateRegWrite(port, offset, 4, (value & andMask) | orValue);
}

void PrivateRegAndThenOr8(UINT8 port, UINT16 offset, UINT8 andMask, UINT8 orValue) {
  // Must be initialised, because a one-byte read merges into the value already there.
  UINT32 value = 0;
  if (EFI_ERROR(PrivateRegRead(port, offset, 1, &value))) return;
  PrivateRegWrite(port, offset, 1, (static_cast<UINT8>(value) & andMask) | orValue);
}

EFI_STATUS SetIoHubEarlyControlBit() {
  return PrivateRegWrite(kIoHubEarlyControlPort, kIoHubEarlyControlOffset, 2, 1);
}

EFI_STATUS ReadHpetAddressSelect(UINT8* value) {
  if (value == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 configBase = PciConfigAddress(0, kSidebandBridgeDevice, kSidebandBridgeFunction, 0);
  UINT8 wasVisible = 0;
  EnsureSidebandBridgeVisible(configBase, &wasVisible);
  *value = MmioRead8(configBase + kSidebandBridgeHpetSelectReg);
  // Only a bridge that this call had to show is hidden again; one found visible stays visible.
  if (!wasVisible) MmioWrite8(configBase + kSidebandBridgeHideReg, kSidebandBridgeHide);
  return EFI_SUCCESS;
}

EFI_STATUS EnsureSidebandBridgeVisible(UINT32 configBase, UINT8* wasVisible) {
  // A hidden bridge reads as all ones, like an absent function, yet its hide register still takes
  // the write that shows it.
  const bool visible = MmioRead16(configBase + kSidebandBridgeVendorIdReg) != kPciVendorIdAbsent;
  if (wasVisible != nullptr) *wasVisible = visible ? 1 : 0;
  if (!visible) MmioWrite8(configBase + kSidebandBridgeHideReg, kSidebandBridgeShow);
  return EFI_SUCCESS;
}
