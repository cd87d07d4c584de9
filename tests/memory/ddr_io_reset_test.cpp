/*
 * Runs the DDR I/O reset and the setters for latency and timing fields on a simulated controller,
 * then checks return codes, register values, access counts and simulated time. The reset tests
 * vary how long the reset bit in 0x5030 reads busy, and check that control values overridden for
 * the reset come back. The setter tests first fill the channel record or the register shadow, from
 * which the setters build the register word. Board settings must be changed before the context is
 * built from them, and each context starts with its own registers and trace.
 */
#include <gtest/gtest.h>

#include "memory/training/ddr_io.h"
#include "memory/training/timing_param.h"
#include "tests/memory/packed_value.h"
#include "tests/memory/training_fixture.h"

namespace {

using memtest::TrainingContext;
using memtest::Val;

constexpr uint64_t kUs = 1'000'000;  // ps

TEST(ResetDdrIo, BitClearingOnTheFirstReadNeedsNoSecondTimeStampButStillSettles) {
  sim::Board board = memtest::SingleRankBoard();
  board.ddrIo.resetBusyReads = 0;
  TrainingContext t(board);
  // These bits are unrelated to the reset and must survive the read-modify-write; the last
  // register check below looks for the same value.
  t.Poke32(0x5030, 0x00000808);
  const size_t stamps = t.TimeStampCalls();
  const uint64_t t0 = t.machine().Clock().NowPs();
  EXPECT_EQ(ResetDdrIo(t.get()), StepSuccess);
  EXPECT_EQ(t.TimeStampCalls() - stamps, 1u);  // the deadline only
  // The settling wait of 60 us is spent even though the bit cleared at once.
  EXPECT_GE(t.machine().Clock().NowPs() - t0, 60 * kUs);
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioRead, 0x5030), 2u);  // the read-modify and one poll
  EXPECT_EQ(t.Peek32(0x5030), 0x00000808u);
  EXPECT_EQ(t.io().resets.size(), 1u);
}

TEST(ResetDdrIo, BusyForSomeReadsThenDone) {
  TrainingContext t;  // the bit reads 1 for two polls
  EXPECT_EQ(ResetDdrIo(t.get()), StepSuccess);
  // One read for the read-modify-write, two polls that find the bit set and one that finds it
  // clear.
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioRead, 0x5030), 4u);
}

TEST(ResetDdrIo, StuckBitTimesOutAfterTheDeadlineAndStillSettles) {
  sim::Board board = memtest::SingleRankBoard();
  board.ddrIo.resetStuck = true;
  TrainingContext t(board);
  const uint64_t t0 = t.machine().Clock().NowPs();
  EXPECT_EQ(ResetDdrIo(t.get()), StepTimeout);
  const uint64_t took = t.machine().Clock().NowPs() - t0;
  // The deadline is taken on a microsecond time stamp, so it may come up to 1 us early.
  EXPECT_GE(took, 10'000 * kUs + 59 * kUs);
  // The timeout is 10 ms and the settling wait 60 us, which leaves about 20 us for the polling
  // itself.
  EXPECT_LT(took, 10'000 * kUs + 80 * kUs);
  EXPECT_NE(t.Peek32(0x5030) & kMcDdrIoResetBit, 0u);
}

TEST(ResetDdrIoWithOverrides, OnlyPresentChannelsAreTouched) {
  TrainingContext t;
  // An empty rank mask makes channel 0 absent.
  t.SetChannel(0, 0);
  EXPECT_EQ(ResetDdrIoWithOverrides(t.get(), kDdrIoResetOverrideMode), StepSuccess);
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioWrite, 0x3080), 0u);
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioRead, 0x080), 0u);
  // One write sets the override before the reset and one puts the old value back after it.
  EXPECT_EQ(t.McAccesses(sim::AccessKind::MmioWrite, 0x3180), 2u);
}

