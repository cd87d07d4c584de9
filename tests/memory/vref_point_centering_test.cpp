// Timing centred at reference-voltage points, against the hidden-eye model. Every DQ
// bit counts and each probe is a two-run test (pattern 14), so each measured edge is
// 10 x (last pass) + 3 (one step out gives 2 x 8 x 4 = 64 errors, figure 20; two
// steps 256, figure 27; 70 / 20 = 3).
#include "memory/training/vref_point_centering.h"

#include <gtest/gtest.h>

#include <vector>

#include "memory/core/mc_access.h"
#include "memory/core/test_engine.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

constexpr int kStrobe = 30;

sim::Board EyesOnly(sim::Board b) {
  return b;
}

struct PointsFixture : ::testing::Test {
  explicit PointsFixture(sim::Board b = EyesOnly(memtest::SingleRankBoard()), MemoryType m = Ddr4)
      : t(std::move(b), m) {}
  TrainingContext t;
  MarginTable& table = t->Outputs.Margins;
  void SetUp() override {
    t->Outputs.RanksPresentMask = 0x1;
    t.SetChannel(1, 0);
    t.SetChannel(0, 0x1);
    ChannelOutputRecord& rec = t.Channel(0);
    for (UINT8 b = 0; b < 9; ++b) {
      rec.ReceiveEnableDelay[0][b] = 200;
      rec.ReadStrobeDelayA[0][b] = rec.ReadStrobeDelayB[0][b] = kStrobe;
      rec.WriteDqDelay[0][b] = 96, rec.WriteDqsDelay[0][b] = 64;
      for (UINT8 k = 0; k < 8; ++k) rec.WriteBitResults[0][b][k].Setting = 8;
      sim::LaneEye& lane = t.eyes().Lane(0, 0, b);
      lane.rcvEnCentre = 200, lane.rcvEnHalf = 400;
      t.eyes().SetReadEye(0, 0, b, sim::DataEye{kStrobe, 20, 0, 80, 0});
      t.eyes().SetWriteEye(0, 0, b, sim::DataEye{32, 20, 0, 80, 0});
      WriteRxRankRegisterAndUpdate(t.get(), 0, 0, b, RxFieldNone, 0);
      WriteTxRankRegisterAndUpdate(t.get(), 0, 0, b, TxFieldNone, 0);
    }
  }
  MarginCell Cell(UINT8 slot, UINT8 b) { return MarginCellAt(&table, slot, 0, 0, b); }
};

// Point 0 alone (H = 1): R = round((High - Low) / 20), halves away from zero.
TEST_F(PointsFixture, SinglePointMovesBothStrobesToTheRoundedCentre) {
  struct Row {
    double centre, half;
    int strobe;
    UINT32 low, high;
  } rows[] = {
      // offsets -4..10: Low 43, High 103, sum 360, D 6, R = (360 + 60) / 120 = 3
      {33, 7, 33, 73, 73},
      {30, 10, 30, 103, 103},  // -10..10
      // -3..4: sum (43 - 33) x 6 = 60, R = (60 + 60) / 120 = 1
      {30.5, 3.5, 31, 43, 33},
      // -12..5: sum (53 - 123) x 6 = -420, R = (-420 - 60) / 120 = -4
      {26.5, 8.5, 26, 83, 93},
  };
  for (UINT8 b = 0; b < 4; ++b) {
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{rows[b].centre, rows[b].half, 0, 80, 0});
  }
  t.Channel(0).ByteOffsetImage[2] = 0x12345;
  ASSERT_EQ(CenterTimingAtVrefPoints(t.get(), &table, 0x1, ReadTiming, 0, 0, 0, 10, 0),
            StepSuccess);
  for (UINT8 b = 0; b < 4; ++b) {
    EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[0][b], rows[b].strobe) << int(b);
    EXPECT_EQ(t.Channel(0).ReadStrobeDelayB[0][b], rows[b].strobe) << int(b);
    EXPECT_EQ(Cell(SlotReadTiming, b).Low, rows[b].low) << int(b);
    EXPECT_EQ(Cell(SlotReadTiming, b).High, rows[b].high) << int(b);
  }
  EXPECT_EQ(t.Channel(0).ByteOffsetImage[2], 0u);
  EXPECT_EQ(t.Peek32(GetDataLaneRegAddr7C(0, 2)), 0u);
  EXPECT_EQ(CenterTimingAtVrefPoints(t.get(), &table, 0x1, ReadVref, 0, 0, 0, 10, 0),
            StepBadRequest);
}

