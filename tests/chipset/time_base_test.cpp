/*
 * Checks how the time stamp counter's rate is measured against the ACPI power management timer,
 * kept in a HOB and turned into delays. Start prepares a fresh simulated board without booting it,
 * and the tests call the library functions directly. They judge the result by the traced timer and
 * time stamp reads, the HOB list and the virtual clock. Since the rate is looked up in the HOB
 * list first, whether a HOB exists before a call decides if that call touches the timer.
 */
#include "chipset/time_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "sim/describe.h"
#include "sim/harness.h"
#include "tsc_frequency_hob.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;

// The timer register sits at offset 8 of the ACPI block, whose default base is 0x1800.
constexpr uint64_t kPmTimerPort = 0x1808;
constexpr uint32_t kTicksPerMeasurement = 3580;
// 3580 timer ticks are 1.00013 ms, and the loop sees the last one up to one read (0.6 us
// here) late: the measured rate, and so every delay, is up to 0.1% long.
constexpr double kTolerance = 1e-3;

bool IsTimerRead(const AccessRecord& r) {
  return r.kind == AccessKind::IoRead && r.address == kPmTimerPort;
}

class TimeBase : public ::testing::Test {
 protected:
  // A new harness also brings a new HOB list, so no rate carries over from an earlier case.
  // Clearing the trace last keeps the setup accesses out of the counts.
  void Start(uint64_t timeStampHz = 2'000'000'000, uint32_t pmTimerStart = 0,
             uint16_t acpiIoBase = 0x1800) {
    sim::Board board = sim::DefaultBoard();
    board.timeStampHz = timeStampHz;
    board.acpiIoBase = acpiIoBase;
    harness_ = std::make_unique<sim::Harness>(board);
    harness_->Prepare();
    harness_->platform().acpi->pmTimerStart = pmTimerStart;
    machine().ClearTrace();
  }
  sim::Machine& machine() { return harness_->machine(); }
  sim::AcpiIoBlock& acpi() { return *harness_->platform().acpi; }
  std::vector<uint32_t> TimerReads() {
    std::vector<uint32_t> out;
    for (const auto& r : machine().Trace()) {
      if (IsTimerRead(r)) out.push_back(static_cast<uint32_t>(r.value));
    }
    return out;
  }
  std::vector<uint64_t> TimeStampReads() {
    std::vector<uint64_t> out;
    for (const auto& r : machine().Trace()) {
      if (r.kind == AccessKind::TimeStamp) out.push_back(r.value);
    }
    return out;
  }
  std::vector<const TscFrequencyHob*> FrequencyHobs() {
    std::vector<const TscFrequencyHob*> out;
    for (const auto* hob : sim::ListHobs(harness_->core().HobList())) {
      // The GUID field exists only in HOBs of this type, so the type must be checked before the
      // name is read. HOBs too short to hold a value are listed as well.
      if (hob->HobType != EFI_HOB_TYPE_GUID_EXTENSION) continue;
      const auto* h = reinterpret_cast<const TscFrequencyHob*>(hob);
      if (CompareGuid(&h->Header.Name, &kTscFrequencyHobGuid)) out.push_back(h);
    }
    return out;
  }
  // The tolerance is relative: at 2 GHz the result may differ by 2 MHz either way.
  void ExpectNear(uint64_t measured, uint64_t actual) {
    EXPECT_NEAR(static_cast<double>(measured), static_cast<double>(actual), actual * kTolerance);
  }
  std::unique_ptr<sim::Harness> harness_;
};

TEST_F(TimeBase, MeasurementSpansExactly3580TimerTicksAcrossWraps) {
  struct Case {
    uint64_t hz;
    uint32_t pmTimerStart;
  } cases[] = {
      {2'000'000'000, 0x000000}, {2'000'000'000, 0xFFFF00},
      {1'000'000'000, 0xFFFFFF}, {3'200'000'000, 0xFFF206},  // ends just after the wrap
      {2'400'000'000, 0x7FFF00},                             // crosses bit 23
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hz << " Hz, timer start " << sim::Hex(c.pmTimerStart));
    Start(c.hz, c.pmTimerStart);
    ExpectNear(MeasureTscFrequency(), c.hz);
    const auto reads = TimerReads();
    ASSERT_GE(reads.size(), 3u);
    const uint32_t first = reads.front();
    // The counter is 24 bits wide, and masking the difference makes it hold across a wrap: from
    // 0xFFFF00 to 0x000CFC is 0x100 + 0xCFC = 3580 ticks.
    const auto advanced = [&](uint32_t v) { return (v - first) & 0xFFFFFF; };
    EXPECT_GE(advanced(reads.back()), kTicksPerMeasurement);
    EXPECT_LE(advanced(reads.back()), kTicksPerMeasurement + 3);  // the first read past it
    // The read before the last had not reached the target, so the loop stops at the first read
    // that does.
    EXPECT_LT(advanced(reads[reads.size() - 2]), kTicksPerMeasurement);
  }
}

