/*
 * Estimates read and write I/O power by feeding impedances and a slew delay, derived from the
 * register shadow and channel records, into fitted quadratic models. EstimateRankPower handles one
 * lane and adds to the caller's running estimate, so a rank's total comes from calling it for each
 * lane with the same structure. A PowerKey can replace single settings with swept values, which
 * lets a candidate be judged without programming it. ReportPowerSavings works across two calls:
 * the first stores a baseline and the second compares against it, with PowerBaselineTaken choosing
 * the destination.
 */
#include "memory/training/power_model.h"

#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/training/comp_regs.h"
#include "memory/training/dram_termination.h"
#include "memory/training/io_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/vref_setters.h"

namespace {

constexpr UINT16 kOff = 0xFFFF;  // termination off (high impedance)

// ---- host impedance: comp legs of weight 10, equalization segments of weight 46 ----
constexpr INT32 kLegWeight = 10, kSegmentWeight = 46;
constexpr INT32 kOdtLegs = 96, kOdtSegments = 5, kDriveLegs = 64;

// ---- the estimate ----
struct Clamp16 {
  // Both limits are inclusive.
  UINT16 low, high;
};
// These ranges also absorb the special results of the impedance functions: 0 is raised to the low
// limit and the high-impedance marker 0xFFFF is cut to the high one.
constexpr Clamp16 kDriverClamp{35, 65}, kSlewClamp{10, 100}, kEqualizationClamp{100, 700},
    kHostEffectiveClamp{100, 500}, kTerminationClamp{60, 500};
constexpr UINT16 kHostEffectiveOtherTypes = 1000;
constexpr UINT16 kModelInput5 = 1000, kModelInput6 = 200;
constexpr UINT32 kWriteWeight = 40, kReadWeight = 60;

UINT16 Clamped(UINT32 v, Clamp16 c) {
  return static_cast<UINT16>(v < c.low ? c.low : (v > c.high ? c.high : v));
}
UINT16 Saturate16(INT32 v) {
  return static_cast<UINT16>(v < 0 ? 0 : (v > 0xFFFF ? 0xFFFF : v));
}

// The first match in the list wins. On a miss *value keeps its old content, so it may be used only
// when the result is true. Params is not touched when Count is 0 and may then be null.
bool Swept(const PowerKey& key, UINT8 param, INT16* value) {
  for (UINT8 i = 0; i < key.Count; ++i) {
    if (key.Params[i] == param) {
      *value = key.Values[i];
      return true;
    }
  }
  return false;
}

// Each table falls back to the built-in one separately, so a platform structure may leave either
// pointer null.
const PowerModelRecord* WriteTable(const MemoryInitContext* ctx) {
  const auto* own = static_cast<const PowerModelTables*>(ctx->Inputs.PowerModelTables);
  return own != nullptr && own->Write != nullptr ? own->Write : WritePowerModelTable;
}
const PowerModelRecord* ReadTable(const MemoryInitContext* ctx) {
  const auto* own = static_cast<const PowerModelTables*>(ctx->Inputs.PowerModelTables);
  return own != nullptr && own->Read != nullptr ? own->Read : ReadPowerModelTable;
}

// The base term of the read side: the supply's share scaled by read equalization.
UINT32 BaseTerm(MemoryInitContext* ctx, UINT32 k) {
  const UINT32 vio = ctx->Inputs.IoSupplyMv;
  const bool ddr3 = ctx->Outputs.MemoryType == Ddr3;
  UINT32 c0 = 1525, c1 = 1105, reference = 8;
  // Tested before the memory type, so DDR3 with an I/O supply below 900 mV also takes this set and
  // keeps reference 8.
  if (vio < 900) {
    c0 = 1288, c1 = 900;
  } else if (ddr3) {
    c0 = 1800, c1 = 1180, reference = 7;
  }
  const UINT32 v = ctx->Outputs.ProfileVoltageMv[ctx->Inputs.Config.Profile & 3];
  const UINT32 factor = 125 * (k + 1), referenceFactor = 125 * (reference + 1);
  // The division by 1000 comes before the multiplication by 10, so the result moves in steps of
  // 10. With c0 1525, c1 1105, 1200 mV and 950 mV the sum is 28797: level 8 equals the reference
  // and gives 280, level 0 scales by 1/9 to 3199 and gives 30.
  return ((c0 * v / 100 + c1 * vio / 100) * factor / referenceFactor) / 1000 * 10;
}

}  // namespace

