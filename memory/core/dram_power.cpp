/*
 * Finds power coefficients for each present DIMM, brings them to one common scale, and writes them
 * with the policy's thermal, power-limit and self-refresh settings to the controller.
 * ProgramDramPowerCoefficients packs a DIMM's properties into a key, and SearchLevels tries a full
 * key, then a reduced key, then a fixed default, so each DIMM ends with a record. One pass over
 * the DIMMs collects the records and the smallest scale, and a second pass shifts and packs the
 * coefficients. ApplyThermalPolicy writes the same registers when the user-power flag is set, so
 * of the two the later call decides what they hold.
 */
#include "memory/core/dram_power.h"

#include <array>

#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mem_utils.h"
#include "memory/core/policy_copy.h"

namespace {

// ---- the key ----
constexpr RegField kKeySupply{0, 4};
// The fields fill bits 0 to 23 without gaps, and the literal keys of the reduced tables are
// written in this layout. Moving a field means recomputing those literals: 0x62 is supply code 2,
// ECC 0 and module type 3.
constexpr RegField kKeyEcc{4, 1};
constexpr RegField kKeyModuleType{5, 4};
constexpr RegField kKeyWidth{9, 3};
constexpr RegField kKeyRanks{12, 3};
constexpr RegField kKeyDimmCount{15, 2};
constexpr RegField kKeyRate{17, 4};
constexpr RegField kKeyDensity{21, 3};
// No table key carries supply code 4, so a search with it could only end at a default.
constexpr UINT32 kSupplyUnlisted = 4;
constexpr UINT32 kRateUnlisted = 0;
// The reduced keys of the middle level.
constexpr UINT32 kReducedDdr3Mask = 0x1FF;  // supply, ECC, module type
// Drops ECC, module type and DIMM count. What remains in 0x8A2601 is supply code 1 (1200 mV),
// width code 3, two ranks, rate code 5 (1333) and density code 4.
constexpr UINT32 kReducedLpddr3Mask = ~(kKeyDimmCount.Mask() | 0x1F0u);

constexpr UINT32 SupplyCode(UINT32 mv) {
  return mv == 1200 ? 1 : mv == 1350 ? 2 : mv == 1500 ? 3 : kSupplyUnlisted;
}
constexpr UINT32 RateCode(UINT32 rate) {
  return rate == 1067 ? 3 : rate == 1333 ? 5 : rate == 1600 ? 7 : rate == 1867 ? 9
         : rate == 2133 ? 11 : kRateUnlisted;
}
constexpr UINT32 KeyModuleType(UINT32 type) {
  return type == 8 || type == 9 ? 3 : type;  // the 72-bit small-outline kinds count as 3
}

constexpr UINT32 Key(UINT32 supply, UINT32 ecc, UINT32 type, UINT32 width, UINT32 ranks,
                     UINT32 dimms, UINT32 rate, UINT32 density) {
  return kKeySupply.Put(0, supply) | kKeyEcc.Put(0, ecc) | kKeyModuleType.Put(0, type) |
         kKeyWidth.Put(0, width) | kKeyRanks.Put(0, ranks) | kKeyDimmCount.Put(0, dimms) |
         kKeyRate.Put(0, rate) | kKeyDensity.Put(0, density);
}

// ---- the DDR3 table at 1350 mV ----
// Keys follow the enumeration (module kind, data rate, DIMM count, width, density,
// ranks, innermost last). The characterised records are listed; until the other
// combinations are characterised they carry their module kind's base record, which
// lies inside the ranges of the characterised ones.
struct Characterised {
  // Position in the 240-record enumeration, not a search key; BuildDdr3Table derives the key from
  // it.
  UINT16 Index;
  UINT8 Scale;
  UINT8 Coefficients[5];
  UINT8 ChannelValue;
};
constexpr Characterised kCharacterised[] = {
    {0, 4, {86, 163, 105, 7, 13}, 7},    {1, 4, {84, 221, 103, 7, 11}, 9},
    {8, 3, {129, 164, 52, 4, 6}, 14},    {20, 5, {141, 249, 201, 7, 15}, 6},
    {80, 4, {99, 163, 105, 7, 13}, 7},   {160, 4, {110, 183, 118, 8, 14}, 6},
    {239, 3, {149, 160, 69, 2, 3}, 22},
};
// A kind spans 80 records: 5 rates times 2 DIMM counts, 2 widths, 2 densities and 2 rank counts.
// Each base index must itself be listed in kCharacterised, because the fallback lookup is used
// without a null test.
constexpr UINT16 kKindBase[3] = {0, 80, 160};
struct ModuleKind {
  UINT8 Type, Ecc;
};
constexpr ModuleKind kKinds[3] = {{3, 0}, {2, 0}, {2, 1}};
constexpr UINT16 kRates[5] = {1067, 1333, 1600, 1867, 2133};

constexpr const Characterised* FindCharacterised(unsigned index) {
  for (const Characterised& c : kCharacterised) {
    if (c.Index == index) return &c;
  }
  return nullptr;
}

constexpr std::array<DramPowerRecord, kDdr3PowerTableRecords> BuildDdr3Table() {
  std::array<DramPowerRecord, kDdr3PowerTableRecords> t{};
  for (unsigned i = 0; i < kDdr3PowerTableRecords; ++i) {
    // Reads the position as a mixed-radix number. Index 20 gives kind 0, rate 1333, one DIMM,
    // width code 2, density code 3 and one rank, hence the key 0x6A9462.
    const unsigned kind = i / 80, rate = (i / 16) % 5, dimms = 1 + (i / 8) % 2;
    const unsigned width = 1 + (i / 4) % 2, density = 3 + (i / 2) % 2, ranks = 1 + i % 2;
    const Characterised* c = FindCharacterised(i);
    // Only the data is borrowed: index 5 takes the values of index 0 but keeps the key made from
    // its own digits.
    if (c == nullptr) c = FindCharacterised(kKindBase[kind]);
    DramPowerRecord r{};
    // Supply code 2 is fixed here and in the reduced DDR3 table, so a DDR3 system at 1500 mV
    // matches neither and ends at the default record.
    r.Key = Key(2, kKinds[kind].Ecc, kKinds[kind].Type, width, ranks, dimms, RateCode(kRates[rate]),
                density);
    r.Scale = c->Scale;
    for (unsigned k = 0; k < 5; ++k) r.Coefficients[k] = c->Coefficients[k];
    r.ChannelValue = c->ChannelValue;
    t[i] = r;
  }
  return t;
}
// Evaluated at compile time and alive for the whole program, which lets SearchLevels and
// Ddr3PowerRecord hand out pointers and references into it.
constexpr std::array<DramPowerRecord, kDdr3PowerTableRecords> kDdr3Built = BuildDdr3Table();

constexpr DramPowerRecord kDdr3PowerTableReduced[] = {
    {0x62, 3, {135, 171, 68, 5, 8}, 34},
    {0x42, 3, {159, 193, 68, 5, 8}, 32},
    {0x52, 3, {218, 242, 77, 5, 9}, 30},
};
// The default records are chosen by level alone; their zero key is not compared with anything.
constexpr DramPowerRecord kDdr3PowerDefault = {0, 2, {152, 163, 115, 5, 9}, 52};
constexpr LpddrPowerRecord kLpddr3PowerTableReduced[] = {
    {{0x8A2601, 5, {169, 132, 238, 2, 4}, 6}, 3}, {{0x8A1601, 5, {145, 76, 238, 2, 4}, 5}, 3},
    {{0x8E2601, 5, {163, 121, 233, 2, 3}, 7}, 4}, {{0x8E1601, 5, {139, 74, 233, 2, 3}, 6}, 3},
    {{0x8A2401, 4, {107, 86, 224, 2, 3}, 9}, 5},  {{0x8A1401, 4, {95, 61, 224, 2, 3}, 8}, 4},
    {{0x8E2401, 4, {103, 79, 219, 2, 3}, 10}, 6}, {{0x8E1401, 4, {91, 56, 219, 2, 3}, 9}, 5},
};
constexpr LpddrPowerRecord kLpddr3PowerDefault = {{0, 4, {107, 86, 224, 2, 3}, 10}, 6};
constexpr DramPowerRecord kDdr4PowerDefault = {0, 5, {200, 150, 143, 7, 11}, 0};

// Coefficient k goes to this register.
constexpr UINT32 kCoefficientRegs[5] = {kMcPowerCoeff0, kMcPowerCoeff1, kMcPowerCoeff2,
                                        kMcPowerCoeff3, kMcPowerCoeff4};
// Marks a slot without a DIMM. It is above the scales used in the tables, 2 to 5, so an empty slot
// cannot win the search for the smallest.
constexpr UINT8 kNoScale = 0xFF;
// The largest multiple of 8 that fits in a byte.
constexpr UINT32 kChannelValueCap = 248;

struct Found {
  const DramPowerRecord* record;
  // Kept apart from the record because LPDDR3 has two values, one of which is chosen by the number
  // of populated channels.
  UINT8 channelValue;
};

// A miss moves on to the next, coarser level. The level is passed by value, so one DIMM's miss
// does not change where the search for the next DIMM starts.
Found SearchLevels(UINT32 type, UINT32 level, UINT32 key, UINT8 populatedChannels) {
  for (; level <= 2; ++level) {
    if (type == Ddr3) {
      if (level == 0) {
        for (const DramPowerRecord& r : kDdr3Built) {
          if (r.Key == key) return {&r, r.ChannelValue};
        }
      } else if (level == 1) {
        // Only bits 0 to 8 survive, so width, ranks, density and data rate no longer matter at
        // this level.
        const UINT32 reduced = key & ~kKeyDimmCount.Mask() & kReducedDdr3Mask;
        for (const DramPowerRecord& r : kDdr3PowerTableReduced) {
          if (r.Key == reduced) return {&r, r.ChannelValue};
        }
      } else {
        return {&kDdr3PowerDefault, kDdr3PowerDefault.ChannelValue};
      }
    } else if (type == Lpddr3) {
      // LPDDR3 has no full-key table: at level 0 the pointer stays null and the loop goes on to
      // level 1.
      const LpddrPowerRecord* match = nullptr;
      if (level == 1) {
        const UINT32 reduced = key & kReducedLpddr3Mask;
        for (const LpddrPowerRecord& r : kLpddr3PowerTableReduced) {
          if (r.Base.Key == reduced) {
            match = &r;
            break;
          }
        }
      } else if (level == 2) {
        match = &kLpddr3PowerDefault;
      }
      if (match != nullptr) {
        return {&match->Base, populatedChannels == 1 ? match->Base.ChannelValue
                                                     : match->ChannelValueTwoChannels};
      }
    } else if (level == 2) {
      // The remaining memory types have a record only at level 2; below it the loop just advances.
      return {&kDdr4PowerDefault, kDdr4PowerDefault.ChannelValue};
    }
  }
  // Reached only when the caller passes a level above 2, as each type returns at level 2.
  return {&kDdr4PowerDefault, kDdr4PowerDefault.ChannelValue};
}

bool ChannelPresent(MemoryInitContext* ctx, UINT8 ch) {
  return IsChannelPresent(&ctx->Outputs, ch) != 0;
}

UINT32 ChannelReg(UINT32 offset, UINT8 ch) {
  return offset + kMcChannelStride * ch;
}

// ---- policy fields (memory configuration block offsets) ----
constexpr UINT32 kPolicyPowerLimit2WindowHigh = 0x58;
constexpr UINT32 kPolicyPowerLimit2WindowLow = 0x59;
constexpr UINT32 kPolicyPowerLimit1WindowHigh = 0x5A;
constexpr UINT32 kPolicyPowerLimit1WindowLow = 0x5B;
constexpr UINT32 kPolicyPowerLimit2Value = 0x5C;  // 16-bit
constexpr UINT32 kPolicyPowerLimit1Value = 0x5E;  // 16-bit
constexpr UINT32 kPolicyDimmThermalSetA = 0x60;   // [8]
constexpr UINT32 kPolicyDimmThermalSetB = 0x68;   // [8]
// One byte each with the coefficient as the outermost index, 20 bytes from 0x70 to 0x83.
constexpr UINT32 kPolicyUserPowerCoefficients = 0x70;  // [5][2 channels][2 DIMMs]
constexpr UINT32 kPolicySelfRefreshIdleCount = 0x84;   // 16-bit
constexpr UINT32 kPolicyChannelThermalSetting = 0x87;
constexpr UINT32 kPolicyChannelThermalSettingLp = 0x88;
constexpr UINT32 kPolicyUserPowerScale = 0x89;
constexpr UINT32 kPolicyUserChannelPowerValue1 = 0x8A;
constexpr UINT32 kPolicyUserChannelPowerValue0 = 0x8B;
constexpr UINT32 kPolicyThermalControlMode = 0xDD;
constexpr UINT32 kPolicyDdr4ThermalOption = 0xDF;

// FeatureFlags bits of the thermal settings.
constexpr unsigned kFfThermalBit4 = 14, kFfThermalBit1 = 15, kFfThermalBit0 = 16;
constexpr unsigned kFfThermalBit6 = 17, kFfThermalBit6Lp = 18;
constexpr unsigned kFfUserPower = 20;
constexpr unsigned kFfPowerLimitFlag = 21, kFfPowerLimit2Enable = 22, kFfPowerLimit1Enable = 23;
constexpr unsigned kFfSelfRefreshEnable = 24, kFfChannelThermalLp = 25, kFfChannelThermal = 26;
constexpr unsigned kPfThermalBit7Inverse = 5;

constexpr RegField kThermalBit0{0, 1};
constexpr RegField kThermalBit1{1, 1};
constexpr RegField kThermalMode{2, 2};
constexpr RegField kThermalBit4{4, 1};
constexpr RegField kThermalBit6{6, 1};
constexpr RegField kThermalBit7{7, 1};
constexpr RegField kThermalBit8{8, 1};

UINT32 FlagBit(UINT32 flags, unsigned bit) {
  return (flags >> bit) & 1u;
}

// The word is built from zero, so register bits outside these fields are cleared unless the caller
// adds them.
UINT32 PowerLimitWord(UINT8 windowHigh, UINT8 windowLow, UINT32 enable, UINT16 value) {
  return kPowerLimitWindowHigh.Put(0, windowHigh) | kPowerLimitWindowLow.Put(0, windowLow) |
         kPowerLimitEnable.Put(0, enable) | kPowerLimitValue.Put(0, value);
}

UINT8 UserCoefficient(MemoryInitContext* ctx, UINT32 k, UINT8 ch, UINT8 dimm) {
  return PolicyCopy8(ctx, kPolicyUserPowerCoefficients + 4 * k + 2 * ch + dimm);
}

}  // namespace

