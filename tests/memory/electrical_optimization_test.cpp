// The electrical optimization steps on the hidden-eye model, with the eyes away from
// the power-on settings. Every lane's read and write eyes are 10 steps wide on each
// side at their centre and lose half a step of half-width per unit that the swept knob
// sits away from its hidden optimum, so only the optimum gives the widest eye.
#include "memory/training/electrical_optimization.h"

#include <gtest/gtest.h>

#include <cstring>

#include "memory/core/mc_regs.h"
#include "memory/core/policy_copy.h"
#include "memory/core/step_engine.h"
#include "memory/training/comp_recentre.h"
#include "memory/training/comp_regs.h"
#include "memory/training/io_param.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/timing_param.h"
#include "memory/training/training_registers.h"
#include "sim/devices/comp_loop.h"
#include "sim/devices/dram_devices.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;

struct BoardCase {
  const char* board;
  MemoryType type;
};
const BoardCase kBoards[] = {{"default", Ddr4}, {"ddr3", Ddr3}, {"lpddr3", Lpddr3}};
const uint32_t kSeeds[] = {1, 7, 29};

sim::Board EyesOnly(const char* name) {
  sim::Board b;
  EXPECT_TRUE(sim::FindBoard(name, b));
  return b;
}

// A hidden optimum per channel and lane in lo..hi from a seed.
int Hidden(uint32_t seed, unsigned ch, unsigned b, int lo, int hi) {
  uint32_t x = seed * 2654435761u + ch * 40503u + b * 97u + 12345u;
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  x ^= x >> 15;
  return lo + static_cast<int>(x % static_cast<uint32_t>(hi - lo + 1));
}

struct OptContext {
  TrainingContext t;
  TrainingTargetRow targets[kTrainingTargetRows];
  OptContext(const BoardCase& c, UINT8 lanes = 8) : OptContext(EyesOnly(c.board), c.type, lanes) {}
  OptContext(sim::Board board, MemoryType type, UINT8 lanes) : t(std::move(board), type) {
    MemoryOutputs& out = t->Outputs;
    out.ByteLaneCount = lanes;
    out.DataRate = 1600;
    out.ChannelsPresentMask = 0;
    out.RanksPresentMask = 0;
    t->Inputs.CompReferenceOhms[0] = 400;
    for (UINT8 ch = 0; ch < 2; ++ch) {
      const UINT8 ranks = t.Channel(ch).RankPresentMask;
      if (ranks != 0) out.ChannelsPresentMask |= 1u << ch;
      out.RanksPresentMask |= ranks;
      for (UINT8 r = 0; r < 4; ++r) {
        if (((ranks >> r) & 1) == 0) continue;
        for (UINT8 b = 0; b < 9; ++b) {
          sim::LaneEye& lane = t.eyes().Lane(ch, r, b);
          lane.rcvEnCentre = 0, lane.rcvEnHalf = 400;
          t.eyes().SetReadEye(ch, r, b, sim::DataEye{32, 10, 0, 10, 0});
          t.eyes().SetWriteEye(ch, r, b, sim::DataEye{32, 10, 0, 10, 0});
          t.Channel(ch).ReadStrobeDelayA[r][b] = 32;
          t.Channel(ch).ReadStrobeDelayB[r][b] = 32;
          t.Channel(ch).WriteDqDelay[r][b] = 96;
          t.Channel(ch).WriteDqsDelay[r][b] = 64;
          WriteRxRankRegister(t.get(), ch, r, b, RxFieldNone, 0);
          WriteTxRankRegister(t.get(), ch, r, b, TxFieldNone, 0);
        }
      }
    }
    // Codes at 32 (targets 0).
    SetCompTarget(t.get(), DqOdtComp, 0, 0, 1);
    SetCompTarget(t.get(), DqDriveComp, 0, 0, 1);
    std::memcpy(targets, kTrainingTargetTable, sizeof targets);
    t->RegisterShadowPtr->TargetTable = targets;
  }
  void SetTarget(UINT8 param, UINT16 v0, UINT16 v1) {
    for (auto& row : targets)
      if (row.MarginParam == param) row.Values[0] = v0, row.Values[1] = v1;
  }
  bool Present(UINT8 ch) { return ((t->Outputs.ChannelsPresentMask >> ch) & 1) != 0; }
  // The knob's optimum on one side of every present rank of a lane.
  void Hide(UINT8 ch, UINT8 b, sim::ElectricalKnob knob, double optimum, bool read,
            UINT8 onlyRank = 0xFF, double weight = 0.5) {
    for (UINT8 r = 0; r < 4; ++r) {
      if (((t.Channel(ch).RankPresentMask >> r) & 1) == 0) continue;
      if (onlyRank != 0xFF && r != onlyRank) continue;
      sim::LaneEye& lane = t.eyes().Lane(ch, r, b);
      (read ? lane.readElectrical : lane.writeElectrical)[knob] = {optimum, weight};
    }
  }
};

