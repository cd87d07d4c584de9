/*
 * Turns programmed turnaround gaps and lane registers into what a simulated training run observes.
 * A selector is first mapped to a register field; the eye scale then compares the fields that the
 * run's ranks and traffic exercise with the channel's minimums from the eye model. Receive-enable
 * feedback is a separate path, which samples the strobe for lanes in training mode and puts the
 * outcome in the controller window.
 */
#include "sim/devices/read_timing_feedback.h"

namespace sim {

namespace {

constexpr uint32_t kChannelStride = 0x400;
constexpr uint32_t kStrobeHighFeedback = 0x3F;

struct FieldSpot {
  uint32_t reg;
  unsigned low, width;
  bool firstRead, secondRead;  // the first / second command of the pair is a read
  int scope;           // 0 same rank, 1 another rank of the DIMM, 2 another DIMM
};

// Selector -> field: read-to-read 0x400C, read-to-write 0x4010, write-to-read 0x4014,
// write-to-write 0x4018.
bool SpotOf(unsigned kind, FieldSpot& spot) {
  // Selectors 8 to 12 have no field; false then leaves the spot unset, so callers must not use it.
  switch (kind) {
    case 0: spot = {0x400C, 16, 6, true, true, 1}; return true;
    case 1: spot = {0x400C, 24, 6, true, true, 2}; return true;
    case 2: spot = {0x4018, 16, 6, false, false, 1}; return true;
    case 3: spot = {0x4018, 24, 6, false, false, 2}; return true;
    case 4: spot = {0x4010, 16, 6, true, false, 1}; return true;
    case 5: spot = {0x4010, 24, 6, true, false, 2}; return true;
    case 6: spot = {0x4014, 16, 6, false, true, 1}; return true;
    case 7: spot = {0x4014, 24, 6, false, true, 2}; return true;
    case 13: spot = {0x400C, 0, 6, true, true, 0}; return true;
    case 14: spot = {0x4014, 0, 7, false, true, 0}; return true;
    case 15: spot = {0x4014, 8, 6, false, true, 0}; return true;
    case 16: spot = {0x4010, 0, 6, true, false, 0}; return true;
    case 17: spot = {0x4010, 8, 6, true, false, 0}; return true;
    default: return false;
  }
}

}  // namespace

int TurnaroundField(const MemoryControllerWindow& window, unsigned ch, unsigned kind) {
  FieldSpot spot;
  if (!SpotOf(kind, spot)) return 0;
  const uint32_t v = static_cast<uint32_t>(window.Peek(spot.reg + kChannelStride * ch, 4));
  // Selector 14 on channel 1, for example, reads 0x4414 and keeps bits 0-6 with mask 0x7F.
  return static_cast<int>((v >> spot.low) & ((1u << spot.width) - 1u));
}

double TurnaroundEyeScale(const MemoryControllerWindow& window, const DramEyes& eyes, unsigned ch,
                          const std::vector<unsigned>& ranks, const TestTraffic& traffic) {
  bool scope[3] = {!ranks.empty(), false, false};
  for (size_t i = 0; ranks.size() > 1 && i < ranks.size(); ++i) {
    // Ranks {0, 1, 2} give the pair 0-1 on one DIMM, then 1-2 and the wrapped 2-0 across DIMMs, so
    // both other scopes turn on.
    const unsigned a = ranks[i], b = ranks[(i + 1) % ranks.size()];
    if (a == b) continue;
    scope[a / 2 == b / 2 ? 1 : 2] = true;
  }
  const ChannelLatencyLimits& limits = eyes.Limits(ch);
  for (unsigned kind = 0; kind < kTurnaroundKinds; ++kind) {
    FieldSpot spot;
    if (!SpotOf(kind, spot) || !scope[spot.scope]) continue;
    const bool readPair = spot.firstRead && spot.secondRead;
    const bool writePair = !spot.firstRead && !spot.secondRead;
    bool exercised;
    if (readPair) {
      exercised = traffic.reads;
    } else if (writePair) {
      exercised = traffic.writes;
    } else {
      exercised = traffic.reads && traffic.writes;
    }
    // A field equal to its minimum passes, and a single one below it settles the result: further
    // violations do not squeeze the eyes more.
    if (exercised && TurnaroundField(window, ch, kind) < limits.turnaroundMin[kind]) {
      return kTurnaroundSqueeze;
    }
  }
  return 1.0;
}

bool InReceiveEnableTraining(const DdrIo& io, unsigned ch, unsigned lane) {
  const uint32_t control = io.LaneReg(ch, lane, 0x70);
  const uint32_t training = io.LaneReg(ch, lane, 0x80);
  // Bit 6 must be set with bit 5 clear, and bits 2 and 24 are both required.
  return (control & 0x60) == 0x40 && (training & 0x01000004) == 0x01000004;
}

void ReceiveEnableFeedback(MemoryControllerWindow& window, const DdrIo& io, const DramEyes& eyes,
                           unsigned ch, unsigned rank) {
  for (unsigned b = 0; b < kSimLanes; ++b) {
    // A lane outside training mode is not written, so it keeps its earlier feedback.
    if (!InReceiveEnableTraining(io, ch, b)) continue;
    const int e = eyes.ReceiveEnableTime(ch, io.Settings(ch, rank, b));
    window.Poke(DdrIo::LaneAddress(ch, b, 0x60), 4,
                eyes.StrobeHighAt(ch, rank, b, e) ? kStrobeHighFeedback : 0);
  }
}

}  // namespace sim
