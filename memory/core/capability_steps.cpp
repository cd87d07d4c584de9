/*
 * Narrows the memory configuration to what processor, policy and population permit, and prepares
 * some controller features that depend on the result. Capability words from the host bridge decide
 * which DRAM type, channels, DIMMs, ECC mode, command rate and data rate remain. The steps
 * communicate through ctx->Outputs: SetEccAndCarveOutOutputs records the ECC request that
 * CheckControllerCapabilities may then overrule, and test addresses can be selected and programmed
 * only once the memory map is filled in. ReconcileMailboxSettings stands apart, since it may reset
 * the machine instead of returning.
 */
#include "memory/core/timing_calc.h"
#include "cpu/processor_identity.h"
#include "memory/core/memory_map.h"
#include "memory/core/capability_steps.h"

#include "frame/stages_not_built.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_clock.h"
#include "memory/core/platform_callbacks.h"
#include "memory/core/policy_copy.h"
#include "platform/platform.h"

namespace {

constexpr UINT16 kResetControlPort = 0xCF9;
constexpr UINT8 kResetControlPrepare = 0x02;    // system reset bit, reset not yet started
constexpr UINT8 kResetControlWarmReset = 0x06;  // start the reset, keep power
constexpr UINT32 kMailboxFieldBits = 3;
constexpr UINT32 kMailboxFieldMask = 0x7;
constexpr UINT32 kMailboxFieldCount = 4;
// Four fields of 3 bits each take up the low 12 bits of the mailbox word.
constexpr UINT32 kMailboxFieldsMask = 0xFFF;


constexpr UINT32 kHighRateMin = 2133;
constexpr UINT32 kMaxRateNoExtended = 4133;
constexpr UINT32 kMaxRateExtended = 8400;
constexpr UINT32 kMaxRate100FamilyNoExtended = 3100;
constexpr UINT32 kMaxRate100FamilyExtended = 6300;
constexpr UINT32 kMaxRateSettingLimit = 0x7FFFFFFF;
constexpr UINT32 kFirstPassRateDdr4 = 1333;
constexpr UINT32 kFirstPassRateOther = 1067;
constexpr UINT32 kRatioLimit133Default = 10;
constexpr UINT32 kExtendedCode100 = 7;
constexpr UINT32 kRatioLimit100Base = 6;
constexpr UINT32 kListedSignatureFour = 4;
constexpr UINT32 kSteppingCodeLate = 10;
constexpr UINT32 kReferenceClock100MHz = 100000000;
constexpr UINT32 kModuleTypeWithPartNumbers = 2;
constexpr UINT32 kSpdPartNumberFirst = 329;
constexpr UINT32 kSpdPartNumberBytes = 20;

// Keeps addresses from the policy below 512 GB, that is within 39 bits.
constexpr UINT64 kTestAddressPolicyMask = (1ull << 39) - 1;

constexpr UINT32 kRowHammerThresholdShift = 6;
constexpr UINT32 kSpdMakerCodeLow = 117;
constexpr UINT16 kDramMakerA = 0xFE02;
constexpr UINT16 kDramMakerB = 0xCE00;

UINT32 Field(UINT32 word, UINT32 shift, UINT32 mask) {
  return (word >> shift) & mask;
}

ChannelOutputRecord* Channel(MemoryInitContext* ctx, unsigned c) {
  return &ctx->Outputs.Controller.Channels[c];
}
bool Present(UINT32 status) {
  return status == StatusPresent;
}
bool ClassA(const MemoryInitContext* ctx) {
  return ctx->Inputs.ProcessorClassA != 0;
}
bool ClassB(const MemoryInitContext* ctx) {
  return ctx->Inputs.ProcessorClassB != 0;
}
bool FourthListedProcessor(const MemoryInitContext* ctx) {
  return GetListedSignatureNumber(ctx->Inputs.ProcessorId) == kListedSignatureFour;
}
// The result is used as an index into the Timings arrays, so a profile number outside the range
// falls back to entry 0.
unsigned SelectedProfile(const MemoryInitContext* ctx) {
  return ctx->Inputs.Config.Profile < kMemoryProfileCount ? ctx->Inputs.Config.Profile : 0;
}
unsigned PresentDimms(const ChannelOutputRecord* ch) {
  unsigned n = 0;
  for (unsigned d = 0; d < kDimmsPerChannel; ++d) n += Present(ch->Dimms[d].Status) ? 1 : 0;
  return n;
}
// The channel's own value is written whatever its status, but DIMM records are touched only when
// present.
void SetCommandRate(ChannelOutputRecord* ch, unsigned profile, UINT16 rate) {
  ch->Timings[profile].CommandRate = rate;
  for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
    if (Present(ch->Dimms[d].Status)) ch->Dimms[d].Timings[profile].CommandRate = rate;
  }
}
// Changes the status alone. Capacity and rank count stay in the record, so a caller that needs
// them gone must clear them itself.
void RejectDimm(DimmOutputRecord* dimm) {
  dimm->Status = StatusRejected;
}

