// The management controller's PCI functions in the policy phase: temporary windows
// for the message functions 0, 1 and 4, every function switched on or off as the
// policy asks (idle handshake and fabric disable bit), and ManagementMessagePpi
// installed once function 0's host side is readied.
#pragma once

#include "pi/uefi_base.h"

// Progress codes of the installation.
constexpr UINT16 kProgressMgmtPpiStart = 0x0E03;
constexpr UINT16 kProgressMgmtPpiNoDevice = 0x0E83;
constexpr UINT16 kProgressMgmtPpiInstalled = 0x0E23;
constexpr UINT16 kProgressMgmtPpiNotInstalled = 0x0EA3;

// The idle handshake polls the busy bit this often, 1 ms apart, and then goes on.
constexpr UINT32 kMgmtIdleBusyPolls = 5000;

EFI_STATUS MgmtConfigureFunctions();
EFI_STATUS MgmtInstallMessagePpi();
void MgmtSetFunctionEnabled(UINT32 function, UINT8 enable);
void MgmtSetTemporaryBar(UINT32 function, UINT32 base);
void MgmtEnterIdleState(UINT32 function);
void MgmtExitIdleState(UINT32 function);
