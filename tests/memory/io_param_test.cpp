// The electrical setter and the comp loop on the simulated DDR I/O: encodings worked by
// hand from the setting tables, codes from the simulated loop's law (drive 32 + 2t,
// termination 32 + 3t, + 24 with the range select, slew 66 - 6 x cells).
#include "memory/training/io_param.h"

#include <gtest/gtest.h>

#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/training/comp_regs.h"
#include "memory/training/data_lane_map.h"
#include "sim/devices/comp_loop.h"
#include "tests/memory/dram_fixture.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::DramContext;
using memtest::DramPopulation;
using memtest::TrainingContext;

struct IoFixture : ::testing::Test {
  TrainingContext t;
  sim::CompLoop& loop() { return *t.harness.platform().compLoop; }
  UINT32 Lane(UINT8 ch, UINT8 b, UINT32 reg) { return t.Peek32(DataLaneRegAddr(ch, b, reg)); }
  // SetUp marks both channels present and seeds the DDR I/O mode image with a non-zero value, so a
  // test can tell bits added to the register from bits that came out of the image.
  void SetUp() override {
    t->Outputs.ChannelsPresentMask = 3;
    t->RegisterShadowPtr->DdrIoModeImage = 0x00100400;
  }
};

TEST_F(IoFixture, LaneSettingsEncodeAsTheTablesSay) {
  // Coarse drive values are scaled by 4 into a six-bit two's complement field: -8 becomes -32,
  // stored as 0x20, and 7 becomes 28, stored as 0x1C. The UpDown parameters put one value in two
  // neighbouring fields, so -40, clamped to -32, gives 0x20 in bits 0-5 and again in bits 6-11,
  // together 0x820.
  struct Row {
    UINT8 param;
    INT16 value;
    UINT32 reg, mask, expected;
  } rows[] = {
      {DqDriveUpCoarse, -8, kLaneCompOffsets, 0x3F, 0x20},
      {DqDriveUpCoarse, 7, kLaneCompOffsets, 0x3F, 0x1C},
      {DqDriveDownCoarse, -1, kLaneCompOffsets, 0xFC0, 0x3C << 6},
      {DqDriveUpDown, -40, kLaneCompOffsets, 0xFFF, 0x820},  // clamped to -32
      {DqDriveUp, 5, kLaneCompOffsets, 0xFFF, 0x005},
      {DqOdtUpDown, 15, kLaneCompOffsets, 0x3FF000, 0x001EF000},
      {DqOdtDown, -16, kLaneCompOffsets, 0x3FF000, 0x00200000},
      {DqCompThird, 15, kLaneCompOffsets, 0x07C00000, 0x03C00000},
      {DqSlewRate, 3, kLaneCompOffsets, 0xF8000000, 0x18000000},
      {DqSlewRate, 40, kLaneCompOffsets, 0xF8000000, 0x78000000},  // clamped to 15
      {RxEqualizationA, 20, kLaneReadFifo, 0x3C00, 0x3C00},
      {RxEqualizationB, -3, kLaneControl, 0x1C000000, 0},
      {RxEqualizationB, 5, kLaneControl, 0x1C000000, 0x14000000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << int(r.param) << " " << r.value);
    // The mode register starts each row at zero, so a value found there later was written by this
    // row's call.
    t.Poke32(kMcDdrIoMode, 0);
    // Each call below passes 1 as its last argument and so stores its setting in the images. They
    // are cleared per row because an old field could show under a wide mask: the 0x800 left by
    // DqDriveUpDown -40 would turn the 0x005 expected from DqDriveUp 5 into 0x805.
    t.Channel(1).CompOffsetImage[4] = 0;
    t->RegisterShadowPtr->ChannelBlocks[1].ByteIoImagesA[4] = 0;
    t->RegisterShadowPtr->ChannelBlocks[1].ByteIoImagesB[4] = 0;
    SetIoParameter(t.get(), 1, 0xF, 4, r.param, r.value, 1);
    EXPECT_EQ(Lane(1, 4, r.reg) & r.mask, r.expected);
    EXPECT_EQ(Lane(1, 3, r.reg), 0u) << "one lane only";
    // A write to the compensation offsets also sends the I/O mode image with 0x00800020 added:
    // 0x00100400 becomes 0x00900420. Parameters held in the other lane registers must leave the
    // mode register at zero.
    const bool compOffset = r.reg == kLaneCompOffsets;
    EXPECT_EQ(t.Peek32(kMcDdrIoMode), compOffset ? 0x00900420u : 0u);
  }
  EXPECT_EQ(t->RegisterShadowPtr->DdrIoModeImage, 0x00100400u) << "the image keeps its value";
}

