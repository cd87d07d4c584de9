// The host-bridge stage on the simulated host bridge: windows and their write order,
// the three HOBs byte by byte, region sizes, the PCI MMIO size, the gating of the
// link and root-port steps by processor and bridge, missing and short policy blocks,
// failing HOB creation and locked registers.
#include "hostbridge/host_bridge_early.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config_block_guids.h"
#include "platform/common/policy_lookup.h"
#include "host_bridge_policy.h"
#include "platform/platform.h"
#include "sim/describe.h"
#include "sim/harness.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;

constexpr uint32_t kMc = 0xFED10000;  // the default board's windows
constexpr uint32_t kLink = 0xFED18000;
constexpr uint32_t kHostBridgeConfig = 0xF0000000;

// Tests edit blocks of board.policy and then call Run. The harness turns these blocks into the
// installed policy that the stage reads and writes, so a value written back by the stage is found
// through InstalledMisc, not through board.policy. Each Run builds a new machine, while the board,
// and with it the policy edits, carries over to the next case unless the test resets it.
class HostBridgeStage : public ::testing::Test {
 protected:
  // The block has to be on the board: the result of Find is dereferenced unchecked, so this can't
  // be used for a block after its Remove.
  sim::PolicyBlock& Block(const EFI_GUID& guid) { return *board.policy.Find(guid); }
  sim::PolicyBlock& Misc() { return Block(kHostBridgeMiscConfigBlockGuid); }

  // Builds the machine, installs the policy (unless told not to) and runs the stage.
  void Run(bool installPolicy = true) {
    Prepare(installPolicy);
    status = HostBridgeEarlyInit();
  }
  // Kept apart from Run so that a test can call a single step or arm a failure before the stage
  // starts. Clearing the trace last leaves only the accesses made after the set-up.
  void Prepare(bool installPolicy = true) {
    harness = std::make_unique<sim::Harness>(board);
    harness->Prepare();
    if (installPolicy) harness->InstallPolicy();
    machine().ClearTrace();
  }
  sim::Machine& machine() { return harness->machine(); }
  sim::HostBridgeFunction& bridge() { return *harness->platform().hostBridge; }
  std::vector<uint16_t> Codes() {
    std::vector<uint16_t> out;
    for (const auto& c : harness->platform().progress->codes) out.push_back(c.value);
    return out;
  }
  // Both ends are left out: CodesBetween(0x0A20, 0x0A40) returns the codes that depend on the
  // processor and bridge.
  std::vector<uint16_t> CodesBetween(uint16_t low, uint16_t high) {
    std::vector<uint16_t> out;
    for (uint16_t c : Codes()) {
      if (c > low && c < high) out.push_back(c);
    }
    return out;
  }
  // The root-port flow ran: its first step gives the ports without equalization the
  // mode for unequalized ports (4) in the installed ProcessorPcieConfigBlock (port 1
  // has neither on the boards).
  bool RootPortFlowRan() {
    ConfigBlockHeader* block = nullptr;
    if (EFI_ERROR(GetConfigBlock(
            reinterpret_cast<ConfigBlockContainerHeader*>(harness->policyBytes().data()),
            &kProcessorPcieConfigBlockGuid, &block))) {
      return false;
    }
    // Port 1's mode is the three bits 21-23, so mode 4 is stored as 4 << 21 = 0x800000.
    return ((ConfigBlockRead32(block, kRootPortPolicyLinks) >> 21) & 7) == 4;
  }
  bool Called(const std::string& stage) {
    const auto& s = machine().stagesNotBuilt;
    return std::find(s.begin(), s.end(), stage) != s.end();
  }
  // Points into the harness's policy bytes, so writes by the stage show here and the pointer must
  // not be used after the next Prepare. A lookup that fails isn't reported, so callers need the
  // block to be installed.
  ConfigBlockHeader* InstalledMisc() {
    ConfigBlockHeader* block = nullptr;
    GetConfigBlock(reinterpret_cast<ConfigBlockContainerHeader*>(harness->policyBytes().data()),
                   &kHostBridgeMiscConfigBlockGuid, &block);
    return block;
  }
  // Returns the first match from its HOB header on, not from its data, so byte comparisons start
  // with type and length and find the data at offset 24. The result is null when no such HOB
  // exists.
  const uint8_t* FindHob(const EFI_GUID& guid) {
    for (const auto* hob : sim::ListHobs(harness->core().HobList())) {
      const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
          std::memcmp(&g->Name, &guid, sizeof guid) == 0) {
        return reinterpret_cast<const uint8_t*>(hob);
      }
    }
    return nullptr;
  }
  std::vector<std::pair<uint64_t, uint64_t>> MmioWrites() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& r : machine().Trace()) {
      if (r.kind == AccessKind::MmioWrite) out.emplace_back(r.address, r.value);
    }
    return out;
  }

  sim::Board board = sim::DefaultBoard();
  std::unique_ptr<sim::Harness> harness;
  EFI_STATUS status = EFI_NOT_STARTED;
};

