#include "chipset/time_base.h"

#include "platform/platform.h"
#include "tsc_frequency_hob.h"

UINT64 MeasureTscFrequency() {
  const UINT32 start = IoRead32(kPmTimerPort);
  const UINT32 target = start + kPmTimerMeasureTicks;
  const UINT64 t0 = ReadTimeStamp();
  UINT32 previous = start;
  UINT32 unchangedReads = 0;
  for (UINT32 reads = 0; reads < kPmTimerMaxReads; ++reads) {
    const UINT32 value = IoRead32(kPmTimerPort);
    if (((target - value) & kPmTimerDifferenceSign) != 0) {
      const UINT64 t1 = ReadTimeStamp();
      return MultU64x32(t1 - t0, kMeasureIntervalsPerSecond);
    }
    if (((value ^ previous) & kPmTimerCountMask) == 0) {
      if (++unchangedReads >= kPmTimerStoppedReads) break;
    } else {
      unchangedReads = 0;
    }
    previous = value;
    CpuPause();
  }
  return kTscFallbackHz;
}

void DelayTscTicks(UINT64 ticks) {
  const UINT64 end = ReadTimeStamp() + ticks;
  while (ReadTimeStamp() <= end) CpuPause();
}

UINT64 GetTscFrequency() {
  if (VOID* hob = GetFirstGuidHobOfSize(&kTscFrequencyHobGuid, sizeof(UINT64))) {
    UINT64 frequency = 0;
    CopyMem(&frequency, GetGuidHobData(hob), sizeof(frequency));
    return frequency;
  }
  const UINT64 frequency = MeasureTscFrequency();
  // When the HOB cannot be made the value still serves this caller; the next one
  // measures again.
  BuildGuidDataHob(&kTscFrequencyHobGuid, &frequency, sizeof(frequency));
  return frequency;
}

UINT32 MicroSecondDelay(UINT32 microSeconds) {
  // frequency x us / 10^6, split at the megahertz: the same truncated quotient, with
  // products that stay within 64 bits for any 32-bit count at any real counter rate.
  UINT32 hzRemainder = 0;
  const UINT64 mhz = DivU64x32Remainder(GetTscFrequency(), kMicroSecondsPerSecond, &hzRemainder);
  const UINT64 ticks = MultU64x32(mhz, microSeconds) +
                       DivU64x32(MultU64x32(hzRemainder, microSeconds), kMicroSecondsPerSecond);
  DelayTscTicks(ticks);
  return microSeconds;
}
