// The chipset's secure-launch register space at 0xFED30000 and the header fields of
// the authenticated code module.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT32 kSecureLaunchSpace = 0xFED30000;
constexpr UINT32 kSecureLaunchStatus = kSecureLaunchSpace + 0x008;
constexpr UINT32 kSecureLaunchStatusSecrets = 1u << 6;      // secrets may be in memory
constexpr UINT32 kSecureLaunchStatusResetNeeded = 1u << 0;  // a global reset must come first
constexpr UINT32 kSecureLaunchId = kSecureLaunchSpace + 0x030;
constexpr UINT32 kSecureLaunchIdMask = 0xFE007FF0;
constexpr UINT32 kSecureLaunchIdMemoryHook = 0xC00040B0;
constexpr UINT32 kSecureLaunchModuleMatch = kSecureLaunchSpace + 0x200;
constexpr UINT32 kSecureLaunchModuleMatchBit31 = 1u << 31;
constexpr UINT32 kSecureLaunchModuleBase = kSecureLaunchSpace + 0x27C;
constexpr UINT32 kSecureLaunchSecondAddress = kSecureLaunchSpace + 0x290;
constexpr RegField kSecureLaunchStartupPage{12, 8};
constexpr UINT32 kSecureLaunchCheckIn = kSecureLaunchSpace + 0x294;  // 8 bits
// The TPM itself (its access register, and 0xFED30800 which tells whether it is reached
// through its command-response buffer) is in chipset/tpm_crb_regs.h.
constexpr UINT32 kTpmValidPolls = 750;
constexpr UINT32 kTpmValidPollMicroSeconds = 1000;

// Code-module header.
constexpr UINT32 kModuleHeaderMatch = 0x0C;  // bit 31 must differ from the space's +0x200 bit 31
constexpr UINT32 kModuleHeaderSizeDwords = 0x18;
constexpr UINT32 kModuleAlignment = 0x1000;

// Functions of the code module the firmware enters.
constexpr UINT32 kSecureLaunchFunctionPreMemory = 0;
constexpr UINT32 kSecureLaunchFunctionMemoryHook = 7;

// The progress dword written to port 0x80 on entry: 0x1111 << 16 | family << 8 | the
// byte the port holds.
constexpr UINT32 kSecureLaunchProgressTag = 0x1111u << 16;
constexpr UINT32 kSecureLaunchProgressFamily0 = 0xA0;
constexpr UINT32 kSecureLaunchProgressFamily7 = 0xA7;

// The ACPI power-management timer the timed waits count: 0:31.2+0x40 (the ACPI I/O
// base) read through the configuration ports, + 8; 24 bits wide.
constexpr UINT32 kSecureLaunchAcpiBaseConfigAddress = 0x8000FA40;
constexpr UINT32 kSecureLaunchAcpiBaseRegMask = 0xFF00;
constexpr UINT32 kSecureLaunchDefaultAcpiBase = 0x1800;  // when 0:31.2 reports none
constexpr UINT32 kSecureLaunchPmTimerOffset = 8;
constexpr UINT32 kAcpiTimerMask24 = 0xFFFFFF;
// Physical address width assumed when the processor does not report one.
constexpr UINT32 kSecureLaunchDefaultAddressBits = 36;
constexpr UINT16 kProgressPort32 = 0x80;

// The full reset after a code module that returned: 0:31.2+0xAC bit 20 through the
// configuration ports, then 0xCF9 = 0 and 0x0E.
constexpr UINT32 kSecureLaunchResetConfigAddress = 0x8000FAAC;
constexpr UINT32 kSecureLaunchResetGlobalBit = 1u << 20;
constexpr UINT8 kSecureLaunchFullReset = 0x0E;