TEST_F(HostBridgeStage, WindowsAreWrittenUpperDwordFirstWithTheEnableBit) {
  for (bool secondaryWindow : {false, true}) {
    board.processor.secondaryWindowSupported = secondaryWindow;
    Prepare();
    // Runs the window step alone, so the list holds every MMIO write it makes. Each base goes in
    // upper half first, since the low half carries the enable bit and would open the window on
    // half an address. The windows at +0x5420 and +0x5408 are set through the MC window, which is
    // why +0x48 has to come before them.
    HostBridgeProgramWindows(InstalledMisc());
    std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {kHostBridgeConfig + 0x4C, 0},
        {kHostBridgeConfig + 0x48, 0xFED10001},
        {kHostBridgeConfig + 0x6C, 0},
        {kHostBridgeConfig + 0x68, 0xFED18001},
        {kHostBridgeConfig + 0x44, 0},
        {kHostBridgeConfig + 0x40, 0xFED19001},
        {kMc + 0x5424, 0},
        {kMc + 0x5420, 0xFED1A001},
    };
    if (secondaryWindow) {
      expected.push_back({kMc + 0x540C, 0});
      expected.push_back({kMc + 0x5408, 0xFED1B001});
    }
    EXPECT_EQ(MmioWrites(), expected) << secondaryWindow;
    // The bridge now decodes every window the stage placed.
    EXPECT_TRUE(bridge().McDecoder().Open());
    EXPECT_EQ(bridge().McDecoder().Base(), kMc);
    EXPECT_EQ(bridge().LinkDecoder().Base(), kLink);
    EXPECT_EQ(bridge().ThirdDecoder().Base(), 0xFED19000u);
    EXPECT_EQ(bridge().Mc().MiscDecoder().Base(), 0xFED1A000u);
    EXPECT_EQ(bridge().Mc().SecondaryDecoder().Open(), secondaryWindow);
  }
}

TEST_F(HostBridgeStage, RunsItsStepsInOrderOnAProcessorWithLinks) {
  Run();
  EXPECT_EQ(status, EFI_SUCCESS);
  // 0x0A30 depends on the processor's links, and 0x0A42 and 0x0A44 on the PCI walk being allowed
  // by the policy.
  const std::vector<uint16_t> expected = {0x0A00, 0x0A06, 0x0A08, 0x0A0A, 0x0A10, 0x0A1F, 0x0A20,
                                          0x0A30, 0x0A40, 0x0A42, 0x0A44, 0x0A50, 0x0A52, 0x0A7F};
  EXPECT_EQ(Codes(), expected);
  EXPECT_TRUE(machine().stagesNotBuilt.empty());
  EXPECT_TRUE(RootPortFlowRan());
}

