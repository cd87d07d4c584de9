// The hub's stage of the policy phase: the ACPI I/O and PM MMIO bases from the
// policy, the watchdog rewrite, the high-speed lane tuning, the hub root ports the
// policy turns off, the functions at private port 0xB8 and 0:31.7, the HPET, the
// SMBus host controller, the root-port lane widths and the removal of the early
// diagnostic-port decode. Also the default sleep type set after the processor stage.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT16 kProgressIoHubPolicyStart = 0x0B48;
constexpr UINT16 kProgressIoHubPolicyLanes = 0x0B49;
constexpr UINT16 kProgressIoHubPolicyPortB8 = 0x0B4A;
constexpr UINT16 kProgressIoHubPolicyPortB8Enabled = 0x0B4C;
constexpr UINT16 kProgressIoHubPolicyFunction7 = 0x0B4D;
constexpr UINT16 kProgressIoHubPolicyFunction7Disabled = 0x0B50;
constexpr UINT16 kProgressIoHubPolicyFunction7Decoded = 0x0B51;
constexpr UINT16 kProgressIoHubPolicySmbus = 0x0B15;
constexpr UINT16 kProgressIoHubPolicyHpet = 0x0B52;
constexpr UINT16 kProgressIoHubPolicyDone = 0x0B55;

// `policy` is the policy container (nullptr: none installed). A missing block skips
// the work that needs it; nothing here fails the boot.
void IoHubInit(const VOID* policy);
void IoHubConfigurePortB8Function(const VOID* policy);
void IoHubConfigureDevice31Function7();
void IoHubConfigureHpet(const VOID* policy);
void IoHubRemovePort80Decode(const VOID* policy);
// Sleep type 7 in PM1 control unless the platform is waking from a sleep state.
void IoHubSetDefaultSleepType();
