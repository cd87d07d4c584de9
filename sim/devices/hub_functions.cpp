/*
 * Derives answers from stored registers at access time: the port test rereads the four range
 * registers on each call, the unit probe masks its bit as it is read, and the CMOS data port uses
 * the last index written, so the index goes first.
 */
#include "sim/devices/hub_functions.h"

namespace sim {

bool LpcBridgeFunction::DecodesPort(uint16_t port) const {
  for (unsigned i = 0; i < 4; ++i) {
    const uint32_t reg = static_cast<uint32_t>(Peek(kGenericDecode0 + 4 * i, 4));
    if ((reg & 1) == 0) continue;
    // Mask bits 18-23 move down to address bits 2-7. With reg 0x000C0081 ignored is 0xF and ports
    // 0x80-0x8F match.
    const uint32_t ignored = (((reg >> 18) & 0x3F) << 2) | 3;
    if ((port & ~ignored & 0xFFFF) == (reg & 0xFFFC & ~ignored)) return true;
  }
  return false;
}

Device23Function::Device23Function(uint16_t vendorId, uint16_t deviceId, uint8_t fittedUnits)
    : PciConfigFunction("unit-probe 0:23.0", vendorId, deviceId), fittedUnits_(fittedUnits) {}

uint64_t Device23Function::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (offset != kUnitProbe) return stored;
  const unsigned unit = static_cast<unsigned>(Peek(kUnitSelect, 1));
  const bool enabled = (Peek(kUnitEnable, 4) & 0x80000000u) != 0;
  const bool fitted = unit < 8 && ((fittedUnits_ >> unit) & 1) != 0;
  if (enabled && fitted) return stored;
  (void)width;
  // Only the returned value loses bit 0, so the unit selected at the read decides, not the one at
  // the write.
  return stored & ~1ull;
}

RtcCmos::RtcCmos(uint8_t registerA, uint8_t registerB) {
  bytes_[kRegisterA] = registerA;
  bytes_[kRegisterB] = registerB;
}

uint64_t RtcCmos::Read(uint64_t offset, unsigned) {
  return offset == 0 ? index_ : bytes_[index_ & 0x7F];
}

void RtcCmos::Write(uint64_t offset, unsigned, uint64_t value) {
  if (offset == 0) {
    index_ = static_cast<uint8_t>(value & 0x7F);
    return;
  }
  bytes_[index_] = static_cast<uint8_t>(value);
}

bool RtcCmos::Running() const {
  return ((bytes_[kRegisterA] >> 4) & 7) == 2 && (bytes_[kRegisterB] & 0x80) == 0;
}

}  // namespace sim
