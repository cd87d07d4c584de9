/*
 * Turns the SPD contents of the present DIMMs, plus user overrides, into clock period, CAS
 * latency, timings, command rate and voltage for each available memory profile.
 * RunTimingCalculators walks an ordered table of calculators that pass results on through the
 * context: timebases first, then the clock period, then the CAS latency, which may still slow the
 * clock, and then the timings counted in that final period. Within a profile the largest value
 * among the DIMMs wins and goes to the shared records. Optional profiles on which the DIMMs
 * disagree are dropped by clearing ProfileMask.
 */
#include "memory/core/timing_calc.h"

#include "memory/core/mem_clock.h"
#include "memory/core/platform_callbacks.h"
#include "memory/core/spd_layout.h"

// Rows by rising data rate; TckFs = 2 x 10^9 / exact rate, rounded (the 2133 row
// keeps the 938000 fs its DRAM bins use).
const FrequencyRow FrequencyTable[kFrequencyRowCount] = {
    {0xFFFFFFFF, 0x7FFFFFFF, 0},  // sentinel
    {2500000, 800, 0x3},          // 1
    {2000000, 1000, 0x2},         // 2
    {1875000, 1067, 0x1},         // 3
    {1818182, 1100, 0x8},         // 4
    {1666667, 1200, 0x6},         // 5
    {1538462, 1300, 0x8},         // 6
    {1500000, 1333, 0x1},         // 7
    {1428571, 1400, 0x2},         // 8
    {1363636, 1467, 0x4},         // 9
    {1333333, 1500, 0x8},         // 10
    {1250000, 1600, 0x3},         // 11
    {1176471, 1700, 0x8},         // 12
    {1153846, 1733, 0x4},         // 13
    {1111111, 1800, 0x2},         // 14
    {1071429, 1867, 0x1},         // 15
    {1052632, 1900, 0x8},         // 16
    {1000000, 2000, 0x6},         // 17
    {952381, 2100, 0x8},          // 18
    {938000, 2133, 0x1},          // 19
    {909091, 2200, 0x2},          // 20
    {882353, 2267, 0x4},          // 21
    {869565, 2300, 0x8},          // 22
    {833333, 2400, 0x3},          // 23
    {800000, 2500, 0x8},          // 24
    {789474, 2533, 0x4},          // 25
    {769231, 2600, 0x2},          // 26
    {750000, 2667, 0x1},          // 27
    {740741, 2700, 0x8},          // 28
    {714286, 2800, 0x6},          // 29
    {689655, 2900, 0x8},          // 30
    {681818, 2933, 0x1},          // 31
    {666667, 3000, 0x2},          // 32
    {652174, 3067, 0x4},          // 33
    {645161, 3100, 0x8},          // 34
    {625000, 3200, 0x3},          // 35
    {606061, 3300, 0x8},          // 36
    {600000, 3333, 0x4},          // 37
    {588235, 3400, 0x2},          // 38
    {576923, 3467, 0x1},          // 39
    {571429, 3500, 0x8},          // 40
    {555556, 3600, 0x6},          // 41
    {540541, 3700, 0x8},          // 42
    {535714, 3733, 0x1},          // 43
    {526316, 3800, 0x2},          // 44
    {517241, 3867, 0x4},          // 45
    {512821, 3900, 0x8},          // 46
    {500000, 4000, 0x3},          // 47
    {487805, 4100, 0x8},          // 48
    {483871, 4133, 0x4},          // 49
    {476190, 4200, 0x2},          // 50
    {468750, 4267, 0x1},          // 51
    {465116, 4300, 0x8},          // 52
    {454545, 4400, 0x6},          // 53
    {444444, 4500, 0x8},          // 54
    {441176, 4533, 0x1},          // 55
    {434783, 4600, 0x2},          // 56
    {428571, 4667, 0x4},          // 57
    {425532, 4700, 0x8},          // 58
    {416667, 4800, 0x3},          // 59
    {408163, 4900, 0x8},          // 60
    {405405, 4933, 0x4},          // 61
    {400000, 5000, 0x2},          // 62
    {394737, 5067, 0x1},          // 63
    {392157, 5100, 0x8},          // 64
    {384615, 5200, 0x6},          // 65
    {377358, 5300, 0x8},          // 66
    {375000, 5333, 0x1},          // 67
    {370370, 5400, 0x2},          // 68
    {365854, 5467, 0x4},          // 69
    {363636, 5500, 0x8},          // 70
    {357143, 5600, 0x3},          // 71
    {350877, 5700, 0x8},          // 72
    {348837, 5733, 0x4},          // 73
    {344828, 5800, 0x2},          // 74
    {340909, 5867, 0x1},          // 75
    {338983, 5900, 0x8},          // 76
    {333333, 6000, 0x6},          // 77
    {327869, 6100, 0x8},          // 78
    {326087, 6133, 0x1},          // 79
    {322581, 6200, 0x2},          // 80
    {319149, 6267, 0x4},          // 81
    {317460, 6300, 0x8},          // 82
    {312500, 6400, 0x1},          // 83
    {306122, 6533, 0x4},          // 84
    {300000, 6667, 0x1},          // 85
    {294118, 6800, 0x4},          // 86
    {288462, 6933, 0x1},          // 87
    {283019, 7067, 0x4},          // 88
    {277778, 7200, 0x1},          // 89
    {272727, 7333, 0x4},          // 90
    {267857, 7467, 0x1},          // 91
    {263158, 7600, 0x4},          // 92
    {258621, 7733, 0x1},          // 93
    {254237, 7867, 0x4},          // 94
    {250000, 8000, 0x1},          // 95
    {245902, 8133, 0x4},          // 96
    {241935, 8267, 0x1},          // 97
    {238095, 8400, 0x4},          // 98
    {0, 0, 0},                    // terminator
};

namespace {

constexpr UINT32 kLastRateRow = kFrequencyRowCount - 2;  // row 98, 8400 MT/s
constexpr UINT32 kPs = 1000;                             // fs per ps
constexpr UINT32 kNs = 1000000;                          // fs per ns
// Upper bound on CL times clock period. At 1250000 fs CL 16 is exactly 20 ns and passes, while CL
// 17 does not.
constexpr UINT32 kMaxCasTimeFs = 20 * kNs;
constexpr UINT32 kRefreshIntervalPs = 7800000;       // 7.8 us
constexpr UINT32 kLpddrRefreshIntervalPs = 3900000;  // 3.9 us
constexpr UINT32 kDdr4MediumTimebaseFs = 125000;
constexpr UINT32 kDdr4FineTimebaseFs = 1000;
constexpr UINT16 kClockCountLimit = 0xFFFF;

// Optional-profile blocks: bytes of the first profile, and the step to the second.
constexpr unsigned kDdr3BlockStride = 35;
constexpr unsigned kDdr4BlockStride = 47;

UINT32 SelectedProfile(const MemoryInitContext* ctx) {
  return ctx->Inputs.Config.Profile;
}
bool HalfRatiosAllowed(const MemoryInitContext* ctx) {
  return (ctx->Inputs.Config.FeatureFlags & kFeatureHalfRatios) != 0;
}

UINT16 Le16(const UINT8* spd, unsigned at) {
  return static_cast<UINT16>(spd[at] | (spd[at + 1] << 8));
}
UINT32 Le32(const UINT8* spd, unsigned at) {
  return static_cast<UINT32>(spd[at]) | (static_cast<UINT32>(spd[at + 1]) << 8) |
         (static_cast<UINT32>(spd[at + 2]) << 16) | (static_cast<UINT32>(spd[at + 3]) << 24);
}
// Joins a 4-bit high part, taken from the low (shift 0) or high (shift 4) nibble of a shared byte,
// with a full low byte. High byte 0x21 and low byte 0x80 give 0x180 with shift 0 and 0x280 with
// shift 4.
UINT32 Count12(const UINT8* spd, unsigned high, unsigned low, unsigned shift) {
  return (static_cast<UINT32>((spd[high] >> shift) & 0xF) << 8) | spd[low];
}

// Times in fs, clock counts saturated to the 16-bit fields. An SPD time past 32 bits
// (a corrupt count) keeps its full size through the 64-bit helpers, so a bad image
// cannot wrap into a short timing.
UINT32 ClkFs(MemoryInitContext* ctx, UINT64 timeFs, UINT32 tck) {
  // A zero period means no rate was found for the profile; its timings become 0 instead of
  // dividing by zero.
  if (tck == 0) return 0;
  // Rounds up, but forgives an excess of up to 1% of a clock so that rounded SPD times do not cost
  // an extra one. At 1250000 fs the bias is 1237499: 13762500 fs still gives 11 clocks, and one fs
  // more gives 12.
  const UINT32 bias = tck - tck / 100 - 1;
  UINT64 clocks = 0;
  // Testing against the limit less the bias keeps the 32-bit sum from wrapping. Only the other
  // branch uses ctx, so EncodeDdr4Trtp and EncodeDdr4Twr can pass null: their 7.5 ns and 15 ns
  // stay on this side at the table's clock periods.
  if (timeFs <= 0xFFFFFFFFull - bias) {
    clocks = (static_cast<UINT32>(timeFs) + bias) / tck;
  } else {
    clocks = CbDivU64x64(ctx, timeFs + bias, tck);
  }
  return clocks > kClockCountLimit ? kClockCountLimit : static_cast<UINT32>(clocks);
}

// The fine byte is a signed correction to the coarse count: 8 x 125000 fs with fine byte 0xC2
// (-62) at 1000 fs gives 938000 fs. A correction larger than the coarse time yields 0, since a
// negative value would turn into a huge unsigned one.
UINT64 SpdTime(UINT32 count, UINT8 fine, UINT32 mtb, UINT32 ftb) {
  const INT64 t = static_cast<INT64>(static_cast<UINT64>(count) * mtb) +
                  static_cast<INT64>(static_cast<INT8>(fine)) * static_cast<INT64>(ftb);
  return t < 0 ? 0 : static_cast<UINT64>(t);
}

// One present DIMM as a calculator sees it for one profile.
struct DimmView {
  MemoryInitContext* ctx;
  UINT32 channel;
  UINT32 slot;
  UINT32 profile;
  const UINT8* spd;
  const DimmOutputRecord* dimm;
  // Snapshot of the period stored when the view was made. Code that changes the clock during a
  // pass must use its own value, as FindProfileCas does once it steps to a slower row.
  UINT32 tck;
  UINT32 mtb;
  UINT32 ftb;

