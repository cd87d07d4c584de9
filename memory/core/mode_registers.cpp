/*
 * Computes the values of the DDR3 and DDR4 mode registers and sends them to the DRAMs. The
 * exported Program functions hand a register number and a value function to one shared writer,
 * which walks the present channels and slots, stores each result in the rank images and issues the
 * command. When ReplayModeRegisters is set, the images are the source and the value functions do
 * not run, so a replay needs images filled by an earlier computing pass. Termination comes from
 * constant tables chosen by memory type, platform and DIMM population; without a matching entry
 * the step ends with StepFailed before that channel gets its command.
 */
#include "memory/core/timing_registers.h"
#include "memory/core/refresh_timing.h"
#include "memory/core/mode_registers.h"

#include "frame/stages_not_built.h"
#include "memory/core/dram_commands.h"
#include "memory/core/mem_utils.h"
#include "memory/core/policy_copy.h"

namespace {

// Marks "no code found"; 0 cannot serve, because 0 is a real field code (DDR3 tWR 16, DDR4 CL 9).
constexpr UINT16 kNoCode = 0xFFFF;

struct OhmCode {
  UINT8 ohms;
  UINT8 code;
};
// The 255 entry is the high-impedance setting, not a resistance.
constexpr OhmCode kDdr4RttWrCodes[] = {{0, 0}, {80, 4}, {120, 1}, {240, 2}, {255, 3}};
constexpr OhmCode kDdr4RttNomCodes[] = {{0, 0},  {34, 7}, {40, 3},  {48, 5},
                                        {60, 1}, {80, 6}, {120, 2}, {240, 4}};
// DDR3 RTT_NOM bits A9, A6, A2 as they sit in MR1.
constexpr UINT16 kA9 = 1u << 9, kA6 = 1u << 6, kA2 = 1u << 2;
// The three DDR3 bits are not adjacent, so this table holds finished register bits instead of a
// code to shift.
constexpr struct {
  UINT8 ohms;
  UINT16 bits;
} kDdr3RttNomCodes[] = {{0, 0}, {20, kA9}, {30, kA9 | kA2}, {40, kA6 | kA2}, {60, kA2}, {120, kA6}};

// An unlisted resistance gives code 0, the same as termination off, and no error reaches the
// caller.
UINT16 LookupCode(const OhmCode* table, unsigned n, UINT16 ohms) {
  for (unsigned i = 0; i < n; ++i) {
    if (table[i].ohms == ohms) return table[i].code;
  }
  return 0;
}

// Clears the field before inserting the code and masks the code to the field, so neighbouring bits
// survive. Example: value 0x001, shift 8, width 3, code 3 gives 0x301.
UINT16 ReplaceField(UINT16 value, unsigned shift, UINT16 width, UINT16 code) {
  const UINT16 mask = static_cast<UINT16>(((1u << width) - 1) << shift);
  return static_cast<UINT16>((value & ~mask) | ((code << shift) & mask));
}

constexpr OdtEntry kDdr4Slot0Only0[1] = {{120, 0, 0}};
constexpr OdtEntry kDdr4Slot0Only2[1] = {{80, 0, 240}};
constexpr OdtEntry kDdr4HighRateTwoDimms = {80, 40, 40};
// Indexed by slot, then by the population index: 0-1 for one DIMM, 2-5 for two. The two rows
// differ only in RttNom at indices 3 and 4, the mixed-rank pairs, where the single-rank slot gets
// 40 ohms and the dual-rank slot 48.
constexpr OdtEntry kDdr4Table[2][6] = {
    {{80, 0, 240}, {80, 0, 240}, {240, 48, 0}, {240, 40, 240}, {240, 48, 120}, {240, 60, 120}},
    {{80, 0, 240}, {80, 0, 240}, {240, 48, 0}, {240, 48, 240}, {240, 40, 120}, {240, 60, 120}},
};
constexpr OdtEntry kDdr3Slot0Only = {120, 0, 0};
constexpr OdtEntry kDdr3TableA[6] = {{60, 0, 0},  {60, 0, 0},  {60, 30, 0},
                                     {60, 30, 0}, {60, 30, 0}, {60, 30, 0}};
constexpr OdtEntry kDdr3TableB[6] = {{60, 60, 0}, {60, 60, 0}, {60, 40, 0},
                                     {60, 40, 0}, {60, 40, 0}, {60, 40, 0}};
constexpr UINT8 kNoPopulation = 0xFF;

// DDR4 CAS latencies by code; code 12 has no latency.
constexpr UINT8 kDdr4CasLatency[16] = {9,  10, 11, 12, 13, 14, 15, 16,
                                       18, 20, 22, 24, 0,  17, 19, 21};

// Maps the DIMM population to a table column. One DIMM gives 0 for single rank and 1 for dual
// rank. Two DIMMs give 2 + 2 * (r0 - 1) + (r1 - 1), so 1+1 is 2, 1+2 is 3, 2+1 is 4 and 2+2 is 5.
// Other rank or DIMM counts give kNoPopulation, which GetOdtSettings turns into null.
UINT8 PopulationIndex(MemoryInitContext* ctx, UINT8 ch) {
  ChannelOutputRecord& c = ChannelOut(ctx, ch);
  const UINT32 count = c.DimmCount;
  if (count == 1) {
    // Ranks 0-1 belong to slot 0 and ranks 2-3 to slot 1, so a lone DIMM with neither low bit set
    // must sit in slot 1.
    const UINT8 slot = (c.RankPresentMask & 0x3) != 0 ? 0 : 1;
    const UINT8 ranks = c.Dimms[slot].Ranks;
    return ranks == 1 ? 0 : ranks == 2 ? 1 : kNoPopulation;
  }
  if (count == 2) {
    const UINT8 r0 = c.Dimms[0].Ranks, r1 = c.Dimms[1].Ranks;
    if (r0 < 1 || r0 > 2 || r1 < 1 || r1 > 2) return kNoPopulation;
    return static_cast<UINT8>(2 + 2 * (r0 - 1) + (r1 - 1));
  }
  return kNoPopulation;
}

const TimingSet& ChannelTimings(MemoryInitContext* ctx, UINT8 ch) {
  // The mask keeps the index within 0-3 whatever the configured profile holds.
  return ChannelOut(ctx, ch).Timings[ctx->Inputs.Config.Profile & 3];
}

// Computes the value of one slot; non-zero status ends the writer.
typedef StepStatus (*SlotValueFn)(MemoryInitContext* ctx, UINT8 ch, UINT8 slot, UINT32 arg,
                                  UINT16* value);

// The frame every writer shares: per present channel, per slot with rank 0 present, the
// replayed rank-0 image or the computed value (stored into both rank images), then one
// command to the channel's ranks (per slot for MR6, whose rank masks are per slot).
StepStatus ProgramModeRegister(MemoryInitContext* ctx, UINT8 n, SlotValueFn compute, UINT32 arg,
                               bool perSlot = false, UINT16 replayClear = 0) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    ChannelOutputRecord& c = ChannelOut(ctx, ch);
    // A slot without rank 0 keeps the value 0 here; the array still goes to WriteModeRegister with
    // both entries.
    UINT16 values[2] = {0, 0};
    for (UINT8 d = 0; d < kDimmsPerChannel; ++d) {
      if ((c.RankPresentMask & (1u << (2 * d))) == 0) continue;
      DimmOutputRecord* dimm = &c.Dimms[d];
      if (ctx->Outputs.ReplayModeRegisters != 0) {
        // replayClear strips bits from the value sent but not from the stored image.
        values[d] = static_cast<UINT16>(GetImageMr(&dimm->ModeRegisters[0], n) & ~replayClear);
      } else {
        const StepStatus s = compute(ctx, ch, d, arg, &values[d]);
        // Leaves before the image is stored. Channels handled earlier have already received their
        // commands, so a failure can leave the register programmed on part of the system.
        if (s != StepSuccess) return s;
        SetImageMr(&dimm->ModeRegisters[0], n, values[d]);
        SetImageMr(&dimm->ModeRegisters[1], n, values[d]);
      }
      if (perSlot) {
        // The mask covers the two ranks of this slot: 0x3 for slot 0, 0xC for slot 1.
        const StepStatus s =
            WriteModeRegister(ctx, ch, static_cast<UINT8>(3u << (2 * d)), n, values);
        if (s != StepSuccess) return s;
      }
    }
    if (!perSlot) {
      const StepStatus s = WriteModeRegister(ctx, ch, 0xF, n, values);
      if (s != StepSuccess) return s;
    }
  }
  return StepSuccess;
}

