// Hub functions the policy phase sets up: the function behind private port 0xB8 and
// function 0:31.7 with its memory block.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/devices/pci_function.h"
#include "sim/devices/private_reg_window.h"
#include "sim/machine.h"

namespace sim {

// Private port 0xB8: control dwords of plain storage, except bits 9-10 of +0x04, which
// the hardware sets (read-only) while the function is in use.
class PortB8Function : public PrivatePortDevice {
 public:
  static constexpr uint8_t kPort = 0xB8;
  static constexpr uint16_t kControl = 0x04;
  static constexpr uint32_t kInUseBits = 0x3u << 9;
  explicit PortB8Function(uint32_t inUseBits);
  const std::string& Name() const override { return regs_.Name(); }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  void Preset(uint16_t offset, unsigned width, uint64_t value) override;
  uint64_t Peek(uint16_t offset, unsigned width) const override;

 private:
  RegisterFile regs_{"port 0xB8 function", 0x10000};
};

// 0:31.7: a 64-bit memory BAR at +0x10/+0x14 over a 16 KB block, decoded while bit 1
// of the command register is set and the BAR's high dword is 0. The block is plain
// storage. Once the fabric disables the function (the `disabled` test), its
// configuration space reads all ones and the block answers nowhere.
class Function31_7 : public PciConfigFunction {
 public:
  static constexpr uint32_t kCommand = 0x04;
  static constexpr uint32_t kBarLow = 0x10;
  static constexpr uint32_t kBarHigh = 0x14;
  static constexpr uint32_t kBlockBytes = 0x4000;
  Function31_7(Machine& machine, uint16_t vendorId, uint16_t deviceId, uint32_t decodedAt);
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  RegisterFile& Block() { return block_; }
  // Where the block answers now; 0: nowhere.
  uint32_t DecodedBase() const { return claimed_ >= 0 ? static_cast<uint32_t>(claimed_) : 0; }
  std::function<bool()> disabled;

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  void Remap();
  Machine& machine_;
  RegisterFile block_{"function 0:31.7 block", kBlockBytes};
  int64_t claimed_ = -1;
};

}  // namespace sim