  UINT32 Type() const { return dimm->MemoryType; }
  bool Ddr3Layout() const { return UsesDdr3Layout(*dimm, spd); }
  // Memory type and SPD layout are separate questions: an LPDDR3 DIMM may carry either layout.
  // Standard rules therefore pick byte offsets by layout, while rules such as TrasProfile locate
  // the optional block by type.
  bool LpddrInDdr4Layout() const { return Type() == Lpddr3 && !Ddr3Layout(); }
  // Block index, meaningful for the optional profiles only; for a lower profile the unsigned
  // subtraction wraps. For the second optional profile, DDR3 byte 186 becomes 221 and DDR4 byte
  // 396 becomes 443.
  unsigned K() const { return profile - 2; }
  unsigned Ddr3Block(unsigned byte) const { return byte + kDdr3BlockStride * K(); }
  unsigned Ddr4Block(unsigned byte) const { return byte + kDdr4BlockStride * K(); }
  UINT32 Clk(UINT64 timeFs) const { return ClkFs(ctx, timeFs, tck); }
  // n x MTB (+ f x FTB) in clocks.
  UINT32 Mtb(UINT32 count) const { return Clk(SpdTime(count, 0, mtb, ftb)); }
  UINT32 MtbFine(unsigned byte, unsigned fineByte) const {
    return Clk(SpdTime(spd[byte], spd[fineByte], mtb, ftb));
  }
  // Returns 0 both when the timing has no override slot and when the user left it unset, so
  // callers treat 0 as "not overridden" and an override can never force a timing to 0.
  UINT16 Override(UINT8 index) const {
    if (index == OverrideNone) return 0;
    return ctx->Inputs.Controller.Channels[channel].Dimms[slot].TimingOverrides[index];
  }
  // Reads the record at the time of the call, unlike tck, so a rule sees the fields an earlier
  // calculator has stored.
  TimingSet Timings() const { return dimm->Timings[profile]; }
};

const UINT8* SpdImageOf(MemoryInitContext* ctx, UINT32 channel, UINT32 slot) {
  return ctx->Inputs.Controller.Channels[channel].Dimms[slot].SpdImage;
}

bool IsPresent(const MemoryInitContext* ctx, UINT32 channel, UINT32 slot) {
  return ctx->Outputs.Controller.Channels[channel].Dimms[slot].Status == StatusPresent;
}

// Period and timebases are copied from the output records, so SPD counts convert correctly only
// after CalcTimebases has run, and clock counts only after CalcTckAndDataRate. Those two use views
// before the data is complete and must not rely on the fields they are about to produce.
DimmView ViewOf(MemoryInitContext* ctx, UINT32 channel, UINT32 slot, UINT32 profile) {
  const ChannelOutputRecord& record = ctx->Outputs.Controller.Channels[channel];
  const DimmOutputRecord& dimm = record.Dimms[slot];
  const SpdTimebase base = record.SpdTimebases[slot][profile];
  return DimmView{ctx,
                  channel,
                  slot,
                  profile,
                  SpdImageOf(ctx, channel, slot),
                  &dimm,
                  dimm.Timings[profile].TckFs,
                  base.MediumFs,
                  base.FineFs};
}

// Present DIMMs of both channels, channel 0 slot 0 first.
template <typename F>
void ForEachPresentDimm(MemoryInitContext* ctx, UINT32 profile, F&& visit) {
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    for (UINT32 slot = 0; slot < kDimmsPerChannel; ++slot) {
      if (IsPresent(ctx, ch, slot)) visit(ViewOf(ctx, ch, slot, profile));
    }
  }
}

// TimingSet fields are written by their byte offset: the records are packed.
void PutField(TimingSet* set, unsigned offset, UINT32 value) {
  UINT8* bytes = reinterpret_cast<UINT8*>(set) + offset;
  // Saturates because plain truncation would store 65536 as 0. Only 16-bit fields belong here; a
  // TckFs value would be clamped, so it is stored by StoreTckEverywhere or StoreClAndTck.
  const UINT32 v = value > kClockCountLimit ? kClockCountLimit : value;
  bytes[0] = static_cast<UINT8>(v);
  bytes[1] = static_cast<UINT8>(v >> 8);
}

// The profile's field of all four DIMM records and both channel records.
void StoreEverywhere(MemoryInitContext* ctx, UINT32 profile, unsigned offset, UINT32 value) {
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    ChannelOutputRecord& channel = ctx->Outputs.Controller.Channels[ch];
    PutField(&channel.Timings[profile], offset, value);
    for (UINT32 slot = 0; slot < kDimmsPerChannel; ++slot) {
      PutField(&channel.Dimms[slot].Timings[profile], offset, value);
    }
  }
}

void StoreTckEverywhere(MemoryInitContext* ctx, UINT32 profile, UINT32 tck) {
  // Empty slots and channels are written as well, which lets CalcTckAndDataRate read the selected
  // period from channel 0 even when that channel holds no DIMM.
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    ChannelOutputRecord& channel = ctx->Outputs.Controller.Channels[ch];
    channel.Timings[profile].TckFs = tck;
    for (UINT32 slot = 0; slot < kDimmsPerChannel; ++slot) {
      channel.Dimms[slot].Timings[profile].TckFs = tck;
    }
  }
}

void AvailableProfiles(const MemoryInitContext* ctx, bool (&available)[kMemoryProfileCount]) {
  // Callers take this snapshot before their profile loop. A disagreement found on the way clears
  // ProfileMask but does not cut the current pass short; the next calculator is the first to skip
  // the dropped profiles.
  for (UINT32 j = 0; j < kMemoryProfileCount; ++j) available[j] = IsProfileAvailable(ctx, j);
}

// Optional-profile agreement: every DIMM must give the first DIMM's value, or both
// optional profiles are dropped for the rest of the run.
struct Agreement {
  bool seen = false;
  UINT32 first = 0;
  // Needs a fresh object for each profile and timing. The first value becomes the reference even
  // when it is 0, so a DIMM without the profile, entered as 0, conflicts with one reporting 11
  // clocks in whichever order they come.
  void Check(MemoryInitContext* ctx, UINT32 value) {
    if (!seen) {
      seen = true;
      first = value;
    } else if (value != first) {
      ctx->Outputs.ProfileMask = 0;
    }
  }
};

// ---- the common frame of the per-timing calculators ----

typedef UINT32 (*DimmRule)(const DimmView& v);
typedef UINT32 (*DimmLimit)(const DimmView& v, UINT32 value);

// One timing expressed as data: the field to write, the user override that may replace it, and the
// rules that turn standard SPD bytes or an optional-profile block into clocks. RunTimingRule
// supplies the loops and the storing.
struct TimingRule {
  unsigned fieldOffset;
  UINT8 overrideIndex;
  // When false, DIMMs with different values leave the optional profiles enabled and the largest
  // value is simply used.
  bool agree;
  DimmRule standard;
  DimmRule profileBlock;
  DimmLimit limit;  // may be null
};

// Precedence for one DIMM: a non-zero override, in the user profile only, then the standard bytes,
// then the optional block. Agreement is checked before the limit, so DDR3 tWR values of 9 and 10,
// which both end as 10, still count as a mismatch.
UINT32 DimmValue(const TimingRule& rule, const DimmView& v, Agreement& agreement) {
  UINT32 value = 0;
  const UINT16 user = v.profile == ProfileUserDefined ? v.Override(rule.overrideIndex) : 0;
  if (user != 0) {
    value = user;
  } else if (v.profile <= ProfileUserDefined) {
    value = rule.standard(v);
  } else if (DimmHasProfile(*v.dimm, v.profile)) {
    value = rule.profileBlock(v);
    if (rule.agree) agreement.Check(v.ctx, value);
  } else {
    if (rule.agree) agreement.Check(v.ctx, 0);
  }
  // The limit applies to overrides too, and to the 0 of a DIMM without the profile, which AtLeast4
  // turns into 4.
  return rule.limit != nullptr ? rule.limit(v, value) : value;
}

