// The fitted power models. Every record's key and input means are those of the fit;
// the coefficients are filled in for the three records whose fit is known here. The
// other records carry zero coefficients: their model evaluates to 0, so an estimate
// that falls on them is the base term alone and a power-aware sweep ranks its points
// by margin. A platform with the complete fit names its own tables through
// MemoryInputs.PowerModelTables.
#include "memory/training/power_model.h"

namespace {

constexpr UINT32 kDdr4 = 0, kDdr3 = 1, kLpddr3 = 2;

constexpr PowerModelInput M(INT32 mean) {
  return PowerModelInput{mean, 0, 0, {0, 0, 0, 0, 0, 0}};
}
constexpr PowerModelRecord Means6(UINT32 key, INT32 a, INT32 b, INT32 c, INT32 d, INT32 e,
                                  INT32 f) {
  return PowerModelRecord{key, 0, {M(a), M(b), M(c), M(d), M(e), M(f)}};
}
constexpr PowerModelRecord Means4(UINT32 key, INT32 a, INT32 b, INT32 c, INT32 d) {
  return PowerModelRecord{key, 0, {M(a), M(b), M(c), M(d), M(0), M(0)}};
}
constexpr PowerModelRecord Ddr4Write(UINT32 rate, UINT32 ohms) {
  return Means6(PowerModelKey(rate, kDdr4, ohms), 55, 50, 409, 300, 1800, 500);
}
constexpr PowerModelRecord Ddr3Write(UINT32 rate, UINT32 ohms) {
  return Means4(PowerModelKey(rate, kDdr3, ohms), 61, 44, 409, 1799);
}
constexpr PowerModelRecord Lpddr3Write(UINT32 rate, UINT32 ohms, INT32 firstMean) {
  return Means4(PowerModelKey(rate, kLpddr3, ohms), firstMean, 50, 409, 1099);
}
constexpr PowerModelRecord Ddr4Read(UINT32 rate, UINT32 ohms) {
  return Means4(PowerModelKey(rate, kDdr4, ohms), 300, 300, 1800, 500);
}

// Cross[j] of input i and Cross[i] of input j hold the same coefficient.
constexpr PowerModelRecord Ddr4Write1333Unterminated() {
  PowerModelRecord r{PowerModelKey(1333, kDdr4, 0),
                     115462438,
                     {{55, 26245, 205, {0, -1308, 3, -18, -2, 1}},
                      {50, -755958, 6427, {-1308, 0, -349, 305, -59, -24}},
                      {409, -13432, 27, {3, -349, 0, 7, 0, 0}},
                      {300, -32419, 90, {-18, 305, 7, 0, 0, 0}},
                      {1800, 1339, -1, {-2, -59, 0, 0, 0, -3}},
                      {500, 104, -1, {1, -24, 0, 0, -3, 0}}}};
  return r;
}
constexpr PowerModelRecord Ddr3Write1600Rtt120() {
  PowerModelRecord r{PowerModelKey(1600, kDdr3, 120),
                     190588495,
                     {{61, 73392, 0, {0, -2263, 0, 0, 0, 0}},
                      {44, -1171460, 13181, {-2263, 0, -444, 0, 0, 0}},
                      {409, -15220, 35, {0, -444, 0, 0, 0, 0}},
                      {1799, 399, -3, {0, 0, 0, 0, 0, 0}},
                      M(0),
                      M(0)}};
  return r;
}
constexpr PowerModelRecord Ddr4Read1333Driver34() {
  PowerModelRecord r{PowerModelKey(1333, kDdr4, 34),
                     105395535,
                     {{300, -5847, 12, {0, 18, 1, 4, 0, 0}},
                      {300, -69132, 232, {18, 0, 0, 3, 0, 0}},
                      {1800, 925, -2, {1, 0, 0, -4, 0, 0}},
                      {500, 5016, -1, {4, 3, -4, 0, 0, 0}},
                      M(0),
                      M(0)}};
  return r;
}

}  // namespace

const PowerModelRecord WritePowerModelTable[kWritePowerModelRecords] = {
    Ddr4Write1333Unterminated(), Ddr4Write(1333, 120), Ddr4Write(1333, 240),
    Ddr4Write(1600, 0),          Ddr4Write(1600, 120), Ddr4Write(1600, 240),
    Ddr4Write(1867, 0),          Ddr4Write(1867, 120), Ddr4Write(1867, 240),
    Ddr3Write(1067, 0),          Ddr3Write(1333, 0),   Ddr3Write(1600, 0),
    Ddr3Write(1867, 0),          Ddr3Write1600Rtt120(), Ddr3Write(1600, 240),
    Ddr3Write(1867, 120),        Ddr3Write(1867, 240), Lpddr3Write(1067, 0, 80),
    Lpddr3Write(1333, 0, 80),    Lpddr3Write(1600, 0, 80), Lpddr3Write(1867, 0, 80),
    Lpddr3Write(1867, 120, 79),  Lpddr3Write(1867, 240, 79),
};

const PowerModelRecord ReadPowerModelTable[kReadPowerModelRecords] = {
    Ddr4Read1333Driver34(), Ddr4Read(1333, 48), Ddr4Read(1600, 34),
    Ddr4Read(1600, 48),     Ddr4Read(1867, 34), Ddr4Read(1867, 48),
};
