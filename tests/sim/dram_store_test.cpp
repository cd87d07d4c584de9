// DRAM behind the controller's decode: the decode the module programs sends system
// addresses to channel, DIMM and rank cells; addresses that decode to one cell share
// it, and a decode that overlaps two regions is logged.
#include "sim/dram_store.h"

#include <gtest/gtest.h>

#include <set>

#include "memory/core/address_decode.h"
#include "memory/core/config_copy_fields.h"
#include "tests/memory/controller_fixture.h"

namespace {

using memtest::ControllerFixture;
using memtest::DimmShape;

constexpr uint64_t kGb = 1ull << 30;

// The data path is cut out: these tests program only the decode and never train, so
// at the power-on strobe and reference settings every lane would miss its hidden eyes
// and corrupt whatever it moves. Without the data-error hook each access moves its
// data unchanged, which leaves the decode as the only thing under test (the test of a
// lane outside its eyes installs its own hook).
struct DramFixture : ControllerFixture {
  explicit DramFixture(MemoryType type = Ddr4) : ControllerFixture(type) {
    dram().dataErrors = nullptr;
  }
  sim::DramStore& dram() { return *harness.platform().dramStore; }
  void ProgramDecode() {
    dram().ClaimLowRange(2 * kGb);
    ProgramChannelDecode(get());
    for (unsigned ch = 0; ch < 2; ++ch) {
      if (ctx->Outputs.Controller.Channels[ch].Status == StatusPresent)
        ProgramDimmDecode(get(), ch);
    }
  }
  uint32_t Read(uint64_t a) { return static_cast<uint32_t>(machine().MmioRead(a, 4)); }
  void Write(uint64_t a, uint32_t v) { machine().MmioWrite(a, 4, v); }
};

TEST(DramStore, EqualChannelsAlternateByLineAndKeepContents) {
  DramFixture f;
  f.SetChannel(0, DimmShape{4096, 1, 8});
  f.SetChannel(1, DimmShape{4096, 1, 8});
  f.ProgramDecode();
  EXPECT_EQ(f.dram().Decode(0).location.channel, 0u);
  EXPECT_EQ(f.dram().Decode(64).location.channel, 1u);
  EXPECT_EQ(f.dram().Decode(128).location.channel, 0u);
  EXPECT_EQ(f.dram().Decode(128).location.rankLine, 1u);
  f.Write(0x1000, 0x5A5A5A5A);
  f.Write(0x1040, 0x12345678);
  EXPECT_EQ(f.Read(0x1000), 0x5A5A5A5Au);
  EXPECT_EQ(f.Read(0x1040), 0x12345678u);
  EXPECT_EQ(f.Read(0x2000), 0u);
  EXPECT_TRUE(f.dram().Faults().empty());
}

// A 1.5 GB DIMM decodes as 1 GB: the upper half gigabyte reaches the cells of the
// lowest one, so a write there shows through the lower address, and is logged.
TEST(DramStore, WholeGigabyteDecodeAliasesTheRestOfTheDimm) {
  DramFixture f;
  f.SetChannel(0, DimmShape{1536, 1, 16});
  f.ProgramDecode();
  f.Write(kGb + 0x100, 0xCAFEF00D);
  EXPECT_EQ(f.Read(0x100), 0xCAFEF00Du);
  ASSERT_FALSE(f.dram().Faults().empty());
  EXPECT_EQ(f.dram().Faults()[0].address, kGb + 0x100);
  EXPECT_EQ(f.dram().Faults()[0].outcome, sim::DecodeOutcome::Overlap);
  EXPECT_TRUE(f.dram().FindOverlaps(0, kGb - 64, 1 << 20).empty());
}

// Two equal 3 GB channels: stacked decode splits at a power of two (2 GB), so the
// second region runs past its channel; the module decodes them interleaved instead.
TEST(DramStore, StackedSplitOnlyForPowerOfTwoChannels) {
  DramFixture f;
  f.SetChannel(0, DimmShape{2048, 1, 8}, DimmShape{1024, 1, 8});
  f.SetChannel(1, DimmShape{2048, 1, 8}, DimmShape{1024, 1, 8});
  f.SetConfig32(kPolicyFeatureFlags, kFeatureStackedChannels);
  f.ProgramDecode();
  EXPECT_TRUE(f.dram().FindOverlaps(0, 6 * kGb - 64, 64 << 20).empty());
  // The stacked register as a bit-length rule would give it: 2^(24 + 1) lines.
  f.mc().Poke(0x5000, 4, 0x01000000 | 0x100 | 0x3000);
  const auto overlaps = f.dram().FindOverlaps(0, 6 * kGb - 64, 64 << 20);
  ASSERT_FALSE(overlaps.empty());
  EXPECT_EQ(overlaps.front(), 5 * kGb);
}

TEST(DramStore, AsymmetricChannelsPutTheTopInTheLargerChannel) {
  DramFixture f;
  f.SetChannel(0, DimmShape{4096, 1, 8});
  f.SetChannel(1, DimmShape{8192, 2, 8});
  f.ProgramDecode();
  EXPECT_EQ(f.dram().Decode(0).location.channel, 1u);  // interleave starts at the larger
  EXPECT_EQ(f.dram().Decode(64).location.channel, 0u);
  const sim::DecodeResult top = f.dram().Decode(9 * kGb);
  EXPECT_EQ(top.outcome, sim::DecodeOutcome::Ok);
  EXPECT_EQ(top.location.channel, 1u);
  EXPECT_EQ(top.location.rank, 1u);  // 5 GB into the 8 GB two-rank DIMM
  EXPECT_TRUE(f.dram().FindOverlaps(0, 12 * kGb - 64, 32 << 20).empty());
  EXPECT_EQ(f.dram().Decode(12 * kGb).outcome, sim::DecodeOutcome::Overlap);
}

TEST(DramStore, TwoDimmsPerChannelInterleaveBelowTwiceTheSmaller) {
  DramFixture f;
  f.SetChannel(0, DimmShape{4096, 1, 8}, DimmShape{8192, 1, 8});
  f.ProgramDecode();
  EXPECT_EQ(f.dram().Decode(0).location.dimm, 1u);  // slot 1 is the larger, DIMM A
  EXPECT_EQ(f.dram().Decode(64).location.dimm, 0u);
  EXPECT_EQ(f.dram().Decode(9 * kGb).location.dimm, 1u);
  EXPECT_TRUE(f.dram().FindOverlaps(0, 12 * kGb - 64, 32 << 20).empty());
}

// Hashed channel selection, low bit in the upper half of its field: distinct lines
// stay distinct cells, and flipping a masked address bit moves the line to the other
// channel.
TEST(DramStore, HashedChannelsStayOneToOne) {
  DramFixture f;
  f.SetChannel(0, DimmShape{4096, 1, 8});
  f.SetChannel(1, DimmShape{4096, 1, 8});
  f.SetConfig32(kPolicyFeatureFlags, kFeatureChannelHash);
  f.SetConfig8(kConfigHashLowestBit, 5);
  f.SetConfig8(kConfigHashMask, 0x34);
  f.SetConfig8(kConfigHashMask + 1, 0x12);
  f.ProgramDecode();
  std::set<std::tuple<unsigned, uint64_t>> cells;
  for (uint64_t line = 0; line < 8192; ++line) {
    const sim::DecodeResult r = f.dram().Decode(line * 64);
    ASSERT_EQ(r.outcome, sim::DecodeOutcome::Ok);
    cells.insert({r.location.channel, r.location.rankLine});
  }
  EXPECT_EQ(cells.size(), 8192u);
  const unsigned base = f.dram().Decode(0x40000).location.channel;
  EXPECT_NE(f.dram().Decode(0x40000 ^ (1u << (6 + 2))).location.channel, base);  // mask bit 2
  EXPECT_EQ(f.dram().Decode(0x40000 ^ (1u << (6 + 3))).location.channel, base);  // not in mask
}

TEST(DramStore, UnprogrammedDecodeReadsAllOnesAndLogs) {
  DramFixture f;
  f.dram().ClaimLowRange(2 * kGb);
  f.Write(0x100, 0x11111111);
  EXPECT_EQ(f.Read(0x100), 0xFFFFFFFFu);
  ASSERT_FALSE(f.dram().Faults().empty());
  EXPECT_EQ(f.dram().Faults()[0].outcome, sim::DecodeOutcome::NoDram);
  EXPECT_EQ(f.dram().PagesAllocated(), 0u);
}

TEST(DramStore, ClaimFollowsTheTopOfLowMemory) {
  DramFixture f;
  f.SetChannel(0, DimmShape{4096, 1, 8});
  f.ProgramDecode();
  f.dram().ClaimLowRange(0x10000000);
  f.Write(0x0FFFFFF0, 7);
  f.Write(0x10000000, 9);
  EXPECT_EQ(f.dram().PagesAllocated(), 1u);  // only the write below the top reached DRAM
  EXPECT_EQ(f.Read(0x0FFFFFF0), 7u);
}

// The host bridge's top of low usable DRAM moves the claim when the module writes it.
TEST(DramStore, TheTopOfLowMemoryRegisterPlacesTheClaim) {
  DramFixture f;
  f.harness.platform().hostBridge->Write(sim::HostBridgeFunction::kTopOfLowMemory, 4, 0x40000001);
  EXPECT_EQ(f.dram().LowTopBytes(), 0x40000000u);
}

// A lane outside its eyes: a write does not deliver the failing bits (the cell keeps
// them), a read returns them inverted; other lanes are untouched.
TEST(DramStore, ALaneOutsideItsEyesCorruptsOnlyItsBits) {
  DramFixture f;
  f.SetChannel(0, DimmShape{4096, 1, 8});
  f.ProgramDecode();
  uint8_t writeMiss = 0, readMiss = 0;
  f.dram().dataErrors = [&](unsigned ch, unsigned rank, unsigned lane, bool write) -> uint8_t {
    if (ch != 0 || rank != 0 || lane != 2) return 0;
    return write ? writeMiss : readMiss;
  };
  f.Write(0x1000, 0x11223344);
  writeMiss = 0x0F;
  f.Write(0x1000, 0xAABBCCDD);  // byte 2 (lane 2) keeps its low nibble 0x2
  EXPECT_EQ(f.Read(0x1000), 0xAAB2CCDDu);
  writeMiss = 0;
  readMiss = 0x81;
  EXPECT_EQ(f.Read(0x1000), 0xAA33CCDDu);
}

}  // namespace
