// EFI_SEC_PLATFORM_INFORMATION_PPI: SEC's record of the boot processor's state, here
// its built-in self-test result (a 32-bit health word, 0 = passed).
#pragma once

#include "pi/pei_services.h"

typedef EFI_STATUS(EFIAPI* SEC_PLATFORM_INFORMATION)(const EFI_PEI_SERVICES** peiServices,
                                                     UINT64* structureSize, VOID* record);
struct SecPlatformInformationPpi {
  SEC_PLATFORM_INFORMATION PlatformInformation;
};
static_assert(sizeof(SecPlatformInformationPpi) == 4);
