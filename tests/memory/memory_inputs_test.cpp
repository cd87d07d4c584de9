// Memory inputs: what LoadMemoryInputs takes from the policy blocks, the SPD
// EEPROMs behind the platform's reader and the soldered-down images, and the
// processor classification of IdentifyProcessor.
#include "memory/core/memory_inputs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "memory/core/spd_decode.h"
#include "memory_input_blocks.h"
#include "platform/platform.h"
#include "sim/spd_builder.h"
#include "tests/memory/bound_context.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::BoundContext;
using memtest::Val;

// The processor lines the firmware lists, ascending (class A: the first and third).
constexpr UINT32 kS1 = 0x0C0D0E10, kS2 = 0x0C0D0E20, kS3 = 0x0C0D0E30, kS4 = 0x0C0D0E40;
// A signature that matches none of the listed lines. IdentifyProcessor is expected to return 1 for
// it with family 2 and zeroed identity fields, and the loader then treats it like a class B part.
constexpr UINT32 kUnlisted = 0x000A0650;

// Large enough for the highest field these tests set: the 16-bit timing at 0xFE ends exactly at
// 0x100. The loader's reported copy size of 256 is checked against the same length.
constexpr size_t kMemoryConfigBlockBytes = 0x100;
constexpr size_t kHostBridgeBlockBytes = 0x80;
// Both users of this size place a 32-bit field at 0x1C, which ends at 0x20 and so fits. The
// short-block cases then shrink the declared length, not this allocation.
constexpr size_t kSmallBlockBytes = 0x30;

// The board arrives by value, so a change touches this copy only and each test starts from a fresh
// one. Policy edits have to be made here, before the context is built from the board.
sim::Board BoardWith(std::function<void(sim::Board&)> change,
                     sim::Board board = sim::DefaultBoard()) {
  change(board);
  return board;
}

sim::PolicyBlock& MemoryConfig(sim::Board& b) {
  return b.policy.Block(kMemoryConfigBlockGuid, kMemoryConfigBlockBytes);
}
sim::PolicyBlock& HostBridge(sim::Board& b) {
  return b.policy.Block(kHostBridgeMiscConfigBlockGuid, kHostBridgeBlockBytes);
}
sim::PolicyBlock& Graphics(sim::Board& b) {
  return b.policy.Block(kGraphicsConfigBlockGuid);
}

// Loads the inputs of the bound context's board, as the run does after it has
// identified the processor.
struct Loaded : BoundContext {
  // Construction stops short of loading, so a test can plant stale values or edit blocks before it
  // calls Load. The default signature is a class B line; tests that need class A pass their own.
  explicit Loaded(sim::Board board = sim::DefaultBoard(), UINT32 signature = kS2,
                  UINT32 stepping = 1)
      : BoundContext(std::move(board)) {
    graphics = memtest::FindBlock(harness.policyBytes(), kGraphicsConfigBlockGuid);
    // Has to come before any Load, because the loader picks the I/O supply, pass mode and step
    // switch from the processor identity recorded here.
    IdentifyProcessor(get(), signature, stepping);
  }
  // Returns the boot path the loader settled on, which differs from the argument when that is out
  // of range. It may be called again on the same context, and the reload tests rely on that.
  UINT32 Load(UINT32 path = FullBoot, EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION) {
    return LoadMemoryInputs(bootMode, path, get(), hostBridge, graphics, memoryConfig,
                            callbackBlock, Policy());
  }
  const ConfigBlockContainerHeader* Policy() {
    return reinterpret_cast<const ConfigBlockContainerHeader*>(harness.policyBytes().data());
  }
  MemoryInputs& in() { return ctx->Inputs; }
  DimmInputRecord& Dimm(unsigned ch, unsigned d) { return in().Controller.Channels[ch].Dimms[d]; }
  ChannelInputRecord& Channel(unsigned ch) { return in().Controller.Channels[ch]; }
  // Tells a slot that was never filled, or was refused, from one that holds module data. One
  // nonzero byte anywhere in the image is enough to fail it.
  bool ImageIsZero(unsigned ch, unsigned d) {
    const UINT8* image = Dimm(ch, d).SpdImage;
    for (UINT32 i = 0; i < kSpdImageBytes; ++i) {
      if (image[i] != 0) return false;
    }
    return true;
  }
  bool NoOverrides(unsigned ch, unsigned d) {
    // The copy lets the loop run over an ordinary local array instead of the record's own storage.
    // All kTimingOverrideCount entries are checked, so a single leftover timing is caught.
    UINT16 overrides[kTimingOverrideCount];
    std::memcpy(overrides, Dimm(ch, d).TimingOverrides, sizeof(overrides));
    for (UINT16 v : overrides) {
      if (v != 0) return false;
    }
    return true;
  }
  // Copies the full kSpdImageBytes, so comparing the result with another vector checks length as
  // well as content. A shorter source would compare unequal even if its bytes agreed.
  std::vector<uint8_t> Image(unsigned ch, unsigned d) {
    const UINT8* image = Dimm(ch, d).SpdImage;
    return std::vector<uint8_t>(image, image + kSpdImageBytes);
  }
  ConfigBlockHeader* graphics = nullptr;
};

