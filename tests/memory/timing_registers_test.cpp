/*
 * Checks how DRAM timings, mostly clock counts, are packed into the memory controller's
 * per-channel registers. Each test puts a TimingSet into the channel records of a simulated
 * context through Rig, runs ProgramChannelTimings and reads the registers back as one Channel
 * snapshot. Expected values are worked by hand, so a changed formula, clamp or field position
 * shows up as a wrong field. The override tests call ApplyTurnaroundOverrides afterwards, because
 * it adjusts fields that are already programmed.
 */
#include "memory/core/timing_registers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "memory/core/mc_access.h"
#include "memory/core/refresh_timing.h"
#include "tests/memory/worked_timings.h"
#include "tests/memory/bound_context.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::BoundContext;
using memtest::Val;

TimingSet Ddr4_2400() {
  return memtest::WorkedDdr4_2400Timings();
}

// DDR3-1600 at 1.25 ns.
TimingSet Ddr3_1600() {
  TimingSet t{};
  t.TckFs = 1250000;
  t.CL = 11;
  t.CWL = 8;
  t.tFAW = 24;
  t.tRAS = 28;
  t.tRCD_tRP = 11;
  t.tREFI = 6240;
  t.tRFC = 208;
  t.tRRD = 5;
  t.tRTP = 6;
  t.tWR = 12;
  t.tWTR = 6;
  return t;
}

// Read fills this by position, so the member order must match its list of offsets; swapping two
// members would still compile but compare the wrong registers.
struct Channel {
  UINT32 a, b, latency, powerDown, rr, rw, wr, ww, mode;
};

UINT32 Bits(UINT32 v, unsigned low, unsigned width) {
  return (v >> low) & ((1u << width) - 1);
}

// A bound context with the selected timings in every channel record.
struct Rig {
  // channels is a bit mask: 1 is channel 0 alone, 3 is channels 0 and 1. Absent channels get the
  // timings too, so Status is what must keep them from being programmed.
  Rig(MemoryType type, UINT32 rate, UINT16 halfClockPs, const TimingSet& t, UINT8 channels = 1,
      sim::Board board = sim::DefaultBoard())
      : b(std::move(board)) {
    b->Outputs.MemoryType = type;
    b->Outputs.DataRate = rate;
    b->Outputs.HalfClockPs = halfClockPs;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      ChannelOutputRecord& c = b->Outputs.Controller.Channels[ch];
      c.Status = (channels & (1u << ch)) ? StatusPresent : StatusNotPresent;
      c.Timings[ProfileStandardSpd] = t;
      c.DimmCount = 1;
      c.RankPresentMask = 1;
    }
  }
  UINT32 Mc(UINT32 offset, UINT8 ch = 0) {
    return static_cast<UINT32>(b.mc().Peek(offset + 0x400 * ch, 4));
  }
  Channel Read(UINT8 ch = 0) {
    return {Mc(0x4000, ch), Mc(0x4004, ch), Mc(0x4070, ch), Mc(0x4008, ch), Mc(0x400C, ch),
            Mc(0x4010, ch), Mc(0x4014, ch), Mc(0x4018, ch), Mc(0x4278, ch)};
  }
  MemoryInitContext* get() { return b.get(); }
  ChannelOutputRecord& Record(UINT8 ch = 0) { return b->Outputs.Controller.Channels[ch]; }
  BoundContext b;
};

TEST(TimingRegisters, Ddr4At2400ProgramsEveryRegisterAsWorkedByHand) {
  Rig r(Ddr4, 2400, 416, Ddr4_2400());
  ProgramChannelTimings(r.get());
  const Channel c = r.Read();
  EXPECT_EQ(c.a, 17u | 39u << 8 | 9u << 16 | 38u << 24);
  EXPECT_EQ(c.b, 0x0002461Au);          // tFAW 26, tRRD_L 6, tRRD_S 4, bit 17
  EXPECT_EQ(c.latency, 0x2DF10010u);    // CL-CWL 1, CL 17, CWL-1 15, 8.5 ns = 11 clocks
  EXPECT_EQ(c.powerDown, 0x26169D86u);  // tCKE 6, tXP 8, tXPDLL 29, bit 15, 22, 38
  EXPECT_EQ(c.rr, 0x07060406u);
  EXPECT_EQ(c.rw, 0x0B0A0A0Au);  // 17 - 16 + 7 + 2
  EXPECT_EQ(c.wr, 0x0606191Fu);  // 16 + 6 + 9, 16 + 6 + 3, 16 - 17 + 7
  EXPECT_EQ(c.ww, 0x07070406u);
  EXPECT_EQ(c.mode, 0x800000AAu);
  // Channel 1 is absent: nothing of it is written.
  EXPECT_FALSE(r.b.mc().WasWritten(0x4400));
  const ShadowChannelBlock& images = r.b.shadow->ChannelBlocks[0];
  const UINT32 expected[7] = {c.a, c.b, c.latency, c.rr, c.rw, c.wr, c.ww};
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(Val(images.TimingImages[i]), expected[i]) << i;
  // Field f is byte f % 4 of register f / 4, in the order rr, rw, wr, ww. Entry 8 is therefore the
  // low byte of wr, 0x1F = 31.
  const UINT8 copy[16] = {6, 4, 6, 7, 10, 10, 10, 11, 31, 25, 6, 6, 6, 4, 7, 7};
  for (unsigned f = 0; f < 16; ++f) {
    EXPECT_EQ(Val(r.Record().TurnaroundCopy[f]), copy[f]) << f;
  }
}

