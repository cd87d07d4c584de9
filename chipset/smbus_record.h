// The private record behind each installation of the SMBus2 PPI: the interface
// handed out, the device map that address resolution fills, the policy's reserved
// addresses and the registered host-notify callbacks.
#pragma once

#include <cstddef>

#include "pi/pei_services.h"
#include "pi/smbus2_ppi.h"

constexpr UINT32 kSmbusRecordSignature = 'o' | 's' << 8 | 'm' << 16 | 'b' << 24;
constexpr UINT32 kSmbusMaxDevices = 8;
constexpr UINT32 kSmbusMaxNotifyEntries = 8;
constexpr UINT32 kSmbusReservedAddressBytes = 128;

struct SmbusNotifyEntry {
  EFI_SMBUS_DEVICE_ADDRESS SlaveAddress;  // bits 0-6 only
  UINT32 Data;                            // low 16 bits compared
  EFI_PEI_SMBUS_NOTIFY2_FUNCTION NotifyFunction;
};
static_assert(sizeof(SmbusNotifyEntry) == 12);

struct SmbusPrivateRecord {
  UINT32 Signature;  // "osmb"
  UINT32 IoBase;
  EFI_PEI_PPI_DESCRIPTOR PpiDescriptor;
  EFI_PEI_SMBUS2_PPI Ppi;
  UINT8 DeviceCount;
  EFI_SMBUS_DEVICE_MAP DeviceMap[kSmbusMaxDevices];
  UINT8 ReservedCount;
  UINT8 ReservedAddresses[kSmbusReservedAddressBytes];  // 8-bit form
  UINT8 ArpEnabled;
  UINT8 NotifyCount;
  SmbusNotifyEntry NotifyEntries[kSmbusMaxNotifyEntries];
};
static_assert(sizeof(SmbusPrivateRecord) == 444);
static_assert(offsetof(SmbusPrivateRecord, Ppi) == 0x14);
static_assert(offsetof(SmbusPrivateRecord, DeviceMap) == 0x38);
static_assert(offsetof(SmbusPrivateRecord, NotifyEntries) == 0x15C);

inline SmbusPrivateRecord* SmbusRecordOf(const EFI_PEI_SMBUS2_PPI* ppi) {
  return reinterpret_cast<SmbusPrivateRecord*>(
      reinterpret_cast<UINT8*>(const_cast<EFI_PEI_SMBUS2_PPI*>(ppi)) -
      offsetof(SmbusPrivateRecord, Ppi));
}
