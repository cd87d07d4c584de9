/*
 * Tunes the drive, termination, slew and equalization settings by sweeping one or two parameters
 * at a time against read or write margins. An optimizer picks its parameters, weights and limits,
 * and Sweep passes them to the shared engine for all channels. Some optimizers then re-centre what
 * the new settings moved; where both a reference voltage and a timing are re-centred, the voltage
 * goes first. The returned status comes from the closing timing centring where there is one, and
 * is otherwise success.
 */
#include "memory/training/electrical_optimization.h"

#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mem_utils.h"
#include "memory/training/comp_regs.h"
#include "memory/training/io_param.h"
#include "memory/training/margin_param.h"
#include "memory/training/read_vref_centering.h"
#include "memory/training/sweep_optimize.h"
#include "memory/training/timing_param.h"
#include "memory/training/vref_point_centering.h"
#include "memory/training/write_vref_centering.h"

namespace {

constexpr UINT8 kAllChannels = 3;
constexpr UINT8 kAllRanks = 0xF;
// The kLoops values are exponents handed to the engine, not loop counts, so a small change here
// has a large effect on test length.
constexpr UINT8 kLoopsWithCentering = 13;
constexpr UINT8 kLoopsWithoutCentering = 16;
constexpr UINT8 kLoopsHostOdt = 17;
constexpr UINT8 kLoops = 15;
constexpr UINT32 kReadTurnaroundRaise = 8;
constexpr UINT32 kCodeMax = 63;

// Order matters in both lists: weights and saturation flags are matched to margins by position.
// Sweeps that pass a count of 2 with kReadMargins leave out ReceiveEnable.
constexpr UINT8 kWriteMargins[2] = {WriteVref, WriteTiming};
constexpr UINT8 kReadMargins[3] = {ReadVref, ReadTiming, ReceiveEnable};

// Power weights of the table: "class A" here is a processor whose class-B identifier
// is not 1.
UINT8 PowerWeightOnClassA(MemoryInitContext* ctx) {
  return ctx->Inputs.ProcessorClassB != 1 ? 1 : 0;
}

UINT8 PresentChannels(MemoryInitContext* ctx) {
  return ctx->Outputs.ChannelsPresentMask;
}

void Limits(MemoryInitContext* ctx, const UINT8 params[2], UINT8 count, INT8 low[2], INT8 high[2]) {
  // The second pair is zeroed first so that a one-parameter sweep does not hand uninitialized
  // limits to the engine.
  low[1] = high[1] = 0;
  for (UINT8 p = 0; p < count; ++p) {
    low[p] = GetSweepLimit(ctx, params[p], 0);
    high[p] = GetSweepLimit(ctx, params[p], 1);
  }
}

// One sweep over every present channel with the ranks of rankMask.
void Sweep(MemoryInitContext* ctx, UINT8 rankMask, const UINT8 params[2], UINT8 paramCount,
           UINT8 mode, const UINT8* margins, UINT8 marginCount, const UINT8* weights,
           const UINT8* saturate, INT8 low[2], INT8 high[2], UINT8 loops, UINT8 testType,
           INT8 shift) {
  SweepResult result;
  SweepAndOptimize(ctx, result, kAllChannels, rankMask, params, paramCount, mode, margins,
                   marginCount, weights, saturate, low, high, loops, 0, testType, shift);
}

// The closing 2-D timing centring of a side, seven reference-voltage points, per byte.
StepStatus CenterTiming(MemoryInitContext* ctx, UINT8 chMask, UINT8 timingParam, UINT8 loops) {
  return CenterTimingAtVrefPoints(ctx, &ctx->Outputs.Margins, chMask, timingParam, 0, 0, 0, loops, 1);
}

}  // namespace

UINT32 WidenedReadTurnaround(UINT32 image) {
  // Adds 8 and stops at 63, so the sum cannot outgrow the field: 10 becomes 18, while 60 would
  // reach 68 and is held at 63.
  auto raised = [](UINT32 v) {
    const UINT32 r = v + kReadTurnaroundRaise;
    return r > kCodeMax ? kCodeMax : r;
  };
  image = kTurnaroundSameRank.Put(image, raised(kTurnaroundSameRank.Get(image)));
  return kTurnaroundSameRankOtherGroup.Put(image, raised(kTurnaroundSameRankOtherGroup.Get(image)));
}