// The standard-profile rules that make a channel run 2N.
bool NeedsTwoCycleCommands(const MemoryInitContext* ctx, unsigned dimmsInChannel) {
  if (SelectedProfile(ctx) != ProfileStandardSpd) return false;
  if (PolicyCopy8(ctx, kPolicyCapabilityOption) != 0) return false;
  const UINT32 rate = ctx->Outputs.DataRate;
  const UINT32 type = ctx->Outputs.MemoryType;
  return (type == Ddr4 && rate > 2133) || (type == Ddr3 && rate > 1867) ||
         (type == Ddr3 && dimmsInChannel == 2 && rate >= 1333) ||
         (type == Ddr4 && ClassB(ctx) && rate >= 1333);
}

// Applies the ECC rule to one present DIMM; StepModuleUnsupported when ECC is
// required and the DIMM has none.
StepStatus ApplyEccToDimm(MemoryInitContext* ctx, DimmOutputRecord* dimm, bool eccRequired) {
  if (ctx->Outputs.EccEnabled != 0) {
    if (dimm->EccPresent == 0) {
      if (eccRequired) {
        RejectDimm(dimm);
        return StepModuleUnsupported;
      }
      dimm->LaneCount = 8;
      ctx->Outputs.EccEnabled = 0;
    } else {
      dimm->LaneCount = 9;
    }
  } else {
    dimm->EccPresent = 0;
    dimm->LaneCount = 8;
  }
  return StepSuccess;
}

// A DIMM that kept its ECC lane while a later DIMM turned ECC off runs without it too.
void DropEccLanes(MemoryInitContext* ctx) {
  for (unsigned c = 0; c < kChannelCount; ++c) {
    ChannelOutputRecord* ch = Channel(ctx, c);
    if (!Present(ch->Status)) continue;
    for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
      if (!Present(ch->Dimms[d].Status)) continue;
      ch->Dimms[d].EccPresent = 0;
      ch->Dimms[d].LaneCount = 8;
    }
  }
}

UINT32 ChannelSizeLimitMb(UINT32 code) {
  constexpr UINT32 kLimits[4] = {32768, 8192, 4096, 2048};
  // The mask keeps the index inside the four entries. Code 0 gives the highest limit, 32 GB.
  return kLimits[code & 3];
}

// Comparing each part number with the first one found is enough, because if all equal the first
// they equal one another. Fewer than two matching modules yield false.
bool PartNumbersDiffer(MemoryInitContext* ctx) {
  if (ctx->Outputs.MemoryType != Ddr4) return false;
  const UINT8* first = nullptr;
  for (unsigned c = 0; c < kChannelCount; ++c) {
    for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
      const DimmOutputRecord* dimm = &Channel(ctx, c)->Dimms[d];
      if (!Present(dimm->Status) || dimm->ModuleType != kModuleTypeWithPartNumbers) continue;
      const UINT8* part =
          &ctx->Inputs.Controller.Channels[c].Dimms[d].SpdImage[kSpdPartNumberFirst];
      if (first == nullptr) {
        first = part;
        continue;
      }
      for (UINT32 i = 0; i < kSpdPartNumberBytes; ++i) {
        if (part[i] != first[i]) return true;
        // Reached only when both bytes are equal, so a zero here ends both strings and what
        // follows them is ignored.
        if (first[i] == 0) break;
      }
    }
  }
  return false;
}

