// The boot processor's architectural registers that the processor stage reads and
// changes: CPUID fields, control-register bits and the MSRs of the reset-time
// settings. The mailbox registers are in processor_mailbox.h.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

// CPUID leaf 1.
constexpr UINT32 kCpuidFeatureLeaf = 1;
constexpr RegField kCpuidInitialApicId{24, 8};         // EBX
constexpr UINT32 kCpuidEcxVirtualization = 1u << 5;    // ECX
constexpr UINT32 kCpuidEcxSecureLaunch = 1u << 6;      // ECX
constexpr UINT32 kCpuidEdxSse = 1u << 26;              // EDX
// CPUID leaf 0xB sub-leaf 0: logical processors per core.
constexpr UINT32 kCpuidTopologyLeaf = 0x0B;
constexpr RegField kCpuidThreadsPerCore{0, 16};        // EBX

// Control registers.
constexpr UINT32 kCr0MonitorCoprocessor = 1u << 1;
constexpr UINT32 kCr4FxsaveEnable = 1u << 9;
constexpr UINT32 kCr4SimdExceptions = 1u << 10;

// Core-ratio override: bits 8-15 the ratio, bit 16 the override enable.
constexpr UINT32 kMsrCoreRatioOverride = 0x194;
constexpr RegField kCoreRatioField{8, 8};
constexpr UINT32 kCoreRatioOverrideEnable = 1u << 16;
// Feature control: bit 0 lock, bit 2 the setting the policy asks for.
constexpr UINT32 kMsrFeatureControl = 0x3A;
constexpr UINT32 kFeatureControlLock = 1u << 0;
constexpr UINT32 kFeatureControlSetting = 1u << 2;

// CPUID leaf 1 EBX bits 16-23: addressable logical processor ids of the package.
constexpr RegField kCpuidLogicalProcessors{16, 8};
// CPUID leaf 0x80000008 EAX bits 0-7: physical address width.
constexpr UINT32 kCpuidAddressSizeLeaf = 0x80000008;
constexpr RegField kCpuidPhysicalAddressBits{0, 8};

// Control-register bits of the secure launch.
constexpr UINT32 kCr0NumericError = 1u << 5;
constexpr UINT32 kCr0NotWriteThrough = 1u << 29;
constexpr UINT32 kCr0CacheDisable = 1u << 30;
constexpr UINT32 kCr4DebuggingExtensions = 1u << 3;
constexpr UINT32 kCr4SaferModeExtensions = 1u << 14;
constexpr UINT32 kCr4SecureLaunchEntryBits =
    kCr4DebuggingExtensions | kCr4FxsaveEnable | kCr4SaferModeExtensions;  // 0x4208

// Local APIC: base MSR (bits 12 and up the MMIO base, bits 10-11 both set: x2APIC
// mode), the spurious-vector register and the interrupt command register.
constexpr UINT32 kMsrApicBase = 0x1B;
constexpr UINT32 kApicBaseMask = 0xFFFFF000;
constexpr UINT32 kApicBaseX2ApicMode = 0x3u << 10;
constexpr UINT32 kMsrX2ApicSpuriousVector = 0x80F;
constexpr UINT32 kMsrX2ApicCommand = 0x830;
constexpr UINT32 kApicSpuriousVector = 0xF0;
constexpr UINT32 kApicSpuriousEnabledVectorFF = 0x1FF;
constexpr UINT32 kApicCommand = 0x300;
constexpr UINT32 kApicCommandDeliveryPending = 1u << 12;
constexpr UINT32 kApicCommandInitAllButSelf = 0x000C0500;
constexpr UINT32 kApicCommandStartupAllButSelf = 0x000C0600;  // | start-up page

// Memory-type ranges.
constexpr UINT32 kMsrMtrrDefaultType = 0x2FF;
constexpr UINT32 kMtrrDefaultEnable = 1u << 11;  // variable ranges on, default uncached
constexpr UINT32 kMsrMtrrCap = 0xFE;
constexpr RegField kMtrrCapVariableCount{0, 8};
constexpr UINT32 kMsrMtrrPhysBase0 = 0x200;  // pair i: base 0x200 + 2i, mask 0x201 + 2i
constexpr UINT32 kMtrrTypeWriteBack = 6;
constexpr UINT32 kMtrrMaskValid = 1u << 11;
// Cache-as-RAM control: when bit 10 of 0x1F5 is clear, the no-fill mode is left by
// clearing bit 1 and then bit 0 of 0x2E0.
constexpr UINT32 kMsrCacheModeStatus = 0x1F5;
constexpr UINT32 kCacheModeStatusBit10 = 1u << 10;
constexpr UINT32 kMsrCacheModeControl = 0x2E0;
constexpr UINT32 kCacheModeControlBit0 = 1u << 0;
constexpr UINT32 kCacheModeControlBit1 = 1u << 1;

// Memory lock of the secure launch: 0 opens memory when no launch is needed.
constexpr UINT32 kMsrSecureLaunchMemoryLock = 0x2E6;

// GETSEC leaves (EAX) and the capability bits the module uses.
constexpr UINT32 kGetSecCapabilities = 0;
constexpr UINT32 kGetSecEnterAccs = 2;
constexpr UINT32 kGetSecChipsetPresent = 1u << 0;