// ---- one-knob optimizers: each lane lands on its hidden optimum ----

TEST(ElectricalOptimization, HostTerminationLandsOnEveryLanesHiddenOptimum) {
  for (const BoardCase& c : kBoards) {
    for (uint32_t seed : kSeeds) {
      SCOPED_TRACE(::testing::Message() << c.board << " seed " << seed);
      OptContext s(c);
      for (UINT8 ch = 0; ch < 2; ++ch)
        for (UINT8 b = 0; b < 9; ++b) {
          s.Hide(ch, b, sim::KnobOdtUp, Hidden(seed, ch, b, -6, 6), true);
          s.Hide(ch, b, sim::KnobOdtDown, Hidden(seed, ch, b, -6, 6), true);
        }
      OptimizeHostOdt(s.t.get());
      for (UINT8 ch = 0; ch < 2; ++ch) {
        if (!s.Present(ch)) continue;
        for (UINT8 b = 0; b < 8; ++b) {
          const UINT32 image = s.t.Channel(ch).CompOffsetImage[b];
          EXPECT_EQ(kOffOdtUp.GetSigned(image), Hidden(seed, ch, b, -6, 6)) << int(ch) << "/" << int(b);
          EXPECT_EQ(kOffOdtDown.GetSigned(image), Hidden(seed, ch, b, -6, 6));
        }
      }
    }
  }
}

TEST(ElectricalOptimization, WriteSlewLandsOnTheHiddenOptimumAndCanTurnSlewOff) {
  for (const BoardCase& c : kBoards) {
    SCOPED_TRACE(c.board);
    OptContext s(c);
    // Lane 0 is best with slew control off, the others at a hidden offset.
    for (UINT8 ch = 0; ch < 2; ++ch)
      for (UINT8 b = 0; b < 9; ++b)
        s.Hide(ch, b, sim::KnobSlew, b == 0 ? sim::kKnobSlewOff : Hidden(5, ch, b, -10, -2), false,
               0xFF, 1.0);
    OptimizeWriteSlewRate(s.t.get());
    for (UINT8 ch = 0; ch < 2; ++ch) {
      if (!s.Present(ch)) continue;
      const ShadowChannelBlock& block = s.t->RegisterShadowPtr->ChannelBlocks[ch];
      EXPECT_NE(block.ByteIoImagesB[0] & kLaneSlewOff, 0u) << int(ch);
      for (UINT8 b = 1; b < 8; ++b) {
        EXPECT_EQ(block.ByteIoImagesB[b] & kLaneSlewOff, 0u) << int(ch) << "/" << int(b);
        // The comp code 27 caps the offsets at 31 - 3 - 27 = 1; the optima sit at
        // least half a window (3) below it.
        EXPECT_EQ(kOffSlew.GetSigned(s.t.Channel(ch).CompOffsetImage[b]), Hidden(5, ch, b, -10, -2))
            << int(ch) << "/" << int(b);
      }
    }
  }
}

TEST(ElectricalOptimization, WriteSlewMeasuresSlewOffFirst) {
  OptContext s(kBoards[0]);
  const uint32_t base = s.t.McBase();
  const uint32_t reg = base + DataLaneRegAddr(0, 0, kLaneControl);
  s.t.machine().ClearTrace();
  OptimizeWriteSlewRate(s.t.get());
  const long first = s.t.machine().IndexOf([&](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::MmioWrite && r.address == reg;
  });
  ASSERT_GE(first, 0);
  EXPECT_NE(s.t.machine().Trace()[first].value & kLaneSlewOff, 0u);
  // The next point turns it back on.
  const long second = s.t.machine().IndexOf(
      [&](const sim::AccessRecord& r) { return r.kind == sim::AccessKind::MmioWrite && r.address == reg; },
      static_cast<size_t>(first) + 1);
  ASSERT_GE(second, 0);
  EXPECT_EQ(s.t.machine().Trace()[second].value & kLaneSlewOff, 0u);
}

