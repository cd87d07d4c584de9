/*
 * Keeps the result of a memory-initialization run in ctx->Saved and puts it back on a later boot.
 * SaveMemoryContext stores outputs, DIMM identities and two register lists, then seals the record
 * with a CRC. IsSavedDataStale and ValidateFastBoot compare the record with the present processor,
 * policy, capabilities and modules; RestoreMemoryOutputs and RestoreControllerRegisters load it
 * back. In two-pass runs the pass index selects which list B copy and which half-ratio field are
 * used, so saving and restoring must agree on it.
 */
#include "memory/core/saved_data.h"

#include "memory/core/capability_steps.h"
#include "memory/core/crc32.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_clock.h"
#include "memory/core/policy_copy.h"
#include "memory/core/spd_decode.h"
#include "memory/core/timing_calc.h"
#include "memory/core/timing_registers.h"
#include "platform/platform.h"

namespace {

// Both ends are included and registers are 4 bytes apart: {0x3A1C, 0x3A24} means 0x3A1C, 0x3A20
// and 0x3A24.
struct RegRange {
  UINT16 First;
  UINT16 Last;
};

// Controller registers kept whole (list A first part, list B first part) and the
// byte-lane register numbers kept per lane (tables C and D).
constexpr RegRange kTableA[] = {
    {0x1800, 0x1800}, {0x1820, 0x1820}, {0x1900, 0x1900}, {0x1920, 0x1920}, {0x2000, 0x2004},
    {0x3A1C, 0x3A24}, {0x4030, 0x4038}, {0x4040, 0x4044}, {0x4068, 0x406C}, {0x4078, 0x4078},
    {0x4210, 0x4210}, {0x4230, 0x4234}, {0x4254, 0x4254}, {0x42B8, 0x42BC}, {0x42C0, 0x42C0},
    {0x43FC, 0x43FC}, {0x4430, 0x4438}, {0x4440, 0x4444}, {0x4468, 0x446C}, {0x4478, 0x4478},
    {0x4610, 0x4610}, {0x4630, 0x4634}, {0x4654, 0x4654}, {0x46B8, 0x46BC}, {0x46C0, 0x46C0},
    {0x47FC, 0x47FC}, {0x5000, 0x5010}, {0x501C, 0x501C}, {0x5024, 0x5024}, {0x5030, 0x5034},
    {0x5060, 0x5060}, {0x5078, 0x5078}, {0x50B0, 0x50CC}, {0x5138, 0x5144}, {0x5880, 0x5880},
    {0x5884, 0x5888}, {0x5890, 0x589C}, {0x58A4, 0x58A4}, {0x58D0, 0x58E4},
};
// A register's position in the walk is its index in the saved array. Adding, removing or
// reordering a range shifts the later slots, so a record saved with the old tables would be
// written to the wrong registers.
constexpr RegRange kTableB[] = {
    {0x0084, 0x0084}, {0x1204, 0x1208}, {0x1214, 0x1220}, {0x1304, 0x1308}, {0x1314, 0x1320},
    {0x1404, 0x140C}, {0x1504, 0x150C}, {0x1808, 0x1810}, {0x1908, 0x1910}, {0x1A04, 0x1A0C},
    {0x1B04, 0x1B0C}, {0x1C14, 0x1C20}, {0x1D14, 0x1D20}, {0x2008, 0x2008}, {0x3A14, 0x3A18},
    {0x3A28, 0x3A28}, {0x4000, 0x402C}, {0x403C, 0x403C}, {0x4070, 0x4070}, {0x4080, 0x4080},
    {0x4238, 0x4250}, {0x4260, 0x4270}, {0x4278, 0x4278}, {0x43A0, 0x43CC}, {0x4400, 0x442C},
    {0x443C, 0x443C}, {0x4470, 0x4470}, {0x4480, 0x4480}, {0x4638, 0x4650}, {0x4660, 0x4670},
    {0x4678, 0x4678}, {0x47A0, 0x47CC}, {0x5130, 0x5134}, {0x59B8, 0x59B8},
};
// These are offsets within one lane's block. Table C has 13 registers and table D 16, so a channel
// adds 13 x 9 = 117 values to list A from table C and 16 x 8 = 128 to list B from table D.
constexpr RegRange kLaneTableC[] = {{0x08, 0x0C}, {0x18, 0x1C}, {0x28, 0x2C}, {0x38, 0x3C},
                                    {0x58, 0x5C}, {0x74, 0x78}, {0x8C, 0x8C}};
constexpr RegRange kLaneTableD[] = {{0x00, 0x04}, {0x10, 0x14}, {0x20, 0x24}, {0x30, 0x34},
                                    {0x48, 0x48}, {0x50, 0x54}, {0x68, 0x70}, {0x7C, 0x80}};

constexpr UINT32 kLaneChannelStride = 0x100;
constexpr UINT32 kLaneStride = 0x200;
// Equal to lane 8's block, since 8 x 0x200 = 0x1000.
constexpr UINT32 kLaneCommonBase = 0x1000;
constexpr UINT32 kListALanes = 9;  // the ECC lane's registers are kept in list A
constexpr UINT32 kListBLanes = 8;

// Calls fn(offset) for each register of the ranges, in order.
template <size_t N, typename Fn>
void ForEachInRanges(const RegRange (&ranges)[N], Fn&& fn) {
  for (const RegRange& r : ranges) {
    for (UINT32 o = r.First; o <= r.Last; o += 4) fn(o);
  }
}

// Visits the whole registers, then table C for nine lanes, then table D for the ninth lane only;
// table D of lanes 0 to 7 belongs to list B. The register number is the outer loop, then channel,
// then lane, and saved indices depend on that nesting.
template <typename Fn>
void ForEachListA(Fn&& fn) {
  ForEachInRanges(kTableA, fn);
  ForEachInRanges(kLaneTableC, [&](UINT32 r) {
    for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
      for (UINT32 lane = 0; lane < kListALanes; ++lane) {
        fn(r + kLaneChannelStride * ch + kLaneStride * lane);
      }
    }
  });
  ForEachInRanges(kLaneTableD, [&](UINT32 r) {
    for (UINT32 ch = 0; ch < kChannelCount; ++ch) fn(kLaneCommonBase + r + kLaneChannelStride * ch);
  });
}

