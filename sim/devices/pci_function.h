// A PCI function's configuration space: identity at +0x00/+0x02/+0x08 and plain
// registers with per-bit behaviour; models of particular functions derive from it.
#pragma once

#include "sim/device.h"

namespace sim {

class PciConfigFunction : public RegisterFile {
 public:
  PciConfigFunction(std::string name, uint16_t vendorId, uint16_t deviceId, uint8_t revision = 0);
  void SetIdentity(uint16_t vendorId, uint16_t deviceId, uint8_t revision);
  // A memory BAR at `reg` whose low bits below `sizeBytes` (at least the 4 type bits)
  // read as zero, as a BAR of that size does.
  void DefineMemoryBar(unsigned reg, uint32_t sizeBytes, bool is64Bit = false);
};

}  // namespace sim
