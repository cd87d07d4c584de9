// Receive-enable training on the hidden-eye model. The strobe
// of lane b of rank r rises first at A = rcvEnCentre + 64 (in sample-time units) and
// is high for [A + 128j, A + 128j + 64), j = 0..3; the sample time is the delay -
// clock + 64 x (round-trip - IO latency - readLatencyBase). Training must end every
// lane at E = A - 64, the hidden centre, whatever the latencies it chose on the way.
#include "memory/training/receive_enable.h"

#include <gtest/gtest.h>

#include "memory/core/mc_regs.h"
#include "memory/core/policy_copy.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/timing_param.h"
#include "memory/training/training_registers.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

constexpr UINT16 kCl = 17;

sim::Board Named(const char* name) {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard(name, b)) << name;
  return b;
}
sim::Board SingleRank() {
  sim::Board b = memtest::SingleRankBoard();
  return b;
}

struct Rig {
  Rig(sim::Board board, MemoryType type, UINT32 seed) : t(std::move(board), type) {
    t.eyes().SetFromSeed(seed);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      ChannelOutputRecord& rec = t.Channel(ch);
      if (rec.RankPresentMask != 0) {
        t->Outputs.ChannelsPresentMask |= 1u << ch;
        t->Outputs.RanksPresentMask |= rec.RankPresentMask;
      }
      rec.Timings[0].CL = kCl;
      // The DRAM's data arrive one clock before the nominal 2 CL + 31 half clocks:
      // at the start the sample time is the delay + 128.
      t.eyes().Limits(ch).readLatencyBase = 2 * kCl + 31 - 2;
    }
    t->Outputs.DataRate = 1600;
    t->Outputs.HalfClockPs = 625;
  }
  int SampleTime(UINT8 ch, UINT8 r, UINT8 b) {
    return t.eyes().ReceiveEnableTime(ch, t.io().Settings(ch, r, b));
  }
  int Target(UINT8 ch, UINT8 r, UINT8 b) {
    return static_cast<int>(t.eyes().Lane(ch, r, b).rcvEnCentre);
  }
  UINT32 IoLatencyField(UINT8 ch, UINT8 r) {
    return (t.Peek32(kMcIoLatency + kMcChannelStride * ch) >> (4 * r)) & 0xF;
  }
  void ExpectEveryLaneOnItsTarget(const std::string& what) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      const ChannelOutputRecord& rec = t.Channel(ch);
      for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
        if (((rec.RankPresentMask >> r) & 1) == 0) continue;
        EXPECT_LE(rec.IoLatency[r], 15) << what;
        EXPECT_EQ(IoLatencyField(ch, r), rec.IoLatency[r]) << what;
        for (UINT8 b = 0; b < 9; ++b) {
          EXPECT_EQ(SampleTime(ch, r, b), Target(ch, r, b))
              << what << " ch " << int(ch) << " rank " << int(r) << " lane " << int(b);
          const UINT16 d = rec.ReceiveEnableDelay[r][b];
          EXPECT_GE(d, 64) << what;
          EXPECT_LE(d, 447) << what;
        }
      }
    }
  }
  TrainingContext t;
};

struct BoardCase {
  const char* name;
  MemoryType type;
};

// Every memory type, each board on a few seeds: the seeds place the hidden centres
// between 100 and 300.
TEST(ReceiveEnable, EveryLaneEndsHalfAClockBeforeItsFirstStrobeEdge) {
  const BoardCase boards[] = {{"default", Ddr4}, {"ddr3", Ddr3}, {"lpddr3", Lpddr3}};
  for (const BoardCase& bc : boards) {
    for (UINT32 seed : {1u, 7u, 1234u}) {
      Rig rig(bc.type == Ddr4 ? SingleRank() : Named(bc.name), bc.type, seed);
      const std::string what = std::string(bc.name) + " seed " + std::to_string(seed);
      ASSERT_EQ(TrainReceiveEnable(rig.t.get()), StepSuccess) << what;
      rig.ExpectEveryLaneOnItsTarget(what);
      // The lanes are back in their normal mode.
      for (UINT8 b = 0; b < 9; ++b) {
        EXPECT_EQ(rig.t.Peek32(GetDataLaneRegAddr70(0, b)) & kLaneControlReceiveEnableTraining, 0u);
      }
      EXPECT_EQ(rig.t.Peek32(kMcMprControl) & kMprControlActive, 0u) << what;
    }
  }
}

