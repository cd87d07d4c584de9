// Bit-field helpers for register images: a field is (lowest bit, width).
#pragma once

#include "pi/uefi_base.h"

constexpr UINT32 Bit(unsigned n) {
  return 1u << n;
}

struct RegField {
  UINT8 low;
  UINT8 width;
  constexpr UINT32 Mask() const {
    return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << low;
  }
  constexpr UINT32 Get(UINT32 image) const { return (image & Mask()) >> low; }
  // The field as a signed value (two's complement in `width` bits).
  constexpr INT32 GetSigned(UINT32 image) const {
    const UINT32 v = Get(image);
    const UINT32 sign = 1u << (width - 1);
    return static_cast<INT32>(v ^ sign) - static_cast<INT32>(sign);
  }
  // The image with the field replaced by the low `width` bits of value.
  constexpr UINT32 Put(UINT32 image, UINT32 value) const {
    return (image & ~Mask()) | ((value << low) & Mask());
  }
};

constexpr INT32 ClampInt(INT32 value, INT32 lo, INT32 hi) {
  return value < lo ? lo : (value > hi ? hi : value);
}
