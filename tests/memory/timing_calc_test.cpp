// Timing calculation: the frequency table and rate selection, the worked TimingSets
// of built DDR4, DDR3 and LPDDR3 images (every value worked by hand from the SPD
// times and the clock rounding), the CAS-latency search, the optional profiles and
// the clock the controller then runs.
#include "memory/core/timing_calc.h"

#include <gtest/gtest.h>

#include "memory/core/mem_clock.h"
#include "tests/memory/packed_value.h"
#include "tests/memory/spd_fixture.h"

namespace {

using memtest::SpdFixture;
using memtest::Val;

TEST(FrequencyTable, TellingRowsAndLookups) {
  EXPECT_EQ(Val(FrequencyTable[0].TckFs), 0xFFFFFFFFu);
  EXPECT_EQ(Val(FrequencyTable[99].DataRate), 0u);
  const struct {
    UINT32 rate, tck;
    UINT8 flags;
  } rows[] = {{800, 2500000, 0x3},  {1000, 2000000, 0x2}, {1100, 1818182, 0x8},
              {1200, 1666667, 0x6}, {1333, 1500000, 0x1}, {1467, 1363636, 0x4},
              {1600, 1250000, 0x3}, {1867, 1071429, 0x1}, {2133, 938000, 0x1},
              {2400, 833333, 0x3},  {2667, 750000, 0x1},  {3200, 625000, 0x3},
              {6200, 322581, 0x2},  {6300, 317460, 0x8},  {6400, 312500, 0x1},
              {6800, 294118, 0x4},  {8400, 238095, 0x4}};
  for (const auto& r : rows) {
    bool found = false;
    for (const FrequencyRow& row : FrequencyTable) {
      if (row.DataRate != r.rate) continue;
      found = true;
      EXPECT_EQ(Val(row.TckFs), r.tck) << r.rate;
      EXPECT_EQ(row.RatioFlags, r.flags) << r.rate;
    }
    EXPECT_TRUE(found) << r.rate;
    EXPECT_EQ(GetTckForDataRate(r.rate), r.tck);
  }
  EXPECT_EQ(GetTckForDataRate(2134), 2500000u);
}

TEST(SelectDataRateForTck, RowsFamiliesAndHalfRatios) {
  struct Case {
    UINT32 family, tck;
    bool halfAllowed;
    UINT32 rate, row;
    UINT8 half;
  };
  const Case cases[] = {
      {0, 1071429, false, 1867, 15, 0},
      {1, 1071429, false, 1800, 14, 0},
      // An integer-ratio row never runs with the half step, even when half ratios
      // are allowed.
      {1, 1071429, true, 1800, 14, 0},
      {0, 833333, true, 2400, 23, 0},
      {0, 1363636, true, 1467, 9, 1},
      // A half-ratio row is passed over when the policy forbids half ratios.
      {0, 1363636, false, 1333, 7, 0},
      {0, 833000, false, 2400, 23, 0},  // rounds to the 2400 row's 833 ps
      // 2300 (the fastest row not faster) is a 100 MHz half ratio, 2267 a 133 MHz half
      // ratio and 2200 a 100 MHz ratio: the 133 MHz family runs 2133.
      {0, 833700, false, 2133, 19, 0},
      {0, 2500000, false, 800, 1, 0},
      {0, 2600000, false, 0, 0, 0},  // slower than the slowest row
      {0, 0, false, 0, 0, 0},
  };
  for (Case c : cases) {
    SpdFixture f;
    f->Inputs.Config.FeatureFlags = c.halfAllowed ? kFeatureHalfRatios : 0;
    UINT32 row = 99, rowTck = 1;
    UINT8 half = 7;
    EXPECT_EQ(SelectDataRateForTck(f.ctx(), c.family, c.tck, &row, &rowTck, &half), c.rate)
        << c.tck;
    EXPECT_EQ(row, c.row) << c.tck;
    EXPECT_EQ(half, c.half) << c.tck;
    EXPECT_EQ(rowTck, c.rate == 0 ? 0u : FrequencyTable[c.row].TckFs) << c.tck;
  }
}

TEST(TimingEncoders, Ddr4WriteRecoveryAndReadToPrecharge) {
  EXPECT_EQ(EncodeDdr4Twr(625000), 24u);
  EXPECT_EQ(EncodeDdr4Twr(681818), 24u);
  EXPECT_EQ(EncodeDdr4Twr(833333), 18u);
  EXPECT_EQ(EncodeDdr4Twr(1250000), 12u);
  EXPECT_EQ(EncodeDdr4Twr(2500000), 10u);
  EXPECT_EQ(EncodeDdr4Trtp(681818), 12u);
  EXPECT_EQ(EncodeDdr4Trtp(833333), 9u);
  EXPECT_EQ(EncodeDdr4Trtp(2500000), 5u);
  EXPECT_EQ(EncodeDdr4Trtp(0), 5u);
}

// Every field of a TimingSet, for one comparison.
struct Expected {
  UINT32 tck;
  UINT16 commandRate, cl, cwl, tFAW, tRAS, tRCD_tRP, tREFI, tRFC, tRFC2, tRFC4, tRPab, tRRD, tRRD_L,
      tRRD_S, tRTP, tWR, tWTR, tWTR_L, tWTR_S;
};

// The CAS latency (and the period it was found at) goes to present DIMMs only.
void ExpectTimings(const TimingSet& t, const Expected& e, const char* where, bool present = true) {
  if (present) {
    EXPECT_EQ(Val(t.TckFs), e.tck) << where;
    EXPECT_EQ(Val(t.CL), e.cl) << where;
  }
  EXPECT_EQ(Val(t.CommandRate), e.commandRate) << where;
  EXPECT_EQ(Val(t.CWL), e.cwl) << where;
  EXPECT_EQ(Val(t.tFAW), e.tFAW) << where;
  EXPECT_EQ(Val(t.tRAS), e.tRAS) << where;
  EXPECT_EQ(Val(t.tRCD_tRP), e.tRCD_tRP) << where;
  EXPECT_EQ(Val(t.tREFI), e.tREFI) << where;
  EXPECT_EQ(Val(t.tRFC), e.tRFC) << where;
  EXPECT_EQ(Val(t.tRFC2), e.tRFC2) << where;
  EXPECT_EQ(Val(t.tRFC4), e.tRFC4) << where;
  EXPECT_EQ(Val(t.tRPab), e.tRPab) << where;
  EXPECT_EQ(Val(t.tRRD), e.tRRD) << where;
  EXPECT_EQ(Val(t.tRRD_L), e.tRRD_L) << where;
  EXPECT_EQ(Val(t.tRRD_S), e.tRRD_S) << where;
  EXPECT_EQ(Val(t.tRTP), e.tRTP) << where;
  EXPECT_EQ(Val(t.tWR), e.tWR) << where;
  EXPECT_EQ(Val(t.tWTR), e.tWTR) << where;
  EXPECT_EQ(Val(t.tWTR_L), e.tWTR_L) << where;
  EXPECT_EQ(Val(t.tWTR_S), e.tWTR_S) << where;
}

void ExpectEveryRecord(SpdFixture& f, UINT32 profile, const Expected& e) {
  for (unsigned ch = 0; ch < 2; ++ch) {
    const bool populated =
        Val(f.Dimm(ch, 0).Status) == StatusPresent || Val(f.Dimm(ch, 1).Status) == StatusPresent;
    ExpectTimings(f.Channel(ch).Timings[profile], e, "channel record", populated);
    for (unsigned slot = 0; slot < 2; ++slot) {
      ExpectTimings(f.Dimm(ch, slot).Timings[profile], e, "DIMM record",
                    Val(f.Dimm(ch, slot).Status) == StatusPresent);
    }
  }
}

// DDR4-2400 with 13.75 ns tAA/tRCD/tRP, two ranks of 8 Gb x8. At 833333 fs a time T
// is (T + 824999) / 833333 clocks: tRCD 17.49 -> 17, tRAS 32 ns 39.39 -> 39, tRFC
// 350/260/160 ns -> 420/312/192, tFAW 21 ns 26.19 -> 26, tRRD_L 4.9 ns 6.87 -> 6,
// tRRD_S 3.3 ns 4.95 -> 4, tWTR_L 7.5 ns 9.99 -> 9, tWTR_S 2.5 ns 3.99 -> 3; tRTP
// 7.5 ns -> 9; tWR 15 ns -> 18; tREFI (7800000 + 832) / 833 = 9364; CL: (13750000 +
// 833333 - 20833 - 1) / 833333 = 17.47 -> 17, and CWL 16 since CL is not below 16.
sim::SpdParams Ddr4Worked() {
  sim::SpdParams p = sim::Ddr4Udimm2400Params(2);
  p.tAAminPs = p.tRCDminPs = p.tRPminPs = 13750;
  return p;
}
constexpr Expected kDdr4Worked{833333, 1, 17, 16, 26, 39, 17, 9364, 420, 312,
                               192,    0, 4,  6,  4,  9,  18, 0,    9,   3};

TEST(TimingCalculation, WorkedDdr4TimingSet) {
  SpdFixture f;
  f.Put(0, 0, sim::BuildSpdImage(Ddr4Worked()));
  f.Put(1, 1, sim::BuildSpdImage(Ddr4Worked()));
  ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  ASSERT_TRUE(f.Timings());
  ExpectEveryRecord(f, ProfileStandardSpd, kDdr4Worked);
  ExpectEveryRecord(f, ProfileUserDefined, kDdr4Worked);
  EXPECT_EQ(Val(f->Outputs.TckFs), 833333u);
  EXPECT_EQ(Val(f->Outputs.DataRate), 2400u);
  EXPECT_EQ(f->Outputs.HalfRatio, 0);
  EXPECT_EQ(Val(f->Outputs.ProfileVoltageMv[0]), 1200u);
  EXPECT_EQ(Val(f.Dimm(0, 1).ProfileVoltageMv[0]), 1200u);
  const SpdTimebase base = f.Channel(1).SpdTimebases[1][0];
  EXPECT_EQ(base.MediumFs, 125000u);
  EXPECT_EQ(base.FineFs, 1000u);
}

// DDR3-1600 (1.35 V) at 1250000 fs, a time T is (T + 1237499) / 1250000 clocks:
// tRCD/tRP 13.75 ns -> 11, tRAS 35 ns -> 28, tRFC 260 ns -> 208, tFAW 30 ns -> 24,
// tRRD 6 ns 5.79 -> 5, tRTP and tWTR 7.5 ns -> 6, tWR 15 ns -> 12; tREFI (7800000 +
// 1249) / 1250 = 6240; CL (13750000 + 1250000 - 31250 - 1) / 1250000 = 11; CWL 8.
constexpr Expected kDdr3Worked{1250000, 1, 11, 8, 24, 28, 11, 6240, 208, 0,
                               0,       0, 5,  0, 0,  6,  12, 6,    0,   0};

TEST(TimingCalculation, WorkedDdr3TimingSet) {
  SpdFixture f;
  f.Put(0, 0, sim::Ddr3Udimm1600());
  ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  ASSERT_TRUE(f.Timings());
  ExpectEveryRecord(f, ProfileStandardSpd, kDdr3Worked);
  EXPECT_EQ(Val(f->Outputs.DataRate), 1600u);
  EXPECT_EQ(Val(f->Outputs.ProfileVoltageMv[0]), 1350u);
}

// LPDDR3-1600 soldered down, DDR4 layout, at 1250000 fs: tRCD/tRP 18 ns -> 15, tRAS
// 42 ns -> 34, tRFC 210 ns -> 168, tRPab 21 ns 17.79 -> 17 (within 3 of 15), tFAW
// 50 ns -> 40, tRRD 10 ns -> 8, tRTP/tWTR 7.5 ns -> 6, tWR 15 ns -> 12; tREFI
// (3900000 + 1249) / 1250 = 3120; CL (15000000 + 1218749) / 1250000 = 12; CWL 7.
constexpr Expected kLpddr3Worked{1250000, 1,  12, 7, 40, 34, 15, 3120, 168, 0,
                                 0,       17, 8,  0, 0,  6,  12, 6,    0,   0};

TEST(TimingCalculation, WorkedLpddr3TimingSet) {
  SpdFixture f;
  f.Put(0, 0, sim::Lpddr3MemoryDown1600());
  f.ValidLpddrMaps();
  ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  ASSERT_TRUE(f.Timings());
  ExpectEveryRecord(f, ProfileStandardSpd, kLpddr3Worked);
  EXPECT_EQ(Val(f->Outputs.ProfileVoltageMv[0]), 1200u);
}

TEST(TimingCalculation, SlowLpddr3TakesCwl7WithCl10) {
  SpdFixture f;
  sim::SpdParams p = sim::Lpddr3MemoryDown1600Params();
  p.tCKminPs = 1875;  // 1067 MT/s
  f.Put(0, 0, sim::BuildSpdImage(p));
  f.ValidLpddrMaps();
  ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  ASSERT_TRUE(f.Timings());
  EXPECT_EQ(Val(f->Outputs.DataRate), 1067u);
  for (unsigned ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(Val(f.Channel(ch).Timings[0].CWL), 7);
    EXPECT_EQ(Val(f.Channel(ch).Timings[0].CL), 10);
    EXPECT_EQ(Val(f.Dimm(ch, 1).Timings[0].CL), 10);
  }
}

TEST(TimingCalculation, CwlRows) {
  struct Case {
    std::function<sim::SpdParams()> params;
    UINT32 tckPs;
    UINT32 taaPs;
    UINT16 cwl;
  };
  const Case cases[] = {
      {sim::Ddr3Udimm1600Params, 1500, 13500, 7},  // 1333
      {sim::Ddr3Udimm1600Params, 1875, 13125, 6},  // 1067
      {sim::Ddr3Udimm1600Params, 2500, 12500, 5},  // 800
      {Ddr4Worked, 833, 12500, 14},                // 2400, CL 15
      {Ddr4Worked, 833, 13750, 16},                // 2400, CL 17
  };
  for (const Case& c : cases) {
    SpdFixture f;
    sim::SpdParams p = c.params();
    p.tCKminPs = c.tckPs;
    p.tAAminPs = c.taaPs;
    f.Put(0, 0, sim::BuildSpdImage(p));
    ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
    ASSERT_TRUE(f.Timings());
    EXPECT_EQ(Val(f.Channel(0).Timings[0].CWL), c.cwl) << c.tckPs << " " << c.taaPs;
  }
}

struct CasCase {
  const char* what;
  std::function<sim::SpdParams()> params;
  std::vector<unsigned> cls;
  UINT32 taaPs;
  UINT32 rate;
  UINT16 cl;
};

TEST(TimingCalculation, CasLatencySearch) {
  const CasCase cases[] = {
      {"a mask without 17 takes 18", Ddr4Worked, {15, 16, 18, 19}, 13750, 2400, 18},
      {"a computed 23 becomes 24", Ddr4Worked, {20, 22, 23, 24}, 19000, 2400, 24},
      // CL 11 is not offered; 17 and 18 would pass 20 ns at 1600; at 1333 (the next
      // 133 MHz-family row, 1467 being a half ratio) CL 10 is offered: 15 ns.
      {"the 20 ns cap steps the rate down",
       sim::Ddr3Udimm1600Params,
       {5, 6, 7, 8, 9, 10, 17, 18},
       13750,
       1333,
       10},
  };
  for (const CasCase& c : cases) {
    SpdFixture f;
    sim::SpdParams p = c.params();
    p.casLatencies = c.cls;
    p.tAAminPs = c.taaPs;
    f.Put(0, 0, sim::BuildSpdImage(p));
    ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess) << c.what;
    ASSERT_TRUE(f.Timings()) << c.what;
    EXPECT_EQ(Val(f->Outputs.DataRate), c.rate) << c.what;
    EXPECT_EQ(Val(f.Channel(0).Timings[0].CL), c.cl) << c.what;
    EXPECT_EQ(Val(f.Dimm(0, 0).Timings[0].TckFs), GetTckForDataRate(c.rate)) << c.what;
  }
  // No CAS latency at any rate: the selected profile fails.
  SpdFixture f;
  sim::SpdParams p = sim::Ddr3Udimm1600Params();
  p.casLatencies = {18};
  p.tAAminPs = 13750;
  f.Put(0, 0, sim::BuildSpdImage(p));
  EXPECT_EQ(ProcessSpdData(f.ctx()), StepNoUsableDimm);
}

