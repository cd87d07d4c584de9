/*
 * Starts the SMBus controller from policy and serves the PPI calls made on it. SmbusInitController
 * builds one record, programs the hardware and installs the interface embedded in that record;
 * each PPI function gets back from This to the record through SmbusRecordOf. The record is the
 * shared state: SmbusArpDevice has its device map filled, SmbusGetArpMap hands that map out, and
 * SmbusNotify adds the callbacks that SmbusDispatchHostNotify runs. Everything but plain
 * transactions requires ArpEnabled.
 */
#include "chipset/smbus.h"

#include "chipset/smbus_arp.h"
#include "chipset/smbus_regs.h"
#include "chipset/smbus_transaction.h"
#include "platform/common/policy_lookup.h"
#include "platform/platform.h"
#include "smbus_config_block.h"
#include "smbus_device_map_hob.h"

namespace {

// The base is read back from the PCI register on each use, not taken from the record. The mask
// drops the low flag bits: 0xEFA1 gives 0xEFA0.
UINT16 IoBase() {
  return static_cast<UINT16>(PciRead32(0, kSmbusDevice, kSmbusFunction, kSmbusIoBarReg) &
                             kSmbusIoBarBaseMask);
}

void ProgramController(const SmbusPrivateRecord* record, UINT32 flags) {
  PciWrite32(0, kSmbusDevice, kSmbusFunction, kSmbusReg64, kSmbusReg64Value);
  // The base field is replaced, not merged with what an earlier phase left there.
  PciAndThenOr32(0, kSmbusDevice, kSmbusFunction, kSmbusIoBarReg, ~kSmbusIoBarBaseMask,
                 record->IoBase & kSmbusIoBarBaseMask);
  // I/O decoding is turned on only after the base is written, so the controller does not start to
  // answer at a stale range. The status write at the end needs both.
  PciAndThenOr8(0, kSmbusDevice, kSmbusFunction, kSmbusCommandReg, 0xFF, kSmbusCommandIoDecode);
  if (flags & kSmbusConfigFlagHostConfigBit4) {
    PciAndThenOr8(0, kSmbusDevice, kSmbusFunction, kSmbusHostConfigReg, 0xFF, kSmbusHostConfigBit4);
  }
  PciAndThenOr8(0, kSmbusDevice, kSmbusFunction, kSmbusHostConfigReg, 0xFF, kSmbusHostConfigBit3);
  // Replaces bits 0-2 with 1 and leaves bits 3 and 4, set just above, alone.
  PciAndThenOr8(0, kSmbusDevice, kSmbusFunction, kSmbusHostConfigReg,
                static_cast<UINT8>(~kSmbusHostConfigLow.Mask()),
                static_cast<UINT8>(kSmbusHostConfigLow.Put(0, kSmbusHostConfigLowValue)));
  // Status bits clear when written as 1, so 0xFF removes what an earlier user left before the
  // first transaction.
  IoWrite8(static_cast<UINT16>(IoBase() + kSmbusHostStatus), kSmbusStatusClearAll);
}

}  // namespace

// Fills only the fields named here; the PPI's Identifier, the device map and the notify entries
// rely on the caller having zeroed the record.
void SmbusBuildPrivateRecord(SmbusPrivateRecord* record, const ConfigBlockHeader* block) {
  record->Signature = kSmbusRecordSignature;
  record->IoBase = ConfigBlockRead16(block, kSmbusConfigIoBaseOffset);
  record->PpiDescriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  record->PpiDescriptor.Guid = &kSmbus2PpiGuid;
  // This points into the record itself, so the record must stay where it is once installed; a copy
  // would still refer to the first one's interface.
  record->PpiDescriptor.Ppi = &record->Ppi;
  record->Ppi.Execute = &SmbusExecute;
  record->Ppi.ArpDevice = &SmbusArpDevice;
  record->Ppi.GetArpMap = &SmbusGetArpMap;
  record->Ppi.Notify = &SmbusNotify;
  record->DeviceCount = 0;
  // The count is stored as the policy gives it and may be as high as 255; SmbusIsAddressFree stops
  // at the 128 bytes that the list holds.
  record->ReservedCount = ConfigBlockRead8(block, kSmbusConfigReservedCountOffset);
  CopyMem(record->ReservedAddresses,
          reinterpret_cast<const UINT8*>(block) + kSmbusConfigReservedListOffset,
          kSmbusReservedAddressBytes);
  record->ArpEnabled =
      (ConfigBlockRead32(block, kSmbusConfigFlagsOffset) & kSmbusConfigFlagArp) != 0 ? 1 : 0;
  record->NotifyCount = 0;
}

