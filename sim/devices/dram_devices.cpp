/*
 * Models the DRAM chips behind the controller: it watches the reset pin, supply changes and
 * controller writes, and turns them into commands that each rank logs, checks and applies. DDR3
 * and DDR4 commands are collected in a per-channel buffer and run by the test engine's start,
 * while LPDDR3 commands go through a single command register. A rank becomes initialized once it
 * has passed its power-up sequence; a violation marks it broken until a reset. Callbacks pass new
 * mode-register, driver and VrefDQ values on to listeners, and OnRead counts down the busy bits
 * that firmware polls.
 */
#include "sim/devices/dram_devices.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint32_t kStride = 0x400;
constexpr uint32_t kCmdSequence = 0x419C;
constexpr uint32_t kCmdListControl = 0x41C0;
constexpr uint32_t kCmdEntry = 0x41C8;
constexpr uint32_t kCmdArm = 0x41D0;
constexpr uint32_t kLpddrHold = 0x401C;
constexpr uint32_t kLpddrCommand = 0x4214;
constexpr uint32_t kLpddrResult = 0x4218;
constexpr uint32_t kGlobalCommand = 0x43D0;
constexpr uint32_t kGlobalAll = 0x4FD0;
constexpr uint32_t kDelayRead = 0x4340;
constexpr uint32_t kTestStatus = 0x4804;
constexpr uint32_t kTestControl = 0x48A8;
constexpr uint32_t kTestStart = 0x48B8;
constexpr uint32_t kModeControl = 0x5030;
constexpr uint32_t kCke = 1u << 22;
constexpr uint32_t kBusy = 1u << 31;
constexpr uint64_t kLpddrZqBusyPs = 1'000'000;

// True when the access covers the first byte of reg. An 8-byte write at 0x48B8 therefore also
// touches 0x48BC, and starts both channels in AfterWrite.
bool Touches(uint32_t offset, unsigned width, uint32_t reg) {
  return offset <= reg && reg < offset + width;
}
// Equal bits need no exchange; when they differ, flipping both swaps them.
uint32_t Swap(uint32_t v, unsigned a, unsigned b) {
  return ((v >> a) & 1u) == ((v >> b) & 1u) ? v : v ^ ((1u << a) | (1u << b));
}
}  // namespace

DramSettings::DramSettings() {
  for (auto& ch : dimms) ch = {DramDimmSettings{2, true, 8}, DramDimmSettings{2, true, 8}};
  for (auto& ch : lpddrMr0)
    for (auto& rank : ch) rank.fill(0x40);
  // Identity map: LpddrMrrResult moves device bit j to pin byte[j], so by default mode-register
  // reads come out in device order.
  for (auto& ch : swizzle)
    for (auto& byte : ch)
      for (unsigned j = 0; j < 8; ++j) byte[j] = static_cast<uint8_t>(j);
}

DramDevices::DramDevices(Machine& machine, MemoryControllerWindow& mc, const DramSettings& s)
    : settings(s), machine_(machine), mc_(mc) {
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (unsigned d = 0; d < 2; ++d) {
      for (unsigned r = 0; r < settings.dimms[ch][d].ranks && r < 2; ++r) {
        // DIMM d owns ranks 2d and 2d + 1, so two single-rank DIMMs occupy ranks 0 and 2, not 0
        // and 1.
        ranks[ch][2 * d + r].present = true;
      }
    }
  }
  mc_.Attach(*this);
}

// With no rank present the answer is false, so an empty system does not count as initialized.
bool DramDevices::AllPresentInitialized() const {
  bool any = false;
  for (const auto& ch : ranks)
    for (const auto& r : ch) {
      if (!r.present) continue;
      any = true;
      if (!r.initialized) return false;
    }
  return any;
}

// The power-up order of mode registers. ModeRegisterSet accepts any prefix of it, and Zq requires
// the whole list. LPDDR3 takes neither path; LpddrMrw keeps its own rules.
const std::vector<unsigned>& DramDevices::InitOrder() const {
  static const std::vector<unsigned> ddr3 = {2, 3, 1, 0};
  static const std::vector<unsigned> ddr4 = {3, 6, 5, 4, 2, 1, 0};
  return settings.type == DramKind::Ddr3 ? ddr3 : ddr4;
}