// DDR4 optional-profile block for profile k of the DIMM at (ch, slot): 3200 MT/s,
// tAA `taaMtb` x 125 ps, every CL, voltage byte `volt`.
void PutDdr4Profile(SpdFixture& f, unsigned ch, unsigned slot, unsigned k, UINT8 taaMtb,
                    UINT8 volt) {
  UINT8* s = f.Spd(ch, slot);
  s[384] = 0x0C;
  s[385] = 0x4A;
  s[386] = static_cast<UINT8>(s[386] | (1u << k));
  s[387] = 0x20;
  const unsigned o = 47 * k;
  s[393 + o] = volt;
  s[396 + o] = 5;  // 625 ps
  s[397 + o] = 0xFF;
  s[398 + o] = 0xFF;
  s[399 + o] = 0x03;
  s[401 + o] = taaMtb;
  s[402 + o] = 110;  // tRCD 13.75 ns
  s[403 + o] = 110;
  s[404 + o] = 0x01;  // tRAS 256 x 125 ps = 32 ns
  s[405 + o] = 0x00;
  s[407 + o] = 0xF0;  // tRFC 2800 x 125 ps = 350 ns
  s[408 + o] = 0x0A;
}

TEST(TimingCalculation, SelectedOptionalProfileRunsItsOwnClock) {
  SpdFixture f;
  f.Put(0, 0, sim::BuildSpdImage(Ddr4Worked()));
  PutDdr4Profile(f, 0, 0, 0, 110, 0x94);
  f->Inputs.Config.Profile = ProfileOptional1;
  ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  ASSERT_TRUE(f.Timings());
  EXPECT_EQ(f->Outputs.ProfileMask, 1);
  EXPECT_EQ(Val(f->Outputs.TckFs), 625000u);
  EXPECT_EQ(Val(f->Outputs.DataRate), 3200u);
  EXPECT_EQ(Val(f->Outputs.OptionalProfileTckFs[0]), 625000u);
  const TimingSet t = f.Channel(0).Timings[ProfileOptional1];
  // 13.75 ns at 625000 fs: CL (13750000 + 625000 - 15625 - 1) / 625000 = 22; tRAS
  // (32000000 + 618749) / 625000 = 52; tRFC 350 ns -> 560; CWL from the first row, 18.
  EXPECT_EQ(Val(t.CL), 22);
  EXPECT_EQ(Val(t.tRAS), 52);
  EXPECT_EQ(Val(t.tRFC), 560);
  EXPECT_EQ(Val(t.CWL), 18);
  EXPECT_EQ(Val(t.tRCD_tRP), 22);
  EXPECT_EQ(Val(f->Outputs.ProfileVoltageMv[ProfileOptional1]), 1200u);
  // The standard profile is still worked out beside it.
  EXPECT_EQ(Val(f.Channel(0).Timings[0].TckFs), 833333u);
  EXPECT_EQ(Val(f.Channel(0).Timings[0].CL), 17);
}

