// Read-modify-write and PCI helpers built on the raw accesses of each build.
#include "platform/platform.h"

// The value written is (old & andMask) | orValue: a bit clear in andMask is dropped, and a bit set
// in orValue ends up set whatever the mask says. An old value of 0xF5 with andMask 0x0F and
// orValue 0x20 becomes 0x25. The read and the write are two separate bus accesses, so a change
// made to the register between them is overwritten.
void MmioAndThenOr32(UINT32 address, UINT32 andMask, UINT32 orValue) {
  MmioWrite32(address, (MmioRead32(address) & andMask) | orValue);
}
void MmioAndThenOr16(UINT32 address, UINT16 andMask, UINT16 orValue) {
  // The operands are promoted to int for the arithmetic, hence the cast back to the register's
  // width.
  MmioWrite16(address, static_cast<UINT16>((MmioRead16(address) & andMask) | orValue));
}
void MmioAndThenOr8(UINT32 address, UINT8 andMask, UINT8 orValue) {
  MmioWrite8(address, static_cast<UINT8>((MmioRead8(address) & andMask) | orValue));
}

UINT8 PciRead8(UINT32 b, UINT32 d, UINT32 f, UINT32 r) {
  return MmioRead8(PciConfigAddress(b, d, f, r));
}
UINT16 PciRead16(UINT32 b, UINT32 d, UINT32 f, UINT32 r) {
  return MmioRead16(PciConfigAddress(b, d, f, r));
}
UINT32 PciRead32(UINT32 b, UINT32 d, UINT32 f, UINT32 r) {
  return MmioRead32(PciConfigAddress(b, d, f, r));
}
void PciWrite8(UINT32 b, UINT32 d, UINT32 f, UINT32 r, UINT8 v) {
  MmioWrite8(PciConfigAddress(b, d, f, r), v);
}
void PciWrite16(UINT32 b, UINT32 d, UINT32 f, UINT32 r, UINT16 v) {
  MmioWrite16(PciConfigAddress(b, d, f, r), v);
}
void PciWrite32(UINT32 b, UINT32 d, UINT32 f, UINT32 r, UINT32 v) {
  MmioWrite32(PciConfigAddress(b, d, f, r), v);
}
// The address is worked out once and handed on, so the read and the write reach the same register.
void PciAndThenOr8(UINT32 b, UINT32 d, UINT32 f, UINT32 r, UINT8 andMask, UINT8 orValue) {
  MmioAndThenOr8(PciConfigAddress(b, d, f, r), andMask, orValue);
}
void PciAndThenOr16(UINT32 b, UINT32 d, UINT32 f, UINT32 r, UINT16 andMask, UINT16 orValue) {
  MmioAndThenOr16(PciConfigAddress(b, d, f, r), andMask, orValue);
}
void PciAndThenOr32(UINT32 b, UINT32 d, UINT32 f, UINT32 r, UINT32 andMask, UINT32 orValue) {
  MmioAndThenOr32(PciConfigAddress(b, d, f, r), andMask, orValue);
}
