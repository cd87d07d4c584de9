/*
 * Sets the reference voltages of the data bus: VrefDQ in the DRAM through MR6, the host's read
 * reference per lane, and the controller's generator register. Moves through SetVrefOffset are
 * relative to the stored images, so a move that leaves the image alone is undone by offset 0.
 * Calculated values come from resistor models instead: SetHostReadVrefFromTermination and
 * SetDramVrefFromTermination work out the effective termination and turn it into a code. DRAM
 * offsets use one signed scale, which EncodeVrefDqValue and DecodeVrefDqValue map to and from
 * range and value.
 */
#include "memory/training/training_registers.h"
#include "memory/training/vref_setters.h"

#include "memory/training/dram_termination.h"
#include "memory/core/dram_commands.h"
#include "memory/core/mc_access.h"
#include "memory/core/mode_registers.h"

namespace {

constexpr UINT8 kValueMask = 0x3F;
constexpr INT32 kRange1Base = 13;  // offset 0 is range-1 value 13
constexpr INT32 kRange2Base = 36;  // range 2 lies 23 steps below range 1
constexpr INT32 kRange1Low = -13;
constexpr UINT32 kVrefCommandWaitTicks = 3;
constexpr UINT32 kGeneratorPollReads = 50;
constexpr UINT32 kGeneratorPollWaitTicks = 24;
constexpr UINT32 kGeneratorSettleTicks = 120;
constexpr INT32 kGeneratorLimit = 63;
constexpr UINT16 kTerminationAdderOhms = 15;
constexpr INT32 kReadVrefMin = -32, kReadVrefMax = 31;  // six-bit signed register field
constexpr UINT8 kRxAllFieldsFromRecord = 0xFF;
// Termination kinds of the impedance model.
constexpr UINT8 kDimmRttWr = 9, kDimmRttNom = 10, kOtherDimmRttNom = 11;
constexpr UINT8 kDimmRttPark = 12, kOtherDimmRttPark = 13;

INT32 Clamp(INT32 v, INT32 lo, INT32 hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

ModeRegisterImage* RankImage(MemoryInitContext* ctx, UINT8 ch, UINT8 rank) {
  return &ChannelOut(ctx, ch).Dimms[rank / 2].ModeRegisters[rank & 1];
}

UINT8 LaneCount(MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}

// Replaces the range and value bits, keeps the bits above them, and sets the training bit, without
// which the DRAM does not take a new VrefDQ value.
UINT16 Mr6With(UINT16 image, UINT8 vref) {
  return static_cast<UINT16>((image & 0xFF80) | (vref & kVrefDqFieldBits) | kDdr4Mr6VrefTraining);
}

// Three MR6 writes: enter VrefDQ training with the value, set it again, leave.
StepStatus SendVrefDqSequence(MemoryInitContext* ctx, UINT8 ch, UINT8 rank, UINT16 mr6,
                              bool perDevice, UINT8 device) {
  for (int i = 0; i < 3; ++i) {
    const UINT16 v = i < 2 ? mr6 : static_cast<UINT16>(mr6 & ~kDdr4Mr6VrefTraining);
    const StepStatus s =
        perDevice
            ? WriteModeRegisterPerDevice(ctx, ch, rank, 6, v, static_cast<UINT16>(1u << device))
            : WriteModeRegisterValue(ctx, ch, static_cast<UINT8>(1u << rank), 6, v);
    WaitTimerTicks(ctx, kVrefCommandWaitTicks);
    if (s != StepSuccess) return s;
  }
  return StepSuccess;
}

// Seven-bit two's complement: 0x3F is 63, 0x41 is 65 - 128 = -63.
INT32 SignExtend7(UINT32 v) {
  v &= 0x7F;
  return (v & 0x40) != 0 ? static_cast<INT32>(v) - 128 : static_cast<INT32>(v);
}

// The offset counts from the image, not from the register. With the image at 10 and updateShadow
// 0, offset -18 sets -8 and a following offset 6 sets 16. The result is held to plus or minus 63,
// a selector above 3 does nothing, and noWait returns before the ready bit is polled.
void MoveGenerator(MemoryInitContext* ctx, UINT8 sel, UINT8 updateShadow, INT32 offset,
                   UINT8 noWait) {
  if (sel > 3) return;
  const VrefGeneratorField& f = kVrefGeneratorFields[sel];
  const UINT32 fieldMask = 0x7Fu << f.shift;
  RegisterShadow* shadow = ctx->RegisterShadowPtr;
  const UINT32 image = shadow->VrefGeneratorImage;
  const INT32 current = SignExtend7(image >> f.shift);
  const INT32 next = Clamp(current + offset, -kGeneratorLimit, kGeneratorLimit);
  const UINT32 field = (static_cast<UINT32>(next) & 0x7F) << f.shift;
  if (updateShadow != 0) shadow->VrefGeneratorImage = (image & ~fieldMask) | field;
  AndThenOrMcReg32(ctx, kMcVrefGenerator, ~fieldMask, field | (1u << f.enableBit));
  if (noWait != 0) return;
  // The generator settles within a few microseconds; it is not reported when it does not.
  for (UINT32 i = 0; i < kGeneratorPollReads; ++i) {
    if ((ReadMcReg32(ctx, kMcVrefGenerator) & (1u << f.readyBit)) != 0) break;
    WaitTimerTicks(ctx, kGeneratorPollWaitTicks);
  }
  WaitTimerTicks(ctx, kGeneratorSettleTicks);
}

// Rank mode takes the base from the MR6 image and sends one value to the whole rank; device mode
// takes each lane's own stored value and addresses the lanes of byteMask one by one. Ranks that
// are not present are dropped from the mask.
void MoveDramVrefDq(MemoryInitContext* ctx, UINT8 ch, UINT8 updateShadow, INT32 offset,
                    UINT8 rankMask, UINT16 byteMask, UINT8 perDevice, UINT8 noWait) {
  const UINT8 ranks = rankMask & RankPresent(ctx, ch);
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if ((ranks & (1u << r)) == 0) continue;
    ModeRegisterImage* image = RankImage(ctx, ch, r);
    if (perDevice == 0) {
      const INT32 current = DecodeVrefDqValue(static_cast<UINT8>(image->MR6 & kVrefDqFieldBits));
      WriteVrefDqRank(ctx, ch, r, static_cast<INT8>(current + offset), updateShadow);
      continue;
    }
    // Park termination takes the write termination while single devices are addressed.
    const UINT16 rttWr = GetDramTerminationOhms(ctx, ch, r, kDimmRttWr, 0, 0);
    // MR5 is kept here and written back after the last lane, so the changed park termination lasts
    // only for the per-device writes.
    const UINT16 mr5 = image->MR5;
    WriteModeRegisterValue(ctx, ch, static_cast<UINT8>(1u << r), 5,
                           EncodeDdr4RttPark(rttWr == kNoTermination ? 0 : rttWr, mr5));
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      if ((byteMask & (1u << b)) == 0) continue;
      const INT32 current = DecodeVrefDqValue(image->VrefDqPerDevice[b] & kVrefDqFieldBits);
      const UINT8 v = EncodeVrefDqValue(ctx, static_cast<INT8>(current + offset), ch);
      const UINT16 mr6 = Mr6With(image->MR6, v);
      SendVrefDqSequence(ctx, ch, r, mr6, true, b);
      if (updateShadow != 0) image->VrefDqPerDevice[b] = static_cast<UINT8>(mr6 & ~0x80);
    }
    WriteModeRegisterValue(ctx, ch, static_cast<UINT8>(1u << r), 5, mr5);
    // The MR6 image has room for one value per rank, so it is refreshed with the mean of the
    // stored device values.
    AverageDeviceVrefDq(ctx, rankMask);
  }
  if (noWait == 0) WaitTimerTicks(ctx, kVrefCommandWaitTicks);
}