// The broken flag outlives the failing command: Zq and LpddrMrw refuse to initialize a broken rank
// until a falling reset pin, or the LPDDR3 reset command, clears it.
void DramDevices::Violation(unsigned ch, unsigned rank, const std::string& text) {
  DramRank& r = ranks[ch][rank];
  r.violations.push_back(text);
  r.broken = true;
  r.initialized = false;
}

void DramDevices::Record(unsigned ch, unsigned rank, const char* what, unsigned mr, uint32_t value,
                         uint16_t devices) {
  DramRank& r = ranks[ch][rank];
  // The last value is the number of delay-register reads since this rank's previous logged
  // command, which shows how long the firmware waited. Moving the mark afterwards starts the next
  // interval.
  r.log.push_back(
      {machine_.Clock().NowPs(), what, mr, value, devices, delayReads - r.delayReadsMark});
  r.delayReadsMark = delayReads;
  r.lastCommandPs = machine_.Clock().NowPs();
}

void DramDevices::OnResetPin(uint32_t level) {
  const uint64_t now = machine_.Clock().NowPs();
  resetPinLog.push_back({now, level});
  if (settings.type == DramKind::Lpddr3) return;  // no reset pin on these devices
  // Acts on the falling edge alone; a repeated low level must not restart the pulse timer.
  // Dropping ckeHigh_ makes AfterWrite wait for a new clock enable, and clearing mrOrder restarts
  // the power-up sequence.
  if (level == 0 && !resetLow_) {
    resetLow_ = true;
    everReset_ = true;
    resetLowAtPs_ = now;
    resetReleased_ = false;
    ckeHigh_ = false;
    supplyChanged_ = false;
    for (auto& ch : ranks)
      for (auto& r : ch) {
        if (!r.present) continue;
        r.initialized = r.broken = r.zqDone = r.dllResetSeen = false;
        r.vrefTraining = r.perDeviceMode = false;
        r.mrOrder.clear();
        r.mr.fill(0);
      }
    return;
  }
  if (level != 0 && resetLow_) {
    resetLow_ = false;
    // The first pulse after construction has its own minimum length; later pulses use the other
    // limit.
    const uint64_t need = firstPulseDone_ ? settings.laterResetLowPs : settings.firstResetLowPs;
    const bool shortPulse = now - resetLowAtPs_ < need;
    // The falling edge cleared supplyChanged_, so this looks at supply changes made while reset
    // was low.
    const bool unsettled = supplyChanged_ && now - supplyChangedAtPs_ < settings.supplySettlePs;
    firstPulseDone_ = true;
    resetReleased_ = true;
    resetReleasedAtPs_ = now;
    for (unsigned c = 0; c < 2; ++c)
      for (unsigned k = 0; k < 4; ++k) {
        if (!ranks[c][k].present) continue;
        if (shortPulse) Violation(c, k, "reset held too short");
        if (unsettled) Violation(c, k, "reset released before the supply settled");
      }
  }
}

void DramDevices::OnSupplyChange(uint32_t) {
  supplyChanged_ = true;
  supplyChangedAtPs_ = machine_.Clock().NowPs();
}

// The conditions are tested in the order of the power-up sequence, so a command reports just the
// earliest one it breaks. LPDDR3 passes here because LpddrMrw checks the timing from its reset
// command instead.
bool DramDevices::CheckCommandTiming(unsigned ch, unsigned rank, const char* what) {
  const uint64_t now = machine_.Clock().NowPs();
  if (settings.type == DramKind::Lpddr3) return true;
  if (!everReset_) {
    Violation(ch, rank, std::string(what) + " before any reset");
  } else if (resetLow_) {
    Violation(ch, rank, std::string(what) + " while reset is held");
  } else if (!ckeHigh_) {
    Violation(ch, rank, std::string(what) + " before clock enable");
  } else if (now - ckeAtPs_ < settings.txprPs) {
    Violation(ch, rank, std::string(what) + " within tXPR of clock enable");
  } else {
    return true;
  }
  return false;
}