// Rank equalization: the field written is 0 (off) or 1 | (value - 1) << 1.
UINT8 RxRankField(int value) {
  return value <= 0 ? 0 : static_cast<UINT8>(1 | ((value - 1) << 1));
}

TEST(ElectricalOptimization, ReadRankEqualizationSweepsEachRankAlone) {
  // Ranks 0 and 2 present (single-rank DIMMs in both slots): two sweeps, the first
  // moving only rank 0's equalization field, the second only rank 2's.
  sim::Board board = memtest::SingleRankBoard();
  OptContext s(board, Ddr4, 8);
  ASSERT_EQ(s.t->Outputs.RanksPresentMask, 0x5);
  const uint64_t rank0 = s.t.McBase() + DataLaneRegAddr(0, 3, kLaneRxRank + 4 * 0);
  const uint64_t rank2 = s.t.McBase() + DataLaneRegAddr(0, 3, kLaneRxRank + 4 * 2);
  s.t.machine().ClearTrace();
  EXPECT_EQ(OptimizeReadRankEqualization(s.t.get()), StepSuccess);
  std::vector<int> fields0, fields2;
  long last0 = -1, first2 = -1;
  const auto& trace = s.t.machine().Trace();
  for (size_t i = 0; i < trace.size(); ++i) {
    const sim::AccessRecord& r = trace[i];
    if (r.kind != sim::AccessKind::MmioWrite) continue;
    const int field = static_cast<int>((r.value >> 15) & 0x1F);
    if (r.address == rank0 && (fields0.empty() || fields0.back() != field)) fields0.push_back(field), last0 = static_cast<long>(i);
    if (r.address == rank2 && (fields2.empty() || fields2.back() != field)) {
      fields2.push_back(field);
      if (first2 < 0) first2 = static_cast<long>(i);
    }
  }
  // Limits 0..8: equalization off, then fields 1, 3, .., 15; then the choice.
  ASSERT_GE(fields0.size(), 9u);
  ASSERT_GE(fields2.size(), 9u);
  const std::vector<int> sweep = {0, 1, 3, 5, 7, 9, 11, 13, 15};
  EXPECT_EQ(std::vector<int>(fields0.begin(), fields0.begin() + 9), sweep);
  EXPECT_EQ(std::vector<int>(fields2.begin(), fields2.begin() + 9), sweep);
  EXPECT_LT(last0, first2) << "rank 2's sweep starts after rank 0's has ended";
}

TEST(ElectricalOptimization, ReadEqualizationLandsOnBothHiddenOptima) {
  for (const BoardCase& c : kBoards) {
    SCOPED_TRACE(c.board);
    OptContext s(c);
    for (UINT8 ch = 0; ch < 2; ++ch)
      for (UINT8 b = 0; b < 9; ++b) {
        s.Hide(ch, b, sim::KnobRxEqA, Hidden(8, ch, b, 2, 8), true);
        s.Hide(ch, b, sim::KnobRxEqB, Hidden(9, ch, b, 0, 3), true);
      }
    OptimizeReadEqualization(s.t.get());
    for (UINT8 ch = 0; ch < 2; ++ch) {
      if (!s.Present(ch)) continue;
      const ShadowChannelBlock& block = s.t->RegisterShadowPtr->ChannelBlocks[ch];
      for (UINT8 b = 0; b < 8; ++b) {
        // The choice may move one point up the first setting (shift 1) while the
        // merit stays within 90 %.
        const int a = static_cast<int>(kLaneRxEqA.Get(block.ByteIoImagesA[b]));
        EXPECT_GE(a, Hidden(8, ch, b, 2, 8)) << int(ch) << "/" << int(b);
        EXPECT_LE(a, Hidden(8, ch, b, 2, 8) + 1) << int(ch) << "/" << int(b);
        // The 3 x 3 smoothing of the small grid can pull the second setting one
        // step toward the grid's edge.
        EXPECT_NEAR(static_cast<int>(kLaneRxEqB.Get(block.ByteIoImagesB[b])), Hidden(9, ch, b, 0, 3), 1)
            << int(ch) << "/" << int(b);
      }
    }
  }
}

