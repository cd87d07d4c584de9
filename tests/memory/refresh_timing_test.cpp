/*
 * The tests run ProgramRefreshTimings and ProgramSelfRefreshMr2 on a bound context and read the
 * memory controller registers back, comparing bit fields with values worked out by hand. Rig
 * prepares the memory type, rate, clock and one timing set, and marks only channel 0 as present. A
 * test then presets registers or policy, makes the call and peeks. Whatever should influence the
 * result has to be set between building the Rig and the call.
 */
#include "memory/core/refresh_timing.h"

#include <gtest/gtest.h>

#include "tests/memory/bound_context.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::BoundContext;

// The width must stay below 32, since shifting a 32-bit one by 32 is undefined.
UINT32 Bits(UINT32 v, unsigned low, unsigned width) {
  return (v >> low) & ((1u << width) - 1);
}

struct Rig {
  Rig(MemoryType type, UINT32 rate, UINT32 tckFs, UINT16 tREFI = 9364, UINT16 tRFC = 420) {
    b->Outputs.MemoryType = type;
    b->Outputs.DataRate = rate;
    // Femtoseconds become half a clock in picoseconds, rounded down: 833333 / 2000 = 416.
    b->Outputs.HalfClockPs = static_cast<UINT16>(tckFs / 2000);
    ChannelOutputRecord& c = b->Outputs.Controller.Channels[0];
    c.Status = StatusPresent;
    TimingSet t{};
    t.TckFs = tckFs;
    t.tREFI = tREFI;
    t.tRFC = tRFC;
    c.Timings[ProfileStandardSpd] = t;
  }
  UINT32 Mc(UINT32 offset) { return static_cast<UINT32>(b.mc().Peek(offset, 4)); }
  BoundContext b;
};

TEST(RefreshTiming, Ddr4At2400ProgramsTheRefreshAndZqRegistersAsWorkedByHand) {
  Rig r(Ddr4, 2400, 833333);
  // All ones beforehand make it visible which bits the call keeps and which it replaces.
  r.b.mc().Poke(0x4238, 4, 0xFFFFFFFF);
  ProgramRefreshTimings(r.b.get());
  EXPECT_EQ(r.Mc(0x423C), 0x01A42494u);  // tRFC 420, tREFI 9364
  EXPECT_EQ(r.Mc(0x4240), 0x62005300u);  // exit 768, 13 - 8 = 5, tZQoper 512, tMOD 24
  EXPECT_EQ(r.Mc(0x4248), 0x00020080u);
  EXPECT_EQ(r.Mc(0x4244), 0x4000u);
  // Bits 24:8 kept, bits 7:0 = 0x40, watermark 9364 x 89 / 10240 = 81.
  EXPECT_EQ(r.Mc(0x4238), 0x01FFFF40u | 81u << 25);
  EXPECT_FALSE(r.b.mc().WasWritten(0x4638));  // channel 1 absent
}

TEST(RefreshTiming, TwoPassRunsRefreshMoreOftenAndLongTimesAreCut) {
  struct Case {
    UINT8 passMode;
    UINT16 tREFI, tRFC;
    UINT32 watermark, interval, trfc;
  };
  // A time too long for its field is limited, not masked: 1100 becomes 1023, where dropping the
  // high bits would give 76. With two passes the watermark follows the shortened interval: 9098 x
  // 89 / 10240 = 79.
  for (Case c :
       {Case{SinglePass, 9360, 420, 81, 9360, 420}, Case{TwoPasses, 9360, 420, 79, 9098, 420},
        Case{FirstPassOnly, 9360, 1100, 81, 9360, 1023}}) {
    Rig r(Ddr4, 2400, 833333, c.tREFI, c.tRFC);
    r.b->Inputs.Config.PassMode = c.passMode;
    ProgramRefreshTimings(r.b.get());
    EXPECT_EQ(Bits(r.Mc(0x4238), 25, 7), c.watermark) << int(c.passMode);
    EXPECT_EQ(Bits(r.Mc(0x4238), 0, 8), 0x40u);
    EXPECT_EQ(Bits(r.Mc(0x423C), 0, 16), c.interval);
    EXPECT_EQ(Bits(r.Mc(0x423C), 16, 10), c.trfc);
  }
}

TEST(RefreshTiming, ZqAndModeRegisterTimesByTypeAndRate) {
  struct Case {
    MemoryType type;
    UINT32 rate, tckFs;
    UINT32 exit, extra, tzqoper, tmod, zqShort;
  };
  // The DDR3 rows at 1600 and 800 agree because minimum clock counts hold at slow clocks. At 1867
  // the nanoseconds win: 320 ns / 1.071428 ns = 298.7, rounded to 299.
  for (Case c : {
           Case{Ddr3, 1600, 1250000, 512, 0, 256, 12, 128 | 64u << 10},
           Case{Ddr4, 2133, 937500, 768, 3, 512, 24, 128 | 128u << 10},
           Case{Ddr3, 800, 2500000, 512, 0, 256, 12, 128 | 64u << 10},
           Case{Ddr3, 1867, 1071428, 512, 2, 299, 14, 128 | 75u << 10},
           // LPDDR3: exit = ceil(10 ns) + tRFC 168, tZQoper 360 ns / 1.25 ns, tZQCS 90 ns.
           Case{Lpddr3, 1600, 1250000, 8 + 168, 0, 288, 12, 256 | 72u << 10},
       }) {
    Rig r(c.type, c.rate, c.tckFs, 3120, 168);
    ProgramRefreshTimings(r.b.get());
    const UINT32 zq = r.Mc(0x4240);
    EXPECT_EQ(Bits(zq, 0, 12), c.exit) << c.type << " " << c.rate;
    EXPECT_EQ(Bits(zq, 12, 4), c.extra) << c.type << " " << c.rate;
    EXPECT_EQ(Bits(zq, 16, 10), c.tzqoper) << c.type << " " << c.rate;
    EXPECT_EQ(Bits(zq, 26, 5), c.tmod) << c.type << " " << c.rate;
    EXPECT_EQ(r.Mc(0x4248), c.zqShort) << c.type << " " << c.rate;
  }
}

TEST(RefreshTiming, SelfRefreshMr2CopyKeepsTheDoubleRefreshFlagOfEachSlot) {
  Rig r(Ddr4, 2400, 833333);
  DimmOutputRecord& slot1 = r.b->Outputs.Controller.Channels[0].Dimms[1];
  slot1.DoubleRefresh = 1;
  slot1.AutoSelfRefresh = 0;
  ProgramSelfRefreshMr2(r.b.get(), 0, 1, 0xC218);
  // Bit 15 carries the flag of slot 1. The top two bits of the MR2 argument are dropped, so 0xC218
  // ends up as 0x8218.
  EXPECT_EQ(r.Mc(0x424C), 0x8000u | (0xC218u & 0x3FFF));
  // A DIMM that adjusts its own self-refresh rate leaves both flags as they are.
  slot1.AutoSelfRefresh = 1;
  r.b.mc().Poke(0x424C, 4, 0x4000);
  ProgramSelfRefreshMr2(r.b.get(), 0, 1, 0x0008);
  EXPECT_EQ(r.Mc(0x424C), 0x4008u);
  ProgramSelfRefreshMr2(r.b.get(), 0, 2, 0x0010);  // no third slot: nothing written
  EXPECT_EQ(r.Mc(0x424C), 0x4008u);
}

}  // namespace
