/*
 * Simulates up to three PCI Express root ports sharing 16 lanes, the endpoints behind them, and a
 * counter device that reports link errors. Configuration writes reach OnPortWrite, which starts
 * trainings or changes lane tuning; reads reach OnPortRead, which overlays live link state on the
 * stored registers. Nothing runs in the background: Update finishes a training when an access
 * finds its time has passed, and Integrate adds up errors for the time since its last call.
 * Integrate must therefore run before a write changes anything the error rate depends on. Lane
 * tuning for the three ports lives in the registers of function 0.
 */
#include "sim/devices/processor_root_port.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sim {

namespace {

constexpr uint16_t kVendor = 0xC0DE;
constexpr uint64_t kBusNumbers = 0x18;
constexpr uint64_t kExpressCap = 0xA0;
constexpr uint64_t kLinkCaps = 0xAC;
constexpr uint64_t kLinkControl = 0xB0;
constexpr uint64_t kLinkStatus = 0xB2;
constexpr uint64_t kSlotStatus = 0xBA;
constexpr uint64_t kLinkControl2 = 0xD0;
constexpr uint64_t kLinkStatus2 = 0xD2;
constexpr uint64_t kLinkActive = 0x11A;
constexpr uint64_t kEqStatus = 0x214;
constexpr uint64_t kLaneEnable = 0x224;
constexpr uint64_t kCoefficientPort = 0x384;
constexpr uint64_t kDisableState = 0x464;
constexpr uint64_t kBifurcation = 0x504;
constexpr uint64_t kLaneControl = 0xD0C;
constexpr uint64_t kDisableRequest = 0xD20;
constexpr uint64_t kLaneRegs = 0xA00;    // + 0x10n, bit 10 offset enable
constexpr uint64_t kBundleA = 0x900;     // + 0x20b: A bits 10-17, C bit 28
constexpr uint64_t kBundleB = 0x90C;     // + 0x20b: B bits 11-16
constexpr uint64_t kBundleAnalog = 0x914;  // + 0x20b

// The receiver offset steps as {A, B, C}, written from the lane offset table.
constexpr uint8_t kSteps[24][3] = {
    {40, 1, 0},   {60, 2, 0},   {68, 3, 0},   {104, 4, 0},  {123, 5, 0},  {144, 7, 0},
    {168, 8, 0},  {187, 8, 0},  {213, 11, 0}, {221, 12, 0}, {238, 11, 0}, {134, 15, 1},
    {147, 17, 1}, {153, 14, 1}, {168, 17, 1}, {177, 16, 1}, {191, 20, 1}, {198, 19, 1},
    {205, 20, 1}, {216, 22, 1}, {227, 24, 1}, {243, 29, 1}, {246, 24, 1}, {248, 23, 1},
};
// Transmitter presets as pre- and post-cursor shares of the full swing (thousandths).
constexpr uint16_t kPresetShares[10][2] = {{0, 250}, {0, 167}, {0, 200}, {0, 125}, {0, 0},
                                           {100, 0}, {125, 0}, {100, 200}, {125, 125}, {166, 0}};
constexpr unsigned kFirstLane[3] = {0, 8, 12};
// Indexed by the bifurcation field, then by function; 0 means the function does not exist. Field 0
// gives lanes 0-7, 8-11 and 12-15, and field 2 gives 0-7 and 8-15.
constexpr unsigned kWidths[4][3] = {{8, 4, 4}, {16, 0, 0}, {8, 8, 0}, {16, 0, 0}};

bool Covers(uint64_t offset, unsigned width, uint64_t reg, unsigned regWidth) {
  return offset < reg + regWidth && offset + width > reg;
}
// Bytes outside the register keep their stored value, and register bytes outside the access are
// dropped. For a 4-byte read at 0xB0, the link status at 0xB2 lands at shifts 16 and 24.
uint64_t Place(uint64_t stored, uint64_t offset, unsigned width, uint64_t reg, unsigned regWidth,
               uint64_t value) {
  // Replace the bytes of a register inside an access that covers it.
  for (unsigned i = 0; i < regWidth; ++i) {
    const uint64_t byte = reg + i;
    if (byte < offset || byte >= offset + width) continue;
    const unsigned shift = static_cast<unsigned>(8 * (byte - offset));
    stored = (stored & ~(0xFFull << shift)) | (((value >> (8 * i)) & 0xFF) << shift);
  }
  return stored;
}
// Rounds half up in integers: a full swing of 20 at 125 thousandths is 2500, so 2 with remainder
// 500 becomes 3.
uint8_t Share(uint8_t fullSwing, uint16_t thousandths) {
  const uint32_t product = uint32_t{fullSwing} * thousandths;
  return static_cast<uint8_t>(product / 1000 + (product % 1000 >= 500 ? 1 : 0));
}
// Bit 11 set means a positive offset. Code 0x8A3 splits into 1, 2 and 3, so 80 + 80 + 45 = 205;
// 0x0A3 gives -205.
int CodeOffset(uint16_t code) {
  const int magnitude = 80 * ((code >> 7) & 0xF) + 40 * ((code >> 4) & 0x7) + 15 * (code & 0xF);
  return (code & 0x800) != 0 ? magnitude : -magnitude;
}

}  // namespace