// ---- processor identity ----

struct IdentityCase {
  // The first two values are the arguments, the other four the expected return value and recorded
  // fields.
  UINT32 signature, stepping, result, family, steppingCode, processorId;
};

TEST(IdentifyProcessor, FamilyAndSteppingCodeByListedSignature) {
  const IdentityCase cases[] = {
      {kS1, 0, 0, 0, 3, kS1},   {kS1, 1, 0, 0, 1, kS1},   {kS1, 2, 0, 0, 2, kS1},
      {kS1, 3, 0, 0, 3, kS1},   {kS1, 8, 0, 1, 8, kS1},   {kS1, 9, 0, 1, 12, kS1},
      {kS2, 3, 0, 0, 3, kS2},   {kS2, 0, 0, 0, 0, kS2},   {kS2, 5, 0, 1, 13, kS2},
      {kS2, 8, 0, 1, 8, kS2},   {kS3, 10, 0, 1, 10, kS3}, {kS3, 4, 0, 1, 12, kS3},
      {kS3, 11, 0, 1, 11, kS3}, {kS4, 12, 0, 1, 12, kS4}, {kS4, 13, 0, 1, 13, kS4},
      {kS4, 9, 0, 1, 9, kS4},   {kS4, 0, 0, 1, 13, kS4},  {kUnlisted, 3, 1, 2, 0, 0},
  };
  BoundContext b;
  for (const IdentityCase& c : cases) {
    // Junk is planted before each row because one context serves them all. A field the call failed
    // to write would otherwise keep the previous row's value and might pass, above all in the
    // unlisted row, which expects zeros.
    b->Inputs.ProcessorId = 0xDEAD;
    b->Inputs.SteppingCode = 0xBEEF;
    EXPECT_EQ(IdentifyProcessor(b.get(), c.signature, c.stepping), c.result)
        << std::hex << c.signature << " stepping " << std::dec << c.stepping;
    EXPECT_EQ(Val(b->Inputs.FamilyIndex), c.family) << std::hex << c.signature << " " << c.stepping;
    EXPECT_EQ(Val(b->Inputs.SteppingCode), c.steppingCode)
        << std::hex << c.signature << " " << c.stepping;
    EXPECT_EQ(Val(b->Inputs.ProcessorId), c.processorId);
  }
}

// Class decides the I/O supply, the pass mode and a step switch, all before the
// class fields themselves are written: a first load of a class B part must already
// enable the class B switch.
TEST(MemoryInputs, ProcessorClassSettlesSupplyPassModeAndStepSwitchOnTheFirstLoad) {
  const uint32_t linkBase = 0xFED18000;
  struct Case {
    UINT32 signature;
    uint32_t supplyStatus;
    UINT8 classA;
    UINT16 supplyMv;
    UINT8 passMode;
    UINT32 bit13;
  };
  // Class A gets 850 mV only while the top two bits of the status are clear: 0x3FFFFFFF still
  // gives 850, while 0x40000000 and 0x80000000 each give 950. Class B rows expect 950 whatever the
  // status.
  const Case cases[] = {
      {kS1, 0x00000000, 1, 850, TwoPasses, 0},
      {kS3, 0x3FFFFFFF, 1, 850, TwoPasses, 0},
      {kS1, 0x40000000, 1, 950, TwoPasses, 0},
      {kS3, 0x80000000, 1, 950, TwoPasses, 0},
      {kS2, 0x00000000, 0, 950, SinglePass, 1u << 13},
      {kS4, 0x00000000, 0, 950, SinglePass, 1u << 13},
      {kUnlisted, 0, 0, 950, SinglePass, 1u << 13},
  };
  for (const Case& c : cases) {
    Loaded b(BoardWith([](sim::Board& board) {
               // The policy asks for two passes and sets bits 31, 13 and 0. Class B must therefore
               // drop the pass mode to single, and class A must clear a bit 13 that was already
               // set: 0x80002001 becomes 0x1 for class A and 0x2001 for class B.
               MemoryConfig(board).Set8(0xC5, TwoPasses).Set32(0x3C, 0x80002001);
             }),
             c.signature);
    // Opens the register window at linkBase, with bit 0 as its enable, so that the status write
    // that follows and the loader's own read reach the simulated register.
    PciWrite32(0, 0, 0, 0x68, linkBase | 1);
    MmioWrite32(linkBase + 0xB38, c.supplyStatus);
    // Drops the accesses made by construction and setup, so the count below covers Load alone.
    b.machine().ClearTrace();
    b.Load();
    SCOPED_TRACE(testing::Message() << std::hex << c.signature << " " << c.supplyStatus);
    EXPECT_EQ(Val(b.in().ProcessorClassA), c.classA);
    EXPECT_EQ(Val(b.in().ProcessorClassB), c.classA ? 0u : 1u);
    EXPECT_EQ(Val(b.in().IoSupplyMv), c.supplyMv);
    EXPECT_EQ(Val(b.in().Config.PassMode), c.passMode);
    EXPECT_EQ(Val(b.in().Config.StepEnables), 0x00000001u | c.bit13) << "bit 31 always cleared";
    // Only class A looks at the supply strap.
    const size_t strapReads = b.machine().Count([&](const sim::AccessRecord& r) {
      return r.kind == sim::AccessKind::MmioRead && r.address == linkBase + 0xB38;
    });
    EXPECT_EQ(strapReads, c.classA ? 1u : 0u);
  }
}

