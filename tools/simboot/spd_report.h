// simboot's SPD side: user SPD files for the board's slots, and the decoding and
// timing calculation of the slots' SPD images, run after the boot and printed.
#pragma once

#include <string>
#include <vector>

#include "memory/core/memory_context.h"
#include "sim/board.h"
#include "sim/harness.h"

namespace simboot {

// "C.D=FILE": channel C (0 or 1), DIMM D (0 or 1).
struct SpdOverride {
  unsigned channel = 0;
  unsigned dimm = 0;
  std::string path;
};
bool ParseSpdOverride(const std::string& text, SpdOverride& out, std::string& error);

// Places each file's module in its slot as a preset module is placed (the EEPROM, or
// the soldered-down image, and the DRAM devices fitted to it). A file the module
// cannot take as it stands (wrong size, bad CRC, unknown DRAM type) gets a warning
// naming the file and the fault; its bytes still go in, and the decoding decides.
// Returns false only when a file cannot be read.
bool InstallSpdFiles(sim::Board& board, const std::vector<SpdOverride>& files);

// The run's SPD decoding: each DIMM as the run decoded it from the SPD image it read,
// and the timings of every profile (run: the run's context, null when none ran).
// When the SPD step failed, the slot that stopped it and why (events: the run's trace).
void PrintSpdDecoding(MemoryInitContext* run, const std::vector<sim::MemoryRunEvent>& events);

}  // namespace simboot