TEST(TimingCalculation, OptionalProfileVoltages) {
  struct Case {
    UINT8 volt;
    UINT32 mv;
  };
  for (Case c : {Case{0x94, 1200}, Case{0x35, 1000}, Case{0xFF, 1999}}) {
    SpdFixture f;
    f.Put(0, 0, sim::BuildSpdImage(Ddr4Worked()));
    PutDdr4Profile(f, 0, 0, 0, 110, c.volt);
    ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
    EXPECT_EQ(Val(f->Outputs.ProfileVoltageMv[ProfileOptional1]), c.mv) << int(c.volt);
  }
  // DDR3 block: byte 185 holds whole volts in bits 6:5 and 50 mV steps below.
  for (Case c : {Case{0x2A, 1500}, Case{0x27, 1350}}) {
    SpdFixture f;
    f.Put(0, 0, sim::Ddr3Udimm1600());
    UINT8* s = f.Spd(0, 0);
    s[176] = 0x0C;
    s[177] = 0x4A;
    s[178] = 0x01;
    s[179] = 0x13;
    s[180] = 1;
    s[181] = 8;
    s[185] = c.volt;
    s[186] = 10;  // 1.25 ns
    s[187] = 110;
    s[188] = 0xFF;
    s[189] = 0x7F;
    ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
    EXPECT_EQ(Val(f->Outputs.ProfileVoltageMv[ProfileOptional1]), c.mv) << int(c.volt);
  }
}