// ---- policy values ----

TEST(MemoryInputs, ReferenceClockIsRaisedOrTruncatedToWholeMegahertz) {
  // Below 90 MHz the value is replaced by 100 MHz; from there up the part below a whole megahertz
  // is cut off. So 89999999 becomes 100000000, yet 99999999 becomes 99000000 and is not rounded
  // up.
  const std::pair<UINT32, UINT32> cases[] = {
      {0, 100000000},       {50000000, 100000000},  {89999999, 100000000},  {90000000, 90000000},
      {99999999, 99000000}, {133333333, 133000000}, {100000000, 100000000},
  };
  for (auto [given, expected] : cases) {
    Loaded b(BoardWith([given](sim::Board& board) { MemoryConfig(board).Set32(0x48, given); }));
    b.Load();
    EXPECT_EQ(Val(b.in().Config.ReferenceClockHz), expected) << given;
  }
}

TEST(MemoryInputs, GraphicsStolenAndGttRequests) {
  // Codes up to 0xEF count in 32 MB units, so 0xEF is 239 * 32 = 7648. From 0xF0 the units are 4
  // MB starting at 4, so 0xFF is 16 * 4 = 64. The table takes both sides of that switch.
  const std::pair<UINT32, UINT32> stolen[] = {{0, 0},    {1, 32},   {0xEF, 7648},
                                              {0xF0, 4}, {0xF1, 8}, {0xFF, 64}};
  for (auto [code, mb] : stolen) {
    // Bits outside 5-12 belong to other settings.
    Loaded b(BoardWith([code](sim::Board& board) {
      // The mask sets every bit except 5-12, so a loader that forgot to mask the field would get a
      // wildly wrong size.
      Graphics(board).Set32(0x1C, code << 5 | 0xFFFFE01F).Set8(0x24, 0x23);
    }));
    b.Load();
    EXPECT_EQ(Val(b.in().GraphicsStolenRequestMb), mb) << code;
    EXPECT_EQ(Val(b.in().GttRequestMb), 8u) << "code 0x23 & 31 = 3";
  }
}

TEST(MemoryInputs, SmramSizeIsThePowerOfTwoBelowBothPartsInMegabytes) {
  struct Case {
    UINT32 visible, extra, sizeMb, extraMb;
  };
  // The two byte counts are added before rounding: 6 MB + 2 MB gives 8, and 5 MB alone rounds down
  // to 4. The extra part is also reported by itself in whole megabytes, so 0x80000, half a
  // megabyte, gives 0.
  const Case cases[] = {
      {6u << 20, 2u << 20, 8, 2},
      {5u << 20, 0, 4, 0},
      {0, 0, 0, 0},
      {0x7FFFF, 0x80000, 0, 0},              // just under 1 MB in all
      {0xC0000000, 0x80000000, 4096, 2048},  // 5 GB in all: no 32-bit wrap
  };
  for (const Case& c : cases) {
    Loaded b(BoardWith(
        [&](sim::Board& board) { HostBridge(board).Set32(0x38, c.visible).Set32(0x40, c.extra); }));
    b.Load();
    EXPECT_EQ(Val(b.in().SmramSizeMb), c.sizeMb) << std::hex << c.visible << " " << c.extra;
    EXPECT_EQ(Val(b.in().SmramExtraMb), c.extraMb);
  }
}

