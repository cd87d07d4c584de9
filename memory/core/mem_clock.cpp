/*
 * Converts between data rate, clock ratio and clock period in scaled 64-bit integers, and brings
 * the memory clock to a chosen ratio by a request-and-poll exchange with the controller.
 * SetMemoryClockRatio drives it: it reads the clock through ReadMemClockRatio, normally keeps one
 * that already runs, and otherwise picks a ratio, requests it and reads it back. HalfRatio,
 * ExtendedRatioAllowed and RefClockType in the outputs shape the arithmetic and the register word
 * between them, so they must be settled first. In the second of two passes a running clock is
 * changed, not kept, and a recovery sequence follows.
 */
#include "memory/core/mem_clock.h"

#include "frame/stages_not_built.h"
#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/test_engine_regs.h"
#include "memory/core/platform_callbacks.h"
#include "memory/training/ddr_io.h"

namespace {


// One ratio step in three scalings, so no floating point is needed. For the 133 MHz family a step
// is 266.67 of data rate, held times 1000 (K) and times 1000000 (F), and 133.33 MHz of clock, held
// times 10000000 (T).
struct RatioConstants {
  UINT32 rateDivisor;   // K: data rate to ratio
  UINT32 rateFactor;    // F: ratio to data rate
  UINT32 periodFactor;  // T: ratio to clock period
};
constexpr RatioConstants kRatioConstants[2] = {
    {266667, 266666667, 1333333333},  // 133 MHz family
    {200000, 200000000, 1000000000},  // 100 MHz family
};
// Any value but the 100 MHz family selects the 133 MHz row, so an odd refType cannot index past
// the table.
const RatioConstants& ConstantsOf(UINT32 refType) {
  return kRatioConstants[refType == kRefClock100Family ? 1 : 0];
}

constexpr UINT64 kRateRounding = 50000000000000ull;  // half of the divisor below
constexpr UINT64 kRateDivisor = 100000000000000ull;
// 10^19 exceeds the signed 64-bit range, so this arithmetic must stay unsigned.
constexpr UINT64 kPeriodNumerator = 10000000000000000000ull;

// The ratio in thousandths for a data rate.
UINT32 RatioThousandths(MemoryInitContext* ctx, UINT32 dataRate, UINT32 refType,
                        UINT32 refClockHz) {
  // A zero reference counts as 100 MHz, which also gives 1000.
  const UINT32 scale = refClockHz == 0 ? 1000 : refClockHz / 100000;
  const UINT64 numerator = CbMultU64x32(ctx, dataRate, 1000000000);
  const UINT64 divisor = CbMultU64x32(ctx, ConstantsOf(refType).rateDivisor, scale);
  return static_cast<UINT32>(CbDivU64x64(ctx, numerator, divisor));
}

// Ratio (doubled plus one with a half ratio) and the factor that goes with it.
void EffectiveRatio(const MemoryInitContext* ctx, UINT32 ratio, UINT32 factor, UINT32* outRatio,
                    UINT32* outFactor) {
  // Ratio 0 must stay 0: doubled plus one it would become 1, and a stopped clock would show a
  // nonzero rate. Ratio 12 with a half becomes 25 at half the factor, which is 12.5 steps.
  if (ctx->Outputs.HalfRatio != 0 && ratio != 0) {
    *outRatio = 2 * ratio + 1;
    *outFactor = factor / 2;
  } else {
    *outRatio = ratio;
    *outFactor = factor;
  }
}

// SecondPassOnly does not count, so in that mode a running clock is kept.
bool InSecondPassOfTwo(const MemoryInitContext* ctx) {
  return ctx->Inputs.Config.PassMode == TwoPasses && ctx->RegisterShadowPtr->PassIndex == 1;
}

// Bit 4 holds the reference family, so ratio bit 4 moves to bit 5: extended ratio 18 in the 100
// MHz family, without a half, gives 0x80000032.
UINT32 ClockRequestWord(const MemoryInitContext* ctx, UINT8 ratio) {
  UINT32 word = kClockRequestBusy | (ratio & kClockRatioLowMask) |
                (ctx->Outputs.RefClockType << kClockRequestRefFamilyShift);
  if (ctx->Outputs.HalfRatio != 0) word |= kClockRequestHalfRatio;
  if (ctx->Outputs.ExtendedRatioAllowed != 0) word |= ((ratio >> 4) & 1u) << kClockRatioBit4Shift;
  return word;
}

// The second pass of a two-pass run changed the clock under a running controller:
// let the channels leave self-refresh with fresh test-engine control and DDR IO.
StepStatus RecoverAfterSecondPassClockChange(MemoryInitContext* ctx) {
  AndThenOrMcReg32(ctx, kMcPassControl, ~kPassControlSecondPassClock, 0);
  // Bit 31 stays set until the channels have left self-refresh; v is kept so the later write can
  // drop that bit without another read.
  const UINT32 v = ReadMcReg32(ctx, kMcSchedulerControl) | kSchedulerControlBit31;
  WriteMcReg32(ctx, McBroadcast(kMcSchedulerControl), v);
  AndThenOrMcReg32(ctx, kMcModeControl, ~kModeControlBit3, 0);
  const StepStatus status = DisableSelfRefreshAndWait(ctx);
  if (status != StepSuccess) return status;
  WriteMcReg32(ctx, McBroadcast(kMcSchedulerControl), v & ~kSchedulerControlBit31);
  WriteMcReg32(ctx, kTeControl, kTestControlSetup);
  WriteMcReg32(ctx, kTeControl + kTeEightByteStride, kTestControlSetup);
  ResetDdrIo(ctx);
  return StepSuccess;
}

}  // namespace