void DramDevices::AfterWrite(uint64_t offset64, unsigned width) {
  const uint32_t offset = static_cast<uint32_t>(offset64);
  const uint64_t now = machine_.Clock().NowPs();
  // Clock enable latches at the first write that leaves the bit set, and for DDR3 and DDR4 only
  // after reset was released. Clearing the bit later does not undo it; a falling reset pin does.
  // The time taken here is the start for the tXPR check.
  if (Touches(offset, width, kModeControl) && (mc_.Peek(kModeControl, 4) & kCke) != 0 &&
      !ckeHigh_ && (settings.type == DramKind::Lpddr3 || resetReleased_)) {
    ckeHigh_ = true;
    ckeAtPs_ = now;
    if (settings.type != DramKind::Lpddr3 && now - resetReleasedAtPs_ < settings.resetToCkePs) {
      for (unsigned c = 0; c < 2; ++c)
        for (unsigned k = 0; k < 4; ++k)
          if (ranks[c][k].present) Violation(c, k, "clock enable too soon after reset");
    }
  }
  if (offset == kGlobalAll) {
    globalBusyLeft_ = {settings.globalCommandReads, settings.globalCommandReads};
  }
  for (unsigned ch = 0; ch < 2; ++ch) {
    const uint32_t base = kStride * ch;
    if (offset == base + kCmdListControl && (mc_.Peek(offset, 4) & 0x10) != 0) buffer_[ch].clear();
    // A command entry arrives as one 8-byte write or as two 4-byte halves. In the second form the
    // low half waits in pendingLow_ and the high half completes the entry, so low must be written
    // first.
    if (offset == base + kCmdEntry && width == 8) buffer_[ch].push_back(mc_.Peek(offset, 8));
    if (offset == base + kCmdEntry && width == 4) pendingLow_[ch] = uint32_t(mc_.Peek(offset, 4));
    if (offset == base + kCmdEntry + 4 && width == 4) {
      buffer_[ch].push_back(pendingLow_[ch] | (mc_.Peek(offset, 4) << 32));
    }
    if (offset == base + kGlobalCommand && (mc_.Peek(offset, 4) & 1) != 0) {
      globalBusyLeft_[ch] = settings.globalCommandReads;
    }
    if (offset == base + kLpddrCommand && (mc_.Peek(offset, 4) & kBusy) != 0) LpddrCommand(ch);
    const uint32_t start = kTestStart + 4 * ch;
    // Value 5 in the start register's low byte starts the channel's test engine. The command
    // buffer runs only when control bit 13 is set with bits 11 and 12 clear; other starts are left
    // alone here.
    if (Touches(offset, width, start) && (mc_.Peek(start, 1) & 0xFF) == 5) {
      const uint32_t control = uint32_t(mc_.Peek(kTestControl + 8 * ch, 4));
      const bool cmdBuffer =
          (control & (1u << 13)) != 0 && (control & ((1u << 11) | (1u << 12))) == 0;
      if (cmdBuffer) RunCommandBuffer(ch);
    }
  }
}

// Each poll of a busy register uses up one count, and the poll that reaches zero already reads as
// idle: with 3 left, two reads show busy and the third shows the bit clear. The stuck settings
// stop the countdown.
uint64_t DramDevices::OnRead(uint64_t offset64, unsigned width, uint64_t stored) {
  const uint32_t offset = static_cast<uint32_t>(offset64);
  const uint64_t before = mc_.Peek(offset, width);
  if (offset == kDelayRead) ++delayReads;
  for (unsigned ch = 0; ch < 2; ++ch) {
    const uint32_t base = kStride * ch;
    if (offset == base + kLpddrCommand && (mc_.Peek(offset, 4) & kBusy) != 0 &&
        !settings.lpddrBusyStuck[ch]) {
      if (lpddrBusyLeft_[ch] > 0) --lpddrBusyLeft_[ch];
      if (lpddrBusyLeft_[ch] == 0) mc_.Poke(offset, 4, mc_.Peek(offset, 4) & ~kBusy);
    }
    if (offset == base + kGlobalCommand && (mc_.Peek(offset, 4) & 1) != 0 &&
        !settings.globalCommandStuck) {
      if (globalBusyLeft_[ch] > 0) --globalBusyLeft_[ch];
      if (globalBusyLeft_[ch] == 0) mc_.Poke(offset, 4, mc_.Peek(offset, 4) & ~1ull);
    }
  }
  // Busy bits this read cleared show in the value it returns.
  return stored ^ (before ^ mc_.Peek(offset, width));
}