// An index past the table yields record 0, since a reference cannot report a miss.
const DramPowerRecord& Ddr3PowerRecord(unsigned index) {
  return kDdr3Built[index < kDdr3PowerTableRecords ? index : 0];
}

UINT32 BuildDramPowerKey(UINT32 supplyMv, UINT8 ecc, UINT32 moduleType, UINT8 widthCode,
                         UINT8 ranks, UINT32 dimmCount, UINT32 dataRate, UINT8 densityCode) {
  return Key(SupplyCode(supplyMv), ecc, KeyModuleType(moduleType), widthCode, ranks, dimmCount,
             RateCode(dataRate), densityCode);
}

// With one DIMM the empty slot contributes 0, so the larger value is the present DIMM's. Equal
// values pass through unrounded. Different ones are averaged upward and then raised to a multiple
// of 8: 7 and 14 give 11, then 16.
UINT8 MergeChannelPowerValue(UINT8 a, UINT8 b, UINT32 dimmCount) {
  if (dimmCount <= 1) return a > b ? a : b;
  if (a == b) return a;
  const UINT32 v = (static_cast<UINT32>(a) + b + 1) / 2;
  // The cap has to come before the rounding: 249 would round up to 256, which becomes 0 in a byte.
  if (v >= kChannelValueCap) return static_cast<UINT8>(kChannelValueCap);
  return static_cast<UINT8>((v + 7) & ~7u);
}

