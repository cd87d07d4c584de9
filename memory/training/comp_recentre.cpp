#include "memory/training/comp_recentre.h"

#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/training/comp_regs.h"
#include "memory/training/io_param.h"
#include "memory/training/training_registers.h"

namespace {

// Codes the loop keeps away from: a trial that gives one is not taken.
constexpr INT32 kCodeLow = 3, kCodeHigh = 60;

struct RecentreLayout {
  UINT8 param;
  UINT8 compType;
  INT32 targetLow, targetHigh;
  UINT32 codeReg;
  RegField firstCode, secondCode;  // secondCode.width 0: one code
  RegField firstOffset, secondOffset;
  UINT8 firstParam, secondParam;
  INT32 offsetLow, offsetHigh;  // what the lane's offset fields hold
};
constexpr RegField kNone{0, 0};
constexpr RecentreLayout kLayouts[] = {
    {DqDriveUpDown, DqDriveComp, -8, 7, kMcCompDqCodes, kCompDqDriveCodeA, kCompDqDriveCodeB,
     kOffDriveUp, kOffDriveDown, DqDriveUp, DqDriveDown, -32, 31},
    {DqOdtUpDown, DqOdtComp, -16, 15, kMcCompDqOdtCodes, kCompDqOdtCodeA, kCompDqOdtCodeB,
     kOffOdtUp, kOffOdtDown, DqOdtUp, DqOdtDown, -16, 15},
    // The slew target's cell field; bit 4 (full mode) stays as it is. The offset field
    // holds -16..15 (the setter's -17 would turn the lane's slew control off).
    {DqSlewRate, DqSlewComp, 4, 15, kMcCompDqCodes, kCompDqSlewCode, kNone, kOffSlew, kNone,
     DqSlewRate, 0, -16, 15},
};

const RecentreLayout* FindLayout(UINT8 param) {
  for (const RecentreLayout& l : kLayouts) {
    if (l.param == param) return &l;
  }
  return nullptr;
}

INT32 Abs(INT32 v) {
  return v < 0 ? -v : v;
}

struct LaneCodes {
  INT16 first[kChannelCount][kByteLaneCount];
  INT16 second[kChannelCount][kByteLaneCount];
  bool used[kChannelCount][kByteLaneCount];
};

UINT8 LaneCount(MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n > kByteLaneCount ? kByteLaneCount : n;
}

// Whether every lane's offset toward its wanted codes fits the offset fields.
bool OffsetsFit(const RecentreLayout& l, const LaneCodes& wanted, INT32 first, INT32 second,
                bool hasSecond) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    for (UINT8 b = 0; b < kByteLaneCount; ++b) {
      if (!wanted.used[ch][b]) continue;
      const INT32 a = wanted.first[ch][b] - first;
      if (a < l.offsetLow || a > l.offsetHigh) return false;
      if (!hasSecond) continue;
      const INT32 s = wanted.second[ch][b] - second;
      if (s < l.offsetLow || s > l.offsetHigh) return false;
    }
  }
  return true;
}

}  // namespace