TEST(ResetDdrIoWithOverrides, EachChannelKeepsItsOwnControlValue) {
  TrainingContext t;
  for (unsigned b = 0; b < 9; ++b) {
    // The two values differ in bit 23 only, so restoring one channel's value to both would show.
    t.Poke32(sim::DdrIo::LaneAddress(0, b, 0x80), 0x01500000);
    t.Poke32(sim::DdrIo::LaneAddress(1, b, 0x80), 0x01D00000);
  }
  EXPECT_EQ(ResetDdrIoWithOverrides(t.get(), kDdrIoResetOverrideMode), StepSuccess);
  ASSERT_EQ(t.io().resets.size(), 1u);
  // The simulated I/O notes the override state at the moment of the reset. The registers alone
  // could not show it, since they are back to their old values by now.
  EXPECT_TRUE(t.io().resets[0].overrideClear[0]);
  EXPECT_TRUE(t.io().resets[0].overrideClear[1]);
  EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(0, 4, 0x80)), 0x01500000u);
  EXPECT_EQ(t.Peek32(sim::DdrIo::LaneAddress(1, 4, 0x80)), 0x01D00000u);
}

TEST(LatencyRegisters, ClampedFieldsAndFixedBits) {
  TrainingContext t;
  ChannelOutputRecord& rec = t.Channel(1);
  // The third rank exceeds both field widths: 20 is held at 15 in four bits and 200 at 127 in
  // seven. The first register is then 3 | 4 << 4 | 15 << 8 | 21 << 16 plus the fixed bits
  // 0x0E000000.
  const UINT8 io[4] = {3, 4, 20, 0}, rt[4] = {40, 41, 200, 0};
  for (int r = 0; r < 4; ++r) rec.IoLatency[r] = io[r], rec.RoundTripLatency[r] = rt[r];
  rec.IoLatencyBase = 21;
  WriteIoLatency(t.get(), 1);
  WriteRoundTripLatency(t.get(), 1);
  EXPECT_EQ(t.Peek32(0x4424), 0x0E150F43u);
  EXPECT_EQ(t.Peek32(0x4420), 0x007F2928u);
  // 300 does not fit the seven-bit base field and is held at 0x7F, leaving the fixed bits above it
  // intact.
  rec.IoLatencyBase = 300;
  WriteIoLatency(t.get(), 1);
  EXPECT_EQ(t.Peek32(0x4424), 0x0E7F0F43u);
}

TEST(SetTimingParameter, FieldsFromTheirImages) {
  struct Case {
    UINT8 param;
    INT8 value;
    UINT32 reg;
    UINT32 imageBefore;
    UINT32 expected;
    MemoryType type;
  };
  // Most fields are six bits wide and drop higher bits: 0x47 becomes 7, and 64 becomes 0 without
  // reaching bit 22. On DDR4 the write-to-read value goes into one field, on DDR3 also into the
  // one for the other bank group.
  for (const Case& c : {
           Case{TimingRdRdDifferentRank, 64, 0x400C, 0x003F0000, 0x00000000, Ddr4},  // no spill
           Case{TimingRdRdSameRank, 0x47, 0x400C, 0xFFFF0000, 0xFFFF0707, Ddr4},
           Case{TimingControl4070High, 3, 0x4070, 0, 0x00000500, Ddr4},
           // The two-DIMM spacing: value + 2 in three bits, saturating at 7 (6-8 used
           // to wrap to a spacing of 0-2).
           Case{TimingControl4070Low, 4, 0x4070, 0x00000500, 0x00000506, Ddr4},
           Case{TimingControl4070Low, 5, 0x4070, 0x00000500, 0x00000507, Ddr4},
           Case{TimingControl4070Low, 6, 0x4070, 0x00000500, 0x00000507, Ddr4},
           Case{TimingControl4070Low, 8, 0x4070, 0x00000500, 0x00000507, Ddr4},
           Case{TimingControl4070Low, -3, 0x4070, 0x00000507, 0x00000500, Ddr4},
           Case{TimingControl4070High, 7, 0x4070, 0x00000003, 0x00000703, Ddr4},
           Case{TimingWrRdSameRank, 9, 0x4014, 0, 0x00000009, Ddr4},
           Case{TimingWrRdSameRank, 9, 0x4014, 0, 0x00000909, Ddr3},
           Case{TimingRdWrSameRankOtherGroup, 5, 0x4010, 0x3F, 0x0000053F, Ddr4},
       }) {
    TrainingContext t(memtest::SingleRankBoard(), c.type);
    unsigned image = c.reg == 0x4070 ? 2 : (c.reg == 0x400C ? 3 : (c.reg == 0x4010 ? 4 : 5));
    // The preset goes into the shadow and not into the register, so the bits expected around the
    // changed field can only come from the image.
    t.shadow->ChannelBlocks[1].TimingImages[image] = c.imageBefore;
    EXPECT_EQ(SetTimingParameter(t.get(), 1, 0, c.param, c.value, 1, 0, 0), 0);
    EXPECT_EQ(t.Peek32(c.reg + 0x400), c.expected) << int(c.param);
    EXPECT_EQ(Val(t.shadow->ChannelBlocks[1].TimingImages[image]), c.expected);
  }
}