StepStatus ProgramDramPowerCoefficients(MemoryInitContext* ctx) {
  // With the user-defined profile the coefficient, channel-value and scale registers keep what
  // they hold.
  if (ctx->Inputs.Config.Profile == ProfileUserDefined) return StepSuccess;
  UINT32 words[kChannelCount][5] = {};
  UINT8 values[kChannelCount * kDimmsPerChannel] = {};
  UINT8 scales[kChannelCount * kDimmsPerChannel] = {kNoScale, kNoScale, kNoScale, kNoScale};
  UINT8 coefficients[kChannelCount * kDimmsPerChannel][5] = {};
  UINT8 smallest = kNoScale;
  const UINT32 type = ctx->Outputs.MemoryType;
  // Start level of the search. It is only ever raised, and the raise carries over to later DIMMs;
  // that changes nothing for them, because supply and data rate are the same for the whole system.
  UINT32 level = type == Ddr3 ? 0 : type == Lpddr3 ? 1 : 2;
  // The mask keeps the index within 0 to 3.
  const UINT32 supplyMv = ctx->Outputs.ProfileVoltageMv[ctx->Inputs.Config.Profile & 3];
  const UINT32 rate = ctx->Outputs.DataRate;
  const UINT8 populated = ctx->Outputs.Controller.PopulatedChannelCount;

  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    const ChannelOutputRecord& channel = ctx->Outputs.Controller.Channels[ch];
    for (UINT8 d = 0; d < kDimmsPerChannel; ++d) {
      const DimmOutputRecord& dimm = channel.Dimms[d];
      if (dimm.Status != StatusPresent) continue;
      const UINT32 key =
          BuildDramPowerKey(supplyMv, dimm.EccPresent, dimm.ModuleType, dimm.DeviceWidthCode,
                            dimm.Ranks, channel.DimmCount, rate, dimm.DensityCode);
      if (kKeySupply.Get(key) == kSupplyUnlisted && level < 2) level = 2;
      if (kKeyRate.Get(key) == kRateUnlisted) {
        // The reduced DDR3 key has no data rate, so level 1 can still match when the rate is
        // unlisted. The reduced LPDDR3 key includes the rate, so only the default is left.
        const UINT32 raised = type == Ddr3 ? 1 : 2;
        if (level < raised) level = raised;
      }
      const Found found = SearchLevels(type, level, key, populated);
      const unsigned e = 2 * ch + d;
      for (unsigned k = 0; k < 5; ++k) coefficients[e][k] = found.record->Coefficients[k];
      scales[e] = found.record->Scale;
      values[e] = found.channelValue;
      // The minimum runs over both channels because one scale register serves them all, which is
      // why the shifting needs a second pass.
      if (scales[e] < smallest) smallest = scales[e];
    }
  }

  UINT8 channelValue[kChannelCount] = {};
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    const ChannelOutputRecord& channel = ctx->Outputs.Controller.Channels[ch];
    for (UINT8 d = 0; d < kDimmsPerChannel; ++d) {
      if (channel.Dimms[d].Status != StatusPresent) continue;
      const unsigned e = 2 * ch + d;
      // With scales 5 and 4 in the system the smallest is 4, so the first DIMM's shift is 1 and
      // its coefficient 141 becomes (141 + 1) >> 1 = 71.
      const UINT32 shift = static_cast<UINT32>(scales[e] - smallest);
      for (unsigned k = 0; k < 5; ++k) {
        // (255 + 1) needs more than eight bits before the shift.
        const UINT32 c = shift == 0 ? coefficients[e][k]
                                    : (static_cast<UINT32>(coefficients[e][k]) + 1) >> shift;
        // DIMM 0 takes bits 0 to 7 and DIMM 1 bits 8 to 15; the byte of an absent DIMM stays 0.
        words[ch][k] |= (c & 0xFF) << (8 * d);
      }
    }
    channelValue[ch] = MergeChannelPowerValue(values[2 * ch], values[2 * ch + 1], channel.DimmCount);
    for (unsigned k = 0; k < 5; ++k) WriteMcReg32(ctx, ChannelReg(kCoefficientRegs[k], ch), words[ch][k]);
  }
  // Both channels share this register, so it is written once after the loop, with 0 for an absent
  // channel.
  WriteMcReg32(ctx, kMcChannelPowerValues,
               static_cast<UINT32>(channelValue[1]) << 8 | channelValue[0]);
  WriteMcReg32(ctx, kMcPowerScale, smallest);
  return StepSuccess;
}