bool RunTimingRule(MemoryInitContext* ctx, const TimingRule& rule) {
  bool available[kMemoryProfileCount];
  AvailableProfiles(ctx, available);
  for (UINT32 j = 0; j < kMemoryProfileCount; ++j) {
    if (!available[j]) continue;
    // The largest count decides for everyone: DIMMs needing 11 and 13 clocks both get 13. With no
    // DIMM present the field becomes 0.
    UINT32 worst = 0;
    Agreement agreement;
    ForEachPresentDimm(ctx, j, [&](const DimmView& v) {
      const UINT32 value = DimmValue(rule, v, agreement);
      if (value > worst) worst = value;
    });
    StoreEverywhere(ctx, j, rule.fieldOffset, worst);
  }
  return true;
}

// ---- standard and profile-block rules ----

UINT32 TrasStandard(const DimmView& v) {
  // LPDDR3 uses a fixed 42 ns instead of an SPD value: 33.6 clocks at 1250000 fs, rounded up to
  // 34. TfawStandard does the same with 50 ns.
  if (v.Type() == Lpddr3) return v.Clk(42 * kNs);
  if (v.Type() == Ddr3) return v.Mtb(Count12(v.spd, 21, 22, 0));
  return v.Mtb(Count12(v.spd, 27, 28, 0));
}
UINT32 TrasProfile(const DimmView& v) {
  if (v.Type() == Ddr3) return v.Mtb(Count12(v.spd, v.Ddr3Block(194), v.Ddr3Block(195), 0));
  return v.Mtb(Count12(v.spd, v.Ddr4Block(404), v.Ddr4Block(405), 0));
}

UINT32 TrcdStandard(const DimmView& v) {
  // The second offset is the fine correction of the first byte. The pairs differ by layout, so
  // both offsets have to change together.
  if (v.Ddr3Layout()) return v.MtbFine(18, 36);
  if (v.LpddrInDdr4Layout()) return v.MtbFine(26, 122);
  return v.MtbFine(25, 122);
}
UINT32 TrcdProfile(const DimmView& v) {
  if (v.Type() == Ddr3) return v.MtbFine(v.Ddr3Block(192), v.Ddr3Block(214));
  return v.MtbFine(v.Ddr4Block(402), v.Ddr4Block(429));
}

bool Ddr3Revision13(const DimmView& v) {
  return v.dimm->OptionalProfileRevision == 0x13;
}

UINT32 TrcProfile(const DimmView& v) {
  if (v.Type() == Ddr3) {
    const UINT32 n = Count12(v.spd, v.Ddr3Block(194), v.Ddr3Block(196), 4);
    // The fine correction is read only from revision 0x13 blocks; for other revisions the coarse
    // count stands alone. TrpProfile follows the same rule.
    const UINT8 fine = Ddr3Revision13(v) ? v.spd[v.Ddr3Block(215)] : 0;
    return v.Clk(SpdTime(n, fine, v.mtb, v.ftb));
  }
  const UINT32 n = Count12(v.spd, v.Ddr4Block(404), v.Ddr4Block(406), 4);
  return v.Clk(SpdTime(n, v.spd[v.Ddr4Block(427)], v.mtb, v.ftb));
}

UINT32 RefreshClocks(const DimmView& v, UINT32 intervalPs) {
  // Works in whole picoseconds and drops the fraction of the period before rounding the count up.
  // At 1071429 fs the divisor is 1071 ps, so 7.8 us becomes 7283 clocks. The 1% allowance of ClkFs
  // is not used here.
  const UINT32 tckPs = v.tck / kPs;
  if (tckPs == 0) return 0;
  return (intervalPs + tckPs - 1) / tckPs;
}
UINT32 TrefiStandard(const DimmView& v) {
  return RefreshClocks(v, v.Type() == Lpddr3 ? kLpddrRefreshIntervalPs : kRefreshIntervalPs);
}
UINT32 TrefiProfile(const DimmView& v) {
  // Only the DDR3 block's own interval is read; the others use the fixed 7.8 us. The DDR3 count is
  // in units of 1000 medium timebases: 62 at 125000 fs is 7750000000 fs, or 6200 clocks of 1250000
  // fs.
  if (v.Type() != Ddr3) return RefreshClocks(v, kRefreshIntervalPs);
  // The product passes 32 bits: it goes through the platform's 64-bit arithmetic.
  const UINT64 t =
      CbMultU64x32(v.ctx, CbMultU64x32(v.ctx, Le16(v.spd, v.Ddr3Block(197)), v.mtb), 1000);
  return v.Clk(t);
}

UINT32 TrfcStandard(const DimmView& v) {
  if (v.Ddr3Layout()) return v.Mtb(Le16(v.spd, 24));
  if (v.LpddrInDdr4Layout()) return v.Mtb(Le16(v.spd, 29));
  return v.Mtb(Le16(v.spd, 30));
}
UINT32 TrfcProfile(const DimmView& v) {
  if (v.Type() == Ddr3) return v.Mtb(Le16(v.spd, v.Ddr3Block(199)));
  return v.Mtb(Le16(v.spd, v.Ddr4Block(407)));
}

UINT32 TrpStandard(const DimmView& v) {
  if (v.Ddr3Layout()) return v.MtbFine(20, 37);
  if (v.LpddrInDdr4Layout()) return v.MtbFine(28, 120);
  return v.MtbFine(26, 121);
}
UINT32 TrpProfile(const DimmView& v) {
  if (v.Type() == Ddr3) {
    const UINT8 fine = Ddr3Revision13(v) ? v.spd[v.Ddr3Block(213)] : 0;
    return v.Clk(SpdTime(v.spd[v.Ddr3Block(191)], fine, v.mtb, v.ftb));
  }
  return v.MtbFine(v.Ddr4Block(403), v.Ddr4Block(428));
}
// tRCD and tRP share one field, so the larger must survive. CalcTrcd has already stored its result
// there: with tRCD at 11 and tRP at 10 this returns 11, and the field keeps 11.
UINT32 TrpWithTrcd(const DimmView& v, UINT32 value) {
  const UINT32 trcd = v.Timings().tRCD_tRP;
  return value > trcd ? value : trcd;
}

UINT32 TfawStandard(const DimmView& v) {
  if (v.Type() == Lpddr3) return v.Clk(50 * kNs);
  if (v.Type() == Ddr3) return v.Mtb(Count12(v.spd, 28, 29, 0));
  return v.Mtb(Count12(v.spd, 36, 37, 0));
}
UINT32 TfawProfile(const DimmView& v) {
  if (v.Type() == Ddr3) return v.Mtb(Count12(v.spd, v.Ddr3Block(203), v.Ddr3Block(204), 0));
  return v.Mtb(Count12(v.spd, v.Ddr4Block(413), v.Ddr4Block(414), 0));
}

UINT32 TrrdStandard(const DimmView& v) {
  if (v.Ddr3Layout()) return v.Mtb(v.spd[19]);
  if (v.LpddrInDdr4Layout()) return v.Clk(10 * kNs);
  // DDR4 has separate tRRD_L and tRRD_S fields, filled by their own rules. The common field gets 0
  // here, which AtLeast4 then lifts to 4.
  return 0;
}
UINT32 TrrdProfile(const DimmView& v) {
  return v.Mtb(v.spd[v.Ddr3Block(202)]);
}
UINT32 AtLeast4(const DimmView&, UINT32 value) {
  return value < 4 ? 4 : value;
}

UINT32 TrtpStandard(const DimmView& v) {
  if (v.Ddr3Layout()) return v.Mtb(v.spd[27]);
  if (v.LpddrInDdr4Layout()) return v.Clk(7500 * kPs);
  // The DDR4 value depends on the clock alone and must be one the mode register can express, so
  // EncodeDdr4Trtp supplies it instead of an SPD byte.
  return EncodeDdr4Trtp(v.tck);
}
UINT32 TrtpProfile(const DimmView& v) {
  if (v.Type() == Ddr3) return v.Mtb(v.spd[v.Ddr3Block(201)]);
  return EncodeDdr4Trtp(v.tck);
}
UINT32 TrtpLimit(const DimmView& v, UINT32 value) {
  // LPDDR3 gets a floor of 4 clocks, which also raises a smaller user override.
  return v.Type() == Lpddr3 && value < 4 ? 4 : value;
}

UINT32 TwrStandard(const DimmView& v) {
  if (v.Ddr3Layout()) return v.Mtb(v.spd[17]);
  if (v.LpddrInDdr4Layout()) {
    UINT32 c = v.Clk(15 * kNs);
    // Above 12 only even counts are returned, and 16 is the ceiling. At 1153846 fs, 15 ns is 13
    // clocks and becomes 14.
    if (c > 12 && (c & 1) != 0) ++c;
    return c > 16 ? 16 : c;
  }
  return EncodeDdr4Twr(v.tck);
}
UINT32 TwrProfile(const DimmView& v) {
  if (v.Type() == Ddr3) return v.Mtb(v.spd[v.Ddr3Block(193)]);
  return EncodeDdr4Twr(v.tck);
}
// DDR3 mode register 0 has no code for an odd write recovery above 8.
UINT32 TwrLimit(const DimmView& v, UINT32 value) {
  // An override is adjusted as well: 13 becomes 14. Odd counts from 17 up pass unchanged.
  const bool odd = value == 9 || value == 11 || value == 13 || value == 15;
  return v.Type() == Ddr3 && odd ? value + 1 : value;
}

