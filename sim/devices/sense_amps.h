// The data receivers' sense amplifiers in the lanes' sampling mode: each of the nine
// receivers of a byte lane (eight DQ bits and the ninth receiver) compares its own
// input with its reference, and its decision depends on its offset setting against a
// hidden per-receiver threshold. The outputs are latched by a sample pulse and read
// from lane register 0x60 bits 0-8.
//
// Semantics this model fixes (the firmware relies on the same choices):
// - Sampling mode of a lane: register 0x70 bits 5-6 set and bits 21, 22 and 25 clear.
//   A lane outside it latches nothing.
// - Sample pulse: a write of register 0x80 (any copy) that sets bits 3, 20 and 24
//   starts it, for the rank in bits 22-23; the write that clears bit 3 again ends it.
//   The comparators need kSettlePs to settle: a pulse ended sooner latches nothing.
// - At the end of a pulse, receiver b of each lane in sampling mode reads 1 when
//   s_b < threshold_b - veff, else 0, where s_b is nibble b of the per-bit
//   register 0x50 + 4r of the pulse's rank (for b = 8: register 0x70 bits 9-12), and
//   veff = 2 x the signed read reference of rank register 0x00 + 4r (bits 26-31) +
//   the signed lane ReadVref offset (register 0x7C bits 24-30). The result replaces
//   bits 0-8 of register 0x60.
// - The same receivers take the data reads: the read eye of DQ bit b sees its
//   reference moved by (s_b - threshold_b) (DdrIo::receiverTrip points at the
//   thresholds), so a setting at the threshold cancels the receiver's offset.
// - Both are one comparator: its decision point lies veff + s_b - threshold_b steps
//   above its mid-level input, one step of the per-bit setting weighing as one step
//   of the lane's reference, as in the read eye; it reads 1 while that point is below
//   the input. A receiver calibrated to the edge between 1 and 0 therefore reads DRAM
//   data at the middle of its input whatever its threshold and whatever byte
//   reference the calibration settled on.
#pragma once

#include <array>
#include <cstdint>

#include "sim/devices/ddr_io.h"
#include "sim/devices/memory_controller.h"

namespace sim {

constexpr unsigned kSimReceivers = 9;

class SenseAmps : public McWindowPart {
 public:
  static constexpr uint64_t kSettlePs = 1'000'000;

  SenseAmps(MemoryControllerWindow& window, DdrIo& io);
  ~SenseAmps();
  SenseAmps(const SenseAmps&) = delete;
  SenseAmps& operator=(const SenseAmps&) = delete;
  // Reproducible thresholds (4..12) for a board seed.
  void SetFromSeed(uint32_t seed);

  void AfterWrite(uint64_t offset, unsigned width) override;

  // The receiver's decision for the lane's current registers and the given rank.
  bool Samples(unsigned ch, unsigned lane, unsigned receiver, unsigned rank) const;
  bool InSamplingMode(unsigned ch, unsigned lane) const;
  // The reference offset a lane applies to rank r in the model's units.
  int EffectiveVref(unsigned ch, unsigned lane, unsigned rank) const;

  std::array<std::array<std::array<int, kSimReceivers>, kSimLanes>, kSimChannels> threshold{};
  // Counted on lane 0 of each channel: pulses that latched a result, and pulses that
  // ended before the comparators settled.
  uint64_t pulses = 0;
  uint64_t shortPulses = 0;

 private:
  void PulseEdge(unsigned ch, unsigned lane);

  MemoryControllerWindow& window_;
  DdrIo& io_;
  struct PulseState {
    bool high = false;
    unsigned rank = 0;
    uint64_t startPs = 0;
  };
  std::array<std::array<PulseState, kSimLanes>, kSimChannels> pulse_{};
};

}  // namespace sim