// ---- DDR3 ----
StepStatus Ddr3Mr0(MemoryInitContext* ctx, UINT8 ch, UINT8, UINT32, UINT16* value) {
  const TimingSet& t = ChannelTimings(ctx, ch);
  const UINT16 cl = t.CL, twr = t.tWR;
  UINT16 wr = kNoCode;
  // The codes are not linear: 5-8 map to 1-4, then even values from 10 to 14 map to 5-7, and 16
  // wraps round to 0. 9, 11, 13 and 15 have no code and are refused.
  switch (twr) {
    case 5:
    case 6:
    case 7:
    case 8:
      wr = static_cast<UINT16>(twr - 4);
      break;
    case 10:
      wr = 5;
      break;
    case 12:
      wr = 6;
      break;
    case 14:
      wr = 7;
      break;
    case 16:
      wr = 0;
      break;
    default:
      break;
  }
  if (wr == kNoCode) return StepNoWriteRecoveryCode;
  // DDR3 latencies run from 5 to 16; others would spill into the test-mode bit.
  if (cl < 5 || cl > 16) return StepNoCasLatencyCode;
  UINT16 v = kMrDllReset | static_cast<UINT16>(wr << 9);
  // Latencies from 12 up restart the upper field at 0 and set bit 2 instead: CL 11 gives 0x70, CL
  // 12 gives 0x04 and CL 14 gives 0x24.
  v |= cl <= 11 ? static_cast<UINT16>((cl - 4) << 4) : static_cast<UINT16>(((cl - 12) << 4) | 4);
  const UINT8 mode = ctx->Inputs.Config.PowerDownMode;
  bool dllOnPowerDown = false;
  if (mode == 0 || mode == 1) dllOnPowerDown = true;
  // Modes 2 and 0xFF depend on the processor class; modes not named here leave bit 12 clear.
  if (mode == 2 || mode == 0xFF) dllOnPowerDown = ctx->Inputs.ProcessorClassA == 0;
  if (dllOnPowerDown) v |= 1u << 12;
  *value = v;
  return StepSuccess;
}

