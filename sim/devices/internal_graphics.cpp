/*
 * Claims the graphics register window only while the configuration registers ask for it, and backs
 * it with a map that holds just the bytes written. A configuration write first passes the host
 * bridge's enable test, then OnWrite recomputes the claim if the command register or BAR0 was
 * touched. The CMOS bank is separate: its index selects the byte for later data accesses.
 */
#include "sim/devices/internal_graphics.h"

namespace sim {

uint64_t SparseRegisters::Peek(uint64_t offset, unsigned width) const {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    // Uses find rather than operator[], so a read adds no entry and Holds still tells written
    // bytes from unwritten ones, which read as 0.
    auto it = bytes_.find(offset + i);
    if (it != bytes_.end()) value |= uint64_t{it->second} << (8 * i);
  }
  return value;
}
void SparseRegisters::Poke(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
uint64_t SparseRegisters::Read(uint64_t offset, unsigned width) { return Peek(offset, width); }
void SparseRegisters::Write(uint64_t offset, unsigned width, uint64_t value) {
  Poke(offset, width, value);
}

InternalGraphicsFunction::InternalGraphicsFunction(Machine& machine, RegisterFile& hostBridge,
                                                   const InternalGraphicsSettings& settings)
    : PciConfigFunction("graphics 0:2.0", 0xC0DE, settings.deviceId),
      machine_(machine),
      hostBridge_(hostBridge) {
  Poke(0x0A, 2, 0x0300);
  SetReadOnly(0x0A, 2, 0xFFFF);
  // BAR0: 64-bit, 16 MB; BAR2 (+0x18): 64-bit aperture; +0x20: I/O, 64 ports.
  Poke(0x10, 4, 0x4);
  // Fixing the low 24 bits lets a sizing write of all ones read back 0xFF000004: 16 MB, 64-bit.
  SetReadOnly(0x10, 4, kRegisterWindowBytes - 1);
  Poke(0x18, 4, 0xC);
  SetReadOnly(0x18, 4, settings.apertureBytes - 1);
  Poke(0x20, 4, 0x1);
  SetReadOnly(0x20, 4, 0x3F);
  SetReadOnly(0x24, 4, 0xFFFFFFFF);
  registers_.Poke(0xC7200, 4, settings.displayC7200);
}

uint64_t InternalGraphicsFunction::Read(uint64_t offset, unsigned width) {
  if (!Enabled()) return ~0ull;
  return PciConfigFunction::Read(offset, width);
}

void InternalGraphicsFunction::Write(uint64_t offset, unsigned width, uint64_t value) {
  if (Enabled()) PciConfigFunction::Write(offset, width, value);
}

void InternalGraphicsFunction::OnWrite(uint64_t offset, unsigned width, uint64_t, uint64_t) {
  if ((offset < 0x06 && offset + width > 0x04) || (offset < 0x18 && offset + width > 0x10))
    UpdateWindow();
}

void InternalGraphicsFunction::UpdateWindow() {
  if (claimed_ >= 0) machine_.ReleaseMmio(static_cast<uint64_t>(claimed_));
  claimed_ = -1;
  const uint64_t base = (Peek(0x10, 4) & 0xFFFFFFF0u) | (Peek(0x14, 4) << 32);
  // A nonzero high dword puts base above 4 GB, which leaves the window unclaimed, as does an unset
  // base of 0.
  if ((Peek(0x04, 2) & 0x2) == 0 || base == 0 || base > 0xFFFFFFFFull) return;
  claimed_ = static_cast<int64_t>(base);
  machine_.ClaimMmio(base, base + kRegisterWindowBytes - 1, registers_);
}

uint64_t UpperCmos::Read(uint64_t offset, unsigned width) {
  (void)width;
  if (offset == 0) return index_;
  ++reads;
  return bytes[index_ & 0x7F];
}

void UpperCmos::Write(uint64_t offset, unsigned width, uint64_t value) {
  (void)width;
  if (offset == 0) {
    // The index keeps bit 7 for reading back; data accesses mask it, so 0xFC selects byte 0x7C.
    index_ = static_cast<uint8_t>(value);
  } else {
    bytes[index_ & 0x7F] = static_cast<uint8_t>(value);
  }
}

}  // namespace sim