TEST(ElectricalOptimization, WriteDriveLandsOnTheHiddenDriveOptimum) {
  for (const BoardCase& c : kBoards) {
    SCOPED_TRACE(c.board);
    OptContext s(c, 2);
    for (UINT8 ch = 0; ch < 2; ++ch)
      for (UINT8 b = 0; b < 9; ++b) {
        s.Hide(ch, b, sim::KnobDriveUp, Hidden(11, ch, b, -10, -1), false);
        s.Hide(ch, b, sim::KnobDriveDown, Hidden(11, ch, b, -10, -1), false);
      }
    EXPECT_EQ(OptimizeWriteDrive(s.t.get()), StepSuccess);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      if (!s.Present(ch)) continue;
      for (UINT8 b = 0; b < 2; ++b) {
        const UINT32 image = s.t.Channel(ch).CompOffsetImage[b];
        EXPECT_NEAR(kOffDriveUp.GetSigned(image), Hidden(11, ch, b, -10, -1), 1) << int(ch) << "/" << int(b);
        EXPECT_EQ(kOffDriveDown.GetSigned(image), kOffDriveUp.GetSigned(image));
      }
    }
  }
}

TEST(ElectricalOptimization, DriveUpDownSweepsTheWholeCoarseRange) {
  // Drive code 32 = 8 coarse steps (MC 0x3A00 bits 2-5); the guard band keeps the
  // coarse offsets within 1 - 8 .. 15 - 1 - 8, and the table's limits are -13..2: the
  // sweep writes drive-up offsets from -7 x 4 to 2 x 4.
  OptContext s(kBoards[0], 1);
  const uint64_t reg = s.t.McBase() + DataLaneRegAddr(0, 0, kLaneCompOffsets);
  s.t.machine().ClearTrace();
  EXPECT_EQ(OptimizeWriteDriveUpDown(s.t.get()), StepSuccess);
  int lo = 99, hi = -99;
  for (const sim::AccessRecord& r : s.t.machine().Trace()) {
    if (r.kind != sim::AccessKind::MmioWrite || r.address != reg) continue;
    const int v = kOffDriveUp.GetSigned(static_cast<UINT32>(r.value));
    lo = std::min(lo, v), hi = std::max(hi, v);
  }
  EXPECT_EQ(lo, -28);
  EXPECT_EQ(hi, 8);
}

// ---- the DRAM driver: its codes in order ----