StepStatus Ddr3Mr1(MemoryInitContext* ctx, UINT8 ch, UINT8 slot, UINT32 outputDisable,
                   UINT16* value) {
  const OdtEntry* odt = GetOdtSettings(ctx, ch, slot);
  if (odt == nullptr) return StepFailed;
  const UINT16 base = outputDisable != 0 ? kMrOutputDisable : 0;
  *value = EncodeDdr3RttNom(ctx->Inputs.FixedOptionA != 0 ? odt->RttNom : 0, base);
  return StepSuccess;
}

StepStatus Ddr3Mr2(MemoryInitContext* ctx, UINT8 ch, UINT8 slot, UINT32, UINT16* value) {
  const OdtEntry* odt = GetOdtSettings(ctx, ch, slot);
  if (odt == nullptr) return StepFailed;
  const DimmOutputRecord& dimm = ChannelOut(ctx, ch).Dimms[slot];
  // Write latencies 5 to 12 become codes 0 to 7 at bits 3-5, so CWL 8 gives 0x18.
  UINT16 v = static_cast<UINT16>(((ChannelTimings(ctx, ch).CWL - 5) & 7) << 3);
  bool asr = dimm.AutoSelfRefresh != 0;
  // With this mitigation mode, automatic self-refresh is used only if all DIMMs support it. A DIMM
  // that loses it here can still get bit 7 from DoubleRefresh below; bits 6 and 7 are not set
  // together.
  if ((ctx->Inputs.Config.PolicyFlags & kPolicyRowHammerMitigation) != 0 &&
      ctx->Inputs.Config.RowHammerMode == 1 && ctx->Outputs.AllDimmsAutoSelfRefresh != 1) {
    asr = false;
  }
  if (asr) {
    v |= 1u << 6;
  } else if (dimm.DoubleRefresh != 0) {
    v |= 1u << 7;
  }
  // 0, 60 and 120 ohms become codes 0, 1 and 2; another value leaves the field at 0.
  if (odt->RttWr <= 120 && odt->RttWr % 60 == 0) v |= static_cast<UINT16>((odt->RttWr / 60) << 9);
  *value = v;
  // Runs from the computing path only, since a replay skips the value functions.
  ProgramSelfRefreshMr2(ctx, ch, slot, v);
  return StepSuccess;
}