TEST_F(IoFixture, SlewOffLeavesTheSlewFieldAndOnlyUpdateKeepsImages) {
  SetIoParameter(t.get(), 0, 0xF, 2, DqSlewRate, 3, 1);
  // Turning slew off is a flag in the lane control register, not a value in the slew field, so the
  // 3 set before (3 << 27 = 0x18000000) must survive in both the register and the image.
  SetIoParameter(t.get(), 0, 0xF, 2, DqSlewRate, -30, 1);  // clamped to -17: off
  EXPECT_EQ(Lane(0, 2, kLaneCompOffsets), 0x18000000u);
  EXPECT_NE(Lane(0, 2, kLaneControl) & kLaneSlewOff, 0u);
  EXPECT_EQ(t.Channel(0).CompOffsetImage[2], 0x18000000u);
  // With a last argument of 0 the registers take the new value but the images do not: the lane
  // shows 1 << 27 and slew on again, while the images still hold 3 and the off flag.
  SetIoParameter(t.get(), 0, 0xF, 2, DqSlewRate, 1, 0);
  EXPECT_EQ(Lane(0, 2, kLaneControl) & kLaneSlewOff, 0u);
  EXPECT_EQ(Lane(0, 2, kLaneCompOffsets), 0x08000000u);
  EXPECT_EQ(t.Channel(0).CompOffsetImage[2], 0x18000000u) << "no update: image unchanged";
  EXPECT_NE(t->RegisterShadowPtr->ChannelBlocks[0].ByteIoImagesB[2] & kLaneSlewOff, 0u);
}

TEST_F(IoFixture, AverageReadEqualizationGoesToCompControlC) {
  t->Outputs.ByteLaneCount = 4;
  t.Poke32(kMcCompControlC, 0x3);
  // The per-lane values 3 to 6 feed one shared field at bit 17, which holds their average. The sum
  // 18 over 4 lanes is cut down to 4, and the low bits 0x3 set beforehand must stay.
  for (UINT8 b = 0; b < 4; ++b) SetIoParameter(t.get(), 0, 0xF, b, RxEqualizationB, b + 3, 1);
  // (3 + 4 + 5 + 6) / 4 = 4
  EXPECT_EQ(t.Peek32(kMcCompControlC), 0x3u | 4u << 17);
}

TEST_F(IoFixture, RankEqualizationFields) {
  // The receive field is 2 x value - 1, with 0 kept at 0: 3 gives 5 and 16 gives 31, and inputs
  // outside 0 to 16 are clamped first. The transmit field is 0x30 + value without class A, so 11
  // gives 0x3B. With class A the step is uneven: 3 gives 0x34 and 11 gives 0x3F.
  struct Row {
    UINT8 param;
    INT16 value;
    UINT8 classA;
    UINT8 field;
  } rows[] = {
      {TxRankEqualization, 11, 1, 0x3F}, {TxRankEqualization, 11, 0, 0x3B},
      {TxRankEqualization, -2, 0, 0x30}, {TxRankEqualization, 3, 1, 0x34},
      {RxRankEqualization, 0, 0, 0},     {RxRankEqualization, -1, 0, 0},
      {RxRankEqualization, 16, 0, 31},   {RxRankEqualization, 20, 0, 31},
      {RxRankEqualization, 3, 0, 5},
  };
  const UINT8 present = t.Channel(0).RankPresentMask;  // ranks 0 and 2
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << int(r.param) << " " << r.value);
    t->Inputs.ProcessorClassA = r.classA;
    // The rank mask 0xF names all four ranks, while the checks below cover the present ones, in
    // the lane register and in the stored per-rank field.
    SetIoParameter(t.get(), 0, 0xF, 1, r.param, r.value, 1);
    for (UINT8 rank = 0; rank < 4; ++rank) {
      if (((present >> rank) & 1) == 0) continue;
      if (r.param == TxRankEqualization) {
        EXPECT_EQ(kTxRankField.Get(Lane(0, 1, RankReg(kLaneTxRank, rank))), r.field);
        EXPECT_EQ(t.Channel(0).WriteRankField[rank][1], r.field);
      } else {
        EXPECT_EQ(kRxRankField.Get(Lane(0, 1, RankReg(kLaneRxRank, rank))), r.field);
        EXPECT_EQ(t.Channel(0).ReadRankField[rank][1], r.field);
      }
    }
  }
}

