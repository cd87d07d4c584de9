// Private port 0xEF: the hub's link-side copies of the decode ranges it forwards
// (LPC generic ranges, ACPI I/O block, PM MMIO block), the lock that freezes them,
// and two early link controls.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT8 kLinkDecodePort = 0xEF;
constexpr UINT16 kLinkDecodeLockReg = 0x2234;  // 32 bits
constexpr UINT32 kLinkDecodeLocked = 1u << 31;
constexpr UINT16 kLinkEarlyControlReg = 0x2236;  // 8 bits: bits 0-1 set early
constexpr UINT8 kLinkEarlyControlBits = 0x03;
constexpr UINT16 kLinkEarlyControl2Reg = 0x2748;  // 32 bits: bit 0 cleared early
constexpr UINT32 kLinkEarlyControl2Bit0 = 1u << 0;
constexpr UINT16 kLinkLpcDecodeCopy0 = 0x2730;  // + 4 x range
constexpr UINT16 kLinkPowerControlReg = 0x274D;  // 8 bits: bit 3 follows the policy
constexpr UINT8 kLinkPowerControlBit3 = 1u << 3;
constexpr UINT16 kLinkPmMmioRangeReg = 0x27AC;
constexpr UINT32 kLinkPmMmioRangeValue = 0xFE00FE00;
constexpr UINT16 kLinkPmMmioControlReg = 0x27B0;
constexpr UINT32 kLinkPmMmioControlSeries2 = 0x800023A0;
constexpr UINT32 kLinkPmMmioControlOther = 0x800023A8;
constexpr UINT16 kLinkAcpiIoRangeReg = 0x27B4;
constexpr UINT32 kLinkAcpiIoRangeMask = 0x00FC0000;  // a 256-byte block
constexpr UINT32 kLinkAcpiIoRangeEnable = 1u << 0;
constexpr UINT16 kLinkAcpiIoControlReg = 0x27B8;
constexpr UINT32 kLinkAcpiIoControlSeries2 = 0x23A0;
constexpr UINT32 kLinkAcpiIoControlOther = 0x23A8;
