/*
 * Programs the memory controller and its DDR I/O with starting values derived from supply, clock,
 * memory type and processor. ConfigureMemoryController drives the file-local helpers in a fixed
 * order: latencies and clock, I/O mode and rank enables, lane and compensation settings, then
 * timings and decode. Results travel through the context: settings come from Inputs, chosen values
 * are recorded in Outputs, and register images are kept in the register shadow for later
 * read-modify-write. SetDdr4ByteDefaults changes lane images that ConfigureMemoryController
 * stores, so it must run after it.
 */
#include "memory/core/test_engine.h"
#include "memory/core/refresh_timing.h"
#include "memory/core/timing_registers.h"
#include "memory/training/training_registers.h"
#include "memory/training/vref_setters.h"
#include "memory/core/step_engine.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/ddr_io.h"
#include "memory/training/io_param.h"
#include "memory/training/power_model.h"
#include "memory/core/controller_config.h"

#include "frame/stages_not_built.h"
#include "memory/core/address_decode.h"
#include "memory/core/config_copy_fields.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_clock.h"
#include "memory/core/timing_calc.h"

namespace {

// ---- values written to the DDR I/O (its map: memory/training/data_lane_map.h) ----
constexpr UINT32 kDdrIoModeFinalKeep = 0xFFFFFF36;
constexpr UINT32 kDdrIoModeFinalSet = 0x00800316;

constexpr UINT16 kDefaultReceiveEnable = 64, kDefaultReadStrobe = 32, kDefaultWriteDq = 96,
                 kDefaultWriteDqs = 64;
constexpr UINT8 kDefaultWriteRankField = 63;
constexpr UINT32 kReadRankDefault =
    kDefaultReceiveEnable | kDefaultReadStrobe << 9 | kDefaultReadStrobe << 20;  // 0x02004040
// 96 sits in the low bits, 64 starts at bit 9 and 63 at bit 20: 0x60 + 0x8000 + 0x03F00000 =
// 0x03F08060.
constexpr UINT32 kWriteRankDefault =
    kDefaultWriteDq | kDefaultWriteDqs << 9 | static_cast<UINT32>(kDefaultWriteRankField) << 20;
// SetRankDefaults writes these packed words to the registers and the separate field values to the
// output records. A changed default therefore has to fail here until the expected words are
// updated too.
static_assert(kReadRankDefault == 0x02004040 && kWriteRankDefault == 0x03F08060);
constexpr UINT32 kBitDeskewCentred = 0x88888888;
constexpr UINT8 kAllRankRegisters = 0xFF;
constexpr UINT8 kWriteRankFieldSelect = 2;

// Channel control (0x80) image.
constexpr UINT32 kChannelControlLpddrKeep = 0x2FFFFFFF, kChannelControlLpddrSet = 0x90000000;
// Read FIFO (0x6C) image.
constexpr UINT32 kReadFifoBase = 0x0FDF8010;
// Lane control (0x70) image.
constexpr UINT32 kLaneControlBase = 0x3F000, kLaneControlBaseLpddr = 0x3F180;
// Comp registers.
constexpr UINT32 kCompControlCBase = 0x00860000;
constexpr UINT32 kCompVrefBase = 0x418140;
constexpr UINT32 kCompReferenceFixed = 0xE7C0;
constexpr UINT32 kCompReferenceMax = 127;
constexpr UINT32 kClockTrimFixed = 0x51C;
constexpr UINT32 kMcVrefGeneratorAll = AllChannelLaneRegAddr(kMcVrefGenerator);  // 0x3684
constexpr UINT32 kVrefGeneratorBase = 0x03E00000;
constexpr UINT32 kMcLaneLatencyAll = AllChannelLaneRegAddr(kLaneLatencyControl);  // 0x3664
constexpr UINT32 kLaneLatencyDefault = 0x80000000;
constexpr UINT32 kCommandVrefDefault = 0x02000000;
constexpr UINT32 kCompControlInitial = 0x15;  // MC 0x5F08, comp loop set-up
// ---- command and clock blocks (+0x100*ch) ----
constexpr UINT32 kCommandControlFixed = 0x10;
constexpr UINT32 kCommandControlLpddr = 0x20000000;
constexpr UINT32 kCommandControlSlowFamily = 7;
constexpr UINT32 kGroupDelaysDefault = 0x08102040;  // four 7-bit fields of 64
constexpr UINT32 kClockFineTrimClassB = 0x7700;
constexpr UINT8 kDefaultGroupDelay = 64;
constexpr INT32 kDefaultCommandDelay = 64, kDefaultCommandDelayLpddr = 96;
// ---- ODT matrix ----
constexpr UINT32 kOdtMatrixTwoDimms = 0x11441144;
constexpr UINT32 kOdtMatrixDimm0TwoRanks = 0x21u << 16, kOdtMatrixDimm1TwoRanks = 0x84u << 24;
// ---- power-down mode ----
constexpr UINT32 kPowerDownIdleClassA = 64, kPowerDownIdleDefault = 128;
// ---- supply-dependent trims ----
constexpr UINT32 kHighVddAboveMv = 1350;
constexpr UINT32 kSupplyOffsetMv = 950;
// I/O-reset toggles some early steppings need after configuration.
constexpr UINT32 kIoResetToggleCount = 254;

// CompType and IoParam identifiers of the compensation services.
enum : UINT8 {
  CompDqSlew = 5,
  CompCommandSlew = 6,
  CompControlSlew = 7,
  CompClockSlew = 8,
};
// Compensation targets use types 0 to 4, which also index CompTargetOhms. The slew types above
// start at 5, so the two sets of identifiers do not overlap.
constexpr UINT8 kCompTargetTypes = 5;
constexpr UINT8 kIoParamDqOdtUpDown = 4;
constexpr UINT8 kIoParamDramDriveStrength = 17;

struct TrimWrite {
  UINT32 reg;
  UINT32 value;  // kTrimBoost: the policy's boost value
};
// A marker, not a register value: ProgramTrims replaces it with the boost value, which is 0 when
// the policy bit is clear.
constexpr UINT32 kTrimBoost = 0xFFFFFFFF;
constexpr UINT32 kTrimBoostValue = 0x10000;
constexpr TrimWrite kTrimsSingleEnded[] = {
    {0x0D8C, 0xC0}, {0x0C8C, 0xC0}, {0x058C, 0x80},       {0x048C, 0x80},
    {0x078C, 0x80}, {0x068C, 0x80}, {0x038C, kTrimBoost}, {0x088C, kTrimBoost},
};
constexpr TrimWrite kTrimsModeB[] = {
    {0x0D8C, 0xC0}, {0x058C, 0xC0}, {0x098C, 0x80},       {0x018C, 0x80},
    {0x0B8C, 0x80}, {0x038C, 0x80}, {0x0A8C, kTrimBoost}, {0x048C, kTrimBoost},
};

UINT32 LaneRegister(UINT32 channel, UINT32 byte, UINT32 reg) {
  return DataLaneRegAddr(static_cast<UINT8>(channel), static_cast<UINT16>(byte), reg);
}

bool ChannelPresent(const MemoryInitContext* ctx, UINT32 ch) {
  return ctx->Outputs.Controller.Channels[ch].Status == StatusPresent;
}

// The profile number is reduced modulo the profile count, so the index stays inside the voltage
// array even for an out-of-range profile.
UINT32 DramSupplyMv(const MemoryInitContext* ctx) {
  return ctx->Outputs.ProfileVoltageMv[ctx->Inputs.Config.Profile % kMemoryProfileCount];
}

// Depends on the processor signature alone and is separate from the ProcessorClassA input. A
// signature that is not listed has number 0 and so is not class B.
bool IsClassB(const MemoryInitContext* ctx) {
  const UINT32 n = ListedProcessorNumber(ctx->Inputs.ProcessorId);
  return n == 2 || n == 4;
}

UINT32 Min(UINT32 a, UINT32 b) {
  return a < b ? a : b;
}

// Quotient limited to `cap`; a divisor of zero or below (supplies outside the range
// the formula is made for) gives the cap, the limit of the quotient as the divisor
// falls to zero.
UINT32 CappedQuotient(UINT32 dividend, INT32 divisor, UINT32 cap) {
  if (divisor <= 0) return cap;
  return Min(dividend / static_cast<UINT32>(divisor), cap);
}

// Returns a reference into the output record, so an assignment through it changes the timings that
// later steps program.
TimingSet& ProfileTimings(MemoryInitContext* ctx, UINT32 ch) {
  return ctx->Outputs.Controller.Channels[ch]
      .Timings[ctx->Inputs.Config.Profile % kMemoryProfileCount];
}

// Two DIMMs on a channel tolerate at most four clocks between CAS and CAS-write
// latency.
void CapWriteLatency(MemoryInitContext* ctx, UINT8 cl[kChannelCount]) {
  // Fills cl for the present channels only; the caller's zero stays for an absent one. Calling it
  // again is harmless, since a write latency already within the limit is left alone.
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    TimingSet& t = ProfileTimings(ctx, ch);
    const UINT16 casLatency = t.CL, writeLatency = t.CWL;
    // With CL 16 and CWL 11 the gap is 5, so CWL is raised to 12. With CWL 12 or more nothing
    // changes. CL itself is not touched.
    if (ctx->Outputs.Controller.Channels[ch].DimmCount == 2 && casLatency > writeLatency + 4) {
      t.CWL = static_cast<UINT16>(casLatency - 4);
    }
    cl[ch] = static_cast<UINT8>(casLatency);
  }
}