// Takes two callbacks so that a caller can treat whole and per-lane registers differently.
// RestoreRegisterListB repeats this walk by hand, so a change of order here must be made there
// too.
template <typename FnWhole, typename FnLane>
void ForEachListB(FnWhole&& whole, FnLane&& lane) {
  ForEachInRanges(kTableB, whole);
  ForEachInRanges(kLaneTableD, [&](UINT32 r) {
    for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
      for (UINT32 b = 0; b < kListBLanes; ++b) lane(r + kLaneChannelStride * ch + kLaneStride * b);
    }
  });
}

// Version stamps by processor family; family 2 (a processor outside the list) has
// its own stamp so that its data never passes for a listed family's.
constexpr UINT8 kVersionStamps[3][4] = {{0x02, 0x00, 0x00, 0x06},
                                        {0x03, 0x07, 0x06, 0x01},
                                        {0xFF, 0x00, 0x00, 0x00}};

constexpr UINT32 kPolicyCopyBytes = 256;
constexpr UINT32 kFirstPassRateDdr4 = 1333;
constexpr UINT32 kFirstPassRateOther = 1067;

constexpr UINT32 kSpdDramTypeByte = 2;
constexpr UINT32 kSpdModuleTypeByte = 3;
constexpr UINT32 kSpdBusWidthDdr4 = 13;
constexpr UINT32 kSpdBusWidthDdr3 = 8;
constexpr UINT32 kIdentityDdr4 = 320;
constexpr UINT32 kIdentityDdr3 = 117;
constexpr UINT32 kIdentityBytes = sizeof(SavedDimmIdentity::ModuleId);

