// Write timing and write reference centring on the hidden-eye model, with the eyes away
// from the power-on settings. The write eye of bit k is a diamond in (DQ - DQS +
// per-bit nibble - 8, write reference): the reference is, on DDR4, the VrefDQ offset
// of the lane's DRAM device and, on DDR3 and LPDDR3, the channel's generator field.
// Every lane starts at DQ - DQS = 32 with neutral per-bit nibbles, the reference at 0,
// and the read side wide open, so only the write settings decide a test's result.
#include "memory/training/write_centering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "memory/core/mc_regs.h"
#include "memory/core/policy_copy.h"
#include "memory/core/timing_registers.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "memory/training/vref_setters.h"
#include "memory/training/write_vref_centering.h"
#include "memory/core/dram_init.h"
#include "tests/memory/dram_fixture.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

struct BoardCase {
  const char* board;
  MemoryType type;
  uint32_t seed;
};

std::string CaseName(const BoardCase& c) {
  std::string n = std::string(c.board) + "_seed" + std::to_string(c.seed);
  for (char& ch : n) ch = ch == '-' ? '_' : ch;
  return n;
}

sim::Board SeededBoard(const BoardCase& c) {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard(c.board, b)) << c.board;
  b.eyeSeed = c.seed;
  b.memoryController.runningRatioAtPowerOn = 12;
  return b;
}

constexpr int kStart = 32;  // DQ - DQS before training

