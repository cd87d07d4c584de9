// The processor end of the processor-to-chipset link (the link block at 0:0.0+0x68)
// and the behaviour of its hub end (private port 0xEF). A retrain (+0x88 bit 5) keeps
// +0x8A bit 11 set for a number of reads and then settles both ends at the lowest of
// the target speed, the hub's supported and target speeds and the model's cap. With
// +0xD98 bit 0 armed, a retrain also starts equalization: +0x9A bit 1 after one
// period, +0x214 bits 16-19 = 7 after another. The coefficient port +0x384 answers
// the full swing and records lane coefficients; enabling a virtual channel on either
// end sets its pending bit for a number of status reads. MSR 0x791 writes are logged.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/device.h"
#include "sim/machine.h"

namespace sim {

class PrivateRegWindow;

struct ChipsetLinkSettings {
  static constexpr unsigned kForever = ~0u;
  uint8_t speedCap = 3;
  uint8_t hubSupportedSpeed = 3;     // 0xEF:0x21A4 bits 0-3
  unsigned trainingReads = 3;        // reads of +0x8A with bit 11 set (kForever: never done)
  bool firstRetrainLandsLow = false;  // the first retrain ends one speed lower
  uint64_t equalizationCompletePs = 2'000'000'000;  // +0x9A bit 1 after 2 ms
  uint64_t equalizationSettlePs = 3'000'000'000;    // then +0x214 reads 7 after 3 ms more
  bool equalizationSettles = true;
  std::array<uint8_t, 4> fullSwing = {48, 48, 48, 48};
  unsigned vcPendingReads = 2;  // status reads with the pending bit (kForever: never done)
};

class ChipsetLinkBlock : public RegisterFile {
 public:
  struct Coefficients {
    uint8_t pre, main, post;
    bool operator==(const Coefficients&) const = default;
  };
  ChipsetLinkBlock(Machine& machine, const ChipsetLinkSettings& settings, size_t bytes);
  // The hub end's registers; wired once the platform has them.
  void AttachHub(PrivateRegWindow& hub);
  unsigned Retrains() const { return retrains_; }
  unsigned EqualizationRetrains() const { return equalizationRetrains_; }
  const std::array<Coefficients, 4>& LaneCoefficients() const { return coefficients_; }
  const std::vector<uint64_t>& PhyMessages() const { return phyMessages_; }

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  void Retrain();
  bool HubRead(uint16_t offset, unsigned width, uint64_t* value);
  void HubWrite(uint16_t offset, unsigned width, uint64_t value);

  Machine& machine_;
  ChipsetLinkSettings settings_;
  PrivateRegWindow* hub_ = nullptr;
  unsigned trainingLeft_ = 0;
  unsigned retrains_ = 0, equalizationRetrains_ = 0;
  bool equalizing_ = false;
  uint64_t equalizationStartPs_ = 0;
  int fullSwingLane_ = -1;
  std::array<Coefficients, 4> coefficients_{};
  std::array<unsigned, 3> vcPending_{};
  std::array<unsigned, 3> hubVcPending_{};
  std::vector<uint64_t> phyMessages_;
};

}  // namespace sim
