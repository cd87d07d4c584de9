// The controller's reference-voltage generator at MC 0x84: three seven-bit offset
// fields, each with an update-enable bit and a ready bit. A write that sets an enable
// bit starts that output moving; its ready bit reads 0 until the output has settled.
#pragma once

#include <array>
#include <cstdint>

#include "sim/devices/memory_controller.h"
#include "sim/machine.h"

namespace sim {

struct VrefGeneratorSettings {
  uint64_t settlePs = 2'000'000;
  bool neverReady = false;
};

class VrefGenerator {
 public:
  static constexpr uint32_t kRegister = 0x84;
  VrefGenerator(Machine& machine, MemoryControllerWindow& mc, const VrefGeneratorSettings& s);
  VrefGeneratorSettings settings;
  unsigned reads = 0;  // reads of the register

 private:
  void Update();
  Machine& machine_;
  MemoryControllerWindow& mc_;
  std::array<uint64_t, 3> readyAtPs_{};
};

}  // namespace sim
