#include "chipset/pm_bases.h"

#include "chipset/pm_regs.h"
#include "chipset/private_reg.h"
#include "platform/platform.h"

namespace {

bool PmFunctionPresent() {
  return PciRead16(0, kPmDevice, kPmFunction, kPmVendorIdReg) != kPciVendorIdAbsent;
}

}  // namespace

EFI_STATUS GetAcpiIoBase(UINT16* base) {
  if (base == nullptr) return EFI_INVALID_PARAMETER;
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