// Derives a calibrated impedance from the comp target, then scales it by the weight at the shared
// code over the weight the lane really drives. Returns 0 for an unsupported kind, an index out of
// range or a product that is not positive, and 0xFFFF for equalization that is off. A value passed
// with useValue replaces the lane offset, or the level in the equalization case.
UINT16 GetHostImpedanceOhms(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte,
                            UINT8 kind, UINT8 useValue, INT16 value, UINT8 useGivenComp,
                            INT8 compTarget, UINT8 compCode) {
  if (kind != DqOdtUpDown && kind != DqDriveUpDown && kind != TxRankEqualization) return 0;
  if (channel >= kChannelCount || rank >= kRanksPerChannel || byte >= kByteLaneCount) return 0;
  const RegisterShadow& shadow = *ctx->RegisterShadowPtr;
  const ChannelOutputRecord& rec = ctx->Outputs.Controller.Channels[channel];
  const bool classA = ctx->Inputs.ProcessorClassA != 0;
  const bool odt = kind == DqOdtUpDown;
  INT32 code = compCode, target = compTarget;
  // Code and target are replaced together or not at all; a caller that sweeps only the code has to
  // pass the current target itself.
  if (!useGivenComp) {
    code = ReadCompCode(ctx, kind, 0);
    target = odt ? kCompTargetDqOdt.GetSigned(shadow.CompControlAImage)
                 : kCompTargetDqDrive.GetSigned(shadow.CompControlAImage);
  }
  INT32 legs, reference, segments, enable, divisor, offset;
  const UINT8 rankField = rec.WriteRankField[rank][byte];
  if (odt) {
    legs = kOdtLegs, reference = ctx->Inputs.CompReferenceOhms[0], segments = kOdtSegments;
    // A set range-select bit removes the fixed segments from both weights, leaving the legs alone.
    enable = (shadow.CompControlAImage & kCompOdtRangeSelect) != 0 ? 0 : 1;
    divisor = classA ? 1 : 2;
    offset = useValue ? value : kOffOdtUp.GetSigned(rec.CompOffsetImage[byte]);
  } else {
    legs = kDriveLegs, reference = ctx->Inputs.CompReferenceOhms[1], enable = 1;
    divisor = classA ? 2 : 3;
    // Bits 4-5 of the rank field add to a minimum of 2 segments per divisor unit: field 1 with
    // divisor 2 gives 6 segments.
    segments = divisor * (static_cast<INT32>((rankField >> 4) & 3) + 2);
    offset = (useValue && kind == DqDriveUpDown) ? value
                                                 : kOffDriveUp.GetSigned(rec.CompOffsetImage[byte]);
  }
  const INT32 half = legs / 2;
  // Guards the division below, whose denominator is the same sum.
  if (target + half == 0) return 0;
  // Target 0 yields the reference itself. For the drive case, half is 32, so target 8 with a 100
  // ohm reference gives 100 * 24 / 40 = 60.
  const INT32 zc = reference * (half - target) / (half + target);
  const INT32 w0 = segments * enable * kSegmentWeight + code * kLegWeight;
  INT32 d;
  if (kind == TxRankEqualization) {
    INT32 level = useValue ? value : (rankField & 0xF);
    // Two thirds of the stored level, rounded up: 6 becomes 4 and 7 becomes 5. A swept level is
    // taken as given.
    if (!useValue && classA) level = ((rankField & 0xF) * 2 + 2) / 3;
    d = level * kSegmentWeight;
    if (d <= 0) return kOff;
  } else {
    // A lane offset below the shared code leaves no leg: count one.
    INT32 w1 = (code + offset) * kLegWeight + segments * enable * kSegmentWeight;
    if (w1 <= 0) w1 = 1;
    // Without a lane offset w1 equals w0 and the code cancels out: zc 100 with divisor 2 gives 50
    // ohms. A positive offset adds legs and lowers the result.
    d = w1 * divisor;
  }
  const INT32 product = zc * w0;
  // A target above half the legs makes zc negative; returning here keeps such a product out of the
  // unsigned conversion below.
  if (product <= 0) return 0;
  // Adding half of d rounds to the nearest ohm; d is positive on every path that gets here.
  const UINT32 ohms = (static_cast<UINT32>(product) + static_cast<UINT32>(d) / 2) / static_cast<UINT32>(d);
  return static_cast<UINT16>(ohms > 0xFFFF ? 0xFFFF : ohms);
}