StepStatus OptimizeWriteDriveAndEqualization(MemoryInitContext* ctx, UINT8 withCentering) {
  const UINT8 params[2] = {TxRankEqualization, DqDriveUpDown};
  // The entry after the two margin weights belongs to power. It is zero without centring, so power
  // then has no say in the choice.
  const UINT8 weights[3] = {1, 2, static_cast<UINT8>(withCentering ? PowerWeightOnClassA(ctx) : 0)};
  INT8 low[2], high[2];
  Limits(ctx, params, 2, low, high);
  Sweep(ctx, kAllRanks, params, 2, CheckerboardOdd, kWriteMargins, 2, weights, nullptr, low, high,
        withCentering ? kLoopsWithCentering : kLoopsWithoutCentering, 0, 0);
  if (!withCentering) return StepSuccess;
  CenterWriteVrefAtTimingPoints(ctx);
  return CenterTiming(ctx, PresentChannels(ctx), WriteTiming, kLoopsWithCentering);
}

StepStatus OptimizeWriteDriveWithOffset(MemoryInitContext* ctx) {
  const bool widen = ctx->Outputs.MemoryType != Lpddr3;
  RegisterShadow& shadow = *ctx->RegisterShadowPtr;
  if (widen) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
      // The raise starts from the shadow image and not from the register, and the shadow is left
      // unchanged. Repeated calls therefore do not add up, and the same image serves for the
      // restore below.
      const UINT32 image = shadow.ChannelBlocks[ch].TimingImages[kTimingImage400C];
      WriteMcReg32(ctx, kMcTurnaroundRR + kMcChannelStride * ch, WidenedReadTurnaround(image));
    }
  }
  const StepStatus status = OptimizeWriteDriveAndEqualization(ctx, 1);
  // The register goes back to its image whatever the optimizer returned.
  if (widen) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
      WriteMcReg32(ctx, kMcTurnaroundRR + kMcChannelStride * ch,
                   shadow.ChannelBlocks[ch].TimingImages[kTimingImage400C]);
    }
  }
  return status;
}

StepStatus OptimizeWriteDrive(MemoryInitContext* ctx) {
  // The status can be dropped because the path without centring has no result other than success.
  OptimizeWriteDriveAndEqualization(ctx, 0);
  return StepSuccess;
}

StepStatus OptimizeWriteDriveUpDown(MemoryInitContext* ctx) {
  // Up and down are separate parameters here, so the sweep can change the balance between them,
  // which the joint DqDriveUpDown parameter does not offer.
  const UINT8 params[2] = {DqDriveUpCoarse, DqDriveDownCoarse};
  const UINT8 weights[3] = {1, 1, 0};
  // The write timing counts no further than its target.
  const UINT8 saturate[kSweepRows] = {0, 1, 0, 0, 0};
  INT8 low[2], high[2];
  Limits(ctx, params, 2, low, high);
  Sweep(ctx, kAllRanks, params, 2, CheckerboardOdd, kWriteMargins, 2, weights, saturate, low, high,
        kLoopsWithoutCentering, 0, 0);
  CenterWriteVrefAtTimingPoints(ctx);
  return StepSuccess;
}

// One offset shifts both termination codes, so the smaller code bounds the low end and the larger
// one the high end. With codes 10 and 50 and limits of -16 and 15, -16 + 10 is below 0, so low
// becomes -10; 63 - 50 - 15 is -2, so high becomes 13. The codes are six-bit fields, so a narrowed
// limit never crosses offset 0. The codes are read live, so the limits hold only for the codes at
// the time of the call.
void GetHostOdtSweepLimits(MemoryInitContext* ctx, INT8* low, INT8* high) {
  INT32 lo = GetSweepLimit(ctx, DqOdtUpDown, 0);
  INT32 hi = GetSweepLimit(ctx, DqOdtUpDown, 1);
  const UINT32 codes = ReadMcReg32(ctx, kMcCompDqOdtCodes);
  const INT32 a = static_cast<INT32>(kCompDqOdtCodeA.Get(codes));
  const INT32 b = static_cast<INT32>(kCompDqOdtCodeB.Get(codes));
  const INT32 smaller = a < b ? a : b, larger = a < b ? b : a;
  if (lo + smaller < 0) lo = -smaller;
  if (static_cast<INT32>(kCodeMax) - larger - hi < 0) hi = static_cast<INT32>(kCodeMax) - larger;
  *low = static_cast<INT8>(lo);
  *high = static_cast<INT8>(hi);
}