TEST(ReceiveEnable, Ddr4TwoDimmChannelsTrainEveryRankAndKeepTheBankMap) {
  Rig rig(Named("default"), Ddr4, 3);
  rig.t.mc().Poke(kMcBankMap, 8, 0x1111222233334444ull);
  ASSERT_EQ(TrainReceiveEnable(rig.t.get()), StepSuccess);
  rig.ExpectEveryLaneOnItsTarget("two DIMMs");
  EXPECT_EQ(rig.t.Peek64(kMcBankMap), 0x1111222233334444ull);
}

// Lanes 0-7 have their widest coarse run in the burst's last period and lane 8 sees
// no strobe at all, so the walk back takes four periods with only some lanes
// passing: the IO latency climbs by two each time, to 12, before the latencies are
// moved up to the top of the field. The field holds four bits, so the record must
// not go past 15.
TEST(ReceiveEnable, AnIoLatencyOfTwelveBeforeTheMoveUpStaysInsideItsField) {
  Rig rig(SingleRank(), Ddr4, 1);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    rig.t.eyes().Limits(ch).readLatencyBase = 2 * kCl + 31 - 4;  // sample = delay + 256
    for (UINT8 r : {0, 2}) {
      // A = 40: the last period at x 168..224.
      for (UINT8 b = 0; b < 8; ++b) rig.t.eyes().Lane(ch, r, b).rcvEnCentre = 40 - 64;
      rig.t.eyes().Lane(ch, r, 8).rcvEnCentre = 5000;      // never seen
    }
  }
  ASSERT_EQ(TrainReceiveEnable(rig.t.get()), StepSuccess);
  // The walk back did take rank 0 of channel 0 to 12.
  const uint64_t at = rig.t.McBase() + kMcIoLatency;
  EXPECT_GT(rig.t.machine().Count([&](const sim::AccessRecord& a) {
    return a.kind == sim::AccessKind::MmioWrite && a.address == at && (a.value & 0xF) == 12;
  }), 0u);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    for (UINT8 r : {0, 2}) {
      EXPECT_LE(rig.t.Channel(ch).IoLatency[r], 15);
      EXPECT_EQ(rig.IoLatencyField(ch, r), rig.t.Channel(ch).IoLatency[r]);
      for (UINT8 b = 0; b < 8; ++b) EXPECT_EQ(rig.SampleTime(ch, r, b), rig.Target(ch, r, b)) << int(b);
    }
  }
}

TEST(ReceiveEnable, AStrobeThatNeverGoesLowEndsTheWalkBackWithAFailure) {
  Rig rig(SingleRank(), Ddr4, 1);
  rig.t.eyes().Lane(0, 0, 3).strobeStuckHigh = true;
  rig.t.mc().Poke(kMcBankMap, 8, 0x5555666677778888ull);
  EXPECT_EQ(TrainReceiveEnable(rig.t.get()), StepReceiveEnableFailed);
  // The failure leaves neither the lanes nor the DRAM in training mode.
  for (UINT8 b = 0; b < 9; ++b)
    EXPECT_EQ(rig.t.Peek32(GetDataLaneRegAddr70(0, b)) & kLaneControlReceiveEnableTraining, 0u);
  EXPECT_EQ(rig.t.Peek32(GetDataLaneRegAddr80(0, 0)) & kCtlReceiveEnableTraining, 0u);
  EXPECT_EQ(rig.t.Peek32(kMcMprControl) & kMprControlActive, 0u);
  EXPECT_EQ(rig.t.Peek64(kMcBankMap), 0x5555666677778888ull);
}

