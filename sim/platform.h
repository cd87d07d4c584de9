// The simulated platform of one boot: the machine with the devices a board
// describes, wired at their addresses.
#pragma once

#include <memory>

#include "sim/board.h"
#include "sim/devices/hpet.h"
#include "sim/devices/host_bridge.h"
#include "sim/devices/legacy_ports.h"
#include "sim/devices/memory_controller.h"
#include "sim/devices/pci_function.h"
#include "sim/devices/power_management.h"
#include "sim/devices/private_reg_window.h"
#include "sim/devices/processor.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/machine.h"
#include "sim/memory_operations.h"

namespace sim {

// What survives a reset into the next boot; each device that keeps state across a
// reset adds its field.
struct SurvivingState {
  unsigned bootNumber = 0;
};

struct SimPlatform {
  Machine machine;
  ProgressPorts* progress = nullptr;
  InterruptController* picMaster = nullptr;
  InterruptController* picSlave = nullptr;
  ResetControl* resetControl = nullptr;
  AcpiIoBlock* acpi = nullptr;
  PowerManagementFunction* powerManagement = nullptr;
  std::unique_ptr<ProcessorModel> processor;
  HostBridgeFunction* hostBridge = nullptr;
  PciConfigFunction* hubBridge = nullptr;
  PciConfigFunction* spiController = nullptr;
  PrivateRegWindow* privateRegs = nullptr;
  SidebandBridgeFunction* sidebandBridge = nullptr;
  MemoryControllerWindow* memoryController = nullptr;
  DramStore* dram = nullptr;
  HpetTimer* hpet = nullptr;
  std::unique_ptr<MemoryPlatformOps> memoryOps;
};

std::unique_ptr<SimPlatform> BuildPlatform(const Board& board, const SurvivingState& surviving);

}  // namespace sim
