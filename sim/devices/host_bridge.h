// The host bridge 0:0.0 and the register windows it decodes. Three 64-bit BAR pairs
// (+0x40 third window, +0x48 MC window, +0x68 link block) place their windows on the
// machine while bit 0 of the low dword is set; inside the MC window two more pairs
// (+0x5408, +0x5420) place the secondary and misc windows the same way. The MC
// window holds the processor mailbox's first form at +0x5DA0/+0x5DA4; every other
// register of the window belongs to the memory controller's model when one is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/devices/chipset_link.h"
#include "sim/devices/pci_function.h"
#include "sim/devices/processor.h"
#include "sim/machine.h"

namespace sim {

struct HostBridgeSettings {
  uint32_t mcWindowBytes = 0x8000;
  uint32_t linkBlockBytes = 0x1000;
  uint32_t thirdWindowBytes = 0x1000;
  uint32_t miscWindowBytes = 0x1000;
  uint32_t secondaryWindowBytes = 0x1000;
  // BAR pair values at power-on (as earlier boot code left them); with barsLocked
  // they hold and writes are refused.
  bool barsLocked = false;
  uint64_t mcBarPreset = 0, linkBarPreset = 0, thirdBarPreset = 0;
  // +0x60: where the memory-mapped configuration space is decoded (the machine's
  // fixed base), enabled by the earlier boot phase.
  uint64_t pciExpressBarPreset = 0xF0000001;
  // +0x50: bit 0 locks the register once set.
  uint16_t graphicsControlPreset = 0;
  // Register contents at power-on, by offset.
  std::map<uint32_t, uint32_t> mcPresets;
  std::map<uint32_t, uint32_t> linkPresets;
  ChipsetLinkSettings link;
};

// A BAR pair's window: claims `target` at the pair's base while enabled.
class WindowDecoder {
 public:
  WindowDecoder(Machine& machine, Device& target, uint64_t size)
      : machine_(machine), target_(target), size_(size) {}
  void Update(uint64_t barValue);
  bool Open() const { return open_; }
  uint64_t Base() const { return base_; }

 private:
  Machine& machine_;
  Device& target_;
  uint64_t size_;
  bool open_ = false;
  uint64_t base_ = 0;
};

class McWindow : public RegisterFile {
 public:
  static constexpr uint32_t kSecondaryWindowLow = 0x5408;
  static constexpr uint32_t kMiscWindowLow = 0x5420;
  static constexpr uint32_t kMailboxData = 0x5DA0;
  static constexpr uint32_t kMailboxCommand = 0x5DA4;

  McWindow(Machine& machine, const HostBridgeSettings& settings, ProcessorMailbox& mailbox,
           RegisterFile* controller);
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  RegisterFile& MiscWindow() { return *misc_; }
  RegisterFile& SecondaryWindow() { return *secondary_; }
  const WindowDecoder& MiscDecoder() const { return *miscDecoder_; }
  const WindowDecoder& SecondaryDecoder() const { return *secondaryDecoder_; }

 private:
  bool OwnRegister(uint64_t offset, unsigned width) const;

  ProcessorMailbox& mailbox_;
  RegisterFile* controller_;  // the memory controller's registers, or null
  std::unique_ptr<RegisterFile> misc_, secondary_;
  std::unique_ptr<WindowDecoder> miscDecoder_, secondaryDecoder_;
};

// A memory-map range register of the host bridge: the bits that take writes (address
// bits at MB granularity, enables, the lock) and the lock that freezes it. Once the
// lock bit is set the register keeps its value until the next reset; 0x70 is frozen
// by the lock of its mask register 0x78.
struct MemoryMapRegister {
  uint32_t offset;
  unsigned width;
  uint64_t writable;
  uint32_t lockOffset;
  uint64_t lockBit;
};

class HostBridgeFunction : public PciConfigFunction {
 public:
  static constexpr uint32_t kThirdBarLow = 0x40;
  static constexpr uint32_t kMcBarLow = 0x48;
  static constexpr uint32_t kGraphicsControl = 0x50;
  static constexpr uint16_t kGraphicsControlLock = 1u << 0;
  static constexpr uint32_t kPciExpressBarLow = 0x60;
  static constexpr uint32_t kLinkBarLow = 0x68;
  static constexpr uint32_t kTopOfMemory = 0xA0;
  static constexpr uint32_t kTopOfUpperMemory = 0xA8;
  static constexpr uint32_t kTopOfLowMemory = 0xBC;
  static constexpr uint32_t kRemapBase = 0x90;
  static constexpr uint32_t kRemapLimit = 0x98;
  static constexpr uint32_t kSmramBase = 0xB8;
  static constexpr uint32_t kRegionControl = 0x5C;
  static constexpr uint32_t kGraphicsBase = 0xB0;
  static constexpr uint32_t kGttBase = 0xB4;
  static constexpr uint32_t kMgmtBase = 0x70;
  static constexpr uint32_t kMgmtMask = 0x78;
  static constexpr uint32_t kSmramControl = 0x88;
  static const MemoryMapRegister kMemoryMapRegisters[12];

  HostBridgeFunction(Machine& machine, uint16_t vendorId, uint16_t deviceId, uint8_t revision,
                     const HostBridgeSettings& settings, ProcessorMailbox& mailbox,
                     RegisterFile* memoryController = nullptr);
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  McWindow& Mc() { return *mc_; }
  ChipsetLinkBlock& LinkBlock() { return *link_; }
  RegisterFile& ThirdWindow() { return *third_; }
  const WindowDecoder& McDecoder() const { return *mcDecoder_; }
  const WindowDecoder& LinkDecoder() const { return *linkDecoder_; }
  const WindowDecoder& ThirdDecoder() const { return *thirdDecoder_; }
  uint32_t refusedWrites = 0;  // writes a lock turned away
  // The DRAM address a system address reaches through the memory map as programmed:
  // below the top of low memory as it is, the remap window onto the DRAM the hole
  // below 4 GB hides, the rest above 4 GB up to the top of upper memory as it is;
  // nothing for the hole and beyond the top.
  std::optional<uint64_t> SystemToDramAddress(uint64_t system) const;
  // Called with the top of low usable DRAM (register 0xBC, bits 20-31) after each
  // write that reaches the register: the memory controller sends the system addresses
  // below it to DRAM.
  std::function<void(uint64_t topBytes)> onTopOfLowMemory;

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  void DecodeWindows();

  HostBridgeSettings settings_;
  std::unique_ptr<McWindow> mc_;
  std::unique_ptr<ChipsetLinkBlock> link_;
  std::unique_ptr<RegisterFile> third_;
  std::unique_ptr<WindowDecoder> mcDecoder_, linkDecoder_, thirdDecoder_;
};

}  // namespace sim