// A board's channels and ranks, with every lane trained on the read side and the write
// side at its starting point. DDR4 boards bring their DRAM up first: the write
// reference is the devices' VrefDQ, reached through their mode registers.
struct WriteBench {
  explicit WriteBench(const BoardCase& c)
      : bound(c.type == ::Ddr4 ? MakeDdr4(c) : MakeTraining(c)) {
    UINT8 ranks = 0, channels = 0;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      const UINT8 mask = Channel(ch).RankPresentMask;
      ranks |= mask;
      if (mask != 0) channels |= static_cast<UINT8>(1u << ch);
    }
    ctx()->Outputs.RanksPresentMask = ranks;
    ctx()->Outputs.ChannelsPresentMask = channels;
    ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
      ChannelOutputRecord& rec = Channel(ch);
      rec.ReceiveEnableDelay[r][b] = 200;
      rec.ReadStrobeDelayA[r][b] = rec.ReadStrobeDelayB[r][b] = 32;
      rec.WriteDqsDelay[r][b] = 64;
      rec.WriteDqDelay[r][b] = 64 + kStart;
      sim::LaneEye& lane = eyes().Lane(ch, r, b);
      lane.rcvEnCentre = 200, lane.rcvEnHalf = 400;
      eyes().SetReadEye(ch, r, b, sim::DataEye{32, 80, 0, 80, 0});
      WriteRxRankRegisterAndUpdate(ctx(), ch, r, b, RxFieldNone, 0);
      WriteTxRankRegisterAndUpdate(ctx(), ch, r, b, TxFieldNone, 0);
    });
    for (UINT8 r = 0; r < 4; ++r)
      SetMarginParamOffset(ctx(), WriteBitDeskew, static_cast<INT32>(0x88888888), 0, 1, 0, r, 0,
                           0, 1, 0, RankSelFromArgument);
    if (IsDdr4()) {
      for (UINT8 ch = 0; ch < 2; ++ch)
        for (UINT8 r = 0; r < 4; ++r)
          if ((Channel(ch).RankPresentMask >> r) & 1) WriteVrefDqRank(ctx(), ch, r, 0, 1);
    }
  }
  static std::unique_ptr<memtest::BoundContext> MakeTraining(const BoardCase& c) {
    return std::make_unique<TrainingContext>(SeededBoard(c), c.type);
  }
  static std::unique_ptr<memtest::BoundContext> MakeDdr4(const BoardCase& c) {
    memtest::DramPopulation p;
    p.ranks[0][0] = p.ranks[1][0] = 2;
    p.ranks[0][1] = p.ranks[1][1] = 1;
    auto d = std::make_unique<memtest::DramContext>(p, [&](sim::Board& b) {
      b.eyeSeed = c.seed;
      b.memoryController.runningRatioAtPowerOn = 12;
    });
    EXPECT_EQ(ResetDramAndWriteModeRegisters(d->get()), StepSuccess);
    return d;
  }
  // DDR4: each rank's devices start at the middle of the board's write swing, where the
  // seeded eyes open in reference (DDR3 and LPDDR3 boards keep that middle at the
  // generator's 0, where the bench starts them anyway).
  void StartDevicesAtTheWriteSwingMiddle() {
    if (!IsDdr4()) return;
    for (UINT8 ch = 0; ch < 2; ++ch)
      for (UINT8 r = 0; r < 4; ++r)
        if ((Channel(ch).RankPresentMask >> r) & 1)
          WriteVrefDqRank(ctx(), ch, r, static_cast<INT8>(eyes().writeReference[ch][r]), 1);
  }
  MemoryInitContext* ctx() { return bound->get(); }
  MemoryInitContext* get() { return bound->get(); }
  MemoryInitContext* operator->() { return bound->get(); }
  ChannelOutputRecord& Channel(UINT8 ch) { return ctx()->Outputs.Controller.Channels[ch]; }
  sim::DdrIo& io() { return *bound->harness.platform().ddrIo; }
  sim::DramEyes& eyes() { return *bound->harness.platform().dramEyes; }
  template <typename F>
  void ForEachLane(F f) {
    for (UINT8 ch = 0; ch < 2; ++ch)
      for (UINT8 r = 0; r < 4; ++r)
        if ((Channel(ch).RankPresentMask >> r) & 1)
          for (UINT8 b = 0; b < ctx()->Outputs.ByteLaneCount; ++b) f(ch, r, b);
  }
  bool IsDdr4() { return ctx()->Outputs.MemoryType == ::Ddr4; }
  // The write reference the lane's DRAM sees.
  int Reference(UINT8 ch, UINT8 r, UINT8 b) {
    return IsDdr4() ? io().dramVrefDq[ch][r][b] : io().GeneratorField(ch);
  }
  const sim::DataEye& Eye(UINT8 ch, UINT8 r, UINT8 b, UINT8 k) {
    return eyes().Lane(ch, r, b).write[k];
  }
  // The middle of the longest run of DQ - DQS values at which every bit of the lane
  // writes cleanly at reference v, from the hidden eyes.
  double PassingMiddle(UINT8 ch, UINT8 r, UINT8 b, double v) {
    int bestStart = 0, bestLen = 0, runStart = 0, runLen = 0;
    for (int d = kStart - 31; d <= kStart + 31; ++d) {
      bool pass = true;
      for (UINT8 k = 0; k < 8; ++k) pass &= sim::StepsOutside(Eye(ch, r, b, k), d, v) == 0;
      if (pass) {
        if (runLen == 0) runStart = d;
        if (++runLen > bestLen) bestLen = runLen, bestStart = runStart;
      } else {
        runLen = 0;
      }
    }
    EXPECT_GT(bestLen, 0) << "no passing timing for " << int(ch) << "/" << int(r) << "/" << int(b);
    return bestStart + (bestLen - 1) / 2.0;
  }
  // DDR3/LPDDR3: the middle of the longest run of generator values at which every bit
  // of every lane and rank of the channel writes cleanly at its present timing.
  double SharedReferenceMiddle(UINT8 ch) {
    int bestStart = 0, bestLen = 0, runStart = 0, runLen = 0;
    for (int v = -63; v <= 63; ++v) {
      bool pass = true;
      ForEachLane([&](UINT8 c, UINT8 r, UINT8 b) {
        if (c != ch) return;
        const sim::LaneSettings s = io().Settings(ch, r, b);
        for (UINT8 k = 0; k < 8; ++k) pass &= sim::StepsOutside(Eye(ch, r, b, k), s.writeT[k], v) == 0;
      });
      if (pass) {
        if (runLen == 0) runStart = v;
        if (++runLen > bestLen) bestLen = runLen, bestStart = runStart;
      } else {
        runLen = 0;
      }
    }
    EXPECT_GT(bestLen, 0) << "no shared reference on channel " << int(ch);
    return bestStart + (bestLen - 1) / 2.0;
  }
  std::unique_ptr<memtest::BoundContext> bound;
};

