// The PCI walk behind the hub root ports on simulated hierarchies: bus numbering and
// its clean-up, BAR sizing, the skipped-bridge rule, and the classification of a
// display's expansion ROM, crafted images included.
#include "hostbridge/pci_walk.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host_bridge_hobs.h"
#include "host_bridge_policy.h"
#include "hostbridge/host_bridge_early.h"
#include "config_block_guids.h"
#include "platform/platform.h"
#include "sim/describe.h"
#include "sim/harness.h"

namespace {

using sim::AccessKind;
using sim::PciBarSpec;
using sim::PciNodeSpec;
using sim::RomImagePart;
using Kind = sim::PciBarSpec::Kind;

// Base of the memory-mapped configuration space. ConfigAddress adds bus, device, function and
// register to it, so expected addresses can be compared directly with the ones in the access
// trace.
constexpr uint32_t kEcam = 0xF0000000;
// The 16 MB range offered to the walk for mapping a ROM. In a bridge's window register at 0x20 it
// becomes 0xE0FFE000: the upper half of the limit placed above the upper half of the address.
constexpr uint32_t kRomAddress = 0xE0000000;
constexpr uint32_t kRomLimit = 0xE0FFFFFF;
// Where the default straps put hub root ports 0 and 1.
constexpr unsigned kPortDevice = 0x1C;

// One megabyte per bus, 32 KB per device, 4 KB per function. Bus 0, device 0x1C, function 1,
// register 0x19 gives 0xF0000000 + 0xE0000 + 0x1000 + 0x19 = 0xF00E1019.
uint32_t ConfigAddress(unsigned bus, unsigned device, unsigned function, unsigned reg) {
  return kEcam + (bus << 20) + (device << 15) + (function << 12) + reg;
}

// The name is the key for Node(), so a node has to be named here before a test can look it up
// later.
PciNodeSpec Named(PciNodeSpec spec, const char* name) {
  spec.name = name;
  return spec;
}

// Class 0x0300 marks the endpoint as a display controller. romBytes sizes the ROM BAR
// independently of the image, so a ROM can be absent (0) or larger than its contents.
PciNodeSpec Display(uint8_t device, std::vector<PciBarSpec> bars, std::vector<uint8_t> rom,
                    uint32_t romBytes = 0x10000) {
  PciNodeSpec spec = sim::PciEndpoint(device, 0, 0x0300, std::move(bars));
  spec.name = "display";
  spec.romBytes = romBytes;
  spec.romImage = std::move(rom);
  return spec;
}

// One image of code type 0, the PC-AT type. Two units of 512 bytes with the last-image bit set end
// the ROM's contents after 1 KB.
std::vector<uint8_t> LegacyOnlyRom() {
  return sim::BuildRomImage({{.codeType = 0, .lengthUnits = 2, .last = true}});
}
// A 1 KB legacy image followed by a 2 KB EFI image (code type 3). Only the second has the
// last-image bit, so a reader must step over the first to learn that the ROM is not legacy-only.
std::vector<uint8_t> LegacyAndEfiRom(uint16_t machineType) {
  return sim::BuildRomImage({{.codeType = 0, .lengthUnits = 2},
                             {.codeType = 3, .machineType = machineType, .lengthUnits = 4,
                              .last = true}});
}

// A test fills board first, then calls Build, then runs the walk or one of its functions, and
// finally compares registers and the access trace.
class PciWalk : public ::testing::Test {
 protected:
  // The trace is cleared after Prepare so that later counts cover the code under test and not the
  // start-up of the machine.
  void Build() {
    harness = std::make_unique<sim::Harness>(board);
    harness->Prepare();
    machine().ClearTrace();
  }
  sim::Machine& machine() { return harness->machine(); }
  sim::PciTopology& pci() { return *harness->platform().pci; }
  sim::PciNode& Node(const char* name) {
    sim::PciNode* node = pci().Find(name);
    EXPECT_NE(node, nullptr) << name;
    return *node;
  }
  // The values written to one byte register of a function during the run.
  std::vector<uint64_t> ByteWrites(unsigned bus, unsigned device, unsigned function,
                                   unsigned reg) {
    std::vector<uint64_t> out;
    const uint32_t address = ConfigAddress(bus, device, function, reg);
    for (const auto& r : machine().Trace()) {
      // Byte-wide writes alone match. The clean-up leaves the dword at 0x18 zero without adding to
      // these lists, which is why the expected sequences end with the final bus number and not
      // with 0.
      if (r.kind == AccessKind::MmioWrite && r.address == address && r.width == 1)
        out.push_back(r.value);
    }
    return out;
  }
  size_t ConfigWrites() {
    return machine().Count([](const sim::AccessRecord& r) {
      // 256 MB cover 256 buses of 1 MB each, so a write to a bus that the simulated space does not
      // decode is counted as well.
      return r.kind == AccessKind::MmioWrite && r.address >= kEcam && r.address < kEcam + 0x10000000;
    });
  }
  // Every bus-number dword, window, ROM BAR and memory decode of the hierarchy is
  // back to what the board started with.
  void ExpectNothingLeftBehind() {
    // The same offsets serve both header types: 0x18 and 0x20 hold bus numbers and the memory
    // window in a bridge but are BARs in an endpoint. Both are expected to be zero again after the
    // run.
    for (sim::PciNode* node : pci().AllNodes()) {
      EXPECT_EQ(node->Peek(0x18, 4), 0u) << node->Name();
      EXPECT_EQ(node->Peek(0x20, 4), 0u) << node->Name();
      EXPECT_EQ(node->Peek(0x04, 2) & 0x2, 0u) << node->Name();
      // Offset 0x30 is the ROM BAR in an endpoint header only; a bridge header uses it for
      // something else.
      if (!node->IsBridge()) {
        EXPECT_EQ(node->Peek(0x30, 4), 0u) << node->Name();
      }
    }
  }
  void Walk(uint8_t checkRom = 1) {
    PciSizeHubRootPortDevices(&total, &state, kRomAddress, kRomLimit, checkRom, &legacyOnly);
  }

