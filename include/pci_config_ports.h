// The I/O-port mechanism of PCI configuration space: the address (enable bit, bus,
// device, function, register) goes to the index port, the dword comes back from the
// data port.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT16 kPciConfigIndexPort = 0xCF8;
constexpr UINT16 kPciConfigDataPort = 0xCFC;
constexpr UINT32 kPciConfigIndexEnable = 1u << 31;