// Each input lies outside a limit: tRTP 4 rises to 6, tRCD_tRP 5 rises to 8, and tRAS 70 drops to
// 64 although seven bits could hold it. tFAW 64 needs a seventh bit, so unclamped its six-bit
// field would read 0.
TEST(TimingRegisters, FieldsAreClampedToTheirRanges) {
  TimingSet t = Ddr4_2400();
  t.tRTP = 4;
  t.tFAW = 64;
  t.tRAS = 70;
  t.tRCD_tRP = 5;
  Rig r(Ddr4, 2400, 416, t);
  ProgramChannelTimings(r.get());
  const Channel c = r.Read();
  EXPECT_EQ(Bits(c.a, 16, 4), 6u);
  EXPECT_EQ(Bits(c.b, 0, 6), 63u);
  EXPECT_EQ(Bits(c.a, 8, 7), 64u);
  EXPECT_EQ(Bits(c.a, 0, 6), 8u);
}

TEST(TimingRegisters, Ddr3At1067RaisesClockEnableAndSetsTheLowRateBit) {
  TimingSet t = Ddr3_1600();
  t.TckFs = 1875000;
  t.CL = 7;
  t.CWL = 6;
  Rig r(Ddr3, 1067, 937, t);
  ProgramChannelTimings(r.get());
  const Channel c = r.Read();
  EXPECT_EQ(Bits(c.powerDown, 0, 4), 4u);
  EXPECT_EQ(Bits(c.powerDown, 4, 4), 7u);
  EXPECT_EQ(Bits(c.powerDown, 14, 2), 1u);  // bit 14 set, bit 15 clear
  EXPECT_EQ(Bits(c.rw, 0, 6), 8u);          // 7 - 6 + 7, no rate steps at 1067
  EXPECT_EQ(Bits(c.rr, 0, 6), 4u);
}

TEST(TimingRegisters, WriteLatencyModeFollowsTheCasWriteLatency) {
  // The two latencies sit on either side of the switch between patterns; CWL 16 in the DDR4 test
  // gets the same one as 8. Mask 3 makes both channels present.
  for (auto [cwl, mode] : {std::pair<UINT16, UINT32>{7, 0x55}, {8, 0x800000AA}}) {
    TimingSet t = Ddr3_1600();
    t.CWL = cwl;
    Rig r(Ddr3, 1600, 625, t, 3);
    ProgramChannelTimings(r.get());
    EXPECT_EQ(r.Mc(0x4278, 0), mode) << cwl;
    EXPECT_EQ(r.Mc(0x4278, 1), mode) << cwl;
  }
}

TEST(TimingRegisters, WriteToReadOfOtherRanksNeverFallsBelowFour) {
  TimingSet t = Ddr4_2400();
  // A CL this far above CWL turns the sum negative: 16 - 24 + 7 = -1, which would wrap to 63 in a
  // six-bit field.
  t.CL = 24;
  Rig r(Ddr4, 2400, 416, t);
  ProgramChannelTimings(r.get());
  EXPECT_EQ(Bits(r.Read().wr, 16, 6), 4u);
  EXPECT_EQ(Bits(r.Read().wr, 24, 6), 4u);
}

TEST(TimingRegisters, LpddrAllBankPrechargeExtraIsCappedAtThreeClocks) {
  struct Case {
    UINT16 tRPab;
    UINT32 extra;
  };
  // The extra is tRPab minus the tRP of 15: 17 gives 2, while 21 gives 6 and is cut to 3, the most
  // two bits hold. 13 gives -2, which also ends at 3, not 0.
  for (Case c : {Case{17, 2}, Case{21, 3}, Case{13, 3}}) {
    TimingSet t = Ddr3_1600();
    t.CWL = 6;
    t.CL = 12;
    t.tRCD_tRP = 15;
    t.tRPab = c.tRPab;
    Rig r(Lpddr3, 1600, 625, t);
    ProgramChannelTimings(r.get());
    const Channel ch = r.Read();
    EXPECT_EQ(Bits(ch.a, 6, 2), c.extra) << c.tRPab;
    // CWL - 2 on LPDDR3, raised to 4; write preamble CWL - ceil(3.5 ns) - 1 = 6 - 3 - 1.
    EXPECT_EQ(Bits(ch.latency, 21, 5), 4u);
    EXPECT_EQ(Bits(ch.latency, 12, 3), 2u);
    // Read to write on LPDDR3: CL - CWL + 6 + ceil(5.5 ns / 1.25 ns) = 6 + 6 + 5.
    EXPECT_EQ(Bits(ch.rw, 0, 6), 17u);
  }
}