UINT32 TwtrStandard(const DimmView& v) {
  if (v.Ddr3Layout()) return v.Mtb(v.spd[26]);
  if (v.LpddrInDdr4Layout()) return v.Clk(7500 * kPs);
  // DDR4 carries this delay in tWTR_L and tWTR_S, so the common field stays 0.
  return 0;
}
UINT32 TwtrProfile(const DimmView& v) {
  return v.Type() == Ddr3 ? v.Mtb(v.spd[v.Ddr3Block(205)]) : 0;
}

UINT32 Trfc2Standard(const DimmView& v) {
  return v.Type() == Ddr4 ? v.Mtb(Le16(v.spd, 32)) : 0;
}
UINT32 Trfc2Profile(const DimmView& v) {
  return v.Type() == Ddr4 ? v.Mtb(Le16(v.spd, v.Ddr4Block(409))) : 0;
}
UINT32 Trfc4Standard(const DimmView& v) {
  return v.Type() == Ddr4 ? v.Mtb(Le16(v.spd, 34)) : 0;
}
UINT32 Trfc4Profile(const DimmView& v) {
  return v.Type() == Ddr4 ? v.Mtb(Le16(v.spd, v.Ddr4Block(411))) : 0;
}

UINT32 TrrdLStandard(const DimmView& v) {
  return v.Type() == Ddr4 ? v.MtbFine(39, 118) : 0;
}
// The DDR3 profile block has no tRRD_L or tRRD_S: a DDR3-layout EEPROM ends at byte
// 255, and bytes of the DDR4 block are neither read from it nor meaningful.
UINT32 TrrdLProfile(const DimmView& v) {
  return v.Ddr3Layout() ? 0 : v.MtbFine(v.Ddr4Block(416), v.Ddr4Block(425));
}
UINT32 TrrdSStandard(const DimmView& v) {
  return v.Type() == Ddr4 ? v.MtbFine(38, 119) : 0;
}
UINT32 TrrdSProfile(const DimmView& v) {
  return v.Ddr3Layout() ? 0 : v.MtbFine(v.Ddr4Block(415), v.Ddr4Block(426));
}
// A fixed 7.5 ns for DDR4, used both as the standard and as the profile-block rule because no SPD
// byte is consulted. At 833333 fs it gives 9 clocks; the 2.5 ns of TwtrSRule gives 3.
UINT32 TwtrLRule(const DimmView& v) {
  return v.Type() == Ddr4 ? v.Clk(7500 * kPs) : 0;
}
UINT32 TwtrSRule(const DimmView& v) {
  return v.Type() == Ddr4 ? v.Clk(2500 * kPs) : 0;
}

constexpr TimingRule kTrasRule{
    offsetof(TimingSet, tRAS), OverrideTras, true, TrasStandard, TrasProfile, nullptr};
constexpr TimingRule kTrcdRule{
    offsetof(TimingSet, tRCD_tRP), OverrideTrcdTrp, true, TrcdStandard, TrcdProfile, nullptr};
constexpr TimingRule kTrefiRule{
    offsetof(TimingSet, tREFI), OverrideTrefi, true, TrefiStandard, TrefiProfile, nullptr};
constexpr TimingRule kTrfcRule{
    offsetof(TimingSet, tRFC), OverrideTrfc, true, TrfcStandard, TrfcProfile, nullptr};
// Writes the same field and honours the same override as kTrcdRule, and must run after it. In the
// reverse order tRCD would overwrite the field without regard to tRP.
constexpr TimingRule kTrpRule{
    offsetof(TimingSet, tRCD_tRP), OverrideTrcdTrp, true, TrpStandard, TrpProfile, TrpWithTrcd};
constexpr TimingRule kTfawRule{
    offsetof(TimingSet, tFAW), OverrideTfaw, true, TfawStandard, TfawProfile, nullptr};
constexpr TimingRule kTrrdRule{
    offsetof(TimingSet, tRRD), OverrideTrrd, false, TrrdStandard, TrrdProfile, AtLeast4};
constexpr TimingRule kTrtpRule{
    offsetof(TimingSet, tRTP), OverrideTrtp, true, TrtpStandard, TrtpProfile, TrtpLimit};
constexpr TimingRule kTwrRule{
    offsetof(TimingSet, tWR), OverrideTwr, true, TwrStandard, TwrProfile, TwrLimit};
constexpr TimingRule kTwtrRule{
    offsetof(TimingSet, tWTR), OverrideTwtr, true, TwtrStandard, TwtrProfile, nullptr};
constexpr TimingRule kTrfc2Rule{
    offsetof(TimingSet, tRFC2), OverrideTrfc2, true, Trfc2Standard, Trfc2Profile, nullptr};
constexpr TimingRule kTrfc4Rule{
    offsetof(TimingSet, tRFC4), OverrideTrfc4, true, Trfc4Standard, Trfc4Profile, nullptr};
constexpr TimingRule kTrrdLRule{
    offsetof(TimingSet, tRRD_L), OverrideTrrdL, true, TrrdLStandard, TrrdLProfile, nullptr};
constexpr TimingRule kTrrdSRule{
    offsetof(TimingSet, tRRD_S), OverrideTrrdS, true, TrrdSStandard, TrrdSProfile, nullptr};
constexpr TimingRule kTwtrLRule{
    offsetof(TimingSet, tWTR_L), OverrideTwtrL, true, TwtrLRule, TwtrLRule, nullptr};
constexpr TimingRule kTwtrSRule{
    offsetof(TimingSet, tWTR_S), OverrideTwtrS, true, TwtrSRule, TwtrSRule, nullptr};

// ---- clock period and CAS latency ----

const FrequencyRow& Row(UINT32 index) {
  return FrequencyTable[index];
}
// Rounds to the nearest picosecond, the unit in which rows are compared. The sentinel's 0xFFFFFFFF
// wraps to 499 on adding 500 and so counts as 0 ps, as does the terminator; the search therefore
// cannot choose row 0.
UINT32 RowPeriodPs(UINT32 index) {
  return static_cast<UINT32>(Row(index).TckFs + 500u) / kPs;
}
// RatioFlags holds two bits per reference family: bit `family` for an integer ratio, bit `family +
// 2` for a half ratio. Flags 0x6 on the 1200 row mean integer on family 1 and half on family 0.
UINT8 IntegerBit(UINT32 family) {
  return static_cast<UINT8>(1u << family);
}
UINT8 HalfBit(UINT32 family) {
  return static_cast<UINT8>(1u << (family + 2));
}

// The DIMM's minimum clock period for the profile as its SPD (or the user ratio)
// gives it; `raise` tells whether the silicon's minimum applies to it.
UINT32 RawMinTck(const DimmView& v, bool* raise) {
  UINT32 t = 0;
  *raise = true;
  // A user ratio of 0 means none was given; the user profile then takes its minimum period from
  // the SPD like the standard one.
  if (v.profile == ProfileUserDefined && v.ctx->Inputs.Config.UserClockRatio != 0) {
    t = RatioToClockPeriodFs(v.ctx, v.ctx->Inputs.Config.UserClockRatio,
                             v.ctx->Outputs.RefClockType, v.ctx->Inputs.Config.ReferenceClockHz);
  } else if (v.profile <= ProfileUserDefined) {
    t = static_cast<UINT32>(v.Ddr3Layout() ? SpdTime(v.spd[12], v.spd[34], v.mtb, v.ftb)
                                           : SpdTime(v.spd[18], v.spd[125], v.mtb, v.ftb));
  } else {
    *raise = v.profile == SelectedProfile(v.ctx);
    // The 0 goes into the agreement check of CalcTckAndDataRate, where it conflicts with any DIMM
    // that does have the profile.
    if (!DimmHasProfile(*v.dimm, v.profile)) return 0;
    t = static_cast<UINT32>(
        v.Type() == Ddr3 ? SpdTime(v.spd[v.Ddr3Block(186)], v.spd[v.Ddr3Block(211)], v.mtb, v.ftb)
                         : SpdTime(v.spd[v.Ddr4Block(396)], v.spd[v.Ddr4Block(431)], v.mtb, v.ftb));
  }
  return t;
}

// The row for an optional profile may come from the 100 MHz family when that gives a
// faster clock; the selected profile then runs on that family.
struct RowChoice {
  UINT32 row = 0;
  UINT32 tck = 0;
  UINT8 half = 0;
};
// Example without half ratios: a request for 1000000 fs stops at row 15 (1867) on the 133 MHz
// family, but the 100 MHz family reaches row 17 (2000), so row 17 wins for an optional profile
// when that family is allowed.
RowChoice ChooseRow(MemoryInitContext* ctx, UINT32 profile, UINT32 family, UINT32 tck) {
  RowChoice choice;
  SelectDataRateForTck(ctx, family, tck, &choice.row, &choice.tck, &choice.half);
  MemoryOutputs& out = ctx->Outputs;
  if (profile >= ProfileOptional1 && out.RefClockType == kRefClock133Family &&
      out.RefClock100Allowed != 0) {
    RowChoice other;
    SelectDataRateForTck(ctx, kRefClock100Family, tck, &other.row, &other.tck, &other.half);
    // Rows are sorted by rising rate, so a higher index is a faster clock. On a tie the current
    // family stays.
    if (other.row > choice.row) {
      choice = other;
      // The reference clock is shared by all profiles, so only the selected one may switch it. The
      // change is visible at once to profiles handled later in the same loop.
      if (profile == SelectedProfile(ctx)) out.RefClockType = kRefClock100Family;
    }
  }
  return choice;
}