// The counter device's configuration space: visible while 0:0.0+0x54 bit 14 is set.
class ProcessorRootPortComplex::CounterConfig : public PciConfigFunction {
 public:
  explicit CounterConfig(ProcessorRootPortComplex& complex)
      : PciConfigFunction("link-error counter 0:7.0", kVendor, 0x0C07), complex_(complex) {
    DefineMemoryBar(0x10, 0x1000);
  }
  uint64_t Read(uint64_t offset, unsigned width) override {
    // A hidden device answers with all ones, as an absent PCI function does. Width 8 is handled
    // apart because shifting a 64-bit value by 64 is undefined.
    if ((complex_.deviceEnables_() & (1u << 14)) == 0) return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
    return PciConfigFunction::Read(offset, width);
  }
  void Write(uint64_t offset, unsigned width, uint64_t value) override {
    if ((complex_.deviceEnables_() & (1u << 14)) == 0) return;
    PciConfigFunction::Write(offset, width, value);
    complex_.UpdateCounterDecode();
  }

 private:
  ProcessorRootPortComplex& complex_;
};

// The four counter blocks at the counter's BAR.
class ProcessorRootPortComplex::CounterBlocks : public Device {
 public:
  explicit CounterBlocks(ProcessorRootPortComplex& complex) : complex_(complex) {}
  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned) override {
    // The four blocks repeat every 0x40 bytes: offset 0x58 gives 5 & 3 = 1, so it reaches the mask
    // of block 1.
    const unsigned block = static_cast<unsigned>(offset / 0x10) & 3;
    switch (offset % 0x10) {
      case 0x0: return complex_.control_[block];
      case 0x4: return complex_.event_[block];
      case 0x8: return complex_.mask_[block];
      default: return complex_.CounterCount(block);
    }
  }
  void Write(uint64_t offset, unsigned, uint64_t value) override {
    complex_.Integrate();
    const unsigned block = static_cast<unsigned>(offset / 0x10) & 3;
    const uint32_t v = static_cast<uint32_t>(value);
    switch (offset % 0x10) {
      case 0x0:
        complex_.control_[block] = v;
        if (v == 0x40000) {
          complex_.count_[block] = 0;
          if (block == 0) complex_.armed_ = false;
        }
        // Arming is kept in its own flag because block 0's control register must afterwards hold
        // 0x22100 for it to count; that write leaves armed_ alone.
        if (block == 0 && v == 0x110000) complex_.armed_ = true;
        break;
      case 0x4: complex_.event_[block] = v; break;
      case 0x8: complex_.mask_[block] = v; break;
      default:
        if (v == 0) complex_.count_[block] = 0;
        break;
    }
  }

 private:
  ProcessorRootPortComplex& complex_;
  std::string name_ = "link-error counter blocks";
};