bool SomeChannelHasTwoDimms(MemoryInitContext* ctx) {
  for (unsigned c = 0; c < kChannelCount; ++c) {
    if (Present(Channel(ctx, c)->Status) && PresentDimms(Channel(ctx, c)) == 2) return true;
  }
  return false;
}

// Whole controller-clock ratios into data rates. A capability limit is a whole
// ratio of the silicon: the half-ratio setting of the run does not raise it.
UINT32 LimitRatioToRate(MemoryInitContext* ctx, UINT32 ratio, UINT32 refType) {
  // RatioToRate takes the context, so HalfRatio is zeroed for the duration of the call and then
  // put back. A return between the two assignments would leave the run without its half-ratio
  // setting.
  const UINT8 halfRatio = ctx->Outputs.HalfRatio;
  ctx->Outputs.HalfRatio = 0;
  const UINT32 rate = RatioToRate(ctx, ratio, refType, kReferenceClock100MHz);
  ctx->Outputs.HalfRatio = halfRatio;
  return rate;
}

UINT32 GetRandom(MemoryInitContext* ctx) {
  // Zero is the result if the callback stores nothing.
  UINT32 value = 0;
  Callbacks(ctx).GetRandom32(&value);
  return value;
}

// Masking with top - 1 keeps the address below top without a division, and the line bits are
// cleared for alignment. For a top of 0x180000000 the high word is masked with 1 and the low word
// with 0x7FFFFFFF. The top must not be zero, since the mask would then let all 64 bits through;
// SelectTestAddresses checks this first.
UINT64 DrawTestAddress(MemoryInitContext* ctx, UINT64 top) {
  const UINT64 mask = top - 1;
  const UINT32 high = GetRandom(ctx) & static_cast<UINT32>(CbRShiftU64(ctx, mask, 32));
  const UINT32 low =
      GetRandom(ctx) & static_cast<UINT32>(mask) & ~static_cast<UINT32>(kTestAddressLineMask);
  return CbLShiftU64(ctx, high, 32) | low;
}

}  // namespace

UINT32 ReadHostBridgeCapability(MemoryInitContext* ctx, UINT32 reg) {
  PlatformCallbackTable& cb = Callbacks(ctx);
  return cb.MmioRead32(ctx->Inputs.PciExpressBase + cb.GetPciExpressOffset(0, 0, 0, reg));
}

// Brings four 3-bit settings in line with the policy. A mailbox error at any stage is not fatal:
// the step reports success and the boot goes on without the reset.
StepStatus ReconcileMailboxSettings(MemoryInitContext* ctx) {
  if ((ReadHostBridgeCapability(ctx, kHostBridgeCapabilityA) & kCapAExtendedRatios) == 0) {
    return StepSuccess;
  }
  PlatformCallbackTable& cb = Callbacks(ctx);
  UINT32 current = 0, status = 0;
  cb.MailboxRead(kMailboxFormMemory, kMailboxReadMemorySettings, &current, &status);
  if (status != 0) return StepSuccess;
  bool same = true;
  // Bits above the four fields are carried over unchanged into the word that is written back.
  UINT32 wanted = current & ~kMailboxFieldsMask;
  for (UINT32 i = 0; i < kMailboxFieldCount; ++i) {
    const UINT8 policy = PolicyCopy8(ctx, kPolicyMailboxSettings + i);
    if (Field(current, kMailboxFieldBits * i, kMailboxFieldMask) != policy) same = false;
    // Policy values 1, 2, 3 and 4 add 0x001, 0x010, 0x0C0 and 0x800, together 0x8D1.
    wanted |= (policy & kMailboxFieldMask) << (kMailboxFieldBits * i);
  }
  // Without this exit a boot whose settings already match would write them again and reset.
  if (same) return StepSuccess;
  cb.MailboxWrite(kMailboxFormMemory, kMailboxWriteMemorySettings, wanted, &status);
  if (status != 0) return StepSuccess;
  UINT32 readBack = 0;
  cb.MailboxRead(kMailboxFormMemory, kMailboxReadMemorySettings, &readBack, &status);
  // Only the status of the second read counts: the reset goes ahead when the mailbox still answers
  // after the write.
  if (status != 0) return StepSuccess;
  // The new settings take effect only through a reset; it never returns.
  cb.IoWrite8(kResetControlPort, kResetControlPrepare);
  // The reset starts when bit 2 goes from 0 to 1, which is why the port was first written with
  // that bit clear.
  cb.IoWrite8(kResetControlPort, kResetControlWarmReset);
  // The processor may still execute instructions before the reset arrives, and must not go on with
  // the old settings.
  CpuDeadLoop();
}

