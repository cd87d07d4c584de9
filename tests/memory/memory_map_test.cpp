/*
 * Plans physical memory maps on a simulated machine and checks them against figures worked by
 * hand. A MapContext holds the DIMM sizes, requests and feature bits; ProgramMemoryMap turns them
 * into a map in the outputs, in MB, and into host-bridge registers, in byte addresses, and most
 * tests read one or both back. Inputs must be set before that call, because the placement runs
 * from the top of low memory downwards and one request moves whatever lies below it. The machine's
 * access log proves what was not written.
 */
#include "memory/core/memory_map.h"

#include <gtest/gtest.h>

#include "tests/memory/memory_map_fixture.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::MapContext;
using memtest::Val;

// Host-bridge configuration writes the machine saw (memory-mapped configuration of 0:0.0).
size_t HostBridgeWrites(MapContext& m, int64_t reg = -1) {
  // A negative reg counts writes to the whole 4 KB page. Otherwise the address must match exactly,
  // so a separate write to the upper dword of an 8-byte register is not counted.
  return m.machine().Count([&](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::MmioWrite && r.address >= 0xF0000000 &&
           r.address < 0xF0001000 && (reg < 0 || r.address == 0xF0000000u + uint64_t(reg));
  });
}

// Sizes and limits are in MB. A remapBase of 0 means no remap is expected, and remapLimit is the
// last MB inside the window, so toum is one more than it.
struct Layout {
  const char* name;
  std::initializer_list<uint32_t> ch0, ch1;
  uint32_t features;
  uint32_t mmioMb;
  // expected, MB
  uint32_t total, tolm, smram, remapBase, remapLimit, toum;
};

// Worked by hand: TOLM = min(4096 - hole, usable); SMRAM 8 MB directly below it (no
// stolen memory); with remap the hidden 4096 - TOLM MB reappear above max(usable, 4 GB).
TEST(MemoryMap, WorkedLayoutsAndTheirHostBridgeRegisters) {
  // In the one-DIMM row the 1024 MB hole leaves TOLM at 3072, and the hidden 1024 MB return at
  // 4096 to 5119. In the reclaim row TOLM is 1024 although the hole is only 256; just 2048 - 1024
  // = 1024 MB of DRAM lie above it, so its window is also 4096 to 5119.
  const Layout layouts[] = {
      {"one DIMM", {4096, 0}, {0, 0}, kFeatureRemap, 1024, 4096, 3072, 3064, 4096, 5119, 5120},
      {"two per channel",
       {2048, 2048},
       {2048, 2048},
       kFeatureRemap,
       1024,
       8192,
       3072,
       3064,
       8192,
       9215,
       9216},
      {"asymmetric channels",
       {4096, 4096},
       {4096, 0},
       kFeatureRemap,
       1024,
       12288,
       3072,
       3064,
       12288,
       13311,
       13312},
      {"remap off", {4096, 4096}, {0, 0}, 0, 1024, 8192, 3072, 3064, 0, 0, 8192},
      {"small memory, no remap needed",
       {2048, 0},
       {0, 0},
       kFeatureRemap,
       2048,
       2048,
       2048,
       2040,
       0,
       0,
       2048},
      {"reclaim below 4 GB",
       {2048, 0},
       {0, 0},
       kFeatureRemap | kFeatureReclaimBelow4G,
       256,
       2048,
       1024,
       1016,
       4096,
       5119,
       5120},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    MapContext m;
    m.Dimms(l.ch0, l.ch1);
    m.Features(l.features);
    m->Inputs.MmioSizeMb = l.mmioMb;
    ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);
    const MemoryMapInfo map = m.Map();
    EXPECT_EQ(Val(map.TotalMb), l.total);
    EXPECT_EQ(Val(map.UsableMb), l.total);
    EXPECT_EQ(Val(map.TopOfLowMemoryMb), l.tolm);
    EXPECT_EQ(Val(map.SmramBaseMb), l.smram);
    EXPECT_EQ(Val(map.TopOfUpperMemoryMb), l.toum);
    EXPECT_EQ(Val(map.RegionTopAddress), l.smram << 20);
    // The cast must come before the shift: 8192 MB is 1 << 33, which a 32-bit shift would lose.
    EXPECT_EQ(m.Hb(0xA0, 8), uint64_t(l.total) << 20);
    EXPECT_EQ(m.Hb(0xBC), uint64_t(l.tolm) << 20);
    EXPECT_EQ(m.Hb(0xA8, 8), uint64_t(l.toum) << 20);
    EXPECT_EQ(m.Hb(0xB8), uint64_t(l.smram) << 20);
    EXPECT_EQ(m.Hb(0xB0), uint64_t(l.tolm) << 20);  // no stolen memory
    EXPECT_EQ(m.Hb(0xB4), uint64_t(l.tolm) << 20);
    EXPECT_EQ(Val(map.RemapEnable), l.remapBase ? 1 : 0);
    EXPECT_EQ(m.Hb(0x90, 8), uint64_t(l.remapBase) << 20);
    EXPECT_EQ(m.Hb(0x98, 8), uint64_t(l.remapLimit) << 20);
    // Reading 0 back does not show that a register was left alone, so the access log is asked as
    // well.
    if (!l.remapBase) {
      EXPECT_EQ(HostBridgeWrites(m, 0x90) + HostBridgeWrites(m, 0x98), 0u);
    }
    // Neither a management region nor a region request: their registers stay untouched.
    EXPECT_EQ(HostBridgeWrites(m, 0x70) + HostBridgeWrites(m, 0x78) + HostBridgeWrites(m, 0x5C),
              0u);
    EXPECT_EQ(m.CarveOutReg(0x24), 4u);
    const uint64_t tsegAddr = uint64_t(l.smram) << 20;
    // SMRAM counts as DRAM although it is hidden from normal use. TOLM and TOUM are exclusive
    // tops, so the address equal to either is already outside.
    EXPECT_EQ(IsAddressOutsideDram(m.get(), tsegAddr), 0);
    EXPECT_EQ(IsAddressOutsideDram(m.get(), uint64_t(l.tolm) << 20), l.tolm < 4096 ? 1 : 0);
    EXPECT_EQ(IsAddressOutsideDram(m.get(), uint64_t(l.toum) << 20), 1);
  }
}