TEST(ElectricalOptimization, DramDriverTriesItsCodesFromTheHighestIndex) {
  struct Case {
    BoardCase board;
    std::vector<uint32_t> driverFields;  // as the DRAM receives them, in order
  };
  // DDR4 MR1 bits 1-2: index 1 (48 ohms) = 1, index 0 (34 ohms) = 0; DDR3 MR1
  // bits 1 and 5: the setter's highest code is index 1 (bit 1); LPDDR3 MR3: codes
  // 3, 2, 1 for indices 2, 1, 0.
  const Case cases[] = {
      {{"default", Ddr4}, {1, 0}},
      {{"ddr3", Ddr3}, {1, 1, 0}},
      {{"lpddr3", Lpddr3}, {3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board.board);
    OptContext s(c.board, 1);
    sim::DramRank& rank = s.t.harness.platform().dram->Rank(0, 0);
    rank.log.clear();
    OptimizeDramDriver(s.t.get());
    std::vector<uint32_t> fields;
    for (const sim::DramCommandRecord& r : rank.log) {
      if (c.board.type == Lpddr3 && r.what == "MRW" && r.mr == 3) fields.push_back(r.value & 0xF);
      if (c.board.type == Ddr4 && r.what == "MRS" && r.mr == 1) fields.push_back((r.value >> 1) & 3);
      if (c.board.type == Ddr3 && r.what == "MRS" && r.mr == 1)
        fields.push_back(((r.value >> 1) & 1) | ((r.value >> 5) & 1) << 1);
    }
    // The sweep's points, then the chosen one applied again.
    ASSERT_GE(fields.size(), c.driverFields.size());
    EXPECT_EQ(std::vector<uint32_t>(fields.begin(), fields.begin() + c.driverFields.size()), c.driverFields);
  }
}

TEST(ElectricalOptimization, DramDriverLandsOnEachChannelsHiddenDriver) {
  // LPDDR3 MR3 driver codes 1, 2, 3 (34, 40, 48 ohms); each channel's DRAM reads best
  // at its own hidden code.
  for (int hidden0 : {1, 2, 3}) {
    const int hidden[2] = {hidden0, 4 - hidden0 == hidden0 ? 1 : 4 - hidden0};
    SCOPED_TRACE(::testing::Message() << "hidden " << hidden[0] << " " << hidden[1]);
    OptContext s(kBoards[2], 2);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      for (UINT8 r = 0; r < 4; ++r) {
        sim::DramRank& rank = s.t.harness.platform().dram->Rank(ch, r);
        rank.lpddrResetDone = true;  // the devices are out of their reset
        rank.lpddrResetAtPs = 0;
      }
      for (UINT8 b = 0; b < 9; ++b) s.Hide(ch, b, sim::KnobDramDriver, hidden[ch], true, 0xFF, 2.0);
    }
    s.t.machine().Clock().AdvancePs(1'000'000'000);
    EXPECT_EQ(OptimizeDramDriver(s.t.get()), StepSuccess);
    for (UINT8 ch = 0; ch < 2; ++ch)
      EXPECT_EQ(RankModeRegisters(s.t.get(), ch, 0).MR3 & 0xF, hidden[ch]) << int(ch);
  }
}

// ---- host termination limits ----

TEST(ElectricalOptimization, HostTerminationLimitsKeepBothCodesInRange) {
  struct Case {
    int codeA, codeB;
    INT8 low, high;
  };
  // Table limits -15..15: codes 10 and 50 leave -10..13; 0 and 63 leave 0..0.
  const Case cases[] = {{10, 50, -10, 13}, {50, 10, -10, 13}, {0, 63, 0, 0}, {20, 40, -15, 15}};
  for (const Case& c : cases) {
    OptContext s(kBoards[0]);
    s.t.harness.platform().compLoop->settings.fixedCode[sim::CodeDqOdtA] = c.codeA;
    s.t.harness.platform().compLoop->settings.fixedCode[sim::CodeDqOdtB] = c.codeB;
    SetCompTarget(s.t.get(), DqOdtComp, 0, 0, 1);
    INT8 low = 0, high = 0;
    GetHostOdtSweepLimits(s.t.get(), &low, &high);
    EXPECT_EQ(low, c.low) << c.codeA << "/" << c.codeB;
    EXPECT_EQ(high, c.high) << c.codeA << "/" << c.codeB;
  }
}

TEST(ElectricalOptimization, HostTerminationSweepStaysWithinTheNarrowedLimits) {
  // First code 50, second 10: the engine's own guard band (from the first code) keeps
  // offsets at or below 60 - 50 = 10, the narrowing keeps them at or above -10.
  OptContext s(kBoards[0], 1);
  s.t.harness.platform().compLoop->settings.fixedCode[sim::CodeDqOdtA] = 50;
  s.t.harness.platform().compLoop->settings.fixedCode[sim::CodeDqOdtB] = 10;
  SetCompTarget(s.t.get(), DqOdtComp, 0, 0, 1);
  const uint32_t reg = s.t.McBase() + DataLaneRegAddr(0, 0, kLaneCompOffsets);
  s.t.machine().ClearTrace();
  OptimizeHostOdt(s.t.get());
  int lo = 99, hi = -99;
  for (const sim::AccessRecord& r : s.t.machine().Trace()) {
    if (r.kind != sim::AccessKind::MmioWrite || r.address != reg) continue;
    const int v = kOffOdtUp.GetSigned(static_cast<UINT32>(r.value));
    lo = std::min(lo, v), hi = std::max(hi, v);
  }
  EXPECT_EQ(lo, -10);
  EXPECT_EQ(hi, 10);
}

// ---- the write drive with the widened read turnaround ----

TEST(ElectricalOptimization, WidenedReadTurnaroundSaturatesAtTheFieldTop) {
  // Fields 0-5 and 8-13 rise by 8; 60 stops at 63 rather than wrapping to 4.
  EXPECT_EQ(WidenedReadTurnaround(0xAB000000u | (10u << 8) | 60u), 0xAB000000u | (18u << 8) | 63u);
  EXPECT_EQ(WidenedReadTurnaround((55u << 8) | 0u | (1u << 6)), (63u << 8) | 8u | (1u << 6));
}

TEST(ElectricalOptimization, DriveWithOffsetRestoresTheTurnaroundFromItsImage) {
  {
    OptContext s(kBoards[0], 1);
    const UINT32 image = (10u << 8) | 60u | (7u << 16);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      s.t->RegisterShadowPtr->ChannelBlocks[ch].TimingImages[kTimingImage400C] = image;
      s.t.Poke32(kMcTurnaroundRR + kMcChannelStride * ch, image);
    }
    s.t.machine().ClearTrace();
    EXPECT_EQ(OptimizeWriteDriveWithOffset(s.t.get()), StepSuccess);
    for (UINT8 ch = 0; ch < 2; ++ch) {
      const uint32_t reg = s.t.McBase() + kMcTurnaroundRR + kMcChannelStride * ch;
      std::vector<uint64_t> writes;
      for (const sim::AccessRecord& r : s.t.machine().Trace())
        if (r.kind == sim::AccessKind::MmioWrite && r.address == reg) writes.push_back(r.value);
      // Widened first; the stepped memory tests of the sweep write it from the image
      // and back to what they found; the step's last write is the image.
      ASSERT_GE(writes.size(), 2u) << int(ch);
      EXPECT_EQ(writes.front(), (18u << 8) | 63u | (7u << 16));
      EXPECT_EQ(writes.back(), image);
      EXPECT_EQ(s.t.Peek32(kMcTurnaroundRR + kMcChannelStride * ch), image);
    }
  }
}

