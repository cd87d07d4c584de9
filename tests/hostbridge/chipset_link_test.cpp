// The processor-to-chipset link on the simulated link block and hub end: speed
// choice, retraining, equalization, lane presets, virtual channels and the PHY recipe.
#include "hostbridge/chipset_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host_bridge_policy.h"
#include "platform/platform.h"
#include "sim/harness.h"

namespace {

using sim::AccessKind;

// Build programs this base into the bridge's link register at +0x68. The functions that take a
// base get the same value, or they would write outside the window the bridge decodes.
constexpr uint32_t kLink = 0xFED18000;
constexpr uint8_t kHubPort = 0xEF;

// Each test shapes the board, calls Build, fills the policy buffer and calls a function under
// test, then reads the registers at both ends of the link. The policy is a plain zeroed buffer
// passed by pointer, so flags a test doesn't set read as limit 0, phase 0 and mode 0.
class ChipsetLink : public ::testing::Test {
 protected:
  // The upper half of the base goes in first, so that the window opens only when the low half
  // brings the enable bit. Clearing the trace last keeps these writes out of later counts. A
  // second Build gives a fresh machine from the current board but keeps the policy buffer, so a
  // loop has to set its policy fields again.
  void Build() {
    harness = std::make_unique<sim::Harness>(board);
    harness->Prepare();
    PciWrite32(0, 0, 0, 0x6C, 0);
    PciWrite32(0, 0, 0, 0x68, kLink | 1);
    machine().ClearTrace();
  }
  sim::Machine& machine() { return harness->machine(); }
  sim::ChipsetLinkBlock& link() { return harness->platform().hostBridge->LinkBlock(); }
  sim::PrivateRegWindow& hub() { return *harness->platform().privateRegs; }
  ConfigBlockHeader* Policy() { return reinterpret_cast<ConfigBlockHeader*>(policy.data()); }
  uint32_t Flags() { return ConfigBlockRead32(Policy(), kProcessorPcieLinkFlags); }
  void SetFlags(uint32_t flags) { ConfigBlockWrite32(Policy(), kProcessorPcieLinkFlags, flags); }
  void SetBytes(uint32_t offset, std::vector<uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) policy[offset + i] = bytes[i];
  }
  std::vector<uint8_t> Bytes(uint32_t offset, size_t n) {
    return std::vector<uint8_t>(policy.begin() + offset, policy.begin() + offset + n);
  }
  uint64_t Elapsed(uint64_t since) { return machine().Clock().NowPs() - since; }

  sim::Board board = sim::DefaultBoard();
  std::unique_ptr<sim::Harness> harness;
  std::vector<uint8_t> policy = std::vector<uint8_t>(0x80, 0);
};

TEST_F(ChipsetLink, SpeedFollowsTheHubTheFusesAndThePolicyLimit) {
  // A limit of 0 sets no cap; otherwise the lowest of hub, fuse and policy wins. The report is one
  // bit per speed, 1 << (27 + speed): speed 3 gives 0x40000000 and speed 1 gives 0x10000000.
  struct Case {
    uint8_t hubSupported;
    bool speed1Fuse, speed2Fuse;
    uint32_t limit;
    unsigned speed;
    uint32_t report;
  } cases[] = {
      {3, false, false, 0, 3, 0x40000000}, {3, false, false, 2, 2, 0x20000000},
      {1, false, false, 0, 1, 0x10000000}, {3, true, false, 0, 1, 0x10000000},
      {3, false, true, 0, 2, 0x20000000},  {2, false, false, 0, 2, 0x20000000},
      {3, false, false, 1, 1, 0x10000000},
  };
  for (const Case& c : cases) {
    // Fuse bits are ORed in below, so without a new board the speed-1 fuse of the fourth case
    // would also hold the fifth at 1 instead of 2.
    board = sim::DefaultBoard();
    board.hostBridgeModel.link.hubSupportedSpeed = c.hubSupported;
    if (c.speed1Fuse) board.hostBridgeCapabilities.wordA |= 1u << 22;
    if (c.speed2Fuse) board.hostBridgeCapabilities.wordB |= 1u << 15;
    // Training replaces the top six bits and keeps the other 26: 0x0ABCDEF1 leaves 0x02BCDEF1, so
    // speed 3 ends as 0x42BCDEF1.
    board.hostBridgeModel.linkPresets[0xC28] = 0x0ABCDEF1;
    Build();
    SetFlags(c.limit << 2);
    ChipsetLinkTrainSpeed(Policy(), kLink);
    const std::string which = std::to_string(c.hubSupported) + "/" + std::to_string(c.speed1Fuse) +
                              "/" + std::to_string(c.speed2Fuse) + "/" + std::to_string(c.limit);
    EXPECT_EQ(link().Peek(0x8A, 2) & 0xF, c.speed) << which;
    EXPECT_EQ(hub().Peek(kHubPort, 0x21AA, 2) & 0xF, c.speed) << which;
    EXPECT_EQ(link().Peek(0x98, 2) & 0xF, c.speed > 1 ? c.speed : 0u) << which;
    if (c.speed == 1) {
      EXPECT_FALSE(hub().Holds(kHubPort, 0x21B0)) << which << ": the hub's target is left alone";
    } else {
      EXPECT_EQ(hub().Peek(kHubPort, 0x21B0, 4) & 0xF, c.speed) << which;
    }
    EXPECT_EQ(link().Peek(0xC28, 4), c.report | 0x02BCDEF1) << which;
    EXPECT_EQ(link().Retrains(), 1u) << which;
  }
}