TEST(MemoryInputs, HostBridgeValuesFlagsAndFixedOptions) {
  // Nearly every field gets its own value, so one read from the wrong offset shows up as a
  // mismatch.
  Loaded b(BoardWith([](sim::Board& board) {
    HostBridge(board).Set32(0x34, 0xFED19000).Set8(0x44, 3).Set8(0x50, 2).Set16(0x54, 0x0A00);
    MemoryConfig(board)
        .Set32(0x40, 0x00000002)
        .Set32(0x44, 0x00000008)
        .Set16(0x4C, 2133)
        .Set8(0x50, 2);
    board.policy.Block(kMemoryCallbackConfigBlockGuid).Set32(0x118, 0x3);
    board.memoryCallbacks.platformBytes = {1, 2, 3, 4, 5, 6};
  }));
  b->Inputs.RegionRequestMb = 12;  // set by the run before the inputs are loaded
  b->Inputs.MgmtReservedMb = 32;
  EXPECT_EQ(b.Load(), static_cast<UINT32>(FullBoot));
  const MemoryInputs& in = b.in();
  EXPECT_EQ(Val(in.McMmioBase), b.harness.board().memoryController.windowBase);
  EXPECT_EQ(Val(in.PciExpressBase), 0xF0000000u);
  EXPECT_EQ(Val(in.TimerBase), 0xFED00000u);
  EXPECT_EQ(Val(in.SecondaryMmioBase), 0xFED19000u);
  EXPECT_EQ(Val(in.PlatformType), 3u);
  EXPECT_EQ(Val(in.MmioSizeMb), 0x0A00u);
  EXPECT_EQ(Val(in.MaxRateSetting), 2133u);
  EXPECT_EQ(Val(in.Config.FeatureFlags), 0x00080002u) << "bit 19: host-bridge byte 0x50 set";
  EXPECT_EQ(Val(in.Config.PolicyFlags), 0x0000000Cu) << "bit 2 set";
  EXPECT_EQ(Val(in.Config.CarveOutRequest), 0) << "only 1 means carve-outs wanted";
  EXPECT_EQ(Val(in.PlatformFlags) & 1u, 1u) << "scrub request bit 0";
  EXPECT_EQ(std::memcmp(in.PlatformBytes, "\1\2\3\4\5\6", 6), 0);
  EXPECT_EQ(Val(in.FixedOptionA), 1);
  EXPECT_EQ(Val(in.FixedOptionB), 1);
  EXPECT_EQ(Val(in.MemoryConfigBlockPtr), b.memoryConfig);
  EXPECT_EQ(Val(in.MemoryConfigCopySize), 256u);
  // Compares the 32 bytes from 0x1C up to 0x3C. It stops there because the step enables at 0x3C
  // are adjusted after the copy and need not equal the block.
  EXPECT_EQ(std::memcmp(&in.Config.PoolSizeCode, reinterpret_cast<UINT8*>(b.memoryConfig) + 0x1C,
                        0x3C - 0x1C),
            0)
      << "the copy holds the block's bytes";
  EXPECT_EQ(Val(in.RegionRequestMb), 12u) << "the run's values stay";
  EXPECT_EQ(Val(in.MgmtReservedMb), 32u);

  // Feature bit 19 follows the host bridge both ways; carve-out request 1 stays 1.
  Loaded c(BoardWith(
      [](sim::Board& board) { MemoryConfig(board).Set32(0x40, 0x00080000).Set8(0x50, 1); }));
  c.Load();
  // The memory block sets bit 19 itself, yet the result is 0: the loader overwrites that bit from
  // the host-bridge byte and does not merge the two.
  EXPECT_EQ(Val(c.in().Config.FeatureFlags), 0u);
  EXPECT_EQ(Val(c.in().Config.CarveOutRequest), 1);
  EXPECT_EQ(c.Load(7), static_cast<UINT32>(FullBoot)) << "a path outside 0-3 counts as full boot";
}

TEST(MemoryInputs, ElectricalSettingsAndLaneMapsComeFromTheCallbackBlock) {
  Loaded b(BoardWith([](sim::Board& board) {
    // Sixteen entries, eight per channel, with a different order in each half, so reading channel
    // 0's map for channel 1 would show.
    board.memoryCallbacks.byteLaneMaps = {7, 6, 5, 4, 3, 2, 1, 0, 1, 0, 3, 2, 5, 4, 7, 6};
    board.memoryCallbacks.laneGroupMaps.resize(24);
    // Each entry holds its own index, so an expected value names its source position: channel 1
    // starts at entry 12 and ends at 23.
    for (size_t i = 0; i < 24; ++i)
      board.memoryCallbacks.laneGroupMaps[i] = static_cast<uint8_t>(i);
  }));
  b.Load();
  const UINT16 refs[3] = {200, 120, 100};
  const UINT16 targets[5] = {60, 26, 20, 20, 25};
  EXPECT_EQ(std::memcmp(b.in().CompReferenceOhms, refs, sizeof(refs)), 0);
  EXPECT_EQ(std::memcmp(b.in().CompTargetOhms, targets, sizeof(targets)), 0);
  const UINT8 lanes1[8] = {1, 0, 3, 2, 5, 4, 7, 6};
  EXPECT_EQ(std::memcmp(b.Channel(1).ByteLaneMap, lanes1, 8), 0);
  EXPECT_EQ(b.Channel(0).ByteLaneMap[0], 7);
  EXPECT_EQ(b.Channel(0).LaneGroupMap[11], 11);
  EXPECT_EQ(b.Channel(1).LaneGroupMap[0], 12);
  EXPECT_EQ(b.Channel(1).LaneGroupMap[11], 23);
}

// ---- blocks the policy may lack ----

