// SMBus address resolution: every device that answers at the device default address
// reports its unique identifier and is given a free slave address; the results go
// into the record's device map.
#pragma once

#include "chipset/smbus_record.h"

constexpr UINT8 kSmbusArpDefaultAddress = 0x61;  // 7-bit
constexpr UINT8 kSmbusArpPrepareToArp = 0x01;
constexpr UINT8 kSmbusArpGetUdidGeneral = 0x03;
constexpr UINT8 kSmbusArpAssignAddress = 0x04;
constexpr UINTN kSmbusUdidBlockBytes = 17;
constexpr UINT8 kSmbusArpAddressNone = 0x7F;  // a device without an address reports this
constexpr UINT8 kSmbusUdidAddressTypeMask = 0xC0;  // 0: fixed address
constexpr UINT32 kSmbusFirstCandidateAddress = 3;
constexpr UINT32 kSmbusCandidateAddressEnd = 0x7F;
// Assign Address refusals one enumeration takes before it stops: a device that
// answers Get UDID but never takes an address would otherwise hold it for ever.
constexpr UINT32 kSmbusArpMaxRefusedAssigns = 8;

EFI_STATUS SmbusArpEnumerate(SmbusPrivateRecord* record);
EFI_STATUS SmbusArpAssignDevice(SmbusPrivateRecord* record, const EFI_SMBUS_UDID* udid,
                                EFI_SMBUS_DEVICE_ADDRESS* slaveAddress);
EFI_STATUS SmbusArpGetUdid(EFI_SMBUS_DEVICE_MAP* entry);
EFI_STATUS SmbusArpAssignAddress(const EFI_SMBUS_DEVICE_MAP* entry);
EFI_STATUS SmbusFindFreeAddress(const SmbusPrivateRecord* record, EFI_SMBUS_DEVICE_MAP* entry);
BOOLEAN SmbusIsAddressFree(const SmbusPrivateRecord* record, UINT32 address);
