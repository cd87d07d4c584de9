/*
 * Gives slave addresses to SMBus devices, either to all that answer (SmbusArpEnumerate) or to one
 * named by its identifier (SmbusArpAssignDevice). Both work in the first unused map entry,
 * DeviceMap[DeviceCount], and raise the count only once Assign Address has succeeded, so entries
 * below the count are the resolved ones and the next is scratch space. All messages go to the
 * device default address with packet error checking on.
 */
#include "chipset/smbus_arp.h"

#include "chipset/smbus_transaction.h"
#include "platform/platform.h"

namespace {

// 8-bit addresses that are never given out (the SMBus reserved and well-known
// device addresses).
constexpr UINT8 kFixedReservedAddresses[] = {
    0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x18, 0x50, 0x6E, 0xC2,
    0xF0, 0xF2, 0xF4, 0xF6, 0xF8, 0xFA, 0xFC, 0xFE, 0x12, 0x14, 0x16, 0x58, 0x5A,
    0x80, 0x82, 0x84, 0x86, 0x88, 0x90, 0x92, 0x94, 0x96, 0x1A, 0x1C, 0x1E,
};
static_assert(sizeof(kFixedReservedAddresses) == 38);

UINT32 AddressOf(const EFI_SMBUS_DEVICE_MAP& entry) {
  return entry.SmbusDeviceAddress.SmbusDeviceAddress & kSmbusAddressMask;
}

// The map's address field holds the 7-bit address alone.
void SetAddress(EFI_SMBUS_DEVICE_MAP* entry, UINT32 address) {
  entry->SmbusDeviceAddress.SmbusDeviceAddress = address & kSmbusAddressMask;
}

// Bytes 0x12, 0x34 give 0x1234 whatever the processor's own byte order; PutBig16 is the inverse.
UINT16 Big16(const UINT8* b) {
  return static_cast<UINT16>(b[0] << 8 | b[1]);
}

void PutBig16(UINT8* b, UINT16 v) {
  b[0] = static_cast<UINT8>(v >> 8);
  b[1] = static_cast<UINT8>(v);
}

// The UDID block in bus order: most significant byte first in every field.
void UdidToBlock(const EFI_SMBUS_UDID& udid, UINT8 address, UINT8 (&block)[kSmbusUdidBlockBytes]) {
  block[0] = udid.DeviceCapabilities;
  block[1] = udid.VendorRevision;
  PutBig16(block + 2, udid.VendorId);
  PutBig16(block + 4, udid.DeviceId);
  PutBig16(block + 6, udid.Interface);
  PutBig16(block + 8, udid.SubsystemVendorId);
  PutBig16(block + 10, udid.SubsystemDeviceId);
  // The 32-bit identifier goes out as two halves, upper first: 0x11223344 fills bytes 12-15 with
  // 11 22 33 44.
  PutBig16(block + 12, static_cast<UINT16>(udid.VendorSpecificId >> 16));
  PutBig16(block + 14, static_cast<UINT16>(udid.VendorSpecificId));
  // The last byte carries the address in bits 1-7, so 0x10 is sent as 0x20.
  block[16] = static_cast<UINT8>(address << 1);
}

void BlockToUdid(const UINT8 (&block)[kSmbusUdidBlockBytes], EFI_SMBUS_UDID* udid) {
  udid->DeviceCapabilities = block[0];
  udid->VendorRevision = block[1];
  udid->VendorId = Big16(block + 2);
  udid->DeviceId = Big16(block + 4);
  udid->Interface = Big16(block + 6);
  udid->SubsystemVendorId = Big16(block + 8);
  udid->SubsystemDeviceId = Big16(block + 10);
  udid->VendorSpecificId = static_cast<UINT32>(Big16(block + 12)) << 16 | Big16(block + 14);
}

EFI_STATUS PrepareToArp() {
  // A send-byte transfer has no separate command field, so the ARP command travels as the data
  // byte and the command argument is 0.
  UINT8 data = kSmbusArpPrepareToArp;
  UINTN length = 1;
  return SmbusRunTransaction(0, EfiSmbusSendByte, kSmbusArpDefaultAddress, kTrue, &length, &data);
}

}  // namespace

EFI_STATUS SmbusArpGetUdid(EFI_SMBUS_DEVICE_MAP* entry) {
  UINT8 block[kSmbusUdidBlockBytes] = {};
  UINTN length = kSmbusUdidBlockBytes;
  const EFI_STATUS status = SmbusRunTransaction(kSmbusArpGetUdidGeneral, EfiSmbusReadBlock,
                                                kSmbusArpDefaultAddress, kTrue, &length, block);
  if (EFI_ERROR(status)) return status;
  // A shorter block would leave zeros in the identifier's tail. The entry is written only after
  // both checks, so a failure leaves it as it was.
  if (length != kSmbusUdidBlockBytes) return EFI_DEVICE_ERROR;
  BlockToUdid(block, &entry->SmbusDeviceUdid);
  // A device without an address sends 0xFF here, which becomes 0x7F, kSmbusArpAddressNone.
  SetAddress(entry, block[16] >> 1);
  return EFI_SUCCESS;
}

