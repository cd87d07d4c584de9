// The high-precision event timer block at 0xFED00000: its 64-bit main counter at
// +0xF0 counts at 24 MHz on the virtual clock from a settable start value (so that
// wrap cases run) while bit 0 of the general configuration (+0x10) is set, and
// stands still while it is clear or the timer is stopped (stuck). Other registers are
// plain storage. A test that wants the block undecoded releases its claim.
#pragma once

#include <cstdint>

#include "sim/device.h"
#include "sim/machine.h"

namespace sim {

class HpetTimer : public RegisterFile {
 public:
  static constexpr uint32_t kBase = 0xFED00000;
  static constexpr uint32_t kBytes = 0x400;
  static constexpr uint32_t kGeneralConfig = 0x10;
  static constexpr uint32_t kEnable = 1u << 0;
  static constexpr uint32_t kMainCounter = 0xF0;
  static constexpr uint64_t kCounterHz = 24'000'000;
  static constexpr uint64_t kReadCostPs = 500'000;

  // enabled: as the earlier boot phase leaves it (counting).
  HpetTimer(Machine& machine, uint64_t counterStart, bool enabled = true);
  uint64_t Read(uint64_t offset, unsigned width) override;
  uint64_t Counter() const;
  // Sets the counter's current value; it counts on from there.
  void SetCounter(uint64_t value);
  // Stuck: the counter keeps its value whatever the enable bit says.
  void Stop();
  bool Enabled() const { return (Peek(kGeneralConfig, 4) & kEnable) != 0; }

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  Machine& machine_;
  uint64_t start_;
  void Freeze();
  void Resume();
  bool stuck_ = false;
  bool stopped_ = false;
  uint64_t stoppedValue_ = 0;
};

}  // namespace sim