// Runs while the complex is still under construction, so it may use only what the complex has set
// up by then; MaxWidthOf needs just settings_.
ProcessorRootPortFunction::ProcessorRootPortFunction(ProcessorRootPortComplex& complex,
                                                     unsigned function)
    : PciConfigFunction("processor root port 0:1." + std::to_string(function), kVendor,
                        static_cast<uint16_t>(0x0C01 + function)),
      complex_(complex),
      function_(function) {
  Poke(0x0A, 2, 0x0604);
  Poke(0x0E, 1, 0x01);
  SetReadOnly(0x0A, 2, 0xFFFF);
  Poke(0x34, 1, kExpressCap);
  Poke(kExpressCap, 1, 0x10);
  SetReadOnly(kExpressCap, 2, 0xFFFF);
  // Speed 3 sits in bits 0-3 and the width starts at bit 4: width 8 gives 0x83. The low ten bits
  // stay writable, so firmware can lower the speed that Update later reads as a cap.
  Poke(kLinkCaps, 4, 3u | (complex.MaxWidthOf(function) << 4));
  SetReadOnly(kLinkCaps, 4, 0xFFFFFC00);
  SetReadOnly(kLinkStatus, 2, 0xFFFF);
  SetReadOnly(kSlotStatus, 2, 0xFFFF);
  Poke(kLinkControl2, 2, 3);
  SetReadOnly(kLinkStatus2, 2, 0xFFFF);
  SetReadOnly(kLinkActive, 2, 0xFFFF);
  SetReadOnly(kEqStatus, 4, 0xFFFFFFFF);
  Poke(kLaneEnable, 4, 0x1F);
  if (function == 0) {
    SetReadOnly(kDisableState, 4, 0xFFFFFFFF);
  }
}

uint64_t ProcessorRootPortFunction::Read(uint64_t offset, unsigned width) {
  if (!complex_.Visible(function_)) return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  return PciConfigFunction::Read(offset, width);
}

void ProcessorRootPortFunction::Write(uint64_t offset, unsigned width, uint64_t value) {
  if (!complex_.Visible(function_)) return;
  complex_.Integrate();
  PciConfigFunction::Write(offset, width, value);
}

uint64_t ProcessorRootPortFunction::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  return complex_.OnPortRead(function_, offset, width, stored);
}

void ProcessorRootPortFunction::OnWrite(uint64_t offset, unsigned width, uint64_t, uint64_t) {
  complex_.OnPortWrite(function_, offset, width);
}

ProcessorRootPortComplex::ProcessorRootPortComplex(Machine& machine,
                                                   const ProcessorRootPortSettings& settings,
                                                   std::function<uint32_t()> deviceEnables)
    : machine_(machine), settings_(settings), deviceEnables_(std::move(deviceEnables)) {
  codes_ = settings_.analogCodes;
  startCodes_ = settings_.analogCodes;
  for (unsigned f = 0; f < 3; ++f) {
    functions_[f] = std::make_unique<ProcessorRootPortFunction>(*this, f);
    ProcessorRootPortFunction& port = *functions_[f];
    port.Poke(kSlotStatus, 2, settings_.slotPresence[f] ? 0x40 : 0);
    if (f == 0) {
      port.Poke(kBifurcation, 4, uint64_t{settings_.bifurcation & 3u} << 16);
      port.SetReadOnly(kBifurcation, 4, 0x3u << 16);
      port.Poke(kLaneControl, 4, settings_.reversed ? (1u << 20) : 0);
      port.SetReadOnly(kLaneControl, 4, 1u << 20);
    }
    const ProcessorRootPortEndpoint& ep = settings_.endpoints[f];
    auto endpoint = std::make_unique<PciConfigFunction>(
        "endpoint behind 0:1." + std::to_string(f), ep.vendorId, ep.deviceId);
    endpoint->Poke(0x0A, 2, ep.classCode);
    if (ep.hasExpressCap) {
      endpoint->Poke(0x06, 2, 0x10);
      endpoint->Poke(0x34, 1, ep.capabilityPointer);
      // Without a given list a minimal PCI Express capability is built at 0x40, with speed and
      // width in its link capabilities at 0x4C.
      if (ep.capabilityList.empty()) {
        endpoint->Poke(0x40, 1, 0x10);
        endpoint->Poke(0x41, 1, 0x00);
        endpoint->Poke(0x4C, 4, (ep.maxSpeed & 0xFu) | (uint32_t{ep.maxWidth} << 4));
      } else {
        for (size_t i = 0; i < ep.capabilityList.size() && 0x40 + i < 0x1000; ++i)
          endpoint->Poke(0x40 + i, 1, ep.capabilityList[i]);
      }
    }
    endpoints_[f] = std::move(endpoint);
  }
  counterConfig_ = std::make_unique<CounterConfig>(*this);
  counterBlocks_ = std::make_unique<CounterBlocks>(*this);
  // Out of reset each port with an endpoint trains on its own.
  for (unsigned f = 0; f < 3; ++f) {
    if (CanTrain(f)) StartTraining(f, false);
  }
}

