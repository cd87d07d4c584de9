/*
 * Answers memory-controller writes with the levels a DRAM rank would sample. AfterWrite copies
 * broadcast clock delays to the channels, gathers each channel's sequencer entries and, on a start
 * write with the right pulse control, calls Pulse for the channels whose pattern bits are set.
 * Pulse picks the rank in training, checks each lane's delays against its eye windows and pokes
 * the result into the lane's register. Delays, training mode and sequencer list must be in place
 * before the start write, as they are read at that moment.
 */
#include "sim/devices/lpddr_ca_feedback.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr uint32_t kStride = 0x400;
constexpr uint32_t kStart = 0x4800;
constexpr uint32_t kPulseControl = 0x4D98;
constexpr uint32_t kControl = 0x48A8;
constexpr uint32_t kListControl = 0x41C0;
constexpr uint32_t kListEntry = 0x41C8;
constexpr uint32_t kControlWordA = 0x41A4;
constexpr uint32_t kPatternBits = (1u << 11) | (1u << 12);
constexpr unsigned kCaLanes = 8;
constexpr uint32_t kClockBroadcast = 0x390C;

uint32_t Field7(uint32_t image, unsigned i) {
  return (image >> (7 * i)) & 0x7F;
}
bool Covers(uint64_t offset, unsigned width, uint64_t byte) {
  return offset <= byte && byte < offset + width;
}
// Distance of a delay difference from a window's centre, modulo 128.
bool Inside(const CaWindow& w, int difference) {
  // Shifts the difference by whole turns of 128 to the copy nearest the centre: with centre 10, a
  // difference of 130 becomes 2, at distance 8. The 1e-9 below keeps a value right on the edge
  // inside.
  const double d = difference - 128.0 * std::round((difference - w.centre) / 128.0);
  return std::fabs(d - w.centre) <= w.half + 1e-9;
}

}  // namespace

LpddrCaFeedback::LpddrCaFeedback(MemoryControllerWindow& mc, DdrIo& io, DramEyes& eyes,
                                 DramDevices& dram, const LpddrCaBoardMaps& maps)
    : mc_(mc), io_(io), eyes_(eyes), dram_(dram), maps_(maps) {
  mc_.Attach(*this);
}

uint32_t LpddrCaFeedback::Reg(uint32_t offset, unsigned ch) const {
  return static_cast<uint32_t>(mc_.Peek(offset + 0x100 * ch, 4));
}

uint8_t LpddrCaFeedback::MapByte(unsigned ch, unsigned i) const {
  const size_t at = 12 * ch + i;
  // A map too short for the channel reads as 0, which puts its lanes in clock sub-field 0 and CA
  // half B.
  return at < maps_.laneGroupMaps.size() ? maps_.laneGroupMaps[at] : 0;
}

void LpddrCaFeedback::AfterWrite(uint64_t offset, unsigned width) {
  if (offset == kClockBroadcast && width == 4) {
    ++clockBroadcasts;
    const uint64_t value = mc_.Peek(kClockBroadcast, 4);
    for (unsigned ch = 0; ch < kSimChannels; ++ch) mc_.Poke(0x180C + 0x100 * ch, 4, value);
  }
  for (unsigned ch = 0; ch < kSimChannels; ++ch) {
    const uint32_t base = kStride * ch;
    if (offset == base + kListControl && (mc_.Peek(offset, 4) & 0x10) != 0) sequence_[ch].clear();
    // Entries are kept in write order and only from full 8-byte writes; a list control write with
    // bit 4 set empties the list first.
    if (offset == base + kListEntry && width == 8) sequence_[ch].push_back(mc_.Peek(offset, 8));
  }
  // A wider write that includes byte 0x4800 counts too; the start bit is then read back from the
  // window.
  if (!Covers(offset, width, kStart) || (mc_.Peek(kStart, 1) & 1) == 0) return;
  if (mc_.Peek(kPulseControl, 4) != 2) return;
  for (unsigned ch = 0; ch < kSimChannels; ++ch) {
    const uint32_t control = static_cast<uint32_t>(mc_.Peek(kControl + 8 * ch, 4));
    if ((control & kPatternBits) == kPatternBits) Pulse(ch);
  }
}

