#include "sim/devices/dram_eyes.h"

#include <algorithm>
#include <cmath>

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

}  // namespace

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
  return std::max(1, static_cast<int>(std::ceil(outside - 1e-9)));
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
        lane.rcvEnCentre = s.Between(100, 300);
        lane.rcvEnHalf = s.Between(16, 40);
        lane.writeLevelingDqs = s.Between(0, 127);
        lane.roundTrip = s.Between(30, 60);
        const double readT = s.Between(20, 44), readV = s.Between(-10, 10);
        const double readTHalf = s.Between(8, 14), readVHalf = s.Between(20, 40);
        const double writeT = 32 + s.Between(-8, 8), writeV = s.Between(-8, 8);
        const double writeTHalf = s.Between(8, 14), writeVHalf = s.Between(15, 30);
        for (unsigned k = 0; k < kSimBits; ++k) {
          lane.read[k] = DataEye{readT + s.Between(-3, 3), readTHalf, readV, readVHalf, 0};
          lane.write[k] = DataEye{writeT + s.Between(-3, 3), writeTHalf, writeV, writeVHalf, 0};
        }
      }
    }
  }
}

void DramEyes::SetReadEye(unsigned ch, unsigned r, unsigned b, const DataEye& eye) {
  Lane(ch, r, b).read.fill(eye);
}

void DramEyes::SetWriteEye(unsigned ch, unsigned r, unsigned b, const DataEye& eye) {
  Lane(ch, r, b).write.fill(eye);
}

void DramEyes::CentreOn(unsigned ch, unsigned r, unsigned b, const LaneSettings& s) {
  LaneEye& lane = Lane(ch, r, b);
  lane.rcvEnCentre = ReceiveEnableTime(ch, s);
  eyes_[ch][r].roundTripMin = 0;
  limits_[ch].turnaroundMin.fill(0);
  limits_[ch].fifoFirstMax[b] = kNoFifoFirstLimit;
  limits_[ch].fifoSecondMin[b] = kNoFifoSecondLimit;
  for (unsigned k = 0; k < kSimBits; ++k) {
    lane.read[k].tCentre = s.readT[k];
    lane.read[k].vCentre = s.readV[k];
    lane.write[k].tCentre = s.writeT[k];
    lane.write[k].vCentre = s.writeV[k];
  }
  for (unsigned i = 0; i < kElectricalKnobCount; ++i) {
    lane.readElectrical[i].optimum = s.electrical[i];
    lane.writeElectrical[i].optimum = s.electrical[i];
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
  const RankEyes& rank = eyes_[ch][r];
  const LaneEye& lane = rank.lanes[b];
  if (lane.alwaysFail || ((lane.bitsAlwaysFailing >> k) & 1)) return kBitErrorCountMax;
  uint64_t count = 0;
  if (traffic.commands) {
    const CommandEye& c = rank.command;
    int worst = 0;
    for (int t : command.groupMinusClock) {
      worst = std::max(
          worst, StepsOutside(DataEye{c.tCentre, c.tHalf, c.vCentre, c.vHalf, 0}, t, command.vref));
    }
    count += ErrorCountAt(ErrorProfile::Steep, worst);
  }
  const double scale = traffic.eyeScale;
  if (traffic.reads) {
    const ChannelLatencyLimits& limits = limits_[ch];
    if (s.roundTrip < rank.roundTripMin || s.fifoFirst > limits.fifoFirstMax[b] ||
        s.fifoSecond < limits.fifoSecondMin[b]) {
      return kBitErrorCountMax;
    }
    const double outsideUnits =
        std::fabs(ReceiveEnableTime(ch, s) - lane.rcvEnCentre) - lane.rcvEnHalf * scale;
    if (outsideUnits > 0) {
      count += ErrorCountAt(lane.profile, static_cast<int>(std::ceil(outsideUnits / 4.0)));
    }
    DataEye eye = lane.read[k];
    eye.tHalf = Narrowed(eye.tHalf, lane.readElectrical, s.electrical) * scale;
    eye.vHalf = Narrowed(eye.vHalf, lane.readElectrical, s.electrical) * scale;
    count += ErrorCountAt(lane.profile, StepsOutside(eye, s.readT[k], s.readV[k]));
  }
  if (traffic.writes) {
    DataEye eye = lane.write[k];
    eye.tHalf = Narrowed(eye.tHalf, lane.writeElectrical, s.electrical) * scale;
    eye.vHalf = Narrowed(eye.vHalf, lane.writeElectrical, s.electrical) * scale;
    count += ErrorCountAt(lane.profile, StepsOutside(eye, s.writeT[k], s.writeV[k]));
  }
  return Saturated(count);
}

}  // namespace sim