// Adds 15 ohms in series to a termination. Zero counts as no termination, not as a short, and a
// sum that reaches kNoTermination is held there instead of wrapping in 16 bits.
UINT16 AddTermination(UINT16 ohms) {
  if (ohms == 0 || ohms == kNoTermination) return kNoTermination;
  const UINT32 sum = static_cast<UINT32>(ohms) + kTerminationAdderOhms;
  return sum >= kNoTermination ? kNoTermination : static_cast<UINT16>(sum);
}

// Two terminations in parallel, to the nearest ohm; no termination leaves the other.
UINT16 Parallel(UINT16 a, UINT16 b) {
  if (a == kNoTermination) return b;
  if (b == kNoTermination) return a;
  // Half the sum is added for rounding: 255 and 75 ohms give (19125 + 165) / 330 = 58.
  const UINT32 sum = static_cast<UINT32>(a) + b;
  if (sum == 0) return 0;
  return static_cast<UINT16>((static_cast<UINT32>(a) * b + sum / 2) / sum);
}

}  // namespace

// A channel with a fixed range clips the offset to that range. Otherwise range 1 is used down to
// offset -13 and range 2 below it, so a small move across that border can change the range bit. A
// channel number out of bounds is treated as having no fixed range.
UINT8 EncodeVrefDqValue(MemoryInitContext* ctx, INT8 offset, UINT8 channel) {
  const UINT8 range =
      channel < kChannelCount ? ctx->RegisterShadowPtr->ChannelBlocks[channel].Ddr4VrefDqRange : 0;
  if (range == 1) return static_cast<UINT8>(Clamp(offset, kRange1Low, kVrefDqRange1High) + kRange1Base);
  if (range == 2) {
    return static_cast<UINT8>(kVrefDqRange2Bit | (Clamp(offset, kVrefDqRange2Low, kVrefDqRange2High) + kRange2Base));
  }
  const INT32 v = Clamp(offset, kVrefDqRange2Low, kVrefDqRange1High);
  if (v >= kRange1Low) return static_cast<UINT8>(v + kRange1Base);
  return static_cast<UINT8>(kVrefDqRange2Bit | (v + kRange2Base));
}