StepStatus OptimizeHostOdt(MemoryInitContext* ctx) {
  const bool lpddr3 = ctx->Outputs.MemoryType == Lpddr3;
  const UINT8 params[2] = {DqOdtUpDown, 0};
  const UINT8 marginCount = lpddr3 ? 3 : 2;
  // Power counts only when ProcessorClassA is 0 and ProcessorClassB is not 1, a narrower test than
  // PowerWeightOnClassA, which looks at the second value alone.
  const UINT8 power =
      (ctx->Inputs.ProcessorClassA != 0 || ctx->Inputs.ProcessorClassB == 1) ? 0 : 1;
  UINT8 weights[4] = {1, 2, 2, 0};
  // The power weight must follow the last margin in use. LPDDR3 has three margins and gets {1, 2,
  // 2, power}; the other types have two and get {1, 2, power, 0}, overwriting the unused third
  // weight.
  weights[marginCount] = power;
  INT8 low[2] = {0, 0}, high[2] = {0, 0};
  GetHostOdtSweepLimits(ctx, &low[0], &high[0]);
  Sweep(ctx, kAllRanks, params, 1, FullGrid, kReadMargins, marginCount, weights, nullptr, low, high,
        kLoopsHostOdt, lpddr3 ? kSweepTestShortest : kSweepTestShorter, 0);
  // The read reference is centred before the timing, so that the timing is centred around the
  // reference voltage that will stay in use.
  CenterReadVrefAtTimingPoints(ctx, &ctx->Outputs.Margins, PresentChannels(ctx), 0, 0, 0, kLoops, 1);
  return CenterTiming(ctx, kAllChannels, ReadTiming, kLoops);
}

StepStatus OptimizeWriteSlewRate(MemoryInitContext* ctx) {
  // The second entry only fills the array; the parameter count of 1 keeps it out of the sweep.
  const UINT8 params[2] = {DqSlewRate, 0};
  const UINT8 weights[3] = {1, 2, 0};
  INT8 low[2], high[2];
  Limits(ctx, params, 1, low, high);
  Sweep(ctx, kAllRanks, params, 1, SlewOffFirst, kWriteMargins, 2, weights, nullptr, low, high,
        kLoops, 0, 0);
  return StepSuccess;
}

StepStatus OptimizeReadRankEqualization(MemoryInitContext* ctx) {
  const UINT8 params[2] = {RxRankEqualization, 0};
  const UINT8 weights[3] = {1, 2, 0};
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (((ctx->Outputs.RanksPresentMask >> r) & 1) == 0) continue;
    INT8 low[2], high[2];
    Limits(ctx, params, 1, low, high);
    // Each present rank gets a sweep of its own with a single-bit mask (rank 2 gives 0b0100),
    // because this setting is held per rank and one rank's best value need not suit another.
    Sweep(ctx, static_cast<UINT8>(1u << r), params, 1, FullGrid, kReadMargins, 2, weights, nullptr,
          low, high, kLoops, 0, 0);
  }
  return StepSuccess;
}

StepStatus OptimizeReadEqualization(MemoryInitContext* ctx) {
  const UINT8 params[2] = {RxEqualizationA, RxEqualizationB};
  // Three margins are used here, so power is the fourth weight.
  const UINT8 weights[4] = {1, 2, 1, PowerWeightOnClassA(ctx)};
  INT8 low[2], high[2];
  Limits(ctx, params, 2, low, high);
  // The closing argument is a shift of 1, where the other sweeps in this group pass 0.
  Sweep(ctx, kAllRanks, params, 2, FullGrid, kReadMargins, 3, weights, nullptr, low, high, kLoops,
        0, 1);
  return CenterTiming(ctx, kAllChannels, ReadTiming, kLoops);
}

StepStatus OptimizeDramDriver(MemoryInitContext* ctx) {
  const UINT8 params[2] = {DramDriveStrength, 0};
  const UINT8 weights[3] = {1, 2, PowerWeightOnClassA(ctx)};
  // The driver codes the DRAM offers: two on DDR4, three otherwise; swept from the highest
  // index first.
  INT8 low[2] = {0, 0};
  // These limits are indexes into the driver choices, not signed offsets around a present value,
  // so they start at 0 and are set here without GetSweepLimit.
  INT8 high[2] = {static_cast<INT8>(ctx->Outputs.MemoryType == Ddr4 ? 1 : 2), 0};
  Sweep(ctx, kAllRanks, params, 1, Descending, kReadMargins, 2, weights, nullptr, low, high, kLoops,
        0, 0);
  return StepSuccess;
}