// Sums the constant, a linear term on each raw input, and quadratic and cross terms on the
// deviations from the means, then scales down by 100000. With all six inputs at their means, the
// first built-in write record sums to 66350825 and returns 663.
INT32 EvaluatePowerModel(const PowerModelRecord* record, const UINT16* inputs, UINT32 n) {
  if (n > kPowerModelInputs) n = kPowerModelInputs;
  // 64-bit sums so that no coefficient set can overflow; the fits stay far inside 32 bits.
  INT64 s = record->Constant;
  for (UINT32 i = 0; i < n; ++i) {
    const PowerModelInput& in = record->Inputs[i];
    const INT64 u = inputs[i];
    const INT64 du = u - in.Mean;
    s += static_cast<INT64>(in.Linear) * u + static_cast<INT64>(in.Quadratic) * du * du;
    // Each pair's coefficient is stored in both inputs, so j stops below i to count it once.
    for (UINT32 j = 0; j < i; ++j) {
      s += static_cast<INT64>(in.Cross[j]) * (static_cast<INT64>(inputs[j]) - record->Inputs[j].Mean) * du;
    }
  }
  // Limits the sum before the narrowing cast, which would otherwise drop its high bits.
  if (s > 0x7FFFFFFF) s = 0x7FFFFFFF;
  if (s < -0x7FFFFFFF) s = -0x7FFFFFFF;
  return static_cast<INT32>(s) / 100000;
}

// Returns the exact record if there is one, else the last record whose rate, type and impedance
// are all no higher than requested, else the first record. DDR4 at 1600 with 60 ohms thus lands on
// the 1600, 0 ohm write record. The result depends on table order, and each cache pointer has to
// stay with one table.
const PowerModelRecord* FindPowerModelRecord(UINT32 key, const VOID** cache,
                                             const PowerModelRecord* table, UINT32 count) {
  if (*cache == nullptr) *cache = table;
  const auto* cached = static_cast<const PowerModelRecord*>(*cache);
  // Only an exact key hits the cache; a key served by a substitute record is searched again each
  // time.
  if (cached->Key == key) return cached;
  const UINT32 rate = key & 0xFFFF, type = (key >> 16) & 3, ohms = (key >> 18) & 0xFF;
  const PowerModelRecord* found = nullptr;
  for (UINT32 i = 0; i < count; ++i) {
    const UINT32 k = table[i].Key;
    if (k == key) {
      found = &table[i];
      break;
    }
    if ((k & 0xFFFF) <= rate && ((k >> 16) & 3) <= type && ((k >> 18) & 0xFF) <= ohms) {
      found = &table[i];
    }
  }
  *cache = found != nullptr ? found : table;
  return static_cast<const PowerModelRecord*>(*cache);
}

