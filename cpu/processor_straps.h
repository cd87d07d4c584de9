// The processor settings that take effect only through a platform reset: the strap
// word the SPI controller hands the processor, the core-ratio override, the two
// platform-control bits of the PM MMIO block and the locked feature-control register.
// Each is compared with the processor policy; what differs is written and the
// platform reset (warm or cold, as the changes need) before anything else runs.
#pragma once

#include "config_block.h"
#include "memory/core/reg_field.h"

// Strap word bits.
constexpr UINT16 kStrapThreadingOff = 1u << 0;
constexpr RegField kStrapCoreOption{1, 3};
constexpr UINT16 kStrapOption5 = 1u << 5;
constexpr RegField kStrapCoreRatio{6, 6};
constexpr UINT16 kStrapOption12 = 1u << 12;
constexpr UINT16 kStrapOption13 = 1u << 13;
constexpr UINT16 kStrapOption15 = 1u << 15;

// ProcessorConfigBlock flags (+0x1C) and the ratio byte (+0x20).
constexpr UINT32 kProcessorFlagThreading = 1u << 0;
constexpr UINT32 kProcessorFlagRatioOverride = 1u << 1;
constexpr UINT32 kProcessorFlagsOption12Mask = 0x0000000C;  // bits 2-3
constexpr RegField kProcessorFlagCoreOption{4, 3};
constexpr RegField kProcessorFlagPlatformControl{7, 2};
constexpr UINT32 kProcessorFlagOption13 = 1u << 9;
constexpr UINT32 kProcessorFlagOption5 = 1u << 10;
constexpr UINT32 kProcessorFlagFeatureControl = 1u << 11;
constexpr UINT32 kProcessorFlagOption15 = 1u << 14;
constexpr UINT32 kProcessorRatioOffset = 0x20;
constexpr UINT32 kProcessorStrapsMinLength = kProcessorRatioOffset + 1;

constexpr UINT8 kStrapGet = 0, kStrapSet = 1, kStrapLock = 2;
constexpr UINT8 kPlatformControlGet = 0, kPlatformControlSet = 1;

constexpr UINT16 kProgressStrapsStart = 0x0C0A;
constexpr UINT16 kProgressStrapsReset = 0x0C13;
constexpr UINT16 kProgressStrapsDone = 0x0C14;

// 0; does not return when a setting needs a reset.
EFI_STATUS ConfigureProcessorStraps(const VOID* policy);
// get / set (and lock) / lock. A set that the controller did not take (locked, or
// the word does not read back) is EFI_DEVICE_ERROR.
EFI_STATUS AccessProcessorStrapSetting(UINT8 operation, UINT16* value);
EFI_STATUS AccessPlatformControlBits(UINT8 operation, UINT32* value);
UINT32 SyncThreadingStrap(UINT16* strap, ConfigBlockHeader* processor);
UINT32 SetCoreRatioOverride(UINT16* strap, BOOLEAN enabled, UINT8 ratio);
UINT32 CheckFeatureControlSetting(BOOLEAN wanted);
