// Registers of the SPI flash controller: its PCI function 0:31.5 and the memory
// window its base register places (hardware sequencing: status and control,
// address, data window, flash regions, descriptor view, component capabilities).
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT32 kSpiDevice = 31, kSpiFunction = 5;
// Its configuration space in the memory-mapped configuration space.
constexpr UINT32 kSpiConfigAddress = 0xF00FD000;
constexpr UINT32 kSpiCommandReg = 0x04;  // 16 bits
constexpr UINT16 kSpiCommandMemoryDecode = 1u << 1;
constexpr UINT32 kSpiBarReg = 0x10;
constexpr UINT32 kSpiBarMask = 0xFFFFF000;
// Where the module places the window at entry.
constexpr UINT32 kSpiControllerBar = 0xFE010000;
// Flash write control (8 bits).
constexpr UINT32 kSpiWriteControlReg = 0xDC;
constexpr UINT8 kSpiWriteEnable = 1u << 0;
constexpr RegField kSpiReadConfig{2, 2};
constexpr UINT32 kSpiReadConfigDuringWrite = 1;  // 01b while a write or erase runs
constexpr UINT8 kSpiWriteDenied = 1u << 5;

// Window registers.
constexpr UINT32 kSpiStatusControl = 0x04;
constexpr UINT32 kSpiCycleDone = 1u << 0;  // write 1 to clear
constexpr UINT32 kSpiCycleError = 1u << 1;  // write 1 to clear
constexpr UINT32 kSpiCycleInProgress = 1u << 5;
constexpr UINT32 kSpiConfigLocked = 1u << 11;
constexpr UINT32 kSpiCycleGo = 1u << 16;
constexpr RegField kSpiCycleType{17, 4};
constexpr RegField kSpiCycleByteCount{24, 6};  // bytes - 1
// What a cycle start keeps of the register: everything but go, type and count.
constexpr UINT32 kSpiCycleStartKeepMask = 0xC0E1FFFF;
constexpr UINT32 kSpiCycleStatusClear = kSpiCycleDone | kSpiCycleError;

constexpr UINT32 kSpiFlashAddress = 0x08;
constexpr UINT32 kSpiFlashAddressMask = 0x7FFFFFF;  // 27 bits
constexpr UINT32 kSpiDataWindow = 0x10;
constexpr UINT32 kSpiDataWindowBytes = 64;
constexpr UINT32 kSpiRegion0 = 0x54;  // region i at + 4 x i
constexpr RegField kSpiRegionBase{0, 15};   // base >> 12
constexpr RegField kSpiRegionLimit{16, 15};  // limit >> 12
constexpr UINT32 kSpiRegionUnused = 0x7FFF;
constexpr UINT32 kSpiRegionGranule = 0x1000;
constexpr UINT32 kSpiDescriptorIndex = 0xB4;
constexpr RegField kSpiDescriptorIndexField{2, 13};  // section << 10 | dword
constexpr UINT32 kSpiDescriptorData = 0xB8;
constexpr UINT32 kSpiComponent0Capability = 0xC4;
constexpr UINT32 kSpiComponent1Capability = 0xC8;
constexpr UINT32 kSpiCapability64KErase = 1u << 29;

// Cycle types, as the value in bits 17-20.
constexpr UINT32 kSpiCycleRead = 0x00000;
constexpr UINT32 kSpiCycleWrite = 0x40000;
constexpr UINT32 kSpiCycleErase4K = 0x60000;
constexpr UINT32 kSpiCycleErase64K = 0x80000;
constexpr UINT32 kSpiCycleReadSfdp = 0xA0000;
constexpr UINT32 kSpiCycleReadJedecId = 0xC0000;
constexpr UINT32 kSpiCycleWriteStatus = 0xE0000;
constexpr UINT32 kSpiCycleReadStatus = 0x100000;

// Descriptor dwords (section, dword) and their fields.
constexpr UINT32 SpiDescriptorDword(UINT32 section, UINT32 dword) {
  return section << 10 | dword;
}
constexpr UINT32 kSpiDescriptorComponentCountDword = SpiDescriptorDword(0, 1);
constexpr RegField kSpiDescriptorComponentCount{8, 2};  // components - 1
constexpr UINT32 kSpiDescriptorDensityDword = SpiDescriptorDword(1, 0);
constexpr RegField kSpiDescriptorDensity0{0, 4};
constexpr RegField kSpiDescriptorDensity1{4, 4};
constexpr UINT32 kSpiComponentSizeUnit = 0x80000;  // 512 KB << density
constexpr UINT32 kSpiDescriptorHubStrapDword = SpiDescriptorDword(0, 2);
constexpr RegField kSpiDescriptorHubStrapBase{16, 8};    // x 16 bytes
constexpr RegField kSpiDescriptorHubStrapLength{24, 8};  // x 4 bytes
constexpr UINT32 kSpiDescriptorProcessorStrapDword = SpiDescriptorDword(0, 3);
constexpr RegField kSpiDescriptorProcessorStrapBase{0, 8};
constexpr RegField kSpiDescriptorProcessorStrapLength{8, 8};
constexpr UINT32 kSpiStrapBaseUnit = 16;
constexpr UINT32 kSpiStrapLengthUnit = 4;
