/*
 * Converts the clock counts of the selected profile into memory controller register values for
 * each present channel and writes them out. ProgramChannelTimings drives the work: it programs the
 * DRAM, turnaround and power-down registers channel by channel, then adjusts channels with two
 * DIMMs, then copies the turnaround fields to the outputs. The DRAM, latency and turnaround values
 * are also kept as images in the shadow block of the channel, and later steps read those images
 * instead of the registers. Rank-pair changes, the saved copy and the overrides therefore need
 * ProgramTurnaroundTimings to have run first.
 */
#include "memory/training/timing_param.h"
#include "memory/core/timing_registers.h"

#include "cpu/processor_identity.h"

#include "frame/stages_not_built.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"

namespace {

// A field of `width` bits at `shift`.
constexpr UINT32 Field(UINT32 value, unsigned shift, unsigned width) {
  // Bits above `width` are dropped silently, so callers bound a count before packing it. `width`
  // must stay below 32, because the shift that builds the mask is undefined at 32.
  return (value & ((1u << width) - 1)) << shift;
}
constexpr UINT32 GetField(UINT32 reg, unsigned shift, unsigned width) {
  return (reg >> shift) & ((1u << width) - 1);
}

// Signed, so a difference that falls below zero, such as CL - CWL, lands on `low` instead of
// wrapping to a large count.
INT32 Clamp(INT32 value, INT32 low, INT32 high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}
// Unsigned: a difference that went below zero has wrapped to a huge value and comes back as
// `high`. The all-bank precharge field relies on this.
UINT32 AtMost(UINT32 value, UINT32 high) {
  return value > high ? high : value;
}

// ---- MC 0x4000 ----
constexpr unsigned kTrcdTrpShift = 0;            // 6 bits
constexpr unsigned kTrpAllBanksExtraShift = 6;   // 2 bits, LPDDR3
constexpr unsigned kTrasShift = 8;               // 7 bits
constexpr unsigned kTrtpShift = 16;              // 4 bits
constexpr unsigned kWriteToPrechargeShift = 24;  // 7 bits
// ---- MC 0x4004 ----
constexpr unsigned kTfawShift = 0;             // 6 bits
constexpr unsigned kTrrdSameGroupShift = 8;    // 4 bits
constexpr unsigned kTrrdOtherGroupShift = 12;  // 4 bits
constexpr UINT32 kDramTimingBFixed = Bit(17);
// ---- MC 0x4070 ----
constexpr unsigned kCasGapShift = 4;        // 3 bits: CL - CWL
constexpr unsigned kReadPreambleShift = 8;  // 3 bits
// Shares its position with the lowest bit of the read preamble field. The two cannot collide,
// since one is set only on DDR4 and the other only on LPDDR3.
constexpr UINT32 kDdr4ProcessorDLatency = Bit(8);
constexpr unsigned kWritePreambleShift = 12;    // 3 bits, LPDDR3
constexpr unsigned kCasLatencyShift = 16;       // 5 bits
constexpr unsigned kCasWriteLatencyShift = 21;  // 5 bits
constexpr unsigned kCasWriteLatencyWidth = 5;
constexpr unsigned kCommandSpacingShift = 26;  // 5 bits
constexpr UINT32 kLpddrHighRateLatency = Bit(31);
// ---- MC 0x4008 ----
constexpr unsigned kTckeShift = 0;    // 4 bits
constexpr unsigned kTxpShift = 4;     // 4 bits
constexpr unsigned kTxpdllShift = 8;  // 6 bits
// Exactly one of this bit and the next is set, with 2133 MT/s itself belonging to the upper one.
constexpr UINT32 kPowerDownBelow2133 = Bit(14);
constexpr UINT32 kPowerDownFrom2133 = Bit(15);
constexpr unsigned kReadToPowerDownShift = 16;   // 7 bits
constexpr unsigned kWriteToPowerDownShift = 24;  // 7 bits
// ---- turnaround registers: four fields at bits 5:0, 13:8, 21:16, 29:24 ----
constexpr unsigned kTurnaroundFieldStride = 8;
constexpr unsigned kTurnaroundFieldWidth = 6;
// The same-group write-to-read count includes CWL and can outgrow six bits, so that one field has
// seven.
constexpr unsigned kWideTurnaroundFieldWidth = 7;
// ---- MC 0x4278 ----
constexpr UINT32 kWriteLatencyModeShort = 0x55;
constexpr UINT32 kWriteLatencyModeLong = 0x800000AA;

// The order is fixed: entry i receives image TimingImageTurnaroundFirst + i and holds the flat
// fields 4i to 4i + 3. Field 6, for example, is the third field of the read-to-write register.
constexpr UINT32 kTurnaroundRegisters[kTurnaroundRegisterCount] = {
    kMcTurnaroundRR, kMcTurnaroundRW, kMcTurnaroundWR, kMcTurnaroundWW};

// Processor signatures (numbers in the listed table) with their own latency rules.
constexpr UINT8 kSignatureSecond = 2;
constexpr UINT8 kSignatureFourth = 4;

constexpr UINT8 kModuleTypeSoDimm = 3;
constexpr UINT8 kModuleTypeSoDimm72 = 8;
constexpr UINT8 kRawCardE = 5;
constexpr INT8 kDimmSpacingDefault = 6;
constexpr INT8 kDimmSpacingMixedRawCards = 7;
constexpr INT8 kDimmSpacingSignatureB = 8;

UINT32 McChannelOffset(UINT32 offset, UINT8 channel) {
  return offset + kMcChannelStride * channel;
}

ShadowChannelBlock& BlockOf(MemoryInitContext* ctx, UINT8 channel) {
  return ctx->RegisterShadowPtr->ChannelBlocks[channel];
}
ChannelOutputRecord& ChannelOf(MemoryInitContext* ctx, UINT8 channel) {
  return ctx->Outputs.Controller.Channels[channel];
}

UINT32 DataRate(const MemoryInitContext* ctx) {
  return ctx->Outputs.DataRate;
}
bool IsType(const MemoryInitContext* ctx, MemoryType type) {
  return ctx->Outputs.MemoryType == type;
}
bool HighRate(const MemoryInitContext* ctx) {
  return ctx->Outputs.HighRateFlag != 0;
}

// ceil(x ps / tCK) with the clock period in ps from the outputs; 0 while it is unknown.
UINT32 ClocksForPs(const MemoryInitContext* ctx, UINT32 xPs) {
  // The outputs hold half the period, so it is doubled first. With a half clock of 469 ps the
  // period is 938 ps, and 5500 ps rounds up to 6 clocks.
  const UINT32 tckPs = 2u * ctx->Outputs.HalfClockPs;
  if (tckPs == 0) return 0;
  return (tckPs + xPs - 1) / tckPs;
}

UINT8 ListedSignature(const MemoryInitContext* ctx) {
  return GetListedSignatureNumber(ctx->Inputs.ProcessorId);
}

void StoreImage(MemoryInitContext* ctx, UINT8 channel, unsigned index, UINT32 value) {
  BlockOf(ctx, channel).TimingImages[index] = value;
}
UINT32 Image(MemoryInitContext* ctx, UINT8 channel, unsigned index) {
  return BlockOf(ctx, channel).TimingImages[index];
}

unsigned TurnaroundFieldWidth(unsigned field) {
  return field == kWideTurnaroundField ? kWideTurnaroundFieldWidth : kTurnaroundFieldWidth;
}
UINT32 TurnaroundFieldLimit(unsigned field) {
  return field == kWideTurnaroundField ? kWideTurnaroundFieldMax : kTurnaroundFieldMax;
}
// Changes the image only; the register keeps its old value until WriteTurnaroundRegs runs. For a
// six-bit field 6 this picks the second image, shift 16 and mask 0x3F0000, leaving the other bits
// alone. An oversized value is cut by the mask, so bound it first.
void SetTurnaroundField(ShadowChannelBlock& block, unsigned field, UINT32 value) {
  const unsigned index = TimingImageTurnaroundFirst + field / 4;
  const unsigned shift = kTurnaroundFieldStride * (field % 4);
  const UINT32 mask = Field(0xFFFFFFFF, shift, TurnaroundFieldWidth(field));
  block.TimingImages[index] = (block.TimingImages[index] & ~mask) | ((value << shift) & mask);
}

// The minimum spacing of commands to the same rank, by data rate.
UINT32 SameRankSpacing(const MemoryInitContext* ctx) {
  // Upper bounds are inclusive: DDR4 at 2133 gives 6 and at 2666 gives 7. The result fills the
  // first field of the read-to-read and write-to-write registers.
  if (!IsType(ctx, Ddr4)) return 4;
  const UINT32 rate = DataRate(ctx);
  if (rate <= 1333) return 4;
  if (rate <= 1867) return 5;
  if (rate <= 2400) return 6;
  return 7;
}

// Clock-enable minimum pulse width in clocks before the register's floor.
UINT32 TckeClocks(const MemoryInitContext* ctx, const TimingSet& t) {
  // LPDDR3 takes 7.5 ns rounded up to whole clocks, while the other types use rate steps. The 3
  // returned up to 1067 MT/s is raised to 4 by the clamp in ProgramPowerDownTimings.
  if (IsType(ctx, Lpddr3)) return ClocksForFs(t, 7500000);
  const UINT32 rate = DataRate(ctx);
  if (rate <= 1067) return 3;
  if (rate <= 1600) return 4;
  if (rate <= 1867) return 5;
  if (rate <= 2400) return 6;
  if (rate <= 2800) return 7;
  return 8;
}

// Gives the flat field index: the quotient by 4 selects the register (RR, RW, WR, WW) and the
// remainder the field in it. An unlisted parameter returns 0, which is also the index of a real
// field, so a new entry in the pair lists needs a case here.
UINT32 RankPairFieldOf(UINT8 timingParam) {
  switch (timingParam) {
    case kTimingParamRankToRankReadRead:
      return 2;
    case kTimingParamDimmToDimmReadRead:
      return 3;
    case kTimingParamRankToRankWriteWrite:
      return 14;
    case kTimingParamDimmToDimmWriteWrite:
      return 15;
    case kTimingParamRankToRankReadWrite:
      return 6;
    case kTimingParamDimmToDimmReadWrite:
      return 7;
    case kTimingParamRankToRankWriteRead:
      return 10;
    case kTimingParamDimmToDimmWriteRead:
      return 11;
    case kTimingParamSameRankWriteRead:
      return 8;
    case kTimingParamSameRankWriteReadOtherGroup:
      return 9;
    case kTimingParamSameRankReadWrite:
      return 4;
    case kTimingParamSameRankReadWriteOtherGroup:
      return 5;
    default:
      return 0;
  }
}

// Pairs whose first command is a read. The entry for the other bank group must stay last, because
// ProgramRankPairTurnarounds leaves it out by shortening the count.
constexpr UINT8 kReadSidePairs[] = {
    kTimingParamRankToRankReadRead,  kTimingParamDimmToDimmReadRead,
    kTimingParamRankToRankReadWrite, kTimingParamDimmToDimmReadWrite,
    kTimingParamSameRankReadWrite,   kTimingParamSameRankReadWriteOtherGroup};
constexpr UINT8 kWriteSidePairs[] = {
    kTimingParamRankToRankWriteWrite, kTimingParamDimmToDimmWriteWrite,
    kTimingParamRankToRankWriteRead,  kTimingParamDimmToDimmWriteRead,
    kTimingParamSameRankWriteRead,    kTimingParamSameRankWriteReadOtherGroup};
// The last entry of each list (other bank group) exists on DDR4 only.
constexpr unsigned kRankPairCount = 6;

// A channel whose two DIMMs are a small-outline module and a mix of raw cards, one
// of them raw card E, needs one more clock between the DIMMs.
bool HasMixedRawCards(MemoryInitContext* ctx, UINT8 channel) {
  const ChannelOutputRecord& record = ChannelOf(ctx, channel);
  bool smallOutline = false;
  bool rawCardE = false;
  // Either DIMM may supply either property; they need not be the same one. The closing comparison
  // rules out two E cards, which are equal and so not a mix.
  for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
    const UINT32 moduleType = record.Dimms[d].ModuleType;
    if (moduleType == kModuleTypeSoDimm || moduleType == kModuleTypeSoDimm72) smallOutline = true;
    if (record.Dimms[d].RawCard == kRawCardE) rawCardE = true;
  }
  return smallOutline && rawCardE && record.Dimms[0].RawCard != record.Dimms[1].RawCard;
}

