#include "sim/devices/sideband_bridge.h"

namespace sim {

SidebandBridgeFunction::SidebandBridgeFunction(uint16_t vendorId, uint16_t deviceId,
                                               uint8_t revision, bool hidden)
    : PciConfigFunction("sideband 0:31.1", vendorId, deviceId, revision) {
  Poke(kHide, 1, hidden ? kHideBit : 0);
}

uint64_t SidebandBridgeFunction::Read(uint64_t offset, unsigned width) {
  if (Hidden()) return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  return PciConfigFunction::Read(offset, width);
}

}  // namespace sim