ProcessorRootPortComplex::~ProcessorRootPortComplex() {
  if (counterClaim_ >= 0) machine_.ReleaseMmio(static_cast<uint64_t>(counterClaim_));
}

PciConfigFunction& ProcessorRootPortComplex::Counter() {
  return *counterConfig_;
}

void ProcessorRootPortComplex::Attach() {
  for (unsigned f = 0; f < 3; ++f) machine_.AttachPciFunction(0, 1, f, *functions_[f]);
  machine_.AttachPciFunction(0, 7, 0, *counterConfig_);
}

unsigned ProcessorRootPortComplex::MaxWidthOf(unsigned function) const {
  return function < 3 ? kWidths[settings_.bifurcation & 3][function] : 0;
}

bool ProcessorRootPortComplex::Exists(unsigned function) const {
  return function < 3 && MaxWidthOf(function) != 0 && !settings_.fusedOff[function];
}

bool ProcessorRootPortComplex::Visible(unsigned function) const {
  return Exists(function) && (deviceEnables_() & (8u >> function)) != 0;
}

// Lanes are listed in link order, so a link that trained narrower uses the front of the list.
// Reversal mirrors the numbers: an 8-lane function 0 gets 15 down to 8, and an 8-lane function 1
// gets 7 down to 0.
std::vector<unsigned> ProcessorRootPortComplex::LanesOf(unsigned function) const {
  std::vector<unsigned> lanes;
  const unsigned first = kFirstLane[function];
  for (unsigned j = 0; j < MaxWidthOf(function); ++j)
    lanes.push_back(settings_.reversed ? 15 - first - j : first + j);
  return lanes;
}

// The field is read in one of two ways. Raw, it is a lane count rounded down to a power of two, so
// 5 gives 4. Otherwise the run of ones from bit 0 counts: 0x0F has four and gives 8, while 5 has
// one and gives 1.
unsigned ProcessorRootPortComplex::LaneEnableWidth(unsigned f) const {
  const unsigned code = static_cast<unsigned>(functions_[f]->Peek(kLaneEnable, 4) & 0x1F);
  if (settings_.rawWidthLaneEnable) {
    unsigned width = 0;
    for (unsigned w = 1; w <= 16; w <<= 1) {
      if (code >= w) width = w;
    }
    return width;
  }
  unsigned ones = 0;
  while (ones < 5 && (code & (1u << ones)) != 0) ++ones;
  return ones == 0 ? 0 : 1u << (ones - 1);
}

bool ProcessorRootPortComplex::CanTrain(unsigned f) const {
  return Exists(f) && !ports_[f].linkDisabled && settings_.endpoints[f].present && !ResetAsserted() &&
         LaneEnableWidth(f) != 0;
}

// A retrain leaves trained set, so the link stays up at its old speed and width until Update
// applies the result; a fresh training takes it down at once.
void ProcessorRootPortComplex::StartTraining(unsigned f, bool retrain) {
  PortState& port = ports_[f];
  ++port.trainings;
  if (retrain) ++port.retrains;
  if (!retrain) port.trained = false;
  // Equalization starts over on a training toward speed 3; a lower target keeps the
  // last result.
  if (!retrain || (functions_[f]->Peek(kLinkControl2, 2) & 0xF) >= 3) port.equalizedPs = 0;
  port.equalizationPending = true;
  port.trainingEndPs = machine_.Clock().NowPs() + settings_.trainPs;
}