TEST(MemoryInputs, MissingOrShortSecurityAndMailboxBlocksCountAsZero) {
  {
    Loaded b;  // the default board's policy has neither block
    // Stale values go in first, so the zeros expected below prove that the loader clears these
    // fields when the blocks are absent instead of leaving them alone.
    b->Inputs.PlatformFlags = 0x2;
    b->Inputs.ReservedRangeMb = 99;
    b.Load();
    EXPECT_EQ(Val(b.in().ReservedRangeMb), 0u);
    EXPECT_EQ(Val(b.in().PlatformFlags), 0u);
  }
  {
    Loaded b(BoardWith([](sim::Board& board) {
      board.policy.Block(kProcessorSecurityConfigBlockGuid, kSmallBlockBytes)
          .Set32(0x1C, (64u << 20) + 0x80000);  // bytes; the part-MB rounds down
      // All eight low bits are set, but only bit 1 of the platform flags may result.
      board.policy.Block(kProcessorMailboxConfigBlockGuid, kSmallBlockBytes).Set32(0x1C, 0xFF);
    }));
    b.Load();
    EXPECT_EQ(Val(b.in().ReservedRangeMb), 64u);
    EXPECT_EQ(Val(b.in().PlatformFlags), 0x2u);
  }
  {
    // Blocks that end before the field: the field is not read past the block.
    Loaded b(BoardWith([](sim::Board& board) {
      sim::PolicyBlock& security =
          board.policy.Block(kProcessorSecurityConfigBlockGuid, kSmallBlockBytes)
              .Set32(0x1C, 64u << 20);
      // The field spans 0x1C to 0x1F, so a length of 0x1E cuts it in half. A partly present field
      // must count as missing, not be read for the bytes that remain.
      security.blockLengthOverride = 0x1E;
      sim::PolicyBlock& mailbox =
          board.policy.Block(kProcessorMailboxConfigBlockGuid, kSmallBlockBytes).Set32(0x1C, 1);
      mailbox.blockLengthOverride = sizeof(ConfigBlockHeader);
    }));
    b.Load();
    EXPECT_EQ(Val(b.in().ReservedRangeMb), 0u);
    EXPECT_EQ(Val(b.in().PlatformFlags) & 2u, 0u);
  }
  {
    Loaded b;
    // Calls the loader directly because Load would pass the harness's policy, and this case needs
    // a null one.
    EXPECT_EQ(LoadMemoryInputs(BOOT_WITH_FULL_CONFIGURATION, FullBoot, b.get(), b.hostBridge,
                               b.graphics, b.memoryConfig, b.callbackBlock, nullptr),
              static_cast<UINT32>(FullBoot))
        << "no policy to look in: both blocks missing";
    EXPECT_EQ(Val(b.in().ReservedRangeMb), 0u);
  }
}

// ---- channels, DIMMs and SPD ----

TEST(MemoryInputs, DefaultBoardReadsFourDimmsOverSmbus) {
  Loaded b;
  b.Load();
  const MemoryInputs& in = b.in();
  EXPECT_EQ(Val(in.Controller.EnabledChannelCount), 2);
  // An assertion that stops the test, since the loop below indexes the recorded reads and would
  // run past the end of a shorter list.
  ASSERT_EQ(b.ops().spdReads.size(), 4u);
  // Bit 7 marks a DIMM with an SMBus address, bit 4 upwards holds the channel and the low bits the
  // slot: channel 1 slot 1 is 0x80 + 0x10 + 1 = 0x91. Soldered-down memory has the same layout
  // without bit 7.
  const UINT8 ids[4] = {0x80, 0x81, 0x90, 0x91};
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned ch = i / 2, d = i % 2;
    EXPECT_EQ(Val(b.Channel(ch).State), static_cast<UINT32>(ChannelEnabled));
    EXPECT_EQ(Val(b.Channel(ch).DimmCount), 2u);
    DimmInputRecord& dimm = b.Dimm(ch, d);
    EXPECT_EQ(Val(dimm.State), static_cast<UINT32>(DimmEnabled));
    EXPECT_EQ(Val(dimm.DimmId), ids[i]);
    EXPECT_EQ(Val(dimm.SmbusAddress), 0xA0 + 2 * i);
    EXPECT_EQ(std::memcmp(dimm.SpdTag, "SPD", 3), 0);
    EXPECT_EQ(b.ops().spdReads[i].address, 0xA0u + 2 * i);
    EXPECT_EQ(b.ops().spdReads[i].bootPath, static_cast<uint32_t>(FullBoot));
    // Every byte the EEPROM holds lies in a listed range of its layout.
    EXPECT_EQ(b.Image(ch, d), b.harness.board().memoryCallbacks.spdImages.at(0xA0 + 2 * i));
  }
  // Bits 3-5 of this SPD byte hold the rank count minus one: 0x09 has 1 there, 0x01 has 0. The low
  // three bits are the same in both modules.
  EXPECT_EQ(b.Dimm(0, 0).SpdImage[12], 0x09) << "two ranks";
  EXPECT_EQ(b.Dimm(0, 1).SpdImage[12], 0x01) << "one rank";
}