TEST_F(IoFixture, CommandGroupModeAndCommandCompTargets) {
  // Register A starts with all ones and register B with zero, so the two checks show that the
  // two-bit field at bit 13 is replaced and its neighbours are kept. The value 2 clears bit 13 and
  // leaves bit 14 set.
  t.Poke32(kMcCommandGroupModeA + 0x100, 0xFFFFFFFF);
  SetIoParameter(t.get(), 1, 0xF, 0, CommandGroupMode, 6, 0);
  EXPECT_EQ(t.Peek32(kMcCommandGroupModeA + 0x100), ~(1u << 13));  // 6 AND 3 = 2
  EXPECT_EQ(t.Peek32(kMcCommandGroupModeB + 0x100), 2u << 13);
  EXPECT_EQ(t.Peek32(kMcCommandGroupModeA), 0u);
  SetIoParameter(t.get(), 0, 0xF, 0, CommandDriveStrength, -3, 1);
  EXPECT_EQ(kCompTargetCommandDrive.GetSigned(t->RegisterShadowPtr->CompControlAImage), -3);
  // The new target has to pass through the loop before the code changes: 32 + 2 x (-3) = 26.
  EXPECT_EQ(loop().Code(sim::CodeCmdDriveA), 26u);
  t->Outputs.HalfClockPs = 468;
  SetIoParameter(t.get(), 0, 0xF, 0, CommandSlewRate, 5, 1);  // 5 cells, full mode
  EXPECT_EQ(kCompTargetCommandSlew.Get(t.Peek32(kMcCompControlB)), 0x14u);
  EXPECT_EQ(loop().Code(sim::CodeCmdSlew), 36u);  // 66 - 6 x 5 cells
}

