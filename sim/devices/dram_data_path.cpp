#include "sim/devices/dram_data_path.h"

namespace sim {

DramDataPath::DramDataPath(MemoryControllerWindow& mc, DdrIo& io, DramEyes& eyes,
                           const DramEyesSettings& s)
    : settings(s), io_(io), eyes_(eyes) {
  mc.Attach(*this);
}

void DramDataPath::CentreIfFirst(unsigned ch, unsigned rank) {
  if (ch >= kSimChannels || rank >= kSimRanks) return;
  if (settings.centredOnPowerOnSettings && !centred_[ch][rank]) {
    for (unsigned b = 0; b < kSimLanes; ++b) eyes_.CentreOn(ch, rank, b, io_.Settings(ch, rank, b));
    centred_[ch][rank] = true;
    ++generation_;
  }
}

uint8_t DramDataPath::FailingBits(unsigned ch, unsigned rank, unsigned lane, bool write) {
  if (ch >= kSimChannels || rank >= kSimRanks || lane >= kSimLanes) return 0;
  CentreIfFirst(ch, rank);
  Cached& c = cache_[ch][rank][lane];
  if (c.generation != generation_) {
    const LaneSettings s = io_.Settings(ch, rank, lane);
    const CommandSettings command = io_.Command(ch, rank);
    c.read = c.write = 0;
    for (unsigned k = 0; k < kSimBits; ++k) {
      if (eyes_.BitErrors(ch, rank, lane, k, s, command, TestTraffic{true, false, false}) != 0)
        c.read |= static_cast<uint8_t>(1u << k);
      if (eyes_.BitErrors(ch, rank, lane, k, s, command, TestTraffic{false, true, false}) != 0)
        c.write |= static_cast<uint8_t>(1u << k);
    }
    c.generation = generation_;
  }
  return write ? c.write : c.read;
}

}  // namespace sim