// Runs after the turnaround images are built, since the mixed-card path reads them. Only channels
// with two DIMMs and at least one rank are touched. Mixed raw cards get spacing 7 plus one clock
// on the read-side pairs and return early, so the processor-specific 8 replaces only the default
// 6.
void AdjustDimmToDimmSpacing(MemoryInitContext* ctx, UINT8 channel) {
  const ChannelOutputRecord& record = ChannelOf(ctx, channel);
  const UINT8 rankMask = record.RankPresentMask;
  if (record.DimmCount != 2 || rankMask == 0) return;
  const bool mixed = HasMixedRawCards(ctx, channel);
  const INT8 value = mixed ? kDimmSpacingMixedRawCards : kDimmSpacingDefault;
  SetTimingParameter(ctx, channel, 0, kTimingParamDimmSpacing, value, 1, 0, rankMask);
  if (mixed) {
    ProgramRankPairTurnarounds(ctx, channel, kRankPairGroupReadSide, 1);
    return;
  }
  const UINT8 signature = ListedSignature(ctx);
  if (signature == kSignatureSecond || signature == kSignatureFourth) {
    SetTimingParameter(ctx, channel, 0, kTimingParamDimmSpacing, kDimmSpacingSignatureB, 1, 0,
                       rankMask);
  }
}