StepStatus Zero(MemoryInitContext*, UINT8, UINT8, UINT32, UINT16* value) {
  *value = 0;
  return StepSuccess;
}

// ---- DDR4 ----
StepStatus Ddr4Mr0(MemoryInitContext* ctx, UINT8 ch, UINT8, UINT32, UINT16* value) {
  const TimingSet& t = ChannelTimings(ctx, ch);
  const UINT16 twr = t.tWR, trtp = t.tRTP, cl = t.CL;
  // 22 is left out: the codes run 10 to 20 in steps of two, then 24.
  const bool wrListed = twr == 24 || (twr >= 10 && twr <= 20 && twr % 2 == 0);
  if (!wrListed) return StepNoWriteRecoveryCode;
  if (twr != 2 * trtp) return StepWriteRecoveryMismatch;
  UINT16 k = kNoCode;
  for (UINT16 i = 0; i < 16; ++i) {
    // The test for 0 keeps the empty entry at code 12 from matching a latency of 0.
    if (kDdr4CasLatency[i] != 0 && kDdr4CasLatency[i] == cl) k = i;
  }
  if (k == kNoCode) return StepNoCasLatencyCode;
  const UINT16 wr = twr == 24 ? 6 : static_cast<UINT16>((twr - 10) / 2);
  *value = static_cast<UINT16>(kMrDllReset | ((k >> 1) << 4) | ((k & 1) << 2) | (wr << 9));
  return StepSuccess;
}

StepStatus Ddr4Mr1(MemoryInitContext* ctx, UINT8 ch, UINT8 slot, UINT32 outputDisable,
                   UINT16* value) {
  const OdtEntry* odt = GetOdtSettings(ctx, ch, slot);
  if (odt == nullptr) return StepFailed;
  const UINT16 base = kDdr4Mr1DllEnable | (outputDisable != 0 ? kMrOutputDisable : 0);
  *value = EncodeDdr4RttNom(odt->RttNom, base);
  return StepSuccess;
}

// Write latencies 9-12 become codes 0-3, and 14, 16, 18 and 20 become 4-7. Example: CWL 14 gives
// 0x20, bits 6-7 add 0xC0, and RttWr 80 adds 0x800: 0x8E0.
StepStatus Ddr4Mr2(MemoryInitContext* ctx, UINT8 ch, UINT8 slot, UINT32, UINT16* value) {
  const OdtEntry* odt = GetOdtSettings(ctx, ch, slot);
  if (odt == nullptr) return StepFailed;
  const UINT16 cwl = ChannelTimings(ctx, ch).CWL;
  UINT16 code;
  if (cwl >= 9 && cwl <= 12) {
    code = static_cast<UINT16>(cwl - 9);
  } else if (cwl >= 14 && cwl <= 20 && cwl % 2 == 0) {
    code = static_cast<UINT16>(((cwl - 14) / 2) | 4);
  } else {
    // The DRAM has no such write latency; the controller would run another one.
    return StepNoCasLatencyCode;
  }
  const UINT16 v = EncodeDdr4RttWr(odt->RttWr, static_cast<UINT16>((code << 3) | (3u << 6)));
  *value = v;
  ProgramSelfRefreshMr2(ctx, ch, slot, v);
  return StepSuccess;
}