// A selected user profile with its own clock ratio runs that ratio as the policy sets
// it; every other selected profile runs its row's ratio.
bool UserRatioSelected(const MemoryInitContext* ctx) {
  return SelectedProfile(ctx) == ProfileUserDefined && ctx->Inputs.Config.UserClockRatio != 0;
}

enum class CasMap { Ddr3, Ddr4, Lpddr3 };

struct CasInputs {
  UINT32 mask = 0;
  UINT32 taa = 0;
  UINT32 cl = 0;
  UINT32 maxCl = 0;
  CasMap map = CasMap::Ddr3;
};

// Gathers what the CAS search needs from one DIMM: mask, minimum CAS time, highest CL and the
// meaning of the mask bits. A DIMM without the optional profile keeps mask 0, which offers no
// latency.
CasInputs CasInputsOf(const DimmView& v) {
  CasInputs in;
  // The standard and user profiles follow the SPD's own type byte, because the mask's position and
  // bit meaning belong to the image. Optional profiles follow the DIMM's memory type.
  const UINT8 type = v.spd[2];
  const bool optional = v.profile >= ProfileOptional1;
  bool asDdr3 = false;
  if (optional) {
    asDdr3 = v.Type() == Ddr3;
    if (DimmHasProfile(*v.dimm, v.profile)) {
      if (asDdr3) {
        // Keeps 15 bits, CL 4 to CL 18, in step with the maxCl of 18 set below.
        in.mask = Le16(v.spd, v.Ddr3Block(188)) & 0x7FFF;
        in.taa = static_cast<UINT32>(
            SpdTime(v.spd[v.Ddr3Block(187)], v.spd[v.Ddr3Block(212)], v.mtb, v.ftb));
      } else {
        // Keeps 18 bits, CL 7 to CL 24, in step with the maxCl of 24 set below.
        in.mask = Le32(v.spd, v.Ddr4Block(397)) & 0x3FFFF;
        in.taa = static_cast<UINT32>(
            SpdTime(v.spd[v.Ddr4Block(401)], v.spd[v.Ddr4Block(430)], v.mtb, v.ftb));
      }
    }
  } else if (type == kSpdTypeDdr4) {
    in.mask = Le32(v.spd, 20) & 0x3FFFF;
    in.taa = static_cast<UINT32>(SpdTime(v.spd[24], v.spd[123], v.mtb, v.ftb));
  } else if (type == kSpdTypeLpddr3) {
    // The highest bit kept is bit 20, which the LPDDR3 mapping reads as CL 40, hence maxCl.
    in.mask = Le32(v.spd, 20) & 0x155DFF;
    in.taa = static_cast<UINT32>(SpdTime(v.spd[24], v.spd[123], v.mtb, v.ftb));
    in.maxCl = 40;
    in.map = CasMap::Lpddr3;
  } else {
    asDdr3 = true;
    in.mask = Le16(v.spd, 14) & 0x7FFF;
    in.taa = static_cast<UINT32>(SpdTime(v.spd[16], v.spd[35], v.mtb, v.ftb));
  }
  if (in.map != CasMap::Lpddr3) {
    in.map = asDdr3 ? CasMap::Ddr3 : CasMap::Ddr4;
    in.maxCl = asDdr3 ? 18 : 24;
  }
  return in;
}

// Bit of the CAS-latency mask for a CAS latency; -1 when the mapping has none.
int CasBit(CasMap map, UINT32 cl) {
  switch (map) {
    case CasMap::Ddr3:
      return cl >= 4 ? static_cast<int>(cl - 4) : -1;
    case CasMap::Ddr4:
      return cl >= 7 ? static_cast<int>(cl - 7) : -1;
    case CasMap::Lpddr3:
      // LPDDR3 numbering is not linear: CL 3, 6, 8, 9, 10 and 11 take bits 0 to 5, and from CL 12
      // the bit is half the latency, so CL 12 is bit 6 and CL 14 is bit 7.
      if (cl >= 12) return static_cast<int>(cl / 2);
      if (cl >= 8) return static_cast<int>(cl - 6);
      if (cl == 3) return 0;
      if (cl == 6) return 1;
      return -1;
  }
  return -1;
}

bool CasInMask(CasMap map, UINT32 mask, UINT32 cl) {
  const int bit = CasBit(map, cl);
  // The range test comes before the shift because shifting a 32-bit mask by 32 or more is
  // undefined; CL 63 in the DDR3 mapping would ask for bit 59.
  return bit >= 0 && bit < 32 && ((mask >> bit) & 1u) != 0;
}

// The CAS latencies a DIMM's mask offers, as one CAS-latency-indexed map (bit n: CL
// n) whatever layout its SPD uses, so that DIMMs of different layouts combine.
constexpr UINT32 kClMapBits = 64;
UINT64 CasLatenciesOf(const CasInputs& in) {
  UINT64 latencies = 0;
  // Translates bit positions into latencies: bit 7 of a DDR3 mask and bit 4 of a DDR4 mask both
  // become bit 11 here, so the maps can be combined with a plain AND.
  for (UINT32 cl = 0; cl < kClMapBits; ++cl) {
    if (CasInMask(in.map, in.mask, cl)) latencies |= 1ull << cl;
  }
  return latencies;
}

UINT32 ClWithGuard(UINT32 taa, UINT32 tck, UINT32 guard) {
  if (tck == 0) return 0;
  // Rounds up but forgives an excess up to `guard`. For 13770000 fs at 1250000 fs (11.016 clocks),
  // a 2.5% guard gives CL 11 and a 1% guard gives CL 12.
  return (taa + tck - guard - 1) / tck;
}

void StoreClAndTck(MemoryInitContext* ctx, UINT32 profile, UINT32 cl, UINT32 tck) {
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    ChannelOutputRecord& channel = ctx->Outputs.Controller.Channels[ch];
    for (UINT32 slot = 0; slot < kDimmsPerChannel; ++slot) {
      // Unlike StoreEverywhere, this writes present DIMMs and their channel only; the records of
      // empty slots keep what they had.
      if (!IsPresent(ctx, ch, slot)) continue;
      channel.Dimms[slot].Timings[profile].CL = static_cast<UINT16>(cl);
      channel.Dimms[slot].Timings[profile].TckFs = tck;
      channel.Timings[profile].CL = static_cast<UINT16>(cl);
      channel.Timings[profile].TckFs = tck;
    }
  }
}

// The next slower row the reference family can run, starting at `row - 1`.
UINT32 NextSlowerRow(const MemoryInitContext* ctx, UINT32 row) {
  // Uses the reference family now in force, and the same flag rules as SelectDataRateForTck. The
  // return value 0 means even row 1 was passed without a usable rate.
  const UINT32 family = ctx->Outputs.RefClockType;
  for (UINT32 r = row; r > 1;) {
    --r;
    const UINT8 flags = Row(r).RatioFlags;
    if ((flags & IntegerBit(family)) != 0) return r;
    if ((flags & HalfBit(family)) != 0 && HalfRatiosAllowed(ctx)) return r;
  }
  return 0;
}

