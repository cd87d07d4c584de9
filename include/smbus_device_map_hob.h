// The SMBus device-map HOB: the devices that address resolution placed on the bus,
// as EFI_SMBUS_DEVICE_MAP entries back to back (20 bytes each).
#pragma once

#include "pi/uefi_base.h"

inline constexpr EFI_GUID kSmbusDeviceMapHobGuid = {
    0x707BE83E, 0x0BF6, 0x40A5, {0xBE, 0x64, 0x34, 0xC0, 0x3A, 0xA0, 0xB8, 0xE2}};
