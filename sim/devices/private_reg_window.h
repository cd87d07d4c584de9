// The I/O hub's private-register window at 0xFD000000-0xFDFFFFFF: 256 ports of
// 64 KB, each register addressed by (port, offset). Registers are sparse byte
// storage: unknown registers read 0 unless preset. Reads of port 0xC7 offset
// 0x3418 are the write flush the firmware makes after every write; they are counted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "sim/device.h"

namespace sim {

// A unit behind one port of the window that models its registers itself. Preset
// and Peek reach its registers without side effects.
class PrivatePortDevice : public Device {
 public:
  virtual void Preset(uint16_t offset, unsigned width, uint64_t value) = 0;
  virtual uint64_t Peek(uint16_t offset, unsigned width) const = 0;
};

class PrivateRegWindow : public Device {
 public:
  static constexpr uint64_t kBase = 0xFD000000;
  static constexpr uint64_t kSize = 0x1000000;
  static constexpr uint8_t kFlushPort = 0xC7;
  static constexpr uint16_t kFlushOffset = 0x3418;

  static constexpr uint64_t Address(uint8_t port, uint16_t offset) {
    return kBase | (static_cast<uint64_t>(port) << 16) | offset;
  }

  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

  // The value a register holds at power-on.
  void Preset(uint8_t port, uint16_t offset, unsigned width, uint64_t value);
  // What a register holds now, without counting as an access.
  uint64_t Peek(uint8_t port, uint16_t offset, unsigned width) const;
  // Whether any byte of the register was ever written or preset.
  bool Holds(uint8_t port, uint16_t offset) const;
  uint64_t FlushReads() const { return flushReads_; }
  // Models of a port's registers: a read hook that returns true supplies the value;
  // the write hook sees each write after it was stored.
  std::function<bool(uint8_t port, uint16_t offset, unsigned width, uint64_t* value)> readHook;
  std::function<void(uint8_t port, uint16_t offset, unsigned width, uint64_t value)> writeHook;
  // Hands every access to `port` (offset within the port) to `device`.
  void AttachPort(uint8_t port, PrivatePortDevice& device) { ports_[port] = &device; }

 private:
  static uint32_t Key(uint8_t port, uint16_t offset) { return (uint32_t{port} << 16) | offset; }
  uint64_t Load(uint32_t key, unsigned width) const;
  void Store(uint32_t key, unsigned width, uint64_t value);

  std::string name_ = "private-regs";
  PrivatePortDevice* PortDevice(uint32_t key) const;
  std::map<uint32_t, uint8_t> bytes_;
  std::map<uint8_t, PrivatePortDevice*> ports_;
  uint64_t flushReads_ = 0;
};

}  // namespace sim
