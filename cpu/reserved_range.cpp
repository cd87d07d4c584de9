/*
 * Programs and locks the reserved-range MSR pair, turning a base and size into a mask when they
 * can be expressed as one and otherwise locking the pair with no valid range.
 */
#include "cpu/reserved_range.h"

#include "platform/platform.h"

namespace {

BOOLEAN IsReservedRangeLocked() {
  return (ReadMsr(kMsrReservedRangeMask) & kReservedRangeLock) != 0 ? kTrue : kFalse;
}

// For size 0x800000 the low mask is 0x7FFFFF: base 0x7F800000 passes, 0x7FC00000 does not. Size 0
// must be ruled out by the caller.
BOOLEAN IsExpressibleRange(UINT32 base, UINT32 size) {
  const BOOLEAN powerOfTwo = (size & (size - 1)) == 0;
  return (powerOfTwo && (base & (size - 1)) == 0) ? kTrue : kFalse;
}

void LockWithoutRange() {
  if (!IsReservedRangeLocked()) WriteMsr(kMsrReservedRangeMask, kReservedRangeLock);
}

}  // namespace

BOOLEAN IsReservedRangeSupported() {
  return (ReadMsr(kMsrMtrrCapabilities) & kMtrrCapReservedRangeSupported) != 0 ? kTrue : kFalse;
}

UINT32 GetPhysicalAddressBits() {
  // A leaf above the reported maximum returns another leaf's data, so the width is
  // read only when leaf 0x80000008 itself exists.
  if (Cpuid(kCpuidMaxExtendedLeaf).Eax < kCpuidAddressSizesLeaf) return kDefaultPhysicalAddressBits;
  return Cpuid(kCpuidAddressSizesLeaf).Eax & kCpuidPhysicalAddressBitsMask;
}

void EFIAPI ProgramReservedRangeMsrs(UINT32 baseBytes, UINT32 sizeBytes) {
  if (!IsReservedRangeSupported()) return;
  if (sizeBytes == 0 || !IsExpressibleRange(baseBytes, sizeBytes)) {
    LockWithoutRange();
    return;
  }
  const UINT32 width = GetPhysicalAddressBits();
  const UINT64 addressMask =
      (width >= 64 ? ~0ull : (LShiftU64(1, width) - 1)) & kReservedRangeAddressMaskLow;
  if (IsReservedRangeLocked()) return;
  // The base goes first, because the mask write also sets the lock.
  WriteMsr(kMsrReservedRangeBase, baseBytes);
  // Widened before inverting so the bits above 31 are ones. With 39 address bits and size 0x800000
  // the mask register gets 0x7FFF800C00.
  const UINT64 sizeMask = ~(static_cast<UINT64>(sizeBytes) - 1);
  WriteMsr(kMsrReservedRangeMask,
           (sizeMask & addressMask) | kReservedRangeValid | kReservedRangeLock);
}