// Builds both presence masks from zero while it writes the enables. RanksPresentMask is the union
// over the present channels, and SetRankDefaults relies on it, so this has to run first.
void ProgramRankEnables(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  const bool lp = out.MemoryType == Lpddr3;
  const UINT8 rankMap = ConfigByte(ctx, kConfigLpddrRankMap);
  out.ChannelsPresentMask = 0;
  out.RanksPresentMask = 0;
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    ChannelOutputRecord& rec = out.Controller.Channels[ch];
    const UINT32 block = kCommandBlockStride * ch;
    const UINT8 ranks = rec.RankPresentMask;
    WriteMcReg8(ctx, kMcRankIoControl + kMcChannelStride * ch, ranks);
    // An absent channel gets explicit zeros in its clock, control and command enables, so no
    // earlier setting stays active there, and it adds nothing to the presence masks.
    if (!ChannelPresent(ctx, ch)) {
      WriteMcReg32(ctx, kMcClockRankEnable + block, 0);
      WriteMcReg32(ctx, kMcControlRankEnable + block, 0);
      WriteMcReg32(ctx, kMcCommandRankEnable + block, 0);
      continue;
    }
    out.ChannelsPresentMask |= static_cast<UINT8>(1u << ch);
    out.RanksPresentMask |= ranks;
    UINT32 clocks = ranks & kRankNibble;
    if (PolicyFlags(ctx) & kPolicyNoRank1Clock) clocks &= ~kClockRank1;
    UINT32 enables = ranks & kRankNibble;
    if (lp) {
      // LPDDR3 builds its clock enables afresh from the lane-group map, so the rank 1 clock policy
      // applied above has no effect for this memory type.
      clocks = 0;
      for (UINT32 i = 0; i < 2; ++i) {
        if (ctx->Inputs.Controller.Channels[ch].LaneGroupMap[i] != 0) clocks |= 1u << i;
      }
      // Channel 0 uses the low nibble of the map byte and channel 1 the high one. Bit m of the
      // nibble names the rank, 0 or 1, that decides enable m. With nibble 1010 binary and only
      // rank 0 present, enables 0 and 2 are set, giving 0101.
      const UINT32 nibble = (rankMap >> (4 * ch)) & kRankNibble;
      enables = 0;
      for (UINT32 m = 0; m < 4; ++m) {
        if (ranks & (1u << ((nibble >> m) & 1u))) enables |= 1u << m;
      }
      if (FeatureFlags(ctx) & kFeatureForceRankEnable1) enables |= kClockRank1;
    }
    WriteMcReg32(ctx, kMcClockRankEnable + block, clocks);
    WriteMcReg32(ctx, kMcControlRankEnable + block, ranks & kRankNibble);
    WriteMcReg32(ctx, kMcCommandRankEnable + block, enables);
    rec.RankEnableBits = static_cast<UINT8>(enables & kRankNibble);
  }
}