// A writable view into the configuration, one byte per turnaround field in flat index order.
// Writing through it changes the inputs themselves.
UINT8* TurnaroundOverrides(MemoryInitContext* ctx) {
  return reinterpret_cast<UINT8*>(&ctx->Inputs.Config) + kPolicyTurnaroundOverrides;
}

}  // namespace

// Returns a copy, so callers can't alter the stored set through it. A profile number past the
// table falls back to the standard one, which keeps the index in range.
TimingSet SelectedChannelTimings(const MemoryInitContext* ctx, UINT8 channel) {
  UINT8 profile = ctx->Inputs.Config.Profile;
  if (profile >= kMemoryProfileCount) profile = ProfileStandardSpd;
  return ctx->Outputs.Controller.Channels[channel].Timings[profile];
}

UINT32 ClocksForFs(const TimingSet& timings, UINT32 xFs) {
  const UINT32 tck = timings.TckFs;
  if (tck == 0) return 0;
  return (tck + xFs - 1) / tck;
}

UINT32 GetTurnaroundField(const ShadowChannelBlock& block, unsigned field) {
  const UINT32 image = block.TimingImages[TimingImageTurnaroundFirst + field / 4];
  return GetField(image, kTurnaroundFieldStride * (field % 4), TurnaroundFieldWidth(field));
}

