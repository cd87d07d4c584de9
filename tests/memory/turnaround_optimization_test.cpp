// Turnaround and read-FIFO sweeps on the hidden-eye model. The
// eyes are centred on the settings the fixture leaves (every delay 0), so every margin
// is there at a loose turnaround; a turnaround below its hidden minimum that a test
// exercises halves the eyes, which the 90 % rule sees. Read-FIFO fields beyond their
// hidden limits fail the lane's reads.
#include "memory/training/turnaround_optimization.h"

#include <gtest/gtest.h>

#include "memory/core/dram_init.h"
#include "memory/core/mc_regs.h"
#include "memory/core/test_engine_regs.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/ddr_io.h"
#include "memory/training/margin_param.h"
#include "memory/training/receive_enable.h"
#include "memory/training/timing_param.h"
#include "memory/training/training_registers.h"
#include "sim/devices/read_timing_feedback.h"
#include "tests/memory/dram_fixture.h"

namespace {

// The controller runs its clock (the clock moves of the sweeps re-initialize the DRAM).
memtest::DramPopulation Population(unsigned ranksA, unsigned ranksB) {
  memtest::DramPopulation p;
  p.dataRate = 1600;
  for (unsigned ch = 0; ch < 2; ++ch) p.ranks[ch][0] = ranksA, p.ranks[ch][1] = ranksB;
  return p;
}

constexpr UINT8 kLanes = 8;
// The sample time of receive enable counts from the rank's clock.
constexpr int kClock = 64;

// Every turnaround field at `value` (the wide same-rank field too).
UINT32 Turnarounds(UINT32 value) {
  return value | value << 8 | value << 16 | value << 24;
}

struct Rig {
  explicit Rig(unsigned ranksA = 2, unsigned ranksB = 1)
      : t(Population(ranksA, ranksB), [](sim::Board& b) {
          b.memoryController.runningRatioAtPowerOn = 12;
        }) {
    EXPECT_EQ(ResetDramAndWriteModeRegisters(t.get()), StepSuccess);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      ChannelOutputRecord& rec = Channel(ch);
      // Clocks in the middle of their range, as the controller set-up leaves them.
      for (UINT8 r = 0; r < kRanksPerChannel; ++r) rec.ClockGroupDelay[r] = kClock;
      Poke32(kMcClockRankDelays + kCommandBlockStride * ch, 0x08102040);
      t->Outputs.ChannelsPresentMask |= 1u << ch;
      t->Outputs.RanksPresentMask |= rec.RankPresentMask;
      for (UINT8 d = 0; d < kDimmsPerChannel; ++d) {
        rec.Dimms[d].BankGroups = 4;
        rec.Dimms[d].BanksPerGroup = 4;
      }
      // Trained-looking delays, and the eyes centred on them: receive enable 100, read
      // strobes 32, write DQ 32 after DQS, the write reference the DRAM holds.
      for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
        for (UINT8 b = 0; b < sim::kSimLanes; ++b) {
          if (b < kLanes && ((rec.RankPresentMask >> r) & 1)) {
            rec.ReceiveEnableDelay[r][b] = 100;
            rec.ReadStrobeDelayA[r][b] = rec.ReadStrobeDelayB[r][b] = 32;
            rec.WriteDqsDelay[r][b] = 64;
            rec.WriteDqDelay[r][b] = 96;
            WriteRxRankRegister(t.get(), ch, r, b, RxFieldNone, 0);
            WriteTxRankRegister(t.get(), ch, r, b, TxFieldNone, 0);
          }
          sim::LaneEye& lane = eyes().Lane(ch, r, b);
          lane.rcvEnCentre = 100 - kClock, lane.rcvEnHalf = 40;
          // The data arrive at the latencies this rig leaves in the controller (0).
          eyes().Limits(ch).readLatencyBase = 0;
          const double vref = t.harness.platform().ddrIo->dramVrefDq[ch][r][b];
          eyes().SetReadEye(ch, r, b, sim::DataEye{32, 10, 0, 30, 0});
          eyes().SetWriteEye(ch, r, b, sim::DataEye{32, 10, vref, 30, 0});
        }
      }
    }
    t->Outputs.HalfClockPs = 625;
  }
  ChannelOutputRecord& Channel(UINT8 ch) { return t->Outputs.Controller.Channels[ch]; }
  sim::DramEyes& eyes() { return *t.harness.platform().dramEyes; }
  uint32_t Peek32(uint32_t offset) { return static_cast<uint32_t>(t.mc().Peek(offset, 4)); }
  uint64_t Peek64(uint32_t offset) { return t.mc().Peek(offset, 8); }
  void Poke32(uint32_t offset, uint32_t value) { t.mc().Poke(offset, 4, value); }
  void SetTurnarounds(UINT8 ch, UINT32 value) {
    UINT32* images = t->RegisterShadowPtr->ChannelBlocks[ch].TimingImages;
    for (unsigned i = kTimingImage400C; i <= kTimingImage4018; ++i) {
      images[i] = Turnarounds(value);
      const UINT32 reg = (i == kTimingImage400C   ? kMcTurnaroundRR
                          : i == kTimingImage4010 ? kMcTurnaroundRW
                          : i == kTimingImage4014 ? kMcTurnaroundWR
                                                  : kMcTurnaroundWW) +
                         kMcChannelStride * ch;
      Poke32(reg, images[i]);
    }
  }
  int Field(UINT8 ch, unsigned kind) { return sim::TurnaroundField(t.mc(), ch, kind); }
  memtest::DramContext t;
};