// A sheared diamond: timing half-width 12, reference half-height 18, tilt 1/3, timing
// centre 2 steps above the trained strobe. Measured at the trained timing the
// reference eye reaches -14..10 (edges 142 and 102): H = 24, half 12, so the points are
// exactly 0, -3, -6, -9, 3, 6, 9. At point dv the timing window is centred at
// 2 + dv / 3 with half-width 12 (1 - |dv| / 18); the weights are symmetric in dv, so
// the weighted centre is the centre at the trained reference: R = 2.
TEST_F(PointsFixture, SevenPointsCentreATiltedEyeOnItsMiddle) {
  for (UINT8 b = 0; b < 9; ++b) {
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{kStrobe + 2, 12, 0, 18, 1.0 / 3});
  }
  const size_t from = t.machine().Trace().size();
  ASSERT_EQ(CenterTimingAtVrefPoints(t.get(), &table, 0x1, ReadTiming, 0, 0, 0, 10, 1),
            StepSuccess);
  for (UINT8 b = 0; b < 9; ++b) {
    EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[0][b], kStrobe + 2) << int(b);
    // Point 0's window -10..14 (103, 143), moved by R = 2.
    EXPECT_EQ(Cell(SlotReadTiming, b).Low, 123u);
    EXPECT_EQ(Cell(SlotReadTiming, b).High, 123u);
  }
  // The reference offsets held in lane 5's register 0x7C while its timing was probed:
  // each point's offset stays through the timing probes (consecutive repeats merged).
  std::vector<int> vrefs;
  const auto& trace = t.machine().Trace();
  const uint64_t reg = t.McBase() + GetDataLaneRegAddr7C(0, 5);
  bool vrefSearchOver = false;
  for (size_t i = from; i < trace.size(); ++i) {
    if (trace[i].kind != sim::AccessKind::MmioWrite || trace[i].address != reg) continue;
    const UINT32 v = static_cast<UINT32>(trace[i].value);
    // Skip the reference-eye search (it moves the reference field itself).
    if (!vrefSearchOver) {
      if (((v >> 6) & 0x3F) == 0) continue;
      vrefSearchOver = true;
    }
    const int field = static_cast<int>((v >> 24) & 0x7F);
    const int offset = field >= 64 ? field - 128 : field;
    if (vrefs.empty() || vrefs.back() != offset) vrefs.push_back(offset);
  }
  EXPECT_EQ(vrefs, (std::vector<int>{0, -3, -6, -9, 3, 6, 9}));
}

// The two read strobes centred on their own bits: even bits follow strobe A (eye at
// 34 +/- 8: offsets -4..12, R = 4), odd bits strobe B (27 +/- 8: -11..5, R = -3).
TEST_F(PointsFixture, StrobeSplitCentresEachStrobeOnItsOwnBits) {
  for (UINT8 b = 0; b < 9; ++b) {
    sim::LaneEye& lane = t.eyes().Lane(0, 0, b);
    for (UINT8 k = 0; k < 8; ++k) {
      lane.read[k] = sim::DataEye{k % 2 == 0 ? 34.0 : 27.0, 8, 0, 80, 0};
    }
  }
  const size_t from = t.machine().Trace().size();
  ASSERT_EQ(CenterTimingAtVrefPoints(t.get(), &table, 0x1, ReadTiming, 0, 1, 0, 10, 0),
            StepSuccess);
  for (UINT8 b = 0; b < 9; ++b) {
    EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[0][b], 34) << int(b);
    EXPECT_EQ(t.Channel(0).ReadStrobeDelayB[0][b], 27) << int(b);
  }
  std::vector<uint64_t> masks;
  for (size_t i = from; i < t.machine().Trace().size(); ++i) {
    const auto& a = t.machine().Trace()[i];
    if (a.kind == sim::AccessKind::MmioWrite && a.address == t.McBase() + 0x4332) {
      masks.push_back(a.value);
    }
  }
  // Even bits, odd bits, then every bit again for the tests that follow.
  EXPECT_EQ(masks, (std::vector<uint64_t>{0x55, 0xAA, 0xFF}));
}