// Two DDR3 DIMMs whose 256 bytes are the same keep their common optional profile
// whatever lies past the EEPROM's end in the 512-byte buffers.
TEST(TimingCalculation, Ddr3OptionalProfilesReadOnlyTheDdr3Layout) {
  SpdFixture f;
  for (unsigned ch = 0; ch < 2; ++ch) {
    f.Put(ch, 0, sim::Ddr3Udimm1600());
    UINT8* s = f.Spd(ch, 0);
    const UINT8 block[] = {0x0C, 0x4A, 0x01, 0x13, 1, 8, 0, 0, 0, 0x27, 10, 110, 0xFF, 0x7F};
    std::memcpy(s + 176, block, sizeof block);  // one profile, DDR3-1600 at 1.35 V
  }
  // What another DIMM's bus read or a stale buffer left beyond byte 255.
  for (unsigned b : {415u, 416u, 425u, 426u}) f.Spd(1, 0)[b] = static_cast<UINT8>(b);
  ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  EXPECT_EQ(f->Outputs.ProfileMask, 1) << "the profile still agrees";
  const TimingSet t = f.Channel(1).Timings[ProfileOptional1];
  EXPECT_EQ(Val(t.tRRD_L), 0);
  EXPECT_EQ(Val(t.tRRD_S), 0);
}