EFI_STATUS SmbusInitController(const ConfigBlockContainerHeader* policy) {
  ConfigBlockHeader* block = nullptr;
  // Without the block the platform has not asked for the controller: it is left as
  // the earlier boot phase left it, and no PPI is installed.
  const EFI_STATUS found =
      policy == nullptr ? EFI_NOT_FOUND
                        : GetConfigBlockCovering(policy, &kSmbusConfigBlockGuid,
                                                 kSmbusConfigBlockBytes, &block);
  if (EFI_ERROR(found)) return found;
  auto* record = static_cast<SmbusPrivateRecord*>(AllocatePool(sizeof(SmbusPrivateRecord)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  // Pool is not cleared, and other modules read the whole interface (its Identifier
  // included): the record starts from zero.
  ZeroMem(record, sizeof(*record));
  SmbusBuildPrivateRecord(record, block);
  ProgramController(record, ConfigBlockRead32(block, kSmbusConfigFlagsOffset));
  // Installed last, because another module may call the interface as soon as it is published.
  PeiInstallPpi(&record->PpiDescriptor);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmbusExecute(const EFI_PEI_SMBUS2_PPI* This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                               EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation,
                               BOOLEAN PecCheck, UINTN* Length, VOID* Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // The command is cut to 8 bits and the address to 7 before the transaction runs.
  const EFI_STATUS status =
      SmbusRunTransaction(static_cast<UINT8>(Command), Operation,
                          SlaveAddress.SmbusDeviceAddress & kSmbusAddressMask, PecCheck, Length,
                          Buffer);
  // Runs after failed transactions too. The transaction's status is kept apart, so nothing a
  // callback does changes what the caller gets.
  SmbusDispatchHostNotify(SmbusRecordOf(This));
  return status;
}

// With ArpAll set, the whole bus is enumerated and the two pointers are not looked at; otherwise
// both are required and a single device is given an address.
EFI_STATUS EFIAPI SmbusArpDevice(const EFI_PEI_SMBUS2_PPI* This, BOOLEAN ArpAll,
                                 EFI_SMBUS_UDID* SmbusUdid, EFI_SMBUS_DEVICE_ADDRESS* SlaveAddress) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  SmbusPrivateRecord* record = SmbusRecordOf(This);
  if (!record->ArpEnabled) return EFI_UNSUPPORTED;
  // Remembered to recognise the first resolution: going from 0 to 3 devices publishes 60 bytes at
  // 20 per entry, while going from 3 to 4 publishes nothing more.
  const UINT8 before = record->DeviceCount;
  EFI_STATUS status;
  if (ArpAll) {
    status = SmbusArpEnumerate(record);
  } else if (SmbusUdid == nullptr || SlaveAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  } else {
    status = SmbusArpAssignDevice(record, SmbusUdid, SlaveAddress);
  }
  if (EFI_ERROR(status)) return status;
  // The HOB is this record's map as the first resolution that found devices left it.
  if (before == 0 && record->DeviceCount > 0) {
    BuildGuidDataHob(&kSmbusDeviceMapHobGuid, record->DeviceMap,
                     record->DeviceCount * sizeof(EFI_SMBUS_DEVICE_MAP));
  }
  return EFI_SUCCESS;
}

// Hands out the record's own map, not a copy, so the caller must not free it and later resolutions
// show up in it. Length is in bytes: two devices give 40, and none gives 0 with EFI_SUCCESS.
EFI_STATUS EFIAPI SmbusGetArpMap(const EFI_PEI_SMBUS2_PPI* This, UINTN* Length,
                                 EFI_SMBUS_DEVICE_MAP** SmbusDeviceMap) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  SmbusPrivateRecord* record = SmbusRecordOf(This);
  if (!record->ArpEnabled) return EFI_UNSUPPORTED;
  if (Length == nullptr || SmbusDeviceMap == nullptr) return EFI_INVALID_PARAMETER;
  *Length = record->DeviceCount * sizeof(EFI_SMBUS_DEVICE_MAP);
  *SmbusDeviceMap = record->DeviceMap;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmbusNotify(const EFI_PEI_SMBUS2_PPI* This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                              UINTN Data, EFI_PEI_SMBUS_NOTIFY2_FUNCTION NotifyFunction) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  SmbusPrivateRecord* record = SmbusRecordOf(This);
  if (!record->ArpEnabled) return EFI_UNSUPPORTED;
  if (NotifyFunction == nullptr) return EFI_INVALID_PARAMETER;
  // Entries are never removed, so this limits registrations over the record's whole life.
  // Registering the same callback twice takes two entries and gets it called twice.
  if (record->NotifyCount >= kSmbusMaxNotifyEntries) return EFI_OUT_OF_RESOURCES;
  SmbusNotifyEntry& entry = record->NotifyEntries[record->NotifyCount];
  entry.SlaveAddress.SmbusDeviceAddress = SlaveAddress.SmbusDeviceAddress & kSmbusAddressMask;
  entry.Data = static_cast<UINT32>(Data);
  entry.NotifyFunction = NotifyFunction;
  ++record->NotifyCount;
  // The entry is counted before this poll, so a notification that is already waiting can reach the
  // new callback.
  SmbusDispatchHostNotify(record);
  return EFI_SUCCESS;
}

void SmbusDispatchHostNotify(SmbusPrivateRecord* record) {
  if (!record->ArpEnabled || record->NotifyCount == 0) return;
  if ((IoRead8(static_cast<UINT16>(IoBase() + kSmbusNotifyStatus)) & kSmbusNotifyArrived) == 0) return;
  // The register holds the address in bits 1-7: a reading of 0x20 means device 0x10.
  const UINT32 address = IoRead8(static_cast<UINT16>(IoBase() + kSmbusNotifyAddress)) >> 1;
  for (UINT32 i = 0; i < record->NotifyCount && i < kSmbusMaxNotifyEntries; ++i) {
    const SmbusNotifyEntry& entry = record->NotifyEntries[i];
    if ((entry.SlaveAddress.SmbusDeviceAddress & kSmbusAddressMask) != address) continue;
    // The two data bytes form one word, 0x12 high and 0x34 low giving 0x1234. An entry must match
    // both address and word, and every entry that does is called.
    const UINT32 data =
        static_cast<UINT32>(IoRead8(static_cast<UINT16>(IoBase() + kSmbusNotifyDataHigh))) << 8 |
        IoRead8(static_cast<UINT16>(IoBase() + kSmbusNotifyDataLow));
    if ((entry.Data & 0xFFFF) != data) continue;
    EFI_SMBUS_DEVICE_ADDRESS from{address};
    entry.NotifyFunction(&record->Ppi, from, data);
  }
  // Writing 1 clears the flag. This waits until after the loop, which still reads the data
  // registers, and it also drops a notification that no entry matched.
  IoWrite8(static_cast<UINT16>(IoBase() + kSmbusNotifyStatus), kSmbusNotifyArrived);
}
