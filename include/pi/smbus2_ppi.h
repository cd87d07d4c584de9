// The PI SMBus2 PPI (EFI_PEI_SMBUS2_PPI) and its SMBus types, IA32 layout.
#pragma once

#include <cstddef>

#include "pi/uefi_base.h"

// Bits 0-6: the 7-bit slave address; the other bits are reserved.
struct EFI_SMBUS_DEVICE_ADDRESS {
  // The address is unshifted, without the read/write bit: a device that answers to bus bytes 0xA0
  // and 0xA1 is 0x50 here.
  UINT32 SmbusDeviceAddress;
};
static_assert(sizeof(EFI_SMBUS_DEVICE_ADDRESS) == 4);
// Clears the reserved bits before an address is compared or used; 0xD0 & 0x7F gives 0x50.
constexpr UINT32 kSmbusAddressMask = 0x7F;

// Pointer-sized in the interface, although an SMBus command code is a single byte on the wire.
typedef UINTN EFI_SMBUS_DEVICE_COMMAND;

// The fixed 32-bit underlying type keeps the argument at 4 bytes whatever the compiler would
// choose for an enum. The numbers are part of the PI interface and must not be reordered.
enum EFI_SMBUS_OPERATION : UINT32 {
  EfiSmbusQuickRead = 0,
  EfiSmbusQuickWrite = 1,
  EfiSmbusReceiveByte = 2,
  EfiSmbusSendByte = 3,
  EfiSmbusReadByte = 4,
  EfiSmbusWriteByte = 5,
  EfiSmbusReadWord = 6,
  EfiSmbusWriteWord = 7,
  EfiSmbusReadBlock = 8,
  EfiSmbusWriteBlock = 9,
  EfiSmbusProcessCall = 10,
  EfiSmbusBWBRProcessCall = 11,
};

// The 128-bit device identifier used by address resolution, stored from its least significant
// field up; the bus sends it the other way round, capabilities first.
struct EFI_SMBUS_UDID {
  UINT32 VendorSpecificId;
  UINT16 SubsystemDeviceId;
  UINT16 SubsystemVendorId;
  UINT16 Interface;
  UINT16 DeviceId;
  UINT16 VendorId;
  UINT8 VendorRevision;
  UINT8 DeviceCapabilities;
};
static_assert(sizeof(EFI_SMBUS_UDID) == 16);

// With the 4-byte address in front, each identifier field sits 4 bytes further on than in the UDID
// itself: VendorId moves from 12 to 16.
struct EFI_SMBUS_DEVICE_MAP {
  EFI_SMBUS_DEVICE_ADDRESS SmbusDeviceAddress;
  EFI_SMBUS_UDID SmbusDeviceUdid;
};
static_assert(sizeof(EFI_SMBUS_DEVICE_MAP) == 20);
static_assert(offsetof(EFI_SMBUS_DEVICE_MAP, SmbusDeviceUdid) == 4);
static_assert(offsetof(EFI_SMBUS_DEVICE_MAP, SmbusDeviceUdid.SubsystemDeviceId) == 8);
static_assert(offsetof(EFI_SMBUS_DEVICE_MAP, SmbusDeviceUdid.VendorId) == 16);
static_assert(offsetof(EFI_SMBUS_DEVICE_MAP, SmbusDeviceUdid.DeviceCapabilities) == 19);

struct EFI_PEI_SMBUS2_PPI;

typedef EFI_STATUS(EFIAPI* EFI_PEI_SMBUS_NOTIFY2_FUNCTION)(const EFI_PEI_SMBUS2_PPI* SmbusPpi,
                                                           EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                                           UINTN Data);
// Length is read and written: the caller gives the byte count or capacity, and the call stores the
// actual count. An SMBus block carries at most 32 bytes.
typedef EFI_STATUS(EFIAPI* EFI_PEI_SMBUS2_PPI_EXECUTE_OPERATION)(
    const EFI_PEI_SMBUS2_PPI* This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
    EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation, BOOLEAN PecCheck,
    UINTN* Length, VOID* Buffer);
// With ArpAll true the whole bus is enumerated and the last two arguments are not used; otherwise
// they name the one device and its address.
typedef EFI_STATUS(EFIAPI* EFI_PEI_SMBUS2_PPI_ARP_DEVICE)(const EFI_PEI_SMBUS2_PPI* This,
                                                         BOOLEAN ArpAll, EFI_SMBUS_UDID* SmbusUdid,
                                                         EFI_SMBUS_DEVICE_ADDRESS* SlaveAddress);
// Length returns bytes, not entries: 60 means three 20-byte entries. The map belongs to the
// provider, so the caller must not modify or free it.
typedef EFI_STATUS(EFIAPI* EFI_PEI_SMBUS2_PPI_GET_ARP_MAP)(const EFI_PEI_SMBUS2_PPI* This,
                                                          UINTN* Length,
                                                          EFI_SMBUS_DEVICE_MAP** SmbusDeviceMap);
typedef EFI_STATUS(EFIAPI* EFI_PEI_SMBUS2_PPI_NOTIFY)(const EFI_PEI_SMBUS2_PPI* This,
                                                     EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                                     UINTN Data,
                                                     EFI_PEI_SMBUS_NOTIFY2_FUNCTION NotifyFunction);

// Four 4-byte pointers put Identifier at 0x10. It names the controller, so with several instances
// installed a caller can locate them in turn and compare it.
struct EFI_PEI_SMBUS2_PPI {
  EFI_PEI_SMBUS2_PPI_EXECUTE_OPERATION Execute;
  EFI_PEI_SMBUS2_PPI_ARP_DEVICE ArpDevice;
  EFI_PEI_SMBUS2_PPI_GET_ARP_MAP GetArpMap;
  EFI_PEI_SMBUS2_PPI_NOTIFY Notify;
  EFI_GUID Identifier;
};
static_assert(sizeof(EFI_PEI_SMBUS2_PPI) == 0x20);
static_assert(offsetof(EFI_PEI_SMBUS2_PPI, Identifier) == 0x10);

inline constexpr EFI_GUID kSmbus2PpiGuid = {
    0x9CA93627, 0xB65B, 0x4324, {0xA2, 0x02, 0xC0, 0xB4, 0x61, 0x76, 0x45, 0x43}};