int LpddrCaFeedback::DiscoveryPhase(unsigned ch, unsigned r) const {
  for (uint64_t entry : sequence_[ch]) {
    const uint32_t low = static_cast<uint32_t>(entry), high = static_cast<uint32_t>(entry >> 32);
    if (((high >> r) & 1) != 0) continue;  // chip select is active low
    const uint32_t address = low & 0x1FFFF, bank = (low >> 24) & 7, command = (high >> 8) & 7;
    // Packs the rising-edge CA word: command bits reversed into bits 0-2, address bits 11-13 into
    // 3-5, address bit 10 into 6, bank into 7-9. Command 4 with address 0x2000 gives 0x21, the
    // pair (0, 5), so phase 0.
    const uint32_t rising = ((command >> 2) & 1) | ((command >> 1) & 1) << 1 |
                            (command & 1) << 2 | ((address >> 11) & 7) << 3 |
                            ((address >> 10) & 1) << 6 | bank << 7;
    const uint32_t falling = address & 0x3FF;
    for (unsigned i = 0; i < 4; ++i) {
      const uint32_t pair = (1u << i) | (1u << (i + 5));
      // The other edge must be all zero, so an entry that drives both edges matches no phase.
      // Falling 0x108 with rising 0 is pair 3, phase 7.
      if (rising == pair && falling == 0) return static_cast<int>(2 * i);
      if (falling == pair && rising == 0) return static_cast<int>(2 * i + 1);
    }
  }
  // No entry for this rank drives a lone pair; Pulse then returns 0 on the discovery lanes.
  return -1;
}

bool LpddrCaFeedback::SamplesCorrectly(unsigned ch, unsigned r, unsigned lane) {
  const unsigned h = ((MapByte(ch, 1) >> lane) & 1) != 0 ? 1 : 0;
  const bool halfA = ((MapByte(ch, 4) >> lane) & 1) != 0;
  const int clock = static_cast<int>(Field7(Reg(0x180C, ch), h));
  const int control = static_cast<int>(Field7(Reg(0x1C18, ch), r));
  const int commands[2] = {
      static_cast<int>(Field7(Reg(0x1A08, ch), halfA ? 0 : 1)),
      static_cast<int>(halfA ? Field7(Reg(0x1208, ch), 0) : Field7(Reg(0x1408, ch), 1))};
  const CaTrainingEye& eye = eyes_.Rank(ch, r).ca[h];
  // Only differences from the clock count, so moving clock, control and command delays together
  // changes nothing.
  if (!Inside(eye.control, control - clock)) return false;
  for (int c : commands) {
    if (!Inside(eye.command, c - clock)) return false;
  }
  return true;
}

void LpddrCaFeedback::Pulse(unsigned ch) {
  ++pulses;
  int rank = -1;
  for (unsigned r = 0; r < kSimRanks; ++r) {
    const DramRank& d = dram_.Rank(ch, r);
    // With several ranks in training the highest-numbered one answers; with none, lanes in
    // feedback mode are set to 0.
    if (d.present && d.caTraining != 0) rank = static_cast<int>(r);
  }
  const uint8_t mode = rank >= 0 ? dram_.Rank(ch, rank).caTraining : 0;
  const bool complement = (mc_.Peek(kControlWordA + kStride * ch, 4) & (1u << 22)) != 0;
  const int phase = mode == 48 ? DiscoveryPhase(ch, static_cast<unsigned>(rank)) : -1;
  for (unsigned b = 0; b < kCaLanes; ++b) {
    // Lanes outside feedback mode are skipped and keep their register contents.
    if ((io_.LaneReg(ch, b, 0x70) & 0x60) != 0x60 || (io_.LaneReg(ch, b, 0x80) & 0x8) == 0) continue;
    const size_t mapAt = 8 * ch + b;
    const uint8_t entry = mapAt < maps_.byteLaneMaps.size() ? maps_.byteLaneMaps[mapAt] : b;
    uint8_t value = 0;
    const bool silent = maps_.deviceWidth[ch] == 32 && (entry & 2) != 0;
    if (rank >= 0 && !silent) {
      const bool good = SamplesCorrectly(ch, static_cast<unsigned>(rank), b);
      if (mode == 41) {
        const uint8_t expected = complement ? 0xF0 : 0x0F;
        // Clearing the lowest set bit turns 0x0F into 0x0E and 0xF0 into 0xE0.
        value = good ? expected : static_cast<uint8_t>(expected & (expected - 1));
      } else if (mode == 48 && good && phase >= 0) {
        // Entry 5 selects swizzle byte 2; if that maps the phase to DQ 6, the lane returns 0x40.
        value = static_cast<uint8_t>(
            1u << (dram_.settings.swizzle[ch][(entry / 2) & 3][static_cast<unsigned>(phase)] & 7));
      }
    }
    const uint32_t at = DdrIo::LaneAddress(ch, b, 0x60);
    mc_.Poke(at, 4, (mc_.Peek(at, 4) & ~0xFFull) | value);
  }
}

}  // namespace sim
