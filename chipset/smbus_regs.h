// Registers of the hub's SMBus host controller: its PCI function 0:31.4 and the 32
// I/O registers at the I/O base that function decodes.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT32 kSmbusDevice = 31, kSmbusFunction = 4;
constexpr UINT32 kSmbusCommandReg = 0x04;  // 8 bits used
constexpr UINT8 kSmbusCommandIoDecode = 1u << 0;
constexpr UINT32 kSmbusIoBarReg = 0x20;
constexpr UINT32 kSmbusIoBarBaseMask = 0xFFE0;  // bits 5-15
constexpr UINT32 kSmbusHostConfigReg = 0x40;  // 8 bits
constexpr UINT8 kSmbusHostConfigBit4 = 1u << 4;  // set when the policy asks (flags bit 3)
constexpr UINT8 kSmbusHostConfigBit3 = 1u << 3;
constexpr RegField kSmbusHostConfigLow{0, 3};
constexpr UINT32 kSmbusHostConfigLowValue = 1;  // host enabled
constexpr UINT32 kSmbusReg64 = 0x64;
constexpr UINT32 kSmbusReg64Value = 0x0A0A0000;

// I/O registers, offsets from the I/O base.
constexpr UINT16 kSmbusHostStatus = 0x00;
constexpr UINT8 kSmbusStatusBusy = 1u << 0;
constexpr UINT8 kSmbusStatusDone = 1u << 1;
constexpr UINT8 kSmbusStatusDeviceError = 1u << 2;
constexpr UINT8 kSmbusStatusBusError = 1u << 3;
constexpr UINT8 kSmbusStatusInUse = 1u << 6;
constexpr UINT8 kSmbusStatusByteDone = 1u << 7;
constexpr UINT8 kSmbusStatusEndMask = kSmbusStatusDone | kSmbusStatusDeviceError |
                                      kSmbusStatusBusError | kSmbusStatusByteDone;
constexpr UINT8 kSmbusStatusClearAll = 0xFF;
constexpr UINT16 kSmbusHostControl = 0x02;
constexpr UINT8 kSmbusControlLastByte = 1u << 5;
constexpr UINT8 kSmbusControlStart = 1u << 6;
constexpr UINT16 kSmbusHostCommand = 0x03;
constexpr UINT16 kSmbusSlaveAddress = 0x04;  // address << 1, bit 0 set for a read
constexpr UINT8 kSmbusAddressRead = 1u << 0;
constexpr UINT16 kSmbusHostData0 = 0x05;
constexpr UINT16 kSmbusHostData1 = 0x06;
constexpr UINT16 kSmbusHostBlockData = 0x07;
constexpr UINT16 kSmbusAuxStatus = 0x0C;
constexpr UINT8 kSmbusAuxStatusCrcError = 1u << 0;
constexpr UINT16 kSmbusAuxControl = 0x0D;
constexpr UINT8 kSmbusAuxControlPec = 1u << 0;
constexpr UINT8 kSmbusAuxControlBlockBuffer = 1u << 1;  // 32-byte block buffer
constexpr UINT16 kSmbusNotifyStatus = 0x10;
constexpr UINT8 kSmbusNotifyArrived = 1u << 0;
constexpr UINT16 kSmbusNotifyAddress = 0x14;  // address in bits 1-7
constexpr UINT16 kSmbusNotifyDataLow = 0x16;
constexpr UINT16 kSmbusNotifyDataHigh = 0x17;

// Protocols, as host control bits 2-4 hold them.
constexpr UINT8 kSmbusProtocolQuick = 0x00;
constexpr UINT8 kSmbusProtocolByte = 0x04;
constexpr UINT8 kSmbusProtocolByteData = 0x08;
constexpr UINT8 kSmbusProtocolWordData = 0x0C;
constexpr UINT8 kSmbusProtocolProcessCall = 0x10;
constexpr UINT8 kSmbusProtocolBlock = 0x14;
constexpr UINT8 kSmbusProtocolI2cRead = 0x18;
constexpr UINT8 kSmbusProtocolBlockProcessCall = 0x1C;

constexpr UINT32 kSmbusBlockBytes = 32;
