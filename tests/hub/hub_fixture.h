// A simulated board with a chosen hub part, prepared so that tests can call the hub
// code directly, and the private-register writes it made, read back from the trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/harness.h"

namespace hubtest {

struct PrivateWrite {
  uint8_t port;
  uint16_t offset;
  unsigned width;
  uint64_t value;
  bool operator==(const PrivateWrite&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const PrivateWrite& w) {
  return os << std::hex << "0x" << unsigned{w.port} << ":0x" << w.offset << " w" << std::dec
            << w.width * 8 << " = 0x" << std::hex << w.value << std::dec;
}

inline sim::Board BoardWithHub(sim::HubClass hubClass) {
  sim::Board board = sim::DefaultBoard();
  board.hubBridge = sim::HubBridgeIdentity(hubClass);
  board.hubLaneOwners = sim::HubLaneOwnerWords(hubClass);
  return board;
}

struct HubFixture {
  explicit HubFixture(sim::HubClass hubClass) : harness(BoardWithHub(hubClass)) {}
  // Rebuilds the machine from the (possibly changed) board, with an empty trace.
  void Prepare() {
    harness.Prepare();
    harness.machine().ClearTrace();
  }
  sim::Machine& machine() { return harness.machine(); }
  sim::SimPlatform& platform() { return harness.platform(); }
  sim::Board& board() { return harness.board(); }

  static bool InWindow(uint64_t address) { return address >= 0xFD000000 && address < 0xFE000000; }
  std::vector<PrivateWrite> PrivateWrites() {
    std::vector<PrivateWrite> out;
    for (const sim::AccessRecord& r : harness.machine().Trace()) {
      if (r.kind != sim::AccessKind::MmioWrite || !InWindow(r.address)) continue;
      out.push_back({static_cast<uint8_t>(r.address >> 16), static_cast<uint16_t>(r.address),
                     r.width, r.value});
    }
    return out;
  }
  std::vector<PrivateWrite> PrivateWritesTo(uint8_t port) {
    std::vector<PrivateWrite> out;
    for (const auto& w : PrivateWrites()) {
      if (w.port == port) out.push_back(w);
    }
    return out;
  }
  uint32_t Private32(uint8_t port, uint16_t offset) {
    return static_cast<uint32_t>(harness.platform().privateRegs->Peek(port, offset, 4));
  }

  sim::Harness harness;
};

}  // namespace hubtest
