// Sense-amplifier offset calibration against the simulated receivers: each of the
// nine receivers of a lane reads 1 while its offset setting lies below its hidden
// threshold minus the lane's effective read reference (sim/devices/sense_amps.h).
// Expected results come from those thresholds.
#include "memory/training/sense_amp_calibration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "memory/core/mc_access.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "memory/training/vref_setters.h"
#include "sim/devices/dram_devices.h"
#include "sim/devices/sense_amps.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;
using Thresholds = std::array<int, sim::kSimReceivers>;

// What the receivers' thresholds call for: the byte's read reference (the middle of
// the offsets where the most receivers tell per-bit settings 1 and 15 apart, halved
// for the rank field) and each receiver's setting one below its switching point at
// that reference. The ninth receiver's setting stays at 0 during the reference sweep.
struct Expected {
  int readVref;
  std::array<int, sim::kSimReceivers> setting;
};
Expected FromThresholds(const Thresholds& th) {
  int best = -100, first = 0, last = 0;
  for (int v = -31; v <= 31; ++v) {
    int c1 = 0, c2 = 0;
    for (unsigned b = 0; b < 8; ++b) {
      c1 += 15 < th[b] - v;
      c2 += 1 < th[b] - v;
    }
    const int d = c2 - c1;
    if (d > best) {
      best = d, first = last = v;
    } else if (d == best) {
      last = v;
    }
  }
  const int m = first + (last - first) / 2;
  Expected e{m > 0 ? (m + 1) / 2 : m < 0 ? (m - 1) / 2 : 0, {}};
  for (unsigned b = 0; b < sim::kSimReceivers; ++b) {
    const int t = th[b] - 2 * e.readVref;
    e.setting[b] = t > 15 ? 15 : t <= 1 ? 0 : t - 1;
  }
  return e;
}

sim::Board BoardNamed(const char* name) {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard(name, b));
  return b;
}

struct Calibration {
  TrainingContext t;
  Calibration(const char* board, MemoryType type) : t(BoardNamed(board), type) {
    UINT8 channels = 0;
    for (UINT8 ch = 0; ch < 2; ++ch)
      if (t.Channel(ch).RankPresentMask != 0) channels |= 1u << ch;
    t->Outputs.ChannelsPresentMask = channels;
    // The board's own receivers, each with its trip point.
    amps().SetFromSeed(t.harness.board().eyeSeed);
  }
  sim::SenseAmps& amps() { return *t.harness.platform().senseAmps; }
  uint32_t Lane(UINT8 ch, UINT8 b, uint32_t reg) { return t.io().LaneReg(ch, b, reg); }

  // Every present lane's per-bit registers (all four ranks), stored results, read
  // reference and ninth-receiver setting against its thresholds.
  void ExpectCalibrated(MemoryType type) {
    for (UINT8 ch = 0; ch < 2; ++ch) {
      if (t.Channel(ch).RankPresentMask == 0) continue;
      for (UINT8 b = 0; b < 9; ++b) {
        const Expected e = FromThresholds(amps().threshold[ch][b]);
        // DDR4 hands the read reference back to the termination rule at the end (the
        // park termination is on again); the per-bit sweep ran at the calibrated one.
        if (type != Ddr4) EXPECT_EQ(t.Channel(ch).ReadVref[b], e.readVref) << int(ch) << "/" << int(b);
        for (UINT8 r = 0; r < 4; ++r) {
          const uint32_t perBit = Lane(ch, b, 0x50 + 4 * r);
          for (UINT8 k = 0; k < 8; ++k) {
            EXPECT_EQ(int((perBit >> (4 * k)) & 0xF), e.setting[k])
                << int(ch) << "/" << int(b) << " rank " << int(r) << " bit " << int(k);
            EXPECT_EQ(t.Channel(ch).ReadVrefBitResults[r][b][k].Setting, e.setting[k]);
          }
        }
        const int ninth = type == Lpddr3 ? std::min(e.setting[8] + 8, 15) : e.setting[8];
        EXPECT_EQ(int((Lane(ch, b, 0x70) >> 9) & 0xF), ninth) << int(ch) << "/" << int(b);
        EXPECT_EQ(int((t.shadow->ChannelBlocks[ch].ByteIoImagesB[b] >> 9) & 0xF), ninth);
        // Out of sampling mode again: the register is its image.
        EXPECT_EQ(Lane(ch, b, 0x70), t.shadow->ChannelBlocks[ch].ByteIoImagesB[b]);
      }
    }
  }
};

struct BoardCase {
  const char* board;
  MemoryType type;
  uint32_t seed;
};

class SenseAmpBoards : public ::testing::TestWithParam<BoardCase> {};