void DramDevices::RunCommandBuffer(unsigned ch) {
  // A start clears the channel's done and error bits.
  const uint64_t doneBit = 1ull << (16 + ch), errorBit = 1ull << ch;
  mc_.Poke(kTestStatus, 4, mc_.Peek(kTestStatus, 4) & ~(doneBit | errorBit));
  // Leaves done and error both clear and the channel armed, so a poll for either bit runs into its
  // timeout.
  if (settings.commandNeverDone[ch]) return;
  const uint32_t base = kStride * ch;
  // An unarmed channel starts with the error set, which keeps the loop from executing any entry.
  bool error = settings.commandError[ch] || mc_.Peek(base + kCmdArm, 4) != 1;
  // The field holds the number of commands minus one: 6 runs seven entries, enough for the whole
  // DDR4 mode-register order. A count beyond the buffer stops at its end.
  const unsigned n = ((mc_.Peek(base + kCmdSequence, 4) >> 16) & 7) + 1;
  for (unsigned i = 0; i < n && i < buffer_[ch].size() && !error; ++i) {
    const uint64_t entry = buffer_[ch][i];
    const uint32_t low = uint32_t(entry), high = uint32_t(entry >> 32);
    const unsigned cmd = (high >> 8) & 0xF;
    // The simulated calibration failure hits at the calibration entry itself; entries before it
    // have already taken effect.
    if (settings.zqError[ch] && (cmd == 6 || cmd == 14) && settings.type != DramKind::Lpddr3) {
      error = true;
      break;
    }
    for (unsigned r = 0; r < 4; ++r) {
      // Chip selects are active low: a nibble of 0xE addresses rank 0, and 0xC addresses ranks 0
      // and 1.
      if ((high & (1u << r)) == 0) Execute(ch, r, low, high);
    }
  }
  // A run disarms the channel, so the next one needs a fresh 1 in the arm register.
  mc_.Poke(base + kCmdArm, 4, 0);
  mc_.Poke(kTestStatus, 4, mc_.Peek(kTestStatus, 4) | (error ? errorBit : doneBit));
}

void DramDevices::Execute(unsigned ch, unsigned rank, uint32_t low, uint32_t high) {
  DramRank& r = ranks[ch][rank];
  if (!r.present) return;
  uint32_t address = low & 0xFFFF, bank = (low >> 24) & 0xF;
  const DramDimmSettings& dimm = settings.dimms[ch][rank / 2];
  if ((rank & 1) != 0 && dimm.addressMirror) {
    // The odd rank's pins are wired mirrored: it sees the swapped address and bank bits.
    address = Swap(Swap(Swap(address, 3, 4), 5, 6), 7, 8);
    bank = Swap(bank, 0, 1);
    if (settings.type == DramKind::Ddr4) {
      address = Swap(address, 11, 13);
      // x8 modules route BG0/BG1 mirrored; x16 devices have one bank-group pin, and
      // an x4 module's register mirrors for its DRAMs (they see what was sent).
      if (dimm.deviceWidth == 8) bank = Swap(bank, 2, 3);
    }
  }
  const unsigned cmd = (high >> 8) & 0xF;
  const bool perDevice = (high & (1u << 28)) != 0;
  // Entry bits 12-20 select among nine devices when bit 28 marks a per-device write; otherwise all
  // nine are meant.
  const uint16_t devices = perDevice ? uint16_t((high >> 12) & 0x1FF) : uint16_t(0x1FF);
  switch (settings.type) {
    case DramKind::Ddr3:
      if (cmd == 0)
        return ModeRegisterSet(ch, rank, bank & 7, uint16_t(address), devices, perDevice);
      // Address bit 10 selects the long calibration; the mirroring swaps above leave that bit in
      // place.
      if (cmd == 6) return Zq(ch, rank, (address & (1u << 10)) != 0);
      break;
    case DramKind::Ddr4:
      if (cmd == 8) {
        if ((bank & 8) != 0) {
          Record(ch, rank, "IGNORED", bank, address, devices);
          return Violation(ch, rank, "mode-register set with BG1 set");
        }
        return ModeRegisterSet(ch, rank, bank & 7, uint16_t(address), devices, perDevice);
      }
      if (cmd == 14) return Zq(ch, rank, (address & (1u << 10)) != 0);
      break;
    case DramKind::Lpddr3:
      if (cmd == 6) return Record(ch, rank, "RAW", 0, address, devices);
      break;
  }
  Record(ch, rank, "IGNORED", cmd, address, devices);
}