// A reset edge is applied to the three ports together, since resetWasAsserted_ is shared and the
// next call would no longer see the edge. After that only port f is advanced, and only once its
// training time has passed.
void ProcessorRootPortComplex::Update(unsigned f) {
  const bool asserted = ResetAsserted();
  if (asserted != resetWasAsserted_) {
    resetWasAsserted_ = asserted;
    for (unsigned g = 0; g < 3; ++g) {
      if (asserted) {
        ports_[g].trained = false;
        ports_[g].equalizationPending = false;
        ports_[g].equalizedPs = 0;
      } else if (CanTrain(g)) {
        StartTraining(g, false);
      }
    }
  }
  PortState& port = ports_[f];
  const uint64_t now = machine_.Clock().NowPs();
  if (!port.equalizationPending || now < port.trainingEndPs) return;
  port.equalizationPending = false;
  if (!CanTrain(f)) {
    port.trained = false;
    port.width = 0;
    return;
  }
  unsigned width = std::min({MaxWidthOf(f), unsigned{settings_.endpoints[f].maxWidth}, LaneEnableWidth(f)});
  if (settings_.narrowTrainings[f] > 0) {
    --settings_.narrowTrainings[f];
    width = std::max(1u, width / 2);
  }
  // A link narrowed by CheckBreak recovers only through a training with the offsets of its lanes
  // off, and not at all when breakLatches is set.
  if (port.narrowed && !settings_.breakLatches) {
    bool allOff = true;
    for (unsigned lane : LanesOf(f)) allOff = allOff && LaneOffsetStep(lane) == 0;
    if (allOff) port.narrowed = false;
  }
  if (port.narrowed) width = std::max(1u, width / 2);
  unsigned speed = static_cast<unsigned>(functions_[f]->Peek(kLinkControl2, 2) & 0xF);
  speed = std::min(speed == 0 ? 1u : speed, static_cast<unsigned>(functions_[f]->Peek(kLinkCaps, 4) & 0xF));
  speed = std::min(speed, unsigned{settings_.endpoints[f].maxSpeed});
  if (speed == 0) speed = 1;
  if (speed >= 3) {
    const std::vector<unsigned> lanes = LanesOf(f);
    for (unsigned k = 0; k < width && k < lanes.size(); ++k) {
      // Coefficients are kept by register lane, so reversal is undone here: lane 15 maps to 0. A
      // single active lane with a listed preset drops the whole link to speed 2; lanes without a
      // recognised preset (-1) are passed over.
      const unsigned registerLane = settings_.reversed ? 15 - lanes[k] : lanes[k];
      const int preset = LanePreset(registerLane);
      if (preset >= 0 && (settings_.speed3FailPresets[f] & (1u << preset)) != 0) speed = 2;
    }
  }
  port.speed = static_cast<uint8_t>(speed);
  port.width = static_cast<uint8_t>(width);
  port.trained = true;
  // Counted from the end of training, not from now, because this call may come much later.
  if (speed >= 3) port.equalizedPs = port.trainingEndPs + settings_.equalizationPs;
}

bool ProcessorRootPortComplex::LinkUp(unsigned f) {
  if (!Exists(f)) return false;
  Update(f);
  const PortState& port = ports_[f];
  return port.trained && !port.linkDisabled && settings_.endpoints[f].present && !ResetAsserted();
}

// Recognises a preset by recomputing its coefficients from the lane's full swing. With 48, preset
// 7 gives pre 5, post 10 and main 33. If several presets round to the same numbers the lowest
// index wins; -1 means nothing written or no match.
int ProcessorRootPortComplex::LanePreset(unsigned registerLane) const {
  const Coefficients& c = coefficients_[registerLane & 15];
  if (!c.written) return -1;
  const uint8_t fs = settings_.fullSwing[registerLane & 15];
  for (int p = 0; p < 10; ++p) {
    const uint8_t pre = Share(fs, kPresetShares[p][0]), post = Share(fs, kPresetShares[p][1]);
    if (pre == c.pre && post == c.post && fs - pre - post == c.main) return p;
  }
  return -1;
}

