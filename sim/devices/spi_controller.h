// The SPI flash controller: its PCI function 0:31.5 (memory base at +0x10, decode
// in the command register, flash write control at +0xDC) and the 4 KB register
// window it decodes, with hardware sequencing over the flash components behind it.
// A cycle starts when go (bit 16 of +0x04) is written: the controller raises "in
// progress" for a number of status polls, then runs the cycle on the flash array
// and sets done, or error when the cycle is refused (no write enable, misaligned
// erase, a protected range, an address beyond the flash, an injected fault).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/devices/pci_function.h"
#include "sim/devices/power_management.h"
#include "sim/machine.h"

namespace sim {

struct SpiFlashSettings {
  // Geometry in the descriptor: components (1 or 2) and their densities
  // (512 KB << density). The flash array holds both, component 0 first.
  unsigned components = 1;
  uint8_t density0 = 4;  // 8 MB
  uint8_t density1 = 0;
  // Descriptor dwords not derived from the geometry: section 0 dword 2 (hub strap
  // base / 16 in bits 16-23, length / 4 in bits 24-31) and dword 3 (processor strap
  // base / 16 in bits 0-7, length / 4 in bits 8-15). Further dwords by index
  // (section << 12 | dword << 2) may be added.
  uint32_t hubStrapDword = 0x10100000;      // 64 bytes at 0x100
  uint32_t processorStrapDword = 0x00000420;  // 16 bytes at 0x200
  std::map<uint32_t, uint32_t> extraDescriptorDwords;
  // Flash regions 0-5 (base >> 12 in bits 0-14, limit >> 12 in bits 16-30).
  std::array<uint32_t, 6> regions = {0x00000000, 0x07FF0400, 0x03FF0001,
                                     0x00007FFF, 0x00007FFF, 0x00007FFF};
  uint32_t capability0 = 1u << 29;  // 64 KB erase
  uint32_t capability1 = 0;
  // Configuration lock (+0x04 bit 11) and "writes not allowed here" (0:31.5+0xDC bit 5).
  bool configLocked = false;
  bool writeDenied = false;
  uint8_t writeControlPreset = 0x00;  // +0xDC at power-on (bits 2-3: read configuration)
  // Contents: empty means erased (all 0xFF) with the strap areas filled from a
  // pattern; otherwise the image (resized to the flash size with 0xFF).
  std::vector<uint8_t> image;
  std::array<std::vector<uint8_t>, 2> sfdp = {
      std::vector<uint8_t>{0x53, 0x46, 0x44, 0x50, 0x06, 0x01, 0x00, 0xFF},
      std::vector<uint8_t>{0x53, 0x46, 0x44, 0x50, 0x05, 0x01, 0x00, 0xFF}};
  std::array<std::vector<uint8_t>, 2> jedecId = {std::vector<uint8_t>{0x5E, 0x40, 0x17},
                                                 std::vector<uint8_t>{0x5E, 0x40, 0x16}};
  std::vector<uint8_t> statusBytes = {0x00, 0x02};
  // Write and erase cycles that touch one of these [first, last] address ranges end
  // in error and change nothing (the flash's own protection).
  std::vector<std::pair<uint32_t, uint32_t>> protectedRanges;
  // Status polls a cycle stays in progress.
  unsigned busyPolls = 2;
};

class SpiController;

class SpiConfigFunction : public PciConfigFunction {
 public:
  static constexpr uint32_t kCommand = 0x04;
  static constexpr uint32_t kBar = 0x10;
  static constexpr uint32_t kWriteControl = 0xDC;
  static constexpr uint8_t kWriteEnable = 1u << 0;
  static constexpr uint8_t kWriteDenied = 1u << 5;

  SpiConfigFunction(Machine& machine, SpiController& controller, uint16_t vendorId,
                    uint16_t deviceId, uint8_t revision, const SpiFlashSettings& settings);
  uint32_t WindowBase() const;
  bool DecodeEnabled() const;

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  void Remap();
  Machine& machine_;
  SpiController& controller_;
  int64_t claimedBase_ = -1;
};

class SpiController : public RegisterFile {
 public:
  static constexpr uint32_t kWindowBytes = 0x1000;
  static constexpr uint32_t kStatusControl = 0x04;
  static constexpr uint32_t kAddress = 0x08;
  static constexpr uint32_t kData = 0x10;
  static constexpr uint32_t kDataBytes = 64;
  static constexpr uint32_t kRegion0 = 0x54;
  static constexpr uint32_t kDescriptorIndex = 0xB4;
  static constexpr uint32_t kDescriptorData = 0xB8;
  static constexpr uint32_t kCapability0 = 0xC4;
  static constexpr uint32_t kCapability1 = 0xC8;
  static constexpr uint32_t kDone = 1u << 0, kError = 1u << 1, kInProgress = 1u << 5;
  static constexpr uint32_t kLocked = 1u << 11, kGo = 1u << 16;
  // Cycle types as bits 17-20 hold them.
  enum CycleType : uint32_t {
    Read = 0, Write = 2, Erase4K = 3, Erase64K = 4, ReadSfdp = 5, ReadJedecId = 6,
    WriteStatus = 7, ReadStatus = 8,
  };

  SpiController(Machine& machine, const SpiFlashSettings& settings);
  // The PM block whose +0x30 bit 0 the log samples at each cycle start, and the
  // configuration function whose write control the cycles obey.
  void Connect(AcpiIoBlock& acpi, SpiConfigFunction& config) {
    acpi_ = &acpi;
    config_ = &config;
  }

  std::vector<uint8_t>& Flash() { return flash_; }
  const std::vector<uint8_t>& Flash() const { return flash_; }
  uint32_t ComponentSize(unsigned component) const;
  uint32_t FlashSize() const { return static_cast<uint32_t>(flash_.size()); }
  uint32_t DescriptorDword(uint32_t index) const;
  const std::vector<uint8_t>& WrittenStatus() const { return writtenStatus_; }

  // Faults and timing a test can set.
  unsigned busyPolls;
  bool neverCompletes = false;  // "in progress" never clears
  // "In progress" rises only after the first status poll that follows go.
  bool lateStart = false;
  unsigned failCycle = 0;  // the cycle with this number (1 = first) ends in error

  struct Cycle {
    uint32_t type;  // bits 17-20 value
    uint32_t address;
    uint32_t bytes;
    bool writeEnabled;    // 0:31.5+0xDC bit 0 at the start
    bool pmHoldBitSet;    // ACPI base + 0x30 bit 0 at the start
    bool failed;
  };
  std::vector<Cycle> cycles;

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  void Start(uint32_t control);
  void Complete();
  bool Execute(const Cycle& cycle);
  bool Protected(uint32_t first, uint32_t last) const;
  void FillWindow(const uint8_t* data, size_t available, uint32_t bytes);

  Machine& machine_;
  SpiFlashSettings settings_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> writtenStatus_;
  AcpiIoBlock* acpi_ = nullptr;
  SpiConfigFunction* config_ = nullptr;
  bool inProgress_ = false;
  bool startPending_ = false;
  unsigned pollsLeft_ = 0;
  unsigned cyclesStarted_ = 0;
};

}  // namespace sim
