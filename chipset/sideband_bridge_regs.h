// The hub's sideband bridge 0:31.1: it places the private-register window, selects
// the HPET address, carries sideband messages to the hub's internal endpoints, and
// can be hidden from PCI enumeration.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT32 kSidebandBridgeDevice = 31;
constexpr UINT32 kSidebandBridgeFunction = 1;
constexpr UINT32 kSidebandBridgeVendorIdReg = 0x00;
constexpr UINT32 kSidebandBridgeCommandReg = 0x04;  // 8 bits
constexpr UINT8 kSidebandBridgeMemoryDecode = 1u << 1;
constexpr UINT32 kSidebandBridgeWindowBaseReg = 0x10;  // private-register window base
constexpr UINT32 kSidebandBridgeWindowPlacedMask = 0xFF000000;  // 0: not placed yet
constexpr UINT32 kSidebandBridgeHpetSelectReg = 0x60;  // 8 bits: bits 0-1 select, bit 7 enable
constexpr UINT8 kSidebandBridgeHpetSelectMask = 0x03;
constexpr UINT8 kSidebandBridgeHpetEnable = 1u << 7;
// 16 bits: the requester id the HPET's interrupt messages carry.
constexpr UINT32 kSidebandBridgeHpetRequesterIdReg = 0x70;
constexpr RegField kHpetRequesterBus{8, 8};
constexpr RegField kHpetRequesterDevice{3, 5};
constexpr RegField kHpetRequesterFunction{0, 3};
// Early defaults written once: 0x80-0x9C, and bit 0 of the byte at 0xF4.
constexpr UINT32 kSidebandBridgeDefaultsFirst = 0x80;
constexpr UINT32 kSidebandBridgeDefaultsCount = 8;
constexpr UINT32 kSidebandBridgeEarlyControlReg = 0xF4;  // 8 bits
constexpr UINT8 kSidebandBridgeEarlyControlBit0 = 1u << 0;

// Sideband message registers.
constexpr UINT32 kSidebandAddressReg = 0xD0;  // 32 bits: port << 24 | register offset
constexpr RegField kSidebandAddressPort{24, 8};
constexpr RegField kSidebandAddressOffset{0, 16};
constexpr UINT32 kSidebandDataReg = 0xD4;     // 32 bits
constexpr UINT32 kSidebandStatusReg = 0xD8;   // 16 bits
constexpr UINT16 kSidebandBusy = 1u << 0;     // write 1: start; reads 1 while busy
constexpr RegField kSidebandResponse{1, 2};
constexpr RegField kSidebandOpcode{8, 8};
constexpr UINT16 kSidebandStatusKeptBits = 0x7F;  // bits 0-6 kept when the opcode is written
constexpr UINT32 kSidebandRouteReg = 0xDA;     // 16 bits: byte enables and function id
constexpr UINT16 kSidebandRouteAllBytes = 0xF000;
constexpr UINT32 kSidebandExtendedAddressReg = 0xDC;  // 32 bits
constexpr UINT32 kSidebandBridgeHideReg = 0xE1;       // 8 bits: 1 hides, 0 shows
constexpr UINT8 kSidebandBridgeHide = 1;
constexpr UINT8 kSidebandBridgeShow = 0;