// A module whose base-block CRC does not match what was read (a corrupted byte, or a
// read cut short) would decode as another module: it is refused as an empty slot,
// and the other slots go on.
TEST(MemoryInputs, AnSmbusDimmWhoseCrcDoesNotMatchIsRefusedAsAnEmptySlot) {
  Loaded b(BoardWith([](sim::Board& board) {
    auto& images = board.memoryCallbacks.spdImages;
    images.at(0xA2)[20] ^= 0x01;  // channel 0 DIMM 1: one bit of a timing byte
    images.at(0xA4).resize(64);   // channel 1 DIMM 0: the read ends after 64 bytes
  }));
  b.Load();
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned ch = i / 2, d = i % 2;
    // Slots count as channel * 2 + DIMM, so 1 is channel 0 DIMM 1 and 2 is channel 1 DIMM 0. Each
    // channel keeps one good module, which shows that a refusal does not spread to its neighbour.
    const bool refused = i == 1 || i == 2;
    EXPECT_EQ(Val(b.Dimm(ch, d).State), static_cast<UINT32>(refused ? DimmSpdCorrupt : DimmEnabled))
        << i;
    // A refused image must be wiped, not just flagged, so that no later step can decode the bad
    // bytes.
    EXPECT_EQ(b.ImageIsZero(ch, d), refused) << i;
  }
  // Runs the decoder on the loaded inputs to check that it accepts the corrupt state as an empty
  // slot and still succeeds, leaving one DIMM in channel 0 and both channels populated.
  ASSERT_EQ(ProcessSpdData(b.get()), StepSuccess);
  const auto status = [&](unsigned ch, unsigned d) {
    return Val(b->Outputs.Controller.Channels[ch].Dimms[d].Status);
  };
  EXPECT_EQ(status(0, 0), static_cast<UINT32>(StatusPresent));
  EXPECT_EQ(status(0, 1), static_cast<UINT32>(StatusNotPresent));
  EXPECT_EQ(status(1, 0), static_cast<UINT32>(StatusNotPresent));
  EXPECT_EQ(status(1, 1), static_cast<UINT32>(StatusPresent));
  EXPECT_EQ(b->Outputs.Controller.Channels[0].DimmCount, 1u);
  EXPECT_EQ(b->Outputs.Controller.PopulatedChannelCount, 2);
}

TEST(MemoryInputs, SolderedDownImagesAreTakenWithoutACrcCheck) {
  sim::Board board;
  ASSERT_TRUE(sim::FindBoard("lpddr3", board));
  // Bytes 126 and 127 of an SPD base block hold its CRC, so this flip guarantees a mismatch. The
  // DIMM must still be enabled, with the altered byte copied as it is.
  board.memoryCallbacks.memoryDownSpd[126] ^= 0xFF;  // channel 0's image
  Loaded b(board);
  b.Load();
  EXPECT_EQ(Val(b.Dimm(0, 0).State), static_cast<UINT32>(DimmEnabled));
  EXPECT_EQ(b.Image(0, 0), std::vector<uint8_t>(board.memoryCallbacks.memoryDownSpd.begin(),
                                                board.memoryCallbacks.memoryDownSpd.begin() + 512));
}

TEST(MemoryInputs, SmbusDimmsAreReadOnFullAndFastBootOnly) {
  for (UINT32 path : {static_cast<UINT32>(FullBoot), static_cast<UINT32>(WarmBoot),
                      static_cast<UINT32>(S3Resume), static_cast<UINT32>(FastBoot)}) {
    Loaded b;
    std::memset(b.Dimm(1, 1).SpdImage, 0x5A, kSpdImageBytes);  // a stale image is cleared
    EXPECT_EQ(b.Load(path), path);
    // Warm boot and S3 resume ask no EEPROM, and their images must end up zero even though one was
    // filled with 0x5A beforehand.
    const bool reads = path == FullBoot || path == FastBoot;
    EXPECT_EQ(b.ops().spdReads.size(), reads ? 4u : 0u) << path;
    EXPECT_EQ(b.ImageIsZero(1, 1), !reads) << path;
    if (reads) {
      EXPECT_EQ(b.ops().spdReads[0].bootPath, path);
    }
  }
}

TEST(MemoryInputs, OneDimmBoardLeavesEmptySocketsWithZeroImages) {
  sim::Board board;
  ASSERT_TRUE(sim::FindBoard("one-dimm", board));
  Loaded b(board);
  b.Load();
  EXPECT_EQ(b.Image(0, 0), b.harness.board().memoryCallbacks.spdImages.at(0xA0));
  // The empty sockets are asked too; nothing answers.
  ASSERT_EQ(b.ops().spdReads.size(), 4u);
  // Slot 0 holds the only module. The others still keep bit 7 in their ids, because it reflects
  // the configured address and not whether a module answered.
  for (unsigned i = 1; i < 4; ++i) {
    EXPECT_EQ(b.ops().spdReads[i].bytesDelivered, 0u);
    EXPECT_TRUE(b.ImageIsZero(i / 2, i % 2)) << i;
    EXPECT_EQ(Val(b.Dimm(i / 2, i % 2).DimmId) & 0x80, 0x80);
  }
  EXPECT_EQ(Val(b.in().Controller.EnabledChannelCount), 2) << "enables follow the policy alone";
}