// The register addresses carry no channel, so one write per rank serves both channels. A rank is
// therefore set up if either channel has it, and the records of both channels are filled to match,
// even where a channel lacks that rank.
void SetRankDefaults(MemoryInitContext* ctx) {
  for (UINT32 r = 0; r < kRanksPerChannel; ++r) {
    if ((ctx->Outputs.RanksPresentMask & (1u << r)) == 0) continue;
    WriteMcReg32(ctx, kDataLaneAllChannelBase + kLaneRxRank + 4 * r, kReadRankDefault);
    WriteMcReg32(ctx, kDataLaneAllChannelBase + kLaneRxBitDeskew + 4 * r, kBitDeskewCentred);
    WriteMcReg32(ctx, kDataLaneAllChannelBase + kLaneTxRank + 4 * r, kWriteRankDefault);
    WriteMcReg32(ctx, kDataLaneAllChannelBase + kLaneTxBitDeskew + 4 * r, kBitDeskewCentred);
    for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
      ChannelOutputRecord& rec = ctx->Outputs.Controller.Channels[ch];
      for (UINT32 b = 0; b < kByteLaneCount; ++b) {
        rec.ReceiveEnableDelay[r][b] = kDefaultReceiveEnable;
        rec.ReadStrobeDelayA[r][b] = kDefaultReadStrobe;
        rec.ReadStrobeDelayB[r][b] = kDefaultReadStrobe;
        rec.ReadRankField[r][b] = 0;
        rec.WriteDqDelay[r][b] = kDefaultWriteDq;
        rec.WriteDqsDelay[r][b] = kDefaultWriteDqs;
        rec.WriteRankField[r][b] = kDefaultWriteRankField;
      }
    }
  }
}

// The faster the data rate, the smaller the delay. Each limit belongs to the faster step: 1600
// gives 10, while 1599 gives 13.
UINT32 ReadFifoDelay(UINT32 dataRate) {
  if (dataRate >= 1867) return 8;
  if (dataRate >= 1600) return 10;
  if (dataRate >= 1333) return 13;
  return 15;
}

// Takes part of its value from the comp control C image in the shadow, so that image must be set
// before the call. The finished lane values are kept in ByteIoImagesB, from which
// SetDdr4ByteDefaults later starts.
void ProgramLaneControls(MemoryInitContext* ctx, const UINT8 cl[kChannelCount], UINT32 v80,
                         UINT32 v6c) {
  MemoryOutputs& out = ctx->Outputs;
  RegisterShadow& shadow = *ctx->RegisterShadowPtr;
  const UINT32 compC = shadow.CompControlCImage;
  UINT32 base = out.MemoryType == Lpddr3 ? kLaneControlBaseLpddr : kLaneControlBase;
  base |= (compC & 3u) << kLaneControlCompShift;
  if (compC & kCompControlCClassA) base |= kLaneControlCompBit1;
  // Three bits of the comp image starting at bit 17 are carried over. The base image 0x00860000 on
  // its own would give 3 here.
  base |= ((compC >> 17) & 7u) << kLaneControlEqShift;
  if (ctx->Inputs.ByteLaneOption) base |= kLaneControlLaneOption;
  if (out.MemoryType == Ddr4) base |= kLaneControlDdr4;
  if (out.DataRate < 1600) base |= kLaneControlLowRate;
  const INT32 lanes = out.ByteLaneCount;
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    // A class A processor has the lanes of an absent channel programmed as well; other processors
    // skip them.
    if (!ChannelPresent(ctx, ch) && !ctx->Inputs.ProcessorClassA) continue;
    ChannelOutputRecord& rec = out.Controller.Channels[ch];
    ShadowChannelBlock& block = shadow.ChannelBlocks[ch];
    // The caller has already broadcast v80 and v6c to the hardware, so only their shadow copies
    // are stored here. Lane control is written lane by lane because its FIFO field differs between
    // lanes.
    block.ChannelControlImage = v80;
    // 2 CL - 6 as a byte: an absent channel (CL 0) spreads with 250.
    const INT32 spread = static_cast<UINT8>(2 * cl[ch] - 6);
    // The limit by kByteLaneCount protects the record arrays. With a lane count of 0 the body does
    // not run, so the division by lanes below cannot meet a zero.
    for (INT32 b = 0; b < lanes && b < static_cast<INT32>(kByteLaneCount); ++b) {
      rec.ByteOffsetImage[b] = 0;
      rec.CompOffsetImage[b] = 0;
      block.ByteIoImagesA[b] = v6c;
      const UINT32 fifo =
          static_cast<UINT32>(ByteFactor[b] * spread / lanes) & kLaneControlFifoMask;
      // The spread is shared out by each lane's factor. With CL 16 the spread is 26, so a factor
      // of 4 over 8 lanes gives 4 * 26 / 8 = 13. The mask keeps a large result from spilling into
      // neighbouring fields.
      const UINT32 value = (base & ~kLaneControlFifoMask) | fifo;
      WriteMcReg32(ctx, LaneRegister(ch, b, kLaneControl), value);
      block.ByteIoImagesB[b] = value;
    }
  }
}