// The swept selectors of the step with the low end of their sweep below the largest
// value (12): read-to-read different-rank/DIMM start the search at the largest value.
struct Kind {
  unsigned kind;
  int lowest;  // the tightest value the sweep reaches
};
constexpr Kind kSwept[] = {{14, 11}, {16, 11}, {15, 11}, {17, 11}, {1, 12}, {3, 11}, {7, 11},
                           {5, 11},  {0, 12},  {2, 11},  {6, 11},  {4, 11}};

// Channel 0 starts at 10 and channel 1 at 12, so each field is swept 13, 12, 11 and
// each channel ends at the larger of its hidden minimum and the tight end (channel 0
// too ends at 11, looser than where it began). A minimum of 13 on the first field
// swept shows the case where even the largest value fails: the field stays at 13.
// (Minima never lie above a field's starting value otherwise: a field below its
// minimum would squeeze the eyes in every sweep before its own.)
TEST(TurnaroundSweep, EachFieldEndsAtItsHiddenMinimumOrTheTightEnd) {
  Rig rig;
  rig.SetTurnarounds(0, 10);
  rig.SetTurnarounds(1, 12);
  const int minima[2][18] = {
      {0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 12, 12, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 13, 0, 12, 12},
  };
  for (UINT8 ch = 0; ch < 2; ++ch)
    for (unsigned k = 0; k < 18; ++k) rig.eyes().Limits(ch).turnaroundMin[k] = minima[ch][k];
  rig.Poke32(kMcRefreshPostpone, 0x1200);
  rig.t.mc().Poke(kMcBankMap, 8, 0x1111222233334444ull);
  ASSERT_EQ(OptimizeTurnaroundTimings(rig.t.get()), StepSuccess);
  for (UINT8 ch = 0; ch < 2; ++ch) {
    for (const Kind& k : kSwept) {
      const int expected = std::max(minima[ch][k.kind], k.lowest);
      EXPECT_EQ(rig.Field(ch, k.kind), expected) << "channel " << int(ch) << " kind " << k.kind;
    }
  }
  // The images follow the registers, and what the step borrowed is back.
  EXPECT_EQ(kTurnaroundSameRankWide.Get(
                rig.t->RegisterShadowPtr->ChannelBlocks[1].TimingImages[kTimingImage4014]),
            13u);
  EXPECT_EQ(rig.Peek32(kMcRefreshPostpone), 0x1200u);
  EXPECT_EQ(rig.Peek64(kMcBankMap), 0x1111222233334444ull);
}