struct Ddr3Points : PointsFixture {
  static sim::Board Board() {
    sim::Board b;
    EXPECT_TRUE(sim::FindBoard("ddr3", b));
    return EyesOnly(b);
  }
  Ddr3Points() : PointsFixture(Board(), Ddr3) {}
};

// Write side with the per-bit stage. Lane 4's bit 3 sits two steps late (34 +/- 10,
// the others 32 +/- 10): the lane passes offsets -8..10 (Low 83, High 103), so
// R = (120 + 60) / 120 = 1 and DQ goes to 97. Then (half 186 / 20 = 9, held at -/+7)
// each bit's last passing nibbles on the two sides are 4 and 10 for the others
// (4 + 10 - 16 = -2: one step back, to 7) and 6 and 12 for bit 3 (+2: to 9). Lane 0
// is centred already: its bits stay at 8.
TEST_F(Ddr3Points, PerBitStageMovesEachBitToItsOwnEye) {
  for (UINT8 b = 0; b < 9; ++b) t.eyes().SetWriteEye(0, 0, b, sim::DataEye{32, 10, 0, 80, 0});
  t.eyes().Lane(0, 0, 4).write[3].tCentre = 34;
  SetMarginParamOffset(t.get(), WriteBitDeskew, static_cast<INT32>(0x88888888), 0, 1, 0, 0, 0, 0, 1,
                       0, 0);
  ASSERT_EQ(CenterTimingAtVrefPoints(t.get(), &table, 0x1, WriteTiming, 1, 0, 0, 10, 0),
            StepSuccess);
  EXPECT_EQ(t.Channel(0).WriteDqDelay[0][4], 97);
  EXPECT_EQ(t.Channel(0).WriteDqDelay[0][0], 96);
  EXPECT_EQ(t.Channel(0).WriteBitResults[0][4][3].Setting, 9);
  EXPECT_EQ(t.Channel(0).WriteBitResults[0][4][2].Setting, 7);
  EXPECT_EQ(t.Channel(0).WriteBitResults[0][0][3].Setting, 8);
  const UINT32 bits = t.Peek32(GetDataLaneRegAddr7C(0, 4) - 0x7C + 0x30);
  EXPECT_EQ((bits >> 12) & 0xF, 9u);
  EXPECT_EQ(bits & 0xF, 7u);
  // The error control is back to its normal setting.
  EXPECT_EQ(t.Peek32(0x4330), 0xFFFF0001u);
}

}  // namespace

namespace {

// Read side with the per-bit stage. Lane 4's bit 3 sits two steps late (32 +/- 10, the
// others 30 +/- 10): the lane passes -8..10, R = 1, both strobes to 31. The per-bit read
// delay delays the DQ bit, so the strobe samples it earlier by (nibble - 8): held at
// -/+7 (half 9), the other bits' last passing nibbles are 12 and 6 (+2: one step up,
// to 9, sampling them at 30) and bit 3's 10 and 4 (-2: to 7, sampling it at 32).
TEST_F(PointsFixture, ReadPerBitStageMovesEachBitToItsOwnEye) {
  for (UINT8 b = 0; b < 9; ++b) {
    for (UINT8 k = 0; k < 8; ++k) t.Channel(0).ReadBitResults[0][b][k].Setting = 8;
    t.eyes().SetReadEye(0, 0, b, sim::DataEye{kStrobe, 10, 0, 80, 0});
  }
  t.eyes().Lane(0, 0, 4).read[3].tCentre = kStrobe + 2;
  ASSERT_EQ(CenterTimingAtVrefPoints(t.get(), &table, 0x1, ReadTiming, 1, 0, 0, 10, 0),
            StepSuccess);
  EXPECT_EQ(t.Channel(0).ReadStrobeDelayA[0][4], kStrobe + 1);
  for (UINT8 k = 0; k < 8; ++k) {
    EXPECT_EQ(t.Channel(0).ReadBitResults[0][4][k].Setting, k == 3 ? 7 : 9) << int(k);
    EXPECT_EQ(t.Channel(0).ReadBitResults[0][0][k].Setting, 8) << int(k);
  }
  const UINT32 bits = t.Peek32(GetDataLaneRegAddr7C(0, 4) - 0x7C + 0x10);
  EXPECT_EQ(bits, 0x99997999u);
}

}  // namespace