// ---- comp target re-centring on the comp loop's law ----
// Drive codes: 32 + 2 x target; termination codes: 32 + 3 x target; DQ slew codes
// 33 - 3 x cells (cells = field + 1 in full mode).

struct RecentreContext {
  TrainingContext t;
  RecentreContext() : t(EyesOnly("one-dimm"), Ddr4) {
    t->Outputs.ByteLaneCount = 9;
    t.SetChannel(1, 0);
    t->Outputs.ChannelsPresentMask = 1;
  }
  void Offsets(const RegField& a, const RegField& b, const int* values) {
    for (UINT8 lane = 0; lane < 9; ++lane) {
      UINT32 image = a.Put(0, static_cast<UINT32>(values[lane]));
      if (b.width != 0) image = b.Put(image, static_cast<UINT32>(values[lane]));
      t.Channel(0).CompOffsetImage[lane] = image;
      t.Poke32(DataLaneRegAddr(0, lane, kLaneCompOffsets), image);
    }
  }
  UINT32 Code(sim::CompCodeField f) { return t.harness.platform().compLoop->Code(f); }
};

TEST(RecenterCompTarget, DriveTargetAbsorbsTheMeanOffset) {
  RecentreContext s;
  SetCompTarget(s.t.get(), DqDriveComp, 0, 0, 1);
  const int four[9] = {4, 4, 4, 4, 4, 4, 4, 4, 4};
  s.Offsets(kOffDriveUp, kOffDriveDown, four);
  // Mean 4: target +1 gives 34 (2 away), +2 gives 36 (on it).
  EXPECT_EQ(RecenterCompTarget(s.t.get(), DqDriveUpDown), 36);
  EXPECT_EQ(kCompTargetDqDrive.GetSigned(s.t->RegisterShadowPtr->CompControlAImage), 2);
  EXPECT_EQ(s.Code(sim::CodeDqDriveA), 36u);
  for (UINT8 b = 0; b < 9; ++b) {
    EXPECT_EQ(kOffDriveUp.GetSigned(s.t.Channel(0).CompOffsetImage[b]), 0);
    EXPECT_EQ(kOffDriveDown.GetSigned(s.t.Peek32(DataLaneRegAddr(0, b, kLaneCompOffsets))), 0);
  }
}

