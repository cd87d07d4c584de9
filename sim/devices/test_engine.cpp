/*
 * Models the memory test engine behind the controller's registers. A write to the start byte works
 * out a whole test at once from the eye model and posts error counters and flags right away, while
 * the done bits wait in pendingDone_ until the virtual clock or a number of status reads releases
 * them. Channels are computed one after another but timed as if they ran side by side. Counters
 * and flags add up over runs until a clear is requested.
 */
#include "sim/devices/test_engine.h"

#include <algorithm>

#include "sim/devices/read_timing_feedback.h"

namespace sim {

namespace {

constexpr uint32_t kChannelStride = 0x400;
constexpr uint32_t kControl = 0x48A8;
constexpr uint32_t kEnd = 0x48E8;
constexpr uint32_t kRankIndex = 0x48F8;
constexpr uint32_t kRankList = 0x4930;
constexpr uint32_t kLoopCount = 0x49A0;
constexpr uint32_t kSubsequence = 0x4808;
constexpr uint32_t kCmdPattern = 0x4198;
constexpr uint32_t kErrorControl = 0x4330;
constexpr uint32_t kErrorBitMask = 0x4332;
constexpr uint32_t kCounters = 0x4300;
constexpr uint32_t kBitFlags = 0x4340;
constexpr uint32_t kLaneFlags = 0x434C;
constexpr uint32_t kSelectors = 0x4360;
constexpr uint32_t kCounterMax = 0x7FFFFF;
constexpr uint32_t kRankListInUse = 1u << 11;
constexpr uint32_t kSelectorOn = 1u << 8;

// Tests for one byte, so that a wider access spanning it has the same effect as a byte access.
bool Covers(uint64_t offset, unsigned width, uint64_t byte) {
  return offset <= byte && byte < offset + width;
}

}  // namespace

TestEngine::TestEngine(MemoryControllerWindow& window, DdrIo& io, DramEyes& eyes,
                       const TestEngineSettings& s, const uint8_t present[kSimChannels])
    : settings(s), window_(window), io_(io), eyes_(eyes) {
  for (unsigned ch = 0; ch < kSimChannels; ++ch) ranksPresent[ch] = present[ch];
  window_.SetReadOnly(kStatus, 4, 0xFFFFFFFF);
  // The done bits start out set, so a poll before the first run sees an idle engine.
  window_.Poke(kStatus, 4, 0x3u << 16);
}

// Serves the registers that lie 0x400 apart per channel. Control, end and rank index registers are
// 8 bytes apart, rank lists and loop counts 4, and subsequence blocks 40; those are accessed
// through the window directly.
uint32_t TestEngine::Reg(uint32_t offset, unsigned ch) const {
  return static_cast<uint32_t>(window_.Peek(offset + kChannelStride * ch, 4));
}
void TestEngine::SetReg(uint32_t offset, unsigned ch, uint32_t value) {
  window_.Poke(offset + kChannelStride * ch, 4, value);
}

void TestEngine::ClearErrors() {
  for (unsigned ch = 0; ch < kSimChannels; ++ch) {
    for (unsigned j = 0; j < kSimLanes; ++j) SetReg(kCounters + 4 * j, ch, 0);
    for (uint32_t flags = kBitFlags; flags <= kLaneFlags; flags += 4) SetReg(flags, ch, 0);
  }
  // Drops the error summary in bits 0 and 1 but keeps the done bits.
  window_.Poke(kStatus, 4, window_.Peek(kStatus, 4) & ~0x3ull);
}

void TestEngine::AfterWrite(uint64_t offset, unsigned width) {
  if (!Covers(offset, width, kStart)) return;
  const uint8_t start = static_cast<uint8_t>(window_.Peek(kStart, 1));
  // Clear comes before run, so writing 0x5 starts a test from zero counters, while 0x1 alone adds
  // to earlier results.
  if (start & 0x4) ClearErrors();
  if (start & 0x1) Run();
}

uint64_t TestEngine::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (!Covers(offset, width, kStatus + 2) || pendingDone_ == 0) return stored;
  if (settings.doneNever) {
    // A hung engine: the poll loop runs into its deadline; let each read stand for a
    // stretch of it.
    if (settings.busyStatusReadPs != 0) window_.machine().Clock().AdvancePs(kHungPollPs);
    return stored;
  }
  bool finished;
  if (settings.doneAfterReads > 0) {
    // With doneAfterReads 2, the second read posts the bits but returns the old value, and the
    // third read shows them.
    if (doneReadsLeft_ > 0) --doneReadsLeft_;
    finished = doneReadsLeft_ == 0;
  } else {
    VirtualClock& clock = window_.machine().Clock();
    if (clock.NowPs() < doneAtPs_ && settings.busyStatusReadPs != 0) {
      // The step is capped at the time left, so polling does not overshoot the done time: with 300
      // ps left and a 1000 ps step the clock moves 300 ps, and this same read reports done.
      clock.AdvancePs(std::min(settings.busyStatusReadPs, doneAtPs_ - clock.NowPs()));
    }
    finished = clock.NowPs() >= doneAtPs_;
  }
  if (finished) {
    window_.Poke(kStatus, 4, window_.Peek(kStatus, 4) | pendingDone_);
    pendingDone_ = 0;
    // A read at or after the done time sees the bit; in the read-count mode the read
    // that completes the count still sees the engine busy.
    if (settings.doneAfterReads == 0) return window_.Peek(kStatus, 4);
  }
  return stored;
}

