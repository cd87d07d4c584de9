/*
 * Keeps the memory block's claim on the machine in step with the configuration registers: a write
 * that touches the command register or the BAR reaches Remap through OnWrite, and Remap drops the
 * old claim before weighing a new one. claimed_ holds the live base, or -1 for none. The port 0xB8
 * function stands apart and forwards to its register file.
 */
#include "sim/devices/hub_policy_functions.h"

namespace sim {

PortB8Function::PortB8Function(uint32_t inUseBits) {
  regs_.SetReadOnly(kControl, 4, kInUseBits);
  regs_.Poke(kControl, 4, inUseBits & kInUseBits);
}

uint64_t PortB8Function::Read(uint64_t offset, unsigned width) { return regs_.Read(offset, width); }
void PortB8Function::Write(uint64_t offset, unsigned width, uint64_t value) {
  regs_.Write(offset, width, value);
}
void PortB8Function::Preset(uint16_t offset, unsigned width, uint64_t value) {
  regs_.Poke(offset, width, value);
}
uint64_t PortB8Function::Peek(uint16_t offset, unsigned width) const {
  return regs_.Peek(offset, width);
}

Function31_7::Function31_7(Machine& machine, uint16_t vendorId, uint16_t deviceId,
                           uint32_t decodedAt)
    : PciConfigFunction("function 0:31.7", vendorId, deviceId), machine_(machine) {
  DefineMemoryBar(kBarLow, kBlockBytes, true);
  if (decodedAt != 0) {
    // The base is rounded down to 16 KB and 0x4 marks a 64-bit BAR: 0xFED1C123 is stored as
    // 0xFED1C004.
    Poke(kBarLow, 4, (decodedAt & ~(kBlockBytes - 1)) | 0x4);
    Poke(kCommand, 2, 0x2);
  }
  Remap();
}

uint64_t Function31_7::Read(uint64_t offset, unsigned width) {
  if (disabled && disabled()) {
    // No register write announces that the test turned true, so a claim still held is released on
    // the next configuration read.
    if (claimed_ >= 0) Remap();
    return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  }
  return PciConfigFunction::Read(offset, width);
}

void Function31_7::Write(uint64_t offset, unsigned width, uint64_t value) {
  if (disabled && disabled()) return;  // nothing answers the cycle
  PciConfigFunction::Write(offset, width, value);
}

void Function31_7::OnWrite(uint64_t offset, unsigned width, uint64_t, uint64_t) {
  // Tests for overlap, not equal offsets, so a single byte written at 0x05 or 0x17 also remaps.
  if ((offset < kCommand + 2 && offset + width > kCommand) ||
      (offset < kBarHigh + 4 && offset + width > kBarLow)) {
    Remap();
  }
}

void Function31_7::Remap() {
  if (claimed_ >= 0) machine_.ReleaseMmio(static_cast<uint64_t>(claimed_));
  claimed_ = -1;
  if (disabled && disabled()) return;
  const uint32_t base = static_cast<uint32_t>(Peek(kBarLow, 4)) & ~(kBlockBytes - 1);
  if ((Peek(kCommand, 2) & 0x2) == 0 || base == 0 || Peek(kBarHigh, 4) != 0) return;
  claimed_ = base;
  machine_.ClaimMmio(base, base + kBlockBytes - 1, block_);
}

}  // namespace sim