// Finds a CAS latency for one profile; false when none fits at any permitted rate.
bool FindProfileCas(MemoryInitContext* ctx, UINT32 j) {
  // Works in two stages. The first pass over the DIMMs collects the highest required CL, the
  // latencies common to all and the lowest maximum. The loop then looks upward for a usable CL
  // and, when there is none, moves to a slower row and starts over with the CL needed there.
  const UINT32 selected = SelectedProfile(ctx);
  const bool userSelected = j == ProfileUserDefined && selected == ProfileUserDefined;
  UINT32 tck = ctx->Outputs.Controller.Channels[0].Timings[j].TckFs;
  UINT32 cl = 0;
  // Starts with all bits set, so that ANDing in each DIMM's map leaves only the latencies every
  // DIMM offers.
  UINT64 latencies = ~0ull;
  UINT32 maxCl = 0xFFFFFFFF;
  bool userCl = false;
  bool any = false;
  Agreement agreement;
  ForEachPresentDimm(ctx, j, [&](const DimmView& v) {
    any = true;
    tck = v.tck;
    CasInputs in = CasInputsOf(v);
    const UINT16 user = j == ProfileUserDefined ? v.Override(OverrideCl) : 0;
    if (user != 0) {
      in.cl = user;
      // An override replaces the computed CL and stops this DIMM's mask from restricting the
      // choice within the mapping's range.
      in.mask = 0xFFFFFFFF;
      userCl = true;
    } else {
      // The first attempt allows 2.5% of a clock; the retries at slower rows below allow 1%.
      in.cl = ClWithGuard(in.taa, v.tck, 25 * v.tck / 1000);
    }
    if (j >= ProfileOptional1) {
      if (!DimmHasProfile(*v.dimm, j)) in.cl = 0;
      agreement.Check(ctx, in.cl);
    }
    if (v.Type() == Ddr4) {
      // DDR4 skips CL 23 in favour of 24. For a selected user profile, anything above 24 is cut to
      // 24, the DDR4 maximum, so that it is not rejected by the search.
      if (in.cl == 23) in.cl = 24;
      if (userSelected && in.cl > 24) in.cl = 24;
    }
    // Bits 4 and 6, which the LPDDR3 mapping reads as CL 10 and CL 12, are treated as offered
    // whatever the SPD says.
    if (v.Type() == Lpddr3) in.mask |= (1u << 4) | (1u << 6);
    if (in.cl > cl) cl = in.cl;
    latencies &= CasLatenciesOf(in);
    if (in.maxCl < maxCl) maxCl = in.maxCl;
  });
  if (!any || tck == 0) return false;

  // Repeats the earlier choice to learn the row index, which the records do not hold, so that the
  // search knows where to step down from.
  UINT32 row = ChooseRow(ctx, j, ctx->Outputs.RefClockType, tck).row;
  for (;;) {
    bool accepted = false;
    for (; cl <= maxCl; ++cl) {
      const bool offered = cl < kClMapBits && ((latencies >> cl) & 1u) != 0;
      // A selected user profile takes its CL as it stands, limited only by maxCl. Other profiles
      // need a CL all DIMMs offer and a CAS time within 20 ns.
      if (userSelected || (cl * tck <= kMaxCasTimeFs && offered)) {
        accepted = true;
        break;
      }
    }
    if (accepted) break;
    // A ratio or CL the user has fixed is not traded for a slower clock; the search fails instead.
    if (userSelected && (ctx->Inputs.Config.UserClockRatio != 0 || userCl)) return false;
    row = NextSlowerRow(ctx, row);
    if (row == 0) return false;
    tck = Row(row).TckFs;
    // The old CL belongs to the faster clock and is recomputed. With 13750000 fs at 833333 fs, CL
    // 17 is needed; if the DIMMs offer at most 16, the 133 MHz family without half ratios drops to
    // row 19, where 938000 fs needs only CL 15.
    cl = 0;
    ForEachPresentDimm(ctx, j, [&](const DimmView& v) {
      const UINT32 c = ClWithGuard(CasInputsOf(v).taa, tck, tck / 100);
      if (c > cl) cl = c;
    });
  }
  if (j == selected) ctx->Outputs.TckFs = tck;
  // The period is stored again because it may have become slower; timings calculated after this
  // count in the stored value.
  StoreClAndTck(ctx, j, cl, tck);
  return true;
}

// ---- CAS write latency ----

struct CwlRow {
  UINT32 maxTckFs;
  UINT8 ddr4;  // 0xFF: 14 when CL < 16, else 16; 0xFE: 9 when CL < 11, else 11
  UINT8 ddr3;
  UINT8 lpddr3;  // 0: CWL 7 with CL 10
};
constexpr UINT8 kDdr4Cwl14or16 = 0xFF;
constexpr UINT8 kDdr4Cwl9or11 = 0xFE;
constexpr UINT8 kLpddrSlowCwl = 0;
constexpr UINT32 kLpddrSlowCwlValue = 7;
constexpr UINT16 kLpddrSlowCl = 10;
// Sorted by rising period, and the first row whose limit is not below the clock applies: 1250000
// fs uses the fifth row, 1250001 fs the sixth. Keep the order and the final catch-all row, which
// makes the search succeed for any period.
constexpr CwlRow kCwlRows[] = {
    {769231, 18, 10, 9},
    {833333, kDdr4Cwl14or16, 10, 9},
    {938000, 14, 10, 9},
    {1071429, 12, 9, 9},
    {1250000, kDdr4Cwl9or11, 8, 7},
    {1500000, 9, 7, 7},
    {1666667, 9, 6, 6},
    {1875000, 9, 6, kLpddrSlowCwl},
    {2500000, 0, 5, kLpddrSlowCwl},
    {0xFFFFFFFF, 0, 0, kLpddrSlowCwl},
};
constexpr UINT32 kDdr4OptionalCwlLimitFs = 1500000;

const CwlRow& CwlRowFor(UINT32 tck) {
  for (const CwlRow& row : kCwlRows) {
    if (tck <= row.maxTckFs) return row;
  }
  return kCwlRows[sizeof(kCwlRows) / sizeof(kCwlRows[0]) - 1];
}

UINT32 Ddr4Cwl(UINT32 tck, UINT32 cl) {
  const UINT8 code = CwlRowFor(tck).ddr4;
  // Where a clock allows two write latencies, CL decides. At 833333 fs CL 15 gives CWL 14 and CL
  // 16 gives 16; at 1250000 fs CL 10 gives 9 and CL 11 gives 11.
  if (code == kDdr4Cwl14or16) return cl < 16 ? 14 : 16;
  if (code == kDdr4Cwl9or11) return cl < 11 ? 9 : 11;
  return code;
}

// ---- voltage ----

constexpr UINT32 kDefaultVoltageMv = 1100;
constexpr UINT32 kMinProfileVoltageMv = 1000;
constexpr UINT32 kMaxProfileVoltageMv = 2000;

UINT32 StandardVoltage(const DimmView& v) {
  if (v.Ddr3Layout()) {
    // The lowest supported voltage is tested first, so a DIMM flagging both 1.2 V and 1.35 V
    // reports 1200. CalcDramVoltage then takes the highest of these over all DIMMs.
    const UINT8 b = v.spd[6];
    if ((b & (1u << 2)) != 0) return 1200;
    if ((b & (1u << 1)) != 0) return 1350;
    return 1500;
  }
  if (v.Type() == Ddr4) return 1200;
  return (v.spd[11] & 1u) != 0 ? 1200 : 1500;
}

UINT32 ProfileVoltage(const DimmView& v) {
  UINT32 mv = 0;
  if (v.Type() == Ddr3) {
    const UINT8 d = v.spd[v.Ddr3Block(185)];
    const UINT32 fraction = d & 0x1F;
    // Bits 5 and 6 are whole volts, the low five bits steps of 50 mV: 0x2D is 1000 + 13 x 50 =
    // 1650 mV. A fraction of 20 or more would spill into the next volt and is held at 999.
    mv = ((d >> 5) & 3u) * 1000 + (fraction >= 20 ? 999 : fraction * 50);
  } else {
    const UINT8 d = v.spd[v.Ddr4Block(393)];
    const UINT32 hundredths = d & 0x7F;
    // The low seven bits are hundredths of a volt and bit 7 adds one volt: 0xA3 is 350 + 1000 =
    // 1350 mV.
    mv = hundredths >= 100 ? 999 : hundredths * 10;
    if ((d & 0x80) != 0) mv += 1000;
  }
  // Results are held between 1000 and 2000 mV, so an empty voltage byte counts as 1000 mV.
  if (mv < kMinProfileVoltageMv) mv = kMinProfileVoltageMv;
  return mv > kMaxProfileVoltageMv ? kMaxProfileVoltageMv : mv;
}

}  // namespace

UINT32 GetTckForDataRate(UINT32 dataRate) {
  // Needs the exact rate from the table: 2667 gives 750000 fs, whereas 2666 matches nothing and
  // gets the slowest period, 2500000 fs.
  for (UINT32 i = 1; i <= kLastRateRow; ++i) {
    if (Row(i).DataRate == dataRate) return Row(i).TckFs;
  }
  return Row(1).TckFs;
}

UINT32 SelectDataRateForTck(MemoryInitContext* ctx, UINT32 family, UINT32 tckFs, UINT32* row,
                            UINT32* rowTckFs, UINT8* half) {
  // Rounding to whole picoseconds lets SPD periods meet table rows: 682000 fs matches the 2933
  // row, whose 681818 fs also rounds to 682, where an exact comparison would fall back to 2900.
  const UINT32 c = tckFs / kPs + ((tckFs % kPs) >= kPs / 2 ? 1 : 0);
  UINT32 found = 0;
  bool any = false;
  for (UINT32 i = 0; i <= kLastRateRow; ++i) {
    // Picks the fastest row that is not faster than requested. The terminator counts as 0 ps, so
    // requests below the last row's period still land on row 98; a request of 0 matches no row.
    if (RowPeriodPs(i) >= c && RowPeriodPs(i + 1) < c) {
      found = i;
      any = true;
      break;
    }
  }
  UINT8 useHalf = 0;
  // Step down to a row the family reaches; a half-ratio row only while half ratios
  // are allowed, and an integer-ratio row always runs without the half step.
  while (any && found != 0) {
    const UINT8 flags = Row(found).RatioFlags;
    if ((flags & IntegerBit(family)) != 0) break;
    if ((flags & HalfBit(family)) != 0 && HalfRatiosAllowed(ctx)) {
      useHalf = 1;
      break;
    }
    --found;
  }
  if (found == 0) {
    // Slower than the slowest row: no rate of the table runs this clock.
    if (row != nullptr) *row = 0;
    if (rowTckFs != nullptr) *rowTckFs = 0;
    if (half != nullptr) *half = 0;
    return 0;
  }
  if (row != nullptr) *row = found;
  if (rowTckFs != nullptr) *rowTckFs = Row(found).TckFs;
  if (half != nullptr) *half = useHalf;
  return Row(found).DataRate;
}