// Multiplies ranks, loops and the cost of one pass over the subsequences. A channel whose rank
// list is not in use takes no clocks, and a loop count of 0 is taken as 1.
uint64_t TestEngine::ChannelClocks(unsigned ch) const {
  const uint32_t control = static_cast<uint32_t>(window_.Peek(kControl + 8 * ch, 4));
  if ((control & kRankListInUse) == 0) return 0;
  // Bits 56-58 hold the number of list entries minus one, so 0 means one entry and 7 means eight.
  const uint64_t ranks = ((window_.Peek(kEnd + 8 * ch, 8) >> 56) & 7) + 1;
  uint64_t loops = static_cast<uint32_t>(window_.Peek(kLoopCount + 4 * ch, 4));
  if (loops == 0) loops = 1;
  uint64_t perLoop = 0;
  const unsigned first = (control >> 24) & 7, last = (control >> 28) & 7;
  for (unsigned j = first; j <= last; ++j) {
    const uint32_t word = static_cast<uint32_t>(window_.Peek(kSubsequence + 40 * ch + 4 * j, 4));
    const uint32_t count = word & 0xFF;
    // Bit 7 selects a literal count: 0x85 is 5 lines, while 0x05 is 1 << 5 = 32 lines. The
    // exponent is capped at 16, which gives 65536.
    const uint64_t lines = (count & 0x80) ? (count & 0x7F) : (1ull << std::min<uint32_t>(count, 16));
    const uint32_t op = (word >> 22) & 3;
    // Operations 2 and 3 both write and read, so each line is transferred twice.
    const uint64_t transfers = op >= 2 ? 2 : 1;
    perLoop += lines * transfers * kClocksPerLine + kClocksPerSubsequence;
  }
  return ranks * loops * perLoop;
}

void TestEngine::Run() {
  ++runs;
  uint32_t status = static_cast<uint32_t>(window_.Peek(kStatus, 4));
  uint32_t running = 0;
  uint64_t clocks = 0;
  for (unsigned ch = 0; ch < kSimChannels; ++ch) {
    lastRanks[ch].clear();
    // Comes before the check for a zero control register, so such a channel still gets feedback;
    // with no list in use its selected lanes report 0.
    if (Reg(kMprControl, ch) & (1u << 31)) PatternFeedback(ch);
    const uint32_t control = static_cast<uint32_t>(window_.Peek(kControl + 8 * ch, 4));
    if (control == 0) continue;
    running |= 1u << (16 + ch);
    // The slowest channel sets the length of the run.
    clocks = std::max(clocks, ChannelClocks(ch));
    RunChannel(ch);
    // Has to follow RunChannel, which fills lastRanks. The first rank tested stands for the
    // channel, and an absent one gives no feedback.
    if (!lastRanks[ch].empty() && ((ranksPresent[ch] >> lastRanks[ch][0]) & 1)) {
      ReceiveEnableFeedback(window_, io_, eyes_, ch, lastRanks[ch][0]);
    }
    // Lane flags accumulate, so a failure left uncleared from an earlier run raises the channel's
    // error bit again.
    if (Reg(kLaneFlags, ch) != 0) status |= 1u << ch;
  }
  const uint64_t periodFs = window_.RunningClockPeriodFs();
  // Rounds to the nearest picosecond: 937500 fs becomes 938 ps.
  const uint64_t clockPs = periodFs != 0 ? (periodFs + 500) / 1000 : kFallbackClockPs;
  lastRunPs = running != 0 ? kStartLatencyPs + clocks * clockPs + kDoneLatencyPs : 0;
  busyPs += lastRunPs;
  doneAtPs_ = window_.machine().Clock().NowPs() + lastRunPs;
  // Channels that did not run keep their done bits. If none ran, pendingDone_ is 0 and OnRead has
  // nothing to release.
  status &= ~running;
  pendingDone_ = running;
  doneReadsLeft_ = settings.doneAfterReads;
  window_.Poke(kStatus, 4, status);
}

