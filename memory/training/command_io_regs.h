// The DDR I/O command, control and clock delay registers, one copy per channel at
// + 0x100 x channel. Every delay field is seven bits (0..127).
#pragma once

#include "memory/core/reg_field.h"

constexpr UINT32 kCmdIoChannelStride = 0x100;
constexpr UINT32 kCmdIoClockDelays = 0x180C;     // field r per rank; LPDDR3: one per CA half
constexpr UINT32 kCmdIoGroupADelays = 0x1408;    // two equal fields
constexpr UINT32 kCmdIoGroupCDelays = 0x1208;    // two equal fields (also group B on DDR3/DDR4)
constexpr UINT32 kCmdIoGroupBDelays = 0x1A08;    // two fields; LPDDR3: CA half A, half B
constexpr UINT32 kCmdIoControlDelays = 0x1C18;   // field r per rank
constexpr UINT32 kCmdIoLpddrControl = 0x1218;    // LPDDR3: four fields from the rank map

constexpr UINT32 kCmdIoDelayMax = 127;
constexpr unsigned kCmdIoFieldBits = 7;
constexpr RegField CmdIoField(unsigned index) {
  return RegField{static_cast<UINT8>(kCmdIoFieldBits * index), kCmdIoFieldBits};
}
constexpr UINT32 CmdIoReg(UINT32 reg, UINT8 channel) {
  return reg + kCmdIoChannelStride * channel;
}