TEST_F(ChipsetLink, AFirstRetrainThatLandsLowIsRetrainedOnce) {
  board.hostBridgeModel.link.firstRetrainLandsLow = true;
  Build();
  ChipsetLinkTrainSpeed(Policy(), kLink);
  EXPECT_EQ(link().Retrains(), 2u);
  EXPECT_EQ(link().Peek(0x8A, 2) & 0xF, 3u);
  EXPECT_EQ(link().Peek(0xC28, 4) & 0xFC000000u, 0x40000000u);
}

TEST_F(ChipsetLink, ALinkThatNeverFinishesTrainingDoesNotHangTheBoot) {
  board.hostBridgeModel.link.trainingReads = sim::ChipsetLinkSettings::kForever;
  Build();
  const uint64_t start = machine().Clock().NowPs();
  EXPECT_EQ(ChipsetLinkRetrain(kLink), kFalse);
  EXPECT_GE(Elapsed(start), 20'000'000'000ull);
  EXPECT_LT(Elapsed(start), 25'000'000'000ull);
  machine().ClearTrace();
  ChipsetLinkTrainSpeed(Policy(), kLink);
  EXPECT_NE(link().Peek(0xC28, 4) & 0xFC000000u, 0u) << "training went on to the report";
}

TEST_F(ChipsetLink, TheModeIsNormalizedAndWrittenBack) {
  // Mode sits in bits 6-8 and phase in the bits from 4. With phase 0, modes 0 and 1 become 4; with
  // phase 1, mode 0 stays. Mode 2 becomes 3 with either. For phase 0 and mode 2 the flags go from
  // 0x83 to 0xC3, the low 0x3 showing that neighbouring fields survive.
  struct Case {
    uint32_t phase, mode, expected;
  } cases[] = {{0, 0, 4}, {0, 1, 4}, {0, 2, 3}, {1, 2, 3}, {1, 0, 0}, {2, 5, 5}, {0, 3, 3}};
  for (const Case& c : cases) {
    Build();
    SetFlags((c.phase << 4) | (c.mode << 6) | 0x3);
    ChipsetLinkTrainSpeed(Policy(), kLink);
    EXPECT_EQ((Flags() >> 6) & 7, c.expected) << c.phase << "/" << c.mode;
    EXPECT_EQ(Flags() & ~0x1C0u, (c.phase << 4) | 0x3) << "other fields kept";
  }
}

TEST_F(ChipsetLink, PresetsAreClampedInThePolicyAndPackedTwoLanesPerRegister) {
  Build();
  SetBytes(kProcessorPcieLinkPresetSet1, {1, 2, 10, 3});
  SetBytes(kProcessorPcieLinkPresetSet2, {5, 11, 6, 7});
  SetBytes(kProcessorPcieLinkRxHints, {0, 7, 3, 6});
  uint8_t* p = policy.data();
  ChipsetLinkPackLanePresets(p + 0x28, p + 0x2C, kLink, p + 0x30);
  EXPECT_EQ(Bytes(0x28, 4), (std::vector<uint8_t>{1, 2, 4, 3}));
  EXPECT_EQ(Bytes(0x2C, 4), (std::vector<uint8_t>{5, 7, 6, 7}));
  EXPECT_EQ(Bytes(0x30, 4), (std::vector<uint8_t>{0, 2, 3, 6}));
  // Each lane takes 16 bits: first set in bits 0-3, second set in bits 8-11, hint in bits 12-14.
  // Lane 0 (1, 5, 0) gives 0x0501 and lane 1 (2, 7, 2) gives 0x2702 in the upper half.
  EXPECT_EQ(link().Peek(0xDA0, 4), 0x27020501u);
  EXPECT_EQ(link().Peek(0xDA4, 4), 0x67033604u);

  // Starting from all ones shows which bits the packing keeps: bits 4-7 and 15 of each half, so
  // 0x0501 turns into 0x85F1.
  link().Poke(0xDA0, 4, 0xFFFFFFFF);
  ChipsetLinkPackLanePresets(p + 0x28, p + 0x2C, kLink, p + 0x30);
  EXPECT_EQ(link().Peek(0xDA0, 4), 0xA7F285F1u);
}

TEST_F(ChipsetLink, PresetsBecomeCoefficientsOfTheFullSwing) {
  // In each case the three coefficients add up to the full swing, for example 5 + 33 + 10 = 48.
  // Preset 10 gives the same result as preset 7.
  struct Case {
    uint8_t preset, fullSwing, pre, main, post;
  } cases[] = {
      {9, 48, 8, 40, 0},  {7, 48, 5, 33, 10}, {10, 48, 5, 33, 10}, {0, 48, 0, 36, 12},
      {4, 48, 0, 48, 0},  {8, 48, 6, 36, 6},  {1, 48, 0, 40, 8},   {6, 63, 8, 55, 0},
  };
  for (const Case& c : cases) {
    UINT8 pre = 99, main = 99, post = 99;
    LinkConvertPresetToCoefficients(c.preset, c.fullSwing, &pre, &main, &post);
    EXPECT_EQ((std::vector<int>{pre, main, post}), (std::vector<int>{c.pre, c.main, c.post}))
        << int(c.preset) << " at " << int(c.fullSwing);
  }
}

// Trains with equalization turned on. The presets 9, 7, 4 and 0 of the second set give four
// different coefficient triples, so a mix-up of lanes shows in the result.
class Equalization : public ChipsetLink {
 protected:
  void Train() {
    SetFlags((1u << 4) | (3u << 6));  // phase 1, mode 3: equalize at speed 3
    SetBytes(kProcessorPcieLinkPresetSet2, {9, 7, 4, 0});
    start = machine().Clock().NowPs();
    ChipsetLinkTrainSpeed(Policy(), kLink);
  }
  using C = sim::ChipsetLinkBlock::Coefficients;
  uint64_t start = 0;
};

TEST_F(Equalization, LoadsEachLanesCoefficientsAndWaitsForTheLinkToSettle) {
  Build();
  Train();
  EXPECT_EQ(link().EqualizationRetrains(), 1u);
  const std::array<C, 4> expected = {C{8, 40, 0}, C{5, 33, 10}, C{0, 48, 0}, C{0, 36, 12}};
  EXPECT_EQ(link().LaneCoefficients(), expected);
  EXPECT_EQ(link().Peek(0x384, 4), 0u) << "the coefficient port is left idle";
  // Equalization completes after 2 ms and settles 3 ms later: the wait ends there.
  EXPECT_GE(Elapsed(start), 5'000'000'000ull);
  EXPECT_LT(Elapsed(start), 8'000'000'000ull);
  // Bit 15 of +0xDD8 is cleared for the retrain and stays clear with a phase setting.
  EXPECT_EQ(link().Peek(0xDD8, 4) & (1u << 15), 0u);
  EXPECT_NE(link().Peek(0xDD8, 4) & (1u << 1), 0u);
}

TEST_F(Equalization, ReversedLanesTakeTheOppositeLanesPreset) {
  // Bit 20 of +0xD0C reports reversed lanes. Lane 0 then takes the preset of lane 3, and so on,
  // which mirrors the expected list of the test above.
  board.hostBridgeModel.linkPresets[0xD0C] = 1u << 20;
  Build();
  Train();
  const std::array<C, 4> expected = {C{0, 36, 12}, C{0, 48, 0}, C{5, 33, 10}, C{8, 40, 0}};
  EXPECT_EQ(link().LaneCoefficients(), expected);
}

TEST_F(Equalization, ALinkThatNeverSettlesIsGivenUpAfter100Ms) {
  board.hostBridgeModel.link.equalizationSettles = false;
  Build();
  Train();
  EXPECT_GE(Elapsed(start), 100'000'000'000ull);
  EXPECT_LT(Elapsed(start), 110'000'000'000ull);
}

TEST_F(Equalization, TheDefaultModeDoesNoEqualizationRetrain) {
  Build();
  ChipsetLinkTrainSpeed(Policy(), kLink);  // mode 0 with phase 0 becomes 4
  EXPECT_EQ(link().EqualizationRetrains(), 0u);
  // Mode 4 sets bit 14; the default phase keeps bit 15.
  EXPECT_EQ(link().Peek(0xDD8, 4) & 0xC000u, 0xC000u);
}

TEST_F(ChipsetLink, VirtualChannelsMapTrafficClassesOnBothEnds) {
  Build();
  SetFlags(0x3);
  EXPECT_EQ(ChipsetLinkSetupVirtualChannels(Policy()), EFI_SUCCESS);
  // Bit 31 enables a channel, bits 24-26 hold its ID and the low byte is a mask of traffic
  // classes: 0x87000080 is ID 7 carrying class 7. The hub's offsets are these plus 0x2000 for the
  // first two channels, but the third is at 0x2040, not 0x2038.
  EXPECT_EQ(link().Peek(0x14, 4), 0x80000001u);
  EXPECT_EQ(link().Peek(0x20, 4), 0x81000002u);
  EXPECT_EQ(link().Peek(0x38, 4), 0x87000080u);
  EXPECT_EQ(hub().Peek(kHubPort, 0x2014, 4), 0x80000001u);
  EXPECT_EQ(hub().Peek(kHubPort, 0x2020, 4), 0x81000002u);
  EXPECT_EQ(hub().Peek(kHubPort, 0x2040, 4), 0x87000080u);
  EXPECT_EQ(link().Peek(0xA78, 1) & 2, 0u) << "the processor has links";
}

TEST_F(ChipsetLink, ADisabledChannelsTrafficGoesToChannel0) {
  board.hostBridgeModel.linkPresets[0x20] = 0x12345678;
  Build();
  // Bit 0 enables channel 1. With it clear, traffic class 1 joins class 0 on channel 0, so the map
  // becomes 0x01 | 0x02 = 0x03 on both ends.
  SetFlags(0x2);
  ChipsetLinkSetupVirtualChannels(Policy());
  EXPECT_EQ(link().Peek(0x14, 4), 0x80000003u);
  EXPECT_EQ(link().Peek(0x20, 4), 0x12345678u) << "channel 1 is not written";
  EXPECT_FALSE(hub().Holds(kHubPort, 0x2020));
  EXPECT_EQ(hub().Peek(kHubPort, 0x2014, 4), 0x80000003u);
}

TEST_F(ChipsetLink, ChannelNegotiationThatNeverEndsIsBounded) {
  board.hostBridgeModel.link.vcPendingReads = sim::ChipsetLinkSettings::kForever;
  Build();
  SetFlags(0x3);
  const uint64_t start = machine().Clock().NowPs();
  // Negotiation that stays pending still returns success: the set-up gives up on a channel after
  // its wait and moves on.
  EXPECT_EQ(ChipsetLinkSetupVirtualChannels(Policy()), EFI_SUCCESS);
  // Six waits (three channels, both ends) of 20 ms each at most.
  EXPECT_LT(Elapsed(start), 6 * 21'000'000'000ull);
}

TEST_F(ChipsetLink, AChannelIndexAbove2IsRefused) {
  Build();
  // Index 3 stands in the middle entry, after a valid one. Zero writes therefore means that the
  // whole table is checked before the first register is touched.
  ChipsetLinkVcTable table = {{{0, 0}, {3, 1}, {2, 7}}, {{1, 0}, {1, 1}, {1, 7}}};
  EXPECT_EQ(ChipsetLinkProgramProcessorVcs(&table, kLink), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ChipsetLinkProgramHubVcs(&table), EFI_INVALID_PARAMETER);
  EXPECT_EQ(machine().Count([](const sim::AccessRecord& r) { return r.kind == AccessKind::MmioWrite; }),
            0u);
}

TEST_F(ChipsetLink, AHubOfTheSecondSeriesKeepsItsTargetSpeed) {
  board.hubBridge = sim::HubBridgeIdentity(sim::HubClass::Series2);
  Build();
  ChipsetLinkTrainSpeed(Policy(), kLink);
  EXPECT_FALSE(hub().Holds(kHubPort, 0x21B0));
  EXPECT_FALSE(hub().Holds(kHubPort, 0x2338));
  EXPECT_EQ(link().Peek(0x8A, 2) & 0xF, 3u);
}

TEST_F(ChipsetLink, SpeedThreeSettingsOnTheHub) {
  Build();
  // All ones make the cleared bits visible: 0xF7FFFF0F has lost bits 4-7 and 27. The preset comes
  // after Build because it goes into the live hub window.
  hub().Preset(kHubPort, 0x21BC, 4, 0xFFFFFFFF);
  ChipsetLinkTrainSpeed(Policy(), kLink);
  EXPECT_EQ(hub().Peek(kHubPort, 0x21BC, 4), 0xF7FFFF0Fu);
  EXPECT_EQ(hub().Peek(kHubPort, 0x21C0, 4), 0x07000700u);
  EXPECT_EQ(hub().Peek(kHubPort, 0x2450, 4), 1u << 16);
  EXPECT_EQ(hub().Peek(kHubPort, 0x2338, 4), 1u << 9);
}

TEST_F(ChipsetLink, FourLaneRecipeWritesThePhyMessagesOnClass1) {
  board.hostBridgeModel.linkPresets[0x930] = 0x3C0;  // bundle 1's value bits
  Build();
  // Values go into the four bits 6-9, so 16 can't be stored and means that the bundle's bits are
  // left alone. Bundle 0 gets 5 << 6 at +0x910.
  const UINT8 values[2] = {5, 16};
  LinkProgramPhyRecipe(kLink, values, 2, 0, 1);
  const std::vector<uint64_t> expected = {0x00000A0002010000, 0x00000A2002010000,
                                          0x00000A1001805576, 0x00000A3001805576,
                                          0x00000A0400040002, 0x00000A2400040002};
  EXPECT_EQ(link().PhyMessages(), expected);
  EXPECT_EQ((link().Peek(0x910, 4) >> 6) & 0xF, 5u);
  EXPECT_EQ((link().Peek(0x930, 4) >> 6) & 0xF, 0xFu) << "bundle 1 keeps its bits at 16";
  // Rows from zero: bundle 0's first register, a lane register of the last lane and
  // the once-only rows.
  EXPECT_EQ(link().Peek(0x904, 4), 0x060A0C00u);
  EXPECT_EQ(link().Peek(0xA30, 4), 0xAu);
  EXPECT_EQ(link().Peek(0xC04, 4), 0x20010000u);
  EXPECT_EQ(link().Peek(0xDD8, 4) & 3, 3u);
  EXPECT_EQ(link().Peek(0x384, 4) & 0x1C0000u, 0u);
}

TEST_F(ChipsetLink, NoPhyMessagesOnClass0) {
  board.processor.signature = 0x0C0D0E10;
  board.hostBridge.deviceId = 0x0C10;
  Build();
  const UINT8 values[2] = {5, 5};
  LinkProgramPhyRecipe(kLink, values, 2, 0, 1);
  EXPECT_TRUE(link().PhyMessages().empty());
  EXPECT_EQ((link().Peek(0x930, 4) >> 6) & 0xF, 5u);
}

TEST_F(ChipsetLink, InitProgramsTheRecipeTimingAndTargetBitThenTrains) {
  board.hostBridgeModel.linkPresets[0x22C] = 0xABCD1234;
  Build();
  policy[kProcessorPcieLinkTargetBit6] = 1;
  policy[kProcessorPcieLinkRecipe] = 9;
  EXPECT_EQ(ChipsetLinkInit(Policy()), EFI_SUCCESS);
  EXPECT_EQ(link().Peek(0x22C, 4), 0xABCD2020u);
  // Bit 6 comes from the policy byte and the low nibble, 3, from the speed choice, so neither
  // write may wipe out the other.
  EXPECT_EQ(link().Peek(0x98, 2), 0x43u);
  EXPECT_EQ((link().Peek(0x910, 4) >> 6) & 0xF, 9u);
  EXPECT_EQ(link().Retrains(), 1u);
}

}  // namespace