bool IsProfileAvailable(const MemoryInitContext* ctx, UINT32 profile) {
  if (profile <= ProfileUserDefined) return true;
  if (profile >= kMemoryProfileCount) return false;
  // Bit 0 stands for the first optional profile. This mask covers the whole system and is cleared
  // on disagreement, while DimmHasProfile reads what a single DIMM declares.
  return ((ctx->Outputs.ProfileMask >> (profile - ProfileOptional1)) & 1u) != 0;
}

bool DimmHasProfile(const DimmOutputRecord& dimm, UINT32 profile) {
  if (profile <= ProfileUserDefined) return true;
  if (profile >= kMemoryProfileCount) return false;
  return ((dimm.OptionalProfiles >> (profile - ProfileOptional1)) & 1u) != 0;
}

UINT32 EncodeDdr4Trtp(UINT32 tckFs) {
  // Produces 5 to 10 or 12, and never 11. The 7.5 ns give 6 at 1250000 fs and 9 at 833333 fs; at
  // 681818 fs they give 11, which becomes 12.
  UINT32 a = tckFs == 0 ? 0 : ClkFs(nullptr, 7500 * kPs, tckFs);
  if (a < 5) a = 5;
  if (a == 11 || a > 12) a = 12;
  return a;
}

UINT32 EncodeDdr4Twr(UINT32 tckFs) {
  UINT32 a = tckFs == 0 ? 0 : ClkFs(nullptr, 15 * kNs, tckFs);
  // Ends on an even count from 10 to 24 without 22. The 15 ns give 18 at 833333 fs; at 789474 fs
  // they give 19, raised to 20, and at 681818 fs they give 22, moved to 24.
  a += a & 1u;
  if (a < 10) a = 10;
  if (a >= 25) a = 24;
  if (a == 22) a = 24;
  return a;
}

bool CalcTimebases(MemoryInitContext* ctx) {
  bool available[kMemoryProfileCount];
  AvailableProfiles(ctx, available);
  for (UINT32 j = 0; j < kMemoryProfileCount; ++j) {
    if (!available[j]) continue;
    ForEachPresentDimm(ctx, j, [&](const DimmView& v) {
      SpdTimebase base{0, 0};
      const bool optional = j >= ProfileOptional1;
      if (optional && !DimmHasProfile(*v.dimm, j)) {
        // no profile: both timebases 0
      } else if (optional && v.Type() == Ddr3) {
        // The block's two medium timebases sit side by side, not one per profile stride.
        const UINT8 dividend = v.spd[180 + 2 * v.K()];
        const UINT8 divisor = v.spd[181 + 2 * v.K()];
        // Dividend over divisor in nanoseconds, converted to fs: 1 over 8 gives 125000. A zero
        // divisor leaves the timebase at 0, which makes every time based on it 0.
        base.MediumFs = divisor == 0 ? 0 : dividend * 1000000u / divisor;
        const UINT8 fine = v.spd[184];
        // One fine timebase byte serves both optional profiles. For revision 0x12 it is ignored,
        // so fine corrections count as 0.
        if (v.dimm->OptionalProfileRevision != 0x12 && (fine & 0xF) != 0) {
          base.FineFs = (fine >> 4) * 1000u / (fine & 0xF);
        }
      } else if (!optional && v.Ddr3Layout()) {
        const UINT8 fine = v.spd[9];
        // High nibble over low nibble in picoseconds: 0x52 gives 5 x 1000 / 2 = 2500 fs.
        base.FineFs = (fine & 0xF) == 0 ? 0 : (fine >> 4) * 1000u / (fine & 0xF);
        base.MediumFs = v.spd[11] == 0 ? 0 : v.spd[10] * 1000000u / v.spd[11];
      } else {
        // DDR4-style SPDs select timebases by code. Code 0 gives 125000 fs and 1000 fs; with
        // another code the timebase is 0 and contributes nothing to a time.
        base.MediumFs = ((v.spd[17] >> 2) & 3u) == 0 ? kDdr4MediumTimebaseFs : 0;
        base.FineFs = (v.spd[17] & 3u) == 0 ? kDdr4FineTimebaseFs : 0;
      }
      ctx->Outputs.Controller.Channels[v.channel].SpdTimebases[v.slot][j] = base;
    });
  }
  return true;
}

bool CalcTckAndDataRate(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  const UINT32 selected = SelectedProfile(ctx);
  // The standard profile's clock comes from the 133 MHz family; running it on the
  // other family would give a different (possibly faster) rate than the period every
  // timing is computed for.
  if (selected == ProfileStandardSpd) out.RefClockType = kRefClock133Family;
  bool available[kMemoryProfileCount];
  AvailableProfiles(ctx, available);
  for (UINT32 j = 0; j < kMemoryProfileCount; ++j) {
    if (!available[j]) continue;
    UINT32 tck = 0;
    Agreement agreement;
    ForEachPresentDimm(ctx, j, [&](const DimmView& v) {
      bool raise = false;
      UINT32 t = RawMinTck(v, &raise);
      if (j >= ProfileOptional1) {
        // Records the first DIMM's period as its profile states it, before it is raised to the
        // silicon's minimum or matched to a table row.
        if (!agreement.seen) out.OptionalProfileTckFs[j - ProfileOptional1] = t;
        // Checked before the minimum is applied, since raising two different periods to the same
        // floor would hide that the DIMMs disagree.
        agreement.Check(ctx, t);
      }
      // An optional period of 0 means the DIMM has no such profile and must stay 0 rather than be
      // raised to a valid-looking clock.
      if (raise && (j <= ProfileUserDefined || t != 0) && t < out.MinTckFs) t = out.MinTckFs;
      if (t > tck) tck = t;
    });
    const UINT32 family = j == ProfileStandardSpd ? kRefClock133Family : out.RefClockType;
    const RowChoice choice = ChooseRow(ctx, j, family, tck);
    if (j == selected && !(j == ProfileUserDefined && UserRatioSelected(ctx))) {
      out.HalfRatio = choice.half;
    }
    // Stores the period of the chosen row, not the requested one, or 0 when no row fits. Later
    // clock counts then match a rate the controller can produce.
    StoreTckEverywhere(ctx, j, choice.tck);
  }
  out.TckFs = out.Controller.Channels[0].Timings[selected & 3].TckFs;
  return true;
}

bool CalcCasLatency(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  const UINT32 selected = SelectedProfile(ctx);
  bool available[kMemoryProfileCount];
  AvailableProfiles(ctx, available);
  bool result = false;
  for (UINT32 j = 0; j < kMemoryProfileCount; ++j) {
    if (!available[j]) continue;
    // An optional profile without a usable period is passed over; it has no clock to search with.
    if (j >= ProfileOptional1 && out.Controller.Channels[0].Timings[j].TckFs == 0) continue;
    const bool found = FindProfileCas(ctx, j);
    // Only the selected profile decides success. Failure in another one leaves its records alone
    // and the run goes on.
    if (found && j == selected) result = true;
  }
  UINT8 half = 0;
  // Looked up afresh because the CAS search may have slowed the selected clock after its first row
  // was chosen.
  out.DataRate = SelectDataRateForTck(ctx, out.RefClockType, out.TckFs, nullptr, nullptr, &half);
  // The controller runs the half step exactly when the chosen rate needs it.
  if (!UserRatioSelected(ctx)) out.HalfRatio = half;
  return result && out.DataRate != 0;
}

bool CalcCasWriteLatency(MemoryInitContext* ctx) {
  bool available[kMemoryProfileCount];
  AvailableProfiles(ctx, available);
  for (UINT32 j = 0; j < kMemoryProfileCount; ++j) {
    if (!available[j]) continue;
    UINT32 worst = 0;
    bool lpddrSlow = false;
    Agreement agreement;
    ForEachPresentDimm(ctx, j, [&](const DimmView& v) {
      // CL must be final by now, because the DDR4 write latency depends on it.
      const UINT32 cl = v.Timings().CL;
      const UINT16 user = j == ProfileUserDefined ? v.Override(OverrideCwl) : 0;
      UINT32 cwl = 0;
      if (user != 0) {
        cwl = user;
      } else if (v.tck == 0) {
        cwl = 0;
      } else if (j >= ProfileOptional1) {
        if (DimmHasProfile(*v.dimm, j)) {
          if (v.Type() == Ddr3) {
            cwl = v.Mtb(v.spd[v.Ddr3Block(190)]);
          } else if (v.Type() == Ddr4 && v.tck <= kDdr4OptionalCwlLimitFs) {
            cwl = Ddr4Cwl(v.tck, cl);
          }
        }
        agreement.Check(ctx, cwl);
      } else if (v.Type() == Ddr4) {
        cwl = Ddr4Cwl(v.tck, cl);
      } else if (v.Type() == Ddr3) {
        cwl = CwlRowFor(v.tck).ddr3;
      } else {
        cwl = CwlRowFor(v.tck).lpddr3;
        if (cwl == kLpddrSlowCwl) {
          cwl = kLpddrSlowCwlValue;
          lpddrSlow = true;
        }
      }
      if (cwl > worst) worst = cwl;
    });
    StoreEverywhere(ctx, j, offsetof(TimingSet, CWL), worst);
    // Replaces the CL that CalcCasLatency found, for the whole profile, since the slow LPDDR3
    // write latency of 7 is paired with CL 10. Running the two calculators in reverse order would
    // lose this.
    if (lpddrSlow) StoreEverywhere(ctx, j, offsetof(TimingSet, CL), kLpddrSlowCl);
  }
  return true;
}

