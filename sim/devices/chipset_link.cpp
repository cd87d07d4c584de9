/*
 * Emulates both ends of a serial link by letting register accesses drive small state machines. A
 * write is inspected in OnWrite and may start a retrain, select a lane or arm a pending count;
 * OnRead then overlays the resulting status bits on the stored value. Most progress is counted in
 * status reads, so polling is what moves the link on, while equalization follows the simulated
 * clock. The hub end lives in another window and takes part through hooks, so AttachHub has to run
 * before a retrain can take the hub's limits into account.
 */
#include "sim/devices/chipset_link.h"

#include <algorithm>

#include "sim/devices/private_reg_window.h"

namespace sim {

namespace {

// Control and status share an index here, in the hub tables below and in the two pending-count
// arrays. The hub's third pair, 0x2040 and 0x2046, does not follow the spacing of 0x38 and 0x3E,
// so neither table can be derived from the other.
constexpr uint64_t kVcControl[3] = {0x14, 0x20, 0x38};
constexpr uint64_t kVcStatus[3] = {0x1A, 0x26, 0x3E};
constexpr uint64_t kLinkControl = 0x88;
constexpr uint64_t kLinkStatus = 0x8A;
constexpr uint64_t kTargetSpeed = 0x98;
constexpr uint64_t kLinkStatus2 = 0x9A;
constexpr uint64_t kEqStatus = 0x214;
constexpr uint64_t kCoefficientPort = 0x384;
constexpr uint64_t kEqRetrain = 0xD98;

constexpr uint8_t kHubPort = 0xEF;
constexpr uint16_t kHubVcControl[3] = {0x2014, 0x2020, 0x2040};
constexpr uint16_t kHubVcStatus[3] = {0x201A, 0x2026, 0x2046};
constexpr uint16_t kHubSupported = 0x21A4;
constexpr uint16_t kHubCurrent = 0x21AA;
constexpr uint16_t kHubTarget = 0x21B0;
constexpr uint32_t kMsrPhyMessage = 0x791;

// Whether an access of `width` bytes at `offset` covers the register at `reg`.
bool Covers(uint64_t offset, unsigned width, uint64_t reg, unsigned regWidth = 2) {
  // The whole register must lie inside the access. A four-byte read at 0x88 covers the two bytes
  // at 0x8A, but a one-byte read at 0x8A does not and so advances no countdown.
  return offset <= reg && offset + width >= reg + regWidth;
}

}  // namespace

ChipsetLinkBlock::ChipsetLinkBlock(Machine& machine, const ChipsetLinkSettings& settings,
                                   size_t bytes)
    : RegisterFile("link-block", bytes), machine_(machine), settings_(settings) {
  // The link came up at speed 1 out of reset.
  Poke(kLinkStatus, 2, 1);
  SetReadOnly(kLinkStatus, 2, 0xFFFF);
  SetReadOnly(kLinkStatus2, 2, 0xFFFF);
  SetReadOnly(kEqStatus, 4, 0xFFFFFFFF);
  for (uint64_t status : kVcStatus) SetReadOnly(status, 2, 0xFFFF);
  // The handler keeps a pointer to this block, so the block must stay in place for as long as the
  // machine can deliver this MSR. Reads return 0 and leave the log untouched.
  machine.ClaimMsr(
      kMsrPhyMessage, [](uint32_t) { return uint64_t{0}; },
      [this](uint32_t, uint64_t value) { phyMessages_.push_back(value); });
}

// The hooks capture this block and hub_ is a plain pointer, so neither object may go away while
// the other is still used. Until this runs, Retrain is limited by the target and the cap alone.
void ChipsetLinkBlock::AttachHub(PrivateRegWindow& hub) {
  hub_ = &hub;
  hub.Preset(kHubPort, kHubSupported, 4, settings_.hubSupportedSpeed & 0xF);
  hub.Preset(kHubPort, kHubCurrent, 2, 1);
  hub.readHook = [this](uint8_t port, uint16_t offset, unsigned width, uint64_t* value) {
    return port == kHubPort && HubRead(offset, width, value);
  };
  hub.writeHook = [this](uint8_t port, uint16_t offset, unsigned width, uint64_t value) {
    if (port == kHubPort) HubWrite(offset, width, value);
  };
}

// Returns true when it has filled in *value. With a count of 2, two reads show bit 1 set and the
// third shows it clear; kForever is never decremented, so the bit then stays set.
bool ChipsetLinkBlock::HubRead(uint16_t offset, unsigned width, uint64_t* value) {
  for (size_t c = 0; c < 3; ++c) {
    if (offset != kHubVcStatus[c]) continue;
    uint64_t stored = hub_->Peek(kHubPort, offset, width);
    if (hubVcPending_[c] != 0) {
      stored |= 0x2;
      if (hubVcPending_[c] != ChipsetLinkSettings::kForever) --hubVcPending_[c];
    } else {
      stored &= ~uint64_t{0x2};
    }
    *value = stored;
    return true;
  }
  return false;
}

void ChipsetLinkBlock::HubWrite(uint16_t offset, unsigned width, uint64_t value) {
  (void)width;
  for (size_t c = 0; c < 3; ++c) {
    // Only a write at the exact offset with bit 31 set counts, and each such write restarts the
    // count.
    if (offset == kHubVcControl[c] && (value & 0x80000000u) != 0)
      hubVcPending_[c] = settings_.vcPendingReads;
  }
}

void ChipsetLinkBlock::Retrain() {
  ++retrains_;
  trainingLeft_ = settings_.trainingReads;
  unsigned target = Peek(kTargetSpeed, 2) & 0xF;
  // A target of 0 is taken as speed 1. With target 3, cap 3, hub support 3 and hub target 2 the
  // link ends at 2, or at 1 if this is the first retrain and firstRetrainLandsLow is set.
  if (target == 0) target = 1;
  unsigned speed = std::min<unsigned>(target, settings_.speedCap);
  if (hub_ != nullptr) {
    speed = std::min<unsigned>(speed, hub_->Peek(kHubPort, kHubSupported, 1) & 0xF);
    if (hub_->Holds(kHubPort, kHubTarget)) {
      const unsigned hubTarget = hub_->Peek(kHubPort, kHubTarget, 1) & 0xF;
      if (hubTarget != 0) speed = std::min(speed, hubTarget);
    }
  }
  if (settings_.firstRetrainLandsLow && retrains_ == 1 && speed > 1) --speed;
  // A cap or hub speed of 0 would otherwise leave the link reporting no speed.
  if (speed == 0) speed = 1;
  // The final speed is stored at once; OnRead alone shows the training bit, so early polls see the
  // new speed together with bit 11.
  Poke(kLinkStatus, 2, (Peek(kLinkStatus, 2) & ~0xFull) | speed);
  if (hub_ != nullptr)
    hub_->Preset(kHubPort, kHubCurrent, 2, (hub_->Peek(kHubPort, kHubCurrent, 2) & ~0xFull) | speed);
  // A later armed retrain restarts the timing, while an unarmed one leaves a running equalization
  // as it is.
  if ((Peek(kEqRetrain, 4) & 1) != 0) {
    ++equalizationRetrains_;
    equalizing_ = true;
    equalizationStartPs_ = machine_.Clock().NowPs();
  }
}

uint64_t ChipsetLinkBlock::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (Covers(offset, width, kLinkStatus)) {
    // Status bits move to where the register sits in the access: for a four-byte read at 0x88 the
    // shift is 16, and bit 11 appears as bit 27.
    const unsigned shift = static_cast<unsigned>(8 * (kLinkStatus - offset));
    if (trainingLeft_ != 0) {
      stored |= uint64_t{1u << 11} << shift;
      if (trainingLeft_ != ChipsetLinkSettings::kForever) --trainingLeft_;
    }
  }
  const uint64_t now = machine_.Clock().NowPs();
  if (Covers(offset, width, kLinkStatus2) && equalizing_ &&
      now >= equalizationStartPs_ + settings_.equalizationCompletePs) {
    stored |= uint64_t{0x2} << (8 * (kLinkStatus2 - offset));
  }
  if (Covers(offset, width, kEqStatus, 4)) {
    // Both periods run from the retrain, so with the default settings the field changes from 3 to
    // 7 after 5 ms.
    const bool settled = equalizing_ && settings_.equalizationSettles &&
                         now >= equalizationStartPs_ + settings_.equalizationCompletePs +
                                    settings_.equalizationSettlePs;
    stored = (stored & ~0xF0000ull) | (uint64_t{settled ? 7u : 3u} << 16);
  }
  if (offset == kCoefficientPort && width == 4 && fullSwingLane_ >= 0) {
    stored = uint64_t{settings_.fullSwing[fullSwingLane_]} << 6;
  }
  for (size_t c = 0; c < 3; ++c) {
    if (!Covers(offset, width, kVcStatus[c])) continue;
    const unsigned shift = static_cast<unsigned>(8 * (kVcStatus[c] - offset));
    if (vcPending_[c] != 0) {
      stored |= uint64_t{0x2} << shift;
      if (vcPending_[c] != ChipsetLinkSettings::kForever) --vcPending_[c];
    }
  }
  return stored;
}