UINT8 RecenterCompTarget(MemoryInitContext* ctx, UINT8 param) {
  const RecentreLayout* layout = FindLayout(param);
  if (layout == nullptr) return 0;
  const RecentreLayout& l = *layout;
  const RegisterShadow& shadow = *ctx->RegisterShadowPtr;
  const bool slew = param == DqSlewRate;
  // On class A the termination has one code: ReadCompCode gives 0 for the second.
  const bool hasSecond =
      l.secondCode.width != 0 && !(param == DqOdtUpDown && ctx->Inputs.ProcessorClassA != 0);

  // 1. The codes and the target in use.
  const UINT32 codes = ReadMcReg32(ctx, l.codeReg);
  const INT32 firstBefore = static_cast<INT32>(l.firstCode.Get(codes));
  const INT32 secondBefore = hasSecond ? static_cast<INT32>(l.secondCode.Get(codes)) : 0;
  INT32 current = 0;
  UINT8 fullMode = 0;
  if (slew) {
    const UINT32 field = kCompTargetDqSlew.Get(shadow.CompControlBImage);
    current = static_cast<INT32>(kSlewCells.Get(field));
    fullMode = static_cast<UINT8>(field & kSlewFullMode);
  } else if (param == DqDriveUpDown) {
    current = kCompTargetDqDrive.GetSigned(shadow.CompControlAImage);
  } else {
    current = kCompTargetDqOdt.GetSigned(shadow.CompControlAImage);
  }

  // 2. Every lane's wanted codes and the sum of the first offsets.
  LaneCodes wanted = {};
  INT32 sum = 0, lanes = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      const UINT32 image = rec.CompOffsetImage[b];
      const INT32 first = l.firstOffset.GetSigned(image);
      const INT32 second = hasSecond ? l.secondOffset.GetSigned(image) : 0;
      wanted.first[ch][b] = static_cast<INT16>(first + firstBefore);
      wanted.second[ch][b] = static_cast<INT16>(second + secondBefore);
      wanted.used[ch][b] = true;
      sum += first;
      ++lanes;
    }
  }
  // 3. The mean over the lanes summed (see the closing note on the divisor).
  const INT32 mean = lanes == 0 ? 0 : RoundedQuotient(sum, lanes);
  if (mean == 0) return static_cast<UINT8>(firstBefore);

  // 4. Walk the target toward the mean while the first code gets closer to it. More
  // slew cells give a lower code, so slew walks the other way.
  const INT32 direction = (mean > 0) != slew ? 1 : -1;
  INT32 bestDistance = Abs(mean), best = current;
  for (INT32 step = 1;; ++step) {
    const INT32 trial = current + step * direction;
    // A target outside the range would wrap in its field and drive the loop to the
    // opposite extreme: it is not applied, and the search ends.
    if (trial < l.targetLow || trial > l.targetHigh) break;
    const INT8 value = static_cast<INT8>(slew ? (fullMode | trial) : trial);
    const INT32 first = SetCompTarget(ctx, l.compType, value, 0, 0);
    const INT32 second = hasSecond ? ReadCompCode(ctx, param, 1) : kCodeLow;
    if (first < kCodeLow || first > kCodeHigh || second < kCodeLow || second > kCodeHigh) break;
    const INT32 distance = Abs(firstBefore + mean - first);
    if (distance >= Abs(mean)) break;
    // A lane whose offset would no longer fit its field would lose its code.
    if (!OffsetsFit(l, wanted, first, second, hasSecond)) break;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = trial;
    }
    if (distance == 0) break;
  }

  // 5. The chosen target, with the images.
  const INT8 value = static_cast<INT8>(slew ? (fullMode | best) : best);
  const INT32 code = SetCompTarget(ctx, l.compType, value, 0, 1);
  const INT32 second = hasSecond ? static_cast<INT32>(l.secondCode.Get(ReadMcReg32(ctx, l.codeReg))) : 0;

  // 6. Every lane back on its own codes.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      SetIoParameter(ctx, ch, 0, b, l.firstParam,
                     static_cast<INT16>(ClampInt(wanted.first[ch][b] - code, l.offsetLow, l.offsetHigh)), 1);
      if (hasSecond) {
        SetIoParameter(ctx, ch, 0, b, l.secondParam,
                       static_cast<INT16>(ClampInt(wanted.second[ch][b] - second, l.offsetLow, l.offsetHigh)), 1);
      }
    }
  }
  return static_cast<UINT8>(code);
}

StepStatus RecenterCompTargets(MemoryInitContext* ctx) {
  RecenterCompTarget(ctx, DqDriveUpDown);
  RecenterCompTarget(ctx, DqOdtUpDown);
  RecenterCompTarget(ctx, DqSlewRate);
  return StepSuccess;
}