TEST(TimingRegisters, OverridesAreLimitedToTheFieldWidthAndKeptInTheCopy) {
  Rig r(Ddr4, 2400, 416, Ddr4_2400());
  ProgramChannelTimings(r.get());
  // One override byte per turnaround field, in the order of TurnaroundCopy, so byte 8 is the low
  // field of wr. A zero byte leaves the programmed value alone.
  UINT8* overrides = reinterpret_cast<UINT8*>(&r.b->Inputs.Config) + kPolicyTurnaroundOverrides;
  overrides[3] = 60;
  overrides[8] = 100;
  overrides[13] = 9;
  ApplyTurnaroundOverrides(r.get());
  const Channel c = r.Read();
  // 60 would fit in six bits and 100 in seven, yet they come back as 54 and 86: the limits lie
  // below the field maxima of 63 and 127.
  EXPECT_EQ(Bits(c.rr, 24, 6), 54u);
  EXPECT_EQ(Bits(c.wr, 0, 7), 86u);
  EXPECT_EQ(Bits(c.wr, 8, 6), 25u);  // untouched neighbour of the wide field
  EXPECT_EQ(Bits(c.ww, 8, 6), 9u);
  EXPECT_EQ(Bits(c.ww, 0, 6), 6u);  // DDR4 does not copy field 12 into 13
  EXPECT_EQ(overrides[12], 0u);
  const UINT32 regs[4] = {c.rr, c.rw, c.wr, c.ww};
  for (unsigned f = 0; f < 16; ++f) {
    // Field 8 is the one seven-bit field; through a six-bit mask its 86 would read as 22.
    const UINT32 width = f == 8 ? 7 : 6;
    EXPECT_EQ(Val(r.Record().TurnaroundCopy[f]), Bits(regs[f / 4], 8 * (f % 4), width)) << f;
  }
}

TEST(TimingRegisters, Ddr3OverrideOfTheFirstFieldAlsoSetsTheSecond) {
  Rig r(Ddr3, 1600, 625, Ddr3_1600());
  ProgramChannelTimings(r.get());
  UINT8* overrides = reinterpret_cast<UINT8*>(&r.b->Inputs.Config) + kPolicyTurnaroundOverrides;
  overrides[0] = 9;
  ApplyTurnaroundOverrides(r.get());
  EXPECT_EQ(Bits(r.Read().rr, 0, 6), 9u);
  EXPECT_EQ(Bits(r.Read().rr, 8, 6), 9u);
  EXPECT_EQ(overrides[1], 9u);
  EXPECT_EQ(Val(r.Record().TurnaroundCopy[1]), 9u);
}

// Two DIMMs in a channel: a raw card 5 module of type 3 beside another raw card asks
// for a wider DIMM spacing (MC 0x4070 bits 0-2) than other pairs, and raises the
// read-side rank-pair turnarounds as well.
TEST(TimingRegisters, TwoDimmChannelsGetAWiderSpacingForMixedRawCards) {
  auto run = [](MemoryType type, UINT32 moduleType0, UINT8 rawCard1) {
    Rig r(type, type == Ddr4 ? 2400 : 1600, type == Ddr4 ? 416 : 625,
          type == Ddr4 ? Ddr4_2400() : Ddr3_1600());
    // Two DIMMs with ranks 0 and 2 present. The second module stays type 2, so the runs differ
    // only in the first module's type and the second's raw card.
    r.Record().DimmCount = 2;
    r.Record().RankPresentMask = 0x5;
    r.Record().Dimms[0].ModuleType = moduleType0;
    r.Record().Dimms[0].RawCard = 5;
    r.Record().Dimms[1].ModuleType = 2;
    r.Record().Dimms[1].RawCard = rawCard1;
    ProgramChannelTimings(r.get());
    return r.Read();
  };
  for (MemoryType type : {Ddr4, Ddr3}) {
    const Channel mixed = run(type, 3, 1);
    const Channel same = run(type, 3, 5);
    const Channel otherModule = run(type, 2, 1);
    // The spacings of 6 and 7 both ask for more than the three-bit field holds once
    // the setter adds 2: both saturate at 7 instead of wrapping to 0 and 1.
    EXPECT_EQ(mixed.latency & 7u, 7u) << type;
    EXPECT_EQ(same.latency & 7u, 7u) << type;
    EXPECT_EQ(otherModule.latency & 7u, 7u) << type;
    // The spacing is saturated in all three runs, so only the turnarounds can tell mixed cards
    // from equal ones. One differing register is enough; the direction of the change is not
    // checked.
    EXPECT_TRUE(mixed.rr != same.rr || mixed.rw != same.rw || mixed.wr != same.wr ||
                mixed.ww != same.ww)
        << "mixed raw cards raise the rank-pair turnarounds";
  }
}

}  // namespace