TEST(TimingCalculation, DisagreeingOptionalProfilesAreDroppedAfterTheCasLatency) {
  SpdFixture f;
  f.Put(0, 0, sim::BuildSpdImage(Ddr4Worked()));
  f.Put(1, 0, sim::BuildSpdImage(Ddr4Worked()));
  PutDdr4Profile(f, 0, 0, 0, 110, 0x94);
  PutDdr4Profile(f, 1, 0, 0, 120, 0x94);  // another tAA
  ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  EXPECT_EQ(f->Outputs.ProfileMask, 0);
  const TimingSet t = f.Channel(0).Timings[ProfileOptional1];
  // The CAS latency calculator still finished the profile (15 ns -> 24 at 625000 fs);
  // the later calculators skipped it.
  EXPECT_EQ(Val(t.CL), 24);
  EXPECT_EQ(Val(t.CWL), 0);
  EXPECT_EQ(Val(t.tRAS), 0);
  EXPECT_EQ(Val(f->Outputs.ProfileVoltageMv[ProfileOptional1]), 0u);
}

TEST(TimingCalculation, LpddrAllBankPrechargeMustSitNearTrp) {
  struct Case {
    UINT32 tRPabPs;
    UINT16 expected;
  };
  // tRCD/tRP 18 ns -> 15 clocks at 1600; 24 ns -> 19 (4 above): not taken.
  for (Case c : {Case{21000, 17}, Case{24000, 0}, Case{18000, 15}}) {
    SpdFixture f;
    sim::SpdParams p = sim::Lpddr3MemoryDown1600Params();
    p.tRPabPs = c.tRPabPs;
    f.Put(0, 0, sim::BuildSpdImage(p));
    f.ValidLpddrMaps();
    ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
    ASSERT_TRUE(f.Timings());
    EXPECT_EQ(Val(f.Channel(0).Timings[0].tRPab), c.expected) << c.tRPabPs;
  }
}

