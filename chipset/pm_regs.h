// The hub's power-management function 0:31.2: its configuration registers, the ACPI
// I/O block it decodes at the ACPI I/O base (PM1 status and control, the boot
// watchdog) and the power-management MMIO block it decodes at the PM MMIO base.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT32 kPmDevice = 31, kPmFunction = 2;

// Configuration registers of 0:31.2.
constexpr UINT32 kPmVendorIdReg = 0x00;          // 16 bits; 0xFFFF: the function is absent
constexpr UINT32 kPmAcpiIoBaseReg = 0x40;        // 16 bits
constexpr UINT16 kPmAcpiIoBaseKeptBits = 0x0003;  // bits 0-1 are not part of the base
constexpr UINT32 kPmDecodeControlReg = 0x44;     // 8 / 16 bits
constexpr UINT16 kPmAcpiIoDecodeEnable = 1u << 7;
constexpr UINT16 kPmMmioDecodeEnable = 1u << 8;
constexpr UINT32 kPmMmioBaseReg = 0x48;          // 32 bits: base in bits 16-31
constexpr UINT32 kPmMmioBaseKeptBits = 0x0000FFFF;
constexpr UINT32 kPmGeneralStatusReg = 0xA4;     // 8 bits
constexpr UINT8 kPmRtcPowerLost = 1u << 2;
constexpr UINT32 kPmResetControlReg = 0xAC;      // 32 bits
constexpr UINT32 kPmResetControlBit18 = 1u << 18;
constexpr UINT32 kPmGlobalResetEnable = 1u << 20;
constexpr UINT32 kPmHubControlReg = 0xA6;        // 8 bits
constexpr UINT8 kPmHubControlBit1 = 1u << 1;
// Byte 0xA2 of 0:31.2, kept in the resume well: the memory-valid trace of the last run.
constexpr UINT32 kPmWarmResetTraceByte = 0xA2;

// The base every PM MMIO user expects once the policy phase has placed it.
constexpr UINT32 kPmMmioFixedBase = 0xFE000000;

// ACPI I/O block, offsets from the ACPI I/O base.
constexpr UINT16 kAcpiPm1Status = 0x00;   // 16 bits
constexpr UINT16 kPm1StatusWake = 1u << 15;
constexpr UINT16 kPm1StatusPowerButton = 1u << 8;
constexpr UINT16 kAcpiPm1Control = 0x04;  // 16 bits (written as a dword by the soft-off)
constexpr RegField kPm1ControlSleepType{10, 3};
constexpr UINT32 kPm1ControlSleepEnable = 1u << 13;
constexpr UINT32 kSleepTypeS3 = 5, kSleepTypeS4 = 6, kSleepTypeSoftOff = 7;
constexpr UINT16 kAcpiSoftOffClear = 0x9C;  // 32 bits; written 0 before soft off
constexpr UINT16 kAcpiWatchdog = 0x54;    // 32 bits
constexpr UINT16 kAcpiPmTimer = 0x08;     // 32 bits, a 24-bit count at 3.579545 MHz
constexpr UINT32 kAcpiPmTimerMask = 0xFFFFFF;
constexpr UINT16 kAcpiSpiHold = 0x30;     // 32 bits; bit 0 held clear while a flash cycle runs
constexpr UINT32 kAcpiSpiHoldBit = 1u << 0;

// The boot watchdog register (ACPI I/O base + 0x54).
constexpr RegField kWatchdogTimeOut{0, 10};  // time-out - 1
constexpr UINT32 kWatchdogTimeOutMax = 1023;
constexpr UINT32 kWatchdogStartBits = 0xE000;  // bits 13-15
constexpr UINT32 kWatchdogBit15 = 1u << 15;
constexpr UINT32 kWatchdogEnabled = 1u << 14;
constexpr UINT32 kWatchdogRequiredMask = 0x003F0000;  // bits 16-21
constexpr UINT32 kWatchdogAlarmArmed = 1u << 22;
constexpr UINT32 kWatchdogFired = 1u << 23;  // the last reset came from the watchdog
constexpr UINT32 kWatchdogStatusBit24 = 1u << 24;
constexpr UINT32 kWatchdogStatusBit25 = 1u << 25;
constexpr UINT32 kWatchdogGo = 1u << 31;
// What the policy phase writes when the policy asks it to rewrite the register: the
// two status bits cleared (write one), then bit 12 alone.
constexpr UINT32 kWatchdogRewriteClear = kWatchdogStatusBit24 | kWatchdogStatusBit25;
constexpr UINT32 kWatchdogRewriteValue = 1u << 12;

// Power-management MMIO block, offsets from the PM MMIO base.
constexpr UINT32 kPmMmioEarlyControl = 0x10;
constexpr UINT32 kPmMmioEarlyControlValue = 0x10;
constexpr UINT32 kPmMmioSeries1Control = 0x624;
constexpr UINT32 kPmMmioSeries1ControlBits = 0x30;  // bits 4-5
constexpr UINT32 kPmMmioFunctionDisableStatus = 0x644;
// Written by the policy phase once the functions at private port 0xB8 and 0:31.7 are
// set up; bit 31 is sticky until power is lost, so a later boot sees it.
constexpr UINT32 kPmMmioHubFunctionControl = 0x5D0;
constexpr UINT32 kPmMmioHubFunctionDone = 1u << 31;
constexpr UINT32 kPmMmioHubFunctionBit0 = 1u << 0;
// 16 bits: bit 8 is set on an S3 resume before a reset the management controller asks for.
constexpr UINT32 kPmMmioResetResumeControl = 0x0E;
constexpr UINT16 kPmMmioResetResumeBit = 1u << 8;
// Platform-control bits 0-1, kept across every reset; 0xFFFFFFFF: not readable.
constexpr UINT32 kPmMmioPlatformControl = 0xEC;
constexpr RegField kPmPlatformControlBits{0, 2};
constexpr UINT32 kFusedRootPortLow = 1u << 0;
constexpr UINT32 kFusedBit1 = 1u << 1;
constexpr UINT32 kFusedBit2 = 1u << 2;
constexpr UINT32 kFusedSegment2Group = 1u << 4;
constexpr UINT32 kFusedSegment3Group = 1u << 6;
constexpr UINT32 kFusedFixedFunction = 1u << 15;
constexpr UINT32 kFusedBit19 = 1u << 19;
