// The simulated platform of one boot: the machine with the devices a board
// describes, wired at their addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/board.h"
#include "sim/devices/ddr_io.h"
#include "sim/devices/dram_data_path.h"
#include "sim/devices/dram_devices.h"
#include "sim/devices/dram_timing_rules.h"
#include "sim/devices/lpddr_ca_feedback.h"
#include "sim/devices/gpio_community.h"
#include "sim/devices/host_bridge.h"
#include "sim/devices/hpet.h"
#include "sim/devices/hub_functions.h"
#include "sim/devices/hub_policy_functions.h"
#include "sim/devices/hub_root_port.h"
#include "sim/devices/legacy_ports.h"
#include "sim/devices/memory_controller.h"
#include "sim/devices/mgmt_controller.h"
#include "sim/devices/tpm_crb.h"
#include "sim/devices/write_leveling_feedback.h"
#include "sim/devices/pci_function.h"
#include "sim/devices/internal_graphics.h"
#include "sim/devices/pci_topology.h"
#include "sim/devices/power_management.h"
#include "sim/devices/private_reg_window.h"
#include "sim/devices/processor.h"
#include "sim/devices/sense_amps.h"
#include "sim/devices/processor_root_port.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/devices/smbus_controller.h"
#include "sim/devices/spi_controller.h"
#include "sim/dram_store.h"
#include "sim/machine.h"
#include "sim/memory_operations.h"

namespace sim {

// What survives a reset into the next boot; each device that keeps state across a
// reset adds its field.
struct SurvivingState {
  unsigned bootNumber = 0;
  // How the boot being built starts: after a warm reset, out of S3, or else cold.
  bool warmStart = false;
  bool s3Resume = false;
  // 0:31.2+0xA2, the memory-valid trace byte in the resume well: kept through warm
  // and cold resets and S3.
  uint8_t pmWarmTraceByte = 0;
  // MC 0x5D10: the controller keeps it through a warm reset only.
  uint64_t mcCompletionMarker = 0;
  // The previous boot's saved training data as the platform stored it; handed back
  // through the host-bridge policy block. Empty: none.
  std::vector<uint8_t> savedData;
  // DRAM contents: kept through a warm reset and S3 (self-refresh), lost on a cold one.
  DramStore::Contents dramContents;
  // The boot watchdog's register and running count: the watchdog runs across resets.
  AcpiIoBlock::WatchdogState watchdog;
  // The processor mailbox's memory settings as the last reset left them.
  bool mailboxSettingsKept = false;
  uint32_t mailboxMemorySettings = 0;
  // The reset-time settings: the SPI controller's processor strap word and valid bit
  // and the PM MMIO platform-control bits (every reset), the core-ratio MSR (warm
  // reset only), and the strap lock when a test lets it survive.
  bool resetSettingsKept = false;
  uint16_t strapWord = 0;
  bool strapValid = false;
  bool strapLocked = false;
  uint32_t pmPlatformControl = 0;
  uint64_t coreRatioMsr = 0;
  // 0xFED30008 (secrets and reset-needed flags): in the resume well.
  bool secureLaunchStatusKept = false;
  uint32_t secureLaunchStatus = 0;
  // PM MMIO +0x5D0 bit 31: set once, kept until power is lost (a new harness).
  bool pmHubFunctionDone = false;
  // The DRAM ranks as the system left them: kept through S3 and a warm reset that keeps
  // self-refresh (DramDevices::KeepThroughSelfRefresh).
  std::array<std::array<DramRank, 4>, 2> dramRanks{};
  // How the last boot left the DDR I/O's clocks timing the data (DdrIo::Readings).
  DdrIo::ClockReadings ddrIoClocks{};
};

struct SimPlatform {
  Machine machine;
  ProgressPorts* progress = nullptr;
  InterruptController* picMaster = nullptr;
  InterruptController* picSlave = nullptr;
  ResetControl* resetControl = nullptr;
  AcpiIoBlock* acpi = nullptr;
  PmMmioBlock* pmMmio = nullptr;
  PowerManagementFunction* powerManagement = nullptr;
  std::unique_ptr<ProcessorModel> processor;
  HostBridgeFunction* hostBridge = nullptr;
  LpcBridgeFunction* hubBridge = nullptr;
  Device23Function* device23 = nullptr;
  RtcCmos* rtc = nullptr;
  SpiConfigFunction* spiController = nullptr;
  SpiController* spi = nullptr;  // its register window and the flash behind it
  SmbusConfigFunction* smbusController = nullptr;
  SmbusHost* smbus = nullptr;  // its I/O registers and transaction engine
  std::unique_ptr<SpdEeproms> spdEeproms;
  std::unique_ptr<ArpResponder> arp;
  PrivateRegWindow* privateRegs = nullptr;
  // The GPIO communities of the board's hub series, behind their window ports.
  std::vector<GpioCommunity*> gpioCommunities;
  GpioCommunity* Gpio(uint8_t port) const;
  SidebandBridgeFunction* sidebandBridge = nullptr;
  std::vector<HubRootPortFunction*> hubRootPorts;  // by root-port index
  MemoryControllerWindow* memoryController = nullptr;
  DramStore* dramStore = nullptr;
  HpetTimer* hpet = nullptr;
  PortB8Function* portB8 = nullptr;
  Function31_7* function31_7 = nullptr;
  std::unique_ptr<MgmtController> mgmt;
  TpmCrb* tpm = nullptr;  // nullptr: no TPM fitted
  TpmPlatformControl* tpmPlatformControl = nullptr;
  SecureLaunchSpace* secureLaunch = nullptr;
  LocalApic* localApic = nullptr;
  RegisterFile* codeModule = nullptr;  // the module's image in flash, when placed
  std::unique_ptr<MemoryPlatformOps> memoryOps;
  // Checks the programmed DRAM timings against the DIMMs' SPD minimums.
  std::unique_ptr<DramTimingRules> timingRules;
  std::unique_ptr<DramEyes> dramEyes;
  std::unique_ptr<DramDataPath> dataPath;
  std::unique_ptr<DdrIo> ddrIo;
  std::unique_ptr<CompLoop> compLoop;
  std::unique_ptr<TestEngine> testEngine;
  std::unique_ptr<SenseAmps> senseAmps;  // the receivers' comparators in sampling mode
  std::unique_ptr<DramDevices> dram;
  std::unique_ptr<LpddrCaFeedback> caFeedback;
  std::unique_ptr<WriteLevelingFeedback> writeLeveling;
  std::unique_ptr<PciTopology> pci;
  std::unique_ptr<ProcessorRootPortComplex> rootPortComplex;
  InternalGraphicsFunction* graphics = nullptr;
  UpperCmos* upperCmos = nullptr;
};

std::unique_ptr<SimPlatform> BuildPlatform(const Board& board, const SurvivingState& surviving);

}  // namespace sim
