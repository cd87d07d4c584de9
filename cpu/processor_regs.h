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