StepStatus SetEccAndCarveOutOutputs(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  // This is the request from policy; capability bits and DIMMs without ECC can still change it in
  // CheckControllerCapabilities.
  out.EccEnabled = (PolicyCopy32(ctx, kPolicyFeatureFlags) & kFeatureEcc) ? 1 : 0;
  out.DimmVoltageSet = 0;
  out.CarveOutEnable = PolicyCopy8(ctx, kPolicyCarveOutRequest);
  auto carveOutSize = [ctx](UINT32 reg, UINT32 policyOffset) -> UINT8 {
    const UINT32 v = Callbacks(ctx).MmioRead32(ctx->Inputs.SecondaryMmioBase + reg);
    // A size in the upper half of the register wins over the policy if the lower half is zero and
    // the size is above 1. A value of 0x00400000 gives 0x40, while 0x00010000 falls through to the
    // policy.
    if ((v & 0xFFFF) == 0 && (v >> 16) > 1) return static_cast<UINT8>(v >> 16);
    return PolicyCopy8(ctx, policyOffset);
  };
  out.CarveOut1Size = carveOutSize(kCarveOut1Range, kPolicyCarveOut1Size);
  out.CarveOut2Size = carveOutSize(kCarveOut2Range, kPolicyCarveOut2Size);
  out.HighRateFlag = (ClassA(ctx) && out.DataRate >= kHighRateMin) ? 1 : 0;
  return StepSuccess;
}