  sim::Board board = sim::DefaultBoard();
  std::unique_ptr<sim::Harness> harness;
  UINT32 total = 0;
  INT32 state = 0;
  // Neither 0 nor 1, so a test can tell a flag the walk wrote from one it left alone.
  UINT8 legacyOnly = 7;
};

// Port 0: a switch (upstream bridge on bus 1, two downstream bridges on bus 2) with an
// endpoint below each downstream bridge, the display on bus 4. Port 1: a second
// display.
void SwitchTopology(sim::Board& board, std::vector<uint8_t> rom) {
  PciNodeSpec endpoint = Named(
      sim::PciEndpoint(0, 0, 0x0200, {{0x10, 0x100000, Kind::Memory32}}), "endpoint-bus3");
  PciNodeSpec display = Display(0, {{0x10, 0x1000000, Kind::Memory64}}, std::move(rom));
  // The tree is built from the leaves up, since a bridge takes its children when it is created.
  // down0 has the lower device number, so its bus 3 is numbered before the display's bus 4.
  PciNodeSpec down0 = Named(sim::PciBridge(0, 0, {endpoint}), "down0");
  PciNodeSpec down1 = Named(sim::PciBridge(1, 0, {display}), "down1");
  PciNodeSpec up = Named(sim::PciBridge(0, 0, {down0, down1}), "up");
  board.hubRootPorts.push_back({0, Named(sim::PciBridge(0, 0, {up}), "rp0")});
  // This ROM would turn the flag to 1 if the walk still checked a second display after the first
  // one had settled the answer.
  PciNodeSpec second = Display(0, {{0x10, 0x4000, Kind::Memory32}}, LegacyOnlyRom());
  second.name = "second-display";
  board.hubRootPorts.push_back({1, Named(sim::PciBridge(0, 0, {second}), "rp1")});
}

TEST_F(PciWalk, NumbersTheBusesDepthFirstSizesEveryEndpointAndCleansUp) {
  SwitchTopology(board, LegacyAndEfiRom(0x8664));
  Build();
  Walk();
  // Port 0 spans buses 1-4, the switch's bridges 1/2/4, 2/3/3 and 2/4/4; port 1 gets 5/5.
  EXPECT_EQ(ByteWrites(0, kPortDevice, 0, 0x19), (std::vector<uint64_t>{1}));
  // A root port's subordinate number starts equal to its secondary number. It is opened to 0xFF
  // while the buses below are numbered, so that configuration cycles can reach them, and then
  // narrowed to the highest bus found. The bridges further down start at 0xFF directly.
  EXPECT_EQ(ByteWrites(0, kPortDevice, 0, 0x1A), (std::vector<uint64_t>{1, 0xFF, 4}));
  EXPECT_EQ(ByteWrites(1, 0, 0, 0x19), (std::vector<uint64_t>{2}));
  EXPECT_EQ(ByteWrites(1, 0, 0, 0x1A), (std::vector<uint64_t>{0xFF, 4}));
  EXPECT_EQ(ByteWrites(2, 0, 0, 0x19), (std::vector<uint64_t>{3}));
  EXPECT_EQ(ByteWrites(2, 0, 0, 0x1A), (std::vector<uint64_t>{0xFF, 3}));
  EXPECT_EQ(ByteWrites(2, 1, 0, 0x19), (std::vector<uint64_t>{4}));
  EXPECT_EQ(ByteWrites(2, 1, 0, 0x1A), (std::vector<uint64_t>{0xFF, 4}));
  EXPECT_EQ(ByteWrites(0, kPortDevice, 1, 0x19), (std::vector<uint64_t>{5}));
  EXPECT_EQ(ByteWrites(0, kPortDevice, 1, 0x1A), (std::vector<uint64_t>{5, 0xFF, 5}));
  // 1 MB + 16 MB + 16 KB, or 0x1104000: both root ports add to one total.
  EXPECT_EQ(total, 0x100000u + 0x1000000u + 0x4000u);
  EXPECT_EQ(state, kDisplayStateHubPort);
  // The first display's ROM carries an image for this machine; the second display's
  // legacy-only ROM is never looked at.
  EXPECT_EQ(legacyOnly, 0);
  EXPECT_GT(Node("display").romReads, 0u);
  EXPECT_EQ(Node("second-display").romReads, 0u);
  ExpectNothingLeftBehind();
}

// A read of the ROM arrives only if each bridge above the display forwards the range. The path is
// 0:1C, 1:0 and 2:1; the bridge at 2:0 leads to the other endpoint.
TEST_F(PciWalk, ALegacyOnlyRomBehindTheSwitchIsReportedAndMappedThroughEveryBridge) {
  SwitchTopology(board, LegacyOnlyRom());
  Build();
  Walk();
  EXPECT_EQ(legacyOnly, 1);
  // Each bridge on the path opened its window over the ROM address and the limit.
  for (auto [bus, device] : {std::pair{0u, kPortDevice}, {1u, 0u}, {2u, 1u}}) {
    const uint32_t address = ConfigAddress(bus, device, 0, 0x20);
    EXPECT_EQ(machine().Count([&](const sim::AccessRecord& r) {
      return r.kind == AccessKind::MmioWrite && r.address == address && r.value == 0xE0FFE000;
    }), 1u) << bus << ":" << device;
  }
  // The bridge that does not lead to the display stays closed.
  EXPECT_EQ(ByteWrites(2, 0, 0, 0x20).size(), 0u);
  ExpectNothingLeftBehind();
}

TEST_F(PciWalk, WithoutRomCheckingTheFlagIsNeverWritten) {
  SwitchTopology(board, LegacyOnlyRom());
  Build();
  // Display detection does not depend on the ROM check: state is still set, while the ROM is not
  // read and the flag keeps its preset 7.
  Walk(0);
  EXPECT_EQ(legacyOnly, 7);
  EXPECT_EQ(state, kDisplayStateHubPort);
  EXPECT_EQ(Node("display").romReads, 0u);
}

TEST_F(PciWalk, NoHubRootPortLeavesEverythingUntouched) {
  Build();
  // A nonzero start value shows that the total is not reset when there is no root port to size.
  total = 0x1234;
  Walk();
  EXPECT_EQ(total, 0x1234u);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(legacyOnly, 7);
  EXPECT_EQ(ConfigWrites(), 0u);
}

TEST_F(PciWalk, TheRangeBelowASkipListedBridgeIsNotSized) {
  PciNodeSpec skipped = sim::PciBridge(
      0, 0, {Display(0, {{0x10, 0x100000, Kind::Memory32}}, LegacyOnlyRom())});
  // This device ID is on the walk's skip list. The 1 MB BAR below the bridge stays out of the
  // total, which would otherwise be 0x300000.
  skipped.deviceId = 0x1E23;
  board.hubRootPorts.push_back({0, sim::PciBridge(0, 0, {skipped})});
  // The skip covers the subtree and not the rest of the walk: port 1 is still visited and supplies
  // the whole 2 MB.
  board.hubRootPorts.push_back(
      {1, sim::PciBridge(0, 0, {sim::PciEndpoint(0, 0, 0x0200, {{0x10, 0x200000}})})});
  Build();
  Walk();
  EXPECT_EQ(total, 0x200000u);
  EXPECT_EQ(state, 0) << "the display below the skipped bridge is not seen";
  ExpectNothingLeftBehind();
}

TEST_F(PciWalk, ABridgeWithAnotherDeviceIdIsWalked) {
  PciNodeSpec other = sim::PciBridge(0, 0, {sim::PciEndpoint(0, 0, 0x0200, {{0x10, 0x100000}})});
  // One bit away from the skipped 0x1E23, so a comparison that ignored that bit would show up here
  // as a total of 0.
  other.deviceId = 0x1E27;
  board.hubRootPorts.push_back({0, sim::PciBridge(0, 0, {other})});
  Build();
  Walk();
  EXPECT_EQ(total, 0x100000u);
}

TEST_F(PciWalk, FunctionsOfAMultiFunctionDeviceAreAllSized) {
  PciNodeSpec f0 = sim::PciEndpoint(0, 0, 0x0200, {{0x10, 0x1000}});
  f0.multiFunction = true;
  // Functions 1 and 2 do not exist, so the scan has to continue past the gap to find this one.
  PciNodeSpec f3 = sim::PciEndpoint(0, 3, 0x0200, {{0x10, 0x2000}});
  PciNodeSpec single = sim::PciEndpoint(1, 0, 0x0200, {{0x10, 0x4000}});
  PciNodeSpec hidden = sim::PciEndpoint(1, 2, 0x0200, {{0x10, 0x8000}});  // fn 0 not multi
  board.hubRootPorts.push_back({0, sim::PciBridge(0, 0, {f0, f3, single, hidden})});
  Build();
  Walk();
  // The sum is 0x7000. Counting the hidden function would make it 0xF000, but a function 0 without
  // the multi-function bit ends the scan of its device.
  EXPECT_EQ(total, 0x1000u + 0x2000u + 0x4000u);
}

TEST_F(PciWalk, AHierarchyDeeperThanConfigurationSpaceEndsCleanly) {
  // 300 nested bridges: the configuration space decodes buses 0-63, so the bridge on
  // bus 63 gets bus 64 and nothing below it answers.
  board.hubRootPorts.push_back({0, sim::PciBridge(0, 0, {sim::PciBridgeChain(300)})});
  Build();
  Walk();
  EXPECT_EQ(ByteWrites(0, kPortDevice, 0, 0x1A), (std::vector<uint64_t>{1, 0xFF, 64}));
  // No bridge was ever given bus 0.
  for (const auto& r : machine().Trace()) {
    // Bus numbers are eight bits wide, so numbering 300 levels without a stop would wrap to 0 and
    // let a bridge claim the root bus. The offset mask picks out the secondary bus number of
    // whichever function was written.
    if (r.kind == AccessKind::MmioWrite && r.width == 1 && (r.address & 0xFFF) == 0x19 &&
        r.address >= kEcam) {
      EXPECT_NE(r.value, 0u);
    }
  }
  EXPECT_EQ(total, 0u);
  ExpectNothingLeftBehind();
}

TEST_F(PciWalk, SizingCountsMemoryBarsOnlyAndRestoresEveryBar) {
  PciNodeSpec endpoint = sim::PciEndpoint(0, 0, 0x0200,
                                          {{0x10, 0x100000, Kind::Memory32},
                                           {0x14, 0x4000, Kind::Memory64},
                                           {0x1C, 0x100, Kind::Io}});
  PciNodeSpec bridge = sim::PciBridge(1, 0, {});
  board.hubRootPorts.push_back({0, sim::PciBridge(0, 0, {endpoint, bridge})});
  Build();
  sim::PciNode& rp = *pci().RootPort(kPortDevice, 0);
  // Primary 0, secondary 1, subordinate 1. The sizing function is called without the walk, so bus
  // 1 has to be routed by hand.
  rp.Poke(0x18, 4, 0x00010100);
  sim::PciNode& ep = *rp.Children()[0];
  ep.Poke(0x10, 4, 0xA0000000);
  // The low bits 0xC mark a prefetchable 64-bit BAR, and the 1 at offset 0x18 is its upper half.
  // Sizing has to step over that dword, because it is not a BAR of its own.
  ep.Poke(0x14, 4, 0xB000000C);
  ep.Poke(0x18, 4, 0x00000001);
  ep.Poke(0x1C, 4, 0x0000E001);
  // An odd start value shows that the function sets its result and does not add to it.
  UINT32 size = 99;
  PciSizeDeviceBars(1, 0, 0, &size);
  // 1 MB + 16 KB; the I/O BAR and the empty BARs count nothing.
  EXPECT_EQ(size, 0x104000u);
  EXPECT_EQ(ep.Peek(0x10, 4), 0xA0000000u);
  EXPECT_EQ(ep.Peek(0x14, 4), 0xB000000Cu);
  EXPECT_EQ(ep.Peek(0x18, 4), 0x1u);
  EXPECT_EQ(ep.Peek(0x1C, 4), 0xE001u);
  // The Poke calls above leave no write record, so a match here could only come from the sizing
  // itself.
  EXPECT_EQ(machine().Count([&](const sim::AccessRecord& r) {
    return r.kind == AccessKind::MmioWrite && r.address == ConfigAddress(1, 0, 0, 0x18);
  }), 0u) << "the upper half of the 64-bit BAR is not probed";
  machine().ClearTrace();
  size = 99;
  // Device 1 is the bridge. In its header these offsets hold bus numbers and windows, and probing
  // them like BARs would break the routing, so the expected result is 0 without a single write.
  PciSizeDeviceBars(1, 1, 0, &size);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(ConfigWrites(), 0u);
}

// ROM images placed straight into memory, as a mapped ROM reads.
class RomImages : public PciWalk {
 protected:
  // Each call builds a new machine, so no bytes of an earlier image remain. The trace is cleared
  // after loading, which lets the tests that bound its size count the classifier's reads alone.
  BOOLEAN Classify(const std::vector<uint8_t>& image, uint32_t romLength = 0x10000) {
    Build();
    for (size_t i = 0; i < image.size(); ++i) machine().MmioWrite(kRomAddress + i, 1, image[i]);
    machine().ClearTrace();
    return PciIsLegacyOnlyRom(romLength, kRomAddress);
  }
};

TEST_F(RomImages, ClassificationOfCraftedImages) {
  struct Case {
    const char* what;
    std::vector<RomImagePart> parts;
    bool legacyOnly;
  };
  // A true verdict needs a counted legacy image and no counted EFI image for x64 (0x8664) or byte
  // code (0x0EBC). Offset 0x1A is not a multiple of 4, so that walk ends with what the legacy
  // image before it established. In the last row 200 units are 102400 bytes, more than the 65536
  // of the ROM, so the EFI image does not count.
  const std::vector<Case> cases = {
      {"legacy only", {{.codeType = 0, .last = true}}, true},
      {"legacy then EFI x64", {{.codeType = 0}, {.codeType = 3, .machineType = 0x8664, .last = true}},
       false},
      {"legacy then EFI byte code", {{.codeType = 0}, {.codeType = 3, .machineType = 0x0EBC, .last = true}},
       false},
      {"legacy then EFI for another machine",
       {{.codeType = 0}, {.codeType = 3, .machineType = 0x014C, .last = true}}, true},
      {"EFI x64 only", {{.codeType = 3, .machineType = 0x8664, .last = true}}, false},
      {"no signature on the first image", {{.codeType = 0, .last = true, .badSignature = true}}, false},
      {"junk between the images is stepped over",
       {{.codeType = 0}, {.badSignature = true, .bytes = 512},
        {.codeType = 3, .machineType = 0x0EBC, .last = true}},
       false},
      {"misaligned data offset ends the walk with the legacy image",
       {{.codeType = 0}, {.codeType = 3, .machineType = 0x8664, .last = true, .pcirOffset = 0x1A}},
       true},
      {"zero data offset", {{.codeType = 0, .last = true, .pcirOffset = 0}}, false},
      {"bad data-structure signature", {{.codeType = 0, .last = true, .badPcir = true}}, false},
      {"an image running past the ROM is not counted",
       {{.codeType = 0}, {.codeType = 3, .machineType = 0x8664, .lengthUnits = 200, .last = true,
                          .bytes = 1024}},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Classify(sim::BuildRomImage(c.parts)) != 0, c.legacyOnly) << c.what;
  }
}

TEST_F(RomImages, AZeroLengthImageEndsTheWalk) {
  // Length 0 and the last-image bit clear: the walk would read the same image forever.
  const auto image = sim::BuildRomImage({{.codeType = 0, .lengthUnits = 0, .bytes = 512}});
  // The zero-length image itself does not count as legacy. Stepping on through the 64 KB in
  // 512-byte steps would take over a hundred reads, so the bound of 20 shows that the walk stopped
  // at once.
  EXPECT_EQ(Classify(image), kFalse);
  EXPECT_LT(machine().Trace().size(), 20u);
  const auto after = sim::BuildRomImage(
      {{.codeType = 0, .lengthUnits = 1}, {.codeType = 0, .lengthUnits = 0, .bytes = 512}});
  // The walk stops at offset 512, but the valid image at offset 0 has been counted by then and
  // keeps its verdict.
  EXPECT_EQ(Classify(after), kTrue);
  EXPECT_LT(machine().Trace().size(), 40u);
}

TEST_F(RomImages, AFirstImageWithoutLastBitInAnEmptyRomIsBoundedByTheRomLength) {
  // A legacy image followed by erased flash: 512-byte steps up to the ROM's length.
  const auto image = sim::BuildRomImage({{.codeType = 0, .lengthUnits = 1}});
  EXPECT_EQ(Classify(image, 0x8000), kTrue);
  // 0x8000 / 512 is 64 blocks. The bound allows one read for each of them and ten more for the
  // headers of the first image.
  EXPECT_LE(machine().Trace().size(), 0x8000u / 512 + 10);
}

// Runs the ROM check on its own, with one target on bus 1 behind port 0 and no walk to number the
// buses first.
class RomBehindBridge : public PciWalk {
 protected:
  void Place(PciNodeSpec target) {
    board.hubRootPorts.push_back({0, Named(sim::PciBridge(0, 0, {target}), "rp0")});
    Build();
    // Secondary and subordinate bus 1, as the walk would have assigned them; without this the
    // target could not be reached.
    pci().RootPort(kPortDevice, 0)->Poke(0x18, 4, 0x00010100);
  }
  // The return value is the legacy-only verdict, while found tells whether the function exists. A
  // kFalse alone can therefore mean no device or no usable ROM.
  BOOLEAN Check(unsigned device, UINT8* found) {
    return PciCheckRomBehindBridge(0, kPortDevice, 0, kRomAddress, kRomLimit, 1, 1, 1, device, 0,
                                   found);
  }
};

TEST_F(RomBehindBridge, MapsTheRomThroughTheBridgeAndRemovesTheMapping) {
  Place(Display(0, {}, LegacyOnlyRom()));
  UINT8 found = 9;
  EXPECT_EQ(Check(0, &found), kTrue);
  EXPECT_EQ(found, 1);
  const auto writes = [&](unsigned bus, unsigned reg, uint32_t value) {
    const uint32_t address = ConfigAddress(bus, bus == 0 ? kPortDevice : 0, 0, reg);
    return machine().Count([&](const sim::AccessRecord& r) {
      return r.kind == AccessKind::MmioWrite && r.address == address && r.value == value;
    });
  };
  EXPECT_EQ(writes(0, 0x20, 0xE0FFE000), 1u);
  // The sizing probe sets the address bits but leaves enable bit 0 clear, so the ROM does not
  // decode at the probe value. The write after it is the real address with the bit set,
  // 0xE0000001.
  EXPECT_EQ(writes(1, 0x30, 0xFFFFFFFE), 1u);
  EXPECT_EQ(writes(1, 0x30, kRomAddress | 1), 1u);
  EXPECT_GT(Node("display").romReads, 0u);
  sim::PciNode& rp = Node("rp0");
  EXPECT_EQ(rp.Peek(0x20, 4), 0u);
  EXPECT_EQ(rp.Peek(0x04, 2) & 2, 0u);
  EXPECT_EQ(Node("display").Peek(0x30, 4), 0u);
  EXPECT_EQ(Node("display").Peek(0x04, 2) & 2, 0u);
  // With the mapping gone the ROM no longer answers.
  EXPECT_EQ(machine().MmioRead(kRomAddress, 2), 0xFFFFu);
}

TEST_F(RomBehindBridge, AFunctionWithoutRomIsNotMapped) {
  Place(Display(0, {}, {}, 0));
  UINT8 found = 9;
  EXPECT_EQ(Check(0, &found), kFalse);
  EXPECT_EQ(found, 1);
  // Probing the ROM BAR is allowed. What must not happen is a write with the enable bit set when
  // no ROM is there.
  EXPECT_EQ(machine().Count([&](const sim::AccessRecord& r) {
    return r.kind == AccessKind::MmioWrite && r.address == ConfigAddress(1, 0, 0, 0x30) &&
           (r.value & 1) != 0;
  }), 0u);
  EXPECT_EQ(Node("display").Peek(0x30, 4), 0u);
}

TEST_F(RomBehindBridge, A2KbRomReadsBackTheFullMaskAndCountsAsNoRom) {
  // Four units of 512 bytes fill the 2 KB with a legacy-only image, so the verdict would be kTrue
  // if the ROM were read.
  Place(Display(0, {}, sim::BuildRomImage({{.codeType = 0, .lengthUnits = 4, .last = true}}),
                0x800));
  UINT8 found = 0;
  // A 2 KB ROM reads back the mask 0xFFFFF800, which also means "no ROM" here.
  EXPECT_EQ(Check(0, &found), kFalse);
  EXPECT_EQ(found, 1);
}

TEST_F(RomBehindBridge, AnAbsentTargetIsNotFound) {
  Place(Display(0, {}, LegacyOnlyRom()));
  UINT8 found = 9;
  // Nothing sits at device 5. The found value of 0 separates this case from a display without a
  // ROM, which gives 1 with the same verdict.
  EXPECT_EQ(Check(5, &found), kFalse);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(Node("rp0").Peek(0x20, 4), 0u);
}

TEST_F(PciWalk, TheStageRecordsALegacyOnlyDisplayRomInTheStatusHob) {
  SwitchTopology(board, LegacyOnlyRom());
  // The range matches the direct tests but comes from the policy here, together with the flag that
  // turns the ROM check on.
  board.policy.Block(kHostBridgeMiscConfigBlockGuid)
      .Set8(kHostBridgeMiscFlagsOffset, kHostBridgeMiscFlagCheckRoms)
      .Set32(kHostBridgeMiscRomScanAddress, kRomAddress)
      .Set32(kHostBridgeMiscRomScanLimit, kRomLimit);
  harness = std::make_unique<sim::Harness>(board);
  harness->Prepare();
  // The policy has to be installed before the stage runs, because the stage takes the flag and the
  // ROM range from it.
  harness->InstallPolicy();
  EXPECT_EQ(HostBridgeEarlyInit(), EFI_SUCCESS);
  const HostBridgeStatusHob* status = nullptr;
  for (const auto* hob : sim::ListHobs(harness->core().HobList())) {
    const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
    // The type is tested first because only a GUID extension HOB carries a GUID name after its
    // header.
    if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        CompareGuid(&g->Name, &kHostBridgeStatusHobGuid))
      status = reinterpret_cast<const HostBridgeStatusHob*>(hob);
  }
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->DisplayRomLegacyOnly, 1);
  ExpectNothingLeftBehind();
}

}  // namespace