// Range-1 values above 50 count as 50. Value 20 is offset 7 in range 1 and -16 in range 2, the 23
// steps between the two bases.
INT8 DecodeVrefDqValue(UINT8 bits) {
  const INT32 value = bits & kValueMask;
  if ((bits & kVrefDqRange2Bit) == 0) return static_cast<INT8>((value < 50 ? value : 50) - kRange1Base);
  return static_cast<INT8>(value - kRange2Base);
}

StepStatus WriteVrefDqRank(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, INT8 offset,
                           UINT8 save) {
  ModeRegisterImage* image = RankImage(ctx, channel, rank);
  const UINT16 mr6 = Mr6With(image->MR6, EncodeVrefDqValue(ctx, offset, channel));
  const StepStatus s = SendVrefDqSequence(ctx, channel, rank, mr6, false, 0);
  if (save != 0) {
    const UINT16 last = static_cast<UINT16>(mr6 & ~kDdr4Mr6VrefTraining);
    image->MR6 = last;
    // The rank now has one value, so each lane's stored value is replaced by it; otherwise a later
    // per-device move would start from an outdated base.
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) image->VrefDqPerDevice[b] = static_cast<UINT8>(last);
  }
  return s;
}

// On DDR4 a selector below kChannelCount is a channel number and moves the DRAM's own reference;
// other selectors, and all selectors on other memory types, go to the generator.
void EFIAPI SetVrefOffset(MemoryInitContext* ctx, UINT8 sel, UINT8 updateShadow, INT32 offset,
                          UINT8 rankMask, UINT16 byteMask, UINT8 perDevice, UINT8 noWait) {
  if (ctx->Outputs.MemoryType == Ddr4 && sel < kChannelCount) {
    MoveDramVrefDq(ctx, sel, updateShadow, offset, rankMask, byteMask, perDevice, noWait);
  } else {
    MoveGenerator(ctx, sel, updateShadow, offset, noWait);
  }
}

