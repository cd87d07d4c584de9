/*
 * Translates the raw register contents of a memory I/O block into the timing, voltage and
 * electrical settings that a memory model can evaluate. Writes pass through AfterWrite, which
 * spreads broadcasts to the lanes, tracks strobe and clock movements and starts the reset and
 * generator countdowns; reads through OnRead let those countdowns expire. Settings and Command
 * compute their results from the current registers on demand. The clock field has only seven bits,
 * so the class also keeps a history of its moves to tell a wrap from a step back, and this history
 * depends on strobe changes being noted before the clock change that follows them.
 */
#include "sim/devices/ddr_io.h"

namespace sim {

namespace {

// The channel broadcast area holds one lane block per channel, one after the other.
constexpr uint32_t kBroadcastSpan = 2 * DdrIo::kLaneBlockBytes;
// Per-bit nibbles are centred on 8, so this value means no shift for any bit.
constexpr uint32_t kPerBitNeutral = 0x88888888;
constexpr uint32_t kPerBitRegs[3] = {0x10, 0x30, 0x50};

// The width must stay below 32, because the mask is built by shifting a 32-bit one.
uint32_t Field(uint32_t v, unsigned lo, unsigned width) {
  return (v >> lo) & ((1u << width) - 1u);
}
// Two's complement: a six-bit field of 0x3F reads as -1, and 0x20 reads as -32.
int Signed(uint32_t v, unsigned lo, unsigned width) {
  const int f = static_cast<int>(Field(v, lo, width));
  return f >= (1 << (width - 1)) ? f - (1 << width) : f;
}
int Nibble(uint32_t v, unsigned k) {
  return static_cast<int>(Field(v, 4 * k, 4));
}
bool Covers(uint64_t offset, unsigned width, uint64_t byte) {
  return offset <= byte && byte < offset + width;
}

// Generator fields by ready-bit index: sel 0, sel 1 (and 3), sel 2.
struct GeneratorLayout {
  unsigned fieldLow;
  unsigned enableBit;
  unsigned readyBit;
};
constexpr GeneratorLayout kGeneratorFields[3] = {{14, 23, 30}, {7, 22, 31}, {0, 21, 29}};
constexpr uint32_t kReadyMask = (1u << 29) | (1u << 30) | (1u << 31);

}  // namespace

DdrIo::DdrIo(MemoryControllerWindow& window, const DdrIoSettings& s, DramKind k)
    : settings(s), kind(k), window_(window) {
  for (unsigned ch = 0; ch < kSimChannels; ++ch) {
    for (unsigned b = 0; b < kSimLanes; ++b) {
      // Left at zero, each nibble would count as a shift of -8 instead of none.
      for (uint32_t reg : kPerBitRegs) {
        for (unsigned r = 0; r < kSimRanks; ++r) {
          window_.Poke(LaneAddress(ch, b, reg + 4 * r), 4, kPerBitNeutral);
        }
      }
    }
  }
  window_.Poke(kGenerator, 4, kReadyMask);
  generatorLast_ = kReadyMask;
  for (unsigned ch = 0; ch < kSimChannels; ++ch) {
    // Marking the clocks unseen makes the first value a starting point instead of a move. The
    // strobes are seeded from the registers for the same reason.
    for (unsigned f = 0; f < kSimRanks; ++f) clockSeen_[ch][f] = kClockNotSeen;
    for (unsigned b = 0; b < kSimLanes; ++b) {
      for (unsigned r = 0; r < kSimRanks; ++r) {
        strobeSeen_[ch][r][b] = static_cast<int>(Field(LaneReg(ch, b, 0x20 + 4 * r), 9, 9));
      }
    }
  }
}

uint32_t DdrIo::LaneReg(unsigned ch, unsigned lane, uint32_t reg) const {
  return static_cast<uint32_t>(window_.Peek(LaneAddress(ch, lane, reg), 4));
}

int DdrIo::GeneratorField(unsigned sel) const {
  const unsigned index = sel == 0 ? 0 : (sel == 2 ? 2 : 1);
  return Signed(static_cast<uint32_t>(window_.Peek(kGenerator, 4)),
                kGeneratorFields[index].fieldLow, 7);
}

// Although const, this can bring the clock history up to date through DataClock. Without offsets
// the lane's 0x7C register counts as zero, which leaves the per-rank and per-bit fields alone.
LaneSettings DdrIo::Settings(unsigned ch, unsigned r, unsigned lane, bool withOffsets) const {
  const uint32_t rx = LaneReg(ch, lane, 0x00 + 4 * r);
  const uint32_t tx = LaneReg(ch, lane, 0x20 + 4 * r);
  const uint32_t off = withOffsets ? LaneReg(ch, lane, 0x7C) : 0;
  const uint32_t readBits = LaneReg(ch, lane, 0x10 + 4 * r);
  const uint32_t writeBits = LaneReg(ch, lane, 0x30 + 4 * r);
  const uint32_t refBits = LaneReg(ch, lane, 0x50 + 4 * r);
  LaneSettings s;
  // The offset counts in steps of four, so -2 moves the receive enable by -8.
  s.receiveEnable = static_cast<int>(Field(rx, 0, 9)) + 4 * Signed(off, 0, 6);
  const uint32_t rtl = static_cast<uint32_t>(window_.Peek(kRoundTripLatency + 0x400 * ch, 4));
  const uint32_t iol = static_cast<uint32_t>(window_.Peek(kIoLatency + 0x400 * ch, 4));
  s.roundTrip = static_cast<int>(Field(rtl, 8 * r, 8));
  s.ioLatency = static_cast<int>(Field(iol, 4 * r, 4));
  // The DRAM times its data from its clock, followed through the field's wraps.
  s.clock = DataClock(ch, r, lane);
  // The seeded receive-enable targets are the arrivals at the command rate the
  // controller trains with (3N on DDR3 and DDR4, 1N on LPDDR3); each clock the rate adds
  // or takes off from there moves the data by that clock. 1N (field 0, or 3 in the 1N
  // mode) adds no clock, 2N one, 3N two.
  const int rate =
      static_cast<int>(Field(static_cast<uint32_t>(window_.Peek(0x401C + 0x400 * ch, 4)), 2, 2)) % 3;
  // Field 2 gives 0 on DDR3 and DDR4, and field 0 gives -2 there; on LPDDR3 field 0 gives 0.
  s.commandRateClocks = rate - (kind == DramKind::Lpddr3 ? 0 : 2);
  const uint32_t fifo = LaneReg(ch, lane, 0x6C);
  s.fifoFirst = Signed(fifo, 14, 4);
  s.fifoSecond = static_cast<int>(Field(fifo, 18, 3));
  const int strobe[2] = {static_cast<int>(Field(rx, 9, 6)), static_cast<int>(Field(rx, 20, 6))};
  // One step of the rank's reference field is worth two steps of the lane offset.
  const int readRef = 2 * Signed(rx, 26, 6) + Signed(off, 24, 7);
  const int dq = static_cast<int>(Field(tx, 0, 9)) + Signed(off, 12, 6);
  const int dqs = static_cast<int>(Field(tx, 9, 9)) + Signed(off, 18, 6);
  const uint32_t cycleFields = static_cast<uint32_t>(window_.Peek(0x4278 + 0x400 * ch, 4));
  // A cycle is 128 steps. With cycle field 1, dqs 200 and clock 64 the position is 328, and with
  // clock 96 it is 296. The followed clock is used because the raw field would make the position
  // jump by a whole cycle when it wraps.
  s.writePosition = 128 * static_cast<int>(Field(cycleFields, 2 * r, 2)) + dqs - (s.clock - 64);
  const int writeRef = kind == DramKind::Ddr4 ? dramVrefDq[ch][r][lane] : GeneratorField(ch);
  // The eyes' reference centres follow what the DRAMs terminate the lines with.
  if (kind == DramKind::Ddr4 && swingEyes != nullptr && ch < kSimChannels) {
    // The terminations of all ranks on the channel are passed on, not just those of rank r.
    ChannelTerminations t;
    for (unsigned q = 0; q < kSimRanks; ++q) {
      for (unsigned i = 0; i < kDimmTerminationKnobs; ++i) t.knobs[q][i] = dimmTermination[ch][q][i];
      t.driver[q] = dramDriver[ch][q];
    }
    swingEyes->FollowTerminations(ch, t);
  }
  for (unsigned k = 0; k < kSimBits; ++k) {
    // Even bits use the first strobe and odd bits the second. A nibble of 10 makes readT 2 smaller
    // here, but makes writeT 2 larger below.
    s.readT[k] = strobe[k & 1] + Signed(off, 6, 6) - (Nibble(readBits, k) - 8);
    // Without a trip table the neutral 8 cancels a neutral reference nibble, leaving readRef
    // unchanged.
    const int trip = receiverTrip != nullptr && ch < kSimChannels && lane < kSimLanes
                         ? (*receiverTrip)[ch][lane][k]
                         : 8;
    s.readV[k] = readRef + Nibble(refBits, k) - trip;
    // Measured from the strobe: moving dq and dqs together leaves writeT as it was and shows up
    // only in writePosition.
    s.writeT[k] = dq + Nibble(writeBits, k) - 8 - dqs;
    s.writeV[k] = writeRef;
  }
  const uint32_t comp = LaneReg(ch, lane, 0x68);
  // Comp offsets are signed moves away from the shared code.
  s.electrical[KnobDriveUp] = Signed(comp, 0, 6);
  s.electrical[KnobDriveDown] = Signed(comp, 6, 6);
  s.electrical[KnobOdtUp] = Signed(comp, 12, 5);
  s.electrical[KnobOdtDown] = Signed(comp, 17, 5);
  s.electrical[KnobCompThird] = Signed(comp, 22, 5);
  // With the lane's slew control off (0x70 bit 31) the offset does not act.
  const bool slewOff = (LaneReg(ch, lane, 0x70) & (1u << 31)) != 0;
  s.electrical[KnobSlew] = slewOff ? kKnobSlewOff : Signed(comp, 27, 5);
  s.electrical[KnobRxEqA] = static_cast<int>(Field(LaneReg(ch, lane, 0x6C), 10, 4));
  s.electrical[KnobRxEqB] = static_cast<int>(Field(LaneReg(ch, lane, 0x70), 26, 3));
  s.electrical[KnobRxRankEq] = static_cast<int>(Field(rx, 15, 5));
  s.electrical[KnobTxRankEq] = static_cast<int>(Field(tx, 20, 6));
  s.electrical[KnobDramDriver] = dramDriver[ch][r];
  for (unsigned i = 0; i < kDimmTerminationKnobs; ++i) s.electrical[KnobDimmRttWr + i] = dimmTermination[ch][r][i];
  return s;
}

// Gives the raw field, 0 to 127. On LPDDR3 the lane's clock half picks the field and the rank
// plays no part.
int DdrIo::LaneClock(unsigned ch, unsigned r, unsigned lane) const {
  const unsigned field = kind == DramKind::Lpddr3 ? lpddrClockHalf[ch][lane] : r;
  return static_cast<int>(Field(static_cast<uint32_t>(window_.Peek(0x180C + 0x100 * ch, 4)),
                                7 * field, 7));
}

int DdrIo::DataClock(unsigned ch, unsigned r, unsigned lane) const {
  const int field = LaneClock(ch, r, lane);
  // The history arrays cover only the simulated channels, lanes and ranks, so anything beyond them
  // gets the raw field.
  if (ch >= kSimChannels || lane >= kSimLanes) return field;
  const unsigned f = kind == DramKind::Lpddr3 ? lpddrClockHalf[ch][lane] : r;
  if (f >= kSimRanks) return field;
  // A field changed without a write through the window (the all-channel copy).
  if (clockSeen_[ch][f] != field) {
    // The order matters: AdoptRemembered compares against the field value that FollowClock has
    // just recorded.
    FollowClock(ch);
    AdoptRemembered(ch);
  }
  return clockFollowed_[ch][f];
}

// Keeps the size of each strobe change and the write count at which it happened, which FollowClock
// later uses as evidence. Rewriting the same delay is no move and leaves an earlier one in place.
void DdrIo::NoteStrobeDelays(unsigned ch, unsigned lane) {
  for (unsigned r = 0; r < kSimRanks; ++r) {
    const int dqs = static_cast<int>(Field(LaneReg(ch, lane, 0x20 + 4 * r), 9, 9));
    if (dqs != strobeSeen_[ch][r][lane]) {
      strobeMove_[ch][r][lane] = dqs - strobeSeen_[ch][r][lane];
      strobeMoveAt_[ch][r][lane] = writes_;
      strobeSeen_[ch][r][lane] = dqs;
    }
  }
}

// Decides for each changed field whether the clock travelled with the data or was swept alone.
// clockFollowed_ may leave the range 0 to 127, while clockSeen_ holds the raw field; clockBase_
// remembers where the last move with the data ended.
void DdrIo::FollowClock(unsigned ch) const {
  const uint32_t fields = static_cast<uint32_t>(window_.Peek(0x180C + 0x100 * ch, 4));
  for (unsigned f = 0; f < kSimRanks; ++f) {
    const int field = static_cast<int>(Field(fields, 7 * f, 7));
    if (field == clockSeen_[ch][f]) continue;
    if (clockSeen_[ch][f] == kClockNotSeen) {
      // The first value the clock is seen with is the clock.
      clockSeen_[ch][f] = clockFollowed_[ch][f] = clockBase_[ch][f] = field;
      continue;
    }
    // The change modulo 128 fits two real moves, d and d - 128. From 120 to 4, d is 12 and a
    // strobe move of +12 votes for it; from 4 to 120, d is 116 and a strobe move of -12 votes for
    // d - 128.
    const int d = (field - clockSeen_[ch][f] + 128) % 128;
    // The lanes this field clocks: rank f's, or on LPDDR3 the half's (any rank).
    int votes[2] = {};
    for (unsigned b = 0; b < kSimLanes; ++b) {
      for (unsigned r = 0; r < kSimRanks; ++r) {
        const bool clocked = kind == DramKind::Lpddr3 ? lpddrClockHalf[ch][b] == f : r == f;
        if (!clocked) continue;
        int& move = strobeMove_[ch][r][b];
        // Only a move just before this write: the controller writes the clock right
        // after the data delays it moves with it.
        if (writes_ - strobeMoveAt_[ch][r][b] <= kWithClockWrites) {
          if (move == d) ++votes[0];
          if (move == d - 128) ++votes[1];
        }
        // Cleared even when it did not vote, so that one strobe move cannot support a later clock
        // change as well.
        move = 0;
      }
    }
    // A tie, including no votes at all, is treated as a sweep.
    if (votes[0] != votes[1]) {
      // Moved with the data: the clock the controller means moves with it.
      const int step = votes[0] > votes[1] ? d : d - 128;
      clockFollowed_[ch][f] += step;
      clockBase_[ch][f] += step;
    } else {
      // Set on its own (a sweep of the clock against data that stays): the reading
      // within half a clock of where the data-following moves left the clock.
      const int base = clockBase_[ch][f];
      // Rounds to the nearest wrap, at most 64 below or 63 above the base. With base 130, field 5
      // gives k = 1 and a reading of 133, while field 100 gives k = 0. The added 128 * 64 keeps
      // the dividend positive for ordinary readings, since integer division rounds towards zero.
      // The base stays put so that a long sweep cannot drag it along.
      const int k = (base - field + 63 + 128 * 64) / 128 - 64;
      clockFollowed_[ch][f] = field + 128 * k;
    }
    clockSeen_[ch][f] = field;
  }
}

// A clock not yet seen stays invalid. The strobes of all ranks and lanes go with each reading,
// because AdoptRemembered needs them to recognise the same state.
DdrIo::ClockReadings DdrIo::Readings() const {
  ClockReadings out{};
  for (unsigned ch = 0; ch < kSimChannels; ++ch) {
    for (unsigned f = 0; f < kSimRanks; ++f) {
      ClockReading& c = out[ch][f];
      if (clockSeen_[ch][f] == kClockNotSeen) continue;
      c.valid = true;
      c.field = clockSeen_[ch][f];
      c.reading = clockFollowed_[ch][f];
      for (unsigned r = 0; r < kSimRanks; ++r) {
        for (unsigned b = 0; b < kSimLanes; ++b) c.strobes[r][b] = static_cast<uint16_t>(strobeSeen_[ch][r][b]);
      }
    }
  }
  return out;
}

// The field alone cannot tell how many times the clock has wrapped. A remembered reading is
// therefore taken over only when the field and every strobe delay of the channel match it; one
// differing lane is enough to keep the followed value.
void DdrIo::AdoptRemembered(unsigned ch) const {
  for (unsigned f = 0; f < kSimRanks; ++f) {
    const ClockReading& c = remembered_[ch][f];
    if (!c.valid || clockSeen_[ch][f] != c.field || clockFollowed_[ch][f] == c.reading) continue;
    bool same = true;
    for (unsigned r = 0; r < kSimRanks && same; ++r) {
      for (unsigned b = 0; b < kSimLanes && same; ++b) same = strobeSeen_[ch][r][b] == c.strobes[r][b];
    }
    if (same) clockFollowed_[ch][f] = clockBase_[ch][f] = c.reading;
  }
}

CommandSettings DdrIo::Command(unsigned ch, unsigned r) const {
  auto reg = [&](uint32_t offset) {
    return static_cast<uint32_t>(window_.Peek(offset + 0x100 * ch, 4));
  };
  // The command groups are compared with the raw field, not with the followed clock that Settings
  // uses.
  const int clock = static_cast<int>(Field(reg(0x180C), 7 * r, 7));
  CommandSettings c;
  c.groupMinusClock = {static_cast<int>(Field(reg(0x1408), 0, 7)) - clock,
                       static_cast<int>(Field(reg(0x1208), 0, 7)) - clock,
                       static_cast<int>(Field(reg(0x1A08), 0, 7)) - clock,
                       static_cast<int>(Field(reg(0x1C18), 7 * r, 7)) - clock};
  // On DDR4 the write reference comes from the DRAMs, so Settings does not use the generator's
  // middle field there and channel 1 takes its command reference from it.
  c.vref = GeneratorField(kind == DramKind::Ddr4 && ch == 1 ? 3 : 2);
  const uint32_t codes = static_cast<uint32_t>(window_.Peek(0x3A08, 4));
  const uint32_t offsets = reg(0x1404);
  // The code in 0x3A08 is shared by both channels; the signed offset is the channel's own.
  c.electrical[KnobCmdDrive] = static_cast<int>(Field(codes, 12, 6)) + Signed(offsets, 9, 4);
  c.electrical[KnobCmdSlew] = static_cast<int>(Field(codes, 0, 6)) + Signed(offsets, 0, 5);
  c.electrical[KnobCmdGroupMode] = static_cast<int>(Field(reg(0x140C), 13, 2));
  return c;
}

void DdrIo::CopyToLanes(uint64_t offset, unsigned width) {
  // The value is taken from the window after the write, so a narrow write copies just its own
  // bytes.
  const uint64_t value = window_.Peek(offset, width);
  if (offset >= kAllChannels && offset < kAllChannels + kLaneBlockBytes) {
    const uint32_t reg = static_cast<uint32_t>(offset - kAllChannels);
    for (unsigned ch = 0; ch < kSimChannels; ++ch) {
      for (unsigned b = 0; b < kSimLanes; ++b) window_.Poke(LaneAddress(ch, b, reg), width, value);
    }
    return;
  }
  // The block number is the channel: an offset of kLaneBlockBytes + 0x20 into the area means
  // register 0x20 of channel 1.
  const unsigned ch = static_cast<unsigned>((offset - kChannelBroadcast) / kLaneBlockBytes);
  const uint32_t reg = static_cast<uint32_t>((offset - kChannelBroadcast) % kLaneBlockBytes);
  for (unsigned b = 0; b < kSimLanes; ++b) window_.Poke(LaneAddress(ch, b, reg), width, value);
}

// The generator also answers at its offset in both broadcast areas. GeneratorWritten then examines
// kGenerator itself, whichever address was used.
bool DdrIo::TouchesGenerator(uint64_t offset, unsigned width) const {
  for (uint64_t at : {uint64_t{kGenerator}, uint64_t{kChannelBroadcast + kGenerator},
                      uint64_t{kAllChannels + kGenerator}}) {
    if (offset < at + 4 && at < offset + width) return true;
  }
  return false;
}

void DdrIo::GeneratorWritten() {
  uint32_t now = static_cast<uint32_t>(window_.Peek(kGenerator, 4));
  for (unsigned i = 0; i < 3; ++i) {
    const GeneratorLayout& g = kGeneratorFields[i];
    // A generator has to settle only when its value changes while it is enabled; rewriting the
    // same value keeps it ready.
    const bool changed = Field(now, g.fieldLow, 7) != Field(generatorLast_, g.fieldLow, 7);
    if (!changed || ((now >> g.enableBit) & 1) == 0) continue;
    if (settings.vrefNeverReady || settings.vrefReadyReads > 0) {
      notReady_[i] = true;
      readyReadsLeft_[i] = settings.vrefReadyReads;
    }
  }
  // The ready bits belong to the model, so whatever software wrote to them is replaced.
  now &= ~kReadyMask;
  for (unsigned i = 0; i < 3; ++i) {
    if (!notReady_[i]) now |= 1u << kGeneratorFields[i].readyBit;
  }
  window_.Poke(kGenerator, 4, now);
  generatorLast_ = now;
}

void DdrIo::AfterWrite(uint64_t offset, unsigned width) {
  // Counted before anything is noted, because FollowClock measures the age of a strobe move in
  // writes.
  ++writes_;
  bool timingWritten = false;
  if ((offset >= kChannelBroadcast && offset < kChannelBroadcast + kBroadcastSpan) ||
      (offset >= kAllChannels && offset < kAllChannels + kLaneBlockBytes)) {
    CopyToLanes(offset, width);
    for (unsigned ch = 0; ch < kSimChannels; ++ch) {
      for (unsigned b = 0; b < kSimLanes; ++b) NoteStrobeDelays(ch, b);
    }
    timingWritten = true;
  } else if (offset < LaneAddress(0, kSimLanes, 0)) {
    const uint32_t reg = static_cast<uint32_t>(offset % kLaneBlockBytes);
    // Matches any access that touches 0x20-0x2F, the per-rank registers holding the strobe delays.
    if (reg + width > 0x20 && reg < 0x30) {
      // Lane blocks alternate between the channels, so block 5 is lane 2 of channel 1.
      const unsigned block = static_cast<unsigned>(offset / kLaneBlockBytes);
      NoteStrobeDelays(block % 2, block / 2);
      timingWritten = true;
    }
  }
  for (unsigned ch = 0; ch < kSimChannels; ++ch) {
    if (Covers(offset, width, 0x180C + 0x100 * ch) || Covers(offset, width, 0x180F + 0x100 * ch)) {
      FollowClock(ch);
      timingWritten = true;
    }
  }
  if (timingWritten) {
    // Runs after all strobe and clock updates, so the comparison sees the complete new state.
    for (unsigned ch = 0; ch < kSimChannels; ++ch) AdoptRemembered(ch);
  }
  if (TouchesGenerator(offset, width)) GeneratorWritten();
  if (Covers(offset, width, kModeControl + 3)) {
    const uint32_t mode = static_cast<uint32_t>(window_.Peek(kModeControl, 4));
    if (resetBusy_) {
      window_.Poke(kModeControl, 4, mode | kResetBit);  // the I/O owns the bit while busy
    } else if (mode & kResetBit) {
      // Records for each channel whether bit 24 of register 0x80 was clear on all its lanes when
      // the reset began.
      ResetRecord record{};
      for (unsigned ch = 0; ch < kSimChannels; ++ch) {
        record.overrideClear[ch] = true;
        for (unsigned b = 0; b < kSimLanes; ++b) {
          if (LaneReg(ch, b, 0x80) & (1u << 24)) record.overrideClear[ch] = false;
        }
      }
      resets.push_back(record);
      resetBusy_ = true;
      resetReadsLeft_ = settings.resetBusyReads;
      // A busy count of zero ends the reset within the write itself, unless the model is set to
      // stay stuck.
      if (resetReadsLeft_ == 0 && !settings.resetStuck) {
        resetBusy_ = false;
        window_.Poke(kModeControl, 4, mode & ~kResetBit);
      }
    }
  }
}

uint64_t DdrIo::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (offset >= kChannelBroadcast && offset < kChannelBroadcast + kBroadcastSpan) {
    const unsigned ch = static_cast<unsigned>((offset - kChannelBroadcast) / kLaneBlockBytes);
    const uint32_t reg = static_cast<uint32_t>((offset - kChannelBroadcast) % kLaneBlockBytes);
    // Every lane can hold a different value, so lane 0 of the channel answers for the broadcast.
    // The read is logged too.
    stored = window_.Peek(LaneAddress(ch, 0, reg), width);
    broadcastReads.push_back({static_cast<uint32_t>(offset), width, stored});
    return stored;
  }
  if (offset >= kAllChannels && offset < kAllChannels + kLaneBlockBytes) {
    stored = window_.Peek(LaneAddress(0, 0, static_cast<uint32_t>(offset - kAllChannels)), width);
    broadcastReads.push_back({static_cast<uint32_t>(offset), width, stored});
    return stored;
  }
  if (resetBusy_ && Covers(offset, width, kModeControl + 3)) {
    // The read that ends the count still returns the old value: with a count of 3, three reads
    // show the reset bit and the fourth shows it clear.
    if (resetReadsLeft_ > 0) --resetReadsLeft_;
    if (resetReadsLeft_ == 0 && !settings.resetStuck) {
      resetBusy_ = false;
      window_.Poke(kModeControl, 4, window_.Peek(kModeControl, 4) & ~kResetBit);
    }
    return stored;
  }
  if (Covers(offset, width, kGenerator + 3)) {
    for (unsigned i = 0; i < 3; ++i) {
      // Each generator counts down separately. As with the reset, the ready bit becomes visible on
      // the read after the one that ends the count.
      if (!notReady_[i] || settings.vrefNeverReady) continue;
      if (readyReadsLeft_[i] > 0) --readyReadsLeft_[i];
      if (readyReadsLeft_[i] == 0) {
        notReady_[i] = false;
        window_.Poke(kGenerator, 4,
                     window_.Peek(kGenerator, 4) | (1u << kGeneratorFields[i].readyBit));
        generatorLast_ = static_cast<uint32_t>(window_.Peek(kGenerator, 4));
      }
    }
  }
  return stored;
}

}  // namespace sim