// The cap at 3 keeps a larger code from reaching bits above 9-10.
StepStatus Ddr4Mr3(MemoryInitContext*, UINT8, UINT8, UINT32 code, UINT16* value) {
  *value = static_cast<UINT16>((code < 3 ? code : 3) << 9);
  return StepSuccess;
}

StepStatus Ddr4Mr4(MemoryInitContext* ctx, UINT8, UINT8, UINT32, UINT16* value) {
  // Either maker flag is enough to drop bit 3, which leaves the whole register 0.
  const bool erratum = ctx->Outputs.DramMakerErratumA != 0 || ctx->Outputs.DramMakerErratumB != 0;
  *value = erratum ? 0 : (1u << 3);
  return StepSuccess;
}

StepStatus Ddr4Mr5(MemoryInitContext* ctx, UINT8 ch, UINT8 slot, UINT32, UINT16* value) {
  const OdtEntry* odt = GetOdtSettings(ctx, ch, slot);
  if (odt == nullptr) return StepFailed;
  // Class A processors get no park termination and bit 5 instead, yet the ODT entry must still
  // exist or the step fails.
  const bool classA = ctx->Inputs.ProcessorClassA != 0;
  *value = EncodeDdr4RttPark(classA ? 0 : odt->RttPark, classA ? (1u << 5) : 0);
  return StepSuccess;
}

StepStatus Ddr4Mr6(MemoryInitContext*, UINT8, UINT8, UINT32 code, UINT16* value) {
  *value = static_cast<UINT16>((code < 3 ? code : 3) << 10);
  return StepSuccess;
}

}  // namespace

// Register numbers outside the cases read as 0, and SetImageMr ignores them, so a new register
// must be added to both switches.
UINT16 GetImageMr(const ModeRegisterImage* image, UINT8 n) {
  switch (n) {
    case 0:
      return image->MR0;
    case 1:
      return image->MR1;
    case 2:
      return image->MR2;
    case 3:
      return image->MR3;
    case 4:
      return image->MR4;
    case 5:
      return image->MR5;
    case 6:
      return image->MR6;
    case 11:
      return image->MR11;
    default:
      return 0;
  }
}

void SetImageMr(ModeRegisterImage* image, UINT8 n, UINT16 value) {
  switch (n) {
    case 0:
      image->MR0 = value;
      break;
    case 1:
      image->MR1 = value;
      break;
    case 2:
      image->MR2 = value;
      break;
    case 3:
      image->MR3 = value;
      break;
    case 4:
      image->MR4 = value;
      break;
    case 5:
      image->MR5 = value;
      break;
    case 6:
      image->MR6 = value;
      break;
    case 11:
      image->MR11 = value;
      break;
    default:
      break;
  }
}

UINT16 EncodeDdr4RttWr(UINT16 ohms, UINT16 mrValue) {
  return ReplaceField(mrValue, 9, 3, LookupCode(kDdr4RttWrCodes, 5, ohms));
}
UINT16 EncodeDdr4RttNom(UINT16 ohms, UINT16 mrValue) {
  return ReplaceField(mrValue, 8, 3, LookupCode(kDdr4RttNomCodes, 8, ohms));
}
// Park and nominal termination share the same codes, hence the RttNom table; only the field
// position differs. Example: 80 ohms is code 6, 0x180 at bits 6-8.
UINT16 EncodeDdr4RttPark(UINT16 ohms, UINT16 mrValue) {
  return ReplaceField(mrValue, 6, 3, LookupCode(kDdr4RttNomCodes, 8, ohms));
}
UINT16 EncodeDdr3RttNom(UINT16 ohms, UINT16 mrValue) {
  UINT16 bits = kA9 | kA6 | kA2;
  for (const auto& e : kDdr3RttNomCodes) {
    if (e.ohms == ohms) bits = e.bits;
  }
  return static_cast<UINT16>((mrValue & ~(kA9 | kA6 | kA2)) | bits);
}

