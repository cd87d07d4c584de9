/*
 * Reads and moves the two base addresses that function 0:31.2 decodes. Both setters take the same
 * path: refuse when the decode is locked or the function is absent, switch the decode off, write
 * the base with its low bits kept, switch the decode on, then write the matching range and control
 * value to the link side through port 0xEF. The control value depends on the hub series.
 */
#include "chipset/pm_bases.h"

#include "chipset/io_hub_identity.h"
#include "chipset/link_decode_regs.h"
#include "chipset/pm_regs.h"
#include "chipset/private_reg.h"
#include "platform/platform.h"

namespace {

// A PCI read from an absent function returns all ones, hence the comparison with 0xFFFF.
bool PmFunctionPresent() {
  return PciRead16(0, kPmDevice, kPmFunction, kPmVendorIdReg) != kPciVendorIdAbsent;
}

}  // namespace

EFI_STATUS GetAcpiIoBase(UINT16* base) {
  if (base == nullptr) return EFI_INVALID_PARAMETER;
  // Without this check an absent function's 0xFFFF would be reported as a base of 0xFFFC.
  if (!PmFunctionPresent()) return EFI_UNSUPPORTED;
  *base = PciRead16(0, kPmDevice, kPmFunction, kPmAcpiIoBaseReg) &
          static_cast<UINT16>(~kPmAcpiIoBaseKeptBits);
  return EFI_SUCCESS;
}

EFI_STATUS GetPmMmioBase(UINT32* base) {
  if (base == nullptr) return EFI_INVALID_PARAMETER;
  if (!PmFunctionPresent()) return EFI_UNSUPPORTED;
  *base = PciRead32(0, kPmDevice, kPmFunction, kPmMmioBaseReg) & ~kPmMmioBaseKeptBits;
  return EFI_SUCCESS;
}

BOOLEAN IsHubDecodeLocked() {
  UINT32 lock = 0;
  // The status can be ignored: the offset is a multiple of 4 and the output is given, so the
  // access check passes.
  PrivateRegRead(kLinkDecodePort, kLinkDecodeLockReg, 4, &lock);
  return (lock & kLinkDecodeLocked) != 0 ? kTrue : kFalse;
}

EFI_STATUS SetAcpiIoBase(UINT16 base) {
  // 0x1800 passes; 0x1840 is refused for its low byte 0x40.
  if (base == 0 || (base & 0xFF) != 0) return EFI_INVALID_PARAMETER;
  if (IsHubDecodeLocked() || !PmFunctionPresent()) return EFI_UNSUPPORTED;
  // The decode is off while the base moves, so the block never answers at a half-written base.
  PciAndThenOr8(0, kPmDevice, kPmFunction, kPmDecodeControlReg,
                static_cast<UINT8>(~kPmAcpiIoDecodeEnable), 0);
  const UINT16 kept = PciRead16(0, kPmDevice, kPmFunction, kPmAcpiIoBaseReg) & kPmAcpiIoBaseKeptBits;
  PciWrite16(0, kPmDevice, kPmFunction, kPmAcpiIoBaseReg, static_cast<UINT16>(base | kept));
  PciAndThenOr8(0, kPmDevice, kPmFunction, kPmDecodeControlReg, 0xFF,
                static_cast<UINT8>(kPmAcpiIoDecodeEnable));
  // Base 0x1800 gives 0x00FC0000 | 0x1800 | 1 = 0x00FC1801. The alignment check above keeps the
  // base clear of the enable bit.
  PrivateRegWrite(kLinkDecodePort, kLinkAcpiIoRangeReg, 4,
                  kLinkAcpiIoRangeMask | base | kLinkAcpiIoRangeEnable);
  PrivateRegWrite(kLinkDecodePort, kLinkAcpiIoControlReg, 4,
                  GetIoHubSeries() == kIoHubSeries2 ? kLinkAcpiIoControlSeries2
                                                    : kLinkAcpiIoControlOther);
  return EFI_SUCCESS;
}

EFI_STATUS SetPmMmioBase() {
  if (IsHubDecodeLocked() || !PmFunctionPresent()) return EFI_UNSUPPORTED;
  // This enable is bit 8, outside the low byte, so the access is 16 bits wide where the ACPI
  // decode's bit 7 needs only 8.
  PciAndThenOr16(0, kPmDevice, kPmFunction, kPmDecodeControlReg,
                 static_cast<UINT16>(~kPmMmioDecodeEnable), 0);
  const UINT32 kept = PciRead32(0, kPmDevice, kPmFunction, kPmMmioBaseReg) & kPmMmioBaseKeptBits;
  PciWrite32(0, kPmDevice, kPmFunction, kPmMmioBaseReg, kPmMmioFixedBase | kept);
  PciAndThenOr16(0, kPmDevice, kPmFunction, kPmDecodeControlReg, 0xFFFF, kPmMmioDecodeEnable);
  // The range is a constant and is not built from kPmMmioFixedBase, so the two must be changed
  // together.
  PrivateRegWrite(kLinkDecodePort, kLinkPmMmioRangeReg, 4, kLinkPmMmioRangeValue);
  PrivateRegWrite(kLinkDecodePort, kLinkPmMmioControlReg, 4,
                  GetIoHubSeries() == kIoHubSeries2 ? kLinkPmMmioControlSeries2
                                                    : kLinkPmMmioControlOther);
  return EFI_SUCCESS;
}