// The turnaround registers whose values the shadow's timing images 3-6 mirror.
constexpr UINT32 kTurnaroundFirst = kMcTurnaroundRR;
constexpr UINT32 kTurnaroundLast = kMcTurnaroundWW;
constexpr UINT32 kTurnaroundImageFirst = 3;

// False for single-pass runs, as is SecondOfTwoPasses. Hence "not first" covers a single pass and
// the second pass, and "not second" covers a single pass and the first.
bool FirstOfTwoPasses(const MemoryInitContext* ctx) {
  return ctx->Inputs.Config.PassMode == TwoPasses && ctx->RegisterShadowPtr->PassIndex == 0;
}
bool SecondOfTwoPasses(const MemoryInitContext* ctx) {
  return ctx->Inputs.Config.PassMode == TwoPasses && ctx->RegisterShadowPtr->PassIndex == 1;
}

// Hashes the first 256 bytes of the platform's block, which must be that long. The run's own copy
// of the policy is not used, since SetPolicyCopy8 and SetPolicyCopy32 can change it.
UINT32 PolicyCrc(const VOID* block) {
  return ComputeCrc32(block, kPolicyCopyBytes);
}

// Covers everything from kSavedDataCrcStart to the end of the record; bytes before that offset can
// change without affecting the result.
UINT32 SavedDataCrc(const SavedData& saved) {
  return ComputeCrc32(reinterpret_cast<const UINT8*>(&saved) + kSavedDataCrcStart,
                      kSavedDataSize - kSavedDataCrcStart);
}

// Bus width sits at SPD byte 8 in the DDR3 layout and 13 in the DDR4 one, and the module ID at 117
// or 320; the type bytes are at 2 and 3 in both.
void SaveDimmIdentity(const DimmOutputRecord& dimm, const UINT8* spd, SavedDimmIdentity* id) {
  const bool ddr3Layout = UsesDdr3Layout(dimm, spd);
  id->DramType = spd[kSpdDramTypeByte];
  id->ModuleType = spd[kSpdModuleTypeByte];
  id->BusWidth = spd[ddr3Layout ? kSpdBusWidthDdr3 : kSpdBusWidthDdr4];
  CopyMem(id->ModuleId, spd + (ddr3Layout ? kIdentityDdr3 : kIdentityDdr4), kIdentityBytes);
}

void SaveChannels(MemoryInitContext* ctx) {
  SavedControllerRecord& saved = ctx->Saved.Controller;
  const ControllerOutputRecord& out = ctx->Outputs.Controller;
  saved.Status = out.Status;
  saved.ChannelCount = out.PopulatedChannelCount;
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    SavedChannelRecord& s = saved.Channels[ch];
    const ChannelOutputRecord& c = out.Channels[ch];
    s.Status = c.Status;
    s.DimmCount = c.DimmCount;
    s.RankPresentMask = c.RankPresentMask;
    CopyMem(s.Timings, c.Timings, sizeof(s.Timings));
    for (UINT32 d = 0; d < kDimmsPerChannel; ++d) {
      CopyMem(&s.Dimms[d], &c.Dimms[d], sizeof(DimmOutputRecord));
      // Filled as an aligned local and then copied bytewise, because the destination lies in the
      // packed saved record.
      SavedDimmIdentity identity;
      SaveDimmIdentity(c.Dimms[d], ctx->Inputs.Controller.Channels[ch].Dimms[d].SpdImage,
                       &identity);
      CopyMem(&s.DimmIdentity[d], &identity, sizeof(identity));
    }
  }
}

