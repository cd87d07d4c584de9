/*
 * Holds the byte-wise paths of the register block. Read passes the stored value through OnRead;
 * Write merges the new value under the two masks and then calls OnWrite, while peeks and pokes
 * bypass masks and hooks. The bytes and both masks have the same size, so one bounds check serves
 * all three.
 */
#include "sim/device.h"

#include <cstring>

#include <stdexcept>

namespace sim {

RegisterFile::RegisterFile(std::string name, size_t size, uint8_t fill)
    : name_(std::move(name)), bytes_(size, fill), readOnly_(size, 0), writeOneToClear_(size, 0) {}

uint64_t RegisterFile::PeekAny(uint64_t offset, unsigned width) const {
  uint64_t v = 0;
  if (width <= 8 && offset + width <= bytes_.size()) {
    std::memcpy(&v, bytes_.data() + offset, width);  // little-endian host, as the machine
    return v;
  }
  // Bytes past the end read as 0xFF: a 4-byte read starting two bytes before the end has 0xFFFF in
  // its upper half.
  for (unsigned i = 0; i < width; ++i) {
    uint64_t at = offset + i;
    uint8_t b = at < bytes_.size() ? bytes_[at] : 0xFF;
    v |= static_cast<uint64_t>(b) << (8 * i);
  }
  return v;
}

void RegisterFile::PokeAny(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    uint64_t at = offset + i;
    if (at < bytes_.size()) bytes_[at] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void RegisterFile::SetReadOnly(uint64_t offset, unsigned width, uint64_t mask) {
  for (unsigned i = 0; i < width; ++i) {
    // Masks only accumulate; a later call with a smaller mask frees no bits.
    if (offset + i < readOnly_.size()) readOnly_[offset + i] |= static_cast<uint8_t>(mask >> (8 * i));
  }
}

void RegisterFile::SetWriteOneToClear(uint64_t offset, unsigned width, uint64_t mask) {
  for (unsigned i = 0; i < width; ++i) {
    if (offset + i < writeOneToClear_.size())
      writeOneToClear_[offset + i] |= static_cast<uint8_t>(mask >> (8 * i));
  }
}

uint64_t RegisterFile::Read(uint64_t offset, unsigned width) {
  return OnRead(offset, width, Peek(offset, width));
}

void RegisterFile::Write(uint64_t offset, unsigned width, uint64_t value) {
  // Must be taken before the loop changes the bytes, as OnWrite receives it.
  const uint64_t before = Peek(offset, width);
  for (unsigned i = 0; i < width; ++i) {
    uint64_t at = offset + i;
    if (at >= bytes_.size()) continue;
    const uint8_t in = static_cast<uint8_t>(value >> (8 * i));
    const uint8_t ro = readOnly_[at];
    const uint8_t w1c = writeOneToClear_[at];
    uint8_t b = bytes_[at];
    // Stored 0xF0, read-only 0x80, write-one-to-clear 0x30 and input 0x1F give 0x80 | 0x0F | 0x20
    // = 0xAF. A bit in both masks keeps its value, so read-only wins.
    b = static_cast<uint8_t>((b & ro) | (in & ~ro & ~w1c) | (b & w1c & ~in));
    bytes_[at] = b;
  }
  OnWrite(offset, width, before, value);
}

}  // namespace sim
