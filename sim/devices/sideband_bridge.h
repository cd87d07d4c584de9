// The hub's sideband bridge 0:31.1. Bit 0 of configuration byte 0xE1 hides it from
// enumeration: while hidden every configuration read returns all ones, but writes
// still land, which is how the firmware shows it again (0xE1 := 0).
//
// Its sideband engine: writing +0xD8 with bit 0 set latches a message (port from
// +0xD0 bits 24-31, register offset bits 0-15, extended address +0xDC, opcode +0xD8
// bits 8-15, function id +0xDA bits 0-7, data +0xD4). Bit 0 then reads 1 for a
// number of reads; on completion bits 1-2 hold the endpoint's response and, for a
// read opcode, +0xD4 the value read. The response bits clear when a message starts.
//
// Byte +0x60 places the HPET: bits 0-1 select the block at 0xFED00000 + 0x1000 x
// select, bit 7 turns its decode on (the platform wires the move).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "sim/devices/pci_function.h"

namespace sim {

struct SidebandRequest {
  uint8_t port;
  uint16_t offset;
  uint32_t extended;
  uint8_t opcode;
  uint8_t functionId;
  uint32_t data;
};

// The hub's internal endpoints as the sideband reaches them: a register file per
// (port, function id, offset); writes store, reads return what is stored. The
// root-port controllers' endpoints answer for every function of their device (the
// lane configuration in dword 0xFC is one register of the controller).
class SidebandEndpoints {
 public:
  // Response status 0 is success; other values are the endpoint's error answers.
  uint8_t Handle(SidebandRequest& request);  // fills request.data for reads
  void SetRegister(uint8_t port, uint8_t functionId, uint16_t offset, uint32_t value);
  uint32_t Register(uint8_t port, uint8_t functionId, uint16_t offset) const;
  // An endpoint that answers every message to `port` (optionally only `opcode`) with
  // this status.
  void FailPort(uint8_t port, uint8_t status, int opcode = -1);
  // Ports that serve every function of one device: (port -> device).
  std::map<uint8_t, uint8_t> deviceWidePorts;

 private:
  uint8_t FunctionKey(uint8_t port, uint8_t functionId) const;
  std::map<std::tuple<uint8_t, uint8_t, uint16_t>, uint32_t> registers_;
  std::map<std::pair<uint8_t, int>, uint8_t> failures_;
};

class SidebandBridgeFunction : public PciConfigFunction {
 public:
  static constexpr uint32_t kCommand = 0x04;
  static constexpr uint32_t kWindowBase = 0x10;
  static constexpr uint32_t kHpetSelect = 0x60;
  static constexpr uint32_t kSbAddress = 0xD0;
  static constexpr uint32_t kSbData = 0xD4;
  static constexpr uint32_t kSbStatus = 0xD8;
  static constexpr uint32_t kSbRoute = 0xDA;
  static constexpr uint32_t kSbExtended = 0xDC;
  static constexpr uint32_t kHide = 0xE1;
  static constexpr uint8_t kHideBit = 1u << 0;

  SidebandBridgeFunction(uint16_t vendorId, uint16_t deviceId, uint8_t revision, bool hidden);
  bool Hidden() const { return (Peek(kHide, 1) & kHideBit) != 0; }
  uint64_t Read(uint64_t offset, unsigned width) override;

  SidebandEndpoints endpoints;
  // Reads of +0xD8 for which a started message stays busy; a stuck engine never
  // finishes.
  uint32_t busyReads = 2;
  bool stuckBusy = false;
  // Leaves the engine busy with an earlier message for this many reads.
  void StartBusy(uint32_t reads);
  std::vector<SidebandRequest> messages;  // every message latched, in order
  // Called when the window base register or the memory decode changes.
  std::function<void()> onWindowChange;
  // Called when the HPET address select and enable byte (+0x60) is written.
  std::function<void()> onHpetSelectChange;

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  void Complete();
  bool busy_ = false;
  bool pendingRequest_ = false;
  uint32_t readsLeft_ = 0;
  SidebandRequest current_{};
};

}  // namespace sim
