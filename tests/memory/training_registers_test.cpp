/*
 * Checks the routines that turn margin offsets, stored delays and rank choices into writes to the
 * data lane and test engine registers. Each case builds a fresh TrainingContext, seeds the channel
 * record where needed, makes the call and peeks at the simulated registers. The record is the base
 * that offsets are applied to, and margin calls store back into it only when updateShadow is set,
 * so several tests check both the register and the record.
 */
#include "memory/training/training_registers.h"

#include <gtest/gtest.h>

#include "memory/training/data_lane_map.h"
#include "memory/training/margin_param.h"
#include "tests/memory/packed_value.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;
using memtest::Val;

// Holds the arguments these tests never vary at 0. A byte of 511 names no single lane and is used
// together with broadcast.
StepStatus Set(MemoryInitContext* ctx, UINT8 param, INT32 offset, UINT8 coupleSel, UINT8 broadcast,
               UINT8 channel, UINT8 rank, UINT16 byte, UINT8 updateShadow = 0,
               UINT32 rankSelMode = 0) {
  return SetMarginParamOffset(ctx, param, offset, coupleSel, broadcast, channel, rank, byte, 0,
                              updateShadow, 0, rankSelMode);
}

// Lanes are 0x200 apart and channels 0x100: channel 1, lane 3 gives 0x7C + 0x100 + 0x600 = 0x77C.
// Bytes 9 and 0xFF lie past the last lane, 8, and select the channel's broadcast window at 0x3000.
TEST(DataLaneMap, AddressBuilders) {
  struct Case {
    UINT32 (*builder)(UINT8, UINT8);
    UINT8 ch, byte;
    UINT32 expected;
  };
  for (const Case& c :
       {Case{GetDataLaneRegAddr7C, 1, 3, 0x77C}, Case{GetDataLaneRegAddr7C, 1, 9, 0x317C},
        Case{GetDataLaneRegAddr7C, 1, 0xFF, 0x317C}, Case{GetDataLaneRegAddr7C, 0, 8, 0x107C},
        Case{GetDataLaneRegAddr68, 1, 8, 0x1168}, Case{GetDataLaneRegAddr80, 0, 0, 0x080},
        Case{GetDataLaneRegAddr60, 0, 1, 0x260}, Case{GetDataLaneRegAddr6C, 1, 0, 0x16C},
        Case{GetDataLaneRegAddr70, 0, 0xFF, 0x3070}}) {
    EXPECT_EQ(c.builder(c.ch, c.byte), c.expected) << int(c.ch) << "," << int(c.byte);
  }
}

TEST(SetMarginParamOffset, OffsetImagesOfOneLane) {
  struct Case {
    UINT8 param;
    INT32 v;
    UINT8 coupleSel;
    UINT32 image;
  };
  // Signed fields start at bits 0, 6, 12 and 18 (six bits each) and 24 (seven bits). ReadTiming 40
  // is clamped to 31, giving 0x1F << 6 = 0x7C0, and -40 to -32; ReadVref -100 stops at -64.
  // Diagonal pairs -7 with a timing of 2 or -2, chosen by coupleSel. Diamond 12 gives reference 15
  // alone, or 12 with timing -4 or 4. Write leveling puts -5 in both write fields.
  for (const Case& c :
       {Case{ReadTiming, 40, 0, 0x000007C0}, Case{ReadTiming, -40, 0, 0x00000800},
        Case{ReadVrefDiagonal, -7, 0, 0x79000080}, Case{ReadVrefDiagonal, -7, 1, 0x79000F80},
        Case{ReadVrefDiamond, 12, 0, 0x0F000000}, Case{ReadVrefDiamond, 12, 1, 0x0C000F00},
        Case{ReadVrefDiamond, 12, 2, 0x0C000100}, Case{WriteLevelingTiming, -5, 0, 0x00EFB000},
        Case{ReceiveEnableOffset, 31, 0, 0x1F}, Case{ReadVref, -100, 0, 0x40000000},
        Case{WriteStrobeTiming, 1, 0, 0x00040000}}) {
    TrainingContext t(memtest::SingleRankBoard(), Ddr3);
    EXPECT_EQ(Set(t.get(), c.param, c.v, c.coupleSel, 0, 1, 0, 3), StepSuccess);
    EXPECT_EQ(t.Peek32(0x77C), c.image) << int(c.param) << " " << c.v << " " << int(c.coupleSel);
  }
}

TEST(SetMarginParamOffset, CoupledReadIdKeepsTheOtherFieldsOfTheImage) {
  TrainingContext t;
  // All ones make every bit the call preserves visible: only the timing and reference fields, mask
  // 0x7F000FC0, may change.
  t.Channel(1).ByteOffsetImage[3] = 0xFFFFFFFF;
  Set(t.get(), ReadVrefDiagonal, -7, 0, 0, 1, 0, 3);
  EXPECT_EQ(t.Peek32(0x77C) & 0x80FFF03F, 0x80FFF03Fu);
  EXPECT_EQ(t.Peek32(0x77C) & ~0x80FFF03Fu, 0x79000080u);
  EXPECT_EQ(Val(t.Channel(1).ByteOffsetImage[3]), 0xFFFFFFFFu);  // no shadow update asked
  Set(t.get(), ReadTiming, 3, 0, 0, 1, 0, 3, 1);
  EXPECT_EQ(Val(t.Channel(1).ByteOffsetImage[3]), t.Peek32(0x77C));
}