constexpr uint32_t kWriteWideEye = 1u << 29;  // lane register 0x70

struct BoardsAndSeeds : ::testing::TestWithParam<BoardCase> {};

const BoardCase kCases[] = {
    {"default", Ddr4, 1},  {"default", Ddr4, 7},  {"default", Ddr4, 23},
    {"ddr3", Ddr3, 1},     {"ddr3", Ddr3, 7},     {"ddr3", Ddr3, 23},
    {"lpddr3", Lpddr3, 1}, {"lpddr3", Lpddr3, 7}, {"lpddr3", Lpddr3, 23},
};

// Each lane's DQ delay lands on the middle of the timing window that all its bits
// share at the starting reference (per-bit skews of up to 3 in the seeded eyes), the
// middle of the write swing: further off it the diamond leaves the bits little shared
// time.
TEST_P(BoardsAndSeeds, WriteTimingLandsOnEachLanesSharedWindow) {
  WriteBench w(GetParam());
  w.StartDevicesAtTheWriteSwingMiddle();
  ASSERT_EQ(CenterWriteTiming(w.get()), StepSuccess);
  w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
    const ChannelOutputRecord& rec = w.Channel(ch);
    const double expected = w.PassingMiddle(ch, r, b, w.Reference(ch, r, b));
    EXPECT_NEAR(rec.WriteDqDelay[r][b] - rec.WriteDqsDelay[r][b], expected, 1.0)
        << int(ch) << "/" << int(r) << "/" << int(b);
    EXPECT_EQ(w.io().Settings(ch, r, b).writeT[0], rec.WriteDqDelay[r][b] - 64);
  });
}

// After the timing, the reference: DDR4 devices each land on their own hidden
// reference centre; a DDR3/LPDDR3 channel's generator on the middle of the range that
// every lane and rank of the channel shares. Then the timing on the two-dimensional
// eye with per-bit deskew puts every bit on its own hidden timing centre (on DDR3 a
// lane whose eye is wider than the write-timing target gives up per-bit deskew for the
// wide-eye shift, marked in lane register 0x70, and lands as a byte on its shared window).
TEST_P(BoardsAndSeeds, ReferenceThenTwoDimensionalTimingLandOnTheHiddenCentres) {
  WriteBench w(GetParam());
  // Tall reference eyes, so that every DDR4 channel earns per-device values.
  w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
    for (sim::DataEye& e : w.eyes().Lane(ch, r, b).write) e.vHalf = 40;
  });
  ASSERT_EQ(CenterWriteTiming(w.get()), StepSuccess);
  ASSERT_EQ(CenterWriteVrefAtTimingPoints(w.get()), StepSuccess);
  for (UINT8 ch = 0; ch < 2; ++ch) {
    if (w.Channel(ch).RankPresentMask == 0) continue;
    if (!w.IsDdr4()) {
      EXPECT_NEAR(w.io().GeneratorField(ch), w.SharedReferenceMiddle(ch), 1.0) << int(ch);
      continue;
    }
    w.ForEachLane([&](UINT8 c, UINT8 r, UINT8 b) {
      if (c != ch) return;
      EXPECT_NEAR(w.Reference(ch, r, b), w.Eye(ch, r, b, 0).vCentre, 1.0)
          << int(ch) << "/" << int(r) << "/" << int(b);
    });
  }
  ASSERT_EQ(CenterWriteTimingAtVrefPoints(w.get()), StepSuccess);
  w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
    const sim::LaneSettings s = w.io().Settings(ch, r, b);
    if (w->Outputs.MemoryType == Ddr3 && (w.io().LaneReg(ch, b, 0x70) & kWriteWideEye) != 0) {
      EXPECT_NEAR(s.writeT[0], w.PassingMiddle(ch, r, b, w.Reference(ch, r, b)), 1.0)
          << int(ch) << "/" << int(r) << "/" << int(b);
      return;
    }
    for (UINT8 k = 0; k < 8; ++k)
      EXPECT_NEAR(s.writeT[k], w.Eye(ch, r, b, k).tCentre, 1.0)
          << int(ch) << "/" << int(r) << "/" << int(b) << "/" << int(k);
  });
}