// Indices out of range leave the estimate untouched; the return value is 0 either way.
UINT32 EstimateRankPower(const PowerKey& key, MemoryInitContext* ctx, PowerEstimate& estimate) {
  const UINT8 ch = key.Channel, r = key.Rank, b = key.Byte;
  if (ch >= kChannelCount || r >= kRanksPerChannel || b >= kByteLaneCount) return 0;
  RegisterShadow& shadow = *ctx->RegisterShadowPtr;
  const ChannelOutputRecord& rec = ctx->Outputs.Controller.Channels[ch];
  const UINT32 type = ctx->Outputs.MemoryType;
  // Shared by all the Swept calls below. It can hold an earlier parameter's value, so each use is
  // paired with its own swept flag.
  INT16 v = 0;

  // 1. Driver.
  const bool driveSwept = Swept(key, DqDriveUpDown, &v);
  const UINT16 rdrv = Clamped(
      GetHostImpedanceOhms(ctx, ch, r, b, DqDriveUpDown, driveSwept, v, driveSwept,
                           static_cast<INT8>(kCompTargetDqDrive.GetSigned(shadow.CompControlAImage)),
                           key.CompCode),
      kDriverClamp);
  // 2. Slew delay.
  const INT32 slewOffset = Swept(key, DqSlewRate, &v) ? v : kOffSlew.GetSigned(rec.CompOffsetImage[b]);
  const UINT32 slewTarget = kCompTargetDqSlew.Get(shadow.CompControlBImage);
  UINT32 cells = (slewTarget & 0xF) + 1;
  // Low bits of 3 mean 4 cells, or 8 when the full-mode bit is clear; a half clock of 625 ps then
  // rounds to 78 per cell.
  if ((slewTarget & kSlewFullMode) == 0) cells *= 2;
  const UINT32 d = (ctx->Outputs.HalfClockPs + cells / 2) / cells;
  UINT32 a = 100;
  const UINT32 f = slewOffset > 0 ? 105 : 95;
  // Each offset step compounds 5 percent in integer arithmetic: +2 goes 100, 105, 110 and -2 goes
  // 100, 95, 90.
  for (INT32 i = 0; i < (slewOffset < 0 ? -slewOffset : slewOffset); ++i) a = a * f / 100;
  const UINT16 slew = Clamped(d * a / 100, kSlewClamp);
  // 3. Equalization.
  const bool eqSwept = Swept(key, TxRankEqualization, &v);
  // A level of 0 comes back as 0xFFFF, and twice that is cut to 700, the weakest equalization the
  // model sees.
  const UINT16 equalization = Clamped(
      2u * GetHostImpedanceOhms(ctx, ch, r, b, TxRankEqualization, eqSwept, v, 0, 0, 0),
      kEqualizationClamp);
  // 4. Host-side effective termination.
  const UINT16 hostEffective =
      type == Ddr4 ? Clamped(GetEffectiveTerminationOhms(ctx, ch, r, 1, 0), kHostEffectiveClamp)
                   : kHostEffectiveOtherTypes;
  // 5. Write termination: RTT_WR, or RTT_NOM while dynamic termination is off.
  const bool wrSwept = Swept(key, DimmRttWr, &v);
  UINT16 writeTermination =
      GetDramTerminationOhms(ctx, ch, r, DimmRttWr, wrSwept, static_cast<UINT8>(wrSwept ? v : 0));
  // High impedance is turned into 0 because the record key keeps only eight bits of the ohms and
  // would read the marker as 255. A plain 0 instead means that RTT_NOM applies.
  if (writeTermination == kOff) {
    writeTermination = 0;
  } else if (writeTermination == 0) {
    const bool nomSwept = Swept(key, DimmRttNom, &v);
    writeTermination =
        GetDramTerminationOhms(ctx, ch, r, DimmRttNom, nomSwept, static_cast<UINT8>(nomSwept ? v : 0));
    if (writeTermination == kOff) writeTermination = 0;  // no termination at all
  }
  // 6-8. Host termination, effective termination, DRAM driver.
  const bool odtSwept = Swept(key, DqOdtUpDown, &v);
  const UINT16 rodt = Clamped(
      GetHostImpedanceOhms(ctx, ch, r, b, DqOdtUpDown, odtSwept, v, odtSwept,
                           static_cast<INT8>(kCompTargetDqOdt.GetSigned(shadow.CompControlAImage)),
                           key.CompCode),
      kTerminationClamp);
  const UINT16 reff = Clamped(GetEffectiveTerminationOhms(ctx, ch, r, 1, 0), kTerminationClamp);
  const bool ronSwept = Swept(key, DramDriveStrength, &v);
  const UINT16 ron =
      GetDramTerminationOhms(ctx, ch, r, DramDriveStrength, ronSwept, static_cast<UINT8>(ronSwept ? v : 0));
  // 9. Read equalization level.
  const UINT32 k = Swept(key, RxEqualizationA, &v)
                       ? static_cast<UINT32>(ClampInt(v, 0, 15))
                       : kLaneRxEqA.Get(shadow.ChannelBlocks[ch].ByteIoImagesA[b]);

  // 10-12. Base term and the two models.
  INT32 readPower = static_cast<INT32>(estimate.ReadPower) + static_cast<INT32>(BaseTerm(ctx, k));
  const UINT16 writeInputs[kPowerModelInputs] = {slew, rdrv, equalization, hostEffective,
                                                 kModelInput5, kModelInput6};
  const PowerModelRecord* write = FindPowerModelRecord(
      PowerModelKey(ctx->Outputs.DataRate, type, writeTermination), &shadow.PowerModelCache[0],
      WriteTable(ctx), kWritePowerModelRecords);
  // Types other than DDR4 stop after four inputs, so the two fixed inputs at the end do not enter
  // their sum.
  const INT32 writePower = static_cast<INT32>(estimate.WritePower) +
                           EvaluatePowerModel(write, writeInputs, type == Ddr4 ? 6 : 4);
  // The read table holds one memory type's fits, keyed by driver impedance and rate.
  const PowerModelRecord* read =
      FindPowerModelRecord(PowerModelKey(ctx->Outputs.DataRate, Ddr4, ron), &shadow.PowerModelCache[1],
                           ReadTable(ctx), kReadPowerModelRecords);
  const UINT16 readInputs[4] = {rodt, reff, kModelInput5, kModelInput6};
  readPower += EvaluatePowerModel(read, readInputs, 4);

  // 13. Negative model results count as no power rather than wrapping.
  estimate.ReadPower = Saturate16(readPower);
  estimate.WritePower = Saturate16(writePower);
  // Recomputed from both totals on each call instead of being accumulated: write 300 and read 200
  // give (12000 + 12000) / 100 = 240.
  estimate.WeightedPower = static_cast<UINT16>(
      (kWriteWeight * estimate.WritePower + kReadWeight * estimate.ReadPower) / 100);
  return 0;
}

