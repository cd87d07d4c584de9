#include "memory/core/mem_utils.h"

DimmPresence CheckDimmPresent(const MemoryInitContext* ctx, UINT32 channel, UINT32 dimm) {
  const ControllerOutputRecord& controller = ctx->Outputs.Controller;
  if (controller.Status != StatusPresent) return ControllerAbsent;
  if (channel >= kChannelCount || controller.Channels[channel].Status != StatusPresent) {
    return ChannelAbsent;
  }
  if (dimm >= kDimmsPerChannel ||
      controller.Channels[channel].Dimms[dimm].Status != StatusPresent) {
    return DimmAbsent;
  }
  return DimmPresent;
}

UINT8 EFIAPI IsChannelPresent(const MemoryOutputs* outputs, UINT8 channel) {
  // A later module may pass any channel number; only the two channels exist.
  if (channel >= kChannelCount) return 0;
  return outputs->Controller.Channels[channel].Status == StatusPresent ? 1 : 0;
}

UINT32 ShiftSigned(UINT32 value, INT8 count) {
  if (count < -31 || count > 31) return 0;
  return count >= 0 ? value << count : value >> -count;
}

UINT8 EFIAPI SignExtendField(UINT8 value, UINT8 fieldBits, UINT8 totalBits) {
  // A published service, whose callers rely on the mask being built in 8 bits: a total
  // width past 8 extends into every bit above the field. Arguments that name no sign
  // bit, or leave no bit of the byte to extend into, leave the value as it is.
  if (fieldBits == 0 || fieldBits >= 8 || totalBits <= fieldBits) return value;
  const UINT32 width = static_cast<UINT32>(totalBits - fieldBits);
  const UINT8 mask = static_cast<UINT8>((width >= 8 ? 0xFFu : (1u << width) - 1u) << fieldBits);
  if ((value >> (fieldBits - 1)) != 0) return static_cast<UINT8>(value | mask);
  return static_cast<UINT8>(value & ~mask);
}

UINT8 GetBitLength(UINT32 x) {
  if (x == 0xFFFFFFFFu) return 0;
  UINT8 length = 0;
  while (x != 0) {
    ++length;
    x >>= 1;
  }
  return length;
}

UINT8 FindByteIndex(UINT8 byte, const UINT8* array, UINT8 length) {
  for (UINT8 i = 0; i < length; ++i) {
    if (array[i] == byte) return static_cast<UINT8>(i + 1);
  }
  return 0;
}

UINT32 LinearToLogScale(UINT32 x) {
  static constexpr UINT8 kLogTable[18] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 7, 8, 8, 9, 9, 9, 10, 10, 10};
  UINT32 exponent = 0;
  UINT32 index = x << 1;
  while (x > 8) {
    index = x >> 2;
    x >>= 3;
    exponent += 10;
  }
  return kLogTable[index] + exponent;
}

void SortDescending(UINT32* values, UINT8 count) {
  for (UINT8 pass = 1; pass < count; ++pass) {
    for (UINT8 i = 0; i + pass < count; ++i) {
      if (values[i] < values[i + 1]) {
        const UINT32 t = values[i];
        values[i] = values[i + 1];
        values[i + 1] = t;
      }
    }
  }
}

UINT8 CountSetBits(UINT32 x) {
  UINT8 n = 0;
  for (; x != 0; x &= x - 1) ++n;
  return n;
}