void ProgramCommandBlocks(MemoryInitContext* ctx, UINT32 highVdd) {
  MemoryOutputs& out = ctx->Outputs;
  const bool lp = out.MemoryType == Lpddr3;
  const bool classB = IsClassB(ctx);
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    ChannelOutputRecord& rec = out.Controller.Channels[ch];
    const UINT32 block = kCommandBlockStride * ch;
    UINT32 t = highVdd << kCommandControlHighVddShift | kCommandControlFixed;
    if (ctx->Inputs.FamilyIndex == 1 && out.DataRate <= 1333) t |= kCommandControlSlowFamily;
    if (lp) t |= kCommandControlLpddr;
    WriteMcReg32(ctx, kMcClockControl + block, t);
    // The command and control values derive from the clock value, so the supply, family and LPDDR3
    // choices carry over wherever the masks let them through. From a clock value of 0x10 come
    // 0x1A010 for command A, 0x13A010 for command B and 0x120010 for control.
    const UINT32 command = (t & 0x7FFE1FBF) | 0x1A000;
    WriteMcReg32(ctx, kMcCommandControlA + block, command);
    WriteMcReg32(ctx, kMcCommandControlB + block, (command & 0xFFF3FFFF) | 0x120000);
    WriteMcReg32(ctx, kMcControlControl + block, (t & 0x7FE1FFBF) | 0x120000);
    const INT32 delay = lp ? kDefaultCommandDelayLpddr : kDefaultCommandDelay;
    // Two 7-bit fields hold the same delay: 64 gives 0x2040, and the LPDDR3 value 96 gives 0x3060.
    // The records below must hold the same numbers as the registers.
    const UINT32 delays = static_cast<UINT32>(delay) | static_cast<UINT32>(delay) << 7;
    WriteMcReg32(ctx, kMcCommandDelayA + block, delays);
    WriteMcReg32(ctx, kMcCommandDelayB + block, delays);
    for (UINT32 i = 0; i < 6; ++i) rec.CommandDelays[i] = delay;
    WriteMcReg32(ctx, kMcControlDelays + block, kGroupDelaysDefault);
    WriteMcReg32(ctx, kMcClockRankDelays + block, kGroupDelaysDefault);
    for (UINT32 i = 0; i < kRanksPerChannel; ++i) {
      rec.ClockGroupDelay[i] = kDefaultGroupDelay;
      rec.ControlGroupDelay[0][i] = kDefaultGroupDelay;
      rec.ControlGroupDelay[1][i] = kDefaultGroupDelay;
    }
    WriteMcReg32(ctx, kMcCommandOffsetA + block, 0);
    WriteMcReg32(ctx, kMcCommandOffsetB + block, 0);
    WriteMcReg32(ctx, kMcClockFineTrim + block, classB ? kClockFineTrimClassB : 0);
  }
}

void ProgramSlewAndCompTargets(MemoryInitContext* ctx) {
  const bool lp = ctx->Outputs.MemoryType == Lpddr3;
  bool twoClockCommands = false;
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    if (ChannelPresent(ctx, ch) && ProfileTimings(ctx, ch).CommandRate == 2) {
      // One present channel with a command rate of 2 is enough, because the slew target set from
      // this flag is shared by both channels.
      twoClockCommands = true;
    }
  }
  SetSlewRateComp(ctx, CompDqSlew, 59);
  // LPDDR3 takes its own target whatever the command rate; for the other types a command rate of 2
  // selects 89 instead of 53.
  SetSlewRateComp(ctx, CompCommandSlew, lp ? 63 : (twoClockCommands ? 89 : 53));
  SetSlewRateComp(ctx, CompControlSlew, 53);
  SetSlewRateComp(ctx, CompClockSlew, 53);
  for (UINT8 type = 0; type < kCompTargetTypes; ++type) {
    SetCompTargetFromOhms(ctx, type, ctx->Inputs.CompTargetOhms[type]);
  }
}

