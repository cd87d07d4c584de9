// The processor's PCIe root-port complex: root ports 0:1.0-0:1.2 sharing sixteen
// lanes, the endpoint behind each at bus 1 device 0, and the link-error counter
// 0:7.0.
//
// Ports and lanes: the bifurcation strap (0:1.0+0x504 bits 16-17: 0 gives x8/x4/x4,
// 2 gives x8/x8, 1 or 3 gives one x16) decides which functions exist; a function is
// visible while its enable bit in 0:0.0+0x54 (bit 3 - f) is set and it is not fused
// off. Function f owns the physical lanes from 0, 8 or 12 (15, 7 or 3 downward while
// 0xD0C bit 20 reverses them). The PHY's lane and bundle registers (0xA00 + 0x10n,
// 0x900/0x90C/0x914 + 0x20b) are indexed by physical lane; the coefficient port 0x384
// by register lane (15 - n under reversal). `offsetLanesByRegisterLane` makes the
// offset registers follow the register lane instead, to show what the other
// convention would do.
//
// Link of a port: up once the port is not link-disabled, the endpoint is there and
// not held in reset, and its lane-enable code (0x224 bits 0-4; 0x1/0x3/0x7/0xF/0x1F
// permit x1/x2/x4/x8/x16, or the raw width with `rawWidthLaneEnable`) permits a lane;
// it trains `trainPs` after the last disable-clear, reset release or retrain (Link
// Status bit 11 set meanwhile). Width = min(bifurcation, endpoint, lane enable); speed
// = min(0xD0, 0xAC, endpoint), at most 2 while a lane carries a preset the port
// cannot reach speed 3 with. A speed-3 training sets Link Status 2 bit 1 after
// `equalizationPs`; 0x214 bits 16-19 read 7 once the link has settled.
//
// Margin: each physical lane has a hidden margin M[n][p] in hundredths of an offset
// step for each transmitter preset p (the preset is recovered from the coefficients
// last written for the lane) and a step K[n] at or beyond which the port's width
// drops to half until a training with every offset off. With the offset at step s the
// lane adds errors at reference x exp((100 s - M) / 100) per reference period (or,
// with `stepLaw`, 0 at or below M and 40000 above); the counter block of the port
// integrates the sum of its lanes plus a baseline over virtual time. The analog codes
// of the fixed-offset check add `fixedFailErrors` per reference period while either
// code of a lane sits further than its tolerance from where it started.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "sim/devices/pci_function.h"
#include "sim/machine.h"

namespace sim {

struct ProcessorRootPortEndpoint {
  bool present = false;
  uint16_t vendorId = 0x1B4B;
  uint16_t deviceId = 0x2241;
  uint16_t classCode = 0x0108;  // a storage controller: no display, no bridge
  bool hasExpressCap = true;
  uint8_t maxSpeed = 3;
  uint8_t maxWidth = 16;
  bool answers = true;  // false: the link trains but configuration reads return all ones
  std::vector<uint8_t> capabilityList;  // raw bytes from 0x40 (empty: the standard list)
  uint8_t capabilityPointer = 0x40;
};

struct ProcessorRootPortSettings {
  static constexpr unsigned kForever = std::numeric_limits<unsigned>::max();
  static constexpr uint16_t kNeverFails = 0xFFFF;
  uint8_t bifurcation = 1;
  bool reversed = false;
  std::array<bool, 3> fusedOff{};
  std::array<ProcessorRootPortEndpoint, 3> endpoints{};
  std::array<bool, 3> slotPresence{};
  uint64_t trainPs = 200'000'000;          // 200 us
  uint64_t equalizationPs = 1'000'000'000;  // 1 ms after a speed-3 training
  // Reads of 0:1.0+0x464 before a port being disabled reports state 2.
  std::array<unsigned, 3> disableSettleReads = {2, 2, 2};
  bool rawWidthLaneEnable = false;
  bool offsetLanesByRegisterLane = false;
  std::array<uint8_t, 16> fullSwing;
  // Trainings of a port that come up at half width (for the narrow-port retries).
  std::array<unsigned, 3> narrowTrainings{};
  // Presets (bit p) with which a port's link cannot reach speed 3.
  std::array<uint16_t, 3> speed3FailPresets{};
  // The margin model.
  std::array<std::array<uint16_t, 10>, 16> margin;  // [physical lane][preset]
  std::array<uint8_t, 16> breakStep{};              // 0: the width never drops
  bool breakLatches = false;  // the dropped width stays for the rest of the boot
  double errorReference = 100;                      // errors per reference period at s = M
  uint64_t referencePeriodPs = 100'000'000;         // 100 us
  std::array<double, 3> baseline{};                 // errors per reference period
  bool stepLaw = false;
  // The fixed-offset check: codes at power-on and the tolerance around them.
  std::array<std::array<uint16_t, 2>, 16> analogCodes;
  std::array<uint16_t, 16> analogTolerance;
  double fixedFailErrors = 40000;
  // The endpoint reset signal: a GPIO pad of the hub that holds every endpoint in
  // reset while it is driven to the active level.
  bool resetWired = false;
  uint8_t resetCommunityPort = 0;
  unsigned resetGroup = 0, resetPad = 0;
  bool resetActiveHigh = true;