// The command rate matters only off DDR4 and up to 1867 MT/s: at 1600, rate 2 gives 6 and rate 3
// gives 7. ProgramPowerDownTimings passes 3 whatever the configured rate.
UINT32 GetTxpClocks(UINT32 memoryType, UINT32 dataRate, UINT32 commandRate) {
  if (memoryType == Ddr4) {
    if (dataRate <= 1600) return 5;
    if (dataRate <= 1867) return 6;
    if (dataRate <= 2133) return 7;
    return 8;
  }
  if (dataRate <= 1600) return commandRate + 4;
  if (dataRate <= 1867) return commandRate > 2 ? 7 : 6;
  if (dataRate <= 2133) return 7;
  return 8;
}

void ProgramDramTimingRegs(MemoryInitContext* ctx, UINT8 channel) {
  const TimingSet t = SelectedChannelTimings(ctx, channel);
  const bool lpddr = IsType(ctx, Lpddr3);

  // Each count is held to a range before packing, so a very small or large timing can't spill into
  // its neighbour. For CWL 14 and tWR 16 the write-to-precharge field gets 14 + 16 + 4 = 34.
  UINT32 a = Field(Clamp(t.tRCD_tRP, 8, 63), kTrcdTrpShift, 6) |
             Field(Clamp(t.tRAS, 28, 64), kTrasShift, 7) |
             Field(Clamp(t.tRTP, 6, 15), kTrtpShift, 4) |
             Field(Clamp(t.CWL + t.tWR + 4, 23, 96), kWriteToPrechargeShift, 7);
  if (lpddr) {
    // All-bank precharge takes up to three clocks more than per-bank; a shorter
    // all-bank time wraps and is given the full three.
    const UINT32 extra = static_cast<UINT32>(t.tRPab) - t.tRCD_tRP;
    a |= Field(AtMost(extra, 3), kTrpAllBanksExtraShift, 2);
  }

  const bool ddr4 = IsType(ctx, Ddr4);
  // DDR4 has separate activate spacings inside and across bank groups. The other types have one,
  // which goes into both fields.
  const UINT32 b = Field(Clamp(t.tFAW, 16, 63), kTfawShift, 6) |
                   Field(Clamp(ddr4 ? t.tRRD_L : t.tRRD, 4, 15), kTrrdSameGroupShift, 4) |
                   Field(Clamp(ddr4 ? t.tRRD_S : t.tRRD, 4, 15), kTrrdOtherGroupShift, 4) |
                   kDramTimingBFixed;

  const INT32 casGap = static_cast<INT32>(t.CL) - t.CWL;
  // The write latency field holds CWL less 1, or less 2 on LPDDR3, and its limits apply after the
  // subtraction: a DDR4 CWL of 14 is stored as 13. ProgramChannelTimings later compares this
  // stored form, not CWL. The gap field becomes 0 when CWL exceeds CL.
  UINT32 latency = Field(Clamp(casGap, 0, 7), kCasGapShift, 3) |
                   Field(Clamp(t.CL, 5, 31), kCasLatencyShift, 5) |
                   Field(Clamp(static_cast<INT32>(t.CWL) - (lpddr ? 2 : 1), 4, 20),
                         kCasWriteLatencyShift, kCasWriteLatencyWidth) |
                   Field(AtMost(ClocksForFs(t, 8500000), 31), kCommandSpacingShift, 5);
  if (lpddr) {
    // With a 1072 ps clock, 1750 ps rounds up to 2 clocks, so the read preamble field gets 3. At
    // lower rates both the field and the high-rate bit stay zero.
    if (HighRate(ctx)) {
      latency |= Field(AtMost(ClocksForPs(ctx, 1750) + 1, 7), kReadPreambleShift, 3) |
                 kLpddrHighRateLatency;
    }
    // For CWL 8 and a 1072 ps clock, 3500 ps takes 4 clocks, leaving 8 - 4 - 1 = 3.
    const UINT32 writePreamble = static_cast<UINT32>(t.CWL) - ClocksForPs(ctx, 3500) - 1;
    latency |= Field(AtMost(writePreamble, 7), kWritePreambleShift, 3);
  } else if (ddr4 && ListedSignature(ctx) == kSignatureFourth) {
    latency |= kDdr4ProcessorDLatency;
  }

  WriteMcReg32(ctx, McChannelOffset(kMcDramTimingA, channel), a);
  WriteMcReg32(ctx, McChannelOffset(kMcDramTimingB, channel), b);
  WriteMcReg32(ctx, McChannelOffset(kMcLatencyTiming, channel), latency);
  // The images must match what was just written: ProgramChannelTimings takes the write latency
  // field from the latency image.
  StoreImage(ctx, channel, TimingImageDramA, a);
  StoreImage(ctx, channel, TimingImageDramB, b);
  StoreImage(ctx, channel, TimingImageLatency, latency);
}

