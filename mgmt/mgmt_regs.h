// Register map of the management controller: its PCI functions 0:22.0-4, the message
// window behind BAR0 of functions 0, 1 and 4, the fabric registers that switch its
// functions, and the packet header of the message buffers.
#pragma once

#include "memory/core/reg_field.h"
#include "pci_config_ports.h"
#include "pi/uefi_base.h"

// ---- PCI configuration of 0:22.n ----
constexpr UINT32 kMgmtBus = 0;
constexpr UINT32 kMgmtDevice = 22;
constexpr UINT32 kMgmtHostFunction = 0;  // the function whose status describes the controller

constexpr UINT32 kMgmtPciId = 0x00;        // dword: vendor and device id
constexpr UINT32 kMgmtPciDeviceId = 0x02;  // word; 0xFFFF when the function is absent
constexpr UINT16 kMgmtDeviceIdAbsent = 0xFFFF;
constexpr UINT32 kMgmtPciCommand = 0x04;
constexpr UINT8 kMgmtCommandMemoryDecode = 1u << 1;
constexpr UINT8 kMgmtCommandBusMaster = 1u << 2;
constexpr UINT32 kMgmtCommandDecodeOnly = kMgmtCommandMemoryDecode;  // the whole dword
constexpr UINT32 kMgmtPciBar0 = 0x10;
constexpr UINT32 kMgmtPciBar0High = 0x14;
constexpr UINT32 kMgmtBarIndicatorMemory = 1u << 0;  // written with the temporary base
constexpr RegField kMgmtBarType{1, 2};
constexpr UINT32 kMgmtBarType64 = 2;
constexpr UINT32 kMgmtBarBaseMask = 0xFFFFFFF0;
// An unset BAR reads 0, or all ones as a BAR without decode does.
constexpr UINT32 kMgmtBarAllOnesLow = 0xFFFFFFF0;
constexpr UINT32 kMgmtBarAllOnesHigh = 0xFFFFFFFF;

// Controller status (0:22.n+0x40).
constexpr UINT32 kMgmtPciStatus = 0x40;
constexpr RegField kMgmtStatusState{0, 4};
constexpr UINT32 kMgmtStatusErrorFlag = 1u << 5;
constexpr UINT32 kMgmtStatusBit9 = 1u << 9;
constexpr UINT32 kMgmtStatusBit11 = 1u << 11;
constexpr RegField kMgmtStatusErrorCode{12, 4};
constexpr RegField kMgmtStatusMode{16, 4};
constexpr UINT32 kMgmtStatusBit24 = 1u << 24;
constexpr UINT32 kMgmtStatusAbsent = 0xFFFFFFFF;
constexpr UINT32 kMgmtModeRestricted = 2;  // no messages of the module's own
constexpr UINT32 kMgmtModeNoTransfer = 4;  // GetMode value that refuses sends
constexpr UINT32 kMgmtModeField15 = 0xF;   // device state 2

// Reset-request register (0:22.0+0x48).
constexpr UINT32 kMgmtPciResetRequest = 0x48;
constexpr UINT32 kMgmtResetRequestSavedDataStale = 1u << 4;
constexpr UINT32 kMgmtResetRequestImmediateReset = 1u << 7;
constexpr UINT32 kMgmtResetRequestAnswerPosted = 1u << 8;

// Extended status (0:22.0+0x64).
constexpr UINT32 kMgmtPciExtendedStatus = 0x64;
constexpr UINT32 kMgmtExtStatusFilterBit9 = 1u << 9;
constexpr UINT32 kMgmtExtStatusReady = 1u << 19;
// The same register through the legacy configuration ports: bus 0, device 22,
// function 0, register 0x64, enable bit 31.
constexpr UINT32 kMgmtExtStatusConfigAddress = 0x8000B064;

// Power-management control of functions 2 and 3.
constexpr UINT32 kMgmtPciPmControl = 0x54;
constexpr UINT32 kMgmtPmControlD3 = 3;

// 0:22.n+0xA0: a function with a non-zero dword here is never idled; bits 0-1 of the
// byte are cleared before the host side is readied.
constexpr UINT32 kMgmtPciHostControl = 0xA0;
constexpr UINT8 kMgmtHostControlClearMask = 0x03;

// ---- message window (MMIO at BAR0 of functions 0, 1, 4) ----
constexpr UINT32 kMgmtHostBuffer = 0x00;  // each write appends one dword
constexpr UINT32 kMgmtHostCsr = 0x04;
constexpr UINT32 kMgmtControllerBuffer = 0x08;  // each read takes one dword
constexpr UINT32 kMgmtControllerCsr = 0x0C;
constexpr UINT32 kMgmtCsrInterruptStatus = 1u << 1;
constexpr UINT32 kMgmtCsrInterruptGenerate = 1u << 2;
constexpr UINT32 kMgmtCsrReady = 1u << 3;
constexpr UINT32 kMgmtCsrReset = 1u << 4;
constexpr RegField kMgmtCsrReadPointer{8, 8};
constexpr RegField kMgmtCsrWritePointer{16, 8};
constexpr RegField kMgmtCsrDepth{24, 8};

constexpr UINT32 kMgmtIdleControl = 0x800;
constexpr UINT32 kMgmtIdleBusy = 1u << 0;
constexpr UINT32 kMgmtIdleRequest = 1u << 2;

// ---- packet header ----
constexpr RegField kMgmtHeaderController{0, 8};
constexpr RegField kMgmtHeaderHost{8, 8};
constexpr RegField kMgmtHeaderLength{16, 9};
constexpr UINT32 kMgmtHeaderLast = 1u << 31;
constexpr UINT32 kMgmtMaxPacketBytes = 511;  // what the length field holds
// First dword of a message.
constexpr RegField kMgmtMessageCommand{0, 8};
constexpr RegField kMgmtMessageGroup{8, 7};

// ---- fabric registers of the device's functions (private port 0xBA) ----
constexpr UINT8 kMgmtFabricPort = 0xBA;
constexpr UINT16 kMgmtFabricFunction2Series2 = 0xC00;
constexpr UINT16 kMgmtFabricFunction3Series2 = 0xB00;
constexpr UINT16 kMgmtFabricFunction2 = 0x800;
constexpr UINT16 kMgmtFabricFunction3 = 0x700;
constexpr UINT16 kMgmtFabricControl = 0x1C;
constexpr UINT32 kMgmtFabricFunctionDisabled = 1u << 8;
