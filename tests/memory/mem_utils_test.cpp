/*
 * Pins down the small integer helpers and the DIMM presence lookup with fixed inputs, mostly at
 * the edges: zero, full-width values, empty arrays and unusual widths. The integer helpers return
 * plain values without an error status, so some results double as the answer for a miss. The
 * presence lookup reads a context filled in by the test.
 */
#include "memory/core/mem_utils.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(MemUtils, SignExtendField) {
  EXPECT_EQ(SignExtendField(0x0E, 4, 8), 0xFE);
  EXPECT_EQ(SignExtendField(0x07, 4, 8), 0x07);
  EXPECT_EQ(SignExtendField(0x20, 6, 8), 0xE0);
  // Bit 5 is the sign, and a total width of 7 adds just bit 6: 0x20 becomes 0x60.
  EXPECT_EQ(SignExtendField(0x20, 6, 7), 0x60);
  // The mask is built in 8 bits: a total width past 8 reaches every bit above the field.
  EXPECT_EQ(SignExtendField(0x0E, 4, 9), 0xFE);
  EXPECT_EQ(SignExtendField(0x0E, 4, 255), 0xFE);
  EXPECT_EQ(SignExtendField(0x20, 6, 16), 0xE0);
  EXPECT_EQ(SignExtendField(0x07, 4, 12), 0x07);
  // Bit 3 is clear, yet 0x40 lies above the field, so the value is extended: 0x47 | 0xF0 = 0xF7.
  EXPECT_EQ(SignExtendField(0x47, 4, 40), 0xF7) << "bits above the field count as the sign";
  EXPECT_EQ(SignExtendField(0x27, 2, 16), 0xFF);
  // Arguments that name no sign bit or nothing to extend into leave the value.
  EXPECT_EQ(SignExtendField(0x0E, 0, 8), 0x0E);
  EXPECT_EQ(SignExtendField(0x0E, 4, 4), 0x0E);
  EXPECT_EQ(SignExtendField(0x0E, 4, 2), 0x0E);
  EXPECT_EQ(SignExtendField(0x8E, 8, 12), 0x8E);
}

TEST(MemUtils, ShiftSigned) {
  // C++ leaves a 32-bit shift by 32 undefined, so the helper has to handle that distance
  // separately to give 0.
  EXPECT_EQ(ShiftSigned(1, -32), 0u);
  EXPECT_EQ(ShiftSigned(1, 32), 0u);
  EXPECT_EQ(ShiftSigned(0x80, -7), 1u);
  EXPECT_EQ(ShiftSigned(0x80000000u, -31), 1u);  // logical shift
  EXPECT_EQ(ShiftSigned(1, 31), 0x80000000u);
  EXPECT_EQ(ShiftSigned(5, 0), 5u);
}

TEST(MemUtils, GetBitLength) {
  EXPECT_EQ(GetBitLength(0), 0);
  // All ones gives 0, the same as no bits at all, so a result of 0 does not prove an empty value.
  EXPECT_EQ(GetBitLength(0xFFFFFFFFu), 0);
  EXPECT_EQ(GetBitLength(0x80), 8);
  EXPECT_EQ(GetBitLength(1), 1);
  EXPECT_EQ(GetBitLength(0xFFFFFFFEu), 32);
}

TEST(MemUtils, LinearToLogScale) {
  const std::pair<UINT32, UINT32> cases[] = {{0, 0},  {1, 1},   {4, 7},     {8, 10},
                                             {9, 11}, {64, 20}, {4096, 40}, {100, 22}};
  for (auto [x, expected] : cases) EXPECT_EQ(LinearToLogScale(x), expected) << x;
}

TEST(MemUtils, FindSortCount) {
  const UINT8 array[] = {4, 7, 7, 9};
  // The last of two equal bytes wins. A miss returns 0, which is also the index of the first
  // element.
  EXPECT_EQ(FindByteIndex(7, array, 4), 2);
  EXPECT_EQ(FindByteIndex(9, array, 3), 0);
  EXPECT_EQ(FindByteIndex(4, array, 0), 0);
  // 0x80000000 would sort last if compared as signed.
  UINT32 values[] = {3, 0x80000000u, 7, 7, 0};
  SortDescending(values, 5);
  EXPECT_EQ(values[0], 0x80000000u);
  EXPECT_EQ(values[1], 7u);
  EXPECT_EQ(values[2], 7u);
  EXPECT_EQ(values[3], 3u);
  EXPECT_EQ(values[4], 0u);
  EXPECT_EQ(CountSetBits(0), 0);
  EXPECT_EQ(CountSetBits(0xFFFFFFFFu), 32);
  EXPECT_EQ(CountSetBits(0x1F0), 5);
}

TEST(MemUtils, CheckDimmPresent) {
  // In a freshly value-initialized context the controller counts as absent. The lookup reports the
  // outermost missing level: controller, then channel, then DIMM.
  auto ctx = std::make_unique<MemoryInitContext>();
  ControllerOutputRecord& c = ctx->Outputs.Controller;
  EXPECT_EQ(CheckDimmPresent(ctx.get(), 0, 0), ControllerAbsent);
  c.Status = StatusPresent;
  c.Channels[0].Status = StatusPresent;
  c.Channels[0].Dimms[1].Status = StatusPresent;
  // A rejected module is reported as absent.
  c.Channels[0].Dimms[0].Status = StatusRejected;
  EXPECT_EQ(CheckDimmPresent(ctx.get(), 0, 1), DimmPresent);
  EXPECT_EQ(CheckDimmPresent(ctx.get(), 0, 0), DimmAbsent);
  EXPECT_EQ(CheckDimmPresent(ctx.get(), 0, 2), DimmAbsent);
  EXPECT_EQ(CheckDimmPresent(ctx.get(), 1, 0), ChannelAbsent);
  EXPECT_EQ(CheckDimmPresent(ctx.get(), 2, 0), ChannelAbsent);
}

}  // namespace