EFI_STATUS SmbusArpAssignAddress(const EFI_SMBUS_DEVICE_MAP* entry) {
  UINT8 block[kSmbusUdidBlockBytes] = {};
  UdidToBlock(entry->SmbusDeviceUdid, static_cast<UINT8>(AddressOf(*entry)), block);
  UINTN length = kSmbusUdidBlockBytes;
  return SmbusRunTransaction(kSmbusArpAssignAddress, EfiSmbusWriteBlock, kSmbusArpDefaultAddress,
                             kTrue, &length, block);
}

// Takes a 7-bit address and tests it against the resolved devices, the policy's list and the fixed
// list. The entry being filled lies beyond DeviceCount, so it does not collide with itself.
BOOLEAN SmbusIsAddressFree(const SmbusPrivateRecord* record, UINT32 address) {
  for (UINT32 i = 0; i < record->DeviceCount && i < kSmbusMaxDevices; ++i) {
    if (AddressOf(record->DeviceMap[i]) == address) return kFalse;
  }
  // Both reserved lists use the 8-bit form: address 0x08 is looked up as 0x10 and found in the
  // fixed table.
  const UINT32 eightBit = address << 1;
  for (UINT32 i = 0; i < record->ReservedCount && i < kSmbusReservedAddressBytes; ++i) {
    if (record->ReservedAddresses[i] == eightBit) return kFalse;
  }
  for (UINT8 reserved : kFixedReservedAddresses) {
    if (reserved == eightBit) return kFalse;
  }
  return kTrue;
}

EFI_STATUS SmbusFindFreeAddress(const SmbusPrivateRecord* record, EFI_SMBUS_DEVICE_MAP* entry) {
  // The lowest free address wins. With an empty map and no policy reservations, 3 to 0x0F are all
  // in the fixed table, so the first device gets 0x10 and the next 0x11. The range ends before
  // 0x7F, which means no address.
  for (UINT32 address = kSmbusFirstCandidateAddress; address < kSmbusCandidateAddressEnd; ++address) {
    if (SmbusIsAddressFree(record, address)) {
      SetAddress(entry, address);
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS SmbusArpEnumerate(SmbusPrivateRecord* record) {
  EFI_STATUS status = PrepareToArp();
  if (status == EFI_DEVICE_ERROR) return EFI_SUCCESS;  // no device acknowledged
  if (EFI_ERROR(status)) return status;
  UINT32 refusedAssigns = 0;
  // New devices are added after those already in the map; a full map ends the loop with success.
  while (record->DeviceCount < kSmbusMaxDevices) {
    EFI_SMBUS_DEVICE_MAP* entry = &record->DeviceMap[record->DeviceCount];
    // Any failure here means no device is left waiting for an address.
    if (EFI_ERROR(SmbusArpGetUdid(entry))) return EFI_SUCCESS;
    const UINT32 reported = AddressOf(*entry);
    // Address type bits of zero mark a fixed address. Such a device keeps what it reports even if
    // that is reserved, whereas a dynamic one keeps its address only while it is free: one
    // reporting 0x08 is moved.
    const bool dynamic = (entry->SmbusDeviceUdid.DeviceCapabilities & kSmbusUdidAddressTypeMask) != 0;
    if (reported == kSmbusArpAddressNone || (dynamic && !SmbusIsAddressFree(record, reported))) {
      status = SmbusFindFreeAddress(record, entry);
      if (EFI_ERROR(status)) return status;
    }
    // Sent even when the address is unchanged, because acceptance is what makes the device stop
    // answering the general Get UDID; without it the loop would meet the same device again.
    status = SmbusArpAssignAddress(entry);
    if (status == EFI_DEVICE_ERROR) {
      // The entry is used again for the next device (or the same one once more).
      if (++refusedAssigns >= kSmbusArpMaxRefusedAssigns) return EFI_SUCCESS;
      continue;
    }
    if (EFI_ERROR(status)) return status;
    ++record->DeviceCount;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmbusArpAssignDevice(SmbusPrivateRecord* record, const EFI_SMBUS_UDID* udid,
                                EFI_SMBUS_DEVICE_ADDRESS* slaveAddress) {
  // Checked before the entry pointer is formed, since a count of 8 would point past the map.
  if (record->DeviceCount >= kSmbusMaxDevices) return EFI_OUT_OF_RESOURCES;
  EFI_SMBUS_DEVICE_MAP* entry = &record->DeviceMap[record->DeviceCount];
  const EFI_STATUS free = SmbusFindFreeAddress(record, entry);
  if (EFI_ERROR(free)) return free;
  // The identifier fills the entry's UDID fields; the address just chosen stays.
  entry->SmbusDeviceUdid = *udid;
  const EFI_STATUS status = SmbusArpAssignAddress(entry);
  // The count has not moved yet, so after a refusal the filled entry is simply overwritten by the
  // next attempt.
  if (EFI_ERROR(status)) return status;
  ++record->DeviceCount;
  // Only the low 7 bits of the caller's value are replaced; its other bits stay as passed in.
  slaveAddress->SmbusDeviceAddress =
      (slaveAddress->SmbusDeviceAddress & ~kSmbusAddressMask) | AddressOf(*entry);
  return EFI_SUCCESS;
}
