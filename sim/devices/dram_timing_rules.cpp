/*
 * Judges the timings programmed into the simulated memory controller against the limits the DIMMs'
 * SPD images state. The constructor decodes one image per slot into minimums held as femtoseconds
 * plus a floor in clocks, and remembers which slots decoded. Check reads the channel's registers
 * at that moment, converts each limit to clocks at the running clock period and records programmed
 * against required, so its results mean something only after the clock runs and the registers are
 * written. Violations keeps the failed checks, and BoardSpdImage finds a slot's image from the
 * board's policy and callbacks.
 */
#include "sim/devices/dram_timing_rules.h"

#include <cstring>

#include "config_block_guids.h"
#include "sim/board.h"

namespace sim {

namespace {

// Times are whole femtoseconds, so a timebase such as 2.5 ps stays an exact integer.
constexpr uint64_t kFsPerNs = 1'000'000;
constexpr uint64_t kFsPerPs = 1'000;

// SPD byte 2.
constexpr uint8_t kSpdDdr3 = 0x0B;
constexpr uint8_t kSpdDdr4 = 0x0C;
constexpr uint8_t kSpdLpddr3 = 0x0F;           // described in the DDR4 byte layout
constexpr uint8_t kSpdLpddr3OldLayout = 0xF1;  // described in the DDR3 byte layout

// Host-bridge policy block: SMBus address of each slot's EEPROM, index 2 x channel + DIMM.
constexpr size_t kSpdSmbusAddressOffset = 0x1C;

// Keeps a reference to the image, so the vector must outlive the reader. Bytes past the end read
// as 0, which lets the decoders index a short or empty image without length checks.
class SpdBytes {
 public:
  explicit SpdBytes(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint8_t operator[](size_t i) const { return i < bytes_.size() ? bytes_[i] : 0; }
  uint32_t Word(size_t low) const { return (*this)[low] | ((*this)[low + 1] << 8); }
  // Joins a 4-bit high part, taken from a byte two timings share, to its own low byte: nibble 1
  // and low byte 0x18 give 0x118 = 280 units, 35 ns at 125 ps.
  uint32_t Twelve(size_t nibbleByte, bool upperNibble, size_t low) const {
    const uint8_t n = (*this)[nibbleByte];
    return ((upperNibble ? n >> 4 : n & 0x0F) << 8) | (*this)[low];
  }
  int8_t Fine(size_t i) const { return static_cast<int8_t>((*this)[i]); }

 private:
  const std::vector<uint8_t>& bytes_;
};

struct Timebases {
  uint64_t mtbFs;
  int64_t ftbFs;
  // The fine part is signed because SPD rounds the medium count up and corrects downwards: 7 units
  // of 125 ps with fine -42 give 875 - 42 = 833 ps. A negative sum becomes 0 rather than wrapping
  // to a huge unsigned time.
  uint64_t Time(uint32_t mediumUnits, int8_t fineUnits = 0) const {
    const int64_t t = static_cast<int64_t>(mediumUnits * mtbFs) + fineUnits * ftbFs;
    return t < 0 ? 0 : static_cast<uint64_t>(t);
  }
};

TimingLimit Limit(uint64_t fs, uint32_t minClocks = 0) {
  return TimingLimit{fs, minClocks};
}

// Fixed device minimums (where the SPD of the type is silent), in ns or clocks.
constexpr uint64_t kDdr4TrtpFs = 7'500'000;
constexpr uint64_t kDdr4DefaultTwrFs = 15 * kFsPerNs;
constexpr uint64_t kDdr4DefaultTwtrSFs = 2'500'000;
constexpr uint64_t kDdr4DefaultTwtrLFs = 7'500'000;
constexpr uint64_t kLpddr3TrasFs = 42 * kFsPerNs;
constexpr uint64_t kLpddr3TfawFs = 50 * kFsPerNs;
constexpr uint64_t kLpddr3TrrdFs = 10 * kFsPerNs;
constexpr uint64_t kLpddr3TwrFs = 15 * kFsPerNs;
constexpr uint64_t kLpddr3TwtrFs = 7'500'000;
constexpr uint64_t kLpddr3TrtpFs = 7'500'000;
constexpr uint64_t kRefreshIntervalFs = 7'800 * kFsPerNs;  // 0-85 degrees C
constexpr uint64_t kLpddr3RefreshIntervalFs = 3'900 * kFsPerNs;

bool DecodeDdr3Layout(const SpdBytes& s, SpdTimingMinimums& m) {
  // Both bytes are divisors of the timebases below, so an image with either at 0 is refused before
  // the division.
  if (s[11] == 0 || (s[9] & 0x0F) == 0) return false;
  // Medium timebase is byte 10 / byte 11 in ns (1/8 gives 125,000 fs); the fine one is the upper
  // over the lower nibble of byte 9 in ps (0x52 gives 5/2 = 2,500 fs).
  const Timebases tb{s[10] * kFsPerNs / s[11],
                     static_cast<int64_t>((s[9] >> 4) * kFsPerPs / (s[9] & 0x0F))};
  m.tckMinFs = tb.Time(s[12], s.Fine(34));
  m.tAA = Limit(tb.Time(s[16], s.Fine(35)));
  m.tWR = Limit(tb.Time(s[17]));
  m.tRCD = Limit(tb.Time(s[18], s.Fine(36)));
  // DDR3 has no bank groups, so its single value fills both the short and the long limit; tWTR
  // below does the same.
  m.tRRD_S = m.tRRD_L = Limit(tb.Time(s[19]), 4);
  m.tRP = Limit(tb.Time(s[20], s.Fine(37)));
  m.tRAS = Limit(tb.Time(s.Twelve(21, false, 22)));
  m.tRC = Limit(tb.Time(s.Twelve(21, true, 23), s.Fine(38)));
  m.tRFC = Limit(tb.Time(s.Word(24)));
  m.tWTR_S = m.tWTR_L = Limit(tb.Time(s[26]), 4);
  m.tRTP = Limit(tb.Time(s[27]), 4);
  m.tFAW = Limit(tb.Time(s.Twelve(28, false, 29)));
  m.tREFIMaxFs = kRefreshIntervalFs;
  if (m.kind == DramKind::Lpddr3) {
    m.tRPab = Limit(tb.Time(s[39], s.Fine(40)));
    m.tREFIMaxFs = kLpddr3RefreshIntervalFs;
  }
  return true;
}

// The DDR4 byte layout: medium timebase 125 ps, fine timebase 1 ps.
bool DecodeDdr4Layout(const SpdBytes& s, SpdTimingMinimums& m) {
  // The timebases below are fixed, so an image that codes any other timebase is refused instead of
  // being scaled wrongly.
  if ((s[17] & 0x0F) != 0) return false;
  const Timebases tb{125 * kFsPerPs, static_cast<int64_t>(kFsPerPs)};
  m.tckMinFs = tb.Time(s[18], s.Fine(125));
  m.tAA = Limit(tb.Time(s[24], s.Fine(123)));
  // LPDDR3 places its row timings at other bytes than DDR4 and takes the rest from the fixed
  // minimums, so this branch fills everything and returns early.
  if (m.kind == DramKind::Lpddr3) {
    m.tRCD = Limit(tb.Time(s[26], s.Fine(122)));
    m.tRPab = Limit(tb.Time(s[27], s.Fine(121)));
    m.tRP = Limit(tb.Time(s[28], s.Fine(120)));
    m.tRFC = Limit(tb.Time(s.Word(29)));
    m.tRAS = Limit(kLpddr3TrasFs, 3);
    // Needs tRPab decoded above: with a tRPab of 21 ns the row cycle becomes 42 + 21 = 63 ns.
    m.tRC = Limit(kLpddr3TrasFs + m.tRPab.fs);
    m.tFAW = Limit(kLpddr3TfawFs);
    m.tRRD_S = m.tRRD_L = Limit(kLpddr3TrrdFs, 2);
    m.tWR = Limit(kLpddr3TwrFs, 3);
    m.tWTR_S = m.tWTR_L = Limit(kLpddr3TwtrFs, 4);
    m.tRTP = Limit(kLpddr3TrtpFs, 4);
    m.tREFIMaxFs = kLpddr3RefreshIntervalFs;
    return true;
  }
  m.tRCD = Limit(tb.Time(s[25], s.Fine(122)));
  m.tRP = Limit(tb.Time(s[26], s.Fine(121)));
  m.tRAS = Limit(tb.Time(s.Twelve(27, false, 28)));
  m.tRC = Limit(tb.Time(s.Twelve(27, true, 29), s.Fine(120)));
  m.tRFC = Limit(tb.Time(s.Word(30)));
  m.tFAW = Limit(tb.Time(s.Twelve(36, false, 37)));
  m.tRRD_S = Limit(tb.Time(s[38], s.Fine(119)), 4);
  m.tRRD_L = Limit(tb.Time(s[39], s.Fine(118)), 4);
  // Early SPD revisions leave the write-recovery bytes 0: the DDR4 standard values hold.
  const uint64_t twr = tb.Time(s.Twelve(41, false, 42));
  const uint64_t twtrS = tb.Time(s.Twelve(43, false, 44));
  const uint64_t twtrL = tb.Time(s.Twelve(43, true, 45));
  m.tWR = Limit(twr != 0 ? twr : kDdr4DefaultTwrFs);
  m.tWTR_S = Limit(twtrS != 0 ? twtrS : kDdr4DefaultTwtrSFs, 2);
  m.tWTR_L = Limit(twtrL != 0 ? twtrL : kDdr4DefaultTwtrLFs, 4);
  m.tRTP = Limit(kDdr4TrtpFs, 4);
  m.tREFIMaxFs = kRefreshIntervalFs;
  return true;
}

// ---- the controller's timing registers of channel 0; channel 1 is 0x400 higher ----
constexpr uint32_t kChannelStride = 0x400;
constexpr uint32_t kDramTimingA = 0x4000;
constexpr uint32_t kDramTimingB = 0x4004;
constexpr uint32_t kTurnaroundWriteRead = 0x4014;
constexpr uint32_t kLatencyTiming = 0x4070;
constexpr uint32_t kRefreshTiming = 0x423C;

// The shift happens at 64 bits, before the cast. The width must stay below 32, as shifting 1u by
// 32 is undefined.
uint32_t Bits(uint64_t value, unsigned low, unsigned width) {
  return static_cast<uint32_t>(value >> low) & ((1u << width) - 1);
}

// Clocks between a write command and the end of its data burst before the write
// recovery or write-to-read time starts: CWL plus half a burst of 8.
constexpr uint32_t kWriteBurstClocks = 4;
// Average refresh interval tolerance: the count is a whole number of clocks worked
// out from a clock period in whole picoseconds.
constexpr uint64_t kRefreshIntervalTolerancePermille = 1;

// Stops at 0, so a register value smaller than the write latency and burst shows as 0 clocks and
// fails its limit; a wrapped difference would look huge and pass.
uint32_t Minus(uint32_t a, uint32_t b) {
  return a > b ? a - b : 0;
}

}  // namespace

const char* DramKindName(DramKind kind) {
  switch (kind) {
    case DramKind::Ddr4:
      return "DDR4";
    case DramKind::Ddr3:
      return "DDR3";
    case DramKind::Lpddr3:
      return "LPDDR3";
  }
  return "?";
}

// Decodes into a local copy, so `out` is untouched when the type byte is unknown or the layout
// decoder refuses. The kind must be set before the layout decoder runs, because both decoders
// branch on it.
bool DecodeSpdTimingMinimums(const std::vector<uint8_t>& spd, SpdTimingMinimums& out) {
  const SpdBytes s(spd);
  SpdTimingMinimums m;
  switch (s[2]) {
    case kSpdDdr3:
      m.kind = DramKind::Ddr3;
      break;
    case kSpdDdr4:
      m.kind = DramKind::Ddr4;
      break;
    case kSpdLpddr3:
    case kSpdLpddr3OldLayout:
      m.kind = DramKind::Lpddr3;
      break;
    default:
      return false;
  }
  const bool ddr3Layout = s[2] == kSpdDdr3 || s[2] == kSpdLpddr3OldLayout;
  if (!(ddr3Layout ? DecodeDdr3Layout(s, m) : DecodeDdr4Layout(s, m))) return false;
  out = m;
  return true;
}

// Rounds up, but forgives an excess of up to 25 thousandths of a clock, which periods rounded to
// whole picoseconds cause. At 833 ps, 15 ns is 18.007 clocks: (18007 + 974) / 1000 = 18, where a
// plain round-up would ask for 19. The floor in clocks wins when it is larger.
uint32_t RequiredClocks(const TimingLimit& limit, uint64_t tckFs) {
  if (tckFs == 0) return 0;
  const uint64_t thousandths = limit.fs * 1000 / tckFs;
  const uint32_t clocks = static_cast<uint32_t>((thousandths + 974) / 1000);
  return clocks > limit.minClocks ? clocks : limit.minClocks;
}

DramTimingRules::DramTimingRules(MemoryControllerWindow& controller,
                                 std::array<std::vector<uint8_t>, kSlots> spd)
    : controller_(controller) {
  for (unsigned i = 0; i < kSlots; ++i) known_[i] = DecodeSpdTimingMinimums(spd[i], minimums_[i]);
}

bool DramTimingRules::HasSpd(unsigned channel, unsigned dimm) const {
  return known_.at(2 * channel + dimm);
}

// Null for a slot whose SPD did not decode; otherwise the pointer refers into this object and must
// not outlive it.
const SpdTimingMinimums* DramTimingRules::Minimums(unsigned channel, unsigned dimm) const {
  return HasSpd(channel, dimm) ? &minimums_[2 * channel + dimm] : nullptr;
}

// Both DIMMs share the channel's registers, so each decoded one is compared with the same
// programmed values. The list is empty while the clock period is 0.
std::vector<TimingCheck> DramTimingRules::Check(unsigned channel) {
  std::vector<TimingCheck> checks;
  const uint64_t tck = controller_.RunningClockPeriodFs();
  if (tck == 0) return checks;
  const uint32_t base = kChannelStride * channel;
  auto reg = [&](uint32_t offset) { return controller_.Peek(base + offset, 4); };
  auto written = [&](uint32_t offset) { return controller_.WasWritten(base + offset); };
  // All three registers must have been written before any core timing is judged, since the write
  // recovery check combines two of them and unwritten contents say nothing about what was
  // programmed.
  const bool core = written(kDramTimingA) && written(kDramTimingB) && written(kLatencyTiming);

  for (unsigned dimm = 0; dimm < 2; ++dimm) {
    const SpdTimingMinimums* m = Minimums(channel, dimm);
    if (m == nullptr) continue;
    auto add = [&](const char* name, uint32_t programmed, const TimingLimit& limit) {
      // A limit with neither time nor clocks is one the decoder left unset, so it gives no entry.
      if (limit.fs == 0 && limit.minClocks == 0) return;
      const uint32_t need = RequiredClocks(limit, tck);
      checks.push_back({channel, dimm, name, programmed, need, false, programmed < need});
    };
    if (core) {
      const uint64_t a = reg(kDramTimingA);
      const uint64_t b = reg(kDramTimingB);
      const uint64_t l = reg(kLatencyTiming);
      const bool lpddr = m->kind == DramKind::Lpddr3;
      const uint32_t trcdTrp = Bits(a, 0, 6);
      const uint32_t tras = Bits(a, 8, 7);
      // The write-based registers count from the write command, so write latency and burst come
      // off first: a field of 11 on DDR4 gives CWL 12, and a tWR field of 34 leaves 34 - (12 + 4)
      // = 18 clocks.
      const uint32_t cwl = Bits(l, 21, 5) + (lpddr ? 2 : 1);
      add("CL", Bits(l, 16, 5), m->tAA);
      add("tRCD", trcdTrp, m->tRCD);
      add("tRP", trcdTrp, m->tRP);
      // All-bank precharge is the shared tRCD/tRP field plus a 2-bit extra of 0 to 3 clocks.
      if (lpddr) add("tRPab", trcdTrp + Bits(a, 6, 2), m->tRPab);
      add("tRAS", tras, m->tRAS);
      // The controller opens a bank again no sooner than tRAS plus the precharge time.
      add("tRC", tras + trcdTrp, m->tRC);
      add("tRTP", Bits(a, 16, 4), m->tRTP);
      add("tWR", Minus(Bits(a, 24, 7), cwl + kWriteBurstClocks), m->tWR);
      add("tFAW", Bits(b, 0, 6), m->tFAW);
      add("tRRD_L", Bits(b, 8, 4), m->tRRD_L);
      add("tRRD_S", Bits(b, 12, 4), m->tRRD_S);
      if (written(kTurnaroundWriteRead)) {
        const uint64_t wr = reg(kTurnaroundWriteRead);
        add("tWTR_L", Minus(Bits(wr, 0, 7), cwl + kWriteBurstClocks), m->tWTR_L);
        add("tWTR_S", Minus(Bits(wr, 8, 6), cwl + kWriteBurstClocks), m->tWTR_S);
      }
    }
    // Stands outside the core condition because refresh needs nothing but its own register.
    if (written(kRefreshTiming)) {
      const uint64_t rt = reg(kRefreshTiming);
      add("tRFC", Bits(rt, 16, 10), m->tRFC);
      // tREFI is an upper limit, so it rounds down and the check fails above it. For 7.8 us at 833
      // ps the tolerance moves the limit from 9363 to 9373 clocks.
      const uint64_t allowedFs = m->tREFIMaxFs * (1000 + kRefreshIntervalTolerancePermille) / 1000;
      const uint32_t maxClocks = static_cast<uint32_t>(allowedFs / tck);
      const uint32_t trefi = Bits(rt, 0, 16);
      checks.push_back({channel, dimm, "tREFI", trefi, maxClocks, true, trefi > maxClocks});
    }
  }
  return checks;
}

std::vector<TimingCheck> DramTimingRules::Violations() {
  std::vector<TimingCheck> out;
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (const TimingCheck& c : Check(ch)) {
      if (c.violated) out.push_back(c);
    }
  }
  return out;
}

// The first host-bridge block decides. A slot with address 0, or an address without an image,
// yields an empty vector, which fails to decode and so leaves the slot out of the checks.
std::vector<uint8_t> BoardSpdImage(const Board& board, unsigned channel, unsigned dimm) {
  for (const PolicyBlock& block : board.policy.Blocks()) {
    if (std::memcmp(&block.Guid(), &kHostBridgeMiscConfigBlockGuid, sizeof(EFI_GUID)) != 0) {
      continue;
    }
    const uint8_t address =
        static_cast<uint8_t>(block.Get(kSpdSmbusAddressOffset + 2 * channel + dimm, 1));
    if (address == 0) return {};
    auto it = board.memoryCallbacks.spdImages.find(address);
    return it == board.memoryCallbacks.spdImages.end() ? std::vector<uint8_t>{} : it->second;
  }
  return {};
}

}  // namespace sim