// Copies the saved channel state into the outputs and, except in the first of two passes, writes
// each module ID back into the input SPD image.
void RestoreChannels(MemoryInitContext* ctx) {
  const SavedControllerRecord& saved = ctx->Saved.Controller;
  ControllerOutputRecord& out = ctx->Outputs.Controller;
  out.Status = saved.Status;
  out.PopulatedChannelCount = saved.ChannelCount;
  const bool identityBack = !FirstOfTwoPasses(ctx);
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    const SavedChannelRecord& s = saved.Channels[ch];
    ChannelOutputRecord& c = out.Channels[ch];
    c.DimmCount = s.DimmCount;
    c.RankPresentMask = s.RankPresentMask;
    c.Status = s.Status;
    CopyMem(c.Timings, s.Timings, sizeof(c.Timings));
    for (UINT32 d = 0; d < kDimmsPerChannel; ++d) {
      const UINT32 status = s.Dimms[d].Status;
      // For a slot that is neither present nor rejected only the status is taken over; the rest of
      // its output record stays as it was.
      if (status != StatusPresent && status != StatusRejected) {
        c.Dimms[d].Status = status;
        continue;
      }
      CopyMem(&c.Dimms[d], &s.Dimms[d], sizeof(DimmOutputRecord));
      if (!identityBack) continue;
      // The layout comes from what was saved: on warm and S3 boots the SPD images of
      // SMBus DIMMs are not read, so the image's own type byte is 0 there.
      SavedDimmIdentity identity;
      CopyMem(&identity, &s.DimmIdentity[d], sizeof(identity));
      const bool ddr3Layout =
          ctx->Saved.MemoryType == Ddr3 || identity.DramType == kSpdTypeLpddr3Ddr3Map;
      // Only the module ID bytes return to the image, at 117 or 320; DramType, ModuleType and
      // BusWidth stay in the saved record.
      UINT8* spd = ctx->Inputs.Controller.Channels[ch].Dimms[d].SpdImage;
      CopyMem(spd + (ddr3Layout ? kIdentityDdr3 : kIdentityDdr4), identity.ModuleId,
              kIdentityBytes);
    }
  }
}

}  // namespace

// Maps a saved index to its register by walking the list: index 0 is 0x1800, 4 is 0x2000 and 5 is
// 0x2004. An index past the end returns 0.
UINT32 SavedListAOffset(UINT32 index) {
  UINT32 i = 0, found = 0;
  ForEachListA([&](UINT32 o) {
    if (i++ == index) found = o;
  });
  return found;
}

UINT32 SavedListBOffset(UINT32 index) {
  UINT32 i = 0, found = 0;
  auto pick = [&](UINT32 o) {
    if (i++ == index) found = o;
  };
  // The same callback serves both parts, so indices run on from the whole registers into the
  // per-lane ones.
  ForEachListB(pick, pick);
  return found;
}

// Writes four bytes to out, or nothing when it is null. Family numbers above 2 share row 2, which
// also keeps the table index in range.
void GetVersionStamp(MemoryInitContext* ctx, UINT8* out) {
  if (out == nullptr) return;
  UINT32 family = ctx->Inputs.FamilyIndex;
  if (family > 2) family = 2;
  CopyMem(out, kVersionStamps[family], sizeof(kVersionStamps[family]));
}

// Returns 1 when the record must not be reused and 0 when it fits. Version stamp, processor ID and
// stepping are compared on every path; the policy only outside S3 resume.
UINT32 IsSavedDataStale(MemoryInitContext* ctx, const ConfigBlockHeader* memoryConfigBlock,
                        UINT32 bootPath) {
  // The stamp of this run comes from the processor family found before the path
  // decision; the outputs' copy is filled only once the step table runs.
  UINT8 current[4];
  GetVersionStamp(ctx, current);
  const SavedData& saved = ctx->Saved;
  for (UINT32 i = 0; i < sizeof(current); ++i) {
    if (current[i] != saved.VersionStamp[i]) return 1;
  }
  if (saved.ProcessorId != ctx->Inputs.ProcessorId ||
      saved.SteppingCode != ctx->Inputs.SteppingCode) {
    return 1;
  }
  // Stands before the null check, so S3 resume accepts a missing configuration block and ignores
  // policy changes.
  if (bootPath == S3Resume) return 0;
  if (memoryConfigBlock == nullptr) return 1;
  return PolicyCrc(memoryConfigBlock) != saved.PolicyCrc32 ? 1 : 0;
}

