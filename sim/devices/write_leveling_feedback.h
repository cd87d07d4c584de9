// The write-leveling feedback of the DRAM as the DDR I/O reports it. A rank in
// write-leveling mode samples its clock with every write strobe edge and drives the
// level it saw on DQ; the lane's receiver, in write-leveling feedback mode, reports it
// in register 0x60.
//
// Semantics this model fixes (the firmware relies on the same choices):
// - A lane is in write-leveling feedback mode when its register 0x70 has bit 5 set and
//   bit 6 clear, and also bit 18 on LPDDR3 and on DDR4 above 1333 MT/s (a DRAM clock
//   shorter than 1.5 ns); without bit 18 there the receiver cannot follow the fast
//   strobes and reads 0.
// - The I/O drives leveling strobes to the rank in bits 22-23 of the lane's register
//   0x80 while bits 1 and 7 of that register are set.
// - The rank drives feedback when its DRAM is in write-leveling mode: MR1 bit 7 with
//   its outputs on (MR1 bit 12, Qoff, clear) on DDR3 and DDR4, MR2 bit 7 on LPDDR3.
// - A read of register 0x60 of a lane in feedback mode returns 0x1FF (bits 0-8, every
//   DQ bit and the sampler's count) when the strobe samples the clock high (the
//   write-leveling phase of dram_eyes.h, at the lane's write strobe position), and 0
//   when it samples low or no rank drives (or the lane's device is silent, a fault a
//   test sets). Bits 9-31 read 0. Outside feedback mode
//   the register keeps what the other models put there.
#pragma once

#include <cstdint>

#include "sim/devices/ddr_io.h"
#include "sim/devices/dram_devices.h"
#include "sim/devices/dram_eyes.h"
#include "sim/devices/memory_controller.h"

namespace sim {

class WriteLevelingFeedback : public McWindowPart {
 public:
  WriteLevelingFeedback(MemoryControllerWindow& window, DdrIo& io, DramEyes& eyes,
                        DramDevices& dram);

  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;

  static constexpr uint32_t kFeedbackHigh = 0x1FF;
  // Reads of register 0x60 answered in feedback mode.
  uint64_t samples = 0;
  // Per channel and rank, lanes whose DRAM device never drives feedback (a fault).
  uint16_t silentLanes[kSimChannels][kSimRanks] = {};

 private:
  bool InFeedbackMode(unsigned ch, unsigned lane);
  bool Drives(unsigned ch, unsigned rank) const;

  MemoryControllerWindow& window_;
  DdrIo& io_;
  DramEyes& eyes_;
  DramDevices& dram_;
};

}  // namespace sim