// Works in a fixed order: DRAM type, graphics memory, ECC, command rate, channel sizes, and
// finally removal of channels or DIMMs beyond the limit. Sizes come before removal because they
// decide which channel is kept. On an error return the records may be partly updated.
StepStatus CheckControllerCapabilities(MemoryInitContext* ctx) {
  const UINT32 capA = ReadHostBridgeCapability(ctx, kHostBridgeCapabilityA);
  const UINT32 capB = ReadHostBridgeCapability(ctx, kHostBridgeCapabilityB);
  MemoryOutputs& out = ctx->Outputs;
  const UINT32 type = out.MemoryType;
  const bool typeEnabled = (type == Ddr3 && (capA & kCapADdr3)) ||
                           (type == Ddr4 && (capB & kCapBDdr4)) ||
                           (type == Lpddr3 && (capB & kCapBLpddr3));
  if (!typeEnabled) return StepDramTypeUnsupported;

  const UINT32 devices = ReadHostBridgeCapability(ctx, kHostBridgeDeviceEnables);
  if ((capA & kCapAGraphicsDisabled) == 0 && (devices & kDeviceEnablesGraphics) != 0) {
    out.GraphicsStolenMb = ctx->Inputs.GraphicsStolenRequestMb;
    out.GttStolenMb = ctx->Inputs.GttRequestMb;
  } else {
    out.GraphicsStolenMb = 0;
    out.GttStolenMb = 0;
  }
  out.ChannelSizeLimitMb = ChannelSizeLimitMb(Field(capA, kCapAChannelSizeShift, 3));

  const unsigned channelsAllowed = (capA & kCapAOneChannel) ? 1 : 2;
  const unsigned dimmsAllowed =
      ((capA & kCapAOneDimmPerChannel) ||
       (PolicyCopy32(ctx, kPolicyFeatureFlags) & kFeatureOneDimmPerChannel) || ClassA(ctx))
          ? 1
          : 2;
  const UINT16 minCommandRate = (capA & kCapACommandRate2N) ? 2 : 1;
  bool eccRequired = false;
  // Forcing is tested first and so wins if both bits are set. It also turns a DIMM without ECC
  // into an error, where otherwise ECC would just be switched off.
  if (capA & kCapAEccForced) {
    out.EccEnabled = 1;
    eccRequired = true;
  } else if (capA & kCapAEccForbidden) {
    out.EccEnabled = 0;
  }

  const unsigned profile = SelectedProfile(ctx);
  bool anyTwoCycle = false;
  for (unsigned c = 0; c < kChannelCount; ++c) {
    ChannelOutputRecord* ch = Channel(ctx, c);
    if (!Present(ch->Status)) continue;
    if (minCommandRate == 2 || NeedsTwoCycleCommands(ctx, PresentDimms(ch))) {
      if (ch->Timings[profile].CommandRate < 2) ch->Timings[profile].CommandRate = 2;
    }
    const UINT16 rate = ch->Timings[profile].CommandRate;
    if (rate >= 2) anyTwoCycle = true;
    for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
      DimmOutputRecord* dimm = &ch->Dimms[d];
      if (!Present(dimm->Status)) continue;
      dimm->Timings[profile].CommandRate = rate;
      const StepStatus status = ApplyEccToDimm(ctx, dimm, eccRequired);
      if (status != StepSuccess) return status;
    }
  }
  if (out.EccEnabled == 0) DropEccLanes(ctx);
  // All channels end up with the same command rate: one channel at 2N takes the other along. This
  // also replaces whatever the modules asked for, so a 3 becomes 2 and a 0 becomes 1.
  for (unsigned c = 0; c < kChannelCount; ++c) {
    SetCommandRate(Channel(ctx, c), profile, anyTwoCycle ? 2 : 1);
  }

  // Read only after the DIMM loop, since a single DIMM without ECC may have turned it off there.
  out.ByteLaneCount = out.EccEnabled ? 9 : 8;
  UINT32 total = 0;
  int largest = -1;
  UINT32 largestMb = 0;
  for (unsigned c = 0; c < kChannelCount; ++c) {
    ChannelOutputRecord* ch = Channel(ctx, c);
    if (!Present(ch->Status)) continue;
    UINT32 size = 0;
    for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
      if (Present(ch->Dimms[d].Status)) size += ch->Dimms[d].CapacityMb;
    }
    ch->SizeMb = size;
    total += size;
    // Breaks a tie in favour of the channel that loses less to the one-DIMM limit. If channel 0
    // has two 4096 MB DIMMs and channel 1 one of 8192 MB, both total 8192, but channel 0 would
    // shrink to 4096, so channel 1 is chosen.
    const bool later = largest >= 0 && size == largestMb && dimmsAllowed == 1 &&
                       PresentDimms(ch) < PresentDimms(Channel(ctx, largest));
    if (largest < 0 || size > largestMb || later) {
      largest = static_cast<int>(c);
      largestMb = size;
    }
  }
  out.MemoryMap.TotalMb = total;

  if (channelsAllowed == 1) {
    for (unsigned c = 0; c < kChannelCount; ++c) {
      ChannelOutputRecord* ch = Channel(ctx, c);
      if (static_cast<int>(c) == largest || !Present(ch->Status)) continue;
      ch->Status = StatusRejected;
      // Mask, capacity and ranks are cleared along with the status, so code that looks at those
      // values without testing the status finds nothing there either.
      ch->RankPresentMask = 0;
      for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
        DimmOutputRecord* dimm = &ch->Dimms[d];
        if (!Present(dimm->Status)) continue;
        RejectDimm(dimm);
        dimm->CapacityMb = 0;
        dimm->Ranks = 0;
      }
    }
  }
  if (dimmsAllowed == 1) {
    for (unsigned c = 0; c < kChannelCount; ++c) {
      ChannelOutputRecord* ch = Channel(ctx, c);
      if (!Present(ch->Status)) continue;
      DimmOutputRecord* d0 = &ch->Dimms[0];
      DimmOutputRecord* d1 = &ch->Dimms[1];
      if (!Present(d0->Status) || !Present(d1->Status)) continue;
      // The larger DIMM stays; with equal sizes DIMM 0 does.
      RejectDimm(d1->CapacityMb > d0->CapacityMb ? d0 : d1);
    }
  }
  return StepSuccess;
}

