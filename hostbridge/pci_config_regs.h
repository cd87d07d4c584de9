// The PCI configuration header as the PCI walk and the display search use it (type-0
// functions and type-1 bridges), and the layout of an expansion ROM image.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT32 kPciMaxDevice = 31;
constexpr UINT32 kPciMaxFunction = 7;
constexpr UINT32 kPciMaxBus = 0xFF;

// Common header.
constexpr UINT32 kPciConfigVendorId = 0x00;  // 16 bits
constexpr UINT32 kPciConfigDeviceId = 0x02;  // 16 bits
constexpr UINT16 kPciVendorAbsent = 0xFFFF;
constexpr UINT32 kPciCommandReg = 0x04;  // 16 bits
constexpr UINT16 kPciCommandIo = 1u << 0;
constexpr UINT16 kPciCommandMemory = 1u << 1;
constexpr UINT16 kPciCommandBusMaster = 1u << 2;
constexpr UINT32 kPciClassCodeReg = 0x0A;  // 16 bits: base class and sub-class
constexpr UINT32 kPciBaseClassReg = 0x0B;  // 8 bits
constexpr UINT8 kPciBaseClassBridge = 0x06;
constexpr UINT16 kPciClassPciBridge = 0x0604;
constexpr UINT16 kPciClassVgaDisplay = 0x0300;
constexpr UINT16 kPciClassOldVgaDisplay = 0x0001;  // a pre-class-code VGA device
constexpr UINT32 kPciHeaderTypeReg = 0x0E;  // 8 bits
constexpr UINT8 kPciHeaderMultiFunction = 1u << 7;

// Type-0 header.
constexpr UINT32 kPciFirstBarReg = 0x10;
constexpr UINT32 kPciLastBarReg = 0x24;
constexpr UINT32 kPciBarIoSpace = 1u << 0;
constexpr RegField kPciBarMemoryType{1, 2};
constexpr UINT32 kPciBarMemoryType64 = 2;
constexpr UINT32 kPciBarMemoryAddressMask = 0xFFFFFFF0;
constexpr UINT32 kPciRomBarReg = 0x30;
constexpr UINT32 kPciRomBarEnable = 1u << 0;
constexpr UINT32 kPciRomBarSizeProbe = 0xFFFFFFFE;
constexpr UINT32 kPciRomBarAddressMask = 0xFFFFF800;

// Type-1 header: bus numbers at 0x18 (primary), 0x19 (secondary), 0x1A (subordinate);
// memory window at 0x20 (base bits 4-15 = address bits 20-31, limit in bits 20-31).
constexpr UINT32 kPciPrimaryBusReg = 0x18;
constexpr UINT32 kPciSecondaryBusReg = 0x19;
constexpr UINT32 kPciSubordinateBusReg = 0x1A;
constexpr UINT32 kPciMemoryWindowReg = 0x20;
constexpr UINT32 kPciWindowLimitMask = 0xFFFF0000;
constexpr UINT32 kPciBridgeControlReg = 0x3E;  // 16 bits
constexpr UINT16 kPciBridgeControlIsa = 1u << 2;
constexpr UINT16 kPciBridgeControlVga = 1u << 3;
constexpr UINT16 kPciBridgeControlVga16 = 1u << 4;
constexpr UINT32 kPciSlotStatusReg = 0xBA;  // 16 bits, in the root port's PCIe capability
constexpr UINT16 kPciSlotStatusPresence = 1u << 6;

// Expansion ROM images.
constexpr UINT16 kRomImageSignature = 0xAA55;
constexpr UINT32 kRomImageMachineType = 0x0A;  // 16 bits, EFI images
constexpr UINT32 kRomImageDataOffset = 0x18;   // 16 bits
constexpr UINT32 kRomDataSignature = 0x52494350;  // "PCIR"
constexpr UINT32 kRomDataImageLength = 0x10;      // 16 bits, 512-byte units
constexpr UINT32 kRomDataCodeType = 0x14;         // 8 bits
constexpr UINT32 kRomDataIndicator = 0x15;        // 8 bits
constexpr UINT8 kRomIndicatorLastImage = 1u << 7;
constexpr UINT8 kRomCodeTypeLegacy = 0;
constexpr UINT8 kRomCodeTypeEfi = 3;
constexpr UINT16 kRomMachineX64 = 0x8664;
constexpr UINT16 kRomMachineEbc = 0x0EBC;
constexpr UINT32 kRomUnitBytes = 512;
