/*
 * Answers reads of the lane feedback register while write leveling is on. OnRead finds the channel
 * and lane from the offset, asks InFeedbackMode whether the receiver listens and Drives whether
 * the selected rank answers, then compares the lane's write position with the clock phase in the
 * eyes. Nothing is cached, so each read reflects the settings of that moment.
 */
#include "sim/devices/write_leveling_feedback.h"

namespace sim {

namespace {

constexpr uint32_t kFeedbackReg = 0x60;
constexpr uint32_t kLaneControl = 0x70;
constexpr uint32_t kTrainingControl = 0x80;
constexpr uint32_t kLevelingFeedback = 1u << 5;
constexpr uint32_t kPatternFeedback = 1u << 6;
constexpr uint32_t kFastStrobeFeedback = 1u << 18;
constexpr uint32_t kLevelingStrobes = (1u << 1) | (1u << 7);
constexpr uint16_t kLevelingMode = 1u << 7;
constexpr uint16_t kOutputsOff = 1u << 12;
// DDR4 above 1333 MT/s: a DRAM clock below 1.5 ns (in femtoseconds, with rounding room).
constexpr uint64_t kFastClockFs = 1'490'000;

}  // namespace

WriteLevelingFeedback::WriteLevelingFeedback(MemoryControllerWindow& window, DdrIo& io,
                                             DramEyes& eyes, DramDevices& dram)
    : window_(window), io_(io), eyes_(eyes), dram_(dram) {}

bool WriteLevelingFeedback::InFeedbackMode(unsigned ch, unsigned lane) {
  const uint32_t control = io_.LaneReg(ch, lane, kLaneControl);
  if ((control & (kLevelingFeedback | kPatternFeedback)) != kLevelingFeedback) return false;
  bool fast = io_.kind == DramKind::Lpddr3;
  if (io_.kind == DramKind::Ddr4) {
    // A period of 0 counts as slow, so bit 18 is not required then. A 1.5 ns clock (1,500,000 fs)
    // is also slow, while 1.25 ns is fast.
    const uint64_t periodFs = window_.RunningClockPeriodFs();
    fast = periodFs != 0 && periodFs < kFastClockFs;
  }
  return !fast || (control & kFastStrobeFeedback) != 0;
}

bool WriteLevelingFeedback::Drives(unsigned ch, unsigned rank) const {
  const DramRank& r = dram_.ranks[ch][rank];
  if (!r.present) return false;
  if (io_.kind == DramKind::Lpddr3) return (r.mr[2] & kLevelingMode) != 0;
  return (r.mr[1] & kLevelingMode) != 0 && (r.mr[1] & kOutputsOff) == 0;
}

uint64_t WriteLevelingFeedback::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (width != 4 || offset % DdrIo::kLaneBlockBytes != kFeedbackReg) return stored;
  // Lane blocks interleave the channels: with two channels, block 5 is channel 1, lane 2. Blocks
  // past the last lane keep their stored value.
  const unsigned block = static_cast<unsigned>(offset / DdrIo::kLaneBlockBytes);
  if (block >= kSimChannels * kSimLanes) return stored;
  const unsigned ch = block % kSimChannels, lane = block / kSimChannels;
  if (!InFeedbackMode(ch, lane)) return stored;
  // Counted before the strobe and rank checks, so samples includes reads that return 0 because
  // nothing drives.
  ++samples;
  const uint32_t training = io_.LaneReg(ch, lane, kTrainingControl);
  if ((training & kLevelingStrobes) != kLevelingStrobes) return 0;
  // For example, 0x00800082 has both strobe bits set and selects rank 2.
  const unsigned rank = (training >> 22) & 3;
  if (!Drives(ch, rank) || ((silentLanes[ch][rank] >> lane) & 1) != 0) return 0;
  const LaneSettings s = io_.Settings(ch, rank, lane);
  return DramEyes::SamplesClockHigh(eyes_.Lane(ch, rank, lane), s.writePosition) ? kFeedbackHigh
                                                                                  : 0;
}

}  // namespace sim