  ProcessorRootPortSettings() {
    fullSwing.fill(48);
    for (auto& lane : margin) lane.fill(1200);
    for (auto& codes : analogCodes) codes = {0x800 | (2u << 7) | (2u << 4) | 3, 0x800 | (3u << 7)};
    analogTolerance.fill(200);
  }
};

class ProcessorRootPortComplex;

class ProcessorRootPortFunction : public PciConfigFunction {
 public:
  ProcessorRootPortFunction(ProcessorRootPortComplex& complex, unsigned function);
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  ProcessorRootPortComplex& complex_;
  unsigned function_;
};

class ProcessorRootPortComplex {
 public:
  struct Coefficients {
    uint8_t pre = 0, main = 0, post = 0;
    bool written = false;
  };
  struct PortState {
    bool linkDisabled = false;
    bool trained = false;     // the link came up (after trainingEndPs)
    uint64_t trainingEndPs = 0;
    uint64_t equalizedPs = 0;  // Link Status 2 bit 1 from then on (0: not at speed 3)
    bool equalizationPending = false;
    uint8_t speed = 0, width = 0;
    bool narrowed = false;  // an offset at or beyond the break step halved the width
    unsigned trainings = 0, retrains = 0;
    unsigned disableReadsLeft = 0;
    bool disabling = false;
  };

  static constexpr uint64_t kCounterBar = 0xFED85000;

  ProcessorRootPortComplex(Machine& machine, const ProcessorRootPortSettings& settings,
                           std::function<uint32_t()> deviceEnables);
  ~ProcessorRootPortComplex();
  // Attaches the functions at 0:1.0-2 and the counter at 0:7.0.
  void Attach();
  // The endpoint a configuration cycle on bus 1 reaches (0:1.f's secondary bus), or null.
  Device* Route(unsigned bus, unsigned device, unsigned function);
  // Tells the complex whether the endpoint reset signal is asserted now.
  std::function<bool()> endpointResetAsserted;

  bool Visible(unsigned function) const;
  bool Exists(unsigned function) const;
  bool LinkUp(unsigned function);
  const PortState& Port(unsigned function) const { return ports_[function]; }
  ProcessorRootPortFunction& Function(unsigned f) { return *functions_[f]; }
  PciConfigFunction& Endpoint(unsigned f) { return *endpoints_[f]; }
  PciConfigFunction& Counter();
  const Coefficients& LaneCoefficients(unsigned registerLane) const {
    return coefficients_[registerLane];
  }
  // The preset the coefficients last written for a register lane stand for (-1: none).
  int LanePreset(unsigned registerLane) const;
  // The offset step applied to a physical lane (0: off).
  unsigned LaneOffsetStep(unsigned lane) const;
  uint16_t AnalogCode(unsigned lane, unsigned which) const { return codes_[lane][which]; }
  // The physical lanes of function f, in the port's lane order.
  std::vector<unsigned> LanesOf(unsigned function) const;
  unsigned MaxWidthOf(unsigned function) const;
  uint64_t counterReads = 0;
  uint32_t CounterCount(unsigned block);

  // Called by the functions.
  uint64_t OnPortRead(unsigned f, uint64_t offset, unsigned width, uint64_t stored);
  void OnPortWrite(unsigned f, uint64_t offset, unsigned width);

 private:
  friend class ProcessorRootPortFunction;
  class CounterBlocks;
  class CounterConfig;
  void Update(unsigned f);
  void StartTraining(unsigned f, bool retrain);
  bool CanTrain(unsigned f) const;
  unsigned LaneEnableWidth(unsigned f) const;
  double ErrorRate(unsigned f) const;  // errors per picosecond
  void Integrate();
  void CheckBreak();
  void UpdateCounterDecode();
  bool ResetAsserted() const { return endpointResetAsserted && endpointResetAsserted(); }

  Machine& machine_;
  ProcessorRootPortSettings settings_;
  std::function<uint32_t()> deviceEnables_;
  std::array<std::unique_ptr<ProcessorRootPortFunction>, 3> functions_;
  std::array<std::unique_ptr<PciConfigFunction>, 3> endpoints_;
  std::unique_ptr<CounterConfig> counterConfig_;
  std::unique_ptr<CounterBlocks> counterBlocks_;
  int64_t counterClaim_ = -1;
  std::array<PortState, 3> ports_{};
  std::array<Coefficients, 16> coefficients_{};
  int fullSwingLane_ = -1;
  std::array<std::array<uint16_t, 2>, 16> codes_;
  std::array<std::array<uint16_t, 2>, 16> startCodes_;
  uint32_t analogReadBack_ = 0;
  bool resetWasAsserted_ = false;
  // Counter blocks: control, event, mask, and the running count.
  std::array<uint32_t, 4> control_{}, event_{}, mask_{};
  std::array<double, 4> count_{};
  bool armed_ = false;
  uint64_t integratedPs_ = 0;
};

}  // namespace sim
