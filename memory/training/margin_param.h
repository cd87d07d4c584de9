// The trainable parameters and the one setter that moves any of them by a signed
// offset from its trained setting.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

enum MarginParam : UINT8 {
  ReceiveEnableOffset = 0,
  ReadTiming = 1,
  WriteTiming = 2,
  WriteStrobeTiming = 3,
  ReadVref = 4,
  WriteVref = 5,
  WriteLevelingTiming = 6,
  WriteBitDeskew = 8,
  ReadBitDeskew = 9,
  ReadBitVref = 10,
  ReceiveEnable = 11,
  CommandTiming = 12,
  CommandVref = 13,
  ReadVrefDiagonal = 16,
  WriteVrefDiagonal = 17,
  ReadVrefDiamond = 32,
  WriteVrefDiamond = 33,
};

// `byte` value that names no single lane: the offset image starts from 0.
constexpr UINT16 kNoSingleByte = 511;
// Receive-enable delay units per ReceiveEnable offset step.
constexpr INT32 kReceiveEnableUnitsPerStep = 4;

// The offset limit L of a parameter: applied offsets are clamped to -(L+1)..L.
INT32 MarginParamLimit(const MemoryInitContext* ctx, UINT8 param);

// Whether SetMarginParamOffset moves the parameter (every other value is refused).
bool IsMarginParamSettable(UINT8 param);

StepStatus EFIAPI SetMarginParamOffset(MemoryInitContext* ctx, UINT8 param, INT32 offset,
                                       UINT8 coupleSel, UINT8 broadcast, UINT8 channel, UINT8 rank,
                                       UINT16 byte, UINT32 reserved, UINT8 updateShadow,
                                       UINT8 noWait, UINT32 rankSelMode);