// Ranks 0 and 1 share a DIMM, rank 2 is the other DIMM: the different-rank pass
// rotates 0,1,0,1,0,1,0,2 and the different-DIMM pass 0,2,1,2.
TEST(TurnaroundSweep, TheRankRotationFollowsTheTestedRanks) {
  Rig rig;
  rig.SetTurnarounds(0, 10);
  rig.SetTurnarounds(1, 10);
  const UINT8 readList[] = {ReadTiming};
  const INT8 skews[] = {-7, 7};
  auto writes = [&](UINT32 offset, UINT32 value, unsigned width) {
    const uint64_t at = rig.t.McBase() + offset;
    return rig.t.machine().Count([&](const sim::AccessRecord& a) {
      return a.kind == sim::AccessKind::MmioWrite && a.address == at && a.width == width &&
             (a.value & (width == 1 ? 0xFFu : 0xFFFFFFFFu)) == value;
    });
  };
  ASSERT_EQ(SweepTimingParameter(rig.t.get(), TimingRdRdDifferentRank, readList, 1, 10, 11, 12, 0,
                                 &rig.t->Outputs.Margins, skews, 2, 0, 0xF, 0),
            StepSuccess);
  EXPECT_GT(writes(kTeRankList, 0x20101010, 4), 0u);
  EXPECT_GT(writes(kTeRankCount, 7, 1), 0u);
  ASSERT_EQ(SweepTimingParameter(rig.t.get(), TimingRdRdDifferentDimm, readList, 1, 10, 11, 12, 0,
                                 &rig.t->Outputs.Margins, skews, 2, 0, 0xF, 0),
            StepSuccess);
  EXPECT_GT(writes(kTeRankList, 0x2120, 4), 0u);
  EXPECT_GT(writes(kTeRankCount, 3, 1), 0u);
  // Nothing to sweep: an empty range.
  EXPECT_EQ(SweepTimingParameter(rig.t.get(), TimingRdRdDifferentRank, readList, 1, 11, 11, 12, 0,
                                 &rig.t->Outputs.Margins, skews, 2, 0, 0xF, 0),
            StepFailed);
}

// A field already at its largest value is never swept past it: 64 written into six
// bits would be 0, the tightest turnaround of all.
TEST(TurnaroundSweep, AFieldAtSixtyThreeIsNotWrittenPastItsTop) {
  Rig rig(1, 1);
  rig.SetTurnarounds(0, 63);
  rig.SetTurnarounds(1, 63);
  for (UINT8 ch = 0; ch < 2; ++ch) rig.eyes().Limits(ch).turnaroundMin[16] = 63;
  ASSERT_EQ(OptimizeTurnaroundTimings(rig.t.get()), StepSuccess);
  EXPECT_EQ(rig.Field(0, 16), 63);
  EXPECT_EQ(rig.Field(1, 14), 62);
}

TEST(TurnaroundSweep, ALaneWithoutMarginAtTheLooseEndFailsTheStepAndLeavesTheFields) {
  Rig rig(1, 1);
  rig.SetTurnarounds(0, 10);
  rig.SetTurnarounds(1, 10);
  for (UINT8 r = 0; r < 4; ++r) rig.eyes().Lane(1, r, 4).alwaysFail = true;
  rig.Poke32(kMcRefreshPostpone, 0x1200);
  EXPECT_EQ(OptimizeTurnaroundTimings(rig.t.get()), StepTurnaroundFailed);
  EXPECT_EQ(rig.Peek32(kMcRefreshPostpone), 0x1200u);
  for (UINT8 ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(rig.Field(ch, 14), 10) << int(ch);
    EXPECT_EQ(rig.Field(ch, 16), 10) << int(ch);
  }
}

// The read-FIFO fields: the first rises from the computed value while reads still
// work and keeps one step of guard; the second falls the same way. The computed
// values come from the receive-enable delays: 625 ps (t 128) and delays 200..260 give
// first 0, second 5.
TEST(ReadFifoSweep, EachLaneEndsOneStepInsideItsHiddenLimits) {
  Rig rig(1, 1);
  rig.SetTurnarounds(0, 10);
  rig.SetTurnarounds(1, 10);
  for (UINT8 ch = 0; ch < 2; ++ch) {
    for (UINT8 r : {0, 2}) {
      for (UINT8 b = 0; b < kLanes; ++b) {
        rig.Channel(ch).ReceiveEnableDelay[r][b] = r == 0 ? 200 : 260;
        WriteRxRankRegister(rig.t.get(), ch, r, b, RxFieldNone, 0);
        // The receive-enable eye sits on the delay.
        rig.eyes().Lane(ch, r, b).rcvEnCentre = (r == 0 ? 200 : 260) - kClock;
      }
    }
  }
  // Per lane: the largest first field that still reads, the smallest second field.
  const int firstMax[kLanes + 1] = {0, 1, 2, 3, 6, 2, 1, 3, 2};
  const int secondMin[kLanes + 1] = {0, 3, 4, 5, 2, 3, 4, 1, 5};
  for (UINT8 b = 0; b < kLanes; ++b) {
    rig.eyes().Limits(1).fifoFirstMax[b] = firstMax[b];
    rig.eyes().Limits(1).fifoSecondMin[b] = secondMin[b];
  }
  // As the finalisation of an earlier pass would have left them: first 0, second 5.
  ProgramReadFifoTiming(rig.t.get());
  ASSERT_EQ(OptimizeTurnaroundTimings(rig.t.get()), StepSuccess);
  for (UINT8 b = 0; b < kLanes; ++b) {
    const UINT32 reg = rig.Peek32(GetDataLaneRegAddr6C(1, b));
    // First: the sweep passes 0 .. min(limit, 3) and backs off one.
    EXPECT_EQ(kFifoFirstA.GetSigned(reg), std::min(firstMax[b], 3) - 1) << int(b);
    EXPECT_EQ(kFifoFirstB.GetSigned(reg), std::min(firstMax[b], 3) - 1) << int(b);
    // Second: from 5 down to max(limit, 3), and one back up.
    EXPECT_EQ(static_cast<int>(kFifoSecondA.Get(reg)), std::max(secondMin[b], 3) + 1) << int(b);
    const UINT32 reg0 = rig.Peek32(GetDataLaneRegAddr6C(0, b));
    EXPECT_EQ(kFifoFirstA.GetSigned(reg0), 2) << int(b);  // no limit: 3 - 1
    EXPECT_EQ(kFifoSecondA.Get(reg0), 4u) << int(b);        // no limit: 3 + 1
  }
}