TEST(RecenterCompTarget, EveryLaneKeepsItsEffectiveCode) {
  struct Case {
    UINT8 param;
    int offsets[9];
    int expectedTarget;
  };
  // Drive: mean round(27 / 9) = 3 -> the nearest code to 35 is 34 or 36; +1 (34, 1
  // away) is taken, +2 (36, 1 away) is no better. Termination: mean round(-13 / 9) =
  // -1, but one target step moves the code by 3 (to 29, 2 away): the target stays.
  const Case cases[] = {
      {DqDriveUpDown, {1, 2, 3, 4, 5, 6, 0, 3, 3}, 1},
      {DqOdtUpDown, {-1, -2, -3, 0, -1, -2, -1, -2, -1}, 0},
  };
  for (const Case& c : cases) {
    RecentreContext s;
    SetCompTarget(s.t.get(), DqDriveComp, 0, 0, 1);
    SetCompTarget(s.t.get(), DqOdtComp, 0, 0, 1);
    const bool drive = c.param == DqDriveUpDown;
    s.Offsets(drive ? kOffDriveUp : kOffOdtUp, drive ? kOffDriveDown : kOffOdtDown, c.offsets);
    const UINT8 code = RecenterCompTarget(s.t.get(), c.param);
    const UINT32 a = s.t->RegisterShadowPtr->CompControlAImage;
    EXPECT_EQ(drive ? kCompTargetDqDrive.GetSigned(a) : kCompTargetDqOdt.GetSigned(a), c.expectedTarget);
    for (UINT8 b = 0; b < 9; ++b) {
      const UINT32 image = s.t.Channel(0).CompOffsetImage[b];
      const int first = (drive ? kOffDriveUp : kOffOdtUp).GetSigned(image);
      const int second = (drive ? kOffDriveDown : kOffOdtDown).GetSigned(image);
      EXPECT_EQ(first + code, 32 + c.offsets[b]) << int(b);
      EXPECT_EQ(second + code, 32 + c.offsets[b]) << int(b);
    }
  }
}

TEST(RecenterCompTarget, SlewWalksTheCellsTheOtherWay) {
  RecentreContext s;
  // Full mode, 8 cells (field 7): code 33 - 24 = 9. Offsets -3: wanted 6 = 9 cells.
  SetCompTarget(s.t.get(), DqSlewComp, static_cast<INT8>(kSlewFullMode | 7), 0, 1);
  ASSERT_EQ(s.Code(sim::CodeDqSlew), 9u);
  const int offsets[9] = {-3, -3, -3, -3, -3, -3, -3, -3, -3};
  s.Offsets(kOffSlew, RegField{0, 0}, offsets);
  EXPECT_EQ(RecenterCompTarget(s.t.get(), DqSlewRate), 6);
  EXPECT_EQ(kCompTargetDqSlew.Get(s.t->RegisterShadowPtr->CompControlBImage), kSlewFullMode | 8u);
  for (UINT8 b = 0; b < 9; ++b) EXPECT_EQ(kOffSlew.GetSigned(s.t.Channel(0).CompOffsetImage[b]), 0);
}

TEST(RecenterCompTarget, OffsetsSummingToZeroChangeNothing) {
  RecentreContext s;
  SetCompTarget(s.t.get(), DqDriveComp, 0, 0, 1);
  const int offsets[9] = {3, -3, 5, -5, 0, 1, -1, 2, -2};
  s.Offsets(kOffDriveUp, kOffDriveDown, offsets);
  const size_t writes = s.t.McWrites();
  EXPECT_EQ(RecenterCompTarget(s.t.get(), DqDriveUpDown), 32);
  EXPECT_EQ(s.t.McWrites(), writes);
}

