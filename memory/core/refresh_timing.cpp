/*
 * Turns a channel's selected timings into packed controller register values. ProgramRefreshTimings
 * visits the present channels and runs the three per-channel steps, each of which takes its own
 * copy of the timings, converts times to clocks or looks clocks up by data rate, caps the values
 * to their fields and writes them. ProgramSelfRefreshMr2 is separate: it updates one register per
 * channel, call by call, and keeps the double-refresh flags that earlier calls set.
 */
#include "memory/core/refresh_timing.h"

#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/core/timing_registers.h"

namespace {

// Caps a value to its field's maximum, so that an oversized timing saturates and does not spill
// into the neighbouring field.
UINT32 AtMost(UINT32 value, UINT32 high) {
  return value > high ? high : value;
}

constexpr UINT32 kRefreshControlLow = 0x40;             // bits 7:0: bit 6 alone
constexpr UINT32 kRefreshWatermarkMax = 127;
// The watermark is tREFI x 89 / 10240.
constexpr UINT32 kRefreshWatermarkFactor = 89;
constexpr UINT32 kRefreshWatermarkDivisor = 10240;
// Two-pass runs refresh 2.8% more often: r x 972 / 1000, rounded to nearest.
constexpr UINT32 kTwoPassRefreshPermille = 972;

constexpr unsigned kTrfcShift = 16;
constexpr UINT32 kTrfcMax = 1023;
constexpr UINT32 kTrefiMax = 0xFFFF;

constexpr UINT32 kSelfRefreshExitMax = 4095;
constexpr unsigned kZqExtraShift = 12;
constexpr UINT32 kZqExtraMax = 15;
constexpr UINT32 kZqExtraBase = 8;  // clocks of 10 ns already covered
constexpr unsigned kTzqoperShift = 16;
constexpr UINT32 kTzqoperMax = 1023;
constexpr unsigned kTmodShift = 26;
constexpr UINT32 kTmodMax = 31;
constexpr UINT32 kDdr4Tmod = 24;

constexpr UINT32 kRefreshModeValue = 0x4000;

constexpr UINT32 kZqShortBaseLpddr = 256;
constexpr UINT32 kZqShortBase = 128;
constexpr unsigned kTzqcsShift = 10;
constexpr UINT32 kTzqcsMax = 1023;
constexpr UINT32 kDdr4Tzqcs = 128;
constexpr UINT32 kDdr3TzqcsMin = 64;


constexpr UINT32 kTenNsFs = 10000000;

UINT32 McChannelOffset(UINT32 offset, UINT8 channel) {
  return offset + kMcChannelStride * channel;
}

// Rows must stand in ascending order of upToRate, because ByRate takes the first one that fits.
struct RateRow {
  UINT32 upToRate;
  UINT32 clocks;
};

// The limit is inclusive and rates between rows use the next higher one: in kTmodRows 1600 gives
// 12 and 1700 gives 14. A rate past the last row gives `above`.
UINT32 ByRate(const RateRow* rows, unsigned count, UINT32 rate, UINT32 above) {
  for (unsigned i = 0; i < count; ++i) {
    if (rate <= rows[i].upToRate) return rows[i].clocks;
  }
  return above;
}

// The rows are 320 ns rounded up to clocks: at 1867 the clock is 933.3 MHz, 298.7 clocks, stored
// as 299. The fallback of 512 is the same time at 3200.
constexpr RateRow kDdr3TzqoperRows[] = {{1600, 256}, {1867, 299}, {2133, 342},
                                        {2400, 384}, {2667, 427}, {2933, 470}};
constexpr RateRow kTmodRows[] = {{1600, 12}, {1867, 14}, {2133, 16}, {2400, 18},
                                 {2667, 20}, {2800, 21}, {2933, 22}, {3000, 23}};
constexpr RateRow kDdr4SelfRefreshExitRows[] = {{1867, 597}, {2400, 768}};

constexpr UINT32 kLpddrTzqoperPs = 360000;
constexpr UINT32 kDdr3SelfRefreshExit = 512;
constexpr UINT32 kDdr4SelfRefreshExitAbove = 1024;

template <unsigned N>
constexpr unsigned CountOf(const RateRow (&)[N]) {
  return N;
}

// DDR3 uses a fixed count and DDR4 a step by data rate; other types take 10 ns plus tRFC.
UINT32 SelfRefreshExitClocks(const MemoryInitContext* ctx, const TimingSet& t) {
  switch (ctx->Outputs.MemoryType) {
    case Ddr3:
      return kDdr3SelfRefreshExit;
    case Ddr4:
      return ByRate(kDdr4SelfRefreshExitRows, CountOf(kDdr4SelfRefreshExitRows),
                    ctx->Outputs.DataRate, kDdr4SelfRefreshExitAbove);
    default:
      return ClocksForFs(t, kTenNsFs) + t.tRFC;
  }
}

}  // namespace

UINT32 GetTzqoperClocks(const MemoryInitContext* ctx, UINT32 dataRate) {
  switch (ctx->Outputs.MemoryType) {
    case Ddr4:
      return 512;
    case Ddr3:
      return ByRate(kDdr3TzqoperRows, CountOf(kDdr3TzqoperRows), dataRate, 512);
    default: {
      // The clock period is twice HalfClockPs. A half clock of 625 ps gives 360000 / 1250 = 288
      // clocks, rounded down; a zero period returns 0 and avoids the division.
      const UINT32 tckPs = 2u * ctx->Outputs.HalfClockPs;
      return tckPs == 0 ? 0 : kLpddrTzqoperPs / tckPs;
    }
  }
}

