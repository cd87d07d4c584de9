// A board is a description: what the platform's other modules hand the module
// (policy blocks, boot mode order) and what the hardware is (identities, clocks,
// DIMM slots). Later subsystems add their fields here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/memory_controller.h"
#include "sim/dram_store.h"
#include "sim/memory_operations.h"
#include "sim/devices/host_bridge.h"
#include "sim/devices/processor.h"
#include "sim/policy_builder.h"

namespace sim {

// The vendor id of every simulated silicon function.
constexpr uint16_t kSimVendorId = 0xC0DE;

struct PciIdentity {
  uint16_t vendorId;
  uint16_t deviceId;
  uint8_t revision;
};

// The hub parts the simulator can present at 0:31.0, one per class the firmware
// tells apart, and a part the firmware does not know.
enum class HubClass { Series1SubFamily1, Series1SubFamily2, Series2, Unrecognised };
// A stepping index beyond the steppings the part was made in
// (kHubUnlistedStepping) gives a revision the firmware does not list.
constexpr unsigned kHubUnlistedStepping = 99;
PciIdentity HubBridgeIdentity(HubClass hubClass, unsigned stepping = 0);

struct DimmSlot {
  unsigned channel;
  unsigned dimm;
  bool populated;
  std::string description;  // what sits in the slot, for the console
};

struct Board {
  std::string name;
  std::string summary;
  uint64_t timeStampHz = 2'000'000'000;
  size_t temporaryRamBytes = 256 * 1024;
  // Identities are the board's: the module learns the hub and host bridge from them.
  PciIdentity hostBridge{kSimVendorId, 0x0C20, 0x06};       // 0:0.0
  PciIdentity hubBridge = HubBridgeIdentity(HubClass::Series1SubFamily1);  // 0:31.0
  PciIdentity sidebandBridge{kSimVendorId, 0x1A31, 0x10};                  // 0:31.1
  bool sidebandBridgeHidden = true;                         // as the earlier boot phase leaves it
  PciIdentity powerManagement{kSimVendorId, 0x8C22, 0x05};  // 0:31.2
  PciIdentity spiController{kSimVendorId, 0x8C24, 0x05};    // 0:31.5
  uint16_t acpiIoBase = 0x1800;  // as the earlier boot phase leaves it
  uint8_t resetControlPreset = 0x00;
  std::vector<DimmSlot> dimmSlots;
  ProcessorSettings processor;         // CPUID, MSRs, mailbox
  HostBridgeSettings hostBridgeModel;  // windows of 0:0.0 and their locks
  PolicyBuilder policy;
  // Memory controller window (its base is also in the host-bridge policy block), the
  // 24 MHz event timer's counter at power-on, and the platform's memory operations.
  MemoryControllerSettings memoryController;
  uint64_t hpetCounterStart = 0;
  MemoryCallbackSettings memoryCallbacks;
  // DRAM behind the controller's decode, claimed below the top of low memory.
  DramSettings dram;
};

Board DefaultBoard();
// The boards simboot and the tests can name; FindBoard returns false for others.
std::vector<std::string> BoardNames();
bool FindBoard(const std::string& name, Board& out);

}  // namespace sim