// The first present and initialized rank answers for the channel. The result is 0 when there is
// none, the channel is out of range, or the register holds a code without a latency.
int DramDevices::ReadLatency(unsigned ch) const {
  if (ch >= 2) return 0;
  for (const DramRank& r : ranks[ch]) {
    if (!r.present || !r.initialized) continue;
    const unsigned mr0 = r.mr[0];
    const unsigned code = (mr0 >> 4) & 7, low = (mr0 >> 2) & 1;
    switch (settings.type) {
      case DramKind::Ddr3:
        // A6:A4 = CL - 4 (5-11), A2 adds 8 (12-14).
        return code == 0 && low == 0 ? 0 : static_cast<int>(code + 4 + 8 * low);
      case DramKind::Ddr4: {
        static constexpr int kCl[16] = {9, 10, 11, 12, 13, 14, 15, 16, 18, 20, 22, 24, 23, 17, 19, 21};
        // The index puts A6:A4 above A2. MR0 = 0x34 has code 3 and low 1, giving index 7 and a
        // latency of 16.
        return kCl[(code << 1) | low];
      }
      case DramKind::Lpddr3: {
        // MR2 OP[3:0]: the read latency of the read/write latency set.
        static constexpr int kRl[16] = {0, 3, 0, 0, 6, 0, 8, 9, 10, 11, 12, 0, 14, 0, 16, 0};
        return kRl[r.mr[2] & 0xF];
      }
    }
  }
  return 0;
}

void DramDevices::ModeRegisterSet(unsigned ch, unsigned rank, unsigned mr, uint16_t value,
                                  uint16_t devices, bool perDeviceEntry) {
  DramRank& r = ranks[ch][rank];
  if (r.perDeviceMode && !perDeviceEntry) {
    // In per-DRAM addressability mode a device takes a write only when addressed.
    return Record(ch, rank, "IGNORED", mr, value, 0);
  }
  // Outside per-DRAM mode the device mask has no effect and all nine devices take the value.
  if (!r.perDeviceMode) devices = 0x1FF;
  Record(ch, rank, "MRS", mr, value, devices);
  // A write that fails the timing check stays in the log but changes no register.
  if (!CheckCommandTiming(ch, rank, "mode-register set")) return;
  if (!r.initialized) {
    r.mrOrder.push_back(mr);
    const auto& order = InitOrder();
    // What was written so far must be a prefix of the required order. On DDR4, 3, 6, 5 passes,
    // while 3, 5 fails at the second write. Repeating a register before calibration fails too,
    // even after the full list.
    if (r.mrOrder.size() > order.size() ||
        !std::equal(r.mrOrder.begin(), r.mrOrder.end(), order.begin())) {
      Violation(ch, rank, "mode register " + std::to_string(mr) + " out of order");
    }
  }
  if (mr == 0 && (value & (1u << 8)) != 0) r.dllResetSeen = true;
  if (settings.type == DramKind::Ddr4 && mr == 6) {
    const bool training = (value & 0x80) != 0;
    for (unsigned d = 0; d < 9; ++d) {
      if ((devices & (1u << d)) == 0) continue;
      if (training || r.vrefTraining) {
        // VrefDQ moves only while training is on. The write that leaves training is still applied,
        // because vrefTraining changes after the loop, but it must repeat the value each addressed
        // device holds. A write with training off before and after leaves vrefDq untouched.
        if (!training && r.vrefDq[d] != (value & 0x7F)) {
          Violation(ch, rank, "VrefDQ changed on leaving training mode");
        }
        r.vrefDq[d] = uint8_t(value & 0x7F);
        if (onVrefDq) onVrefDq(ch, rank, d, r.vrefDq[d]);
      }
    }
    r.vrefTraining = training;
    r.mr[6] = value;
    return;
  }
  // Once this bit is set, writes without the per-device mark are ignored by the check at the top,
  // so the write that leaves the mode needs the mark as well.
  if (settings.type == DramKind::Ddr4 && mr == 3) r.perDeviceMode = (value & (1u << 4)) != 0;
  if (mr < 7) r.mr[mr] = value;
  if (mr == 1 && onDriverStrength) {
    // DDR4 keeps the driver code in bits 1-2. DDR3 splits it over bits 1 and 5, so MR1 = 0x0020
    // gives 2.
    const int driver = settings.type == DramKind::Ddr4 ? (value >> 1) & 3
                                                       : ((value >> 1) & 1) | (((value >> 5) & 1) << 1);
    onDriverStrength(ch, rank, driver);
  }
  if (onModeRegister) onModeRegister(ch, rank);
}

