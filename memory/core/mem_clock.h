// Memory clock: conversions between data rate, controller clock ratio and clock
// period for the two reference-clock families, reading the running clock, and the
// clock-change handshake.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Reference-clock families (MemoryOutputs.RefClockType).
constexpr UINT32 kRefClock133Family = 0;
constexpr UINT32 kRefClock100Family = 1;
constexpr UINT32 kDefaultReferenceClockHz = 100000000;

// Clock request register (0x5E00) and clock status register (0x5E04) fields.
constexpr UINT32 kClockRequestBusy = 1u << 31;
constexpr UINT32 kClockRequestHalfRatio = 1u << 8;
constexpr UINT32 kClockRequestRefFamilyShift = 4;
constexpr UINT32 kClockRatioLowMask = 0x0F;
constexpr UINT32 kClockRatioBit4Shift = 5;  // ratio bit 4, with extended ratios
constexpr UINT32 kClockStatusFlag = 1u << 8;
constexpr UINT8 kMinClockRatio = 3;
constexpr UINT8 kMaxClockRatio = 15;
constexpr UINT8 kMaxExtendedClockRatio = 31;

UINT32 RateToRatio(MemoryInitContext* ctx, UINT32 dataRate, UINT32 refType, UINT32 refClockHz);
UINT32 RatioToRate(MemoryInitContext* ctx, UINT32 ratio, UINT32 refType, UINT32 refClockHz);
UINT32 RatioToClockPeriodFs(MemoryInitContext* ctx, UINT32 ratio, UINT32 refType,
                            UINT32 refClockHz);
// The ratio that runs the selected data rate (whole part with half ratios).
UINT8 RatioForSelectedRate(MemoryInitContext* ctx);
// The running clock; returns its data rate (0 when the clock does not run). Every
// output may be null.
UINT32 ReadMemClockRatio(MemoryInitContext* ctx, UINT32* periodFs, UINT8* ratio, UINT32* refType,
                         UINT8* statusFlag);
// Keeps a running clock, or requests the clock of the selected data rate.
StepStatus SetMemoryClockRatio(MemoryInitContext* ctx);
