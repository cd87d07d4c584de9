// A small JEDEC-rules checker beside the memory controller: it decodes from each
// DIMM's SPD EEPROM the few minimum times the controller's timing registers carry,
// converts them to clocks of the DRAM clock the controller runs, and compares them
// with what software programmed. A timing shorter than the DIMM allows (or a
// refresh interval longer than it allows) is a violation: on hardware it would
// corrupt data, here it is a list a test or the console can read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/memory_controller.h"

#include "sim/dram_kind.h"

namespace sim {

struct Board;


// One DRAM timing limit: a time and a floor in clocks (the larger one applies).
struct TimingLimit {
  uint64_t fs = 0;
  uint32_t minClocks = 0;
};

// The limits one DIMM's SPD gives (or that its DRAM type fixes where the SPD is silent).
struct SpdTimingMinimums {
  DramKind kind = DramKind::Ddr4;
  uint64_t tckMinFs = 0;
  TimingLimit tAA, tRCD, tRP, tRPab, tRAS, tRC, tRFC, tFAW, tRRD_S, tRRD_L, tWR, tWTR_S, tWTR_L,
      tRTP;
  uint64_t tREFIMaxFs = 0;  // an upper limit: the average refresh interval
};
// False for an SPD whose DRAM type or timebase this model does not know.
bool DecodeSpdTimingMinimums(const std::vector<uint8_t>& spd, SpdTimingMinimums& out);

// Clocks a time needs at a clock period, rounded as the JEDEC SPD rules do (a
// fraction below 2.5% of a clock is dropped), raised to the clock floor.
uint32_t RequiredClocks(const TimingLimit& limit, uint64_t tckFs);

struct TimingCheck {
  unsigned channel = 0;
  unsigned dimm = 0;
  std::string name;
  uint32_t programmed = 0;  // clocks, as the registers carry the timing
  uint32_t limit = 0;       // clocks the DIMM needs (a maximum for tREFI)
  bool upperLimit = false;
  bool violated = false;
};

class DramTimingRules {
 public:
  static constexpr unsigned kSlots = 4;  // index 2 x channel + DIMM
  DramTimingRules(MemoryControllerWindow& controller, std::array<std::vector<uint8_t>, kSlots> spd);

  // Every rule for every DIMM of the channel with a known SPD, against the channel's
  // registers; empty while the clock does not run or the channel's timing registers
  // were never written.
  std::vector<TimingCheck> Check(unsigned channel);
  // The checks that fail, over both channels.
  std::vector<TimingCheck> Violations();
  bool HasSpd(unsigned channel, unsigned dimm) const;
  const SpdTimingMinimums* Minimums(unsigned channel, unsigned dimm) const;
  uint64_t ClockPeriodFs() { return controller_.RunningClockPeriodFs(); }

 private:
  MemoryControllerWindow& controller_;
  std::array<bool, kSlots> known_{};
  std::array<SpdTimingMinimums, kSlots> minimums_{};
};

// The SPD EEPROM image of a slot as the board wires it: the SMBus address from the
// host-bridge policy block and the EEPROM contents at that address (empty when the
// slot has no EEPROM).
std::vector<uint8_t> BoardSpdImage(const Board& board, unsigned channel, unsigned dimm);

}  // namespace sim
