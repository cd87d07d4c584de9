// Memory, GUID and 64-bit helpers. Written with 32-bit operations and shifts only,
// so neither build pulls in a compiler runtime.
#include "platform/platform.h"

// Handles overlapping ranges in either direction, which lets memmove share it with memcpy. The
// volatile destination keeps the compiler from recognising the loops as a block copy and emitting
// a call to memcpy, which would lead straight back here.
VOID* CopyMem(VOID* destination, const VOID* source, UINTN length) {
  auto* d = static_cast<volatile UINT8*>(destination);
  const auto* s = static_cast<const UINT8*>(source);
  if (d == s || length == 0) return destination;
  // A destination below the source is filled upwards, one above it downwards, so each source byte
  // is read before it is overwritten. Moving 4 bytes up by 1 in ascending order would instead
  // spread the first byte over the whole range.
  if (d < s) {
    for (UINTN i = 0; i < length; ++i) d[i] = s[i];
  } else {
    for (UINTN i = length; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return destination;
}

VOID* SetMem(VOID* buffer, UINTN length, UINT8 value) {
  auto* d = static_cast<volatile UINT8*>(buffer);
  for (UINTN i = 0; i < length; ++i) d[i] = value;
  return buffer;
}

VOID* ZeroMem(VOID* buffer, UINTN length) { return SetMem(buffer, length, 0); }

INTN CompareMem(const VOID* a, const VOID* b, UINTN length) {
  const auto* x = static_cast<const UINT8*>(a);
  const auto* y = static_cast<const UINT8*>(b);
  for (UINTN i = 0; i < length; ++i) {
    // The first differing pair decides, compared as unsigned bytes; the sign of the result gives
    // the order.
    if (x[i] != y[i]) return static_cast<INTN>(x[i]) - static_cast<INTN>(y[i]);
  }
  return 0;
}

BOOLEAN CompareGuid(const EFI_GUID* a, const EFI_GUID* b) {
  return CompareMem(a, b, sizeof(EFI_GUID)) == 0 ? kTrue : kFalse;
}

EFI_GUID* CopyGuid(EFI_GUID* destination, const EFI_GUID* source) {
  CopyMem(destination, source, sizeof(EFI_GUID));
  return destination;
}

UINT64 MultU64x32(UINT64 multiplicand, UINT32 multiplier) { return multiplicand * multiplier; }
UINT64 MultU64x64(UINT64 multiplicand, UINT64 multiplier) { return multiplicand * multiplier; }

// C++ leaves a shift of a 64-bit value by 64 or more undefined, and the processor's own shifts
// mask the count, so such counts are answered with 0 explicitly.
UINT64 LShiftU64(UINT64 operand, UINTN count) { return count >= 64 ? 0 : operand << count; }
UINT64 RShiftU64(UINT64 operand, UINTN count) { return count >= 64 ? 0 : operand >> count; }
INT64 ARShiftU64(INT64 operand, UINTN count) {
  if (count >= 64) return operand < 0 ? -1 : 0;
  // Arithmetic shift written so that it does not depend on the compiler's choice.
  UINT64 u = static_cast<UINT64>(operand) >> count;
  // The logical shift brought in zeros; this sets the top count bits to copy the sign. For -8
  // shifted by 1, u is 0x7FFFFFFFFFFFFFFC and the mask 0x8000000000000000, which gives -4.
  if (operand < 0 && count > 0) u |= ~(~0ull >> count);
  return static_cast<INT64>(u);
}

// Restoring binary long division. A divisor of 0 yields all ones and leaves the
// dividend as remainder, which callers treat as a defect of their own input.
UINT64 DivU64x64Remainder(UINT64 dividend, UINT64 divisor, UINT64* remainder) {
  if (divisor == 0) {
    if (remainder) *remainder = dividend;
    return ~0ull;
  }
  // When both values fit in 32 bits the processor's own divide does the work and the bit loop is
  // skipped.
  if ((dividend >> 32) == 0 && (divisor >> 32) == 0) {
    UINT32 n = static_cast<UINT32>(dividend);
    UINT32 d = static_cast<UINT32>(divisor);
    if (remainder) *remainder = n % d;
    return n / d;
  }
  UINT64 quotient = 0;
  UINT64 rest = 0;
  // One dividend bit is brought down per step, from the top. For 0x100000000 / 3, rest becomes 1
  // at bit 32, 2 at bit 31 and 4 at bit 30, where 3 comes off and quotient bit 30 is set; the
  // pattern repeats every second bit and ends with 0x55555555, remainder 1.
  for (int bit = 63; bit >= 0; --bit) {
    rest = (rest << 1) | ((dividend >> bit) & 1);
    if (rest >= divisor) {
      rest -= divisor;
      quotient |= 1ull << bit;
    }
  }
  if (remainder) *remainder = rest;
  return quotient;
}

UINT64 DivU64x32Remainder(UINT64 dividend, UINT32 divisor, UINT32* remainder) {
  UINT64 rest = 0;
  UINT64 q = DivU64x64Remainder(dividend, divisor, &rest);
  // A remainder is smaller than its 32-bit divisor, so the cast loses nothing. With a divisor of 0
  // it keeps just the low half of the dividend.
  if (remainder) *remainder = static_cast<UINT32>(rest);
  return q;
}

UINT64 DivU64x32(UINT64 dividend, UINT32 divisor) {
  return DivU64x64Remainder(dividend, divisor, nullptr);
}

UINT32 ModU64x32(UINT64 dividend, UINT32 divisor) {
  UINT32 rest = 0;
  DivU64x32Remainder(dividend, divisor, &rest);
  return rest;
}

INT64 DivS64x64Remainder(INT64 dividend, INT64 divisor, INT64* remainder) {
  const bool negN = dividend < 0;
  const bool negD = divisor < 0;
  // The magnitude is formed in unsigned arithmetic because the most negative INT64 has no positive
  // counterpart; here it becomes 2^63.
  UINT64 n = negN ? 0ull - static_cast<UINT64>(dividend) : static_cast<UINT64>(dividend);
  UINT64 d = negD ? 0ull - static_cast<UINT64>(divisor) : static_cast<UINT64>(divisor);
  UINT64 r = 0;
  UINT64 q = DivU64x64Remainder(n, d, &r);
  // Truncating division, as C does: the remainder takes the dividend's sign.
  if (remainder) *remainder = negN ? -static_cast<INT64>(r) : static_cast<INT64>(r);
  // The quotient is negative just when the signs differ. -7 / 2 divides 7 by 2, giving 3 and 1,
  // and returns -3 with remainder -1.
  return (negN != negD) ? -static_cast<INT64>(q) : static_cast<INT64>(q);
}