// Computes a ceiling for each reference clock family from the capability codes, picks a candidate
// according to profile, and lowers MaxDataRate to it if the user's limit is higher. The first pass
// of training then replaces the outcome with a low rate of its own.
StepStatus ApplyFrequencyLimits(MemoryInitContext* ctx) {
  const UINT32 capA = ReadHostBridgeCapability(ctx, kHostBridgeCapabilityA);
  const UINT32 capB = ReadHostBridgeCapability(ctx, kHostBridgeCapabilityB);
  const UINT32 capC = ReadHostBridgeCapability(ctx, kHostBridgeCapabilityC);
  MemoryOutputs& out = ctx->Outputs;
  const UINT32 type = out.MemoryType;

  const UINT32 code133Read = type == Ddr4     ? Field(capC, kCapCDdr4Code133Shift, 7)
                             : type == Lpddr3 ? Field(capC, kCapCLpddr3Code133Shift, 7)
                                              : Field(capB, kCapBDdr3Code133Shift, 7);
  UINT32 code133 = code133Read;
  UINT32 code100 = Field(capB, kCapBCode100Shift, 7);
  const bool x = (capA & kCapAExtendedRatios) != 0;

  bool y = false;
  const bool fourth = FourthListedProcessor(ctx);
  const bool lateStepping = ctx->Inputs.SteppingCode >= kSteppingCodeLate;
  // On other processors or earlier steppings ExtendedRatioAllowed is left as it was, and the value
  // already in the context decides about the extended limits below.
  if (fourth && lateStepping) {
    out.ExtendedRatioAllowed = x ? 1 : 0;
    y = x && (ctx->Inputs.PlatformFlags & kPlatformFlagMailboxProfileFree);
  }
  const bool extended = out.ExtendedRatioAllowed != 0;

  // Only the two families exist: any other value asks for the default one (a larger
  // one would put stray bits into the clock request, or shift out of range).
  UINT32 refType = PolicyCopy8(ctx, kPolicyFrequencyOption);
  if (refType != kRefClock100Family) refType = kRefClock133Family;
  const UINT32 maxSetting = ctx->Inputs.MaxRateSetting;
  // Zero or a value at or above the limit counts as no setting, and the general maximum applies:
  // 8400 with extended ratios, 4133 without.
  out.MaxDataRate = (maxSetting != 0 && maxSetting < kMaxRateSettingLimit)
                        ? maxSetting
                        : (extended ? kMaxRateExtended : kMaxRateNoExtended);
  // A zero code means that the 100 MHz family is not available, whatever the policy asked for.
  if (code100 == 0) refType = kRefClock133Family;

  out.RefClock100Allowed = 0;
  if (x) {
    // Extended ratios set the 133 code aside, which leads to the default limit of 10 below, and
    // raise the 100 code to 7, which gives a limit of 13.
    code133 = 0;
    if (code100 != 0) {
      code100 = kExtendedCode100;
      out.RefClock100Allowed = 1;
    }
  }
  const UINT32 limit100 = code100 + kRatioLimit100Base;
  // A higher code means a lower limit: code 1 gives ratio 10 and code 4 gives ratio 7.
  UINT32 limit133 = code133 == 0 ? kRatioLimit133Default : 11 - code133;

  out.PartNumbersDiffer = PartNumbersDiffer(ctx) ? 1 : 0;
  if (fourth && limit133 == kRatioLimit133Default) {
    // The code as the fuses give it, before extended ratios set it aside.
    if (!lateStepping && code133Read != 0 && SomeChannelHasTwoDimms(ctx)) limit133 = 9;
    // Later steppings reduce the ratio from 10 to 9 for mixed part numbers, but only if the policy
    // asks for it and the profile is not free of the limits through y.
    if (lateStepping && (PolicyCopy32(ctx, kPolicyPolicyFlags) & kPolicyPartNumberRatioCap) && !y &&
        out.PartNumbersDiffer) {
      limit133 = 9;
    }
  }

  // Zero makes an unavailable 100 MHz family lose the comparison with rate133 further down.
  const UINT32 rate100 = code100 != 0 ? LimitRatioToRate(ctx, limit100, kRefClock100Family) : 0;
  const UINT32 rate133 = LimitRatioToRate(ctx, limit133, kRefClock133Family);

  UINT32 candidate = 0;
  UINT32 candidateType = kRefClock133Family;
  if (SelectedProfile(ctx) == ProfileStandardSpd) {
    // The standard profile stays with the 133 MHz family and does not consider rate100, even if
    // that is higher.
    candidate = y ? (extended ? kMaxRateExtended : kMaxRateNoExtended) : rate133;
  } else if (y) {
    candidateType = refType;
    if (refType == kRefClock100Family) {
      candidate = extended ? kMaxRate100FamilyExtended : kMaxRate100FamilyNoExtended;
    } else {
      candidate = extended ? kMaxRateExtended : kMaxRateNoExtended;
    }
  } else if (rate100 > rate133) {
    // Chosen only when strictly faster; with equal rates the 133 MHz family is kept.
    candidate = rate100;
    candidateType = kRefClock100Family;
  } else {
    candidate = rate133;
  }
  out.RefClockType = refType;
  // If the user's limit is already at or below the candidate, both that limit and the requested
  // clock family stand.
  if (candidate < out.MaxDataRate) {
    out.MaxDataRate = candidate;
    out.RefClockType = candidateType;
  }

  const UINT8 passMode = ctx->Inputs.Config.PassMode;
  // A first pass ignores the ceiling found above. A nonzero policy rate is used as it is,
  // otherwise 1333 for DDR4 and 1067 for the other types.
  if ((passMode == TwoPasses && ctx->RegisterShadowPtr->PassIndex == 0) ||
      passMode == FirstPassOnly) {
    const UINT32 firstPassRate = PolicyCopy16(ctx, kPolicyFirstPassDataRate);
    out.MaxDataRate = firstPassRate != 0 ? firstPassRate
                      : type == Ddr4     ? kFirstPassRateDdr4
                                         : kFirstPassRateOther;
  }
  // Has to come last, so that the shortest clock period belongs to the rate finally chosen,
  // including a first-pass rate.
  out.MinTckFs = GetTckForDataRate(out.MaxDataRate);
  return StepSuccess;
}

