// Timing calculation: one worst-case TimingSet per memory profile over every present
// DIMM, the memory clock period and data rate, and the DRAM supply of each profile.
#pragma once

#include "memory/core/memory_context.h"

#pragma pack(push, 1)
struct FrequencyRow {
  UINT32 TckFs;
  UINT32 DataRate;  // MT/s
  UINT8 RatioFlags;
};
#pragma pack(pop)
static_assert(sizeof(FrequencyRow) == 9);

// RatioFlags: reachable at an integer ratio of the 133 MHz (bit 0) or 100 MHz (bit 1)
// reference, or at a half ratio of either (bits 2 and 3).
constexpr UINT8 kRowInteger133 = 1u << 0;
constexpr UINT8 kRowInteger100 = 1u << 1;
constexpr UINT8 kRowHalf133 = 1u << 2;
constexpr UINT8 kRowHalf100 = 1u << 3;

constexpr unsigned kFrequencyRowCount = 100;  // sentinel, 98 rates, terminator
extern const FrequencyRow FrequencyTable[kFrequencyRowCount];

// Clock period of the row whose data rate is exactly `dataRate`; 2500000 (800 MT/s)
// when no row has it.
UINT32 GetTckForDataRate(UINT32 dataRate);
// The fastest row of `family` (0: 133 MHz, 1: 100 MHz reference) that is not faster
// than tCK, stepping down past rows the family cannot reach; a half-ratio row is
// taken only while half ratios are allowed. No such row: returns 0 with row 0 and a
// period of 0. Every output may be null.
UINT32 SelectDataRateForTck(MemoryInitContext* ctx, UINT32 family, UINT32 tckFs, UINT32* row,
                            UINT32* rowTckFs, UINT8* half);
bool IsProfileAvailable(const MemoryInitContext* ctx, UINT32 profile);
bool DimmHasProfile(const DimmOutputRecord& dimm, UINT32 profile);
UINT32 EncodeDdr4Trtp(UINT32 tckFs);
UINT32 EncodeDdr4Twr(UINT32 tckFs);

typedef bool (*TimingCalculator)(MemoryInitContext* ctx);
constexpr unsigned kTimingCalculatorCount = 24;
extern const TimingCalculator kTimingCalculators[kTimingCalculatorCount];

bool CalcTimebases(MemoryInitContext* ctx);
bool CalcTckAndDataRate(MemoryInitContext* ctx);
bool CalcCasLatency(MemoryInitContext* ctx);
bool CalcCasWriteLatency(MemoryInitContext* ctx);
bool CalcTras(MemoryInitContext* ctx);
bool CalcTrcd(MemoryInitContext* ctx);
bool CalcTrc(MemoryInitContext* ctx);
bool CalcTrefi(MemoryInitContext* ctx);
bool CalcTrfc(MemoryInitContext* ctx);
bool CalcTrp(MemoryInitContext* ctx);
bool CalcTrpAllBanks(MemoryInitContext* ctx);
bool CalcTfaw(MemoryInitContext* ctx);
bool CalcTrrd(MemoryInitContext* ctx);
bool CalcTrtp(MemoryInitContext* ctx);
bool CalcTwr(MemoryInitContext* ctx);
bool CalcTwtr(MemoryInitContext* ctx);
bool CalcTrfc2(MemoryInitContext* ctx);
bool CalcTrfc4(MemoryInitContext* ctx);
bool CalcTrrdL(MemoryInitContext* ctx);
bool CalcTrrdS(MemoryInitContext* ctx);
bool CalcTwtrL(MemoryInitContext* ctx);
bool CalcTwtrS(MemoryInitContext* ctx);
bool CalcCommandRate(MemoryInitContext* ctx);
bool CalcDramVoltage(MemoryInitContext* ctx);

// Runs the calculators in slot order; false at the first that fails.
bool RunTimingCalculators(MemoryInitContext* ctx);
// Works the clock counts out again for the period `tckFs` of the clock that runs when
// it is not the one they were worked out for (a user ratio past the DIMMs' limit, or a
// slower ratio the controller runs instead of the one asked for): the selected
// profile takes that period, and every clock-dependent timing follows it. The data
// rate, half ratio and reference family of the running clock stay. False when no CAS
// latency fits the period.
bool RecalculateTimingsForClock(MemoryInitContext* ctx, UINT32 tckFs);
