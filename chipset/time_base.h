// The module's time base: the processor's time-stamp counter, its frequency
// measured against the ACPI power-management timer and kept in a GUID HOB for the
// rest of the boot, and the one microsecond delay built on it.
#pragma once

#include "pi/uefi_base.h"

// The ACPI power-management timer: 3.579545 MHz, 24 bits relied on, read as a
// dword at the ACPI I/O block the earlier boot phase leaves at 0x1800.
constexpr UINT16 kPmTimerPort = 0x1800 + 0x08;
// 3580 timer ticks make about 1.0001 ms: the loop below stops when the difference
// to start + 3579 turns negative in 24-bit terms (bit 23), which survives a wrap.
constexpr UINT32 kPmTimerMeasureTicks = 3579;
constexpr UINT32 kPmTimerDifferenceSign = 1u << 23;
constexpr UINT32 kPmTimerCountMask = 0xFFFFFF;
constexpr UINT32 kMeasureIntervalsPerSecond = 1000;
// A running timer changes every 279 ns, far faster than this many port reads take,
// so that many equal readings mean the timer is stopped or the port undecoded.
constexpr UINT32 kPmTimerStoppedReads = 1024;
// Upper bound on the reads of one measurement whatever the timer does.
constexpr UINT32 kPmTimerMaxReads = 1u << 20;
// Used when the timer gives no measurement: above any time-stamp rate of the
// processors this platform takes, so every delay lasts at least as long as asked.
constexpr UINT64 kTscFallbackHz = 5'000'000'000ull;

constexpr UINT32 kMicroSecondsPerSecond = 1'000'000;

UINT64 MeasureTscFrequency();
void DelayTscTicks(UINT64 ticks);
UINT64 GetTscFrequency();
UINT32 MicroSecondDelay(UINT32 microSeconds);