// Asks for a full boot as soon as a host bridge capability or a module differs from the saved run.
StepStatus ValidateFastBoot(MemoryInitContext* ctx) {
  const SavedData& saved = ctx->Saved;
  if (ReadHostBridgeCapability(ctx, kHostBridgeCapabilityA) != saved.CapabilityA ||
      ReadHostBridgeCapability(ctx, kHostBridgeCapabilityB) != saved.CapabilityB) {
    return StepRestartFullBoot;
  }
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    for (UINT32 d = 0; d < kDimmsPerChannel; ++d) {
      // A disabled slot keeps CRC 0, so it passes only if the saved CRC is 0 as well; disabling a
      // DIMM whose saved CRC is nonzero forces a full boot.
      UINT16 crc = 0;
      if (ctx->Inputs.Controller.Channels[ch].Dimms[d].State != DimmDisabled) {
        UINT32 length = 0;
        const UINT8* identity = GetModuleIdBytes(ctx, 0, ch, d, &length);
        ComputeCrc16(identity, length, &crc);
      }
      if (crc != saved.Controller.Channels[ch].Dimms[d].ModuleIdCrc) return StepRestartFullBoot;
    }
  }
  // Reached only after all comparisons have matched, so a restart request never leaves this flag
  // set here.
  ctx->Outputs.ReplayModeRegisters = 1;
  return StepSuccess;
}

// Loads the saved results into the outputs and the processor identity into the inputs. Memory type
// and reference-clock type must be in place before the first-pass branch, which reads both.
StepStatus RestoreMemoryOutputs(MemoryInitContext* ctx) {
  const SavedData& saved = ctx->Saved;
  MemoryOutputs& out = ctx->Outputs;
  MemoryInputs& in = ctx->Inputs;
  RestoreChannels(ctx);
  CopyMem(out.ProfileVoltageMv, saved.ProfileVoltageMv, sizeof(out.ProfileVoltageMv));
  CopyMem(out.OptionalProfileTckFs, saved.OptionalProfileTckFs, sizeof(out.OptionalProfileTckFs));
  in.ProcessorId = saved.ProcessorId;
  in.SteppingCode = saved.SteppingCode;
  in.FamilyIndex = saved.FamilyIndex;
  out.DataRate = saved.DataRate;
  out.TckFs = saved.TckFs;
  out.RequestedClockRatio = saved.RequestedClockRatio;
  out.RefClockType = saved.RefClockType;
  out.EccEnabled = saved.EccEnabled;
  out.MemoryType = saved.MemoryType;
  out.DramMakerErratumA = saved.DramMakerErratumA;
  out.DramMakerErratumB = saved.DramMakerErratumB;
  out.ProfileMask = saved.ProfileMask;
  out.PartNumbersDiffer = saved.PartNumbersDiffer;
  out.ExtendedRatioAllowed = saved.ExtendedRatioAllowed;
  // The first pass runs at its own rate: the policy's if nonzero, else 1333 for DDR4 and 1067 for
  // other types. Clock period and ratio are derived again from it, replacing the saved values
  // assigned above.
  if (FirstOfTwoPasses(ctx)) {
    UINT32 rate = PolicyCopy16(ctx, kPolicyFirstPassDataRate);
    if (rate == 0) rate = out.MemoryType == Ddr4 ? kFirstPassRateDdr4 : kFirstPassRateOther;
    out.DataRate = rate;
    out.TckFs = GetTckForDataRate(rate);
    out.RequestedClockRatio = static_cast<UINT8>(
        RateToRatio(ctx, rate, out.RefClockType, in.Config.ReferenceClockHz));
    out.HalfRatio = saved.HalfRatioFirstPass;
  } else {
    out.HalfRatio = saved.HalfRatio;
  }
  out.CaTrainingDone = saved.CaTrainingDone;
  out.ThreeQuarterDensity = saved.ThreeQuarterDensity;
  out.TestAddressCount = saved.TestAddressCount;
  CopyMem(out.TestAddresses, saved.TestAddresses, sizeof(out.TestAddresses));
  return StepSuccess;
}

