// The module's front door: the entry work that cannot wait for the policy, and the
// dispatch of every later stage once the policy is installed.
#pragma once

#include "chipset/private_reg.h"
#include "pi/pei_services.h"
#include "reset_ppis.h"

void EarlyChipsetSetup();
EFI_STATUS EFIAPI PolicyReadyCallback(const EFI_PEI_SERVICES** peiServices,
                                      EFI_PEI_NOTIFY_DESCRIPTOR* notifyDescriptor, VOID* ppi);
EFI_STATUS LaunchMemoryInit();
EFI_STATUS EFIAPI WatchdogOnReset(EFI_RESET_TYPE resetType);
BOOLEAN IsWakeFromSleep();


// SPI flash PPI block: descriptor at +0, the flash instance at +0x0C; the PPI's
// interface is the instance + 8.
constexpr UINTN kSpiPpiBlockBytes = 104;
constexpr UINTN kSpiPpiBlockInstanceOffset = 0x0C;
constexpr UINTN kSpiPpiBlockInterfaceOffset = 0x14;
