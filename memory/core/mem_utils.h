// Channel and DIMM presence tests and the small bit utilities of the training
// engines. IsChannelPresent and SignExtendField are also published to later modules.
#pragma once

#include "memory/core/memory_context.h"

enum DimmPresence : UINT32 {
  DimmPresent = 0,
  DimmAbsent = 14,
  ChannelAbsent = 15,
  ControllerAbsent = 33,
};

DimmPresence CheckDimmPresent(const MemoryInitContext* ctx, UINT32 channel, UINT32 dimm);
// Takes the outputs section, not the context: later modules hold only that.
UINT8 EFIAPI IsChannelPresent(const MemoryOutputs* outputs, UINT8 channel);

// value << count for a positive count, value >> -count (logical) for a negative one,
// 0 when the count lies outside -31..31.
UINT32 ShiftSigned(UINT32 value, INT8 count);
// Extends the sign of a fieldBits-wide value into bits fieldBits..totalBits-1.
UINT8 EFIAPI SignExtendField(UINT8 value, UINT8 fieldBits, UINT8 totalBits);
// Index of the highest set bit plus one; 0 for 0 and for all ones.
UINT8 GetBitLength(UINT32 x);
// 1-based index of the first element equal to `byte`, 0 when there is none.
UINT8 FindByteIndex(UINT8 byte, const UINT8* array, UINT8 length);
// About 10 x log8(x), in integers.
UINT32 LinearToLogScale(UINT32 x);
void SortDescending(UINT32* values, UINT8 count);
UINT8 CountSetBits(UINT32 x);