TEST(SetMarginParamOffset, ParametersNotHandledWriteNothing) {
  for (UINT8 param : {UINT8{7}, UINT8{CommandTiming}, UINT8{CommandVref}, UINT8{99}}) {
    TrainingContext t;
    const size_t writes = t.McWrites();
    EXPECT_EQ(Set(t.get(), param, 1, 0, 1, 0, 0, 0), StepBadRequest) << int(param);
    EXPECT_EQ(t.McWrites(), writes);
  }
}

TEST(SetMarginParamOffset, BroadcastWithNoSingleLaneWritesOnlyTheChosenField) {
  TrainingContext t;
  for (UINT8 ch = 0; ch < 2; ++ch) {
    // Seeds the read timing field. With no single lane to take an image from, the broadcast does
    // not merge it: registers and shadows end with -3 (0x3D) in the write field and zero
    // elsewhere.
    for (UINT8 b = 0; b < 9; ++b) t.Channel(ch).ByteOffsetImage[b] = 0x00000FC0;
  }
  Set(t.get(), WriteTiming, -3, 0, 1, 0, 2, 511, 1);
  for (UINT8 ch = 0; ch < 2; ++ch) {
    for (UINT8 b = 0; b < 9; ++b) {
      EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(ch, b, 0x7C)), 0x3Du << 12);
      EXPECT_EQ(Val(t.Channel(ch).ByteOffsetImage[b]), 0x3Du << 12);
    }
    // Rank 2 is present on both channels: its write side is selected in every lane.
    EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(ch, 5, 0x80)) & 0xF00000, 0xA00000u);
  }
}

TEST(SetMarginParamOffset, BroadcastSelectsTheLowestPresentRankWhenTheRankIsAbsent) {
  TrainingContext t;
  Set(t.get(), ReadTiming, 1, 0, 1, 0, 1, 511);  // rank 1 is absent: ranks 0 and 2 present
  // Bits 22-23 hold the rank; bits 20-21 are 1 for the read side and 2 for the write side. So 0x1
  // is rank 0 read, and 0xA is rank 2 write.
  EXPECT_EQ(t.Peek32(0x080) & 0xF00000, 0x100000u);
}

TEST(SetMarginParamOffset, ReceiveEnableMovesEveryPresentRankFromItsStoredDelay) {
  TrainingContext t;
  t.SetChannel(0, 0x3);
  t.Channel(0).ReceiveEnableDelay[0][2] = 60;
  t.Channel(0).ReceiveEnableDelay[1][2] = 500;
  // One step is four delay units: 60 - 80 is floored at 0 and 500 - 80 = 420. The later +20 starts
  // again from the stored 60 and 500, giving 140 and 580, which is capped at 511.
  Set(t.get(), ReceiveEnable, -20, 0, 0, 0, 0, 2);
  EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(0, 2, 0x00)) & 0x1FF, 0u);
  EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(0, 2, 0x04)) & 0x1FF, 420u);
  Set(t.get(), ReceiveEnable, 20, 0, 0, 0, 0, 2);
  EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(0, 2, 0x00)) & 0x1FF, 140u);
  EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(0, 2, 0x04)) & 0x1FF, 511u);
  EXPECT_EQ(Val(t.Channel(0).ReceiveEnableDelay[0][2]), 60u);
  EXPECT_EQ(Val(t.Channel(0).ReceiveEnableDelay[1][2]), 500u);
  // Only lane 2 was touched; each write is followed by a rank select through the list
  // index (mode 1): two per call.
  EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(0, 3, 0x00)), 0u);
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioRead, 0x48D8), 4u);
}

TEST(SetMarginParamOffset, PerBitValuesAreWrittenRaw) {
  TrainingContext t;
  Set(t.get(), WriteBitDeskew, 0x12345678, 0, 0, 1, 2, 4, 1);
  EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(1, 4, 0x38)), 0x12345678u);
  // Nibble n of the word is the setting of bit n, so bit 0 gets 8 and bit 7 gets 1.
  EXPECT_EQ(Val(t.Channel(1).WriteBitResults[2][4][0].Setting), 8);
  EXPECT_EQ(Val(t.Channel(1).WriteBitResults[2][4][7].Setting), 1);
  // The write side of rank 2 is selected in that lane only.
  EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(1, 4, 0x80)) & 0xF00000, 0xA00000u);
  EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(1, 5, 0x80)), 0u);
}

