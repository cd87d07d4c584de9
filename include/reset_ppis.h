// The reset interfaces the module installs and calls: ChipsetResetPpi, the listeners'
// ResetNotifyPpi, and the platform-specific data that asks EFI_PEI_RESET2_PPI for a
// global reset.
#pragma once

#include <stddef.h>

#include "pi/pei_services.h"

// Reset types of ChipsetResetPpi and of the listeners.
constexpr UINT32 kChipsetResetCold = 0;
constexpr UINT32 kChipsetResetWarm = 1;
constexpr UINT32 kChipsetResetShutdown = 2;
constexpr UINT32 kChipsetResetGlobal = 4;

struct ChipsetResetPpi;
typedef EFI_STATUS(EFIAPI* CHIPSET_RESET)(const ChipsetResetPpi* self, UINT32 resetType);
struct ChipsetResetPpi {
  CHIPSET_RESET Reset;
};
static_assert(sizeof(ChipsetResetPpi) == 4);

// One listener: called with the reset type before every reset the module makes.
typedef EFI_STATUS(EFIAPI* RESET_NOTIFY_ON_RESET)(EFI_RESET_TYPE resetType);
struct ResetNotifyPpi {
  RESET_NOTIFY_ON_RESET OnReset;
};
static_assert(sizeof(ResetNotifyPpi) == 4);

// Platform-specific reset data for a global reset: a UTF-16 description with its NUL,
// then the GUID that the reset looks for in the last 16 bytes of the data.
constexpr UINTN kGlobalResetDescriptionUnits = 10;
#pragma pack(push, 1)
struct GlobalResetData {
  CHAR16 Description[kGlobalResetDescriptionUnits];  // "ORU_RESET"
  EFI_GUID Guid;
};
#pragma pack(pop)
static_assert(sizeof(GlobalResetData) == 36);
static_assert(offsetof(GlobalResetData, Guid) == 20);