// DDR3 eyes wider than the write-timing target (28 steps on average of its two
// columns): every lane takes the wide-eye shift, its per-bit deskew goes back to
// neutral, and the byte lands on the middle of the window its bits share.
TEST(WriteWideEye, Ddr3LanesWiderThanTheTargetLandAsBytesOnTheirSharedWindow) {
  for (uint32_t seed : {1u, 7u}) {
    WriteBench w(BoardCase{"ddr3", Ddr3, seed});
    w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
      for (sim::DataEye& e : w.eyes().Lane(ch, r, b).write) e.tHalf = 26, e.vHalf = 60;
    });
    ASSERT_EQ(CenterWriteTiming(w.get()), StepSuccess);
    ASSERT_EQ(CenterWriteVrefAtTimingPoints(w.get()), StepSuccess);
    ASSERT_EQ(CenterWriteTimingAtVrefPoints(w.get()), StepSuccess);
    w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
      EXPECT_NE(w.io().LaneReg(ch, b, 0x70) & kWriteWideEye, 0u) << int(ch) << "/" << int(b);
      const sim::LaneSettings s = w.io().Settings(ch, r, b);
      for (UINT8 k = 1; k < 8; ++k) EXPECT_EQ(s.writeT[k], s.writeT[0]);
      EXPECT_NEAR(s.writeT[0], w.PassingMiddle(ch, r, b, w.Reference(ch, r, b)), 1.0)
          << "seed " << seed << " " << int(ch) << "/" << int(r) << "/" << int(b);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Write, BoardsAndSeeds, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace

namespace {

// Every lane of every rank gets the same write eye, lane b's reference centre moved by
// shift[b].
void SetAllWriteEyes(WriteBench& w, const sim::DataEye& eye, const double* shift = nullptr) {
  w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
    sim::DataEye e = eye;
    if (shift != nullptr) e.vCentre += shift[b];
    w.eyes().SetWriteEye(ch, r, b, e);
  });
}

// LPDDR3 keeps one reference per channel and centres it on the window its lanes share,
// worked from the margins the sweep finds around offset 0 (in tenths of a step):
// window -6..14: low 60, high 140, c = (140 - 60) / 2 = 40 -> +4; 8..20 (entirely
// above 0): the largest flagged low 80 and the smallest high 200, c = 140 -> +14;
// -20..-8 (entirely below): -14; lanes at 8..20 and 10..30: low 100, high 200 -> +15.
TEST(LpddrWriteReference, ChannelGoesToTheMiddleOfTheSharedWindow) {
  struct Row {
    double centre, half, otherCentre, otherHalf;
    int field;
  } rows[] = {
      {4, 10, 4, 10, 4},
      {14, 6, 14, 6, 14},
      {-14, 6, -14, 6, -14},
      {14, 6, 20, 10, 15},
  };
  for (const Row& row : rows) {
    WriteBench w(BoardCase{"lpddr3", Lpddr3, 1});
    w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
      const bool other = b == 3;
      w.eyes().SetWriteEye(ch, r, b,
                           sim::DataEye{32, 80, other ? row.otherCentre : row.centre,
                                        other ? row.otherHalf : row.half, 0});
    });
    ASSERT_EQ(CenterWriteVref(w.get()), StepSuccess);
    EXPECT_EQ(w.io().GeneratorField(0), row.field) << row.centre;
    EXPECT_EQ(w.io().GeneratorField(1), row.field) << row.centre;
  }
}

TEST(Ddr3WriteReference, OffsetSweepIsNotTheDdr3Path) {
  WriteBench w(BoardCase{"ddr3", Ddr3, 1});
  const uint64_t runs = w.bound->harness.platform().testEngine->runs;
  EXPECT_EQ(CenterWriteVref(w.get()), StepModuleUnsupported);
  EXPECT_EQ(w.bound->harness.platform().testEngine->runs, runs);
}

