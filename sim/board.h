// A board is a description: what the platform's other modules hand the module
// (policy blocks, boot mode order) and what the hardware is (identities, clocks,
// DIMM slots). Later subsystems add their fields here.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/memory_controller.h"
#include "sim/dram_store.h"
#include "sim/memory_operations.h"
#include "sim/devices/host_bridge.h"
#include "sim/devices/hub_root_port.h"
#include "sim/devices/internal_graphics.h"
#include "sim/devices/pci_topology.h"
#include "sim/devices/processor_root_port.h"
#include "sim/devices/memory_controller.h"
#include "sim/devices/processor.h"
#include "sim/devices/comp_loop.h"
#include "sim/devices/ddr_io.h"
#include "sim/devices/dram_eyes.h"
#include "sim/devices/test_engine.h"
#include "sim/devices/dram_devices.h"
#include "sim/devices/mgmt_controller.h"
#include "sim/devices/secure_launch.h"
#include "sim/devices/tpm_crb.h"
#include "sim/devices/smbus_controller.h"
#include "sim/devices/spi_controller.h"
#include "sim/memory_operations.h"
#include "sim/policy_builder.h"

namespace sim {

// The vendor id of every simulated silicon function.
constexpr uint16_t kSimVendorId = 0xC0DE;

// Where the default policy places the management controller's message windows.
constexpr uint32_t kMgmtDefaultFunction0Bar = 0xFE900000;
constexpr uint32_t kMgmtDefaultFunction1Bar = 0xFE901000;
constexpr uint32_t kMgmtDefaultFunction4Bar = 0xFE902000;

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
// The lane-owner words (private port 0xCF, 0x250-0x25C) a part of the class reports:
// one 4-bit owner code per high-speed lane (0 hub root port, 2 secondary controller).
std::array<uint32_t, 4> HubLaneOwnerWords(HubClass hubClass);
// The series (1 or 2) of a hub part the simulator presents; 0 for any other part.
unsigned HubSeriesOf(const PciIdentity& hubBridge);

struct DimmSlot {
  unsigned channel;
  unsigned dimm;
  bool populated;
  std::string description;  // what sits in the slot, for the console
};

// The host bridge's fuse-set capability words (0:0.0 registers 0xE4, 0xE8, 0xEC) and
// its device-enable register 0x54. The default enables DDR4, DDR3 and LPDDR3 with
// every channel and DIMM, a 133 MHz-family ratio limit of 9 (2400 MT/s) for each
// type, a 100 MHz-family code of 1, and the graphics device.
struct HostBridgeCapabilities {
  uint32_t wordA = 0x00000001;                                          // DDR3 allowed
  uint32_t wordB = (1u << 2) | (1u << 3) | (2u << 4) | (1u << 21);      // LPDDR3, DDR4
  uint32_t wordC = (2u << 14) | (2u << 17);
  uint32_t deviceEnables = 1u << 4;
};

// The SMBus host controller 0:31.4 as the earlier boot phase leaves it, decoded and
// enabled at its base, so that the platform's SPD reads work before the module's
// policy phase starts the controller itself; and the address-resolution devices on
// its bus (the SPD EEPROMs are those of the DIMM slots).
struct SmbusSettings {
  PciIdentity identity{kSimVendorId, 0x8C23, 0x05};
  uint16_t ioBase = 0xEFA0;
  bool decodeAtPowerOn = true;
  uint8_t hostConfigAtPowerOn = 0x01;  // host enabled
  std::vector<ArpResponder::Device> arpDevices;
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
  SpiFlashSettings spiFlash;                                // the flash behind it
  SmbusSettings smbus;                                      // 0:31.4 and its bus
  uint16_t acpiIoBase = 0x1800;                             // as the earlier boot phase leaves it
  bool powerManagementPresent = true;
  uint32_t pmMmioBase = 0xFE000000;  // as the earlier boot phase leaves it, decoded or not
  bool pmMmioDecoded = true;
  uint32_t pmFusedStatus = 0;  // PM MMIO +0x644: the hub functions fused off
  uint32_t pmPlatformControl = 0;  // PM MMIO +0xEC at first power-on (bits 0-1 kept after)
  bool pmPlatformControlUnreadable = false;
  // The hub's root-port controllers: dword 0 of each controller's private port (the
  // ports' function numbers, bits 16-19 fused-off ports) and the lane configuration
  // (0-3) its first port reports over the sideband.
  std::array<uint32_t, 6> hubRootPortStraps = {0x3210, 0x7654, 0x3210, 0x7654, 0x3210, 0x7654};
  std::array<uint8_t, 6> hubLaneConfig = {0, 0, 0, 0, 0, 0};
  std::array<uint32_t, 4> hubLaneOwners = HubLaneOwnerWords(HubClass::Series1SubFamily1);
  // The link of each hub root port (as many as the part has answer at 0:27-29).
  std::array<HubRootPortLink, 24> hubRootPortLinks{};
  // The earlier firmware placed the private-register window (0:31.1+0x10) and turned
  // its decode on; when not, the window answers nowhere until the module places it.
  bool privateWindowPlaced = true;
  bool rtcPowerLost = false;  // 0:31.2+0xA4 bit 2
  uint64_t watchdogTickPs = 1'000'000'000'000;  // the boot watchdog counts seconds
  PciIdentity device23{kSimVendorId, 0x8C3A, 0x04};  // 0:23.0
  bool device23Present = true;
  uint8_t device23FittedUnits = 0x03;  // units whose probe bit sticks
  uint8_t resetControlPreset = 0x00;
  // The function behind private port 0xB8: its in-use bits (+0x04 bits 9-10).
  uint32_t portB8InUseBits = 0;
  // Function 0:31.7, and where the earlier boot phase left its memory block decoded
  // (0: decode off).
  PciIdentity function31_7{kSimVendorId, 0x8C27, 0x05};
  bool function31_7Present = true;
  uint32_t function31_7DecodedAt = 0;
  // The PCI hierarchy behind the root ports: hub root ports by port index (they answer
  // at the device and function the controllers' straps give them) and the
  // processor's root ports at 0:1.x.
  std::vector<std::pair<uint8_t, PciNodeSpec>> hubRootPorts;
  std::vector<PciRootPortSpec> processorRootPorts;
  // The processor's root-port complex with its link and margin model (in place of
  // processorRootPorts when set).
  std::optional<ProcessorRootPortSettings> processorRootPortComplex;
  InternalGraphicsSettings internalGraphics;
  std::vector<DimmSlot> dimmSlots;
  ProcessorSettings processor;         // CPUID, MSRs, mailbox
  HostBridgeSettings hostBridgeModel;  // windows of 0:0.0 and their locks
  PolicyBuilder policy;
  // Memory controller window (its base is also in the host-bridge policy block), the
  // 24 MHz event timer's counter at power-on, and the platform's memory operations.
  MemoryControllerSettings memoryController;
  uint64_t hpetCounterStart = 0;
  bool hpetEnabledAtStart = true;
  // 0:31.1+0x60 as the earlier boot phase leaves it: decoded (bit 7) at select 0.
  uint8_t hpetSelectAtPowerOn = 0x80;
  MemoryCallbackSettings memoryCallbacks;
  HostBridgeCapabilities hostBridgeCapabilities;
  // After a warm reset the power-management function reports (0:31.2+0xA0 bit 21)
  // that DRAM was held in self-refresh through it.
  bool warmResetKeepsSelfRefresh = true;
  // The DDR I/O, the test-pattern engine and the DRAM behind them; the hidden eyes
  // come from eyeSeed (simboot --seed).
  // The family and the devices of each slot follow the modules placed (PlaceDimm,
  // PlaceMemoryDown).
  DramKind dramKind = DramKind::Ddr4;
  DdrIoSettings ddrIo;
  CompLoopSettings compLoop;
  TestEngineSettings testEngine;
  uint32_t eyeSeed = 1;
  DramEyesSettings dramEyes;
  // The DRAM devices behind the controller.
  DramSettings dram;
  // DRAM contents behind the controller's decode, claimed below the top of low memory.
  DramStoreSettings dramStore;
  // The management controller (0:22) and the platform TPM.
  MgmtControllerSettings mgmt;
  TpmSettings tpm;
  // The secure-launch register space, the other processors and the code module.
  SecureLaunchSettings secureLaunch;
};

// DIMM slots. Each board here wires slot (channel, dimm) to SMBus address
// SpdSmbusAddress (8-bit form) and records it in the host-bridge policy block.
uint8_t SpdSmbusAddress(unsigned channel, unsigned dimm);
// A module in a socket: its SPD EEPROM answers at the slot's address.
void PlaceDimm(Board& board, unsigned channel, unsigned dimm, std::vector<uint8_t> spd,
               std::string description);
// An empty socket: the slot has its address, but no EEPROM answers there.
void LeaveSlotEmpty(Board& board, unsigned channel, unsigned dimm);
// Soldered-down memory: the slot has no SMBus address; the platform hands the SPD
// image to the module through the memory callback block. An empty image marks a
// position with no parts fitted (its image reads all zero).
void PlaceMemoryDown(Board& board, unsigned channel, unsigned dimm, std::vector<uint8_t> spd,
                     std::string description);

// Ranks present per channel (bit r = rank r) from the board's populated slots.
uint8_t BoardRankMask(const Board& board, unsigned channel);

Board DefaultBoard();
// The boards simboot and the tests can name; FindBoard returns false for others.
std::vector<std::string> BoardNames();
bool FindBoard(const std::string& name, Board& out);

}  // namespace sim