UINT32 GetTmodClocks(UINT32 dataRate) {
  return ByRate(kTmodRows, CountOf(kTmodRows), dataRate, 24);
}

void ProgramRefreshInterval(MemoryInitContext* ctx, UINT8 channel) {
  const TimingSet t = SelectedChannelTimings(ctx, channel);
  UINT32 r = t.tREFI;
  // Adding 500 before dividing by 1000 rounds to nearest: a tREFI of 8320 becomes 8087.
  if (ctx->Inputs.Config.PassMode == TwoPasses) r = (r * kTwoPassRefreshPermille + 500) / 1000;
  // The multiplication comes first to keep precision: 8320 x 89 / 10240 gives 72. The cap of 127
  // takes effect from an interval of 14728 clocks.
  const UINT32 watermark =
      AtMost(r * kRefreshWatermarkFactor / kRefreshWatermarkDivisor, kRefreshWatermarkMax);
  const UINT32 control = McChannelOffset(kMcRefreshControl, channel);
  WriteMcReg32(ctx, control,
               (ReadMcReg32(ctx, control) & kRefreshControlKeptMask) | kRefreshControlLow |
                   (watermark << kRefreshWatermarkShift));
  // tREFI fills the low 16 bits and tRFC starts at bit 16, so an uncapped interval would corrupt
  // tRFC.
  WriteMcReg32(ctx, McChannelOffset(kMcRefreshTiming, channel),
               (AtMost(t.tRFC, kTrfcMax) << kTrfcShift) | AtMost(r, kTrefiMax));
}

void ProgramZqLongAndExitTimings(MemoryInitContext* ctx, UINT8 channel) {
  const TimingSet t = SelectedChannelTimings(ctx, channel);
  const UINT32 tenNs = ClocksForFs(t, kTenNsFs);
  // Only clocks beyond the base 8 count: 12 clocks give 4, and 23 or more give 15. The comparison
  // guards the unsigned subtraction, which would wrap for fewer than 8.
  const UINT32 extra = tenNs > kZqExtraBase ? AtMost(tenNs - kZqExtraBase, kZqExtraMax) : 0;
  const UINT32 tmod =
      ctx->Outputs.MemoryType == Ddr4 ? kDdr4Tmod : GetTmodClocks(ctx->Outputs.DataRate);
  // Fields from the low end: self-refresh exit in bits 11:0, extra clocks in 15:12, tZQoper in
  // 25:16 and tMOD in 30:26.
  const UINT32 value =
      AtMost(SelfRefreshExitClocks(ctx, t), kSelfRefreshExitMax) | (extra << kZqExtraShift) |
      (AtMost(GetTzqoperClocks(ctx, ctx->Outputs.DataRate), kTzqoperMax) << kTzqoperShift) |
      (AtMost(tmod, kTmodMax) << kTmodShift);
  WriteMcReg32(ctx, McChannelOffset(kMcZqLongTiming, channel), value);
}

void ProgramZqShortTiming(MemoryInitContext* ctx, UINT8 channel) {
  const TimingSet t = SelectedChannelTimings(ctx, channel);
  UINT32 base = kZqShortBase;
  UINT32 tzqcs = kDdr4Tzqcs;
  if (ctx->Outputs.MemoryType == Lpddr3) {
    base = kZqShortBaseLpddr;
    tzqcs = ClocksForFs(t, 90000000);
  } else if (ctx->Outputs.MemoryType == Ddr3) {
    tzqcs = ClocksForFs(t, 80000000);
    // At DDR3-1600 a clock is 1.25 ns, so 80 ns is exactly 64 clocks; slower rates would fall
    // below that and are raised to it.
    if (tzqcs < kDdr3TzqcsMin) tzqcs = kDdr3TzqcsMin;
  }
  WriteMcReg32(ctx, McChannelOffset(kMcZqShortTiming, channel),
               base | (AtMost(tzqcs, kTzqcsMax) << kTzqcsShift));
}

void ProgramRefreshTimings(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    ProgramRefreshInterval(ctx, ch);
    ProgramZqLongAndExitTimings(ctx, ch);
    ProgramZqShortTiming(ctx, ch);
    WriteMcReg32(ctx, McChannelOffset(kMcRefreshMode, ch), kRefreshModeValue);
  }
}

// The MR2 copy is shared by the channel's DIMMs, so the last call decides its bits, while each
// DIMM has its own double-refresh flag. Out-of-range channel or DIMM numbers are ignored.
void ProgramSelfRefreshMr2(MemoryInitContext* ctx, UINT8 channel, UINT8 dimm, UINT16 mr2) {
  if (channel >= kChannelCount || dimm >= kDimmsPerChannel) return;
  const DimmOutputRecord& record = ctx->Outputs.Controller.Channels[channel].Dimms[dimm];
  const UINT32 offset = McChannelOffset(kMcSelfRefreshMr2, channel);
  UINT32 value = ReadMcReg32(ctx, offset);
  // A DIMM that needs double refresh and cannot adjust its own self-refresh rate has
  // the controller double it in self-refresh; the flag stays for the rest of the run.
  if (record.DoubleRefresh != 0 && record.AutoSelfRefresh == 0) {
    value |= 1u << (kDoubleRefreshShift + dimm);
  }
  value = (value & ~kMr2CopyMask) | (mr2 & kMr2CopyMask);
  WriteMcReg32(ctx, offset, value);
}