// The enable is per lane, but the step code is shared by the two lanes of a bundle. Lane 5 has its
// enable at 0xA50 and its code at 0x940 and 0x94C. The result is the table index plus 1, so fields
// 40, 1, 0 give step 1; 0 means off or not in the table.
unsigned ProcessorRootPortComplex::LaneOffsetStep(unsigned lane) const {
  const ProcessorRootPortFunction& f0 = *functions_[0];
  if ((f0.Peek(kLaneRegs + 0x10 * lane, 4) & (1u << 10)) == 0) return 0;
  const unsigned bundle = lane / 2;
  const uint32_t a = static_cast<uint32_t>(f0.Peek(kBundleA + 0x20 * bundle, 4));
  const uint32_t b = static_cast<uint32_t>(f0.Peek(kBundleB + 0x20 * bundle, 4));
  const unsigned fa = (a >> 10) & 0xFF, fc = (a >> 28) & 1, fb = (b >> 11) & 0x3F;
  for (unsigned s = 0; s < 24; ++s) {
    if (kSteps[s][0] == fa && kSteps[s][1] == fb && kSteps[s][2] == fc) return s + 1;
  }
  return 0;
}

double ProcessorRootPortComplex::ErrorRate(unsigned f) const {
  const PortState& port = ports_[f];
  if (!port.trained || port.linkDisabled || ResetAsserted()) return 0;
  double errors = settings_.baseline[f];
  const std::vector<unsigned> lanes = LanesOf(f);
  for (unsigned k = 0; k < port.width && k < lanes.size(); ++k) {
    const unsigned n = lanes[k];
    const unsigned registerLane = settings_.reversed ? 15 - n : n;
    const unsigned offsetLane = settings_.offsetLanesByRegisterLane ? registerLane : n;
    const unsigned s = LaneOffsetStep(offsetLane);
    if (s != 0) {
      int preset = LanePreset(registerLane);
      if (preset < 0) preset = 7;
      const uint16_t m = settings_.margin[n][preset];
      if (m != ProcessorRootPortSettings::kNeverFails) {
        // Margins are in hundredths of a step. With the exponential law, step 5 against a margin
        // of 500 yields errorReference, and step 6 about 2.7 times that. With the step law the
        // lane goes from 0 to 40000 errors once 100 * s exceeds the margin.
        const double e = settings_.stepLaw ? (100.0 * s > m ? 40000.0 : 0.0)
                                           : settings_.errorReference *
                                                 std::exp((100.0 * s - m) / 100.0);
        errors += std::min(e, 2147483648.0);
      }
    }
    for (unsigned w = 0; w < 2; ++w) {
      if (std::abs(CodeOffset(codes_[n][w]) - CodeOffset(startCodes_[n][w])) >
          settings_.analogTolerance[n]) {
        errors += settings_.fixedFailErrors;
        break;
      }
    }
  }
  return errors / static_cast<double>(settings_.referencePeriodPs);
}

void ProcessorRootPortComplex::Integrate() {
  const uint64_t now = machine_.Clock().NowPs();
  const uint64_t dt = now - integratedPs_;
  // This moves on even when the counter is off, so time spent disarmed or disabled is not charged
  // later.
  integratedPs_ = now;
  if (dt == 0 || (deviceEnables_() & (1u << 14)) == 0 || !armed_) return;
  for (unsigned i = 0; i < 3; ++i) {
    // A block counts only for its own port and only with matching values: block 1 needs control
    // 0x22101 and event 0xA101. The fourth block does not accumulate.
    if (control_[i] != 0x22100u + i || event_[i] != 0xA100u + i) continue;
    Update(i);
    count_[i] += ErrorRate(i) * static_cast<double>(dt);
  }
}

uint32_t ProcessorRootPortComplex::CounterCount(unsigned block) {
  ++counterReads;
  Integrate();
  // The count is kept as a double, so fractions carry over between reads; the register saturates
  // at 0xFFFFFFFF.
  return static_cast<uint32_t>(std::min(count_[block], 4294967295.0));
}

void ProcessorRootPortComplex::UpdateCounterDecode() {
  if (counterClaim_ >= 0) machine_.ReleaseMmio(static_cast<uint64_t>(counterClaim_));
  counterClaim_ = -1;
  const uint64_t bar = counterConfig_->Peek(0x10, 4) & 0xFFFFF000u;
  if ((counterConfig_->Peek(0x04, 2) & 0x2) == 0 || bar == 0) return;
  counterClaim_ = static_cast<int64_t>(bar);
  machine_.ClaimMmio(bar, bar + 0xFFF, *counterBlocks_);
}

