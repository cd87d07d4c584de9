/*
 * Turns writes of the training register into sample pulses and latches comparator decisions when a
 * pulse ends. AfterWrite works out which lanes a write reached, PulseEdge tracks each lane's
 * rising and falling edge, and the falling edge asks Samples about the nine receivers and pokes
 * the answers into the feedback register. The thresholds are shared: the constructor lends the
 * array to the DDR I/O model by pointer, and the destructor takes it back.
 */
#include "sim/devices/sense_amps.h"

namespace sim {

namespace {

constexpr uint32_t kFeedback = 0x60;
constexpr uint32_t kControl = 0x70;
constexpr uint32_t kOffsets = 0x7C;
constexpr uint32_t kTraining = 0x80;
constexpr uint32_t kBitVref = 0x50;
constexpr uint32_t kPulseBits = (1u << 3) | (1u << 20) | (1u << 24);
constexpr uint32_t kSamplingSet = 0x3u << 5;
constexpr uint32_t kSamplingClear = (1u << 21) | (1u << 22) | (1u << 25);

uint32_t Field(uint32_t v, unsigned lo, unsigned width) {
  return (v >> lo) & ((1u << width) - 1u);
}
// Two's complement: a 6-bit field of 0x3F is 63, at or above 32, so it becomes 63 - 64 = -1.
int Signed(uint32_t v, unsigned lo, unsigned width) {
  const int f = static_cast<int>(Field(v, lo, width));
  return f >= (1 << (width - 1)) ? f - (1 << width) : f;
}
}  // namespace

SenseAmps::SenseAmps(MemoryControllerWindow& window, DdrIo& io) : window_(window), io_(io) {
  SetFromSeed(1);
  // The same receivers take the data reads: their offsets move the read eye too.
  io_.receiverTrip = &threshold;
}

SenseAmps::~SenseAmps() {
  // Another instance may have put its own array there since; that pointer stays.
  if (io_.receiverTrip == &threshold) io_.receiverTrip = nullptr;
}

void SenseAmps::SetFromSeed(uint32_t seed) {
  uint64_t state = 0x5A5A0000ull ^ seed;
  for (auto& lanes : threshold) {
    for (auto& receivers : lanes) {
      for (int& t : receivers) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // z % 9 is 0..8, which gives thresholds of 4..12.
        t = 4 + static_cast<int>(z % 9);
      }
    }
  }
}

bool SenseAmps::InSamplingMode(unsigned ch, unsigned lane) const {
  const uint32_t control = io_.LaneReg(ch, lane, kControl);
  return (control & kSamplingSet) == kSamplingSet && (control & kSamplingClear) == 0;
}

int SenseAmps::EffectiveVref(unsigned ch, unsigned lane, unsigned rank) const {
  const uint32_t rx = io_.LaneReg(ch, lane, 0x00 + 4 * rank);
  return 2 * Signed(rx, 26, 6) + Signed(io_.LaneReg(ch, lane, kOffsets), 24, 7);
}

bool SenseAmps::Samples(unsigned ch, unsigned lane, unsigned receiver, unsigned rank) const {
  const int setting =
      receiver < 8
          ? static_cast<int>(Field(io_.LaneReg(ch, lane, kBitVref + 4 * rank), 4 * receiver, 4))
          : static_cast<int>(Field(io_.LaneReg(ch, lane, kControl), 9, 4));
  // With a threshold of 8 and an effective reference of 1, settings 0..6 read 1 and settings from
  // 7 up read 0.
  return setting < threshold[ch][lane][receiver] - EffectiveVref(ch, lane, rank);
}

void SenseAmps::PulseEdge(unsigned ch, unsigned lane) {
  const uint32_t training = io_.LaneReg(ch, lane, kTraining);
  PulseState& p = pulse_[ch][lane];
  if (!p.high && (training & kPulseBits) == kPulseBits) {
    p.high = true;
    // The rank is fixed at the rising edge, so changing the rank bits during the pulse has no
    // effect. Rewriting the same bits does not restart the settle time either.
    p.rank = Field(training, 22, 2);
    p.startPs = window_.machine().Clock().NowPs();
    return;
  }
  // Bit 3 alone ends a pulse; dropping bit 20 or 24 leaves it running.
  if (!p.high || (training & (1u << 3)) != 0) return;
  p.high = false;
  if (window_.machine().Clock().NowPs() - p.startPs < kSettlePs) {
    if (lane == 0) ++shortPulses;
    return;
  }
  // The sampling mode counts at the end of the pulse, not at its start.
  if (!InSamplingMode(ch, lane)) return;
  uint32_t bits = 0;
  for (unsigned b = 0; b < kSimReceivers; ++b) {
    if (Samples(ch, lane, b, p.rank)) bits |= 1u << b;
  }
  const uint64_t at = DdrIo::LaneAddress(ch, lane, kFeedback);
  window_.Poke(at, 4, (window_.Peek(at, 4) & ~0x1FFull) | bits);
  if (lane == 0) ++pulses;
}

void SenseAmps::AfterWrite(uint64_t offset, unsigned width) {
  // Register 0x80 of a lane block, of a channel's broadcast copy or of the all-channel
  // copy (the DDR I/O has copied a broadcast into the lanes before this runs).
  // Every copy of the register sits at the same offset of a lane-sized block.
  const uint64_t inBlock = offset % DdrIo::kLaneBlockBytes;
  const bool shortWrite = width <= DdrIo::kLaneBlockBytes - kTraining;
  // A 4-byte write at block offset 0x70 ends at 0x73 and returns here; longer writes go to the
  // exact checks below.
  if (shortWrite && !(inBlock <= kTraining && kTraining < inBlock + width)) return;
  auto covers = [&](uint64_t at) { return offset <= at && at < offset + width; };
  for (unsigned ch = 0; ch < kSimChannels; ++ch) {
    const bool broadcast = covers(DdrIo::kChannelBroadcast + DdrIo::kLaneBlockBytes * ch +
                                  kTraining) ||
                           covers(DdrIo::kAllChannels + kTraining);
    for (unsigned lane = 0; lane < kSimLanes; ++lane) {
      if (broadcast || covers(DdrIo::LaneAddress(ch, lane, kTraining))) PulseEdge(ch, lane);
    }
  }
}

}  // namespace sim