// The range re-check at the thresholds, with the loop's code held fixed.
TEST_F(IoFixture, TerminationRangeRecheckAtTheThresholds) {
  // The range select turns on below 16 and off above 48. Codes 16 and 48 themselves keep the range
  // as it was, which is why each threshold has one row on it and one just past it.
  struct Row {
    int code;
    bool rangeBefore, rangeAfter;
  } rows[] = {{15, false, true}, {16, false, false}, {48, true, true}, {49, true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    loop().settings.fixedCode[sim::CodeDqOdtA] = r.code;
    loop().settings.fixedCode[sim::CodeDqOdtB] = r.code + 5;
    RegisterShadow& shadow = *t->RegisterShadowPtr;
    // The starting range goes into the image, not the register, because SetCompTarget builds the
    // register value from the image.
    shadow.CompControlAImage = r.rangeBefore ? kCompOdtRangeSelect : 0;
    const UINT8 code = SetCompTarget(t.get(), DqOdtComp, 2, 1, 1);
    EXPECT_EQ(code, r.code);
    EXPECT_EQ((shadow.CompControlAImage & kCompOdtRangeSelect) != 0, r.rangeAfter);
    EXPECT_EQ((t.Peek32(kMcCompControlA) & kCompOdtRangeSelect) != 0, r.rangeAfter);
    // The field holds the second code minus the first, which the fixed codes keep at 5 in every
    // row.
    EXPECT_EQ(kCompOdtCodeDifference.Get(t.Peek32(kMcCompControlA)), 5u);
    EXPECT_NE(t.Peek32(kMcCompControlA) & kCompOdtDifferenceEnable, 0u);
    EXPECT_EQ(kCompTargetDqOdt.Get(t.Peek32(kMcCompControlA)), 2u);
    // When the range flips, the lanes on both channels must follow the controller's bit, or the
    // two sides would work with different termination ranges. Lanes 0 and 8 stand for the rest.
    if (r.rangeBefore != r.rangeAfter) {
      for (UINT8 ch = 0; ch < 2; ++ch)
        for (UINT8 b : {0, 8})
          EXPECT_EQ((Lane(ch, b, kLaneTrainingControl) & kCtlOdtRangeSelect) != 0, r.rangeAfter);
    }
  }
}

TEST_F(IoFixture, RangeSelectReachesEveryPresentChannel) {
  // Channel 1 loses its ranks here, so its lanes must stay untouched while channel 0's lanes, its
  // channel control image and the controller image take the bit.
  t.SetChannel(1, 0);
  SetCompTarget(t.get(), DqOdtRangeSelect, 1, 0, 1);
  EXPECT_NE(Lane(0, 5, kLaneTrainingControl) & kCtlOdtRangeSelect, 0u);
  EXPECT_EQ(Lane(1, 5, kLaneTrainingControl), 0u);
  EXPECT_NE(t->RegisterShadowPtr->CompControlAImage & kCompOdtRangeSelect, 0u);
  EXPECT_NE(t->RegisterShadowPtr->ChannelBlocks[0].ChannelControlImage & kCtlOdtRangeSelect, 0u);
  // The loop's termination code with the range select: 32 + 0 + 24.
  EXPECT_EQ(loop().Code(sim::CodeDqOdtA), 56u);
}

TEST_F(IoFixture, TargetFromOhms) {
  t->Inputs.CompReferenceOhms[0] = 200;  // divider 2: R1 = 100
  // The termination target is 96 x (R1 - R) / (2 x (R1 + R)), stored in five bits. For 60 ohms
  // that is 96 x 40 / 320 = 12; for 120 ohms it is 96 x (-20) / 440, about -4.4, cut to -4 and
  // stored as 0x1C. A request equal to R1 gives 0.
  struct Row {
    UINT16 ohms;
    UINT32 field;
  } rows[] = {{60, 0x0C}, {120, 0x1C}, {100, 0}, {1000, 0x10} /* -39 clamped to -16 */};
  for (const Row& r : rows) {
    EXPECT_EQ(SetCompTargetFromOhms(t.get(), DqOdtComp, r.ohms), 0u);
    EXPECT_EQ(kCompTargetDqOdt.Get(t.Peek32(kMcCompControlA)), r.field) << r.ohms;
  }
  // Class A: divider 1, R1 = 200; 120 ohms: 96 x 80 / 640 = 12.
  t->Inputs.ProcessorClassA = 1;
  SetCompTargetFromOhms(t.get(), DqOdtComp, 120);
  EXPECT_EQ(kCompTargetDqOdt.Get(t.Peek32(kMcCompControlA)), 0x0Cu);
  // Drive: R1 = 240 / 2 = 120, 40 ohms: 64 x 80 / 320 = 16, clamped to 7.
  t->Inputs.CompReferenceOhms[1] = 240;
  // Class A is still set at this point, yet the drive reference is divided by 2: the divider of 1
  // belongs to the termination case.
  SetCompTargetFromOhms(t.get(), DqDriveComp, 40);
  EXPECT_EQ(kCompTargetDqDrive.GetSigned(t.Peek32(kMcCompControlA)), 7);
  // Refused requests return 1 and must leave the register alone, so its value is taken after the
  // last accepted target.
  const UINT32 before = t.Peek32(kMcCompControlA);
  EXPECT_EQ(SetCompTargetFromOhms(t.get(), DqSlewComp, 50), 1u);
  t->Inputs.CompReferenceOhms[2] = 0;
  EXPECT_EQ(SetCompTargetFromOhms(t.get(), CommandDriveComp, 0), 1u) << "no reference";
  EXPECT_EQ(t.Peek32(kMcCompControlA), before);
}

TEST_F(IoFixture, SlewTargets) {
  t->Outputs.HalfClockPs = 468;
  EXPECT_EQ(SetSlewRateComp(t.get(), DqSlewComp, 59), 0u);
  // Bit 4 of a slew setting selects full mode, and the low bits hold the cell count less one. 0x17
  // is therefore 8 cells in full mode, while 0x03 below is 4 cells counted double, also 8, for
  // which the loop gives 66 - 6 x 8 = 18.
  EXPECT_EQ(kCompTargetDqSlew.Get(t.Peek32(kMcCompControlB)), 0x17u);
  EXPECT_EQ(SetSlewRateComp(t.get(), CommandSlewComp, 53), 0u);
  EXPECT_EQ(kCompTargetCommandSlew.Get(t.Peek32(kMcCompControlB)), 0x03u);
  EXPECT_EQ(loop().Code(sim::CodeCmdSlew), 18u) << "half mode: 2 x 4 cells";
  // A half clock shorter than the requested value leaves less than one whole cell, and the setting
  // then stops at the minimum of one cell instead of wrapping below zero.
  t->Outputs.HalfClockPs = 100;
  EXPECT_EQ(SetSlewRateComp(t.get(), ClockSlewComp, 250), 0u);  // slower than the half clock
  t->Outputs.HalfClockPs = 468;
  EXPECT_EQ(kCompTargetClockSlew.Get(t.Peek32(kMcCompControlB)), 0x10u) << "one cell";
  const UINT32 before = t.Peek32(kMcCompControlB);
  EXPECT_EQ(SetSlewRateComp(t.get(), ControlSlewComp, 0), 1u);
  EXPECT_EQ(SetSlewRateComp(t.get(), DqOdtComp, 50), 1u);
  EXPECT_EQ(t.Peek32(kMcCompControlB), before);
  // Up to 7 cells use full mode; from 8 on the count is halved, rounding up, so 9 becomes 5 double
  // cells, or 0x04. The largest setting is 0x0E, 15 double cells, which is why 31 and 40 give the
  // same result; 0 is treated as one cell.
  struct Row {
    UINT8 cells, setting;
  } rows[] = {{5, 0x14}, {7, 0x16}, {8, 0x03}, {9, 0x04}, {0, 0x10}, {31, 0x0E}, {40, 0x0E}};
  for (const Row& r : rows) EXPECT_EQ(GetSlewCellSetting(t.get(), r.cells), r.setting) << int(r.cells);
}

TEST_F(IoFixture, ReadCompCodeChoosesByTheFirstCode) {
  struct Row {
    int first, second;
    // Despite its name this is the code expected for selector 2. With a first code above 32 it is
    // the larger of the pair; at 32 or below the rows expect the first code, which is also the
    // smaller one.
    UINT8 larger;
  } rows[] = {{40, 45, 45}, {40, 35, 40}, {20, 25, 20}, {32, 40, 32}};
  for (const Row& r : rows) {
    loop().settings.fixedCode[sim::CodeDqDriveA] = r.first;
    loop().settings.fixedCode[sim::CodeDqDriveB] = r.second;
    // A changed fixed code reaches the registers when an update runs, so every change needs a
    // trigger before the read.
    TriggerCompUpdate(t.get());
    EXPECT_EQ(ReadCompCode(t.get(), DqDriveUpDown, 2), r.larger) << r.first << "," << r.second;
    EXPECT_EQ(ReadCompCode(t.get(), DqDriveUpDown, 1), r.second);
  }
  loop().settings.fixedCode[sim::CodeDqOdtA] = 20;
  loop().settings.fixedCode[sim::CodeDqOdtB] = 30;
  TriggerCompUpdate(t.get());
  EXPECT_EQ(ReadCompCode(t.get(), DqOdtUpDown, 2), 20);
  // No new trigger follows, so the zeros come from the class check and not from changed codes.
  // Selector 2 needs both codes and therefore gives 0 too.
  t->Inputs.ProcessorClassA = 1;
  EXPECT_EQ(ReadCompCode(t.get(), DqOdtUpDown, 1), 0) << "class A has no second code";
  EXPECT_EQ(ReadCompCode(t.get(), DqOdtUpDown, 2), 0);
  EXPECT_EQ(ReadCompCode(t.get(), RxEqualizationA, 0), 0);
}

TEST_F(IoFixture, CodesAppearOnlyWhenTheUpdateEnds) {
  // The update is set never to finish. SetCompTarget still has to return, and no code may appear
  // just because the target was written.
  t.harness.platform().memoryController->settings.compUpdatePs = sim::kNever;
  RegisterShadow& shadow = *t->RegisterShadowPtr;
  shadow.CompControlAImage = 0;
  SetCompTarget(t.get(), DqDriveComp, 3, 0, 1);
  EXPECT_EQ(loop().Code(sim::CodeDqDriveA), 0u) << "a stuck loop produces no code";
  EXPECT_EQ(loop().updatesDone, 0u);
}

TEST_F(IoFixture, CommandCompOffsetsShareTheRoundedTarget) {
  const INT32 targets[2] = {3, 4};
  const UINT8 codes[2] = {38, 45};
  // Shared target 4 (3.5 away from zero); the loop gives 32 + 8 = 40.
  EXPECT_EQ(ProgramCommandCompOffsets(t.get(), 3, targets, codes, CommandDriveStrength), 40);
  EXPECT_EQ(kCompTargetCommandDrive.Get(t.Peek32(kMcCompControlA)), 4u);
  EXPECT_EQ(t.Peek32(kMcCommandCompOffsetsA), 0xEu << 9 | 0xEu << 13);  // -2
  EXPECT_EQ(t.Peek32(kMcCommandCompOffsetsB), 0xEu << 9 | 0xEu << 13);
  EXPECT_EQ(t.Peek32(kMcCommandCompOffsetsA + 0x100), 5u << 9 | 5u << 13);
  t->Outputs.HalfClockPs = 468;
  const INT32 cells[2] = {4, 6};
  const UINT8 slewCodes[2] = {1, 30};
  // 5 cells: 0x14, code 36; offsets -16 (-35 clamped) and -6.
  EXPECT_EQ(ProgramCommandCompOffsets(t.get(), 3, cells, slewCodes, CommandSlewRate), 36);
  // Slew offsets are five bits wide and clamped at -16: 1 - 36 = -35 becomes 0x10, while 30 - 36 =
  // -6 fits and is stored as 0x1A.
  EXPECT_EQ(kCmdOffsetSlew.Get(t.Peek32(kMcCommandCompOffsetsA)), 0x10u);
  EXPECT_EQ(kCmdOffsetSlew.Get(t.Peek32(kMcCommandCompOffsetsB + 0x100)), 0x1Au);
}

TEST_F(IoFixture, CommandCompOffsetsWithOneOrNoChannelWriteNothing) {
  t.SetChannel(1, 0);
  const INT32 targets[2] = {-3, 7};
  const UINT8 codes[2] = {10, 10};
  const size_t writes = t.McWrites();
  // With a single channel there is nothing to share, so the result is that channel's own target,
  // not a loop code. It comes back as an unsigned byte, hence the cast to read -3; the mask still
  // names channel 1, whose target 7 is ignored.
  EXPECT_EQ(static_cast<INT8>(ProgramCommandCompOffsets(t.get(), 3, targets, codes, CommandDriveStrength)), -3);
  EXPECT_EQ(ProgramCommandCompOffsets(t.get(), 0, targets, codes, CommandDriveStrength), 0);
  EXPECT_EQ(t.McWrites(), writes);
}

// ---- DRAM termination and driver through the mode registers ----

DramPopulation Population(sim::DramKind type, unsigned dimm1Ranks = 0) {
  DramPopulation p;
  p.type = type;
  // The second argument fills the second DIMM of channel 0; left at 0, the channel has one DIMM.
  p.ranks[0][1] = dimm1Ranks;
  if (type == sim::DramKind::Lpddr3) {
    p.mirror = false;
    p.width = 16;
    p.dataRate = 1600;
  }
  return p;
}

struct ModeRow {
  sim::DramKind type;
  UINT8 param;
  INT16 value;
  unsigned mr;      // mode register expected written, 99: none
  // The value before is loaded into the stored registers, and expected is the whole register after
  // the merge. Starting from 0xFFFF shows bits wrongly kept in the field, and starting from 0
  // shows bits wrongly set outside it.
  UINT16 before, expected;
};

TEST(SetIoParameterModeRegisters, FieldsAsTheTablesSay) {
  // The DDR3 RTT_NOM field is split over bits 2, 6 and 9: 3 sets bits 2 and 6 (0x44), and 9,
  // clamped to 5, sets bits 2 and 9 (0x204). In the DimmRttWrNom row, MR2 takes the high digit of
  // 0x23. LPDDR3 drive strength is stored as value + 1.
  const ModeRow rows[] = {
      {sim::DramKind::Ddr3, DimmRttNom, 3, 1, 0xFFFF, 0xFDBB | 0x44},
      {sim::DramKind::Ddr3, DimmRttNom, 9, 1, 0x0000, 0x204},  // clamped to 5
      {sim::DramKind::Ddr3, DimmRttWr, 3, 2, 0x0000, 2u << 9},
      {sim::DramKind::Ddr3, DramDriveStrength, 1, 1, 0xFFFF, 0xFFDD | 2},
      {sim::DramKind::Ddr3, DimmRttPark, 2, 99, 0, 0},
      {sim::DramKind::Ddr4, DimmRttWr, 9, 2, 0x0000, 4u << 9},
      {sim::DramKind::Ddr4, DimmRttPark, 5, 5, 0x0000, 5u << 6},
      {sim::DramKind::Ddr4, DimmRttNom, 7, 1, 0x0001, 0x0001 | 7u << 8},
      {sim::DramKind::Ddr4, DimmRttWrNom, 0x23, 2, 0x0000, 2u << 9},
      {sim::DramKind::Ddr4, DramDriveStrength, 0, 1, 0x0006, 0x0000},
      {sim::DramKind::Lpddr3, DimmRttWr, 7, 11, 0x00, 0x03},
      {sim::DramKind::Lpddr3, DramDriveStrength, 1, 3, 0xF0, 0xF2},
      {sim::DramKind::Lpddr3, DimmRttNom, 1, 99, 0, 0},
      {sim::DramKind::Lpddr3, DimmRttPark, 1, 99, 0, 0},
  };
  for (const ModeRow& r : rows) {
    SCOPED_TRACE(::testing::Message() << int(r.type) << " param " << int(r.param));
    DramContext c(Population(r.type));
    ModeRegisterImage& image = c->Outputs.Controller.Channels[0].Dimms[0].ModeRegisters[0];
    image.MR1 = image.MR2 = image.MR5 = image.MR3 = image.MR11 = r.before;
    const char* what = r.type == sim::DramKind::Lpddr3 ? "MRW" : "MRS";
    SetIoParameter(c.get(), 0, 0x1, 0, r.param, r.value, 0);
    const auto sent = c.Mrs(0, 0, what);
    // Parameters the DRAM type has no field for must send no command at all.
    if (r.mr == 99) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    // The search runs backwards to find the latest write to the expected register, since one call
    // may send more than one. The end marker means not found and must not be dereferenced, so the
    // check after the loop is an ASSERT.
    auto last = sent.rend();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->first == r.mr) {
        last = it;
        break;
      }
    }
    ASSERT_NE(last, sent.rend());
    EXPECT_EQ(last->second & 0xFFFF, r.expected);
    EXPECT_TRUE(c.Mrs(0, 1, what).empty()) << "rank 1 was not selected";
    EXPECT_EQ(image.MR1, r.before) << "without update the stored value stays";
    // The same call with the update flag must now store the merged value in the image that belongs
    // to the register number.
    SetIoParameter(c.get(), 0, 0x1, 0, r.param, r.value, 1);
    const UINT16 stored = r.mr == 1 ? image.MR1 : r.mr == 2 ? image.MR2 : r.mr == 5 ? image.MR5
                        : r.mr == 3 ? image.MR3 : image.MR11;
    EXPECT_EQ(stored, r.expected);
  }
}

