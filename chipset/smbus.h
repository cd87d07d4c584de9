// The SMBus2 PPI of the hub's SMBus host controller: the controller start from the
// policy, single transactions, address resolution with its device map and HOB, and
// host-notify callbacks (polled after every transaction and registration).
#pragma once

#include "chipset/smbus_record.h"
#include "config_block.h"

// Sets the controller up from the policy's SmbusConfigBlock and installs the PPI.
// EFI_NOT_FOUND / EFI_BAD_BUFFER_SIZE: no usable block (nothing is touched);
// EFI_OUT_OF_RESOURCES: no pool for the record.
EFI_STATUS SmbusInitController(const ConfigBlockContainerHeader* policy);
void SmbusBuildPrivateRecord(SmbusPrivateRecord* record, const ConfigBlockHeader* smbusBlock);

EFI_STATUS EFIAPI SmbusExecute(const EFI_PEI_SMBUS2_PPI* This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                               EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation,
                               BOOLEAN PecCheck, UINTN* Length, VOID* Buffer);
EFI_STATUS EFIAPI SmbusArpDevice(const EFI_PEI_SMBUS2_PPI* This, BOOLEAN ArpAll,
                                 EFI_SMBUS_UDID* SmbusUdid, EFI_SMBUS_DEVICE_ADDRESS* SlaveAddress);
EFI_STATUS EFIAPI SmbusGetArpMap(const EFI_PEI_SMBUS2_PPI* This, UINTN* Length,
                                 EFI_SMBUS_DEVICE_MAP** SmbusDeviceMap);
EFI_STATUS EFIAPI SmbusNotify(const EFI_PEI_SMBUS2_PPI* This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                              UINTN Data, EFI_PEI_SMBUS_NOTIFY2_FUNCTION NotifyFunction);
void SmbusDispatchHostNotify(SmbusPrivateRecord* record);