// The ratio to request for the selected data rate. With a half ratio the controller
// runs at ratio + 0.5, so the ratio is the whole part of the rate's ratio, not the
// nearest whole ratio (which would run the clock up to a full step too fast).
UINT8 RatioForSelectedRate(MemoryInitContext* ctx) {
  const UINT32 dataRate = ctx->Outputs.DataRate;
  const UINT32 refType = ctx->Outputs.RefClockType;
  const UINT32 refHz = ctx->Inputs.Config.ReferenceClockHz;
  if (ctx->Outputs.HalfRatio != 0) {
    // Rate 2500 in the 100 MHz family is 12500 thousandths, giving 12 and a clock at 12.5;
    // rounding would give 13 and run at 13.5.
    return static_cast<UINT8>(RatioThousandths(ctx, dataRate, refType, refHz) / 1000);
  }
  return static_cast<UINT8>(RateToRatio(ctx, dataRate, refType, refHz));
}

// Rounds to the nearest whole ratio: 2133 in the 133 MHz family is just under 7999 thousandths,
// which truncation alone would turn into 7 instead of 8.
UINT32 RateToRatio(MemoryInitContext* ctx, UINT32 dataRate, UINT32 refType, UINT32 refClockHz) {
  return (RatioThousandths(ctx, dataRate, refType, refClockHz) + 500) / 1000;
}

// Ratio 8 in the 133 MHz family at 100 MHz gives 2133.33, rounded to 2133.
UINT32 RatioToRate(MemoryInitContext* ctx, UINT32 ratio, UINT32 refType, UINT32 refClockHz) {
  const UINT32 refHz = refClockHz == 0 ? kDefaultReferenceClockHz : refClockHz;
  UINT32 r = 0;
  UINT32 factor = 0;
  EffectiveRatio(ctx, ratio, ConstantsOf(refType).rateFactor, &r, &factor);
  const UINT64 product = CbMultU64x32(ctx, CbMultU64x32(ctx, factor, r), refHz);
  return static_cast<UINT32>(CbDivU64x64(ctx, product + kRateRounding, kRateDivisor));
}

// Ratio 12 in the 100 MHz family at 100 MHz without a half gives 10^19 / (1000 * 10^9 * 12) =
// 833333 fs.
UINT32 RatioToClockPeriodFs(MemoryInitContext* ctx, UINT32 ratio, UINT32 refType,
                            UINT32 refClockHz) {
  const UINT32 refHz = refClockHz == 0 ? kDefaultReferenceClockHz : refClockHz;
  UINT32 r = 0;
  UINT32 factor = 0;
  EffectiveRatio(ctx, ratio, ConstantsOf(refType).periodFactor, &r, &factor);
  const UINT64 d = CbMultU64x32(ctx, CbMultU64x32(ctx, refHz / 100000, factor), r);
  // A stopped clock has ratio 0 and so a zero divisor.
  if (d == 0) return 0;
  return static_cast<UINT32>(CbDivU64x64(ctx, kPeriodNumerator, d));
}