// Keeps no image of its register, so a change of timings means running this again in full.
void ProgramPowerDownTimings(MemoryInitContext* ctx, UINT8 channel) {
  const TimingSet t = SelectedChannelTimings(ctx, channel);
  const bool lpddr = IsType(ctx, Lpddr3);
  const UINT32 rate = DataRate(ctx);
  const UINT32 txp =
      lpddr ? ClocksForFs(t, 7500000) : GetTxpClocks(ctx->Outputs.MemoryType, rate, 3);
  // CL 16 gives 21 clocks, and LPDDR3 adds 5.5 ns rounded up to whole clocks.
  const UINT32 readToPowerDown = t.CL + 5 + (lpddr ? ClocksForPs(ctx, 5500) : 0);
  const UINT32 value = Field(Clamp(TckeClocks(ctx, t), 4, 15), kTckeShift, 4) |
                       Field(Clamp(txp, 5, 15), kTxpShift, 4) |
                       Field(Clamp(ClocksForFs(t, 24000000), 4, 63), kTxpdllShift, 6) |
                       (rate < 2133 ? kPowerDownBelow2133 : kPowerDownFrom2133) |
                       Field(Clamp(readToPowerDown, 4, 95), kReadToPowerDownShift, 7) |
                       Field(Clamp(t.CWL + t.tWR + 4, 4, 95), kWriteToPowerDownShift, 7);
  WriteMcReg32(ctx, McChannelOffset(kMcPowerDownTiming, channel), value);
}