TEST_F(HostBridgeStage, LinkAndRootPortStepsRunOnlyWithProcessorPcieLinks) {
  // Bits 1-2 of the bridge ID matter here: 0x0C24 ends in 0100b, so they are 10 and there are no
  // links, while 0x0C26 ends in 0110b, which makes them 11 and keeps the links.
  struct Case {
    uint32_t signature;
    uint16_t bridgeId;
    bool links;
    std::vector<uint16_t> codes;  // between 0x0A20 and 0x0A40
  } cases[] = {
      {0x0C0D0E20, 0x0C20, true, {0x0A30}},  {0x0C0D0E40, 0x0C4A, true, {0x0A30}},
      {0x0C0D0E20, 0x0C26, true, {0x0A30}},   // unknown bridge, bits 1-2 not 10 (class 4)
      {0x0C0D0E20, 0x0C24, false, {}},        // bits 1-2 = 10, class 1
      {0x0C0D0E40, 0x0C4C, false, {}},        // bits 1-2 = 10, class 3
      {0x0C0D0E10, 0x0C10, false, {0x0A3F}},  // class 0
      {0x0C0D0E30, 0x0C36, false, {0x0A3F}},  // class 2
      {0x0C0D0E30, 0x0C24, false, {}},        // class 4
      {0x0C0D0E50, 0x0C20, false, {}},        // not a listed processor
  };
  for (const auto& c : cases) {
    board.processor.signature = c.signature;
    board.hostBridge.deviceId = c.bridgeId;
    Run();
    const std::string which = sim::Hex(c.signature, 8) + " / " + sim::Hex(c.bridgeId, 4);
    // The signature alone doesn't decide: 0x0C0D0E20 has links with bridge 0x0C20 but not with
    // 0x0C24. The answer also depends on the running bridge, so the call has to come after Run.
    EXPECT_EQ(HostBridgeHasPcieLinks(c.signature) != 0, c.links) << which;
    sim::ChipsetLinkBlock& link = bridge().LinkBlock();
    EXPECT_EQ(link.Retrains() != 0, c.links) << which << ": the chipset link is trained";
    EXPECT_EQ(RootPortFlowRan(), c.links) << which;
    EXPECT_EQ(CodesBetween(0x0A20, 0x0A40), c.codes) << which;
    // The virtual channels are set up either way; without links the link block is told.
    EXPECT_EQ(link.Peek(0x14, 4) & 0x80000000u, 0x80000000u) << which;
    EXPECT_EQ((link.Peek(0xA78, 1) & 0x2) != 0, !c.links) << which;
  }
}

TEST_F(HostBridgeStage, HobsAreZeroedAndCarryTheStatusValueAndRegionRequests) {
  // Shows up in the HOB as 44 33 22 11, low byte first, at offset 24.
  Misc().Set32(kHostBridgeMiscStatusValue, 0x11223344);
  Block(kProcessorSecurityConfigBlockGuid)
      .Set32(kProcessorSecurityFlags, 0x5)  // region wanted, secure launch
      .Set16(kProcessorSecurityRegionKb, 0x0E00);
  Block(kSecureLaunchConfigBlockGuid).Set32(kSecureLaunchRegionBytes, 0x00300000);
  // Without processor root ports nothing writes to the HOBs after they are made.
  board.processorRootPortComplex.reset();
  Run();
  const uint8_t* statusHob = FindHob(kHostBridgeStatusHobGuid);
  const uint8_t* dataHob = FindHob(kHostBridgeDataHobGuid);
  const uint8_t* savedHob = FindHob(kSavedRootPortDataHobGuid);
  ASSERT_TRUE(statusHob && dataHob && savedHob);

  // Type 4 and length 0x20 come first, both little-endian, then the GUID from offset 8. The last
  // four data bytes have to be 0, which checks the zeroing.
  const uint8_t statusBytes[32] = {0x04, 0x00, 0x20, 0x00, 0,    0,    0,    0,    0xDA, 0x0B, 0x7D,
                                   0xE0, 0x90, 0xBF, 0xA9, 0x46, 0xB0, 0x0E, 0xB2, 0xC4, 0x4A, 0x0E,
                                   0xD6, 0xD0, 0x44, 0x33, 0x22, 0x11, 0,    0,    0,    0};
  EXPECT_EQ(std::memcmp(statusHob, statusBytes, sizeof statusBytes), 0);

  // 131 bytes asked, 136 made: the PEI core rounds HOB lengths up to 8.
  uint8_t dataBytes[131] = {
      0x04, 0x00, 0x88, 0x00, 0,    0,    0,    0,    0xE6, 0xA2, 0x2F,
      0x76, 0x3B, 0xEA, 0xC8, 0x41, 0x8C, 0x52, 0x63, 0x76, 0x6D, 0x70,
      0x39, 0xE0, 0x01, 0x03, 0,    0,    0,    0,    0,    0,  // 3 MB at the top of low memory
      0x02, 0x06, 0,    0,    0,    0,    0,    0};             // 3.5 MB -> 4, +1, even: 6 MB
  EXPECT_EQ(std::memcmp(dataHob, dataBytes, sizeof dataBytes), 0);

  // The initializer stops after the GUID, so the other 32 bytes are 0 and the comparison covers
  // the whole data part.
  uint8_t savedBytes[56] = {0x04, 0x00, 0x38, 0x00, 0,    0,    0,    0,    0xE5, 0xB2, 0x0A, 0x44,
                            0xEA, 0xA3, 0x6F, 0x46, 0x84, 0x96, 0xDF, 0xB1, 0x3B, 0x75, 0x29, 0x95};
  EXPECT_EQ(std::memcmp(savedHob, savedBytes, sizeof savedBytes), 0);
}