// The same context is computed twice, so the second pass must replace the sizes and total of the
// first. In the first pass the rejected 2048 MB DIMM leaves channel 0 with 4096, and the limit
// then cuts both channels to 3072.
TEST(MemoryMap, ChannelSizesFollowTheDimmStatusDensityAndLimit) {
  MapContext m;
  m.Dimms({4096, 2048}, {4096, 0});
  m->Outputs.Controller.Channels[0].Dimms[1].Status = StatusRejected;  // not counted
  m->Outputs.ChannelSizeLimitMb = 3072;
  ComputeMemorySize(m.get());
  EXPECT_EQ(Val(m->Outputs.Controller.Channels[0].SizeMb), 3072u);  // 4096 capped
  EXPECT_EQ(Val(m->Outputs.Controller.Channels[1].SizeMb), 3072u);
  EXPECT_EQ(Val(m->Outputs.MemoryMap.TotalMb), 6144u);
  // The limit is raised out of the way; at 3072 it would give the same answer as the three-quarter
  // factor and hide it.
  m->Outputs.ChannelSizeLimitMb = 65536;
  m->Outputs.ThreeQuarterDensity = 1;
  m->Outputs.Controller.Channels[1].Status = StatusNotPresent;  // its DIMMs no longer count
  ComputeMemorySize(m.get());
  EXPECT_EQ(Val(m->Outputs.Controller.Channels[0].SizeMb), 3072u);  // 3/4 of 4096
  EXPECT_EQ(Val(m->Outputs.Controller.Channels[1].SizeMb), 0u);
  EXPECT_EQ(Val(m->Outputs.MemoryMap.TotalMb), 3072u);
}

TEST(MemoryMap, ManagementRegionSitsAtTheTopOfUsableMemory) {
  MapContext m;
  m.Dimms({4096, 4096}, {0, 0});
  m->Inputs.MgmtReservedMb = 64;
  ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);
  const MemoryMapInfo map = m.Map();
  EXPECT_EQ(Val(map.UsableMb), 8128u);
  EXPECT_EQ(Val(map.MgmtBaseMb), 8128u);
  EXPECT_EQ(Val(map.MgmtSizeMb), 64u);
  // The 64 MB come off the usable size first, and the remap then adds the hidden 1024 MB: 8128 +
  // 1024 = 9152.
  EXPECT_EQ(Val(map.TopOfUpperMemoryMb), 8128u + 4096 - 3072);
  EXPECT_EQ(m.Hb(0x78, 8), 0x7FFC000800ull);  // (-64 & 0x7FFFF) MB with the enable bit
  EXPECT_EQ(m.Hb(0x70, 8), 0x1FC000000ull);   // 8128 MB
}