// Gives each selected lane a 1 if all listed ranks decode the clock and read without a bit error,
// else a 0; error counters and flags are not touched. A rank number out of range fails the lane
// here, whereas RunChannel skips it.
void TestEngine::PatternFeedback(unsigned ch) {
  const uint32_t control = static_cast<uint32_t>(window_.Peek(kControl + 8 * ch, 4));
  const bool listInUse = (control & kRankListInUse) != 0;
  const unsigned entries = static_cast<unsigned>((window_.Peek(kEnd + 8 * ch, 8) >> 56) & 7) + 1;
  const uint32_t list = static_cast<uint32_t>(window_.Peek(kRankList + 4 * ch, 4));
  TestTraffic traffic;
  traffic.reads = true;
  for (unsigned b = 0; b < kSimLanes; ++b) {
    if ((io_.LaneReg(ch, b, 0x70) & 0x60) != 0x60) continue;
    traffic.receiversForcedOn = (io_.LaneReg(ch, b, 0x80) & (1u << 24)) != 0;
    bool match = listInUse;
    for (unsigned i = 0; i < entries && match; ++i) {
      const unsigned r = (list >> (4 * i)) & 0xF;
      if (r >= kSimRanks || ((ranksPresent[ch] >> r) & 1) == 0) {
        match = false;
        break;
      }
      const ClockWindow& window = eyes_.Rank(ch, r).clock;
      // Each rank has seven bits, so rank 2 uses bits 14-20.
      const int clock = static_cast<int>((window_.Peek(0x180C + 0x100 * ch, 4) >> (7 * r)) & 0x7F);
      if (!window.Decodes(clock)) {
        match = false;
        break;
      }
      LaneSettings lane = io_.Settings(ch, r, b);
      if (clock >= window.readStepAtClock) {
        // Shifts a local copy, so the programmed lane timing stays as it is.
        for (int& t : lane.readT) t -= window.readStep;
      }
      const CommandSettings command = io_.Command(ch, r);
      uint32_t counts[kSimBits];
      eyes_.LaneErrors(ch, r, b, 0xFF, lane, command, traffic, counts);
      for (unsigned k = 0; k < kSimBits && match; ++k) match = counts[k] == 0;
    }
    window_.Poke(DdrIo::LaneAddress(ch, b, kLaneFeedback), 4, match ? 1 : 0);
  }
}