TEST_F(HostBridgeStage, RegionSizesFollowTheSecurityFlags) {
  // Flag bit 0 asks for the region, bit 3 suppresses it and bit 2 asks for the secure-launch one.
  // The two round differently: 3.5 MB rounds to 4, plus 1, then up to an even 6, while launch
  // bytes round up to whole megabytes, 0x00280000 or 2.5 MB becoming 3, and stop at 255.
  struct Case {
    uint32_t flags;
    uint16_t kb;
    uint32_t launchBytes;
    uint8_t launchMb, regionMb;
  } cases[] = {
      {0x1, 0x0C00, 0, 0, 4},  // 3 MB -> 3, +1: 4
      {0x1, 0x0E00, 0, 0, 6},  // 3.5 MB rounds half up to 4, +1, even: 6
      {0x1, 0x0DFF, 0, 0, 4},  // just below half
      {0x9, 0x0C00, 0, 0, 0},  // region suppressed
      {0x1, 0x0000, 0, 0, 2},  // no size still asks for the extra MB, evened
      {0x0, 0x0C00, 0x00300000, 0, 0},
      {0x4, 0x0000, 0x00300000, 3, 0},
      {0x4, 0x0000, 0x00280000, 3, 0},    // part of a MB still needs a whole one
      {0x4, 0x0000, 0x10000000, 255, 0},  // 256 MB: the most a byte can ask for
      {0x4, 0x0000, 0x12C00000, 255, 0},  // 300 MB
  };
  for (const auto& c : cases) {
    Block(kProcessorSecurityConfigBlockGuid)
        .Set32(kProcessorSecurityFlags, c.flags)
        .Set16(kProcessorSecurityRegionKb, c.kb);
    Block(kSecureLaunchConfigBlockGuid).Set32(kSecureLaunchRegionBytes, c.launchBytes);
    Run();
    const auto* hob = reinterpret_cast<const HostBridgeDataHob*>(FindHob(kHostBridgeDataHobGuid));
    ASSERT_NE(hob, nullptr);
    EXPECT_EQ(hob->Regions[0].Kind, 1);
    EXPECT_EQ(hob->Regions[1].Kind, 2);
    EXPECT_EQ(hob->Regions[0].SizeMb, c.launchMb) << std::hex << c.flags << " " << c.launchBytes;
    EXPECT_EQ(hob->Regions[1].SizeMb, c.regionMb) << std::hex << c.flags << " " << c.kb;
  }
}