TEST(MemoryMap, RegionRequestIsPlacedBelowSmramAndFlaggedInTheRegionRegister) {
  MapContext m;
  m.Dimms({4096, 4096}, {0, 0});
  m.bridge().Poke(0x5C, 4, 0x00100000);  // an address bit the write must keep
  m->Inputs.RegionRequestMb = 4;
  ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);
  // The poked 0x00100000 survives, and the request only adds 0x44 in the low byte.
  EXPECT_EQ(m.Hb(0x5C), 0x00100044u);
  EXPECT_EQ(Val(m.Map().RegionTopAddress), (3064u - 4) << 20);
}

// The expected codes follow two scales. Multiples of 32 MB give mb / 32, so 64 gives 2 and 8192
// would give 256, one more than a byte holds. Other sizes give 0xF0 + mb / 4 - 1, so 48 gives 0xF0
// + 11 = 0xFB.
TEST(MemoryMap, GraphicsStolenSizeCodes) {
  EXPECT_EQ(GraphicsStolenSizeCode(48), 0xFBu);
  EXPECT_EQ(GraphicsStolenSizeCode(32), 1u);
  EXPECT_EQ(GraphicsStolenSizeCode(64), 2u);
  EXPECT_EQ(GraphicsStolenSizeCode(0), 0u);
  EXPECT_EQ(GraphicsStolenSizeCode(4), 0xF0u);
  EXPECT_EQ(GraphicsStolenSizeCode(60), 0xFEu);
  EXPECT_EQ(GraphicsStolenSizeCode(8192), 0xFFu);  // the code saturates
}

TEST(MemoryMap, StolenMemoryAndTheSmramAlignmentShift) {
  struct Case {
    // Lowering TOLM hides more DRAM, so toum rises by what tolm loses: the shift of 6 in the first
    // case turns 9216 into 9222.
    uint32_t stolen, gtt, control, gttBase, smram, tolm, toum;
  } cases[] = {
      // 3072 - 64 - 2 = 3006, SMRAM 2998 aligned down to 2992: everything moves by -6.
      {64, 2, 0x240, 3000, 2992, 3066, 8192 + 4096 - 3066},
      // 3072 - 60 - 2 = 3010, SMRAM 3002 aligned down to 3000: shift -2.
      {60, 2, 0xFE40, 3008, 3000, 3070, 9218},
  };
  for (const Case& c : cases) {
    MapContext m;
    m.Dimms({4096, 4096}, {0, 0});
    m->Outputs.GraphicsStolenMb = c.stolen;
    m->Outputs.GttStolenMb = c.gtt;
    ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);
    const MemoryMapInfo map = m.Map();
    // The stolen-size code lands in bits 15:8 and the GTT size in bits 7:6: 64 MB gives 0x200 and
    // a 2 MB GTT gives 0x40, together 0x240.
    EXPECT_EQ(Val(map.GraphicsControl), c.control) << c.stolen;
    EXPECT_EQ(m.Hb(0x50), c.control);
    EXPECT_EQ(Val(map.GttBaseMb), c.gttBase) << c.stolen;
    EXPECT_EQ(Val(map.GraphicsBaseMb), c.gttBase + c.gtt) << c.stolen;
    EXPECT_EQ(Val(map.SmramBaseMb), c.smram) << c.stolen;
    EXPECT_EQ(Val(map.TopOfLowMemoryMb), c.tolm) << c.stolen;
    EXPECT_EQ(Val(map.TopOfUpperMemoryMb), c.toum) << c.stolen;
  }
}