// Builds the saved record from the outputs and live registers. A single pass fills lists A and B,
// the first of two passes only B, and the second A and B2; fields common to both passes end with
// the second pass's values.
StepStatus SaveMemoryContext(MemoryInitContext* ctx) {
  SavedData& saved = ctx->Saved;
  const MemoryOutputs& out = ctx->Outputs;
  const MemoryInputs& in = ctx->Inputs;
  // The second pass must not clear the record, or the first pass's RegisterListB and
  // HalfRatioFirstPass would be lost.
  if (!SecondOfTwoPasses(ctx)) ZeroMem(&saved, kSavedDataSize);
  saved.CapabilityA = ReadHostBridgeCapability(ctx, kHostBridgeCapabilityA);
  saved.CapabilityB = ReadHostBridgeCapability(ctx, kHostBridgeCapabilityB);
  SaveChannels(ctx);
  CopyMem(saved.ProfileVoltageMv, out.ProfileVoltageMv, sizeof(saved.ProfileVoltageMv));
  CopyMem(saved.OptionalProfileTckFs, out.OptionalProfileTckFs,
          sizeof(saved.OptionalProfileTckFs));

  if (!FirstOfTwoPasses(ctx)) {
    UINT32 count = 0;
    ForEachListA([&](UINT32 o) {
      // Counting goes on past the capacity while storing stops, so the check after the walk can
      // report a list that has outgrown its array without writing beyond it.
      if (count < kSavedRegisterListACount) saved.RegisterListA[count] = ReadMcReg32(ctx, o);
      ++count;
    });
    if (count > kSavedRegisterListACount) return StepFailed;
  }
  UINT32 values[kSavedRegisterListBCount];
  UINT32 count = 0;
  auto read = [&](UINT32 o) {
    if (count < kSavedRegisterListBCount) values[count] = ReadMcReg32(ctx, o);
    ++count;
  };
  ForEachListB(read, read);
  // Fails before Crc32 and Size are written, so an oversized list is never sealed as a finished
  // record.
  if (count > kSavedRegisterListBCount) return StepFailed;
  if (SecondOfTwoPasses(ctx)) {
    CopyMem(saved.RegisterListB2, values, sizeof(values));
  } else {
    CopyMem(saved.RegisterListB, values, sizeof(values));
  }

  UINT8 stamp[4];
  GetVersionStamp(ctx, stamp);
  CopyMem(saved.VersionStamp, stamp, sizeof(stamp));
  saved.ProcessorId = in.ProcessorId;
  saved.SteppingCode = in.SteppingCode;
  saved.FamilyIndex = in.FamilyIndex;
  saved.DataRate = out.DataRate;
  saved.TckFs = out.TckFs;
  saved.RequestedClockRatio = out.RequestedClockRatio;
  saved.RefClockType = out.RefClockType;
  saved.EccEnabled = out.EccEnabled;
  saved.MemoryType = out.MemoryType;
  saved.DramMakerErratumA = out.DramMakerErratumA;
  saved.DramMakerErratumB = out.DramMakerErratumB;
  saved.ProfileMask = out.ProfileMask;
  saved.TestAddressCount = out.TestAddressCount;
  saved.CaTrainingDone = out.CaTrainingDone;
  saved.ThreeQuarterDensity = out.ThreeQuarterDensity;
  saved.PartNumbersDiffer = out.PartNumbersDiffer;
  saved.ExtendedRatioAllowed = out.ExtendedRatioAllowed;
  CopyMem(saved.TestAddresses, out.TestAddresses, sizeof(saved.TestAddresses));
  if (FirstOfTwoPasses(ctx)) {
    saved.HalfRatioFirstPass = out.HalfRatio;
  } else {
    saved.HalfRatio = out.HalfRatio;
  }
  // With no block the stored CRC is 0, which a later policy check would match only if the block's
  // CRC happened to be 0.
  saved.PolicyCrc32 = in.MemoryConfigBlockPtr != nullptr ? PolicyCrc(in.MemoryConfigBlockPtr) : 0;
  // Must follow the assignments above: a covered field changed later would no longer agree with
  // the stored CRC.
  saved.Crc32 = SavedDataCrc(saved);
  saved.Size = kSavedDataSize;
  return StepSuccess;
}