const OdtEntry* GetDdr4OdtEntry(MemoryInitContext* ctx, UINT8 slot, UINT8 index) {
  if (slot > 1 || index > 5) return nullptr;
  switch (ctx->Inputs.PlatformType) {
    case 0:
    case 5:
      return (slot == 0 && index <= 1) ? &kDdr4Slot0Only0[0] : nullptr;
    case 2:
      return (slot == 0 && index <= 1) ? &kDdr4Slot0Only2[0] : nullptr;
    case 1:
    case 7:
    case 8:
      // Index 2 is two single-rank DIMMs. From 2667 up both slots use this entry in place of their
      // table rows.
      if (index == 2 && ctx->Outputs.DataRate >= 2667) return &kDdr4HighRateTwoDimms;
      return &kDdr4Table[slot][index];
    default:
      return nullptr;
  }
}

const OdtEntry* GetDdr3OdtEntry(MemoryInitContext* ctx, UINT8 slot, UINT8 index) {
  if (slot > 1 || index > 5) return nullptr;
  switch (ctx->Inputs.PlatformType) {
    case 0:
    case 2:
    case 5:
    case 6:
      return (slot == 0 && index <= 1) ? &kDdr3Slot0Only : nullptr;
    case 1:
    case 7:
    case 8:
      // DDR3 entries depend on population alone, so both slots of a channel get the same one.
      return &kDdr3TableA[index];
    case 3:
      return &kDdr3TableB[index];
    default:
      return nullptr;
  }
}

const OdtEntry* GetOdtSettings(MemoryInitContext* ctx, UINT8 ch, UINT8 slot) {
  const UINT8 index = PopulationIndex(ctx, ch);
  if (index == kNoPopulation) return nullptr;
  return ctx->Outputs.MemoryType == Ddr4 ? GetDdr4OdtEntry(ctx, slot, index)
                                         : GetDdr3OdtEntry(ctx, slot, index);
}

StepStatus ProgramDdr3Mr0(MemoryInitContext* ctx) {
  return ProgramModeRegister(ctx, 0, Ddr3Mr0, 0);
}
StepStatus ProgramDdr3Mr1(MemoryInitContext* ctx, UINT8 outputDisable) {
  return ProgramModeRegister(ctx, 1, Ddr3Mr1, outputDisable);
}
StepStatus ProgramDdr3Mr2(MemoryInitContext* ctx) {
  return ProgramModeRegister(ctx, 2, Ddr3Mr2, 0);
}
StepStatus ProgramDdr3Mr3(MemoryInitContext* ctx) {
  return ProgramModeRegister(ctx, 3, Zero, 0);
}
StepStatus ProgramDdr4Mr0(MemoryInitContext* ctx) {
  return ProgramModeRegister(ctx, 0, Ddr4Mr0, 0);
}
StepStatus ProgramDdr4Mr1(MemoryInitContext* ctx, UINT8 outputDisable) {
  return ProgramModeRegister(ctx, 1, Ddr4Mr1, outputDisable);
}
StepStatus ProgramDdr4Mr2(MemoryInitContext* ctx) {
  return ProgramModeRegister(ctx, 2, Ddr4Mr2, 0);
}
StepStatus ProgramDdr4Mr3(MemoryInitContext* ctx, UINT8 writeCommandLatencyCode) {
  return ProgramModeRegister(ctx, 3, Ddr4Mr3, writeCommandLatencyCode);
}
StepStatus ProgramDdr4Mr4(MemoryInitContext* ctx) {
  return ProgramModeRegister(ctx, 4, Ddr4Mr4, 0);
}
StepStatus ProgramDdr4Mr5(MemoryInitContext* ctx) {
  return ProgramModeRegister(ctx, 5, Ddr4Mr5, 0);
}
StepStatus ProgramDdr4Mr6(MemoryInitContext* ctx, UINT8 tccdlCode, UINT8 initDone) {
  // Sent slot by slot. On a replay with initDone 0, the VREF training bit is cleared from the
  // image value: 0x880 goes out as 0x800.
  return ProgramModeRegister(ctx, 6, Ddr4Mr6, tccdlCode, true,
                             initDone == 0 ? kDdr4Mr6VrefTraining : 0);
}