TEST(MemoryMap, GraphicsControlKeepsTheOtherLowBitsAndDropsTheHighHalf) {
  MapContext m;
  m.Dimms({4096, 4096}, {0, 0});
  m.bridge().Poke(0x50, 4, 0xABCDFF3Eu);
  m->Outputs.GraphicsStolenMb = 32;
  m->Outputs.GttStolenMb = 16;  // bit length 5: field saturates at 3
  ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);
  // Code 1 for 32 MB and the saturated 3 give 0x01C0. Of the old low six bits 0x3E only bit 2 is
  // cleared, leaving 0x3A, and the upper half 0xABCD is gone.
  EXPECT_EQ(Val(m.Map().GraphicsControl), 0x01C0u | 0x3Au);
}

TEST(MemoryMap, ReservedRangePlacement) {
  // SMRAM at 3000 before the reserved range (64 MB stolen, 8 MB SMRAM below 3008).
  MapContext m;
  m.Dimms({4096, 4096}, {0, 0});
  m->Outputs.GraphicsStolenMb = 64;
  m->Inputs.ReservedRangeMb = 64;
  ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);
  MemoryMapInfo map = m.Map();
  // top 3000 - 64 = 2936, slack 2936 mod 128 = 120.
  EXPECT_EQ(Val(map.ReservedRangeBaseMb), 2816u);
  // SMRAM follows directly on the reserved range, 2816 + 64 = 2880, and the regions above it drop
  // by the same 120 MB of slack, so no gap opens between them.
  EXPECT_EQ(Val(map.SmramBaseMb), 2880u);
  EXPECT_EQ(Val(map.GraphicsBaseMb), 3008u - 120);
  EXPECT_EQ(Val(map.GttBaseMb), 3008u - 120);
  EXPECT_EQ(Val(map.TopOfLowMemoryMb), 3072u - 120);
  EXPECT_EQ(Val(map.RegionTopAddress), 2816u << 20);

  // A 1 MB range takes the MB directly below SMRAM, with no 128 MB alignment and no shift of the
  // regions above.
  MapContext one;
  one.Dimms({4096, 4096}, {0, 0});
  one->Inputs.ReservedRangeMb = 1;
  ASSERT_EQ(ProgramMemoryMap(one.get()), StepSuccess);
  EXPECT_EQ(Val(one.Map().ReservedRangeBaseMb), 3063u);
  EXPECT_EQ(Val(one.Map().SmramBaseMb), 3064u);
}

TEST(MemoryMap, ReservedRangeOfTwoToThirtyOneMbFailsBeforeAnyRegisterWrite) {
  for (uint32_t mb : {2u, 16u, 31u}) {
    MapContext m;
    m.Dimms({4096, 4096}, {0, 0});
    m->Inputs.ReservedRangeMb = mb;
    // Counts writes to any address, not just the host bridge, so it needs a baseline taken after
    // the setup.
    auto writes = [&] {
      return m.machine().Count(
          [](const sim::AccessRecord& r) { return r.kind == sim::AccessKind::MmioWrite; });
    };
    const size_t before = writes();
    EXPECT_EQ(ProgramMemoryMap(m.get()), StepFailed) << mb;
    EXPECT_EQ(writes(), before) << mb;
    EXPECT_EQ(HostBridgeWrites(m), 0u) << mb;
  }
}

TEST(MemoryMap, CarveOutsBelowTheRequestedRegions) {
  MapContext m;
  m.Dimms({4096, 4096}, {0, 0});
  m->Outputs.CarveOutEnable = 1;
  m->Outputs.CarveOut1Size = 2;
  m->Outputs.CarveOut2Size = 1;
  ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);
  const MemoryMapInfo map = m.Map();
  // The size fields are codes: 2 stands for 16 MB here and 1 for 8 MB.
  EXPECT_EQ(Val(map.CarveOut1BaseMb), 3008u);  // (3064 - 16) down to 64 MB
  EXPECT_EQ(Val(map.CarveOut1SizeMb), 16u);
  EXPECT_EQ(Val(map.CarveOut2BaseMb), 2936u);  // 3008 - 8 - 64
  EXPECT_EQ(Val(map.CarveOut2SizeMb), 8u);
  EXPECT_EQ(Val(map.RegionTopAddress), 0xB7800000u);
  // The low half is the base and the high half the exclusive end, both in 8 MB units: 3008 / 8 =
  // 0x178 and 3024 / 8 = 0x17A. Register 0x10 holds the base address shifted right by 6,
  // 0xBC000000 >> 6 = 0x02F00000. Registers 0x28 and 0x20 repeat the pattern for the second
  // carve-out.
  EXPECT_EQ(m.CarveOutReg(0x18), 0x017A0178u);
  EXPECT_EQ(m.CarveOutReg(0x10), 0x02F00000u);
  EXPECT_EQ(m.CarveOutReg(0x14), 0u);
  EXPECT_EQ(m.CarveOutReg(0x28), 0x0170016Fu);
  EXPECT_EQ(m.CarveOutReg(0x20), 0x02DE0000u);
  EXPECT_EQ(m.CarveOutReg(0x24), 4u);
}