TEST(SetMarginParamOffset, PerBitReferenceBroadcastToAllRanksUpdatesEveryRanksShadow) {
  TrainingContext t;
  // Rank 0xFF means all four ranks, present or not. One broadcast write per rank reaches both
  // channels, and the shadows of both must follow.
  Set(t.get(), ReadBitVref, 0x9999AAAA, 0, 1, 0, 0xFF, 0, 1);
  for (UINT32 r = 0; r < 4; ++r) {
    EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioWrite, 0x3650 + 4 * r), 1u);
    EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(1, 8, 0x50 + 4 * r)), 0x9999AAAAu);
    EXPECT_EQ(Val(t.Channel(0).ReadVrefBitResults[r][8][7].Setting), 9);
    EXPECT_EQ(Val(t.Channel(1).ReadVrefBitResults[r][0][0].Setting), 0xA);
  }
}

TEST(TrainingRegisters, RankRegistersComposeFromTheRecord) {
  TrainingContext t;
  ChannelOutputRecord& rec = t.Channel(0);
  rec.ReceiveEnableDelay[1][0] = 0x1AB;
  rec.ReadStrobeDelayA[1][0] = 5;
  rec.ReadStrobeDelayB[1][0] = 7;
  rec.ReadRankField[1][0] = 3;
  rec.ReadVref[0] = -2;
  // The argument replaces both stored strobe delays, 5 and 7, while the other fields come from the
  // record; ReadVref -2 becomes 0x3E in six bits.
  WriteRxRankRegister(t.get(), 0, 1, 0, RxFieldBothStrobes, 0x41);  // masked to 6 bits: 1
  EXPECT_EQ(t.Peek32(0x004), 0x1ABu | 1u << 9 | 3u << 15 | 1u << 20 | 0x3Eu << 26);
  rec.WriteDqDelay[1][0] = 96;
  rec.WriteDqsDelay[1][0] = 64;
  rec.WriteRankField[1][0] = 63;
  WriteTxRankRegisterAndUpdate(t.get(), 0, 1, 0, TxFieldDqs, 70);
  EXPECT_EQ(t.Peek32(0x024), 96u | 70u << 9 | 63u << 20);
  EXPECT_EQ(t.Peek32(0x080) & 0xF00000, 0x600000u);  // write side, rank 1
  EXPECT_EQ(Val(rec.WriteDqsDelay[1][0]), 64u);      // the record is not changed
  WriteTxRankRegister(t.get(), 0, 1, 0, TxFieldWholeRegister, 0xFFFFFFFF);
  EXPECT_EQ(t.Peek32(0x024), 0xFFFFFFFFu);
}

TEST(TrainingRegisters, TestEngineRankListAndRankSelectThroughIt) {
  TrainingContext t;
  t.SetChannel(0, 0x0A);
  t.Poke32(0x80, 0xFF0FFFFF);
  // Ranks 1 and 3 are packed one per nibble, lowest first, giving 0x31. Start index 1 then picks
  // rank 3, whatever rank argument is passed.
  EXPECT_EQ(SetTestEngineRanks(t.get(), 0, 0x0A), 1);
  EXPECT_EQ(t.Peek32(0x4930), 0x31u);
  EXPECT_EQ((t.Peek64(0x48E8) >> 56) & 7, 1u);
  EXPECT_NE(t.Peek32(0x48A8) & 0x800, 0u);
  t.mc().Poke(0x48D8, 8, 1ull << 56);
  SelectTrainingRank(t.get(), 0, 0, 0, RankSelFromStartIndex, 0, 1, 0);
  EXPECT_EQ(t.Peek32(0x080), 0xFFDFFFFFu);  // rank 3, read side; other bits kept

  t.SetChannel(1, 0x03);
  // Rank 2 is not present on this channel, so the list stays empty and bit 11 is cleared.
  EXPECT_EQ(SetTestEngineRanks(t.get(), 1, 0x04), 0);
  EXPECT_EQ(t.Peek32(0x4934), 0u);
  EXPECT_EQ(t.Peek32(0x48B0) & 0x800, 0u);
}

TEST(TrainingRegisters, RankSelectThroughTheChannelBroadcastReadsLaneZero) {
  TrainingContext t;
  t.Poke32(sim::DdrIo::LaneAddress(1, 0, 0x80), 0x04000000);
  t.Poke32(sim::DdrIo::LaneAddress(1, 3, 0x80), 0x00000004);
  // One read supplies the value written to the whole channel, so lane 3 loses its own bit 2 and
  // takes lane 0's 0x04000000. Lanes that must differ in this register cannot use this path.
  SelectTrainingRank(t.get(), 1, 1, 2, RankSelFromArgument, 0, 0, 1);
  ASSERT_EQ(t.io().broadcastReads.size(), 1u);
  EXPECT_EQ(t.io().broadcastReads[0].offset, 0x3180u);
  // Every lane now holds lane 0's other bits with the new select.
  EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(1, 3, 0x80)), 0x04A00000u);
  EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(0, 3, 0x80)), 0u);
}

}  // namespace