void ProgramTrims(MemoryInitContext* ctx) {
  const UINT32 boost = (PolicyFlags(ctx) & kPolicyTrimBoost) ? kTrimBoostValue : 0;
  const bool modeB = (FeatureFlags(ctx) & kFeatureIoModeB) != 0;
  // Both tables must keep the same number of entries. With different lengths the conditional would
  // yield a pointer instead of an array, and this loop would no longer compile.
  for (const TrimWrite& w : modeB ? kTrimsModeB : kTrimsSingleEnded) {
    WriteMcReg32(ctx, w.reg, w.value == kTrimBoost ? boost : w.value);
  }
  WriteMcReg32(ctx, kMcTrimBoost, boost);
}

// Matches exact millivolt values: 1200 gives 7 for DDR4 and 3 for other types, 1350 gives 1, and
// anything else, such as 1250, gives 0.
UINT32 SupplySelect(UINT32 vdd, UINT32 type) {
  if (vdd == 1200) return type == Ddr4 ? 7 : 3;
  if (vdd == 1350) return 1;
  return 0;
}

void RunIoResetToggles(MemoryInitContext* ctx, UINT32 v80) {
  const UINT32 n = ListedProcessorNumber(ctx->Inputs.ProcessorId);
  const UINT32 stepping = ctx->Inputs.SteppingCode;
  // Applies to steppings 0 and 1 of processor number 1 and to stepping 0 of number 2. All others,
  // including unlisted processors, leave here without a register write.
  if (!((n == 1 && stepping <= 1) || (n == 2 && stepping == 0))) return;
  const UINT32 channelControl = kDataLaneAllChannelBase + kLaneTrainingControl;
  // Each pass pulses reset bit A, then bit B, then resets the DDR I/O. Building every write from
  // v80 keeps the supply and LPDDR3 bits of channel control in place, and the last write of a pass
  // leaves both reset bits clear.
  for (UINT32 i = 0; i < kIoResetToggleCount; ++i) {
    WriteMcReg32(ctx, channelControl, v80 | kChannelControlResetA);
    WriteMcReg32(ctx, channelControl, v80 & ~kChannelControlResetA);
    WriteMcReg32(ctx, channelControl, v80 | kChannelControlResetB);
    WriteMcReg32(ctx, channelControl, v80 & ~(kChannelControlResetA | kChannelControlResetB));
    ResetDdrIo(ctx);
  }
}

}  // namespace

// Reads through the PCI index and data ports for bus 0, device 0, function 0. The index write
// selects what the data port returns, so no other configuration access may come between the two.
UINT32 ReadHostBridgeConfig(MemoryInitContext* ctx, UINT32 reg) {
  PlatformCallbackTable& cb = Callbacks(ctx);
  cb.IoWrite32(ctx->Inputs.Config.PciIndexPort, cb.GetPciCfgAddress(0, 0, 0, reg));
  return cb.IoRead32(ctx->Inputs.Config.PciDataPort);
}

// Tries all 64 pairs of table entries and returns the pair whose sum lies nearest to the value,
// with i in bits 3 to 5 and j in bits 0 to 2. On a tie the first pair found stays. If no sum comes
// within 999 of the value, the result is 0.
UINT8 SplitTrimValue(INT16 value) {
  UINT16 best = 1000;
  UINT8 index = 0;
  for (UINT8 i = 0; i < 8; ++i) {
    for (UINT8 j = 0; j < 8; ++j) {
      const INT16 diff = static_cast<INT16>(value - TrimTable[j] - TrimTable[i]);
      const UINT16 distance = static_cast<UINT16>(diff < 0 ? -diff : diff);
      if (distance < best) {
        best = distance;
        index = static_cast<UINT8>(8 * i + j);
      }
    }
  }
  return index;
}

void ProgramOdtMatrix(MemoryInitContext* ctx) {
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    const ChannelOutputRecord& rec = ctx->Outputs.Controller.Channels[ch];
    UINT32 value = 0;
    if (rec.DimmCount == 2) {
      value = kOdtMatrixTwoDimms;
    } else {
      // A single-rank DIMM adds nothing. A lone dual-rank module gives 0x00210000 in the first
      // slot or 0x84000000 in the second.
      if (rec.Dimms[0].Ranks == 2) value |= kOdtMatrixDimm0TwoRanks;
      if (rec.Dimms[1].Ranks == 2) value |= kOdtMatrixDimm1TwoRanks;
    }
    WriteMcReg32(ctx, kMcOdtMatrix + kMcChannelStride * ch, value);
    // Only adds a bit and keeps the rest of the scheduler register, so it belongs after
    // ConfigureScheduler.
    AndThenOrMcReg32(ctx, kMcChannelScheduler + kMcChannelStride * ch, ~0u,
                     kChannelSchedulerOdtMatrix);
  }
}

void ProgramPowerDownMode(MemoryInitContext* ctx) {
  const bool classA = ctx->Inputs.ProcessorClassA != 0;
  UINT32 value = ConfigByte(ctx, kConfigPowerDownIdle);
  // An idle setting of 0 means the default, 64 for class A and 128 otherwise. With mode 0xFF, a
  // class A processor and DDR4, the register gets 0x40 | 0x2000 | 0x4000 = 0x6040, the same mode
  // bits as mode 6.
  if (value == 0) value = classA ? kPowerDownIdleClassA : kPowerDownIdleDefault;
  switch (ConfigByte(ctx, kConfigPowerDownMode)) {
    case 1:
      value |= 0x1000;
      break;
    case 6:
      value |= 0x6000;
      break;
    case 0xFF:
      value |= 0x2000;
      if (classA && ctx->Outputs.MemoryType != Lpddr3) value |= 0x4000;
      break;
    default:
      break;
  }
  WriteMcReg32(ctx, kMcPowerDown, value);
}

