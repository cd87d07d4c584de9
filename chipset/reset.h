// The module's reset services: EFI_PEI_RESET2_PPI (what the PEI core's ResetSystem2
// reaches) and ChipsetResetPpi. Every reset first calls each ResetNotifyPpi instance
// in installation order with the reset type, then resets through port 0xCF9 or puts
// the platform into soft off. The functions return when the hardware does not act.
#pragma once

#include "pi/pei_services.h"
#include "reset_ppis.h"

// The status of the second installation, or EFI_OUT_OF_RESOURCES.
EFI_STATUS InstallResetPpis();
VOID EFIAPI Reset2PpiResetSystem(EFI_RESET_TYPE resetType, EFI_STATUS resetStatus, UINTN dataSize,
                                 VOID* resetData);
EFI_STATUS EFIAPI ChipsetResetPpiReset(const ChipsetResetPpi* self, UINT32 resetType);
EFI_STATUS NotifyResetListeners(UINT32 resetType);
void PowerOffSystem();
void GlobalResetSystem();

// The data that asks EFI_PEI_RESET2_PPI for a global reset.
extern const GlobalResetData kGlobalResetData;
BOOLEAN IsGlobalResetData(UINTN dataSize, const VOID* data);