// Within a register the fields run from same rank, through same rank in the other bank group and
// rank to rank, to DIMM to DIMM. RankPairFieldOf depends on this layout. All four images are built
// here and then written together.
void ProgramTurnaroundTimings(MemoryInitContext* ctx, UINT8 channel) {
  const TimingSet t = SelectedChannelTimings(ctx, channel);
  const bool lpddr = IsType(ctx, Lpddr3);
  const bool ddr4 = IsType(ctx, Ddr4);
  const UINT32 e = SameRankSpacing(ctx);
  // Packs whole bytes, wider than the six-bit fields, so it does not protect the unused bits
  // between them. Values must be bounded before they get here.
  auto fields = [](UINT32 f0, UINT32 f1, UINT32 f2, UINT32 f3) {
    return Field(f0, 0, 8) | Field(f1, 8, 8) | Field(f2, 16, 8) | Field(f3, 24, 8);
  };

  const UINT32 rr = fields(e, 0, lpddr ? 7 : 6, lpddr ? 8 : 7) | kTurnaroundFixed;

  const INT32 casGap = static_cast<INT32>(t.CL) - t.CWL;
  INT32 v = 0;
  if (lpddr) {
    v = casGap + 6 + static_cast<INT32>(ClocksForPs(ctx, 5500));
  } else {
    // The gap grows by one clock above 1067 and by another above 1600. CL 16 and CWL 14 at 2133
    // give 2 + 7 + 1 + 1 = 11, and the DIMM-to-DIMM field gets 12.
    v = casGap + 7 + (DataRate(ctx) > 1067 ? 1 : 0) + (DataRate(ctx) > 1600 ? 1 : 0);
  }
  const UINT32 rwValue = Clamp(v, 0, kTurnaroundFieldMax);
  const UINT32 rw = fields(rwValue, rwValue, rwValue, Clamp(v + 1, 0, kTurnaroundFieldMax));

  const UINT32 sameGroup = t.CWL + 6 + (ddr4 ? t.tWTR_L : t.tWTR);
  const UINT32 otherGroup = t.CWL + 6 + (ddr4 ? t.tWTR_S : t.tWTR);
  // Moves opposite to the read-to-write gap: the further CL exceeds CWL, the sooner a read may
  // follow a write on another rank. CL 16 and CWL 14 give -2 + 7 = 5, and the result never drops
  // below 4.
  const UINT32 rankToRank = Clamp(-casGap + (lpddr ? 8 : 7), 4, kTurnaroundFieldMax);
  const UINT32 wr = Field(AtMost(sameGroup, kWideTurnaroundFieldMax), 0, 7) |
                    Field(AtMost(otherGroup, kTurnaroundFieldMax), 8, 6) |
                    fields(0, 0, rankToRank, rankToRank);

  const UINT32 writeGap = (lpddr && HighRate(ctx)) ? 9 : 7;
  const UINT32 ww = fields(e, 0, writeGap, writeGap) | kTurnaroundFixed;

  // Must follow the order of kTurnaroundRegisters, because images and registers are paired by
  // index alone.
  const UINT32 images[kTurnaroundRegisterCount] = {rr, rw, wr, ww};
  for (unsigned i = 0; i < kTurnaroundRegisterCount; ++i) {
    StoreImage(ctx, channel, TimingImageTurnaroundFirst + i, images[i]);
  }
  WriteTurnaroundRegs(ctx, channel);
}