// Works out two drive ratios from the supplies, the half clock and the average DRAM drive
// strength, then puts them into the comp control C image. It divides by HalfClockPs, which the
// caller must have set to a nonzero value.
StepStatus ProgramCompRatiosFromImpedance(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  const UINT32 vdd = DramSupplyMv(ctx);
  const UINT32 vio = ctx->Inputs.IoSupplyMv;
  const UINT32 rodt = GetHostImpedanceOhms(ctx, 0, 0, 0, kIoParamDqOdtUpDown, 0, 0, 0, 0, 0);
  UINT32 sum = 0, count = 0;
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    // Steps by two to sample the first rank of each DIMM; the second rank adds nothing to the
    // average.
    for (UINT8 r = 0; r < kRanksPerChannel; r += 2) {
      if ((out.Controller.Channels[ch].RankPresentMask & (1u << r)) == 0) continue;
      sum +=
          GetDramTerminationOhms(ctx, static_cast<UINT8>(ch), r, kIoParamDramDriveStrength, 1, 0);
      ++count;
    }
  }
  UINT32 rdrv = sum / (count == 0 ? 1 : count);
  // The sum of the two resistances is a divisor below, so it must not be zero. The average just
  // above guards its own division in the same way when no rank was counted.
  if (rodt == 0 && rdrv == 0) rdrv = 1;
  // The first quotient is taken before multiplying by 1000, because the full product would not fit
  // in 32 bits. At 1200 mV, a half clock of 468 ps, and 50 and 34 ohms, this is 397000 + 457142 =
  // 854142, and the shift below leaves 26691.
  UINT32 s = (vdd * 29800 / (static_cast<UINT32>(out.HalfClockPs) * 192)) * 1000 +
             vdd * 64000 / (2 * (rodt + rdrv));
  s >>= 5;
  // A platform without a command drive target still gets a finite ratio.
  UINT32 rcmd = out.MemoryType == Lpddr3 ? 160 : 5u * ctx->Inputs.CompTargetOhms[2];
  if (rcmd == 0) rcmd = 1;
  UINT32 up = (vio - vdd / 2) * 1000 / rcmd;
  UINT32 low = (vdd / 2) * 1000 / (2 * rcmd);
  if (up == 0) up = 1;
  if (low == 0) low = 1;
  RegisterShadow& shadow = *ctx->RegisterShadowPtr;
  UINT32 image = shadow.CompControlCImage & ~(kCompControlCRatioLMask | kCompControlCRatioUMask);
  // Continuing with 950 mV I/O supply and rcmd 100, low is 3000 and up is 3500. The lower ratio is
  // 2 * 8 = 16, cut to 15, and the upper one is 2 * 7 = 14.
  image |= Min(2 * (s / low), 15) << kCompControlCRatioLShift;
  image |= Min(2 * (s / up), 31) << kCompControlCRatioUShift;
  shadow.CompControlCImage = image;
  WriteMcReg32(ctx, kMcCompControlC, image);
  return TriggerCompUpdate(ctx);
}