// Worked by hand at 625 ps (t = 128): delays 200..260 give f1 = floor(72 / 64) - 1 = 0
// and f2 = 5 - 0 = 5; delays 100..150 give f1 = floor(-28 / 64) - 1 = -2 and
// f2 = 3 + 2 = 5. No clock yet (0 ps): the window floor 128 holds.
TEST(ReadFifoTiming, FieldsFollowTheEarliestAndLatestReceiveEnable) {
  struct Case {
    UINT16 halfPs, low, high;
    UINT32 bits;
  } cases[] = {{625, 200, 260, 0x0A140000}, {625, 100, 150, 0x0BD78000}, {0, 200, 260, 0x0A140000},
               {400, 300, 320, 0x0C180000}};  // t = 200: floor(100 / 64) - 1 = 0, f2 6
  for (const Case& c : cases) {
    Rig rig(1, 1);
    rig.t->Outputs.HalfClockPs = c.halfPs;
    for (UINT8 b = 0; b < kLanes; ++b) {
      rig.Channel(0).ReceiveEnableDelay[0][b] = c.low;
      rig.Channel(0).ReceiveEnableDelay[2][b] = c.high;
      rig.t->RegisterShadowPtr->ChannelBlocks[0].ByteIoImagesA[b] = 0x300;  // other bits kept
    }
    ProgramReadFifoTiming(rig.t.get());
    EXPECT_EQ(rig.Peek32(GetDataLaneRegAddr6C(0, 3)), c.bits | 0x300) << c.low;
    EXPECT_EQ(rig.t->RegisterShadowPtr->ChannelBlocks[0].ByteIoImagesA[3], c.bits | 0x300);
  }
}

// The read-latency field is 3 - ((largest strobe delay >> 4) & 3); bit 7 goes to 0.
TEST(ReadFifoTiming, ReadLatencyFieldFollowsTheLatestReadStrobe) {
  Rig rig(1, 1);
  for (UINT8 r = 0; r < 4; ++r) {
    for (UINT8 b = 0; b < kLanes; ++b) rig.Channel(0).ReadStrobeDelayA[r][b] = rig.Channel(0).ReadStrobeDelayB[r][b] = 0;
  }
  for (UINT8 b = 0; b < kLanes; ++b) rig.t->RegisterShadowPtr->ChannelBlocks[0].ByteIoImagesA[b] = 0x80;
  rig.Channel(0).ReadStrobeDelayA[0][1] = 20;  // 20 >> 4 = 1: field 2
  rig.Channel(0).ReadStrobeDelayB[2][1] = 37;  // the largest: 37 >> 4 = 2: field 1
  rig.Channel(0).ReadStrobeDelayA[0][2] = 63;  // 3: field 0
  ProgramReadLatencyField(rig.t.get());
  EXPECT_EQ(rig.Peek32(GetDataLaneRegAddr6C(0, 1)), 0x100u);
  EXPECT_EQ(rig.Peek32(GetDataLaneRegAddr6C(0, 2)), 0x000u);
  EXPECT_EQ(rig.Peek32(GetDataLaneRegAddr6C(0, 0)), 0x300u);
}

}  // namespace

