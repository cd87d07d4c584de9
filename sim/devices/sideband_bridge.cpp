/*
 * Models a PCI configuration function whose registers drive a message engine, together with the
 * register store that answers the messages. A write with the start bit latches the address, route,
 * opcode and data registers into one request. Reads of the status byte then count down, and the
 * last of them runs Complete, which passes the request to the endpoints and publishes the answer.
 * An endpoint register therefore changes on completion, not when the message is started.
 */
#include "sim/devices/sideband_bridge.h"

namespace sim {

// The device number is in the upper five bits of the function id. If a port is mapped to device
// 0x1C, ids 0xE0..0xE7 all share key 0xE0; ids of other devices keep their own registers.
uint8_t SidebandEndpoints::FunctionKey(uint8_t port, uint8_t functionId) const {
  auto it = deviceWidePorts.find(port);
  if (it != deviceWidePorts.end() && (functionId >> 3) == it->second) {
    return static_cast<uint8_t>(it->second << 3);
  }
  return functionId;
}

void SidebandEndpoints::SetRegister(uint8_t port, uint8_t functionId, uint16_t offset,
                                    uint32_t value) {
  registers_[{port, FunctionKey(port, functionId), offset}] = value;
}

uint32_t SidebandEndpoints::Register(uint8_t port, uint8_t functionId, uint16_t offset) const {
  auto it = registers_.find({port, FunctionKey(port, functionId), offset});
  return it == registers_.end() ? 0 : it->second;
}

void SidebandEndpoints::FailPort(uint8_t port, uint8_t status, int opcode) {
  failures_[{port, opcode}] = status;
}

uint8_t SidebandEndpoints::Handle(SidebandRequest& request) {
  // An entry for the exact opcode wins over the -1 entry for the whole port. Either one returns
  // before the register store is touched.
  for (int op : {static_cast<int>(request.opcode), -1}) {
    auto it = failures_.find({request.port, op});
    if (it != failures_.end()) return it->second;
  }
  const bool read = request.opcode == 0 || request.opcode == 4 || request.opcode == 6;
  const bool write = request.opcode == 1 || request.opcode == 5 || request.opcode == 7 ||
                     request.opcode == 19;
  if (read) {
    request.data = Register(request.port, request.functionId, request.offset);
    return 0;
  }
  if (write) {
    SetRegister(request.port, request.functionId, request.offset, request.data);
    return 0;
  }
  return 1;  // an opcode no endpoint takes
}

SidebandBridgeFunction::SidebandBridgeFunction(uint16_t vendorId, uint16_t deviceId,
                                               uint8_t revision, bool hidden)
    : PciConfigFunction("sideband 0:31.1", vendorId, deviceId, revision) {
  Poke(kHide, 1, hidden ? kHideBit : 0);
}

uint64_t SidebandBridgeFunction::Read(uint64_t offset, unsigned width) {
  // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined.
  if (Hidden()) return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  return PciConfigFunction::Read(offset, width);
}

// With no pending request, completion just clears the busy bit: no endpoint is called and the
// response bits stay as they are.
void SidebandBridgeFunction::StartBusy(uint32_t reads) {
  busy_ = true;
  pendingRequest_ = false;
  readsLeft_ = reads;
  Poke(kSbStatus, 1, Peek(kSbStatus, 1) | 1);
}

uint64_t SidebandBridgeFunction::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (busy_ && offset <= kSbStatus && offset + width > kSbStatus && !stuckBusy) {
    // With readsLeft_ at 2, the first read still shows busy; the second completes the message and
    // returns the finished status, peeked again because stored predates it.
    if (readsLeft_ > 0) --readsLeft_;
    if (readsLeft_ == 0) {
      Complete();
      return PciConfigFunction::Peek(offset, width);
    }
  }
  return stored;
}

void SidebandBridgeFunction::Complete() {
  busy_ = false;
  uint16_t status = static_cast<uint16_t>(Peek(kSbStatus, 2) & ~1u);
  if (pendingRequest_) {
    const uint8_t response = endpoints.Handle(current_) & 3;
    status = static_cast<uint16_t>((status & ~0x6u) | (response << 1));
    if (response == 0) Poke(kSbData, 4, current_.data);
  }
  pendingRequest_ = false;
  Poke(kSbStatus, 2, status);
}

void SidebandBridgeFunction::OnWrite(uint64_t offset, unsigned width, uint64_t before,
                                     uint64_t written) {
  if ((offset <= kCommand && offset + width > kCommand) ||
      (offset < kWindowBase + 4 && offset + width > kWindowBase)) {
    if (onWindowChange) onWindowChange();
  }
  if (offset <= kHpetSelect && offset + width > kHpetSelect && onHpetSelectChange) {
    onHpetSelectChange();
  }
  if (!(offset <= kSbStatus && offset + width > kSbStatus)) return;
  // Moves the status byte down to bit 0 when the write began at a lower offset.
  const uint64_t value = written >> (8 * (kSbStatus - offset));
  if (busy_) {
    // The engine owns the busy bit while a message runs.
    Poke(kSbStatus, 1, Peek(kSbStatus, 1) | 1);
    return;
  }
  if ((value & 1) == 0) {
    // Bit 0 and the response bits belong to the engine.
    const uint64_t old = before >> (8 * (kSbStatus - offset));
    Poke(kSbStatus, 1, (Peek(kSbStatus, 1) & ~0x7u) | (old & 0x6));
    return;
  }
  // The registers are peeked after the write has landed, so a 16-bit write of 0x0601 both sets
  // opcode 6 and starts it.
  const uint32_t address = static_cast<uint32_t>(Peek(kSbAddress, 4));
  current_ = SidebandRequest{static_cast<uint8_t>(address >> 24), static_cast<uint16_t>(address),
                             static_cast<uint32_t>(Peek(kSbExtended, 4)),
                             static_cast<uint8_t>(Peek(kSbStatus + 1, 1)),
                             static_cast<uint8_t>(Peek(kSbRoute, 1)),
                             static_cast<uint32_t>(Peek(kSbData, 4))};
  messages.push_back(current_);
  pendingRequest_ = true;
  busy_ = true;
  readsLeft_ = busyReads;
  Poke(kSbStatus, 1, (Peek(kSbStatus, 1) & ~0x6u) | 1);  // a new message clears the response
  // With no busy reads configured, the message finishes inside the write itself.
  if (busyReads == 0 && !stuckBusy) Complete();
}

}  // namespace sim