// The model's level a is compared with three quarters of the supply v, in steps of v / 192. For v
// 1200 and 80 ohms, a is 827 and the code (-56064 - 2400) / 4800 = -12; at 49 ohms a is 900 and
// the code 0. The code also stays 0 without a voltage, which would be a zero divisor, or when
// ProcessorClassA is set.
void ComputeHostReadVref(MemoryInitContext* ctx, UINT8 channel, UINT32, UINT16 parallelOhms,
                         UINT32) {
  const INT32 v = static_cast<INT32>(ctx->Outputs.ProfileVoltageMv[ctx->Inputs.Config.Profile & 3]);
  INT32 code = 0;
  if (v > 0 && ctx->Inputs.ProcessorClassA == 0) {
    const UINT32 r = parallelOhms;
    const INT32 a = static_cast<INT32>((static_cast<UINT32>(v) * (r + 98) / (r + 49)) / 2);
    const INT32 n = 768 * a - 576 * v;
    code = (4 * a - 3 * v > 0) ? (n + 2 * v) / (4 * v) : (n - 2 * v) / (4 * v);
    // The rank register holds a six-bit signed offset.
    code = Clamp(code, kReadVrefMin, kReadVrefMax);
  }
  ChannelOutputRecord& c = ChannelOut(ctx, channel);
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if ((c.RankPresentMask & (1u << r)) == 0) continue;
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      // The record has one read reference per lane, shared by the ranks, but the register is
      // written for each present rank.
      c.ReadVref[b] = static_cast<INT8>(code);
      WriteRxRankRegister(ctx, channel, r, b, kRxAllFieldsFromRecord, 0);
    }
    SelectTrainingRank(ctx, channel, 1, r, 0, 0, 1, 0);
  }
}

void SetHostReadVrefFromTermination(MemoryInitContext* ctx, UINT8 fromOdtTable, UINT32) {
  const UINT32 h = ctx->Inputs.CompTargetOhms[0];
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    const UINT8 present = RankPresent(ctx, ch);
    UINT8 ranks = 0;
    for (UINT8 d = 0; d < kDimmsPerChannel; ++d) {
      // Only DIMMs with both ranks present enter the average: present mask 0x7 gives ranks 0x3,
      // leaving out the single rank 2. If no DIMM has both, the present ranks are used.
      const UINT8 both = static_cast<UINT8>(3u << (2 * d));
      if ((present & both) == both) ranks |= both;
    }
    if (ranks == 0) ranks = present;
    UINT32 sum = 0, count = 0;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if ((ranks & (1u << r)) == 0) continue;
      sum += GetEffectiveTerminationOhms(ctx, ch, r, 1, fromOdtTable);
      ++count;
    }
    const UINT32 t = count != 0 ? sum / count : kNoTermination;
    // Termination and host resistance in parallel; a very large t leaves the result close to h,
    // and the test keeps a zero sum out of the division.
    const UINT32 r = (h + t) != 0 ? t * h / (h + t) : 0;
    ComputeHostReadVref(ctx, ch, 0, static_cast<UINT16>(r), 0);
  }
}

// Combines the terminations seen while this rank is accessed. forHost leaves out the rank's own
// write termination and returns the rest. Example for one dual-rank DDR4 DIMM with park 240 and
// RttWr 120: the host gets 255, the DRAM side 255 in parallel with 135, which is 88. LPDDR3 counts
// as unterminated, and a missing table entry gives 0.
UINT16 GetEffectiveTerminationOhms(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 forHost,
                                   UINT8 fromOdtTable) {
  const UINT32 type = ctx->Outputs.MemoryType;
  if (type == Lpddr3) return kNoTermination;
  const UINT8 own = rank / 2, other = own ^ 1;
  const ChannelOutputRecord& c = ChannelOut(ctx, channel);
  const bool twoDimms = c.DimmCount == 2;
  UINT16 ownWr, ownNom, otherNom, ownPark, otherPark;
  if (fromOdtTable != 0) {
    const OdtEntry* mine = GetOdtSettings(ctx, channel, own);
    // With one DIMM its own entry stands in for the other, only to avoid a null pointer; the other
    // DIMM's values are not used then.
    const OdtEntry* theirs = twoDimms ? GetOdtSettings(ctx, channel, other) : mine;
    if (mine == nullptr || theirs == nullptr) return 0;
    ownWr = mine->RttWr, ownNom = mine->RttNom, ownPark = mine->RttPark;
    otherNom = theirs->RttNom, otherPark = theirs->RttPark;
  } else {
    ownWr = GetDramTerminationOhms(ctx, channel, rank, kDimmRttWr, 0, 0);
    ownNom = GetDramTerminationOhms(ctx, channel, rank, kDimmRttNom, 0, 0);
    otherNom = GetDramTerminationOhms(ctx, channel, rank, kOtherDimmRttNom, 0, 0);
    ownPark = GetDramTerminationOhms(ctx, channel, rank, kDimmRttPark, 0, 0);
    otherPark = GetDramTerminationOhms(ctx, channel, rank, kOtherDimmRttPark, 0, 0);
  }
  UINT16 wt = AddTermination(ownWr);
  UINT16 o;
  if (type == Ddr4) {
    // Park termination acts on ranks that are not being accessed, so a single-rank DIMM adds none
    // for its own rank.
    UINT16 park = c.Dimms[own].Ranks == 1 ? kNoTermination : AddTermination(ownPark);
    if (twoDimms && c.Dimms[other].Ranks == 2) park = Parallel(AddTermination(otherPark), park);
    o = twoDimms ? Parallel(AddTermination(otherNom), park) : park;
  } else {
    // Before DDR4, a rank without a dynamic write termination falls back to its nominal one.
    if (wt == kNoTermination) wt = AddTermination(ownNom);
    o = twoDimms ? AddTermination(otherNom) : kNoTermination;
  }
  return forHost != 0 ? o : Parallel(o, wt);
}