TEST_P(SenseAmpBoards, EveryReceiverLandsOnItsHiddenThreshold) {
  Calibration c(GetParam().board, GetParam().type);
  c.amps().SetFromSeed(GetParam().seed);
  ASSERT_EQ(CalibrateSenseAmpOffsets(c.t.get()), StepSuccess);
  c.ExpectCalibrated(GetParam().type);
  if (GetParam().type == Ddr4) {
    INT8 after[2][9];
    for (UINT8 ch = 0; ch < 2; ++ch)
      for (UINT8 b = 0; b < 9; ++b) after[ch][b] = c.t.Channel(ch).ReadVref[b];
    SetHostReadVrefFromTermination(c.t.get(), 1, 0);
    for (UINT8 ch = 0; ch < 2; ++ch)
      for (UINT8 b = 0; b < 9; ++b) EXPECT_EQ(c.t.Channel(ch).ReadVref[b], after[ch][b]);
  }
  EXPECT_GT(c.amps().pulses, 0u);
  EXPECT_EQ(c.amps().shortPulses, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, SenseAmpBoards,
    ::testing::Values(BoardCase{"default", Ddr4, 1}, BoardCase{"default", Ddr4, 7},
                      BoardCase{"default", Ddr4, 23}, BoardCase{"one-dimm", Ddr4, 3},
                      BoardCase{"ddr3", Ddr3, 1}, BoardCase{"ddr3", Ddr3, 11},
                      BoardCase{"lpddr3", Lpddr3, 1}, BoardCase{"lpddr3", Lpddr3, 5}),
    [](const auto& info) {
      std::string n = std::string(info.param.board) + "_seed" + std::to_string(info.param.seed);
      for (char& ch : n) ch = ch == '-' ? '_' : ch;
      return n;
    });

// Worked by hand: T = threshold - v during the reference sweep; a receiver counts in
// the difference while 1 < T <= 15.
struct HandCase {
  const char* what;
  Thresholds th;
  int readVref;
  std::array<int, 9> setting;
};

TEST(SenseAmpCalibration, HandWorkedLanes) {
  const HandCase cases[] = {
      // All at 8: plateau -7..6, m = -1, reference -1; at veff -2 T = 10, setting 9.
      {"uniform", {8, 8, 8, 8, 8, 8, 8, 8, 8}, -1, {9, 9, 9, 9, 9, 9, 9, 9, 9}},
      // Bit 7 at 16 counts only from v = 1 up: plateau 1..6, m = 3, reference 2; at
      // veff 4: T = 4 (setting 3), bit 7 T = 12 (setting 11).
      {"one high bit", {8, 8, 8, 8, 8, 8, 8, 16, 8}, 2, {3, 3, 3, 3, 3, 3, 3, 11, 3}},
      // Receivers that read 1 at every reference of the sweep never tell the settings
      // apart: the first and last offsets are -31 and 31, reference 0, every setting 15.
      {"always one", {50, 50, 50, 50, 50, 50, 50, 50, 50}, 0,
       {15, 15, 15, 15, 15, 15, 15, 15, 15}},
      // Receivers that never read 1: reference 0, every setting 0.
      {"never one", {-50, -50, -50, -50, -50, -50, -50, -50, -50}, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const HandCase& hc : cases) {
    Calibration c("ddr3", Ddr3);
    for (auto& lanes : c.amps().threshold)
      for (auto& th : lanes) th = hc.th;
    ASSERT_EQ(CalibrateSenseAmpOffsets(c.t.get()), StepSuccess) << hc.what;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      for (UINT8 b = 0; b < 9; ++b) {
        EXPECT_EQ(c.t.Channel(ch).ReadVref[b], hc.readVref) << hc.what;
        for (UINT8 k = 0; k < 8; ++k)
          EXPECT_EQ(c.t.Channel(ch).ReadVrefBitResults[0][b][k].Setting, hc.setting[k]) << hc.what;
        EXPECT_EQ(int((c.Lane(ch, b, 0x70) >> 9) & 0xF), hc.setting[8]) << hc.what;
      }
    }
  }
}

// The ninth receiver carries +8 on LPDDR3, limited to 15: a midpoint of 9 is stored 15.
TEST(SenseAmpCalibration, Lpddr3NinthReceiverIsRaisedByEightAndLimited) {
  Calibration c("lpddr3", Lpddr3);
  for (auto& lanes : c.amps().threshold)
    for (auto& th : lanes) th = {8, 8, 8, 8, 8, 8, 8, 8, 10};  // reference -1, ninth T 12
  ASSERT_EQ(CalibrateSenseAmpOffsets(c.t.get()), StepSuccess);
  for (UINT8 b = 0; b < 9; ++b) EXPECT_EQ((c.Lane(0, b, 0x70) >> 9) & 0xF, 15u);
  Calibration low("lpddr3", Lpddr3);
  for (auto& lanes : low.amps().threshold)
    for (auto& th : lanes) th = {8, 8, 8, 8, 8, 8, 8, 8, 2};  // ninth T 4: 3 + 8 = 11
  ASSERT_EQ(CalibrateSenseAmpOffsets(low.t.get()), StepSuccess);
  EXPECT_EQ((low.Lane(0, 0, 0x70) >> 9) & 0xF, 11u);
}

TEST(SenseAmpCalibration, ADdrIoResetThatNeverEndsIsTheStepsTimeOut) {
  sim::Board b = BoardNamed("default");
  b.ddrIo.resetStuck = true;
  TrainingContext t(std::move(b), Ddr4);
  t->Outputs.ChannelsPresentMask = 0x3;
  EXPECT_EQ(CalibrateSenseAmpOffsets(t.get()), StepTimeout);
}

// DDR4: the DRAM's park termination is off while the receivers sample and its mode
// register is as stored afterwards.
TEST(SenseAmpCalibration, Ddr4SendsMr5WithParkOffAndRestoresIt) {
  Calibration c("default", Ddr4);
  for (UINT8 ch = 0; ch < 2; ++ch)
    for (UINT8 r = 0; r < 4; ++r) RankModeRegisters(c.t.get(), ch, r).MR5 = 0x01C0;  // park 34 ohm
  sim::DramRank& rank0 = c.t.harness.platform().dram->Rank(0, 0);
  const size_t before = rank0.log.size();
  ASSERT_EQ(CalibrateSenseAmpOffsets(c.t.get()), StepSuccess);
  std::vector<uint32_t> mr5;
  for (size_t i = before; i < rank0.log.size(); ++i)
    if (rank0.log[i].what == "MRS" && rank0.log[i].mr == 5) mr5.push_back(rank0.log[i].value);
  ASSERT_EQ(mr5.size(), 2u);
  EXPECT_EQ(mr5[0] & 0x01C0, 0u);
  EXPECT_EQ(mr5[1], 0x01C0);
}

}  // namespace