// Takes effect at once, without a training: the first lane at or past its break step halves the
// width, 16 to 8. The narrowed flag prevents a second halving on later writes. A breakStep of 0
// means the lane does not break.
void ProcessorRootPortComplex::CheckBreak() {
  for (unsigned f = 0; f < 3; ++f) {
    PortState& port = ports_[f];
    if (!port.trained || port.narrowed) continue;
    const std::vector<unsigned> lanes = LanesOf(f);
    for (unsigned k = 0; k < port.width && k < lanes.size(); ++k) {
      const unsigned n = lanes[k];
      const unsigned offsetLane =
          settings_.offsetLanesByRegisterLane ? (settings_.reversed ? 15 - n : n) : n;
      const unsigned s = LaneOffsetStep(offsetLane);
      if (settings_.breakStep[n] != 0 && s >= settings_.breakStep[n]) {
        port.narrowed = true;
        port.width = static_cast<uint8_t>(std::max(1, port.width / 2));
        break;
      }
    }
  }
}

uint64_t ProcessorRootPortComplex::OnPortRead(unsigned f, uint64_t offset, unsigned width,
                                              uint64_t stored) {
  const bool up = LinkUp(f);
  const PortState& port = ports_[f];
  const uint64_t now = machine_.Clock().NowPs();
  if (Covers(offset, width, kLinkStatus, 2)) {
    // Speed 3 at width 8 reads 0x83. During a retrain the old values show together with bit 11;
    // during a fresh training only bit 11 is set.
    uint64_t status = up ? (port.speed | (uint64_t{port.width} << 4)) : 0;
    if (port.equalizationPending && now < port.trainingEndPs) status |= 1u << 11;
    stored = Place(stored, offset, width, kLinkStatus, 2, status);
  }
  const bool equalized = up && port.equalizedPs != 0 && now >= port.equalizedPs;
  if (Covers(offset, width, kLinkStatus2, 2))
    stored = Place(stored, offset, width, kLinkStatus2, 2, equalized ? 0x2 : 0);
  if (Covers(offset, width, kLinkActive, 2))
    stored = Place(stored, offset, width, kLinkActive, 2, up ? 0 : 0x2);
  if (Covers(offset, width, kEqStatus, 4)) {
    // Below speed 3 the end of training is enough; at speed 3 equalization must have finished too.
    const bool settled = up && now >= port.trainingEndPs && (port.speed < 3 || equalized);
    stored = Place(stored, offset, width, kEqStatus, 4, uint64_t{settled ? 7u : 3u} << 16);
  }
  if (f != 0) return stored;
  if (Covers(offset, width, kDisableState, 4)) {
    // One byte per port: 0 not requested, 1 in progress, 2 done. Reading drives it: with two reads
    // left, the register shows 1, 1 and then 2, so an extra read changes what the firmware sees
    // next.
    uint32_t states = 0;
    for (unsigned g = 0; g < 3; ++g) {
      PortState& p = ports_[g];
      if (!p.disabling) continue;
      unsigned state = 2;
      if (p.disableReadsLeft == ProcessorRootPortSettings::kForever) {
        state = 1;
      } else if (p.disableReadsLeft > 0) {
        --p.disableReadsLeft;
        state = 1;
      }
      states |= state << (8 * g);
    }
    stored = Place(stored, offset, width, kDisableState, 4, states);
  }
  // Applies only while the last write to this register was a full-swing query; a swing of 48 reads
  // as 0xC00.
  if (offset == kCoefficientPort && width == 4 && fullSwingLane_ >= 0)
    stored = uint64_t{settings_.fullSwing[fullSwingLane_]} << 6;
  // The bundles share one read-back value, so a read returns the answer to the latest request,
  // whichever bundle it went to.
  for (unsigned b = 0; b < 8; ++b) {
    if (offset == kBundleAnalog + 0x20 * b && width == 4) stored = analogReadBack_;
  }
  return stored;
}