// The same hidden eyes on every memory type: lane b's reference centre is 5 + d[b] with
// half-height 12. DDR4 moves each DRAM device onto its own centre; DDR3 and LPDDR3 move
// the channel's generator onto the middle of the window all lanes share:
// [max(c) - 12, min(c) + 12] = [11 - 12, -1 + 12] = [-1, 11], middle 5.
TEST(WriteReferenceByType, DevicesTakeTheirOwnCentresTheGeneratorTheSharedMiddle) {
  const double d[9] = {-6, -2, 0, 3, 6, -4, 2, 1, 0};
  for (const BoardCase& c : {BoardCase{"default", Ddr4, 1}, BoardCase{"ddr3", Ddr3, 1},
                             BoardCase{"lpddr3", Lpddr3, 1}}) {
    WriteBench w(c);
    SetAllWriteEyes(w, sim::DataEye{36, 12, 5, 12, 0}, d);
    ASSERT_EQ(CenterWriteTiming(w.get()), StepSuccess) << c.board;
    ASSERT_EQ(CenterWriteVrefAtTimingPoints(w.get()), StepSuccess) << c.board;
    if (c.type == Ddr4) {
      w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
        EXPECT_NEAR(w.Reference(ch, r, b), 5 + d[b], 1.0) << int(ch) << "/" << int(r) << "/" << int(b);
      });
    } else {
      EXPECT_NEAR(w.io().GeneratorField(0), 5, 1.0) << c.board;
      EXPECT_NEAR(w.io().GeneratorField(1), 5, 1.0) << c.board;
    }
  }
}

// Tilted eyes: the timing centre moves with the reference (t = tCentre + tilt x dv), so
// a one-point reference search beside the timing centre lands off the eye's centre.
// With the timing on the hidden centre (and the timing margins the timing step left,
// {50, 50}: step 5), the reference from three timing points lands on vCentre for every
// tilt; the timing on the two-dimensional eye then keeps every bit on tCentre.
TEST(WriteTiltedEyes, ReferenceAtTimingPointsThenTimingLandOnTheTwoDimensionalCentre) {
  const double tilt[9] = {0.5, -0.5, 0.3, -0.3, 0.6, 0, -0.6, 0.4, -0.4};
  for (const BoardCase& c : {BoardCase{"default", Ddr4, 1}, BoardCase{"lpddr3", Lpddr3, 1}}) {
    WriteBench w(c);
    w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
      // LPDDR3 shares one reference per channel: its lanes share the tilt.
      const double t = c.type == Lpddr3 ? tilt[ch] : tilt[b];
      w.eyes().SetWriteEye(ch, r, b, sim::DataEye{40, 10, 6, 30, t});
      w.Channel(ch).WriteDqDelay[r][b] = 64 + 40;
      WriteTxRankRegisterAndUpdate(w.get(), ch, r, b, TxFieldNone, 0);
      MarginCellAt(&w->Outputs.Margins, SlotWriteTiming, r, ch, b) = {50, 50};
    });
    ASSERT_EQ(CenterWriteVrefAtTimingPoints(w.get()), StepSuccess);
    w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
      EXPECT_NEAR(w.Reference(ch, r, b), 6, 1.0) << c.board << " " << int(ch) << "/" << int(r) << "/" << int(b);
    });
    ASSERT_EQ(CenterWriteTimingAtVrefPoints(w.get()), StepSuccess);
    w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
      const sim::LaneSettings s = w.io().Settings(ch, r, b);
      for (UINT8 k = 0; k < 8; ++k)
        EXPECT_NEAR(s.writeT[k], 40 + w.Eye(ch, r, b, k).tilt * (s.writeV[k] - 6), 1.0)
            << c.board << " " << int(ch) << "/" << int(r) << "/" << int(b) << "/" << int(k);
    });
  }
}

}  // namespace