StepStatus ConfigureMemoryController(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  MemoryInputs& in = ctx->Inputs;
  RegisterShadow& shadow = *ctx->RegisterShadowPtr;

  // 1-2. Host-bridge identity; the write-latency cap; the CAS latencies of the
  // present channels (0 for an absent one).
  UINT8 cl[kChannelCount] = {0, 0};
  // In PCI configuration space the device ID is the upper half of the first doubleword, and the
  // revision is the lowest byte at offset 8.
  out.Controller.HostBridgeDeviceId = static_cast<UINT16>(ReadHostBridgeConfig(ctx, 0x00) >> 16);
  out.Controller.HostBridgeRevision = static_cast<UINT8>(ReadHostBridgeConfig(ctx, 0x08) & 0xFF);
  CapWriteLatency(ctx, cl);

  // 3-4. Clock. On a full boot the timings were worked out for the selected rate's
  // ratio; when another ratio runs (a user ratio, or a slower ratio the controller
  // fell back to), they are worked out again for the clock that runs. Without a
  // selected rate there are no worked-out timings to follow the clock.
  if (!IsStepSkipped(ctx, kSwitchClockChange)) {
    const UINT32 refHz = in.Config.ReferenceClockHz;
    const UINT32 plannedFs =
        RatioToClockPeriodFs(ctx, RatioForSelectedRate(ctx), out.RefClockType, refHz);
    const StepStatus status = SetMemoryClockRatio(ctx);
    // A failed clock change ends the step before any of the DDR I/O writes below.
    if (status != StepSuccess) return status;
    const UINT32 runningFs =
        RatioToClockPeriodFs(ctx, out.RequestedClockRatio, out.RefClockType, refHz);
    // Other boot paths keep the timings they have. A planned period of 0 stands for no selected
    // rate, which leaves nothing to compare against.
    if (in.BootPath == FullBoot && plannedFs != 0 && runningFs != plannedFs) {
      if (!RecalculateTimingsForClock(ctx, runningFs)) return StepClockRatioUnusable;
      // The recalculation replaces the timings, so the cap has to be applied again and cl refilled
      // before the lane controls use it.
      CapWriteLatency(ctx, cl);
    }
  }
  // Femtoseconds divided by 2000 give half a clock in picoseconds, rounded down: 937500 fs becomes
  // 468. It is taken after the clock step so that it follows the clock that runs.
  out.HalfClockPs = static_cast<UINT16>(out.TckFs / 2000);

  // The supply and clock formulas below divide by the DRAM supply and the half
  // clock: without them nothing of the DDR I/O can be set up.
  const UINT32 vdd = DramSupplyMv(ctx);
  if (vdd == 0 || out.HalfClockPs == 0) return StepFailed;
  const UINT32 vio = in.IoSupplyMv;
  const UINT32 highVdd = vdd > kHighVddAboveMv ? 1 : 0;
  const bool lp = out.MemoryType == Lpddr3;
  const bool d4 = out.MemoryType == Ddr4;
  const bool classA = in.ProcessorClassA != 0;
  const UINT32 features = FeatureFlags(ctx);

  // 5. DDR I/O mode.
  UINT32 ioMode = 0;
  if ((features & kFeatureIoModeB) == 0) ioMode |= kDdrIoModeSingleEnded;
  if (features & kFeatureLaneControl) ioMode |= kDdrIoModeLaneControl;
  if (lp) {
    ioMode |= static_cast<UINT32>(ConfigByte(ctx, kConfigLpddrRankMap)) << kDdrIoModeLpddrByteShift;
    ioMode |= kDdrIoModeLpddr;
  }
  if (d4) ioMode |= kDdrIoModeDdr4;
  WriteMcReg32(ctx, kMcDdrIoMode, ioMode);
  WriteMcReg32(ctx, kMcModeControlB, 0);

  // 6-7. Rank enables and per-rank delay defaults.
  ProgramRankEnables(ctx);
  // Needs the RanksPresentMask that ProgramRankEnables has just built; with an empty mask it would
  // set no defaults at all.
  SetRankDefaults(ctx);

  // 8-9. Reference voltage, per-bit deskew and offsets.
  if (d4) SetHostReadVrefFromTermination(ctx, 1, 0);
  WriteMcReg32(ctx, kDataLaneAllChannelBase + kLaneDeskewControl, 0);
  WritePerBitRegisterBroadcast(ctx, kAllRankRegisters, kBitDeskewCentred);
  WriteMcReg32(ctx, kDataLaneAllChannelBase + kLaneParamOffsets, 0);
  WriteMcReg32(ctx, kDataLaneAllChannelBase + kLaneCompOffsets, 0);

  // 10. Comp control C.
  shadow.CompControlCImage = kCompControlCBase | (classA ? kCompControlCClassA : 0) |
                             (d4 && !classA ? kCompControlCDdr4 : 0);
  // The image must be complete here because ProgramLaneControls copies fields of it into every
  // lane it programs.
  WriteMcReg32(ctx, kMcCompControlC, shadow.CompControlCImage);

  // 11-13. Channel control, read FIFO and per-lane control.
  UINT32 v80 = highVdd << kChannelControlHighVddShift;
  if (lp) v80 = (v80 & kChannelControlLpddrKeep) | kChannelControlLpddrSet;
  WriteMcReg32(ctx, kDataLaneAllChannelBase + kLaneTrainingControl, v80);
  UINT32 v6c = kReadFifoBase | ReadFifoDelay(out.DataRate) << kReadFifoDelayShift;
  if (lp) {
    v6c = (v6c & ~kReadFifoLpddrMask) |
          (static_cast<UINT32>(ConfigByte(ctx, kConfigLpddrLaneControl)) & 7u)
              << kReadFifoLpddrShift;
  }
  WriteMcReg32(ctx, kDataLaneAllChannelBase + kLaneReadFifo, v6c);
  ProgramLaneControls(ctx, cl, v80, v6c);

  // 14-16. Supply-dependent comp reference, clock trim and reference generator.
  const INT32 vddSigned = static_cast<INT32>(vdd);
  const INT32 offset = vddSigned - static_cast<INT32>(kSupplyOffsetMv);
  const UINT32 round = (vdd / 2 + 4608) / vdd;
  // At 1200 mV the offset is 250, so 250 * 192 / 1200 - 20 = 20, and round is 5208 / 1200 = 4. The
  // arithmetic is signed because a low supply makes the result negative; the mask then keeps 16
  // bits of it.
  const UINT32 q = ((static_cast<UINT32>(offset * 192 / vddSigned - 20)) & 0xFFFF) + kCompVrefBase +
                   (round << kCompVrefRoundShift);
  WriteMcReg32(ctx, kMcCompVrefB, q);
  WriteMcReg32(ctx, kMcCompVrefA, q);
  // With 950 mV I/O and 1200 mV DRAM supply the quotient is 1187, so 187 goes to SplitTrimValue.
  // Its six-bit result fills bits 12 to 17, just below the supply quotient, which is 2880 / 1200 =
  // 2.
  const INT32 clockTrim = static_cast<INT32>(vio * 192000 / (vdd * 128)) - 1000;
  WriteMcReg32(ctx, kMcClockTrim,
               (2880 / vdd) << 18 |
                   static_cast<UINT32>(SplitTrimValue(static_cast<INT16>(clockTrim))) << 12 |
                   kClockTrimFixed);
  shadow.VrefGeneratorImage = highVdd << kVrefGeneratorHighVddShift | kVrefGeneratorBase;
  WriteMcReg32(ctx, kMcVrefGeneratorAll, shadow.VrefGeneratorImage);

  // 17-19. Command and clock blocks; comp loop set-up; comp control B image.
  ProgramCommandBlocks(ctx, highVdd);
  WriteMcReg32(ctx, kMcCompControl, kCompControlInitial);
  // 0xC shifted by 25 sets bits 27 and 28, the two that class B clears again, and a high supply
  // adds bit 25. At 1200 mV without class B the image is 0x1C000000.
  UINT32 compB = (highVdd | 0xC) << 25;
  if (IsClassB(ctx)) compB &= ~(3u << 27);
  if (vdd <= 1200) compB |= 1u << 26;
  shadow.CompControlBImage = compB;

  // 20-22. Slew and impedance targets; comp reference.
  ProgramSlewAndCompTargets(ctx);
  const UINT32 w = static_cast<UINT32>(in.CompReferenceOhms[2]) * (50000u / out.HalfClockPs);
  // For a reference of 100 ohms and a half clock of 468 ps, w is 100 * 106 = 10600. With 950 and
  // 1200 mV supplies, a is 10600 / 700 = 15 and b is 10600 / 250 = 42.
  const UINT32 a = CappedQuotient(w, static_cast<INT32>(vio) - offset, kCompReferenceMax);
  const UINT32 b = CappedQuotient(w, offset, kCompReferenceMax);
  // The cap of 127 makes a and b fit their seven-bit places at bits 24 and 17. The fixed part has
  // its low six bits clear, which leaves room for those of q.
  WriteMcReg32(ctx, kMcCompReference, a << 24 | b << 17 | kCompReferenceFixed | (q & 0x3F));

  // 23-25. Final I/O mode, comp divider, lane latency and command reference defaults.
  const UINT32 mode = (ReadMcReg32(ctx, kMcDdrIoMode) & kDdrIoModeFinalKeep) | kDdrIoModeFinalSet;
  WriteMcReg32(ctx, kMcDdrIoMode, mode);
  shadow.DdrIoModeImage = mode;
  WriteMcReg32(ctx, kMcDdrIoControlA, 0);
  WriteMcReg32(ctx, kMcDdrIoControlB, 0);
  AndThenOrMcReg32(ctx, kMcCompDivider, ~kCompDividerMask, (d4 || lp ? 6u : 3u) << 24);
  WriteMcReg32(ctx, kMcLaneLatencyAll, kLaneLatencyDefault);
  WriteMcReg32(ctx, kMcCommandVrefB, kCommandVrefDefault);
  WriteMcReg32(ctx, kMcCommandVrefC, kCommandVrefDefault);
  WriteMcReg32(ctx, kMcCommandVrefA, kCommandVrefDefault);

  // 26-28.
  if (classA) ProgramCompRatiosFromImpedance(ctx);
  ProgramTrims(ctx);
  WriteMcReg32(ctx, kMcSupplySelect, SupplySelect(vdd, out.MemoryType));

  // 29-30. Timings, refresh, scheduler and decode; ODT matrix; comp update.
  ProgramChannelTimings(ctx);
  ProgramRefreshTimings(ctx);
  ConfigureScheduler(ctx);
  ProgramChannelDecode(ctx);
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    if (ChannelPresent(ctx, ch)) ProgramDimmDecode(ctx, ch);
  }
  if (d4) ProgramOdtMatrix(ctx);
  TriggerCompUpdate(ctx);

  // 31.
  RunIoResetToggles(ctx, v80);
  return StepSuccess;
}

