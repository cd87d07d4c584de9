// Hub functions the early initialization programs: the LPC bridge 0:31.0 with its
// generic I/O decode ranges, the unit-probe function 0:23.0, and the real-time clock
// behind ports 0x74/0x75.
#pragma once

#include <cstdint>
#include <string>

#include "sim/devices/pci_function.h"

namespace sim {

// 0:31.0. Decode range i at +0x84 + 4i: bit 0 enable, bits 2-15 base, bits 18-23 an
// address mask: port p is forwarded when it matches the base in every address bit
// that the mask (shifted to bits 2-7) and bits 0-1 leave.
class LpcBridgeFunction : public PciConfigFunction {
 public:
  static constexpr uint32_t kGenericDecode0 = 0x84;
  using PciConfigFunction::PciConfigFunction;
  bool DecodesPort(uint16_t port) const;
};

// 0:23.0. Byte +0xFC0 selects unit u; with +0x304 bit 31 set, bit 0 of +0x300 sticks
// only for a unit that is fitted (it reads back 0 otherwise). Bits 16-18 of +0xFC0
// are plain storage.
class Device23Function : public PciConfigFunction {
 public:
  static constexpr uint32_t kUnitSelect = 0xFC0;
  static constexpr uint32_t kUnitProbe = 0x300;
  static constexpr uint32_t kUnitEnable = 0x304;
  Device23Function(uint16_t vendorId, uint16_t deviceId, uint8_t fittedUnits);

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;

 private:
  uint8_t fittedUnits_;
};

// The RTC's index port (0x74) and data port (0x75) over 128 CMOS bytes. Register A
// bits 4-6 are the divider (2: running at the normal rate; 6 or 7: held in reset),
// register B bit 7 (SET) inhibits updates.
class RtcCmos : public Device {
 public:
  static constexpr uint8_t kRegisterA = 0x0A;
  static constexpr uint8_t kRegisterB = 0x0B;
  explicit RtcCmos(uint8_t registerA = 0x26, uint8_t registerB = 0x02);
  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  uint8_t Register(uint8_t index) const { return bytes_[index & 0x7F]; }
  bool Running() const;

 private:
  std::string name_ = "rtc-cmos";
  uint8_t index_ = 0;
  uint8_t bytes_[128] = {};
};

}  // namespace sim