// The policy count has two meanings: 1 to 4 takes that many addresses from the policy, while 5 to
// 8 draws count - 4 random ones, so 6 asks for two. Any other value leaves the count at zero.
// IsAddressOutsideDram filters both kinds, so the memory map must be complete.
void SelectTestAddresses(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  const UINT8 n = PolicyCopy8(ctx, kPolicyTestAddressCount);
  out.TestAddressCount = 0;
  if (n >= 5 && n <= 8) {
    const UINT32 wanted = n - 4u < 4u ? n - 4u : 4u;
    const UINT64 top = CbLShiftU64(ctx, out.MemoryMap.TopOfUpperMemoryMb, 20);
    if (top == 0) return;
    UINT8 count = 0;
    for (UINT32 i = 0; i < wanted; ++i) {
      // The number of draws is bounded, so a map with many holes cannot hang the boot. A slot that
      // finds no valid address is skipped, and the count may end up below the number wanted.
      for (UINT32 draw = 0; draw < kTestAddressDrawLimit; ++draw) {
        const UINT64 address = DrawTestAddress(ctx, top);
        if (IsAddressOutsideDram(ctx, address) == 0) {
          out.TestAddresses[count++] = address;
          break;
        }
      }
    }
    out.TestAddressCount = count;
  } else if (n >= 1 && n <= 4) {
    UINT64 candidates[4];
    for (UINT32 i = 0; i < n; ++i) {
      candidates[i] = PolicyCopy64(ctx, kPolicyTestAddresses + 8 * i) & kTestAddressPolicyMask &
                      ~kTestAddressLineMask;
    }
    UINT8 count = 0;
    for (UINT32 i = 0; i < n; ++i) {
      bool repeatedLater = false;
      // Of equal addresses the last one survives: A, B, A becomes B, A. Masking comes first, so
      // two addresses within the same line also count as equal.
      for (UINT32 j = i + 1; j < n; ++j) repeatedLater |= candidates[j] == candidates[i];
      if (repeatedLater || IsAddressOutsideDram(ctx, candidates[i]) != 0) continue;
      out.TestAddresses[count++] = candidates[i];
    }
    for (UINT32 i = count; i < 4; ++i) out.TestAddresses[i] = 0;
    out.TestAddressCount = count;
  }
}

