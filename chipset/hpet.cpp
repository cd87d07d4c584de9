/*
 * Turns the two-bit address select into the timer's base: select 2 gives 0xFED02000.
 */
#include "chipset/hpet.h"

#include "chipset/private_reg.h"

EFI_STATUS GetHpetBase(UINT32* base) {
  if (base == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 select = 0;
  ReadHpetAddressSelect(&select);
  *base = kHpetBaseFirst + kHpetBaseStride * kHpetAddressSelect.Get(select);
  return EFI_SUCCESS;
}