namespace {

UINT32 TurnaroundImage(WriteBench& w, UINT8 ch) {
  return w->RegisterShadowPtr->ChannelBlocks[ch].TimingImages[TimingImageTurnaroundFirst];
}

// While the write timing sweep runs, the two read-to-read fields of MC 0x400C hold
// their image + 8 (10 -> 18), a field near the top of its range stays at the top
// (60 -> 63, where + 8 modulo 64 would give 4, a shorter turnaround than programmed);
// afterwards the register holds its image again. LPDDR3 is not widened.
TEST(WriteTurnaroundWidening, HeldForTheSweepAndRestored) {
  for (const BoardCase& c : {BoardCase{"ddr3", Ddr3, 1}, BoardCase{"lpddr3", Lpddr3, 1}}) {
    WriteBench w(c);
    const uint32_t base = w.bound->McBase();
    for (UINT8 ch = 0; ch < 2; ++ch) {
      const UINT32 image = 0x55000000u | (10u << 8) | 60u;
      w->RegisterShadowPtr->ChannelBlocks[ch].TimingImages[TimingImageTurnaroundFirst] = image;
      w.bound->mc().Poke(kMcTurnaroundRR + 0x400 * ch, 4, image);
    }
    const size_t before = w.bound->machine().Count([](const sim::AccessRecord&) { return true; });
    ASSERT_EQ(CenterWriteTiming(w.get()), StepSuccess);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      const uint64_t reg = base + kMcTurnaroundRR + 0x400 * ch;
      size_t widened = 0, index = 0;
      w.bound->machine().Count([&](const sim::AccessRecord& r) {
        if (index++ >= before && r.kind == sim::AccessKind::MmioWrite && r.address == reg &&
            r.value == (0x55000000u | (18u << 8) | 63u))
          ++widened;
        return false;
      });
      EXPECT_EQ(widened, c.type == Lpddr3 ? 0u : 1u) << c.board << " " << int(ch);
      EXPECT_EQ(w.bound->mc().Peek(kMcTurnaroundRR + 0x400 * ch, 4), TurnaroundImage(w, ch));
    }
  }
}

// A lane that fails at every setting: the write timing sweep centres the other lanes
// and reports the narrow window only with strict checking on.
TEST(WriteFailingLane, TimingSweepFailsOnlyWithStrictChecking) {
  for (bool strict : {false, true}) {
    WriteBench w(BoardCase{"ddr3", Ddr3, 1});
    SetAllWriteEyes(w, sim::DataEye{40, 10, 0, 30, 0});
    w.eyes().Lane(1, 0, 4).alwaysFail = true;
    if (strict) SetPolicyCopy32(w.get(), kPolicyPolicyFlags, kPolicyStopOnTrainingError);
    EXPECT_EQ(CenterWriteTiming(w.get()), strict ? StepCenteringWindowTooSmall : StepSuccess);
    w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
      const int dq = w.Channel(ch).WriteDqDelay[r][b] - 64;
      if (ch == 1 && b == 4) {
        EXPECT_EQ(dq, 32);  // no window: centre 0
      } else {
        EXPECT_EQ(dq, 40) << int(ch) << "/" << int(b);
      }
    });
  }
}

// DDR4 reference at timing points with a failing lane on channel 1, or a channel-1 eye
// lower than ten minimum eye widths (2400 MT/s: 4 steps, so low + high below 40 tenths):
// channel 1's devices keep the rank's averaged VrefDQ, channel 0's take their own
// centres. The step itself reports only its closing offset reset.
TEST(WriteDeviceReference, ChannelWithTooSmallAnEyeKeepsTheRankValue) {
  const double d[8] = {-6, -2, 0, 3, 6, -4, 2, 1};
  for (bool failing : {true, false}) {
    WriteBench w(BoardCase{"default", Ddr4, 1});
    SetAllWriteEyes(w, sim::DataEye{36, 12, 5, 12, 0}, d);
    if (failing) {
      for (UINT8 r = 0; r < 4; ++r) w.eyes().Lane(1, r, 6).alwaysFail = true;
    } else {
      for (UINT8 r = 0; r < 4; ++r) w.eyes().SetWriteEye(1, r, 6, sim::DataEye{36, 12, 5, 1.5, 0});
    }
    ASSERT_EQ(CenterWriteTiming(w.get()), StepSuccess);
    ASSERT_EQ(CenterWriteVrefAtTimingPoints(w.get()), StepSuccess);
    for (UINT8 r : {0, 1, 2}) {
      const int rankValue = DecodeVrefDqValue(RankModeRegisters(w.get(), 1, r).MR6 & 0x7F);
      for (UINT8 b = 0; b < 8; ++b) {
        EXPECT_NEAR(w.Reference(0, r, b), 5 + d[b], 1.0) << int(r) << "/" << int(b);
        EXPECT_EQ(w.Reference(1, r, b), rankValue) << int(r) << "/" << int(b);
      }
    }
  }
}