namespace {

// Calibrated receivers read DRAM data at one reference: each bit's offset setting
// cancels its receiver's own offset and the byte reference the calibration settles on
// together, so the read eye sees every bit of a lane one step below the middle of its
// input (each setting is one below its switching point), however the thresholds lie.
// Worked by hand: spread 4..12 gives reference -1 (veff -2) and settings threshold + 1;
// high 9..12 gives plateau -3..8, reference 1 (veff 2) and settings threshold - 3.
TEST(SenseAmpModel, CalibratedBitsShareTheReadReference) {
  const Thresholds cases[] = {{4, 12, 6, 10, 8, 5, 11, 7, 9}, {12, 12, 10, 11, 12, 12, 11, 12, 9}};
  for (const Thresholds& th : cases) {
    Calibration c("ddr3", Ddr3);
    for (auto& lanes : c.amps().threshold)
      for (auto& receivers : lanes) receivers = th;
    ASSERT_EQ(CalibrateSenseAmpOffsets(c.t.get()), StepSuccess);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      if (c.t.Channel(ch).RankPresentMask == 0) continue;
      for (UINT8 b = 0; b < 8; ++b) {
        const sim::LaneSettings s = c.t.io().Settings(ch, 0, b);
        for (UINT8 k = 0; k < 8; ++k)
          EXPECT_EQ(s.readV[k], -1) << "thresholds from " << th[0] << ": " << int(ch) << "/" << int(b)
                                    << " bit " << int(k);
      }
    }
  }
}

}  // namespace

namespace {

// The receivers as the sample pulse sees them: a lane outside sampling mode, or a
// pulse shorter than the comparators' settling time, leaves register 0x60 alone.
TEST(SenseAmpModel, OnlyASettledPulseInSamplingModeLatches) {
  Calibration c("ddr3", Ddr3);
  MemoryInitContext* ctx = c.t.get();
  for (auto& lanes : c.amps().threshold)
    for (auto& th : lanes) th = {30, 30, 30, 30, 30, 30, 30, 30, 30};  // every receiver reads 1
  const UINT32 pulse = (1u << 3) | (1u << 20) | (1u << 24);
  auto Pulse = [&](bool settle) {
    WriteMcReg32(ctx, GetDataLaneRegAddr80(0, kWholeChannel), pulse);
    if (settle) WaitTimerTicks(ctx, kTimerTicksPerUs);
    WriteMcReg32(ctx, GetDataLaneRegAddr80(0, kWholeChannel), 1u << 24);
  };
  Pulse(true);  // lanes not in sampling mode
  EXPECT_EQ(c.Lane(0, 0, 0x60) & 0x1FF, 0u);
  for (UINT8 b = 0; b < 9; ++b) WriteMcReg32(ctx, GetDataLaneRegAddr70(0, b), 0x60);
  Pulse(false);
  EXPECT_EQ(c.Lane(0, 0, 0x60) & 0x1FF, 0u);
  EXPECT_EQ(c.amps().shortPulses, 1u);
  Pulse(true);
  EXPECT_EQ(c.Lane(0, 0, 0x60) & 0x1FF, 0x1FFu);
  EXPECT_EQ(c.Lane(1, 0, 0x60) & 0x1FF, 0u);  // the other channel had no pulse
  // Bit 22 of register 0x70 takes the lane out of sampling mode again.
  WriteMcReg32(ctx, GetDataLaneRegAddr70(0, 0), 0x60 | (1u << 22));
  c.amps().threshold[0][0] = {-30, -30, -30, -30, -30, -30, -30, -30, -30};
  Pulse(true);
  EXPECT_EQ(c.Lane(0, 0, 0x60) & 0x1FF, 0x1FFu);
}

}  // namespace