void ChipsetLinkBlock::OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) {
  (void)before;
  // The bit is read back from the register after the write. It is cleared so that software which
  // later reads, modifies and writes this register does not start another retrain.
  if (Covers(offset, width, kLinkControl) && (Peek(kLinkControl, 2) & 0x20) != 0) {
    Poke(kLinkControl, 2, Peek(kLinkControl, 2) & ~0x20ull);  // the retrain bit self-clears
    Retrain();
  }
  if (offset == kCoefficientPort && width == 4) {
    const uint32_t value = static_cast<uint32_t>(written);
    const unsigned lane = (value >> 19) & 3;
    // Any four-byte write here ends the previous lane selection, so a full swing is readable only
    // until the next command.
    fullSwingLane_ = -1;
    // Bits 19-20 carry the lane and the rest must match exactly: 0x02940000 selects lane 2.
    if ((value & ~(3u << 19)) == 0x02840000u) {
      fullSwingLane_ = static_cast<int>(lane);
    } else if ((value & 0x02800000u) == 0 && (value & 0x40000u) != 0) {
      // For example 0xE8149 gives lane 1 the values pre 5, main 40 and post 9.
      coefficients_[lane] = Coefficients{static_cast<uint8_t>((value >> 6) & 0x3F),
                                         static_cast<uint8_t>((value >> 12) & 0x3F),
                                         static_cast<uint8_t>(value & 0x3F)};
    }
  }
  for (size_t c = 0; c < 3; ++c) {
    if (Covers(offset, width, kVcControl[c], 4) && (Peek(kVcControl[c], 4) & 0x80000000u) != 0)
      vcPending_[c] = settings_.vcPendingReads;
  }
}

}  // namespace sim