TEST(SetTimingParameter, ReadFifoFieldsAreClampedAndDoubled) {
  TrainingContext t;
  t.shadow->ChannelBlocks[0].ByteIoImagesA[2] = 5u << 14 | 1u << 18 | 0x3;
  EXPECT_EQ(SetTimingParameter(t.get(), 0, 2, TimingReadFifoFirst, 3, 0, 0, 0), 0);
  EXPECT_EQ(t.Peek32(0x46C), 6u << 14 | 6u << 21 | 1u << 18 | 0x3);
  // The call passed 0 for its update argument, so the image keeps 5. The next call starts from it
  // again, which is why the register returns to 5 << 14.
  EXPECT_EQ(Val(t.shadow->ChannelBlocks[0].ByteIoImagesA[2]), 5u << 14 | 1u << 18 | 0x3);
  EXPECT_EQ(SetTimingParameter(t.get(), 0, 2, TimingReadFifoSecond, -2, 1, 0, 0), 0);
  EXPECT_EQ(t.Peek32(0x46C), 5u << 14 | 0x3);
  t.shadow->ChannelBlocks[0].ByteIoImagesA[2] = 0xEu << 14;  // -2
  SetTimingParameter(t.get(), 0, 2, TimingReadFifoFirst, -5, 0, 0, 0);
  EXPECT_EQ(t.Peek32(0x46C), 0xCu << 14 | 0xCu << 21);  // clamped to -4
  // Lanes run from 0 to 8; lane 9 is refused with 1.
  EXPECT_EQ(SetTimingParameter(t.get(), 0, 9, TimingReadFifoFirst, 1, 0, 0, 0), 1);
}

TEST(SetTimingParameter, LatencyPairStopsAtTheFirstRankThatCannotFollow) {
  TrainingContext t;
  ChannelOutputRecord& rec = t.Channel(0);
  rec.RoundTripLatency[0] = 40, rec.IoLatency[0] = 5;
  rec.RoundTripLatency[1] = 40, rec.IoLatency[1] = 14;
  // Both latencies move by the same amount. Rank 0 goes from 40 to 42 and from 5 to 7; rank 1
  // would need 14 + 2 = 16, beyond the four-bit limit of 15, so it keeps both values and the call
  // returns 1.
  EXPECT_EQ(SetTimingParameter(t.get(), 0, 0, TimingLatencyPair, 42, 0, 0, 0x3), 1);
  EXPECT_EQ(Val(rec.RoundTripLatency[0]), 42);
  EXPECT_EQ(Val(rec.IoLatency[0]), 7);
  EXPECT_EQ(Val(rec.RoundTripLatency[1]), 40);
  EXPECT_EQ(Val(rec.IoLatency[1]), 14);
  // The registers show the partial result: 42 and 40 here, 7 and 14 below. A failed call therefore
  // does not undo the ranks already moved.
  EXPECT_EQ(t.Peek32(0x4020) & 0x7F7F, 0x282Au);
  EXPECT_EQ(t.Peek32(0x4024) & 0xFF, 0xE7u);
}

TEST(SetTimingParameter, UnknownSelectorIsRefused) {
  TrainingContext t;
  const size_t writes = t.McWrites();
  EXPECT_EQ(SetTimingParameter(t.get(), 0, 0, 18, 1, 1, 0, 0), 1);
  EXPECT_EQ(t.McWrites(), writes);
}

}  // namespace
