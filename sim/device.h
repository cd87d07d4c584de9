// A device model claims a range of an address space and answers the accesses that
// fall in it. Offsets are relative to the start of the claimed range.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sim {

class Device {
 public:
  virtual ~Device() = default;
  virtual const std::string& Name() const = 0;
  virtual uint64_t Read(uint64_t offset, unsigned width) = 0;
  virtual void Write(uint64_t offset, unsigned width, uint64_t value) = 0;
  // What one memory-mapped read of the device takes, where it differs from the
  // machine's default for its bus (0: the default).
  uint64_t mmioReadCostPs = 0;
};

// A block of byte registers with per-bit behaviour: writable bits take the value
// written, read-only bits keep theirs, write-one-to-clear bits clear where a one is
// written. Devices build on it and add side effects in the hooks.
class RegisterFile : public Device {
 public:
  RegisterFile(std::string name, size_t size, uint8_t fill = 0x00);

  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

  // Direct access for the model itself and for tests (no side effects, no masks).
  // Inline for the common whole-register case: the models read their registers on
  // every access they answer.
  uint64_t Peek(uint64_t offset, unsigned width) const {
    if (width == 4 && offset + 4 <= bytes_.size()) {
      uint32_t v;
      std::memcpy(&v, bytes_.data() + offset, 4);  // little-endian host, as the machine
      return v;
    }
    return PeekAny(offset, width);
  }
  void Poke(uint64_t offset, unsigned width, uint64_t value) {
    if (width == 4 && offset + 4 <= bytes_.size()) {
      const uint32_t v = static_cast<uint32_t>(value);
      std::memcpy(bytes_.data() + offset, &v, 4);
      return;
    }
    PokeAny(offset, width, value);
  }
  // Per-bit behaviour of a field; by default every bit is writable.
  void SetReadOnly(uint64_t offset, unsigned width, uint64_t mask);
  void SetWriteOneToClear(uint64_t offset, unsigned width, uint64_t mask);
  size_t Size() const { return bytes_.size(); }

 protected:
  // Called after the masks were applied; `before` is the value prior to the write.
  virtual void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) {
    (void)offset, (void)width, (void)before, (void)written;
  }
  // May change what a read returns (computed registers, side effects).
  virtual uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) {
    (void)offset, (void)width;
    return stored;
  }

 private:
  std::string name_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> readOnly_;
  std::vector<uint8_t> writeOneToClear_;

  uint64_t PeekAny(uint64_t offset, unsigned width) const;
  void PokeAny(uint64_t offset, unsigned width, uint64_t value);
};

}  // namespace sim