TEST_F(TimeBase, FrequencyIsMeasuredOnceAndKeptInOneHob) {
  Start();
  const uint64_t first = GetTscFrequency();
  const size_t timerReads = TimerReads().size();
  EXPECT_GT(timerReads, 0u);
  EXPECT_EQ(GetTscFrequency(), first);
  // The second call adds no timer read, so its answer came from the HOB.
  EXPECT_EQ(TimerReads().size(), timerReads);
  const auto hobs = FrequencyHobs();
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(hobs[0]->Header.Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  // 8 bytes of generic header, 16 of GUID and 8 of value, which puts the rate at offset 24.
  EXPECT_EQ(hobs[0]->Header.Header.HobLength, 32);
  uint64_t stored = 0;
  std::memcpy(&stored, reinterpret_cast<const uint8_t*>(hobs[0]) + 24, 8);
  EXPECT_EQ(stored, first);
  ExpectNear(first, 2'000'000'000);
}

TEST_F(TimeBase, WithoutAHobEveryCallMeasuresAgain) {
  Start();
  // Makes the next HOB creation fail. The measured rate is still returned, it is just not kept, so
  // the following call measures again and then succeeds in storing it.
  harness_->core().FailCreateHob(1);
  ExpectNear(GetTscFrequency(), 2'000'000'000);
  EXPECT_TRUE(FrequencyHobs().empty());
  machine().ClearTrace();
  ExpectNear(GetTscFrequency(), 2'000'000'000);
  EXPECT_GT(TimerReads().size(), 0u);
  EXPECT_EQ(FrequencyHobs().size(), 1u);
}

TEST_F(TimeBase, AFrequencyAlreadyPublishedIsTakenAsItStands) {
  Start();
  const uint64_t published = 2'000'000'000;
  ASSERT_NE(BuildGuidDataHob(&kTscFrequencyHobGuid, &published, sizeof(published)), nullptr);
  machine().ClearTrace();
  EXPECT_EQ(GetTscFrequency(), published);
  // The published number is also the board's true rate, so the empty list of timer reads is what
  // shows that nothing was measured.
  EXPECT_TRUE(TimerReads().empty());
}

TEST_F(TimeBase, AFrequencyHobTooShortForItsValueIsPassedOver) {
  Start();
  // Header and GUID only: the 8 bytes after it belong to the next HOB.
  ASSERT_NE(BuildGuidHob(&kTscFrequencyHobGuid, 0), nullptr);
  const uint64_t first = GetTscFrequency();
  ExpectNear(first, 2'000'000'000);
  const auto hobs = FrequencyHobs();
  // The short HOB stays in the list ahead of the good one, so the lookup must go on past it and
  // not stop at the first match by GUID.
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[0]->Header.Header.HobLength, 24);
  // The measured value went into a HOB of its own, which the next call finds.
  machine().ClearTrace();
  EXPECT_EQ(GetTscFrequency(), first);
  EXPECT_TRUE(TimerReads().empty());
  EXPECT_EQ(FrequencyHobs().size(), 2u);
}

TEST_F(TimeBase, TenMicrosecondsAtTwoGigahertzWaitPast20000Ticks) {
  Start();
  // Publishing an exact rate removes the measuring error: 10 us at 2000 ticks per microsecond is
  // 20000 ticks.
  const uint64_t published = 2'000'000'000;
  BuildGuidDataHob(&kTscFrequencyHobGuid, &published, sizeof(published));
  machine().ClearTrace();
  EXPECT_EQ(MicroSecondDelay(10), 10u);
  const auto tsc = TimeStampReads();
  ASSERT_GE(tsc.size(), 2u);
  EXPECT_GT(tsc.back(), tsc.front() + 20000);
  // The loop ends on the first stamp beyond the target; the one before it was still within.
  EXPECT_LE(tsc[tsc.size() - 2], tsc.front() + 20000);
}

TEST_F(TimeBase, ZeroMicrosecondsReturnsAtOnce) {
  Start();
  // Stores the rate beforehand, so that the reads counted below belong to the delay alone.
  GetTscFrequency();
  machine().ClearTrace();
  EXPECT_EQ(MicroSecondDelay(0), 0u);
  EXPECT_LE(TimeStampReads().size(), 2u);
  EXPECT_TRUE(TimerReads().empty());
}

TEST_F(TimeBase, DelaysLastTheirLengthOnTheVirtualClock) {
  struct Case {
    uint64_t hz;
    uint32_t pmTimerStart;
    uint32_t microSeconds;
  } cases[] = {
      {2'000'000'000, 0x000000, 1},    {2'000'000'000, 0xFFFF00, 10},
      {2'000'000'000, 0xFFFFF0, 1000}, {3'100'000'000, 0xFFF206, 20000},
      {1'000'000'000, 0xFFFFFF, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.microSeconds << " us at " << c.hz << " Hz, timer start "
                                      << sim::Hex(c.pmTimerStart));
    Start(c.hz, c.pmTimerStart);
    // The measurement takes about a millisecond, so it has to be done before the clock is read or
    // it would count as part of the delay.
    GetTscFrequency();
    const uint64_t before = machine().Clock().NowPs();
    EXPECT_EQ(MicroSecondDelay(c.microSeconds), c.microSeconds);
    const double elapsedUs = (machine().Clock().NowPs() - before) / 1e6;
    EXPECT_GE(elapsedUs, c.microSeconds * (1 - kTolerance));
    // The extra microsecond allows for the delay's own overhead, which matters most in the 1 us
    // case.
    EXPECT_LE(elapsedUs, c.microSeconds * (1 + kTolerance) + 1.0);
  }
}

// A timer that does not count (stopped, or its port not decoded because the ACPI
// block sits elsewhere) ends the measurement after a bounded number of reads, with
// a rate high enough that delays are never shorter than asked.
TEST_F(TimeBase, StoppedOrUndecodedTimerGivesTheFallbackInBoundedTime) {
  for (bool undecoded : {false, true}) {
    SCOPED_TRACE(undecoded ? "ACPI block moved to 0x400" : "timer stopped");
    Start(2'000'000'000, 0x123456, undecoded ? 0x0400 : 0x1800);
    // One cause at a time: with the block moved, the timer itself keeps running and is merely
    // absent from the port being read.
    acpi().pmTimerFrozen = !undecoded;
    EXPECT_EQ(GetTscFrequency(), kTscFallbackHz);
    // One read for the starting count, then the limit of reads that show no change.
    EXPECT_EQ(TimerReads().size(), 1u + kPmTimerStoppedReads);
    EXPECT_LT(machine().Clock().NowPs(), 2'000'000'000ull);  // under 2 ms
    // The fallback is stored like a measured rate, so later delays do not go through the failed
    // measurement again.
    EXPECT_EQ(FrequencyHobs().size(), 1u);

    const uint64_t before = machine().Clock().NowPs();
    MicroSecondDelay(100);
    // 100 us in picoseconds. The fallback rate is above the real 2 GHz, so the delay can come out
    // longer but not shorter.
    EXPECT_GE(machine().Clock().NowPs() - before, 100'000'000ull);
  }
}

TEST_F(TimeBase, TimerThatNeverReachesItsTargetEndsAtTheReadLimit) {
  Start();
  machine().traceLimit = 0;
  acpi().pmTimerFrozen = true;
  sim::Machine& m = machine();
  sim::AcpiIoBlock& timer = acpi();
  // Flickers between two neighbouring counts and never gets further.
  m.OnTimeAdvanced([&] { timer.pmTimerStart = 0x100 + ((m.Clock().NowNs() / 1000) & 1); });
  EXPECT_EQ(MeasureTscFrequency(), kTscFallbackHz);
  // One starting read plus the full limit, taken from the per-region counters because this test
  // sets the trace limit to zero.
  EXPECT_EQ(m.RegionCounts().at("acpi-io"), 1u + kPmTimerMaxReads);
}

}  // namespace
