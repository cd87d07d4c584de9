// The data path of ordinary reads and writes (the DRAM store's accesses): which DQ
// bits of a byte lane a write stores wrongly or a read returns wrongly, from the
// settings the DDR I/O applies to the rank against the hidden eyes, as the
// test-pattern engine sees them. A bit whose error count is non-zero fails: a write
// does not deliver it, a read returns it inverted.
#pragma once

#include <array>
#include <cstdint>

#include "sim/devices/ddr_io.h"
#include "sim/devices/dram_eyes.h"
#include "sim/devices/memory_controller.h"

namespace sim {

class DramDataPath : public McWindowPart {
 public:
  DramDataPath(MemoryControllerWindow& mc, DdrIo& io, DramEyes& eyes,
               const DramEyesSettings& settings);

  uint8_t FailingBits(unsigned ch, unsigned rank, unsigned lane, bool write);
  // Any controller write may change what the lanes apply: cached results expire.
  void AfterWrite(uint64_t, unsigned) override { ++generation_; }

  DramEyesSettings settings;

 private:
  struct Cached {
    uint64_t generation = 0;  // of the controller registers it was computed from
    uint8_t read = 0, write = 0;
  };

  DdrIo& io_;
  DramEyes& eyes_;
  uint64_t generation_ = 1;  // moves on every controller write
  std::array<std::array<std::array<Cached, kSimLanes>, kSimRanks>, kSimChannels> cache_{};
};

}  // namespace sim