TEST(SetIoParameterModeRegisters, OtherDimmTerminationReachesOnlyAnotherDimm) {
  DramContext two(Population(sim::DramKind::Ddr4, 2));
  // Rank mask 0x1 names a rank of the first DIMM, so the setting must go to ranks 2 and 3 on the
  // other DIMM and not to rank 0. The mask 0x700 below covers the DDR4 RTT_NOM field in bits 8-10.
  SetIoParameter(two.get(), 0, 0x1, 0, OtherDimmRttNom, 2, 1);
  EXPECT_TRUE(two.Mrs(0, 0).empty());
  ASSERT_FALSE(two.Mrs(0, 2).empty());
  EXPECT_EQ(two.Mrs(0, 2).back().second & 0x700, 2u << 8);
  EXPECT_FALSE(two.Mrs(0, 3).empty());
  // One DIMM on the channel: there is no other DIMM, and its own ranks keep RTT_NOM.
  DramContext one(Population(sim::DramKind::Ddr4));
  SetIoParameter(one.get(), 0, 0x1, 0, OtherDimmRttPark, 2, 1);
  SetIoParameter(one.get(), 0, 0x1, 0, OtherDimmRttNom, 2, 1);
  EXPECT_TRUE(one.Mrs(0, 0).empty());
  EXPECT_TRUE(one.Mrs(0, 1).empty());
  EXPECT_EQ(one->Outputs.Controller.Channels[0].Dimms[0].ModeRegisters[0].MR1, 0);
}

}  // namespace
