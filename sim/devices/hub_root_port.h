// A hub PCIe root port's configuration space as far as its link: link control
// (+0x50, bit 4 link disable) and link status (+0x52, bit 13 data link layer active).
// A port with a trained link drops it while link disable is set and reports it
// active again a retrain time after link disable is cleared; a port whose link never
// retrains stays inactive.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "sim/devices/pci_function.h"
#include "sim/machine.h"

namespace sim {

struct HubRootPortLink {
  bool trained = true;            // a device is attached and its link is up at power-on
  uint64_t retrainPs = 20'000'000;  // 20 us after link disable is cleared
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
};

class HubRootPortFunction : public PciConfigFunction {
 public:
  static constexpr uint32_t kLinkControl = 0x50;
  static constexpr uint8_t kLinkDisable = 1u << 4;
  static constexpr uint32_t kLinkStatus = 0x52;
  static constexpr uint16_t kLinkActive = 1u << 13;
  HubRootPortFunction(Machine& machine, std::string name, uint16_t vendorId, uint16_t deviceId,
                      HubRootPortLink link);
  unsigned LinkDisableWrites() const { return disableWrites_; }

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;

 private:
  bool LinkActive() const;
  Machine& machine_;
  HubRootPortLink link_;
  bool disabled_ = false;
  uint64_t upAtPs_ = 0;
  unsigned disableWrites_ = 0;
};

}  // namespace sim
