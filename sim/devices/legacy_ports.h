// Legacy I/O ports: the diagnostic progress ports, the interrupt controllers' mask
// registers and the reset-control port.
#pragma once

#include <functional>
#include <vector>

#include "sim/device.h"
#include "sim/machine.h"

namespace sim {

// Ports 0x80 (low byte) and 0x81 (high byte). A code is the last high byte written
// to 0x81 joined with the low byte written to 0x80; a 16-bit write to 0x80 carries both.
class ProgressPorts : public Device {
 public:
  explicit ProgressPorts(Machine& machine) : machine_(machine) {}
  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

  struct Code {
    uint16_t value;
    uint64_t timePs;
  };
  std::vector<Code> codes;
  struct RawWrite {
    uint16_t port;
    uint8_t value;
  };
  std::vector<RawWrite> raw;
  std::function<void(uint16_t)> onCode;

 private:
  Machine& machine_;
  std::string name_ = "progress-ports";
  uint8_t high_ = 0;
  uint8_t low_ = 0;
};

// One legacy interrupt controller: command port at +0, mask register at +1 (0x21 for
// the master, 0xA1 for the slave). Every mask write is kept.
class InterruptController : public Device {
 public:
  explicit InterruptController(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  uint8_t mask = 0x00;
  std::vector<uint8_t> maskWrites;

 private:
  std::string name_;
};

// Port 0xCF9. Bit 2 starts a reset: warm with bit 3 clear (0x06), cold with bit 3
// set (0x0E), global when the power-management function asks for one. Other bits
// are stored and read back.
class ResetControl : public Device {
 public:
  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  uint8_t value = 0x00;
  bool resetTakesEffect = true;  // off: the write returns, as a reset that did not happen
  std::function<void(uint8_t)> beforeReset;  // e.g. to snapshot the watchdog
  // A full reset becomes a global reset while the power-management function asks for
  // one (0:31.2+0xAC bit 20).
  std::function<bool()> globalResetRequested;
  std::vector<uint8_t> resetWrites;

 private:
  std::string name_ = "reset-control";
};

}  // namespace sim
