// The hub's sideband bridge 0:31.1. Bit 0 of configuration byte 0xE1 hides it from
// enumeration: while hidden every configuration read returns all ones, but writes
// still land, which is how the firmware shows it again (0xE1 := 0).
#pragma once

#include "sim/devices/pci_function.h"

namespace sim {

class SidebandBridgeFunction : public PciConfigFunction {
 public:
  static constexpr uint32_t kHpetSelect = 0x60;
  static constexpr uint32_t kHide = 0xE1;
  static constexpr uint8_t kHideBit = 1u << 0;

  SidebandBridgeFunction(uint16_t vendorId, uint16_t deviceId, uint8_t revision, bool hidden);
  bool Hidden() const { return (Peek(kHide, 1) & kHideBit) != 0; }
  uint64_t Read(uint64_t offset, unsigned width) override;
};

}  // namespace sim