TEST(MemoryMap, WithoutSmramTheAlignmentIsSkipped) {
  MapContext m;
  m.Dimms({4096, 4096}, {0, 0});
  m->Inputs.SmramSizeMb = 0;
  m->Inputs.ReservedRangeMb = 1;
  m->Outputs.GttStolenMb = 3;
  ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);
  // SMRAM of size 0 collapses onto the GTT base, 3072 - 3 = 3069. That is no multiple of 8, yet
  // nothing shifts, and TOLM stays at 3072.
  EXPECT_EQ(Val(m.Map().SmramBaseMb), 3069u);
  EXPECT_EQ(Val(m.Map().ReservedRangeBaseMb), 3068u);
  EXPECT_EQ(Val(m.Map().TopOfLowMemoryMb), 3072u);
}

TEST(MemoryMap, AddressesOutsideDram) {
  MapContext m;
  m.Dimms({4096, 4096}, {0, 0});
  ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);  // TOLM 3072, TOUM 9216
  EXPECT_EQ(IsAddressOutsideDram(m.get(), 4ull << 30), 0);
  // 3584 MB lies in the hole between TOLM and 4 GB; the other checks take the last byte inside and
  // the first byte outside.
  EXPECT_EQ(IsAddressOutsideDram(m.get(), 3584ull << 20), 1);
  EXPECT_EQ(IsAddressOutsideDram(m.get(), (3072ull << 20) - 1), 0);
  EXPECT_EQ(IsAddressOutsideDram(m.get(), 9216ull << 20), 1);
  EXPECT_EQ(IsAddressOutsideDram(m.get(), (9216ull << 20) - 1), 0);
  EXPECT_EQ(IsAddressOutsideDram(m.get(), 1ull << 52), 1);
}

TEST(MemoryMap, LockedRangeRegistersKeepTheirValues) {
  MapContext m;
  m.Dimms({4096, 4096}, {0, 0});
  ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);
  // Lock as the finalisation does: bit 0 of each range register, bit 10 of the mask.
  for (uint32_t reg : {0xA0u, 0xBCu, 0xA8u, 0x90u, 0x98u, 0x5Cu, 0xB0u, 0xB4u}) {
    HostBridgeWrite32(m.get(), reg, HostBridgeRead32(m.get(), reg) | 1);
  }
  HostBridgeWrite32(m.get(), 0x78, HostBridgeRead32(m.get(), 0x78) | (1u << 10));
  // Taken after the locking, so that any increase comes from the second ProgramMemoryMap. That
  // call still returns StepSuccess, since a refused write is not an error to it.
  const uint32_t refusedBefore = m.bridge().refusedWrites;
  m.Dimms({2048, 0}, {0, 0});
  m->Inputs.MgmtReservedMb = 16;
  ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);
  // The locked registers keep the first map plus the lock bit, although the second population has
  // only 2048 MB.
  EXPECT_EQ(m.Hb(0xA0, 8), (8192ull << 20) | 1);
  EXPECT_EQ(m.Hb(0xBC), (3072ull << 20) | 1);
  EXPECT_EQ(m.Hb(0xA8, 8), (9216ull << 20) | 1);
  EXPECT_EQ(m.Hb(0x70, 8), 0u);          // frozen by the mask register's lock
  EXPECT_EQ(m.Hb(0xB8), 2024ull << 20);  // SMRAM base (2032 usable - 8) has no lock here
  EXPECT_GT(m.bridge().refusedWrites, refusedBefore);
  // Address bits below 1 MB do not exist.
  HostBridgeWrite32(m.get(), 0xB8, 0xFFFFFFFF);
  EXPECT_EQ(m.Hb(0xB8), 0xFFF00000u);
}

}  // namespace