TEST(RecenterCompTarget, AtTheEndOfTheRangeTheTargetStays) {
  RecentreContext s;
  // Target 7 (code 46) and a positive mean: 8 is outside -8..7. It is never written
  // (the four-bit field would hold -8), and the lanes keep their offsets.
  SetCompTarget(s.t.get(), DqDriveComp, 7, 0, 1);
  const int offsets[9] = {4, 4, 4, 4, 4, 4, 4, 4, 4};
  s.Offsets(kOffDriveUp, kOffDriveDown, offsets);
  const uint32_t reg = s.t.McBase() + kMcCompControlA;
  s.t.machine().ClearTrace();
  EXPECT_EQ(RecenterCompTarget(s.t.get(), DqDriveUpDown), 46);
  for (const sim::AccessRecord& r : s.t.machine().Trace()) {
    if (r.kind == sim::AccessKind::MmioWrite && r.address == reg)
      EXPECT_EQ(kCompTargetDqDrive.GetSigned(static_cast<UINT32>(r.value)), 7);
  }
  EXPECT_EQ(kCompTargetDqDrive.GetSigned(s.t->RegisterShadowPtr->CompControlAImage), 7);
  for (UINT8 b = 0; b < 9; ++b) EXPECT_EQ(kOffDriveUp.GetSigned(s.t.Channel(0).CompOffsetImage[b]), 4);
}

TEST(RecenterCompTarget, ClassATerminationRecentresOnItsOneCode) {
  RecentreContext s;
  s.t->Inputs.ProcessorClassA = 1;
  SetCompTarget(s.t.get(), DqOdtComp, 0, 0, 1);
  const int offsets[9] = {6, 6, 6, 6, 6, 6, 6, 6, 6};
  s.Offsets(kOffOdtUp, kOffOdtDown, offsets);
  // Mean 6: +1 gives 35, +2 gives 38 = 32 + 6.
  EXPECT_EQ(RecenterCompTarget(s.t.get(), DqOdtUpDown), 38);
  for (UINT8 b = 0; b < 9; ++b) EXPECT_EQ(kOffOdtUp.GetSigned(s.t.Channel(0).CompOffsetImage[b]), 0);
}

TEST(RecenterCompTarget, AStepThatWouldOverflowALanesOffsetIsNotTaken) {
  RecentreContext s;
  SetCompTarget(s.t.get(), DqOdtComp, 0, 0, 1);
  // Termination offsets hold -16..15: the lane at -16 would need -19 after a move by
  // one (+3 code), so the target stays although the mean (+3) asks for it.
  const int offsets[9] = {-16, 15, 15, 0, 0, 3, 3, 4, 3};
  s.Offsets(kOffOdtUp, kOffOdtDown, offsets);
  EXPECT_EQ(RecenterCompTarget(s.t.get(), DqOdtUpDown), 32);
  for (UINT8 b = 0; b < 9; ++b)
    EXPECT_EQ(kOffOdtUp.GetSigned(s.t.Channel(0).CompOffsetImage[b]), offsets[b]) << int(b);
}

TEST(RecenterCompTargets, RunsDriveTerminationAndSlew) {
  RecentreContext s;
  SetCompTarget(s.t.get(), DqDriveComp, 0, 0, 1);
  SetCompTarget(s.t.get(), DqOdtComp, 0, 0, 1);
  SetCompTarget(s.t.get(), DqSlewComp, static_cast<INT8>(kSlewFullMode | 7), 0, 1);
  for (UINT8 lane = 0; lane < 9; ++lane) {
    UINT32 image = kOffDriveDown.Put(kOffDriveUp.Put(0, 4), 4);
    image = kOffOdtDown.Put(kOffOdtUp.Put(image, 6), 6);
    image = kOffSlew.Put(image, static_cast<UINT32>(-3));
    s.t.Channel(0).CompOffsetImage[lane] = image;
  }
  EXPECT_EQ(RecenterCompTargets(s.t.get()), StepSuccess);
  const RegisterShadow& shadow = *s.t->RegisterShadowPtr;
  EXPECT_EQ(kCompTargetDqDrive.GetSigned(shadow.CompControlAImage), 2);
  EXPECT_EQ(kCompTargetDqOdt.GetSigned(shadow.CompControlAImage), 2);
  EXPECT_EQ(kCompTargetDqSlew.Get(shadow.CompControlBImage), kSlewFullMode | 8u);
  for (UINT8 b = 0; b < 9; ++b) EXPECT_EQ(s.t.Channel(0).CompOffsetImage[b] & 0xFFC3FFFFu, 0u) << int(b);
}

}  // namespace