// Carries the DRAM state of an earlier set of ranks into this one, for ranks present in both.
// Logs, violation texts and the partial register order are not carried over. The callbacks are
// fired again because listeners would otherwise miss settings that no command sends this time.
void DramDevices::KeepThroughSelfRefresh(const std::array<std::array<DramRank, 4>, 2>& kept) {
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (unsigned rank = 0; rank < 4; ++rank) {
      DramRank& r = ranks[ch][rank];
      const DramRank& k = kept[ch][rank];
      if (!r.present || !k.present) continue;
      r.mr = k.mr;
      r.lpddrMr = k.lpddrMr;
      r.vrefDq = k.vrefDq;
      r.zqDone = k.zqDone;
      r.zqKind = k.zqKind;
      r.dllResetSeen = k.dllResetSeen;
      r.initialized = k.initialized;
      r.initializations = k.initializations;
      r.lpddrResetDone = k.lpddrResetDone;
      r.broken = k.broken;
      if (settings.type == DramKind::Ddr4 && onVrefDq) {
        for (unsigned d = 0; d < 9; ++d) onVrefDq(ch, rank, d, r.vrefDq[d]);
      }
      if (onDriverStrength) {
        if (settings.type == DramKind::Lpddr3) {
          onDriverStrength(ch, rank, r.lpddrMr[3] & 0xF);
        } else {
          const uint16_t mr1 = r.mr[1];
          onDriverStrength(ch, rank, settings.type == DramKind::Ddr4
                                         ? (mr1 >> 1) & 3
                                         : ((mr1 >> 1) & 1) | (((mr1 >> 5) & 1) << 1));
        }
      }
      if (onModeRegister) onModeRegister(ch, rank);
    }
  }
}

void DramDevices::Zq(unsigned ch, unsigned rank, bool longCal) {
  DramRank& r = ranks[ch][rank];
  Record(ch, rank, "ZQ", longCal ? 1 : 2, longCal ? 0x400 : 0, 0x1FF);
  if (!CheckCommandTiming(ch, rank, "ZQ calibration")) return;
  r.zqKind = longCal ? 0 : 2;
  // An initialized rank accepts either kind of calibration; the rules below belong to power-up.
  if (r.initialized) return;
  if (!longCal) return Violation(ch, rank, "short calibration during power-up");
  r.zqDone = true;
  if (r.mrOrder != InitOrder())
    return Violation(ch, rank, "ZQ calibration before all mode registers");
  // A correct final calibration does not rescue a rank that broke a rule earlier in the sequence.
  if (!r.broken) {
    r.initialized = true;
    ++r.initializations;
  }
}

void DramDevices::LpddrCommand(unsigned ch) {
  const uint32_t base = kStride * ch;
  const uint32_t word = uint32_t(mc_.Peek(base + kLpddrCommand, 4));
  // Set before the command is carried out, since LpddrMrw raises the count for a calibration. At
  // least one poll is needed to clear the busy bit.
  lpddrBusyLeft_[ch] = std::max(1u, settings.lpddrBusyReads);
  // The word packs the register number, data, rank and operation from the low byte up. 0x8006FF0A
  // is busy, operation 1, rank 2, and writes 0xFF to register 10.
  const unsigned op = (word >> 18) & 3, rank = (word >> 16) & 3;
  const uint8_t mr = uint8_t(word), data = uint8_t(word >> 8);
  if (op == 1 || op == 3) {
    holdAtMrw[ch].push_back(uint32_t(mc_.Peek(base + kLpddrHold, 4) >> 15) & 1);
    LpddrMrw(ch, rank, mr, data);
  } else if (op == 0) {
    mc_.Poke(base + kLpddrResult, 4, LpddrMrrResult(ch, rank, mr));
    if (ranks[ch][rank].present) Record(ch, rank, "MRR", mr, 0, 0x1FF);
  } else if (ranks[ch][rank].present) {
    Record(ch, rank, "RAW", 0, word, 0x1FF);
  }
}

