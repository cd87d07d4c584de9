/*
 * Records writes to three legacy devices and turns some of them into events. A write to the low
 * progress port completes a code, stamps it with the virtual time and calls onCode, so a separate
 * high byte must be written first. A reset write that takes effect never returns to its caller: it
 * throws BootEnded.
 */
#include "sim/devices/legacy_ports.h"

namespace sim {

uint64_t ProgressPorts::Read(uint64_t offset, unsigned width) {
  uint64_t v = offset == 0 ? low_ : high_;
  if (width >= 2 && offset == 0) v |= static_cast<uint64_t>(high_) << 8;
  return v;
}

void ProgressPorts::Write(uint64_t offset, unsigned width, uint64_t value) {
  // The high byte is stored before the code is built below: a 16-bit write of 0x1234 logs 0x34 for
  // port 0x80, then 0x12 for 0x81, and gives code 0x1234.
  for (unsigned i = 0; i < width && offset + i < 2; ++i) {
    const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    raw.push_back(RawWrite{static_cast<uint16_t>(0x80 + offset + i), b});
    if (offset + i == 1) high_ = b;
  }
  if (offset == 0) {
    low_ = static_cast<uint8_t>(value);
    const uint16_t code = static_cast<uint16_t>((high_ << 8) | low_);
    codes.push_back(Code{code, machine_.Clock().NowPs()});
    if (onCode) onCode(code);
  }
}

uint64_t InterruptController::Read(uint64_t offset, unsigned) { return offset == 1 ? mask : 0; }

void InterruptController::Write(uint64_t offset, unsigned, uint64_t value) {
  if (offset != 1) return;
  mask = static_cast<uint8_t>(value);
  maskWrites.push_back(mask);
}

uint64_t ResetControl::Read(uint64_t, unsigned) { return value; }

void ResetControl::Write(uint64_t, unsigned, uint64_t written) {
  const uint8_t v = static_cast<uint8_t>(written);
  if ((v & 0x04) == 0) {
    value = v;
    return;
  }
  resetWrites.push_back(v);
  // Runs before any throw, and also when the reset is set not to take effect; value then keeps its
  // earlier contents.
  if (beforeReset) beforeReset(v);
  if (!resetTakesEffect) return;
  value = 0x00;
  const bool cold = (v & 0x08) != 0;
  if (cold && globalResetRequested && globalResetRequested()) {
    throw BootEnded(BootEnded::Reason::Reset, BootEnded::ResetKind::Global,
                    "global reset through port 0xCF9");
  }
  throw BootEnded(BootEnded::Reason::Reset,
                  cold ? BootEnded::ResetKind::Cold : BootEnded::ResetKind::Warm,
                  cold ? "cold reset through port 0xCF9" : "warm reset through port 0xCF9");
}

}  // namespace sim