// The per-device pass of a later rank leaves the margins of rank 0 as rank 0's own
// pass booked them.
TEST(WriteDeviceReference, LaterRanksLeaveRankZerosMarginsAlone) {
  WriteBench w(BoardCase{"default", Ddr4, 1});
  SetAllWriteEyes(w, sim::DataEye{36, 12, 5, 12, 0});
  for (UINT8 b = 0; b < 8; ++b) w.eyes().SetWriteEye(0, 2, b, sim::DataEye{36, 12, 5, 4, 0});
  ASSERT_EQ(CenterWriteTiming(w.get()), StepSuccess);
  const MarginCell timing0 = MarginCellAt(&w->Outputs.Margins, SlotWriteTiming, 0, 0, 3);
  ASSERT_EQ(CenterWriteVrefAtTimingPoints(w.get()), StepSuccess);
  const MarginCell ref0 = MarginCellAt(&w->Outputs.Margins, SlotWriteVref, 0, 0, 3);
  const MarginCell ref2 = MarginCellAt(&w->Outputs.Margins, SlotWriteVref, 2, 0, 3);
  // Rank 0's eye is 12 high on each side at its centre, rank 2's 4.
  EXPECT_GT(ref0.Low + ref0.High, ref2.Low + ref2.High + 80);
  EXPECT_EQ(MarginCellAt(&w->Outputs.Margins, SlotWriteTiming, 0, 0, 3).Low, timing0.Low);
  EXPECT_EQ(MarginCellAt(&w->Outputs.Margins, SlotWriteTiming, 0, 0, 3).High, timing0.High);
}

// The two-dimensional search: the reference stepped over the grid (DDR4 -12..12 by 3,
// LPDDR3 -24..24 by 6) with the timing re-centred at each point; the point with the
// widest worst timing eye is the grid point nearest the hidden reference centre 5.5
// (at 6 the timing eye passes 19 points, at 3 17, at 0 15), and the timing ends on the
// hidden timing centre.
TEST(WriteSweep, ReferenceOnTheNearestGridPointTimingOnTheCentre) {
  for (const BoardCase& c : {BoardCase{"default", Ddr4, 1}, BoardCase{"lpddr3", Lpddr3, 1}}) {
    WriteBench w(c);
    SetAllWriteEyes(w, sim::DataEye{38, 10, 5.5, 20, 0});
    ASSERT_EQ(SweepWriteVrefStep(w.get()), StepSuccess) << c.board;
    w.ForEachLane([&](UINT8 ch, UINT8 r, UINT8 b) {
      EXPECT_EQ(w.Reference(ch, r, b), 6) << c.board << " " << int(ch) << "/" << int(r) << "/" << int(b);
      EXPECT_EQ(w.Channel(ch).WriteDqDelay[r][b] - 64, 38) << c.board;
    });
  }
}

// A lane of rank 0 that fails everywhere fails the search of ranks 0 and 1; ranks 2 and
// 3 are still searched, and the failure is what the step reports.
TEST(WriteSweep, AFailingFirstRankPairIsReportedAfterTheSecondPairRan) {
  WriteBench w(BoardCase{"default", Ddr4, 1});
  SetAllWriteEyes(w, sim::DataEye{38, 10, 5.5, 20, 0});
  w.eyes().Lane(0, 0, 2).alwaysFail = true;
  EXPECT_EQ(SweepWriteVref(w.get()), StepFailed);
  for (UINT8 ch = 0; ch < 2; ++ch)
    for (UINT8 b = 0; b < 8; ++b) {
      EXPECT_EQ(w.Channel(ch).WriteDqDelay[2][b] - 64, 38) << int(ch) << "/" << int(b);
      EXPECT_EQ(w.Reference(ch, 2, b), 6) << int(ch) << "/" << int(b);
    }
}

}  // namespace