TEST_F(HostBridgeStage, MissingOrShortSecurityBlocksAskForNoRegion) {
  // Runs the stage on the board as it is now. The changes below pile up on the same board, so the
  // order of the expectations matters.
  const auto sizes = [&]() {
    Run();
    const auto* hob = reinterpret_cast<const HostBridgeDataHob*>(FindHob(kHostBridgeDataHobGuid));
    return std::make_pair(hob->Regions[0].SizeMb, hob->Regions[1].SizeMb);
  };
  Block(kProcessorSecurityConfigBlockGuid)
      .Set32(kProcessorSecurityFlags, 0x5)
      .Set16(kProcessorSecurityRegionKb, 0x0C00);
  Block(kSecureLaunchConfigBlockGuid).Set32(kSecureLaunchRegionBytes, 0x00300000);
  EXPECT_EQ(sizes(), std::make_pair(uint8_t{3}, uint8_t{4}));
  board.policy.Remove(kSecureLaunchConfigBlockGuid);
  EXPECT_EQ(sizes(), std::make_pair(uint8_t{0}, uint8_t{4}));
  // A block too short for its flags counts as absent, so the region request disappears with them
  // even though the block is still installed.
  Block(kProcessorSecurityConfigBlockGuid).blockLengthOverride = 0x24;  // flags cut off
  EXPECT_EQ(sizes(), std::make_pair(uint8_t{0}, uint8_t{0}));
  board.policy.Remove(kProcessorSecurityConfigBlockGuid);
  EXPECT_EQ(sizes(), std::make_pair(uint8_t{0}, uint8_t{0}));
}

TEST(PciMmioSize, StepsByNeedThenAddsAndFallsBack) {
  // The size starts at 0x500 MB and grows by 0x100 for each full 0x10000000 bytes needed, up to
  // 0x900. Then extra is added, and a sum over 0xF00 falls back to 0x400. The 64-bit total matters
  // in the last case: cut to 32 bits, 0x110000000 would be 0x10000000 and give 0x600.
  struct Case {
    uint64_t total;
    uint16_t extra, sizeMb;
  } cases[] = {
      {0, 0, 0x500},
      {0x0FFFFFFF, 0, 0x500},
      {0x10000000, 0, 0x600},
      {0x1FFFFFFF, 0, 0x600},
      {0x20000000, 0, 0x700},
      {0x30000000, 0, 0x800},
      {0x40000000, 0, 0x900},
      {0x40000000, 0x10, 0x910},
      {0x10000000, 0x0900, 0xF00},  // the largest size taken as it is
      {0x10000000, 0x0A00, 0x400},  // 0x1000 is above 0xF00
      {0, 0xFB00, 0x400},           // the 16-bit sum wraps to 0
      {0x110000000ull, 0, 0x900},   // needs above 4 GB in all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChoosePciMmioSizeMb(c.total, c.extra), c.sizeMb)
        << std::hex << c.total << " " << c.extra;
  }
}

TEST_F(HostBridgeStage, AnAutomaticMmioSizeIsWrittenBackAndAPolicySizeKept) {
  Misc().Set16(kHostBridgeMiscPciMmioSizeMb, 0).Set16(kHostBridgeMiscPciMmioExtraMb, 0x10);
  Run();
  // The steps that size devices are not in the module yet: no need, 0x500 + 0x10.
  EXPECT_EQ(ConfigBlockRead16(InstalledMisc(), kHostBridgeMiscPciMmioSizeMb), 0x510);
  // The extra 0x10 is still set in the policy, so a result of 0x700 and not 0x710 shows that a
  // fixed size takes no extra.
  Misc().Set16(kHostBridgeMiscPciMmioSizeMb, 0x700);
  Run();
  EXPECT_EQ(ConfigBlockRead16(InstalledMisc(), kHostBridgeMiscPciMmioSizeMb), 0x700);
}