void ProcessorRootPortComplex::OnPortWrite(unsigned f, uint64_t offset, unsigned width) {
  Update(f);
  ProcessorRootPortFunction& port = *functions_[f];
  PortState& state = ports_[f];
  if (Covers(offset, width, kLinkControl, 2)) {
    const uint64_t control = port.Peek(kLinkControl, 2);
    const bool disable = (control & 0x10) != 0;
    if (disable && !state.linkDisabled) {
      state.linkDisabled = true;
      state.trained = false;
      state.equalizationPending = false;
      state.equalizedPs = 0;
    } else if (!disable && state.linkDisabled) {
      state.linkDisabled = false;
      if (CanTrain(f)) StartTraining(f, false);
    }
    if ((control & 0x20) != 0) {
      port.Poke(kLinkControl, 2, control & ~0x20ull);  // the retrain bit self-clears
      if (!state.linkDisabled && CanTrain(f)) StartTraining(f, true);
    }
  }
  // Request and link disable may come in either order, so a write to either register leads here.
  // The disabling flag keeps a repeated request from reloading the read count.
  if (Covers(offset, width, kDisableRequest, 4) || Covers(offset, width, kLinkControl, 2)) {
    const bool requested = (port.Peek(kDisableRequest, 4) & (1u << 30)) != 0;
    if (requested && state.linkDisabled && !state.disabling) {
      state.disabling = true;
      state.disableReadsLeft = settings_.disableSettleReads[f];
    }
  }
  if (f != 0) return;
  if (offset == kCoefficientPort && width == 4) {
    const uint32_t value = static_cast<uint32_t>(port.Peek(kCoefficientPort, 4));
    const unsigned lane = (value >> 19) & 0xF;
    fullSwingLane_ = -1;
    // With lane bits 19-22 masked out, this exact pattern asks for the full swing: 0x029C0000 asks
    // for lane 3.
    if ((value & ~(0xFu << 19)) == 0x02840000u) {
      fullSwingLane_ = static_cast<int>(lane);
    } else if ((value & 0x02800000u) == 0 && (value & 0x40000u) != 0) {
      coefficients_[lane] = Coefficients{static_cast<uint8_t>((value >> 6) & 0x3F),
                                         static_cast<uint8_t>((value >> 12) & 0x3F),
                                         static_cast<uint8_t>(value & 0x3F), true};
    }
  }
  for (unsigned b = 0; b < 8; ++b) {
    if (offset != kBundleAnalog + 0x20 * b || width != 4) continue;
    const uint32_t value = static_cast<uint32_t>(port.Peek(offset, 4));
    const unsigned lane = 2 * b + ((value & 0x100000u) != 0 ? 1 : 0);
    if ((value & (1u << 28)) != 0) {
      const uint32_t field = value >> 1;
      // Bits 21-24 are the low four bits of the register number the read branch decodes: 49 ends
      // in 1 and picks word 0, 50 ends in 2 and picks word 1.
      const unsigned which = ((field >> 20) & 0xF) == 1 ? 0 : 1;
      codes_[lane][which] = static_cast<uint16_t>(field & 0xFFF);
    } else {
      const unsigned reg = (value >> 21) & 0x3F;
      analogReadBack_ = (reg == 49 || reg == 50) ? uint32_t{codes_[lane][reg - 49]} << 1 : 0;
    }
  }
  if (Covers(offset, width, kLaneRegs, 0x100) || Covers(offset, width, kBundleA, 0x100))
    CheckBreak();
}

Device* ProcessorRootPortComplex::Route(unsigned bus, unsigned device, unsigned function) {
  if (bus != 1 || device != 0 || function != 0) return nullptr;
  for (unsigned f = 0; f < 3; ++f) {
    if (!Visible(f)) continue;
    // Bits 8-15 are the secondary and 16-23 the subordinate bus, so 0x00010100 routes bus 1.
    const uint64_t numbers = functions_[f]->Peek(kBusNumbers, 4);
    const unsigned secondary = (numbers >> 8) & 0xFF, subordinate = (numbers >> 16) & 0xFF;
    if (secondary == 0 || secondary > 1 || subordinate < 1) continue;
    // The first port that claims bus 1 settles the outcome; with its link down the others are not
    // tried.
    if (!LinkUp(f) || !settings_.endpoints[f].answers) return nullptr;
    return endpoints_[f].get();
  }
  return nullptr;
}

}  // namespace sim