// Goes through the rank list in order, gathers errors in local arrays and merges them into the
// registers at the end. With the list not in use it returns early and leaves the registers and
// lastRanks alone.
void TestEngine::RunChannel(unsigned ch) {
  const uint32_t control = static_cast<uint32_t>(window_.Peek(kControl + 8 * ch, 4));
  if ((control & kRankListInUse) == 0) return;
  const unsigned entries = static_cast<unsigned>((window_.Peek(kEnd + 8 * ch, 8) >> 56) & 7) + 1;
  const uint32_t list = static_cast<uint32_t>(window_.Peek(kRankList + 4 * ch, 4));

  TestTraffic traffic;
  const unsigned first = (control >> 24) & 7, last = (control >> 28) & 7;
  for (unsigned j = first; j <= last; ++j) {
    const uint32_t op =
        (static_cast<uint32_t>(window_.Peek(kSubsequence + 40 * ch + 4 * j, 4)) >> 22) & 3;
    // Operation 0 only reads, 1 only writes, and 2 and 3 do both.
    if (op != 0) traffic.writes = true;
    if (op != 1) traffic.reads = true;
  }
  traffic.commands = (Reg(kCmdPattern, ch) & 1) != 0;
  const uint8_t bitMask =
      static_cast<uint8_t>(window_.Peek(kErrorBitMask + kChannelStride * ch, 1));
  const uint32_t stopMode = (Reg(kErrorControl, ch) >> 12) & 3;
  // Mode 1 stops at the first failing bit, mode 3 finishes the rank in which a failure showed up,
  // and the other modes go through the whole list.
  const bool stopOnError = stopMode == 1;
  const bool stopOnFailingLine = stopMode == 3;
  std::vector<unsigned> listed;
  for (unsigned i = 0; i < entries; ++i) {
    const unsigned r = (list >> (4 * i)) & 0xF;
    if (r >= kSimRanks) continue;
    listed.push_back(r);
  }
  // Needs the complete list and the traffic flags, hence the separate passes above. Repeated ranks
  // stay in the list.
  traffic.eyeScale = TurnaroundEyeScale(window_, eyes_, ch, listed, traffic);

  uint64_t laneErrors[kSimLanes] = {};
  bool known[kSimRanks] = {};
  uint32_t rankErrors[kSimRanks][kSimLanes][kSimBits] = {};
  uint64_t bitFlags = 0;  // lanes 0-7: bit 8 b + k
  uint32_t eccBitFlags = 0;
  bool stopped = false;
  for (unsigned i = 0; i < entries && !stopped; ++i) {
    const unsigned r = (list >> (4 * i)) & 0xF;
    if (r >= kSimRanks) continue;
    lastRanks[ch].push_back(r);
    const uint64_t index = window_.Peek(kRankIndex + 8 * ch, 8);
    // Stores the position in the list, not the rank number, so after an early stop the register
    // still points at the entry that failed.
    window_.Poke(kRankIndex + 8 * ch, 8,
                 (index & ~(7ull << 56)) | (static_cast<uint64_t>(i) << 56));
    const bool present = (ranksPresent[ch] >> r) & 1;
    // A rank listed again sees the same settings: its errors are worked out once a run.
    if (!known[r]) {
      known[r] = true;
      const CommandSettings command = present ? io_.Command(ch, r) : CommandSettings{};
      for (unsigned b = 0; b < kSimLanes; ++b) {
        if (present) {
          eyes_.LaneErrors(ch, r, b, bitMask, io_.Settings(ch, r, b), command, traffic,
                           rankErrors[r][b]);
          continue;
        }
        // An absent rank answers nothing the engine expects.
        for (unsigned k = 0; k < kSimBits; ++k)
          rankErrors[r][b][k] = ((bitMask >> k) & 1) == 0 ? 0 : kBitErrorCountMax;
      }
    }
    for (unsigned b = 0; b < kSimLanes && !stopped; ++b) {
      for (unsigned k = 0; k < kSimBits; ++k) {
        if (((bitMask >> k) & 1) == 0) continue;
        uint32_t n = rankErrors[r][b][k];
        if (n == 0) continue;
        // In both stop modes a failing bit counts once, however many errors were worked out for
        // it.
        if (stopOnError || stopOnFailingLine) n = 1;
        laneErrors[b] += n;
        if (b < 8) {
          // Lane 2 bit 3 becomes bit 19; lane 5 bit 1 becomes bit 41, which ends up as bit 9 of
          // the second flag register.
          bitFlags |= 1ull << (8 * b + k);
        } else {
          eccBitFlags |= 1u << k;
        }
        if (stopOnError) {
          stopped = true;
          // Leaves just the bit loop; stopped then ends the lane and rank loops.
          break;
        }
      }
    }
    if (stopOnFailingLine && bitFlags + eccBitFlags != 0) stopped = true;
  }

  uint64_t total = 0;
  uint32_t laneFlags = 0;
  for (unsigned b = 0; b < kSimLanes; ++b) {
    total += laneErrors[b];
    if (laneErrors[b] != 0) laneFlags |= 1u << b;
  }
  for (unsigned j = 0; j < kSimLanes; ++j) {
    const uint32_t selector = Reg(kSelectors + 4 * j, ch);
    uint64_t add = 0;
    // A counter whose selector is on follows the chosen lane and adds 0 if there is no such lane.
    // With its selector off, counter 0 takes the channel total and the others add nothing.
    if (selector & kSelectorOn) {
      const unsigned lane = selector & 0x7F;
      add = lane < kSimLanes ? laneErrors[lane] : 0;
    } else if (j == 0) {
      add = total;
    }
    const uint64_t counter = (Reg(kCounters + 4 * j, ch) & kCounterMax) + add;
    // Saturates instead of wrapping: 0x7FFFF0 plus 0x20 stops at 0x7FFFFF.
    SetReg(kCounters + 4 * j, ch, static_cast<uint32_t>(std::min<uint64_t>(counter, kCounterMax)));
  }
  SetReg(kBitFlags, ch, Reg(kBitFlags, ch) | static_cast<uint32_t>(bitFlags));
  SetReg(kBitFlags + 4, ch, Reg(kBitFlags + 4, ch) | static_cast<uint32_t>(bitFlags >> 32));
  SetReg(kBitFlags + 8, ch, Reg(kBitFlags + 8, ch) | eccBitFlags);
  SetReg(kLaneFlags, ch, Reg(kLaneFlags, ch) | laneFlags);
}

}  // namespace sim