// drive is the mean of the supply and the low level set by h and t; e then lies between drive,
// reached through 15 ohms, and the supply, reached through w. For v 1200, h 40, t 60, w 120: drive
// 840, e 880, x 60000, offset (60000 + 3900) / 7800 = 8. One step is 7.8 mV. If h and t are both
// 0, nothing is written.
void SetVrefDqFromImpedances(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT32,
                             UINT16 hostOhms, UINT16 rttWrOhms, UINT16 terminationOhms) {
  const UINT32 v = ctx->Outputs.ProfileVoltageMv[ctx->Inputs.Config.Profile & 3];
  const UINT32 h = hostOhms, t = terminationOhms, w = rttWrOhms;
  if (h + t == 0) return;
  const UINT32 drive = (v * (t + 2 * h) / (h + t)) / 2;
  const UINT32 e = (w * drive + 15 * v) / (w + 15);
  // Microvolts above 0.82 V; below it the offset is negative.
  const INT32 x = static_cast<INT32>(1000 * e) - 820000;
  const INT32 offset = x > 0 ? (x + 3900) / 7800 : (x - 3900) / 7800;
  const INT8 step = static_cast<INT8>(Clamp(offset, -128, 127));
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (((rankMask & RankPresent(ctx, channel)) & (1u << r)) == 0) continue;
    WriteVrefDqRank(ctx, channel, r, step, 1);
  }
}

void SetDramVrefFromTermination(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if ((RankPresent(ctx, ch) & (1u << r)) == 0) continue;
      UINT16 w = GetDramTerminationOhms(ctx, ch, r, kDimmRttWr, 0, 0);
      // A zero would cancel drive in the model and put the level at the full supply, so it is
      // treated as no termination.
      if (w == 0) w = kNoTermination;
      const UINT16 t = GetEffectiveTerminationOhms(ctx, ch, r, 0, 0);
      SetVrefDqFromImpedances(ctx, ch, static_cast<UINT8>(1u << r), 0,
                              ctx->Inputs.CompTargetOhms[1], w, t);
    }
  }
}

// Changes only the MR6 image and sends nothing to the DRAM. It covers the ranks of rankMask on
// each present channel, and a lane count of 0 returns early to avoid dividing by it.
StepStatus AverageDeviceVrefDq(MemoryInitContext* ctx, UINT8 rankMask) {
  const UINT8 lanes = LaneCount(ctx);
  if (lanes == 0) return StepSuccess;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    const UINT8 ranks = static_cast<UINT8>(rankMask & RankPresent(ctx, ch));
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (((ranks >> r) & 1) == 0) continue;
      ModeRegisterImage& mr = *RankImage(ctx, ch, r);
      INT16 sum = 0;
      for (UINT8 b = 0; b < lanes; ++b) {
        sum = static_cast<INT16>(sum + DecodeVrefDqValue(mr.VrefDqPerDevice[b] & kVrefDqFieldBits));
      }
      // Offsets are averaged instead of raw codes, because equal codes mean different voltages in
      // the two ranges. The division truncates toward zero: 5 and 8 give 6, -3 and -4 give -3.
      const INT8 average = static_cast<INT8>(sum / lanes);
      const UINT8 encoded = EncodeVrefDqValue(ctx, average, ch);
      mr.MR6 = static_cast<UINT16>((mr.MR6 & ~kVrefDqFieldBits) | (encoded & kVrefDqFieldBits));
    }
  }
  return StepSuccess;
}