// Adds up the lanes of each present rank and averages the totals over those ranks. The entries
// have to be zero on entry because the lane estimates are added to them.
void EstimateSystemPower(MemoryInitContext* ctx, PowerEstimate estimates[8]) {
  MemoryOutputs& out = ctx->Outputs;
  UINT32 readSum = 0, writeSum = 0, ranks = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    const UINT8 present = out.Controller.Channels[ch].RankPresentMask;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (((present >> r) & 1) == 0) continue;
      PowerEstimate& e = estimates[kRanksPerChannel * ch + r];
      for (UINT8 b = 0; b < out.ByteLaneCount && b < kByteLaneCount; ++b) {
        // An empty sweep list makes every setting come from the current images, and the comp code
        // of 0 is then not used.
        EstimateRankPower(PowerKey{ch, r, b, nullptr, nullptr, 0, 0}, ctx, e);
      }
      readSum += e.ReadPower;
      writeSum += e.WritePower;
      ++ranks;
    }
  }
  // With no rank present the sums are 0, and this turns the averages into 0 instead of a division
  // by zero.
  if (ranks == 0) ranks = 1;
  const UINT16 values[3] = {static_cast<UINT16>(readSum / ranks), static_cast<UINT16>(writeSum / ranks), 0};
  for (UINT32 i = 0; i < 3; ++i) {
    // The flag is only read here; ReportPowerSavings sets it once the baseline is stored.
    if (out.PowerBaselineTaken == 0) {
      out.BaselinePower[i] = values[i];
    } else {
      out.TrainedPower[i] = values[i];
    }
  }
}

// The first call records the baseline and writes no register; later calls report the saving
// relative to it.
StepStatus ReportPowerSavings(MemoryInitContext* ctx) {
  PowerEstimate estimates[8] = {};
  EstimateSystemPower(ctx, estimates);
  MemoryOutputs& out = ctx->Outputs;
  if (out.PowerBaselineTaken == 0) {
    out.PowerBaselineTaken = 1;
    return StepSuccess;
  }
  UINT32 ratio[3];
  for (UINT32 i = 0; i < 3; ++i) {
    const UINT32 baseline = out.BaselinePower[i], trained = out.TrainedPower[i];
    // The saving is in 1/256 of the baseline: 400 down to 300 gives 64, a quarter. The comparison
    // also keeps a zero baseline out of the division and reports an increase as 0.
    ratio[i] = baseline > trained ? (baseline - trained) * 256 / baseline : 0;
    if (ratio[i] > 0xFF) ratio[i] = 0xFF;  // a trained estimate of 0 is the largest saving
  }
  // Byte 3 repeats the write ratio.
  WriteMcReg32(ctx, kMcPowerSavings, ratio[0] | ratio[1] << 8 | ratio[2] << 16 | ratio[1] << 24);
  return StepSuccess;
}
