// A DRAM location as the address-translation services hand it to later firmware
// modules: socket, channel, DIMM slot, rank of the DIMM, bank group, bank, column and
// row. The record crosses the module boundary, so its layout is fixed.
//
// Rank counts within the DIMM (0 or 1), not within the channel as the memory code's
// own records do (channel rank = 2 x DIMM + Rank). Column counts 8-byte beats: bits
// 0-2 name the beat inside the 64-byte line.
#pragma once

#include <cstddef>

#include "pi/uefi_base.h"

#pragma pack(push, 1)
struct DimmAddress {
  UINT8 Socket;  // always 0
  UINT8 Channel;
  UINT8 Dimm;
  UINT8 Rank;
  UINT8 BankGroup;
  UINT8 Bank;
  UINT16 Column;
  UINT32 Row;
};
#pragma pack(pop)
static_assert(sizeof(DimmAddress) == 12);
static_assert(offsetof(DimmAddress, Channel) == 1);
static_assert(offsetof(DimmAddress, Dimm) == 2);
static_assert(offsetof(DimmAddress, Rank) == 3);
static_assert(offsetof(DimmAddress, BankGroup) == 4);
static_assert(offsetof(DimmAddress, Bank) == 5);
static_assert(offsetof(DimmAddress, Column) == 6);
static_assert(offsetof(DimmAddress, Row) == 8);
