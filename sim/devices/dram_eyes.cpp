#include "sim/devices/dram_eyes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sim {

namespace {

class SeedStream {
 public:
  explicit SeedStream(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A whole number in lo..hi.
  int Between(int lo, int hi) {
    return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }

 private:
  uint64_t state_;
};

double Narrowed(double half, const std::array<ElectricalTerm, kElectricalKnobCount>& terms,
                const std::array<int, kElectricalKnobCount>& settings) {
  for (unsigned i = 0; i < kElectricalKnobCount; ++i) {
    if (terms[i].weight == 0) continue;
    half -= terms[i].weight * std::fabs(settings[i] - terms[i].optimum);
  }
  return std::max(0.0, half);
}

uint32_t Saturated(uint64_t count) {
  return static_cast<uint32_t>(std::min<uint64_t>(count, kBitErrorCountMax));
}

// A termination strength as the knobs hold it (240 ohms / resistance) in ohms; 0 for
// none.
double TerminationOhms(int strength) {
  return strength > 0 ? 240.0 / strength : 0;
}

// The conductance of the branches that load a line: each terminating DRAM behind its
// DIMM's stub. Ranks are taken with the termination the transfer gives them.
struct Branches {
  double stub;
  double conductance = 0;
  void Add(int strength) {
    if (strength > 0) conductance += 1.0 / (stub + TerminationOhms(strength));
  }
};

constexpr unsigned kOwnWr = 0, kOwnNom = 1, kOwnPark = 2;

// The other ranks that terminate a transfer to or from rank r: the other rank of its
// DIMM parks; the controller asserts termination on every rank of the other DIMM, which
// then takes its nominal termination (its park one while that is off).
void AddOtherRanks(Branches& b, const ChannelTerminations& t, unsigned r) {
  b.Add(t.knobs[r ^ 1u][kOwnPark]);
  const unsigned other = r < 2 ? 2 : 0;
  for (unsigned q = other; q < other + 2; ++q) {
    const auto& k = t.knobs[q];
    b.Add(k[kOwnNom] > 0 ? k[kOwnNom] : k[kOwnPark]);
  }
}

bool HoldsTermination(const std::array<int, kDimmTerminationKnobs>& k) {
  return k[kOwnWr] > 0 || k[kOwnNom] > 0 || k[kOwnPark] > 0;
}

// DDR4 VrefDQ range 1: 60 % of VDDQ plus 0.65 % per step; value 13 is the eyes' 0.
constexpr double kVrefDqBase = 0.60, kVrefDqStep = 0.0065, kVrefDqZeroValue = 13;
// The host's read reference: 0 at 75 % of VDDQ, VDDQ / 384 per step of the eyes.
constexpr double kReadZero = 0.75, kReadStepsPerVddq = 384;
// The DRAM's output driver by its DDR4 setting (MR1 bits 1-2): 34 ohms, 48 ohms.
constexpr double kDramDriverOhms[2] = {34, 48};

}  // namespace

bool ChannelTerminations::AnyTermination() const {
  for (const auto& k : knobs) {
    if (HoldsTermination(k)) return true;
  }
  return false;
}

double WriteSwingMiddle(const SwingModel& model, const ChannelTerminations& t, unsigned r) {
  const auto& own = t.knobs[r];
  const int rtt = own[kOwnWr] > 0 ? own[kOwnWr] : own[kOwnNom] > 0 ? own[kOwnNom] : own[kOwnPark];
  if (rtt <= 0) return std::nan("");
  Branches b{model.stubOhms};
  b.Add(rtt);
  AddOtherRanks(b, t, r);
  // The line's low level against the branches in parallel, then the target's pin on
  // its branch between that level and VDDQ (in units of VDDQ).
  const double load = 1.0 / b.conductance;
  const double line = model.hostDriveOhms / (model.hostDriveOhms + load);
  const double pin = line + (1.0 - line) * model.stubOhms / (model.stubOhms + TerminationOhms(rtt));
  const double middle = (1.0 + pin) / 2.0;
  return (middle - kVrefDqBase) / kVrefDqStep - kVrefDqZeroValue;
}

double ReadSwingMiddle(const SwingModel& model, const ChannelTerminations& t) {
  double sum = 0;
  unsigned ranks = 0;
  for (unsigned r = 0; r < kSimRanks; ++r) {
    if (!HoldsTermination(t.knobs[r])) continue;
    Branches b{model.stubOhms};
    AddOtherRanks(b, t, r);
    const double load = 1.0 / (1.0 / model.hostTerminationOhms + b.conductance);
    const double driver = kDramDriverOhms[t.driver[r] == 1 ? 1 : 0] + model.stubOhms;
    const double low = driver / (driver + load);
    sum += ((1.0 + low) / 2.0 - kReadZero) * kReadStepsPerVddq;
    ++ranks;
  }
  return ranks == 0 ? std::nan("") : sum / ranks;
}

bool ClockWindow::Decodes(int clock) const {
  const double d = clock - 128.0 * std::round((clock - centre) / 128.0);
  return std::fabs(d - centre) <= half + 1e-9;
}

uint32_t ErrorCountAt(ErrorProfile profile, int delta) {
  if (delta <= 0) return 0;
  const unsigned shift = profile == ErrorProfile::Steep ? 2u * delta : 3u * (delta - 1);
  if (shift >= 20) return kBitErrorCountMax;
  return 1u << shift;
}

int StepsOutside(const DataEye& eye, double t, double v) {
  const double dv = v - eye.vCentre;
  const double dt = t - (eye.tCentre + eye.tilt * dv);
  auto normalized = [](double d, double half) {
    if (half > 0) return std::fabs(d) / half;
    return d == 0 ? 0.0 : 1e9;
  };
  const double nt = normalized(dt, eye.tHalf);
  const double nv = normalized(dv, eye.vHalf);
  const double n = nt + nv;
  if (n <= 1.0 + 1e-9) return 0;
  // Measured along the axis on which the point lies further out, in that axis's steps.
  const double half = nt >= nv ? eye.tHalf : eye.vHalf;
  const double outside = half > 0 ? (n - 1.0) * half : 1e6;
  const double x = outside - 1e-9;
  if (x > 1e9) return std::max(1, static_cast<int>(std::ceil(x)));
  const int whole = static_cast<int>(x);  // toward zero: the ceiling below zero
  return std::max(1, static_cast<double>(whole) < x ? whole + 1 : whole);
}

DramEyes::DramEyes() {
  SetFromSeed(1);
}

void DramEyes::SetFromSeed(uint32_t seed) {
  SeedStream s(0x5EED0000ull ^ seed);
  for (unsigned ch = 0; ch < kSimChannels; ++ch) {
    for (unsigned r = 0; r < kSimRanks; ++r) {
      RankEyes& rank = eyes_[ch][r];
      rank.command =
          CommandEye{static_cast<double>(s.Between(40, 80)), static_cast<double>(s.Between(20, 40)),
                     static_cast<double>(s.Between(-8, 8)), static_cast<double>(s.Between(20, 40))};
      for (LaneEye& lane : rank.lanes) {
        lane = LaneEye{};
        lane.rcvEnCentre = s.Between(-90, 40);
        lane.rcvEnHalf = s.Between(16, 40);
        lane.writeLevelingDqs = s.Between(0, 127);
        lane.roundTrip = s.Between(30, 60);
        // The read eye's middle lies within four reference steps of the middle of the read
        // swing (the lane's input terminates there; the ranks of a lane share its receiver
        // and its one read reference, and only driver mismatch moves it), and the DQ bits
        // of a lane are matched to their strobe within two delay steps: so at the
        // power-on strobe delay every lane has one window of at least 8 steps
        // (2 x 8 x (1 - 5/20) - 4) in which all its bits read cleanly, which the coarse
        // 8-step read offsets of the early sweeps rely on.
        const double readT = s.Between(20, 44), readV = readReference[ch] + s.Between(-4, 4);
        const double readTHalf = s.Between(8, 14), readVHalf = s.Between(20, 40);
        // Within four steps of the middle of the swing: a reference the firmware
        // derives from the board's impedances lands close enough to train from.
        const double writeT = 32 + s.Between(-8, 8), writeV = writeReference[ch][r] + s.Between(-4, 4);
        const double writeTHalf = s.Between(8, 14), writeVHalf = s.Between(15, 30);
        for (unsigned k = 0; k < kSimBits; ++k) {
          lane.read[k] = DataEye{readT + s.Between(-2, 2), readTHalf, readV, readVHalf, 0, true};
          lane.write[k] = DataEye{writeT + s.Between(-3, 3), writeTHalf, writeV, writeVHalf, 0, true};
        }
      }
    }
  }
  writeMiddle_ = writeReference;
  readMiddle_ = readReference;
  followed_ = {};
  // Drawn from a stream of their own, so that the other shapes of a seed stay as they
  // were before the write path's cycles were modelled. A rank's lanes are late by the
  // same clocks, give or take the one clock that board skew adds to some lanes.
  SeedStream cycles(0xC7C1E000ull ^ seed);
  for (auto& channel : eyes_) {
    for (RankEyes& rank : channel) {
      const int base = cycles.Between(0, 2);
      for (LaneEye& lane : rank.lanes) lane.writeCycles = base + cycles.Between(0, 1);
    }
  }
  // Drawn from a stream of their own, so that the eyes above stay what they were.
  // The devices of one board share their command-address timing to a few steps.
  SeedStream ca(0xCA5EED00ull ^ seed);
  const double control = ca.Between(-20, 20), controlHalf = ca.Between(14, 22);
  const double command = ca.Between(16, 48), commandHalf = ca.Between(22, 30);
  for (unsigned ch = 0; ch < kSimChannels; ++ch) {
    for (unsigned r = 0; r < kSimRanks; ++r) {
      CaTrainingEye eye;
      eye.control = CaWindow{control + ca.Between(-3, 3), controlHalf};
      eye.command = CaWindow{command + ca.Between(-3, 3), commandHalf};
      eyes_[ch][r].ca = {eye, eye};
    }
  }
}

int DramEyes::WriteCycleTarget(const LaneEye& lane) {
  return static_cast<int>(lane.writeLevelingDqs) + 192 + 128 * lane.writeCycles;
}

bool DramEyes::SamplesClockHigh(const LaneEye& lane, int position) {
  const int phase = ((position - static_cast<int>(lane.writeLevelingDqs)) % 128 + 128) % 128;
  return phase < 64;
}

void DramEyes::SetReadEye(unsigned ch, unsigned r, unsigned b, const DataEye& eye) {
  Lane(ch, r, b).read.fill(eye);
  for (DataEye& e : Lane(ch, r, b).read) e.followsSwing = false;
}

void DramEyes::SetWriteEye(unsigned ch, unsigned r, unsigned b, const DataEye& eye) {
  Lane(ch, r, b).write.fill(eye);
  for (DataEye& e : Lane(ch, r, b).write) e.followsSwing = false;
}

void DramEyes::FollowTerminations(unsigned ch, const ChannelTerminations& t) {
  if (ch >= kSimChannels || t == followed_[ch]) return;
  followed_[ch] = t;
  std::array<int, kSimRanks> write = writeReference[ch];
  int read = readReference[ch];
  if (t.AnyTermination()) {
    for (unsigned r = 0; r < kSimRanks; ++r) {
      const double m = WriteSwingMiddle(swing, t, r);
      write[r] = std::isnan(m) ? writeMiddle_[ch][r] : static_cast<int>(std::lround(m));
    }
    read = static_cast<int>(std::lround(ReadSwingMiddle(swing, t)));
  }
  const int readMove = read - readMiddle_[ch];
  readMiddle_[ch] = read;
  for (unsigned r = 0; r < kSimRanks; ++r) {
    const int writeMove = write[r] - writeMiddle_[ch][r];
    writeMiddle_[ch][r] = write[r];
    if (writeMove == 0 && readMove == 0) continue;
    for (LaneEye& lane : eyes_[ch][r].lanes) {
      for (DataEye& e : lane.write) {
        if (e.followsSwing) e.vCentre += writeMove;
      }
      for (DataEye& e : lane.read) {
        if (e.followsSwing) e.vCentre += readMove;
      }
    }
  }
}

bool DramEyes::StrobeHighAt(unsigned ch, unsigned r, unsigned b, int e) const {
  constexpr int kPeriod = 128, kHigh = 64, kBurstPeriods = 4;
  if (eyes_[ch][r].lanes[b].strobeStuckHigh) return true;
  const int sinceEdge = e - (static_cast<int>(std::lround(eyes_[ch][r].lanes[b].rcvEnCentre)) + kHigh);
  if (sinceEdge < 0 || sinceEdge >= kPeriod * kBurstPeriods) return false;
  return sinceEdge % kPeriod < kHigh;
}

uint32_t DramEyes::BitErrors(unsigned ch, unsigned r, unsigned b, unsigned k, const LaneSettings& s,
                             const CommandSettings& command, const TestTraffic& traffic) const {
  uint32_t counts[kSimBits] = {};
  LaneErrors(ch, r, b, static_cast<uint8_t>(1u << k), s, command, traffic, counts);
  return counts[k];
}

void DramEyes::LaneErrors(unsigned ch, unsigned r, unsigned b, uint8_t bitMask, const LaneSettings& s,
                          const CommandSettings& command, const TestTraffic& traffic,
                          uint32_t counts[kSimBits]) const {
  const RankEyes& rank = eyes_[ch][r];
  const LaneEye& lane = rank.lanes[b];
  bool wanted[kSimBits];
  bool any = false;
  for (unsigned k = 0; k < kSimBits; ++k) {
    wanted[k] = ((bitMask >> k) & 1) != 0;
    counts[k] = 0;
    if (!wanted[k]) continue;
    if (lane.alwaysFail || ((lane.bitsAlwaysFailing >> k) & 1)) {
      counts[k] = kBitErrorCountMax;
      wanted[k] = false;
    }
    any = any || wanted[k];
  }
  if (!any) return;
  // What every bit of the lane shares: the command path of the rank, the receive enable
  // and the read-path limits of the lane.
  uint64_t shared = 0;
  if (traffic.commands) {
    const CommandEye& c = rank.command;
    double narrowing = 0;
    for (unsigned i = 0; i < kCommandKnobCount; ++i) {
      narrowing += c.electrical[i].weight * std::fabs(command.electrical[i] - c.electrical[i].optimum);
    }
    const double tHalf = std::max(0.0, c.tHalf - narrowing);
    const double vHalf = std::max(0.0, c.vHalf - narrowing);
    // Each group's delay counts modulo 128 from the clock, taken nearest its eye's centre.
    int worst = 0;
    for (unsigned g = 0; g < command.groupMinusClock.size(); ++g) {
      const double centre = c.tCentre + c.groupOffset[g];
      const double t = command.groupMinusClock[g] -
                       128.0 * std::round((command.groupMinusClock[g] - centre) / 128.0);
      worst = std::max(worst, StepsOutside(DataEye{centre, tHalf, c.vCentre, vHalf, 0}, t, command.vref));
    }
    shared += ErrorCountAt(ErrorProfile::Steep, worst);
  }
  const double scale = traffic.eyeScale;
  bool allFail = false;
  if (traffic.reads) {
    const ChannelLatencyLimits& limits = limits_[ch];
    if (s.roundTrip < rank.roundTripMin || s.fifoFirst > limits.fifoFirstMax[b] ||
        s.fifoSecond < limits.fifoSecondMin[b]) {
      allFail = true;
    } else if (!traffic.receiversForcedOn) {
      const double outsideUnits =
          std::fabs(ReceiveEnableTime(ch, s) - lane.rcvEnCentre) - lane.rcvEnHalf * scale;
      if (outsideUnits > 0) {
        shared += ErrorCountAt(lane.profile, static_cast<int>(std::ceil(outsideUnits / 4.0)));
      }
    }
  }
  // A write strobe a clock or more off its target writes the burst into another clock.
  if (!allFail && traffic.writes && modelWriteCycles &&
      std::abs(s.writePosition - WriteCycleTarget(lane)) >= 64) {
    allFail = true;
  }
  // The electrical narrowing of a half-width: bits usually share their widths.
  struct Narrowing {
    const std::array<ElectricalTerm, kElectricalKnobCount>& terms;
    const std::array<int, kElectricalKnobCount>& settings;
    double lastHalf = -1, lastNarrowed = 0;
    double Of(double half) {
      if (half != lastHalf) {
        lastHalf = half;
        lastNarrowed = Narrowed(half, terms, settings);
      }
      return lastNarrowed;
    }
  };
  Narrowing readT{lane.readElectrical, s.electrical}, readV{lane.readElectrical, s.electrical};
  Narrowing writeT{lane.writeElectrical, s.electrical}, writeV{lane.writeElectrical, s.electrical};
  for (unsigned k = 0; k < kSimBits; ++k) {
    if (!wanted[k]) continue;
    if (allFail) {
      counts[k] = kBitErrorCountMax;
      continue;
    }
    uint64_t count = shared;
    if (traffic.reads) {
      DataEye eye = lane.read[k];
      eye.tHalf = readT.Of(eye.tHalf) * scale;
      eye.vHalf = readV.Of(eye.vHalf) * scale;
      count += ErrorCountAt(lane.profile, StepsOutside(eye, s.readT[k], s.readV[k]));
    }
    if (traffic.writes) {
      DataEye eye = lane.write[k];
      eye.tHalf = writeT.Of(eye.tHalf) * scale;
      eye.vHalf = writeV.Of(eye.vHalf) * scale;
      count += ErrorCountAt(lane.profile, StepsOutside(eye, s.writeT[k], s.writeV[k]));
    }
    counts[k] = Saturated(count);
  }
}

}  // namespace sim