namespace {

// The round-trip latency of each rank comes down, with its IO latency, as far as the
// hidden minimum lets reads through, or to an IO latency of 0; the sample time of
// receive enable never moves. Then ranks further apart than the read-to-read
// turnarounds allow are raised toward the slowest rank of their channel.
struct RoundTripCase {
  UINT32 turnaround;  // both different-rank read fields of MC 0x400C
  int minimum[2][3];  // per channel, ranks 0 and 2 (index 0 and 2)
  int expected[2][3];
};

TEST(RoundTripLatency, EachRankEndsAtItsHiddenMinimumAndRanksStayWithinTheSlack) {
  const RoundTripCase cases[] = {
      // slack 32: nothing evened
      {20, {{66, 0, 0}, {64, 0, 69}}, {{66, 0, 62}, {64, 0, 69}}},
      // slack 2: channel 0 rank 2 up to 66 - 2, channel 1 rank 0 up to 69 - 2
      {5, {{66, 0, 0}, {64, 0, 69}}, {{66, 0, 64}, {67, 0, 69}}},
  };
  for (const RoundTripCase& c : cases) {
    Rig rig(1, 1);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      rig.SetTurnarounds(ch, c.turnaround);
      ChannelOutputRecord& rec = rig.Channel(ch);
      rec.IoLatencyBase = 21;
      for (UINT8 r = 0; r < 4; ++r) rec.RoundTripLatency[r] = 70, rec.IoLatency[r] = 8;
      WriteIoLatency(rig.t.get(), ch);
      WriteRoundTripLatency(rig.t.get(), ch);
      rig.eyes().Limits(ch).readLatencyBase = 62;  // sample time = the delay
      for (UINT8 r : {0, 2}) rig.eyes().Rank(ch, r).roundTripMin = c.minimum[ch][r];
    }
    rig.Poke32(kMcRefreshPostpone, 0x1200);
    rig.t->Inputs.ProcessorClassB = 1;
    ASSERT_EQ(OptimizeRoundTripLatency(rig.t.get()), StepSuccess) << c.turnaround;
    EXPECT_EQ(rig.t->Inputs.ProcessorClassB, 1u);
    EXPECT_EQ(rig.Peek32(kMcRefreshPostpone), 0x1200u);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      const ChannelOutputRecord& rec = rig.Channel(ch);
      for (UINT8 r : {0, 2}) {
        const std::string what = "slack case " + std::to_string(c.turnaround) + " ch " +
                                 std::to_string(ch) + " rank " + std::to_string(r);
        EXPECT_EQ(rec.RoundTripLatency[r], c.expected[ch][r]) << what;
        EXPECT_EQ(rec.RoundTripLatency[r] - rec.IoLatency[r], 62) << what;
        EXPECT_EQ((rig.Peek32(kMcRoundTripLatency + kMcChannelStride * ch) >> (8 * r)) & 0xFF,
                  static_cast<UINT32>(c.expected[ch][r])) << what;
        for (UINT8 b = 0; b < kLanes; ++b) {
          const sim::LaneSettings s = rig.t.harness.platform().ddrIo->Settings(ch, r, b);
          EXPECT_EQ(rig.eyes().ReceiveEnableTime(ch, s), 100 - kClock) << what;
        }
      }
    }
  }
}

// A rank whose reads never pass at its current latency: the sweep has no reference.
TEST(RoundTripLatency, NoMarginAtTheCurrentLatencyFailsTheStepAndRestoresTheFlag) {
  Rig rig(1, 1);
  for (UINT8 ch = 0; ch < 2; ++ch) {
    rig.SetTurnarounds(ch, 20);
    ChannelOutputRecord& rec = rig.Channel(ch);
    rec.IoLatencyBase = 21;
    for (UINT8 r = 0; r < 4; ++r) rec.RoundTripLatency[r] = 70, rec.IoLatency[r] = 8;
    WriteIoLatency(rig.t.get(), ch);
    WriteRoundTripLatency(rig.t.get(), ch);
    rig.eyes().Limits(ch).readLatencyBase = 62;
  }
  rig.eyes().Rank(1, 2).roundTripMin = 71;
  rig.t->Inputs.ProcessorClassB = 1;
  rig.Poke32(kMcRefreshPostpone, 0x1200);
  EXPECT_EQ(OptimizeRoundTripLatency(rig.t.get()), StepRoundTripFailed);
  EXPECT_EQ(rig.t->Inputs.ProcessorClassB, 1u);
  EXPECT_EQ(rig.Peek32(kMcRefreshPostpone), 0x1200u);
  EXPECT_EQ(rig.Channel(1).RoundTripLatency[2], 70);
  EXPECT_EQ(rig.Channel(1).IoLatency[2], 8);
}

}  // namespace