// Writes list A, then this pass's copy of list B, and starts the compensation update last, once
// the registers are back. A list larger than its array ends in StepFailed, though registers within
// the capacity have been written by then.
StepStatus RestoreControllerRegisters(MemoryInitContext* ctx) {
  const SavedData& saved = ctx->Saved;
  UINT32 count = 0;
  ForEachListA([&](UINT32 o) {
    if (count < kSavedRegisterListACount) WriteMcReg32(ctx, o, saved.RegisterListA[count]);
    ++count;
  });
  if (count > kSavedRegisterListACount) return StepFailed;
  // The list is handed over as an aligned copy: the saved record is packed.
  UINT32 values[kSavedRegisterListBCount];
  // Mirrors the choice in SaveMemoryContext: B2 for the second of two passes, B for a single or
  // first pass.
  if (SecondOfTwoPasses(ctx)) {
    CopyMem(values, saved.RegisterListB2, sizeof(values));
  } else {
    CopyMem(values, saved.RegisterListB, sizeof(values));
  }
  if (RestoreRegisterListB(ctx, values) != 0) return StepFailed;
  TriggerCompUpdate(ctx);
  return StepSuccess;
}

// Needs kSavedRegisterListBCount values in ForEachListB order. Returns 1 if the walk is longer
// than that, else 0.
UINT32 RestoreRegisterListB(MemoryInitContext* ctx, const UINT32* values) {
  UINT32 count = 0;
  auto whole = [&](UINT32 o) {
    // Still counts the register, so the overflow shows in the return value, but reads nothing
    // beyond the array.
    if (count >= kSavedRegisterListBCount) {
      ++count;
      return;
    }
    const UINT32 v = values[count++];
    WriteMcReg32(ctx, o, v);
    for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
      const UINT32 first = kTurnaroundFirst + kMcChannelStride * ch;
      const UINT32 last = kTurnaroundLast + kMcChannelStride * ch;
      if (o >= first && o <= last) {
        // Keeps the shadow equal to the register just written: the first turnaround register goes
        // to image 3 and the one at first + 4 to image 4.
        ctx->RegisterShadowPtr->ChannelBlocks[ch].TimingImages[kTurnaroundImageFirst + (o - first) / 4] = v;
      }
    }
  };
  auto lane = [&](UINT32 o) {
    if (count < kSavedRegisterListBCount) WriteMcReg32(ctx, o, values[count]);
    ++count;
  };
  ForEachInRanges(kTableB, whole);
  // Placed between the two parts of the list because the turnaround registers and their shadow
  // images have their restored values only once table B is done. This is why the walk is not a
  // plain ForEachListB call.
  SaveTurnaroundTimings(ctx);
  ForEachInRanges(kLaneTableD, [&](UINT32 r) {
    for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
      for (UINT32 b = 0; b < kListBLanes; ++b) lane(r + kLaneChannelStride * ch + kLaneStride * b);
    }
  });
  return count > kSavedRegisterListBCount ? 1 : 0;
}