TEST_F(HostBridgeStage, ProgramsTheLinkBlockAndTheMcWindowThroughTheirBars) {
  board.hostBridgeModel.linkPresets = {{0xA4, 0x00000011}, {0xA8, 0xFFFFFFC5}};
  board.hostBridgeModel.mcPresets = {{0x6008, 0x00000101}};
  Run();
  sim::RegisterFile& link = bridge().LinkBlock();
  EXPECT_EQ(link.Peek(0xD64, 4), 0x03070600u);
  EXPECT_EQ(link.Peek(0xD68, 4), 0x03070600u);
  // 0xC5 is 11000101b: without bits 6-7 it is 0x05, and with bit 5 it is 0x25. The upper 24 bits
  // are kept.
  EXPECT_EQ(link.Peek(0xA8, 4), 0xFFFFFF25u) << "bits 6-7 cleared, bit 5 set";
  EXPECT_EQ(machine().Count([](const AccessRecord& r) {
    return r.kind == AccessKind::MmioWrite && r.address == kLink + 0xA4 && r.value == 0x11;
  }),
            1u)
      << "+0xA4 is written back as read";
  EXPECT_EQ(bridge().Peek(0x50, 2) & 0x2, 0x2u);
  // The preset survives: 0x00000101 | 0x800000F8 = 0x800001F9. In the test with locked BARs, which
  // has no preset, the same step gives 0x800000F8.
  EXPECT_EQ(harness->platform().memoryController->Peek(0x6008, 4), 0x800001F9u);
  EXPECT_EQ(harness->platform().memoryController->Peek(0x701C, 4), 0x00400000u);

  // Link width other than 1: +0xA8 is left alone.
  board.hostBridgeModel.linkPresets = {{0xA4, 0x00000012}, {0xA8, 0xFFFFFFC5}};
  Run();
  EXPECT_EQ(bridge().LinkBlock().Peek(0xA8, 4), 0xFFFFFFC5u);
  EXPECT_TRUE(machine().None([](const AccessRecord& r) {
    return r.kind == AccessKind::MmioWrite && r.address == kLink + 0xA8;
  }));
}

TEST_F(HostBridgeStage, LockedBarsKeepTheirWindowsAndTheStageFollowsThem) {
  board.hostBridgeModel.barsLocked = true;
  // These differ from the 0xFED10000 and 0xFED18000 the policy asks for, so each later step shows
  // whether it uses the policy's base or the one read back from the bridge.
  board.hostBridgeModel.mcBarPreset = 0xFED20001;
  board.hostBridgeModel.linkBarPreset = 0xFED28001;
  board.hostBridgeModel.thirdBarPreset = 0xFED29001;
  board.hostBridgeModel.linkPresets = {{0xA4, 0x00000001}};
  board.hostBridgeModel.graphicsControlPreset = 0x0001;  // locked
  Run();
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(bridge().Peek(0x48, 8), 0xFED20001u);
  EXPECT_EQ(bridge().Peek(0x68, 8), 0xFED28001u);
  EXPECT_EQ(bridge().Peek(0x40, 8), 0xFED29001u);
  EXPECT_EQ(bridge().McDecoder().Base(), 0xFED20000u);
  // Three BAR low dwords and the graphics control (the upper dwords already hold 0).
  EXPECT_EQ(bridge().refusedWrites, 4u);
  EXPECT_EQ(bridge().Peek(0x50, 2), 0x0001u);
  // Steps that read the bases back from the bridge reach the windows it decodes.
  EXPECT_EQ(harness->platform().memoryController->Peek(0x6008, 4), 0x800000F8u);
  EXPECT_EQ(bridge().LinkBlock().Peek(0xA8, 4), 0x00000020u);
  // Steps that take the policy's bases write where nothing answers.
  EXPECT_EQ(bridge().LinkBlock().Peek(0xD64, 4), 0u);
  // The register that opens this window lies inside the MC window, and the step writes it at the
  // policy's base, which the locked bridge doesn't decode.
  EXPECT_FALSE(bridge().Mc().MiscDecoder().Open());
  EXPECT_GT(machine().Count([](const AccessRecord& r) {
    return r.kind == AccessKind::MmioWrite && std::strcmp(r.region, "store") == 0;
  }),
            0u);
}

TEST_F(HostBridgeStage, WithoutThePolicyOrItsHostBridgeBlockNothingIsTouched) {
  struct Case {
    const char* what;
    std::function<void(sim::Board&)> change;
    bool installPolicy;
  } cases[] = {
      {"no policy", [](sim::Board&) {}, false},
      {"no host-bridge block",
       [](sim::Board& b) { b.policy.Remove(kHostBridgeMiscConfigBlockGuid); }, true},
      {"host-bridge block shorter than its fields",
       [](sim::Board& b) {
         // A length of 0x50 cuts off fields at the end of the block. The stage treats this like a
         // missing block instead of using the part that is there.
         b.policy.Find(kHostBridgeMiscConfigBlockGuid)->blockLengthOverride = 0x50;
       },
       true},
  };
  for (const auto& c : cases) {
    board = sim::DefaultBoard();
    c.change(board);
    Run(c.installPolicy);
    EXPECT_EQ(status, EFI_NOT_FOUND) << c.what;
    EXPECT_EQ(Codes(), std::vector<uint16_t>{0x0A00}) << c.what;
    // Progress codes go out on I/O ports 0x80 and 0x81, so those writes are expected. Anything
    // else in the trace, reads included, fails the test.
    EXPECT_TRUE(machine().None([](const AccessRecord& r) {
      return !(r.kind == AccessKind::IoWrite && (r.address == 0x80 || r.address == 0x81));
    })) << c.what;
    EXPECT_EQ(FindHob(kHostBridgeStatusHobGuid), nullptr) << c.what;
  }
}