// Sends the four images whole, without reading the registers first. Code that edits an image has
// to call this for the edit to reach the controller.
void WriteTurnaroundRegs(MemoryInitContext* ctx, UINT8 channel) {
  for (unsigned i = 0; i < kTurnaroundRegisterCount; ++i) {
    WriteMcReg32(ctx, McChannelOffset(kTurnaroundRegisters[i], channel),
                 Image(ctx, channel, TimingImageTurnaroundFirst + i));
  }
}

// Reads each pair's present field and passes the sum as the new absolute value for all present
// ranks: a field of 11 with `extra` 1 is set to 12. A group that is neither read side nor write
// side changes nothing.
void ProgramRankPairTurnarounds(MemoryInitContext* ctx, UINT8 channel, UINT8 group, UINT8 extra) {
  const UINT8* list = nullptr;
  if (group == kRankPairGroupReadSide) list = kReadSidePairs;
  if (group == kRankPairGroupWriteSide) list = kWriteSidePairs;
  if (list == nullptr) return;
  const unsigned count = IsType(ctx, Ddr4) ? kRankPairCount : kRankPairCount - 1;
  const UINT8 rankMask = ChannelOf(ctx, channel).RankPresentMask;
  for (unsigned i = 0; i < count; ++i) {
    const UINT32 field = GetTurnaroundField(BlockOf(ctx, channel), RankPairFieldOf(list[i]));
    SetTimingParameter(ctx, channel, 0, list[i], static_cast<INT8>(field + extra), 1, 0, rankMask);
  }
}

// Copies from the images, so it must be called again after they change. Even the seven-bit field
// fits the byte of the copy.
void SaveTurnaroundTimings(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    for (unsigned f = 0; f < kTurnaroundFieldCount; ++f) {
      ChannelOf(ctx, ch).TurnaroundCopy[f] =
          static_cast<UINT8>(GetTurnaroundField(BlockOf(ctx, ch), f));
    }
  }
}

// A nonzero byte replaces its field on every present channel; zero keeps the calculated value.
// Since it edits the images, it belongs after ProgramChannelTimings, which would otherwise rebuild
// them and discard the overrides.
void ApplyTurnaroundOverrides(MemoryInitContext* ctx) {
  UINT8* overrides = TurnaroundOverrides(ctx);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    if (!IsType(ctx, Ddr4)) {
      // Without bank groups the first field of each register also sets the second.
      for (unsigned first = 0; first < kTurnaroundFieldCount; first += 4) {
        // The second entry's own value is lost, even when the first is 0. The change is made in
        // the configuration and so outlasts this call.
        overrides[first + 1] = overrides[first];
      }
    }
    for (unsigned f = 0; f < kTurnaroundFieldCount; ++f) {
      if (overrides[f] == 0) continue;
      // Limiting comes before packing because the mask would not saturate: 70 cut to six bits
      // would become 6, a far shorter gap than requested.
      SetTurnaroundField(BlockOf(ctx, ch), f, AtMost(overrides[f], TurnaroundFieldLimit(f)));
    }
    WriteTurnaroundRegs(ctx, ch);
    SaveTurnaroundTimings(ctx);
  }
}

void ProgramChannelTimings(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    ProgramDramTimingRegs(ctx, ch);
    ProgramTurnaroundTimings(ctx, ch);
    ProgramPowerDownTimings(ctx, ch);
    // Needs the latency image that ProgramDramTimingRegs stored for this channel. The threshold
    // applies to the reduced field, so a DDR4 CWL of 14 is compared as 13.
    const UINT32 cwlField =
        GetField(Image(ctx, ch, TimingImageLatency), kCasWriteLatencyShift, kCasWriteLatencyWidth);
    WriteMcReg32(
        ctx, McChannelOffset(kMcWriteLatencyMode, ch),
        cwlField >= kLongWriteLatencyField ? kWriteLatencyModeLong : kWriteLatencyModeShort);
  }
  // A separate pass, so every present channel has its base timings before any DIMM spacing is
  // adjusted.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (IsChannelPresent(&ctx->Outputs, ch)) AdjustDimmToDimmSpacing(ctx, ch);
  }
  // Comes last so that the saved copy is taken from the images as they stand after the spacing
  // step.
  SaveTurnaroundTimings(ctx);
}