bool CalcTras(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTrasRule);
}
bool CalcTrcd(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTrcdRule);
}

// Stores no timing. It only compares the DIMMs' tRC for the optional profiles, and a difference
// clears ProfileMask.
bool CalcTrc(MemoryInitContext* ctx) {
  bool available[kMemoryProfileCount];
  AvailableProfiles(ctx, available);
  for (UINT32 j = ProfileOptional1; j < kMemoryProfileCount; ++j) {
    if (!available[j]) continue;
    Agreement agreement;
    ForEachPresentDimm(ctx, j, [&](const DimmView& v) {
      agreement.Check(ctx, DimmHasProfile(*v.dimm, j) ? TrcProfile(v) : 0);
    });
  }
  return true;
}

bool CalcTrefi(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTrefiRule);
}
bool CalcTrfc(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTrfcRule);
}
bool CalcTrp(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTrpRule);
}

bool CalcTrpAllBanks(MemoryInitContext* ctx) {
  bool available[kMemoryProfileCount];
  AvailableProfiles(ctx, available);
  for (UINT32 j = 0; j < kMemoryProfileCount; ++j) {
    if (!available[j]) continue;
    bool anyLpddr = false;
    UINT32 worst = 0;
    ForEachPresentDimm(ctx, j, [&](const DimmView& v) {
      if (v.Type() != Lpddr3) return;
      anyLpddr = true;
      const bool ddr3Map = v.spd[2] == kSpdTypeLpddr3Ddr3Map;
      const UINT32 t = ddr3Map ? v.MtbFine(39, 40) : v.MtbFine(27, 121);
      const UINT32 trcdTrp = v.Timings().tRCD_tRP;
      // Accepts an all-bank precharge only 0 to 3 clocks above the shared tRCD_tRP: with 15
      // stored, 17 counts and 19 does not. A smaller value such as 14 wraps in the unsigned
      // subtraction and is refused as well. CalcTrp must have run before.
      if (t >= 4 && t - trcdTrp <= 3 && t > worst) worst = t;
    });
    if (anyLpddr) StoreEverywhere(ctx, j, offsetof(TimingSet, tRPab), worst);
  }
  return true;
}

bool CalcTfaw(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTfawRule);
}
bool CalcTrrd(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTrrdRule);
}
bool CalcTrtp(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTrtpRule);
}
bool CalcTwr(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTwrRule);
}
bool CalcTwtr(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTwtrRule);
}
bool CalcTrfc2(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTrfc2Rule);
}
bool CalcTrfc4(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTrfc4Rule);
}
bool CalcTrrdL(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTrrdLRule);
}
bool CalcTrrdS(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTrrdSRule);
}
bool CalcTwtrL(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTwtrLRule);
}
bool CalcTwtrS(MemoryInitContext* ctx) {
  return RunTimingRule(ctx, kTwtrSRule);
}

bool CalcCommandRate(MemoryInitContext* ctx) {
  bool available[kMemoryProfileCount];
  AvailableProfiles(ctx, available);
  const UINT32 user = ctx->Inputs.UserCommandRate;
  for (UINT32 j = 0; j < kMemoryProfileCount; ++j) {
    if (!available[j]) continue;
    UINT32 worst = j <= ProfileUserDefined ? 1 : 0;
    ForEachPresentDimm(ctx, j, [&](const DimmView& v) {
      // No user setting means 1. For an optional profile of a DDR3 DIMM the block's own value
      // replaces it.
      UINT32 n = user != 0 ? user : 1;
      if (j >= ProfileOptional1) {
        if (!DimmHasProfile(*v.dimm, j)) {
          n = 0;
        } else if (v.Type() == Ddr3) {
          n = v.Mtb(v.spd[v.Ddr3Block(208)]);
          // A block that gives no command rate gets 2 clocks, the slower setting, instead of the
          // usual default of 1.
          if (n == 0) n = 2;
        }
      }
      if (n > worst) worst = n;
    });
    StoreEverywhere(ctx, j, offsetof(TimingSet, CommandRate), worst);
  }
  return true;
}

bool CalcDramVoltage(MemoryInitContext* ctx) {
  bool available[kMemoryProfileCount];
  AvailableProfiles(ctx, available);
  const UINT32 user = ctx->Inputs.UserDramVoltageMv;
  for (UINT32 j = 0; j < kMemoryProfileCount; ++j) {
    if (!available[j]) continue;
    // For the standard and user profiles 1100 mV is also the floor, and it holds for a user
    // voltage as well. An optional profile starts at 0 and depends on its DIMMs alone.
    UINT32 worst = j <= ProfileUserDefined ? kDefaultVoltageMv : 0;
    ForEachPresentDimm(ctx, j, [&](const DimmView& v) {
      UINT32 mv = 0;
      if (j == ProfileUserDefined && user != 0) {
        mv = user;
      } else if (j <= ProfileUserDefined) {
        mv = StandardVoltage(v);
      } else if (DimmHasProfile(*v.dimm, j)) {
        mv = ProfileVoltage(v);
      }
      if (mv > worst) worst = mv;
    });
    ctx->Outputs.ProfileVoltageMv[j] = worst;
    for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
      for (UINT32 slot = 0; slot < kDimmsPerChannel; ++slot) {
        ctx->Outputs.Controller.Channels[ch].Dimms[slot].ProfileVoltageMv[j] = worst;
      }
    }
  }
  return true;
}

// The same order as in kTimingCalculators, without the first two and last two entries. The
// dependencies hold here too: CAS latency before write latency, and tRCD before tRP before the
// all-bank tRP.
const TimingCalculator kClockDependentCalculators[] = {
    CalcCasLatency, CalcCasWriteLatency, CalcTras,  CalcTrcd,  CalcTrc,   CalcTrefi, CalcTrfc,
    CalcTrp,        CalcTrpAllBanks,     CalcTfaw,  CalcTrrd,  CalcTrtp,  CalcTwr,   CalcTwtr,
    CalcTrfc2,      CalcTrfc4,           CalcTrrdL, CalcTrrdS, CalcTwtrL, CalcTwtrS,
};

// The order is part of the contract, because each calculator reads what earlier ones stored.
// Timebases are needed to read periods, periods to count clocks, and CalcCasLatency may change the
// period all later timings use.
const TimingCalculator kTimingCalculators[kTimingCalculatorCount] = {
    CalcTimebases,   CalcTckAndDataRate,
    CalcCasLatency,  CalcCasWriteLatency,
    CalcTras,        CalcTrcd,
    CalcTrc,         CalcTrefi,
    CalcTrfc,        CalcTrp,
    CalcTrpAllBanks, CalcTfaw,
    CalcTrrd,        CalcTrtp,
    CalcTwr,         CalcTwtr,
    CalcTrfc2,       CalcTrfc4,
    CalcTrrdL,       CalcTrrdS,
    CalcTwtrL,       CalcTwtrS,
    CalcCommandRate, CalcDramVoltage,
};

bool RecalculateTimingsForClock(MemoryInitContext* ctx, UINT32 tckFs) {
  MemoryOutputs& out = ctx->Outputs;
  const UINT32 selected = SelectedProfile(ctx);
  // Saved because CalcCasLatency may rewrite the rate, family and half step while it searches.
  // They are put back on success and failure alike, whereas timings already written to the records
  // stay.
  const UINT32 rate = out.DataRate, family = out.RefClockType;
  const UINT8 half = out.HalfRatio;
  StoreTckEverywhere(ctx, selected, tckFs);
  out.TckFs = tckFs;
  // From the CAS latency to the last timing: the timebases and periods stay, and the
  // command rate and voltage do not follow the clock.
  bool ok = true;
  // The call stands left of `&&`, so the remaining calculators still run after one has failed.
  for (TimingCalculator calc : kClockDependentCalculators) ok = calc(ctx) && ok;
  // A CAS latency found only at a slower clock does not fit the clock that runs.
  ok = ok && out.Controller.Channels[0].Timings[selected & 3].TckFs == tckFs;
  out.TckFs = tckFs;
  out.DataRate = rate;
  out.RefClockType = family;
  out.HalfRatio = half;
  return ok;
}

bool RunTimingCalculators(MemoryInitContext* ctx) {
  for (TimingCalculator calc : kTimingCalculators) {
    // Stops at the first failure, leaving later timings uncalculated. Of the calculators in the
    // table only CalcCasLatency can report one, when the selected profile has no usable CL or
    // rate.
    if (!calc(ctx)) return false;
  }
  return true;
}