TEST(MemoryInputs, SolderedDownImagesAreCopiedOnEveryPath) {
  sim::Board board;
  ASSERT_TRUE(sim::FindBoard("lpddr3", board));
  for (UINT32 path : {static_cast<UINT32>(FullBoot), static_cast<UINT32>(WarmBoot),
                      static_cast<UINT32>(S3Resume)}) {
    Loaded b(board);
    b.Load(path);
    EXPECT_TRUE(b.ops().spdReads.empty());
    const std::vector<uint8_t>& images = b.harness.board().memoryCallbacks.memoryDownSpd;
    for (unsigned ch = 0; ch < 2; ++ch) {
      // Each channel's data starts 1024 bytes after the previous one and its first 512 bytes form
      // DIMM 0's image, so channel 1 reads bytes 1024 to 1535.
      EXPECT_EQ(b.Image(ch, 0),
                std::vector<uint8_t>(images.begin() + 1024 * ch, images.begin() + 1024 * ch + 512))
          << "path " << path << " channel " << ch;
      // SPD byte 2 is the memory type, and 0x0F stands for LPDDR3.
      EXPECT_EQ(b.Dimm(ch, 0).SpdImage[2], 0x0F);
      EXPECT_EQ(Val(b.Dimm(ch, 0).DimmId), ch << 4) << "no SMBus address";
      EXPECT_TRUE(b.ImageIsZero(ch, 1));
      EXPECT_EQ(Val(b.Dimm(ch, 1).State), static_cast<UINT32>(DimmDisabled));
      EXPECT_EQ(Val(b.Channel(ch).DimmCount), 1u);
    }
  }
}

TEST(MemoryInputs, NullCallbackBlockDataPointersLeaveZerosAndDoNotFault) {
  sim::Board board;
  ASSERT_TRUE(sim::FindBoard("lpddr3", board));
  Loaded b(board);
  // The pointers are cleared after the context is built and before Load, so the block is otherwise
  // complete and only the data behind these four offsets is unavailable.
  for (UINT32 offset : {kMemoryCallbackSpdImagesPtrOffset, kMemoryCallbackLaneGroupMapsPtrOffset,
                        kMemoryCallbackByteLaneMapsPtrOffset, kMemoryCallbackElectricalPtrOffset}) {
    ConfigBlockWrite32(b.callbackBlock, offset, 0);
  }
  b.Load();
  EXPECT_TRUE(b.ImageIsZero(0, 0));
  EXPECT_TRUE(b.ImageIsZero(1, 0));
  EXPECT_EQ(Val(b.in().CompTargetOhms[0]), 0);
  EXPECT_EQ(Val(b.in().CompReferenceOhms[2]), 0);
  for (UINT8 v : b.Channel(1).LaneGroupMap) EXPECT_EQ(v, 0);
  for (UINT8 v : b.Channel(1).ByteLaneMap) EXPECT_EQ(v, 0);
}

TEST(MemoryInputs, DimmDisableSetsDimmAndChannelStates) {
  struct Case {
    UINT8 disable;
    UINT32 dimm0, dimm1, count, channel;
  };
  const Case cases[] = {
      {0, DimmEnabled, DimmEnabled, 2, ChannelEnabled},
      {1, DimmDisabled, DimmEnabled, 1, ChannelEnabled},
      {2, DimmEnabled, DimmDisabled, 1, ChannelEnabled},
      {3, DimmDisabled, DimmDisabled, 0, ChannelDisabled},
      {0x07, DimmDisabled, DimmDisabled, 0, ChannelDisabled},  // bits above 1 are ignored
      {0x04, DimmEnabled, DimmEnabled, 2, ChannelEnabled},
  };
  for (const Case& c : cases) {
    // Byte 0x57 belongs to channel 1: bit 0 disables its DIMM 0 and bit 1 its DIMM 1. Channel 0 is
    // checked below to stay enabled in every case.
    Loaded b(BoardWith([&](sim::Board& board) { MemoryConfig(board).Set8(0x57, c.disable); }));
    b.Load();
    SCOPED_TRACE(testing::Message() << "DimmDisable " << int{c.disable});
    EXPECT_EQ(Val(b.Dimm(1, 0).State), c.dimm0);
    EXPECT_EQ(Val(b.Dimm(1, 1).State), c.dimm1);
    EXPECT_EQ(Val(b.Channel(1).DimmCount), c.count);
    EXPECT_EQ(Val(b.Channel(1).State), c.channel);
    // A channel with both DIMMs disabled drops out of the count, leaving channel 0 alone.
    EXPECT_EQ(Val(b.in().Controller.EnabledChannelCount), c.channel == ChannelEnabled ? 2 : 1);
    EXPECT_EQ(Val(b.Channel(0).State), static_cast<UINT32>(ChannelEnabled));
    // A disabled DIMM is still read: decoding checks its type and identity.
    EXPECT_EQ(b.ops().spdReads.size(), 4u);
    EXPECT_EQ(b.Image(1, 0), b.harness.board().memoryCallbacks.spdImages.at(0xA4));
  }
}

