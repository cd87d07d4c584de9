// What the turnaround and receive-enable steps observe, computed from the hidden
// limits of the DRAM eye model (sim/devices/dram_eyes.h):
// - a test run whose rank list and traffic exercise a turnaround field that the
//   controller holds below its hidden minimum sees every eye squeezed;
// - in receive-enable training mode (lane register 0x70 bit 6, lane register 0x80
//   bits 2 and 24) a run that reads sets lane register 0x60 of each lane to 0x3F
//   while the strobe of the first rank tested is high at the lane's sample time and
//   to 0 while it is low; bits 9-31 stay 0.
//
// Which transitions a run exercises: reads after reads when it reads, writes after
// writes when it writes, and both mixed directions when it does both; "same rank"
// fields always, "different rank" fields when two neighbouring entries of the rank
// list (the list wraps around) are ranks of one DIMM, "different DIMM" fields when
// they sit on different DIMMs.
#pragma once

#include <vector>

#include "sim/devices/ddr_io.h"
#include "sim/devices/dram_eyes.h"
#include "sim/devices/memory_controller.h"

namespace sim {

// The turnaround field of each selector (0-7, 13-17) in the controller's registers.
int TurnaroundField(const MemoryControllerWindow& window, unsigned ch, unsigned kind);
double TurnaroundEyeScale(const MemoryControllerWindow& window, const DramEyes& eyes, unsigned ch,
                          const std::vector<unsigned>& ranks, const TestTraffic& traffic);
bool InReceiveEnableTraining(const DdrIo& io, unsigned ch, unsigned lane);
void ReceiveEnableFeedback(MemoryControllerWindow& window, const DdrIo& io, const DramEyes& eyes,
                           unsigned ch, unsigned rank);

}  // namespace sim