// Run after SelectTestAddresses, with the remap range in its final state. Slots beyond
// TestAddressCount are not written.
void ProgramTestAddresses(MemoryInitContext* ctx) {
  const MemoryOutputs& out = ctx->Outputs;
  const UINT64 remapBase = CbLShiftU64(ctx, out.MemoryMap.RemapBaseMb, 20);
  const UINT64 remapEnd = CbLShiftU64(ctx, out.MemoryMap.TotalMb, 20);
  for (UINT32 i = 0; i < out.TestAddressCount && i < 4; ++i) {
    const UINT64 address = out.TestAddresses[i];
    UINT64 value = address | kTestAddressValid;
    // The remapped range includes its base but not its end, so an address equal to TotalMb in
    // bytes does not get the mark.
    if (out.MemoryMap.RemapEnable != 0 && address >= remapBase && address < remapEnd) {
      value |= kTestAddressRemapped;
    }
    WriteMcReg64(ctx, kMcTestAddressBase + 8 * i, static_cast<UINT32>(value),
                 static_cast<UINT32>(value >> 32));
  }
}

// Does nothing without the policy flag or on DDR4. Otherwise it builds one control word per
// present channel from the threshold, the occupied slots and the module maker.
StepStatus ConfigureRowHammerMitigation(MemoryInitContext* ctx) {
  if ((PolicyCopy32(ctx, kPolicyPolicyFlags) & kPolicyRowHammerMitigation) == 0) {
    return StepSuccess;
  }
  if (ctx->Outputs.MemoryType == Ddr4) return StepSuccess;
  for (unsigned c = 0; c < kChannelCount; ++c) {
    ChannelOutputRecord* ch = Channel(ctx, c);
    if (!Present(ch->Status)) continue;
    bool marked = false;
    // The low four bits of the threshold go to bits 6 to 9; a value of 5 becomes 0x140.
    UINT32 control = (PolicyCopy8(ctx, kPolicyRowHammerThreshold) & 0xF)
                     << kRowHammerThresholdShift;
    for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
      const DimmOutputRecord* dimm = &ch->Dimms[d];
      if (!Present(dimm->Status)) continue;
      if (dimm->MaxActivateClass == 0) marked = true;
      control |= d == 0 ? (1u << 1) : (1u << 3);
      const UINT8* spd = ctx->Inputs.Controller.Channels[c].Dimms[d].SpdImage;
      // The byte at the lower SPD offset is the low half, so bytes 0x02 and 0xFE match
      // kDramMakerA.
      const UINT16 maker =
          static_cast<UINT16>(spd[kSpdMakerCodeLow] | (spd[kSpdMakerCodeLow + 1] << 8));
      // The slot number moves both bits: DIMM 0 sets 14 and 23, DIMM 1 sets 15 and 24. The other
      // maker gets the lower bit alone.
      if (maker == kDramMakerA) control |= (1u << (14 + d)) | (1u << (23 + d));
      if (maker == kDramMakerB) control |= 1u << (14 + d);
    }
    // Two draws fill the 64-bit seed, and they are repeated per channel so that the channels do
    // not share one.
    const UINT32 seedLow = GetRandom(ctx);
    const UINT32 seedHigh = GetRandom(ctx);
    WriteMcReg64(ctx, kMcRowHammerSeed + kMcChannelStride * c, seedLow, seedHigh);
    // Reading first preserves the options that ConfigureScheduler put into this register. With two
    // channels the bit is simply set a second time.
    const UINT32 reg28 = ReadMcReg32(ctx, kMcSchedulerControl) | kSchedulerControlBit31;
    WriteMcReg32(ctx, McBroadcast(kMcSchedulerControl), reg28);
    WriteMcReg32(ctx, kMcRowHammerControl + kMcChannelStride * c, control);
    // One DIMM with activate class 0 is enough to set the extra bit for its whole channel; the
    // policy can also ask for it directly. The other bits of that register are kept.
    if (marked || PolicyCopy8(ctx, kPolicyRowHammerExtraControl) == 1) {
      AndThenOrMcReg32(ctx, kMcRowHammerExtra + kMcChannelStride * c, 0xFFFFFFFF,
                       kMcRowHammerExtraBit);
    }
  }
  return StepSuccess;
}
