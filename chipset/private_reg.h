// The I/O hub's private-register window: a 16 MB memory-mapped range in which each
// internal unit owns a 64 KB port. Also the hub's sideband bridge 0:31.1, which the
// platform may hide from PCI enumeration.
#pragma once

#include "chipset/sideband_bridge_regs.h"
#include "pi/uefi_base.h"

constexpr UINT32 kPrivateRegWindowBase = 0xFD000000;
// What the module reserves for the window (resource and allocation HOBs).
constexpr UINT32 kPrivateRegWindowLength = 0x1800000;

constexpr UINT32 PrivateRegAddress(UINT8 port, UINT16 offset) {
  return kPrivateRegWindowBase | (static_cast<UINT32>(port) << 16) | offset;
}

// Read back after every write so that the write has reached the hub.
constexpr UINT8 kPrivateRegFlushPort = 0xC7;
constexpr UINT16 kPrivateRegFlushOffset = 0x3418;

constexpr UINT8 kIoHubEarlyControlPort = 0xC4;
constexpr UINT16 kIoHubEarlyControlOffset = 0x3334;

constexpr UINT16 kPciVendorIdAbsent = 0xFFFF;

// Width 1, 2 or 4 bytes; the offset must be a multiple of the width. Any other
// width, a misaligned offset or a missing output gives EFI_INVALID_PARAMETER before
// any access. Reads of width 1 and 2 change only the low byte or word of *value.
EFI_STATUS PrivateRegRead(UINT8 port, UINT16 offset, UINT8 width, UINT32* value);
EFI_STATUS PrivateRegWrite(UINT8 port, UINT16 offset, UINT8 width, UINT32 value);
// Read, and-mask, or-value, write back; nothing is written when the read fails.
EFI_STATUS PrivateRegAndThenOr32(UINT8 port, UINT16 offset, UINT32 andMask, UINT32 orValue);
void PrivateRegAndThenOr8(UINT8 port, UINT16 offset, UINT8 andMask, UINT8 orValue);

EFI_STATUS SetIoHubEarlyControlBit();

// The HPET address select of 0:31.1, read with the bridge shown for the read and
// hidden again when it was hidden.
EFI_STATUS ReadHpetAddressSelect(UINT8* value);
// Shows the bridge at `configBase` when hidden and leaves it shown; *wasVisible
// (when given) tells whether it was visible before.
EFI_STATUS EnsureSidebandBridgeVisible(UINT32 configBase, UINT8* wasVisible);