void DramDevices::LpddrMrw(unsigned ch, unsigned rank, uint8_t mr, uint8_t data) {
  DramRank& r = ranks[ch][rank];
  if (!r.present || settings.type != DramKind::Lpddr3) return;
  const uint64_t now = machine_.Clock().NowPs();
  Record(ch, rank, "MRW", mr, data, 0x1FF);
  // The LPDDR3 reset command takes the part the reset pin plays for the other kinds: it wipes the
  // registers and restarts the power-up rules.
  if (mr == 63 && data == 0xFC) {
    r.lpddrMr.fill(0);
    r.mr.fill(0);
    if (onModeRegister) onModeRegister(ch, rank);
    r.initialized = r.broken = r.zqDone = false;
    r.mrOrder.clear();
    r.lpddrResetDone = true;
    r.lpddrResetAtPs = now;
    r.caTraining = 0;
    // Checked after the flags are cleared, since clearing them later would erase the violation. A
    // reset sent too early leaves the rank broken until another reset command.
    if (!ckeHigh_ || now - ckeAtPs_ < settings.lpddrCkeToResetPs) {
      Violation(ch, rank, "reset command too soon after clock enable");
    }
    return;
  }
  if (!r.lpddrResetDone || now - r.lpddrResetAtPs < settings.lpddrResetBusyPs) {
    return Violation(ch, rank, "mode-register write before the device reset finished");
  }
  r.lpddrMr[mr] = data;
  // caTraining holds the number of the register that opened command-address training, 41 or 48,
  // and 0 once register 42 has ended it.
  if ((mr == 41 && data == 0xA4) || (mr == 48 && data == 0xC0)) r.caTraining = mr;
  if (mr == 42 && data == 0xA8) r.caTraining = 0;
  if (mr == 3 && onDriverStrength) onDriverStrength(ch, rank, data & 0xF);
  if (mr == 10) {
    r.zqKind = data;
    if (data == 0xFF) r.zqDone = true;
    // The controller keeps the command busy for the calibration time.
    const uint64_t readsForZq = kLpddrZqBusyPs / machine_.costs.mmioPs + 1;
    lpddrBusyLeft_[ch] = std::max<unsigned>(lpddrBusyLeft_[ch], unsigned(readsForZq));
    return;
  }
  if (mr == 1 || mr == 2 || mr == 3 || mr == 11) {
    // Register 11 is stored in slot 7, where DimmTerminationKnobs looks for the LPDDR3 data
    // termination.
    if (mr == 11)
      r.mr[7] = data;
    else
      r.mr[mr] = data;
    if (onModeRegister) onModeRegister(ch, rank);
    if (!r.zqDone) return Violation(ch, rank, "mode register before ZQ initial calibration");
    // Unlike DDR3 and DDR4, the order is free and repeats are harmless. Registers 1, 2 and 3 must
    // each have been written once after calibration; register 11 is noted but not required.
    if (std::find(r.mrOrder.begin(), r.mrOrder.end(), mr) == r.mrOrder.end())
      r.mrOrder.push_back(mr);
    const bool all = std::count_if(r.mrOrder.begin(), r.mrOrder.end(),
                                   [](unsigned m) { return m == 1 || m == 2 || m == 3; }) == 3;
    if (all && !r.initialized && !r.broken) {
      r.initialized = true;
      ++r.initializations;
    }
  }
}

// Registers 0 and 5 come from the settings, the others read back what was last written. An absent
// rank reads 0.
uint32_t DramDevices::LpddrMrrResult(unsigned ch, unsigned rank, uint8_t mr) {
  const DramRank& r = ranks[ch][rank];
  if (!r.present) return 0;
  uint32_t result = 0;
  for (unsigned b = 0; b < 4; ++b) {
    uint8_t device = mr == 0   ? settings.lpddrMr0[ch][rank][b]
                     : mr == 5 ? settings.lpddrMr5
                               : r.lpddrMr[mr];
    uint8_t pins = 0;
    for (unsigned j = 0; j < 8; ++j) {
      // Data bits appear on the pins as the board wires them: with swizzle entry 0 equal to 3, a
      // device value of 0x01 is read as 0x08. Device b fills byte b of the result.
      if ((device >> j) & 1) pins |= uint8_t(1u << (settings.swizzle[ch][b][j] & 7));
    }
    result |= uint32_t(pins) << (8 * b);
  }
  return result;
}

}  // namespace sim
