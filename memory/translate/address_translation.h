// The address-translation services the module publishes for later firmware modules
// (through the memory callback configuration block, +0xCC and +0xD0): a system
// physical address to the DRAM location that holds it, and back. Each call reads
// the host bridge's memory map and the controller's decode registers afresh, so the
// services work long after memory initialization and its context are gone.
#pragma once

#include "dimm_address.h"
#include "pi/uefi_base.h"

// EFI_SUCCESS with *out filled; EFI_UNSUPPORTED when the memory-controller or the
// configuration window is off (out untouched), when out is null, or when the address
// has no DRAM behind it (out then holds socket 0 and cleared fields).
EFI_STATUS EFIAPI SystemAddressToDimmAddress(UINT32 addressLow, UINT32 addressHigh,
                                             DimmAddress* out);
// EFI_SUCCESS with *systemAddress written; EFI_UNSUPPORTED (nothing written) for a
// window that is off, a null pointer, or a location that no system address reaches.
// The socket is ignored; Rank is the rank of the DIMM (0 or 1).
EFI_STATUS EFIAPI DimmAddressToSystemAddress(const DimmAddress* in, UINT64* systemAddress);