// The I/O reset after the lanes have left training mode never completes.
TEST(ReceiveEnable, AStuckIoResetEndsTheStepWithTheTimeOut) {
  Rig rig(SingleRank(), Ddr4, 1);
  sim::DdrIo& io = rig.t.io();
  bool trained = false;
  rig.t.machine().OnTimeAdvanced([&io, &trained] {
    const bool training = (io.LaneReg(0, 0, 0x70) & kLaneControlReceiveEnableTraining) != 0;
    if (training) trained = true;
    if (trained && !training) io.settings.resetStuck = true;
  });
  EXPECT_EQ(TrainReceiveEnable(rig.t.get()), StepTimeout);
  EXPECT_TRUE(io.settings.resetStuck);
}

// Coarse windows outside 32..96 fail the step only while StopOnTrainingError is set.
TEST(ReceiveEnable, ANarrowWindowFailsOnlyUnderStopOnTrainingError) {
  for (bool strict : {false, true}) {
    Rig rig(SingleRank(), Ddr4, 1);
    rig.t.eyes().Lane(0, 0, 8).rcvEnCentre = 5000;  // no run at all: width 0
    if (strict) rig.t->Inputs.Config.PolicyFlags |= kPolicyStopOnTrainingError;
    const StepStatus s = TrainReceiveEnable(rig.t.get());
    EXPECT_EQ(s, strict ? StepReceiveEnableFailed : StepSuccess) << strict;
    // The lane without a run is never written as a negative delay (9-bit wrap).
    const UINT32 reg = rig.t.Peek32(DataLaneRegAddr(0, 8, RankReg(kLaneRxRank, 0)));
    EXPECT_LT(kRxReceiveEnable.Get(reg), 448u) << strict;
  }
}

// Worked by hand: delays 200..260 at IO latency 4 give lo -56, hi 4, average -26,
// n = round(346 / 64) = 5: every delay gains 64 when the round-trip latency leaves room.
TEST(ReceiveEnable, FinalizeIoLatencyMovesTheDelaysIntoTheMiddleOfTheRange) {
  Rig rig(SingleRank(), Ddr4, 1);
  ChannelOutputRecord& rec = rig.t.Channel(0);
  rec.IoLatencyBase = 21;
  for (UINT8 r = 0; r < 4; ++r) rec.IoLatency[r] = 4, rec.RoundTripLatency[r] = 70;
  for (UINT8 b = 0; b < 9; ++b) {
    rec.ReceiveEnableDelay[0][b] = static_cast<UINT16>(200 + (b == 8 ? 60 : b * 5));
    rec.ReceiveEnableDelay[2][b] = 300;
  }
  ASSERT_EQ(FinalizeIoLatency(rig.t.get(), 0), StepSuccess);
  EXPECT_EQ(rec.IoLatency[0], 5);
  EXPECT_EQ(rec.ReceiveEnableDelay[0][0], 264);
  EXPECT_EQ(rec.ReceiveEnableDelay[0][8], 324);
  EXPECT_EQ(rig.IoLatencyField(0, 0), 5u);
  // The image of the IO latency register follows the register.
  EXPECT_EQ(rig.t->RegisterShadowPtr->ChannelBlocks[0].TimingImages[kTimingImage4024],
            rig.t.Peek32(kMcIoLatency));
  EXPECT_EQ(FinalizeIoLatency(rig.t.get(), 1), StepSuccess);
  rig.t.SetChannel(1, 0);
  rig.t->Outputs.Controller.Channels[1].Status = StatusNotPresent;
  EXPECT_EQ(FinalizeIoLatency(rig.t.get(), 1), StepBadRequest);
}

TEST(ReceiveEnable, RoundTripTestOffsetOnLpddr3FollowsTheClock) {
  Rig rig(SingleRank(), Ddr4, 1);
  EXPECT_EQ(RoundTripTestOffset(rig.t.get()), 25);
  rig.t->Outputs.MemoryType = Lpddr3;
  EXPECT_EQ(RoundTripTestOffset(rig.t.get()), 65);  // 25 + 25600 / 625
  rig.t->Outputs.HalfClockPs = 0;                    // no clock: no division
  EXPECT_EQ(RoundTripTestOffset(rig.t.get()), 25);
  rig.t->Outputs.HalfClockPs = 100;                  // 281 would wrap in 8 bits
  EXPECT_EQ(RoundTripTestOffset(rig.t.get()), 127);
}

}  // namespace