TEST(TimingCalculation, UserProfileOverridesAndCaps) {
  SpdFixture f;
  f.Put(0, 0, sim::BuildSpdImage(Ddr4Worked()));
  f->Inputs.Config.Profile = ProfileUserDefined;
  f->Inputs.UserCommandRate = 2;
  f->Inputs.UserDramVoltageMv = 1250;
  DimmInputRecord& in = f->Inputs.Controller.Channels[0].Dimms[0];
  in.TimingOverrides[OverrideCl] = 30;
  in.TimingOverrides[OverrideTras] = 45;
  in.TimingOverrides[OverrideTrrd] = 2;
  ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  ASSERT_TRUE(f.Timings());
  const TimingSet u = f.Channel(0).Timings[ProfileUserDefined];
  EXPECT_EQ(Val(u.CL), 24) << "a DDR4 CAS latency is capped at 24";
  EXPECT_EQ(Val(u.tRAS), 45);
  EXPECT_EQ(Val(u.tRRD), 4) << "the command spacing floor holds for user values too";
  EXPECT_EQ(Val(u.CommandRate), 2);
  EXPECT_EQ(Val(f->Outputs.ProfileVoltageMv[ProfileUserDefined]), 1250u);
  EXPECT_EQ(Val(f.Channel(0).Timings[0].CommandRate), 2);
  EXPECT_EQ(Val(f.Channel(0).Timings[0].tRAS), 39);
}

