// What the address-translation cores work on: the host bridge's memory-map registers
// and the memory controller's decode registers, read once per service call, and the
// table of primitive operations the cores are given. The cores themselves never
// touch hardware, so they run the same on a snapshot that a test builds by hand.
#pragma once

#include "pi/uefi_base.h"

// The primitive operations of one translation, in their fixed slot order. The
// services fill the table with the module's own routines; the cores use only the
// copy and fill slots and the 64-bit arithmetic (slots 4-9).
struct AddressDecodeServices {
  UINT32 (*IoRead32)(UINT16 port);
  void (*IoWrite32)(UINT16 port, UINT32 value);
  UINT32 (*MmioRead32)(UINT32 address);
  UINT64 (*MmioRead64)(UINT32 address);
  VOID* (*CopyMem)(VOID* destination, const VOID* source, UINTN length);
  VOID* (*SetMem)(VOID* buffer, UINTN length, UINT8 value);
  UINT64 (*LShiftU64)(UINT64 operand, UINTN count);
  UINT64 (*RShiftU64)(UINT64 operand, UINTN count);
  UINT64 (*MultU64x32)(UINT64 multiplicand, UINT32 multiplier);
  UINT64 (*DivU64x64Remainder)(UINT64 dividend, UINT64 divisor, UINT64* remainder);
};

// Entries a platform could use to steer single addresses to other locations; the
// published services always pass them all zero.
constexpr UINT32 kDecodeOverrideCount = 4;

struct DecodeSnapshot {
  UINT32 McBase;    // memory-controller window (enable bit cleared)
  UINT32 PcieBase;  // memory-mapped configuration space (bits 0-2 cleared)
  UINT32 Tolud;     // top of low usable DRAM, host bridge 0xBC
  UINT64 RemapBase;
  UINT64 RemapLimit;
  UINT64 Touud;  // top of upper usable DRAM, host bridge 0xA8/0xAC
  UINT32 ChannelHash;
  UINT32 ChannelDecode;
  UINT32 DimmControl[2];
  UINT32 DimmSizes[2];
};

// The services' own table: the module's port, MMIO, memory and 64-bit routines.
void FillAddressDecodeServices(AddressDecodeServices* services);

// Reads the registers through the table. FALSE, with the snapshot left incomplete,
// when the memory-controller window or the configuration window is not enabled, or
// is placed above 4 GB where a 32-bit access cannot reach it.
BOOLEAN TakeDecodeSnapshot(const AddressDecodeServices* services, DecodeSnapshot* snapshot);
