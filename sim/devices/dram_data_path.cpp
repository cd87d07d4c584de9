/*
 * Answers which DQ bits of a lane fail by running the eye model on the lane's current settings and
 * caching the result. Attaching to the window delivers the AfterWrite calls that advance the
 * generation and so expire the cache.
 */
#include "sim/devices/dram_data_path.h"

namespace sim {

DramDataPath::DramDataPath(MemoryControllerWindow& mc, DdrIo& io, DramEyes& eyes,
                           const DramEyesSettings& s)
    : settings(s), io_(io), eyes_(eyes) {
  mc.Attach(*this);
}

uint8_t DramDataPath::FailingBits(unsigned ch, unsigned rank, unsigned lane, bool write) {
  if (ch >= kSimChannels || rank >= kSimRanks || lane >= kSimLanes) return 0;
  Cached& c = cache_[ch][rank][lane];
  // Generations start at 1 and cached ones at 0, so the first query computes. Both directions are
  // filled together and share one stamp.
  if (c.generation != generation_) {
    const LaneSettings s = io_.Settings(ch, rank, lane);
    const CommandSettings command = io_.Command(ch, rank);
    c.read = c.write = 0;
    uint32_t reads[kSimBits], writes[kSimBits];
    eyes_.LaneErrors(ch, rank, lane, 0xFF, s, command, TestTraffic{true, false, false}, reads);
    eyes_.LaneErrors(ch, rank, lane, 0xFF, s, command, TestTraffic{false, true, false}, writes);
    for (unsigned k = 0; k < kSimBits; ++k) {
      if (reads[k] != 0) c.read |= static_cast<uint8_t>(1u << k);
      if (writes[k] != 0) c.write |= static_cast<uint8_t>(1u << k);
    }
    c.generation = generation_;
  }
  return write ? c.write : c.read;
}

}  // namespace sim