TEST(TimingCalculation, CorruptTimeCountsSaturateInsteadOfWrapping) {
  SpdFixture f;
  f.Put(0, 0, sim::BuildSpdImage(Ddr4Worked()));
  f.Spd(0, 0)[30] = 0xFF;  // tRFC 65535 x 125 ps: past 32 bits in fs
  f.Spd(0, 0)[31] = 0xFF;
  ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess);
  ASSERT_TRUE(f.Timings());
  // (8191875000 + 824999) / 833333 = 9831 clocks, not a wrapped short count.
  EXPECT_EQ(Val(f.Channel(0).Timings[0].tRFC), 9831);
}

// ---- the clock the controller runs for the timings ----

struct ClockCase {
  const char* what;
  UINT32 dimmTckPs;
  UINT32 featureFlags;
  UINT32 policyRefType;
  UINT32 minTckFs;
  UINT32 rate;
  UINT8 half;
};

TEST(TimingCalculation, TheControllerRunsNoFasterThanTheTimings) {
  const ClockCase cases[] = {
      // Half ratios allowed by the policy: an integer-ratio rate must not run with the
      // half step (that would be 2533 MT/s).
      {"DDR4-2400, half ratios allowed", 833, kFeatureHalfRatios, 0, 0, 2400, 0},
      // The standard profile is worked out on the 133 MHz family; with the 100 MHz
      // family left in the policy, 2133 would have run as 2200.
      {"DDR4-2400 limited to 2133, 100 MHz policy", 833, 0, 1, 938000, 2133, 0},
      {"1467-capable DIMM, half ratios allowed", 1364, kFeatureHalfRatios, 0, 0, 1467, 1},
      {"1467-capable DIMM, half ratios forbidden", 1364, 0, 0, 0, 1333, 0},
  };
  for (const ClockCase& c : cases) {
    SpdFixture f;
    sim::SpdParams p = Ddr4Worked();
    p.tCKminPs = c.dimmTckPs;
    f.Put(0, 0, sim::BuildSpdImage(p));
    f->Inputs.Config.FeatureFlags = c.featureFlags;
    ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess) << c.what;
    ASSERT_TRUE(f.Timings(c.minTckFs, c.policyRefType)) << c.what;
    EXPECT_EQ(Val(f->Outputs.DataRate), c.rate) << c.what;
    EXPECT_EQ(f->Outputs.HalfRatio, c.half) << c.what;
    ASSERT_EQ(SetMemoryClockRatio(f.ctx()), StepSuccess) << c.what;
    UINT32 runningTck = 0;
    const UINT32 running = ReadMemClockRatio(f.ctx(), &runningTck, nullptr, nullptr, nullptr);
    EXPECT_EQ(running, c.rate) << c.what;
    // The running period is not shorter than the one the timings were computed for
    // (the 2133 row's 938000 fs stands for 937500).
    EXPECT_GE(runningTck + 500, Val(f.Channel(0).Timings[0].TckFs)) << c.what;
  }
}

}  // namespace

namespace {

// An LPDDR3 part described in the DDR3 layout (0xF1) and one in the JEDEC layout
// (0x0F) keep their CAS-latency masks in different bit maps; both offer CL 12, which
// tAA 15 ns at 1600 MT/s (tCK 1.25 ns) asks for, so the system runs 1600 MT/s with CL
// 12 whichever channel holds which part.
TEST(TimingCalculation, MixedLpddr3LayoutsCombineTheirCasLatenciesInOneMap) {
  sim::SpdParams jedec = sim::Lpddr3MemoryDown1600Params();
  jedec.casLatencies = {12};
  jedec.moduleType = sim::kSpdModuleSoDimm;  // a type both layouts accept
  sim::SpdParams ddr3Layout = jedec;
  ddr3Layout.ddr3Layout = true;
  for (bool swapped : {false, true}) {
    SpdFixture f;
    f.Put(0, 0, sim::BuildSpdImage(swapped ? ddr3Layout : jedec));
    f.Put(1, 0, sim::BuildSpdImage(swapped ? jedec : ddr3Layout));
    f.ValidLpddrMaps();
    ASSERT_EQ(ProcessSpdData(f.ctx()), StepSuccess) << swapped;
    ASSERT_TRUE(f.Timings()) << swapped;
    EXPECT_EQ(Val(f->Outputs.DataRate), 1600u) << swapped;
    EXPECT_EQ(Val(f.Channel(0).Timings[0].CL), 12) << swapped;
    EXPECT_EQ(Val(f.Channel(1).Timings[0].CL), 12) << swapped;
  }
}

}  // namespace