// Most registers here are overwritten whole from the policy. The channel thermal and thermal
// control registers are read first, so their bits outside the policy's fields survive.
void EFIAPI ApplyThermalPolicy(MemoryInitContext* ctx) {
  const UINT32 ff = PolicyCopy32(ctx, kPolicyFeatureFlags);
  const UINT32 pf = PolicyCopy32(ctx, kPolicyPolicyFlags);
  const UINT32 type = ctx->Outputs.MemoryType;
  const bool userPower = FlagBit(ff, kFfUserPower) != 0;
  if (userPower) {
    WriteMcReg32(ctx, kMcPowerScale, PolicyCopy8(ctx, kPolicyUserPowerScale) & 7u);
    WriteMcReg32(ctx, kMcChannelPowerValues,
                 static_cast<UINT32>(PolicyCopy8(ctx, kPolicyUserChannelPowerValue1)) << 8 |
                     PolicyCopy8(ctx, kPolicyUserChannelPowerValue0));
  }
  WriteMcReg32(ctx, kMcPowerLimitLow,
               PowerLimitWord(PolicyCopy8(ctx, kPolicyPowerLimit1WindowHigh),
                              PolicyCopy8(ctx, kPolicyPowerLimit1WindowLow),
                              FlagBit(ff, kFfPowerLimit1Enable),
                              PolicyCopy16(ctx, kPolicyPowerLimit1Value)));
  WriteMcReg32(ctx, kMcPowerLimitHigh,
               (FlagBit(ff, kFfPowerLimitFlag) != 0 ? kPowerLimitHighFlag : 0) |
                   PowerLimitWord(PolicyCopy8(ctx, kPolicyPowerLimit2WindowHigh),
                                  PolicyCopy8(ctx, kPolicyPowerLimit2WindowLow),
                                  FlagBit(ff, kFfPowerLimit2Enable),
                                  PolicyCopy16(ctx, kPolicyPowerLimit2Value)));
  // Policy bytes 2i and 2i + 1 form the low and high byte of register i, so eight bytes fill four
  // registers; the last one takes offsets 0x66 and 0x67.
  for (UINT32 i = 0; i < 4; ++i) {
    WriteMcReg32(ctx, kMcDimmThermalSetA + 4 * i,
                 static_cast<UINT32>(PolicyCopy8(ctx, kPolicyDimmThermalSetA + 2 * i + 1)) << 8 |
                     PolicyCopy8(ctx, kPolicyDimmThermalSetA + 2 * i));
  }
  for (UINT32 i = 0; i < 4; ++i) {
    WriteMcReg32(ctx, kMcDimmThermalSetB + 4 * i,
                 static_cast<UINT32>(PolicyCopy8(ctx, kPolicyDimmThermalSetB + 2 * i + 1)) << 8 |
                     PolicyCopy8(ctx, kPolicyDimmThermalSetB + 2 * i));
  }
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    if (userPower) {
      for (UINT32 k = 0; k < 5; ++k) {
        // The policy's first two coefficients are six bits wide.
        const UINT32 mask = k < 2 ? 0x3Fu : 0xFFu;
        const UINT32 word = (UserCoefficient(ctx, k, ch, 1) & mask) << 8 |
                            (UserCoefficient(ctx, k, ch, 0) & mask);
        // The policy lists its coefficients in another order than kCoefficientRegs: entry 0 goes
        // to kMcPowerCoeff4 and entry 3 to kMcPowerCoeff0.
        constexpr UINT32 kUserOrder[5] = {kMcPowerCoeff4, kMcPowerCoeff3, kMcPowerCoeff2,
                                          kMcPowerCoeff0, kMcPowerCoeff1};
        WriteMcReg32(ctx, ChannelReg(kUserOrder[k], ch), word);
      }
    }
    const bool lp = type == Lpddr3;
    // LPDDR3 has its own setting byte and its own flag bit, and the two must be picked together.
    const UINT32 setting =
        PolicyCopy8(ctx, lp ? kPolicyChannelThermalSettingLp : kPolicyChannelThermalSetting);
    const UINT32 flag = FlagBit(ff, lp ? kFfChannelThermalLp : kFfChannelThermal);
    const UINT32 reg = ChannelReg(kMcChannelThermal, ch);
    UINT32 v = ReadMcReg32(ctx, reg) & ~kChannelThermalFields;
    v = kChannelThermalSetting.Put(v, setting) | (flag != 0 ? kChannelThermalFlag : 0);
    WriteMcReg32(ctx, reg, v);
  }
  WriteMcReg32(ctx, kMcSelfRefreshControl,
               (FlagBit(ff, kFfSelfRefreshEnable) != 0 ? kSelfRefreshEnable : 0) |
                   PolicyCopy16(ctx, kPolicySelfRefreshIdleCount));
  UINT32 t = ReadMcReg32(ctx, kMcThermalControl);
  t = kThermalBit0.Put(t, FlagBit(ff, kFfThermalBit0));
  t = kThermalBit1.Put(t, FlagBit(ff, kFfThermalBit1));
  t = kThermalMode.Put(t, PolicyCopy8(ctx, kPolicyThermalControlMode) & 3u);
  t = kThermalBit4.Put(t, FlagBit(ff, kFfThermalBit4));
  t = kThermalBit6.Put(t, FlagBit(ff, type == Lpddr3 ? kFfThermalBit6Lp : kFfThermalBit6));
  // The policy flag has the opposite sense, so a clear flag sets bit 7. On DDR3 the bit keeps the
  // value read from the register.
  if (type != Ddr3) t = kThermalBit7.Put(t, FlagBit(pf, kPfThermalBit7Inverse) ^ 1u);
  if (type == Ddr4) {
    const bool erratum = ctx->Outputs.DramMakerErratumA != 0 || ctx->Outputs.DramMakerErratumB != 0;
    // Bit 8 is set only for an option value of exactly 1 with both erratum fields zero. Types
    // other than DDR4 keep the bit as read.
    t = kThermalBit8.Put(t, PolicyCopy8(ctx, kPolicyDdr4ThermalOption) == 1 && !erratum ? 1u : 0u);
  }
  WriteMcReg32(ctx, kMcThermalControl, t);
}
