// The processor's reserved-memory-range registers: a base (MSR 0x2F4) and a mask
// (MSR 0x2F5: address mask from bit 12, bit 11 valid, bit 10 lock). Once the lock
// is set the pair keeps its value until the next platform reset.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT32 kMsrMtrrCapabilities = 0xFE;
constexpr UINT64 kMtrrCapReservedRangeSupported = 1ull << 12;
constexpr UINT32 kMsrReservedRangeBase = 0x2F4;
constexpr UINT32 kMsrReservedRangeMask = 0x2F5;
constexpr UINT64 kReservedRangeLock = 1ull << 10;
constexpr UINT64 kReservedRangeValid = 1ull << 11;
constexpr UINT64 kReservedRangeAddressMaskLow = ~0xFFFull;  // the mask starts at bit 12

constexpr UINT32 kCpuidMaxExtendedLeaf = 0x80000000;
constexpr UINT32 kCpuidAddressSizesLeaf = 0x80000008;
constexpr UINT32 kCpuidPhysicalAddressBitsMask = 0xFF;
constexpr UINT32 kDefaultPhysicalAddressBits = 36;

BOOLEAN IsReservedRangeSupported();
// Physical address width from CPUID 0x80000008, or 36 bits when that leaf does not
// exist.
UINT32 GetPhysicalAddressBits();
// Protects [base, base + size) and locks the pair. Size 0 locks the pair with no
// range. A size that is not a power of two, or a base not aligned to the size,
// cannot be expressed by a base and mask: the pair is locked with no range then,
// as for size 0. A locked pair is left as it is.
void EFIAPI ProgramReservedRangeMsrs(UINT32 baseBytes, UINT32 sizeBytes);