UINT32 ReadMemClockRatio(MemoryInitContext* ctx, UINT32* periodFs, UINT8* ratio, UINT32* refType,
                         UINT8* statusFlag) {
  // The family comes from the request register but the ratio from the status register, which shows
  // what actually runs. The half step is taken from Outputs.HalfRatio, not read back.
  const UINT32 request = ReadMcReg32(ctx, kMcClockRequest);
  const UINT32 status = ReadMcReg32(ctx, kMcClockStatus);
  UINT8 running = static_cast<UINT8>(status & kClockRatioLowMask);
  if (ctx->Outputs.ExtendedRatioAllowed != 0 && (status & (1u << kClockRatioBit4Shift)) != 0) {
    running = static_cast<UINT8>(running + 16);
  }
  const UINT32 type = (request >> kClockRequestRefFamilyShift) & 1u;
  const UINT32 refHz = ctx->Inputs.Config.ReferenceClockHz;
  if (periodFs != nullptr) *periodFs = RatioToClockPeriodFs(ctx, running, type, refHz);
  if (ratio != nullptr) *ratio = running;
  if (refType != nullptr) *refType = type;
  if (statusFlag != nullptr) *statusFlag = (status & kClockStatusFlag) != 0 ? 1 : 0;
  return RatioToRate(ctx, running, type, refHz);
}

StepStatus SetMemoryClockRatio(MemoryInitContext* ctx) {
  UINT32 periodFs = 0;
  UINT8 running = 0;
  UINT32 refType = 0;
  const UINT32 runningRate = ReadMemClockRatio(ctx, &periodFs, &running, &refType, nullptr);
  // Adopting a running clock overwrites the selected rate, period, family and ratio, so later
  // steps work with the real clock.
  if (runningRate != 0 && !InSecondPassOfTwo(ctx)) {
    ctx->Outputs.DataRate = runningRate;
    ctx->Outputs.TckFs = periodFs;
    ctx->Outputs.RefClockType = refType;
    ctx->Outputs.RequestedClockRatio = running;
    return StepSuccess;
  }

  // Other boot paths rely on RequestedClockRatio being filled in beforehand.
  if (ctx->Inputs.BootPath == FullBoot) {
    const UINT8 userRatio = ctx->Inputs.Config.UserClockRatio;
    ctx->Outputs.RequestedClockRatio =
        (ctx->Inputs.Config.Profile == ProfileUserDefined && userRatio != 0)
            ? userRatio
            : RatioForSelectedRate(ctx);
  }
  const UINT8 ratio = ctx->Outputs.RequestedClockRatio;
  const UINT8 maxRatio =
      ctx->Outputs.ExtendedRatioAllowed != 0 ? kMaxExtendedClockRatio : kMaxClockRatio;
  // The upper limit also keeps the ratio within the bits that ClockRequestWord can encode.
  if (ratio < kMinClockRatio || ratio > maxRatio) return StepClockRatioUnusable;

  const bool secondPass = InSecondPassOfTwo(ctx);
  if (secondPass) AndThenOrMcReg32(ctx, kMcPassControl, ~0u, kPassControlSecondPassClock);
  WriteMcReg32(ctx, kMcClockRequest, ClockRequestWord(ctx, ratio));
  // A request the controller never completes counts as an unusable ratio.
  if (!WaitMcRegField(ctx, kMcClockRequest, kClockRequestBusy, 0)) return StepClockRatioUnusable;

  // The rate is recomputed from the ratio read back, replacing the selected one even if the check
  // below then fails.
  ctx->Outputs.DataRate = ReadMemClockRatio(ctx, nullptr, &running, nullptr, nullptr);
  if (running != ctx->Outputs.RequestedClockRatio) return StepClockRatioUnusable;

  const StepStatus ready = WaitMcReady(ctx);
  if (ready != StepSuccess) return ready;
  WaitTimerTicks(ctx, 10 * kTimerTicksPerUs);
  if (secondPass) return RecoverAfterSecondPassClockChange(ctx);
  return StepSuccess;
}