// ---- user timings ----

void SetUserTimings(sim::Board& board, UINT8 profile) {
  // The timings that reach the overrides all differ from one another, so a swapped pair cannot go
  // unnoticed. Keep them distinct when changing any, and update the expected table, whose order is
  // not that of the block.
  MemoryConfig(board)
      .Set8(0x1D, profile)
      .Set16(0x1E, 15)    // CL
      .Set16(0x20, 16)    // tRCD/tRP
      .Set16(0x22, 36)    // tRAS
      .Set16(0x24, 18)    // tWR
      .Set16(0x26, 420)   // tRFC
      .Set16(0x28, 6)     // tRRD
      .Set16(0x2A, 9)     // tWTR
      .Set16(0x2C, 10)    // tRTP
      .Set16(0x2E, 28)    // tFAW
      .Set16(0x30, 12)    // CWL
      .Set16(0x32, 9360)  // tREFI
      .Set16(0x34, 0x1234)
      .Set8(0x4E, 5)
      .Set8(0x4F, 9)
      .Set16(0xF8, 7)   // tRRD_L
      .Set16(0xFA, 5)   // tRRD_S
      .Set16(0xFC, 11)  // tWTR_L
      .Set16(0xFE, 4);  // tWTR_S
}

TEST(MemoryInputs, UserProfileFillsEveryDimmsOverrides) {
  Loaded b(BoardWith([](sim::Board& board) { SetUserTimings(board, ProfileUserDefined); }));
  b.Load();
  //                         CL CWL tFAW tRAS tRCD tREFI tRFC  7  8  9 tRRD L  S tRTP tWR tWTR L  S
  const UINT16 expected[18] = {15, 12, 28, 36, 16, 9360, 420, 0, 0, 0, 6, 7, 5, 10, 18, 9, 11, 4};
  // The policy has a single set of user timings, so all four slots must receive identical arrays,
  // including zeros in entries 7 to 9.
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(std::memcmp(b.Dimm(i / 2, i % 2).TimingOverrides, expected, sizeof(expected)), 0)
        << "DIMM " << i;
  }
  EXPECT_EQ(Val(b.in().Config.Profile), ProfileUserDefined);
  EXPECT_EQ(Val(b.in().Config.UserClockRatio), 9);
  EXPECT_EQ(Val(b.in().Config.UserSetting), 0x1234);
}

TEST(MemoryInputs, DefaultSettingsBootModeDropsTheUserProfile) {
  Loaded b(BoardWith([](sim::Board& board) { SetUserTimings(board, ProfileUserDefined); }));
  b.Load(FullBoot, BOOT_WITH_DEFAULT_SETTINGS);
  EXPECT_EQ(Val(b.in().Config.Profile), ProfileStandardSpd);
  EXPECT_EQ(Val(b.in().Config.FrequencyOption), 0);
  EXPECT_EQ(Val(b.in().Config.UserClockRatio), 0) << "the 16-bit clear at 0x4E";
  EXPECT_EQ(Val(b.in().Config.UserSetting), 0);
  EXPECT_EQ(Val(b.in().Config.UserCl), 15) << "the timings themselves stay in the copy";
  for (unsigned i = 0; i < 4; ++i) EXPECT_TRUE(b.NoOverrides(i / 2, i % 2)) << "DIMM " << i;
  // The profile is reset only in the context's copy. The platform's own block must still hold the
  // user's choice after the load.
  EXPECT_EQ(ConfigBlockRead8(b.memoryConfig, 0x1D), ProfileUserDefined) << "the platform's block";
}

// A run restarted as a full boot resets the platform's block to standard timings
// and loads again: the first load's overrides must not linger.
TEST(MemoryInputs, ReloadWithTheStandardProfileLeavesNoOverrides) {
  Loaded b(BoardWith([](sim::Board& board) { SetUserTimings(board, ProfileUserDefined); }));
  b.Load(FastBoot);
  // Confirms that the first load really filled the overrides; without it the final check could
  // pass on a loader that never wrote any.
  ASSERT_EQ(Val(b.Dimm(0, 0).TimingOverrides[OverrideCl]), 15);
  // Edits the platform's block rather than the context's copy, because the next Load takes its
  // settings from the block again.
  reinterpret_cast<UINT8*>(b.memoryConfig)[0x1D] = ProfileStandardSpd;
  b.Load(FullBoot);
  for (unsigned i = 0; i < 4; ++i) EXPECT_TRUE(b.NoOverrides(i / 2, i % 2)) << "DIMM " << i;
}

}  // namespace
