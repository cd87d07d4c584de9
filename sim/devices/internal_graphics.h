// The internal graphics device 0:2.0 and the CMOS bank its panel-power flag sits in.
// 0:2.0 answers only while the host bridge enables it (0:0.0+0x54 bit 4). BAR0 (+0x10)
// is a 64-bit 16 MB register window that decodes while memory decode is on; +0x18 a
// 64-bit aperture; +0x20 an I/O BAR. The upper CMOS bank answers at index port 0x72
// and data port 0x73.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sim/devices/pci_function.h"
#include "sim/machine.h"

namespace sim {

struct InternalGraphicsSettings {
  uint16_t deviceId = 0x0C26;
  uint32_t apertureBytes = 256u << 20;
  uint32_t displayC7200 = 0;  // +0xC7200 at power-on (bits 27-29 tell the panel state)
  uint8_t cmosPanelFlag = 0;  // upper CMOS index 0x7C
};

// A register window of sparse 32-bit storage.
class SparseRegisters : public Device {
 public:
  explicit SparseRegisters(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  uint64_t Peek(uint64_t offset, unsigned width) const;
  void Poke(uint64_t offset, unsigned width, uint64_t value);
  bool Holds(uint64_t offset) const { return bytes_.count(offset) != 0; }

 private:
  std::string name_;
  std::map<uint64_t, uint8_t> bytes_;
};

// Owned by the machine: its window claim goes away with the machine.
class InternalGraphicsFunction : public PciConfigFunction {
 public:
  static constexpr uint32_t kRegisterWindowBytes = 16u << 20;
  InternalGraphicsFunction(Machine& machine, RegisterFile& hostBridge,
                           const InternalGraphicsSettings& settings);
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  bool Enabled() const { return (hostBridge_.Peek(0x54, 4) & 0x10) != 0; }
  SparseRegisters& Registers() { return registers_; }

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  void UpdateWindow();
  Machine& machine_;
  RegisterFile& hostBridge_;
  SparseRegisters registers_{"graphics-registers"};
  int64_t claimed_ = -1;
};

class UpperCmos : public Device {
 public:
  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  uint8_t bytes[128] = {};
  unsigned reads = 0;

 private:
  std::string name_ = "cmos-upper";
  uint8_t index_ = 0;
};

}  // namespace sim