TEST_F(HostBridgeStage, AMissingBlockLeavesOutOnlyTheStepsThatNeedIt) {
  // Without one of these three blocks the stage still succeeds and passes the same 14 progress
  // points as a full run. The codes therefore don't prove that a step did its work, and for the
  // processor PCIe block the link registers are checked as well.
  struct Case {
    const EFI_GUID* block;
    std::vector<std::string> notCalled;
  } cases[] = {
      {&kGraphicsConfigBlockGuid, {}},
      {&kProcessorPcieConfigBlockGuid, {}},
      {&kProcessorMailboxConfigBlockGuid, {}},
  };
  for (const auto& c : cases) {
    board = sim::DefaultBoard();
    board.policy.Remove(*c.block);
    Run();
    const std::string which = sim::GuidName(*c.block);
    EXPECT_EQ(status, EFI_SUCCESS) << which;
    EXPECT_EQ(Codes().size(), 14u) << which << ": every progress point is still passed";
    for (const auto& stage : c.notCalled) EXPECT_FALSE(Called(stage)) << which << " " << stage;
    if (c.block == &kProcessorPcieConfigBlockGuid) {
      EXPECT_EQ(bridge().LinkBlock().Retrains(), 0u) << "the link is left as it is";
      EXPECT_EQ(bridge().LinkBlock().Peek(0x14, 4), 0u) << "no virtual channel is set up";
    }
    const auto codes = Codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0x0A42), codes.end()) << which << ": the PCI walk ran";
    EXPECT_NE(FindHob(kHostBridgeDataHobGuid), nullptr) << which;
  }
}

TEST_F(HostBridgeStage, AHobThePeiCoreCannotMakeIsLeftOut) {
  const EFI_GUID* guids[] = {&kHostBridgeStatusHobGuid, &kSavedRootPortDataHobGuid,
                             &kHostBridgeDataHobGuid};  // in the order they are made
  for (int failing = 1; failing <= 3; ++failing) {
    Prepare();
    // Fails the creation with this number, counted from 1. It has to be armed after Prepare, which
    // makes a new core.
    harness->core().FailCreateHob(failing);
    EXPECT_EQ(HostBridgeEarlyInit(), EFI_SUCCESS) << failing;
    for (int i = 0; i < 3; ++i) {
      // The other two must still be made, so one failure neither stops the stage nor affects the
      // rest.
      EXPECT_EQ(FindHob(*guids[i]) != nullptr, i + 1 != failing) << failing << " " << i;
    }
    EXPECT_EQ(Codes().back(), 0x0A7F);
  }
}

TEST_F(HostBridgeStage, SkippingThePciWalkLeavesTheLegacyRomFlagAtZero) {
  // Bit 0 of the flags byte skips the PCI walk, so 0x0A42 and 0x0A44 are missing from the codes.
  Misc().Set8(kHostBridgeMiscFlagsOffset, 0x01);
  Run();
  EXPECT_EQ(CodesBetween(0x0A40, 0x0A50), std::vector<uint16_t>{});
  const auto* hob = reinterpret_cast<const HostBridgeStatusHob*>(FindHob(kHostBridgeStatusHobGuid));
  ASSERT_NE(hob, nullptr);
  // With no walk to fill it in, the field keeps the 0 it got when the HOB was cleared.
  EXPECT_EQ(hob->DisplayRomLegacyOnly, 0);
}

}  // namespace