StepStatus SetDdr4ByteDefaults(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  RegisterShadow& shadow = *ctx->RegisterShadowPtr;
  if (out.MemoryType == Ddr4) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!ChannelPresent(ctx, ch)) continue;
      ChannelOutputRecord& rec = out.Controller.Channels[ch];
      for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
        if ((rec.RankPresentMask & (1u << r)) == 0) continue;
        const UINT16 mr2 = rec.Dimms[r / 2].ModeRegisters[r % 2].MR2;
        // Ranks whose MR2 has no write termination set are left as they are. Ranks 0 and 1 belong
        // to the first DIMM, ranks 2 and 3 to the second.
        if ((mr2 & kDdr4Mr2RttWrMask) == 0) continue;
        for (UINT8 b = 0; b < kByteLaneCount; ++b) {
          rec.WriteRankField[r][b] = kDefaultWriteRankField;
          WriteTxRankRegisterAndUpdate(ctx, ch, r, b, kWriteRankFieldSelect,
                                       kDefaultWriteRankField);
          // Starts from the stored image so the lane's FIFO and compensation fields are kept. Two
          // qualifying ranks change the same lane image twice, with the same result.
          UINT32 image = shadow.ChannelBlocks[ch].ByteIoImagesB[b];
          if (ctx->Inputs.ProcessorClassA) {
            image &= ~kLaneControlDdr4Defaults;
          } else {
            image |= kLaneControlDdr4Defaults;
          }
          shadow.ChannelBlocks[ch].ByteIoImagesB[b] = image;
          WriteMcReg32(ctx, LaneRegister(ch, b, kLaneControl), image);
        }
      }
    }
  }
  // Runs for every memory type, not just DDR4.
  LoadTestPatterns(ctx);
  return StepSuccess;
}
