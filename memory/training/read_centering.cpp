#include "memory/training/read_centering.h"

#include "memory/training/centering.h"
#include "memory/training/ddr_io.h"
#include "memory/training/margin_param.h"
#include "memory/training/mpr_read_centering.h"
#include "memory/training/vref_point_centering.h"

namespace {
constexpr UINT8 kReadSide = 1;
constexpr UINT8 kCenteringLoops = 10;
constexpr UINT8 kVrefPointLoops = 15;
}  // namespace

StepStatus CenterReadTimingWithMprStep(MemoryInitContext* ctx) {
  return CenterReadTimingWithMpr(ctx);
}

StepStatus CenterReadTiming(MemoryInitContext* ctx) {
  const StepStatus status = CenterParamByOffsetSweep(ctx, ctx->Outputs.ChannelsPresentMask,
                                                     ReadTiming, 1, kCenteringLoops, 0, 0);
  ResetDdrIo(ctx);
  return status;
}

StepStatus CenterReadTimingAtVrefPoints(MemoryInitContext* ctx) {
  MarginTable* table = &ctx->Outputs.Margins;
  const UINT8 chMask = ctx->Outputs.ChannelsPresentMask;
  // Per-bit first, at the centre point only.
  const StepStatus first =
      CenterTimingAtVrefPoints(ctx, table, chMask, ReadTiming, 1, 0, 1, kVrefPointLoops, 0);
  if (first != StepSuccess) return first;
  // Lanes whose eye is wider than the target lose their per-bit deskew and move their
  // strobes earlier, so that the per-byte pass has room on both sides.
  ApplyWideEyeTimingShift(ctx, table, kReadSide);
  return CenterTimingAtVrefPoints(ctx, table, chMask, ReadTiming, 0, 1, 0, kVrefPointLoops, 1);
}
