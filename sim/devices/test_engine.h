// The controller's test-pattern engine. Its programming (patterns, seeds, address
// ranges, orders, loop counts) is plain storage; what the model computes is the
// result of a run against the hidden DRAM eyes.
//
// Semantics this model fixes (the firmware relies on the same choices):
// - MC 0x4800: a write with bit 2 clears the error state of both channels (counters,
//   lane and bit flags, the error bits of MC 0x4804); bit 0 then runs. 4 clears only,
//   5 clears and runs, 1 runs and accumulates. The register keeps what is written.
// - A channel takes part when the low dword of its control MC 0x48A8 + 8 ch is not 0.
//   It tests the ranks of its rank list (MC 0x4930 + 4 ch, entries 0..count-1 with
//   count - 1 in MC 0x48E8 bits 56-58; repeats are tested again) when bit 11 is set;
//   without bit 11 it tests nothing and reports no error. At the end of a run MC
//   0x48F8 bits 56-58 hold the list index of the last rank tested; MC 0x48D8 is never
//   changed by the engine.
// - Traffic: the subsequences first..last of the control (bits 24-26, 28-30) decide
//   whether the run writes (operation 01, 10, 11) and reads (00, 10, 11); a read-only
//   run depends only on the read side. Command errors count only when the channel's
//   command/address pattern (MC 0x4198 bit 0) is on.
// - A bit counts only where the error-bit mask MC 0x4332 (bit k = DQ bit k) is set.
//   The per-bit flags (MC 0x4340 lanes 0-3, 0x4344 lanes 4-7, 0x4348 lane 8), lane
//   flags (MC 0x434C) and error bit ch of MC 0x4804 are the OR over the run's errors.
//   Counter j (MC 0x4300 + 4 j, bits 0-22, saturating at 0x7FFFFF) adds the errors of
//   lane (selector & 0x7F) when its selector MC 0x4360 + 4 j has bit 8; counter 0
//   with its selector off adds the channel total; other counters with the selector
//   off stay. Reading any result register has no side effect.
// - Stop on error (MC 0x4330 bits 12-13 = 1): the channel stops at its first failing
//   bit, which counts 1 error. Mode 3 stops at the first failing cache line (one
//   rank's transfer over every lane): every counted bit that fails on it is flagged
//   and counts 1 error, so per-bit searches still see each bit's result.
// - Predefined-pattern (MPR) reads: a start (bit 0) while the channel's MC 0x4194 +
//   0x400 ch bit 31 is set also sets lane register 0x60 of every lane in feedback mode
//   (register 0x70 bits 5-6 set) to 1 when every bit of the lane reads its eye cleanly
//   in the read-only sense for each rank of the channel's rank list (present ranks
//   only), and to 0 otherwise. Every DRAM type answers the same way. A rank whose clock
//   delay (MC 0x180C field) lies outside its clock window returns nothing (0); from its
//   readStepAtClock up its pattern arrives readStep ReadTiming steps later. A lane
//   whose receivers are forced on (its register 0x80 bit 24, as every training mode
//   sets it) takes the strobe whenever it comes: the receive-enable timing does not
//   gate these reads, so they pass before receive enable is trained.
// - Turnarounds and receive enable: see sim/devices/read_timing_feedback.h (a run
//   that exercises a turnaround below its hidden minimum squeezes the eyes; in
//   receive-enable training mode a run sets lane register 0x60 from the strobe).
// - Counts do not scale with the loop count.
// - Done (MC 0x4804 bit 16 + ch) of a channel that runs clears at the start and sets
//   when the run's modelled time has passed (after doneAfterReads reads of MC 0x4804
//   instead when that is set; never, with doneNever). Results are there at once.
//   A read of the done bits while a timed run is still going stalls the reader for up
//   to kBusyReadStallPs (never past the run's end), as a bus read held while the
//   engine finishes: a polling loop sees the bit set at the same modelled time, in
//   far fewer reads, and a caller's time-out still passes within one stall of it.
// - Run time, as the hardware spends it: a start latency, then per channel (the two
//   run side by side) for each rank of its list and each loop (MC 0x49A0 + 4 ch) the
//   subsequences first..last, each its cache lines (bits 0-7 of its word: n | 0x80, or
//   2^n) times one transfer (two for the read-write operations) of kClocksPerLine
//   DRAM clocks plus kClocksPerSubsequence of turnaround, at the running DRAM clock
//   (kFallbackClockPs when the controller runs none); then the done latency.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/devices/ddr_io.h"
#include "sim/devices/dram_eyes.h"
#include "sim/devices/memory_controller.h"

namespace sim {

struct TestEngineSettings {
  unsigned doneAfterReads = 0;
  bool doneNever = false;
  // A status read while a run is in progress waits this long on the controller (the
  // running engine holds the bus); the done time itself does not move.
  uint64_t busyStatusReadPs = 2'000'000;
};

class TestEngine : public McWindowPart {
 public:
  static constexpr uint32_t kStart = 0x4800;
  static constexpr uint32_t kStatus = 0x4804;
  static constexpr uint32_t kMprControl = 0x4194;
  static constexpr uint32_t kLaneFeedback = 0x60;

  TestEngine(MemoryControllerWindow& window, DdrIo& io, DramEyes& eyes,
             const TestEngineSettings& settings, const uint8_t ranksPresent[kSimChannels]);

  void AfterWrite(uint64_t offset, unsigned width) override;
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;

  TestEngineSettings settings;
  uint8_t ranksPresent[kSimChannels];
  uint64_t runs = 0;
  // Modelled time of every run so far, and of the last one.
  uint64_t busyPs = 0;
  uint64_t lastRunPs = 0;

  static constexpr uint64_t kStartLatencyPs = 100'000;
  static constexpr uint64_t kBusyReadStallPs = 10'000'000;  // 10 us
  static constexpr uint64_t kDoneLatencyPs = 50'000;
  static constexpr uint64_t kHungPollPs = 1'000'000'000;
  static constexpr uint64_t kClocksPerLine = 4;  // a burst of eight transfers
  static constexpr uint64_t kClocksPerSubsequence = 24;
  static constexpr uint64_t kFallbackClockPs = 1250;
  // The ranks each channel tested in the last run.
  std::vector<unsigned> lastRanks[kSimChannels];

 private:
  void ClearErrors();
  void Run();
  void RunChannel(unsigned ch);
  void PatternFeedback(unsigned ch);
  uint64_t ChannelClocks(unsigned ch) const;
  uint32_t Reg(uint32_t offset, unsigned ch) const;
  void SetReg(uint32_t offset, unsigned ch, uint32_t value);

  MemoryControllerWindow& window_;
  DdrIo& io_;
  DramEyes& eyes_;
  unsigned doneReadsLeft_ = 0;
  uint32_t pendingDone_ = 0;
  uint64_t doneAtPs_ = 0;
};

}  // namespace sim
