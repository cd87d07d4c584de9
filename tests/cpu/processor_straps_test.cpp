// The reset-time settings over whole boot sequences: each difference between the
// processor policy and the strap word, the core-ratio MSR, the platform-control bits
// or the feature-control register is written, the platform resets once (warm or cold
// as the setting needs), and the boot after that reset finds everything equal.
#include "cpu/processor_straps.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "config_block_guids.h"
#include "cpu/processor_stage.h"
#include "platform/common/policy_lookup.h"
#include "platform/platform.h"
#include "sim/harness.h"
#include "tests/case_names.h"

namespace {

using Kind = sim::BootEnded::ResetKind;

// The class 0 row sets this signature together with the bridge id below. With platform control
// wanted as 1, it expects no reset and a register still at 0.
constexpr uint32_t kClass0Signature = 0x0C0D0E10;
constexpr uint16_t kClass0BridgeId = 0x0C10;

// Keeps the codes in the order they were reported, so comparing the result checks order as well as
// presence. As the tests below expect, 0x0C13 belongs to a boot that ends in a reset and 0x0C14 to
// one that goes on.
std::vector<uint16_t> StrapCodes(sim::Harness& h) {
  std::vector<uint16_t> out;
  for (const auto& c : h.platform().progress->codes) {
    if (c.value == 0x0C0A || c.value == 0x0C13 || c.value == 0x0C14) out.push_back(c.value);
  }
  return out;
}

struct Row {
  const char* name;
  // The flags arrive with the threading bit already set, so a row ORs its bits in; a plain
  // assignment would also switch threading off and bring in a second difference.
  std::function<void(sim::Board&, uint32_t& flags, uint8_t& ratio)> change;
  Kind reset;               // None: no reset at all
  uint16_t strapAfter;      // the strap word the next boot finds
  uint32_t platformControl; // PM MMIO +0xEC after
};

class ProcessorStraps : public ::testing::Test {
 protected:
  // The base every row starts from: strap 0x0000 valid, threading wanted with two
  // threads per core, MSR 0x194 = 0, PM+0xEC = 0, feature control unlocked, no
  // virtualization, host-bridge class 1.
  void Build(const Row& row) {
    // Starting from a fresh default board lets one test call Build twice without the first call's
    // settings leaking into the second.
    board = sim::DefaultBoard();
    uint32_t flags = kProcessorFlagThreading;
    uint8_t ratio = 0;
    // This must run before the policy block is filled and the harness is built: the row changes
    // the flags and ratio by reference, and the two steps below pass on the results.
    row.change(board, flags, ratio);
    board.policy.Block(kProcessorConfigBlockGuid, 0x24)
        .Set32(kProcessorFlagsOffset, flags)
        .Set8(kProcessorRatioOffset, ratio);
    harness = std::make_unique<sim::Harness>(board);
  }
  sim::Board board;
  std::unique_ptr<sim::Harness> harness;
};

// Each row is its own test: every one is a whole boot sequence with training.
std::vector<Row> StrapRows() {
  // Policy bits move to other places in the strap word: bits 4-6 land at bit 1 (3 becomes 0x0006),
  // bit 14 at bit 15, bit 9 at bit 13, and bit 2 or 3 at bit 12. The ratio starts at bit 6, so
  // 0x20 becomes 0x0800. When one difference needs a warm reset and another a cold one, a single
  // cold reset serves both.
  return {
      {"nothing differs", [](sim::Board&, uint32_t&, uint8_t&) {}, Kind::None, 0x0000, 0},
      {"flags bit 10", [](sim::Board&, uint32_t& f, uint8_t&) { f |= 1u << 10; }, Kind::Warm,
       0x0020, 0},
      {"flags bits 4-6 = 3", [](sim::Board&, uint32_t& f, uint8_t&) { f |= 3u << 4; }, Kind::Cold,
       0x0006, 0},
      {"flags bit 14", [](sim::Board&, uint32_t& f, uint8_t&) { f |= 1u << 14; }, Kind::Cold,
       0x8000, 0},
      {"flags bit 9", [](sim::Board&, uint32_t& f, uint8_t&) { f |= 1u << 9; }, Kind::Warm,
       0x2000, 0},
      {"flags bit 2 only", [](sim::Board&, uint32_t& f, uint8_t&) { f |= 1u << 2; }, Kind::Warm,
       0x1000, 0},
      {"flags bit 3 only", [](sim::Board&, uint32_t& f, uint8_t&) { f |= 1u << 3; }, Kind::Warm,
       0x1000, 0},
      {"warm and cold together",
       [](sim::Board&, uint32_t& f, uint8_t&) { f |= (1u << 10) | (1u << 14); }, Kind::Cold,
       0x8020, 0},
      {"core ratio 0x20",
       [](sim::Board& b, uint32_t& f, uint8_t& r) {
         // Bit 16 of the ratio MSR is what makes the ratio count; the next row asks for the same
         // ratio without it and gets neither a strap change nor a reset.
         b.processor.coreRatioMsrPreset = 1u << 16;
         f |= 1u << 1;
         r = 0x20;
       },
       Kind::Warm, 0x0800, 0},
      {"core ratio without the MSR enable",
       [](sim::Board&, uint32_t& f, uint8_t& r) {
         f |= 1u << 1;
         r = 0x20;
       },
       Kind::None, 0x0000, 0},
      {"platform control wanted 2, now 1",
       [](sim::Board& b, uint32_t& f, uint8_t&) {
         // The wanted value sits in flags bits 7-8, so 2 is 0x100. The register moves from 1 to 2
         // with a cold reset while the strap word stays 0.
         b.pmPlatformControl = 1;
         f |= 2u << 7;
       },
       Kind::Cold, 0x0000, 2},
      {"class 0 wanted 1",
       [](sim::Board& b, uint32_t& f, uint8_t&) {
         b.processor.signature = kClass0Signature;
         b.hostBridge.deviceId = kClass0BridgeId;
         f |= 1u << 7;
       },
       Kind::None, 0x0000, 0},
      {"platform control unreadable",
       [](sim::Board& b, uint32_t& f, uint8_t&) {
         // The same request as two rows up, which gave a cold reset, gives none when the register
         // cannot be read.
         b.pmPlatformControlUnreadable = true;
         f |= 2u << 7;
       },
       Kind::None, 0x0000, 0},
      {"feature control unlocked",
       [](sim::Board& b, uint32_t& f, uint8_t&) {
         // An unlocked register takes the setting without a reset; the locked case has its own
         // test below.
         b.processor.virtualization = true;
         f |= 1u << 11;
       },
       Kind::None, 0x0000, 0},
      // Threading strapped off hides the second thread: the strap is turned back on
      // once, and the next boot sees two threads and keeps it.
      {"threading strapped off, policy wants it",
       [](sim::Board& b, uint32_t&, uint8_t&) { b.spiFlash.processorStrapWord = 0x0001; },
       Kind::Warm, 0x0000, 0},
      {"threading on, policy does not want it",
       [](sim::Board&, uint32_t& f, uint8_t&) { f &= ~1u; }, Kind::Warm, 0x0001, 0},
      // A part with one thread per core: no reset for it.
      {"one thread per core",
       [](sim::Board& b, uint32_t&, uint8_t&) { b.processor.threadsPerCore = 1; }, Kind::None,
       0x0000, 0},
      // A strap locked by earlier firmware through every reset cannot change: no
      // reset that could never take effect.
      {"strap locked for good",
       [](sim::Board& b, uint32_t& f, uint8_t&) {
         // Flags bit 10 alone would mean a warm reset and strap 0x0020, as in the second row. Here
         // the lock outlives resets, so the word stays 0.
         b.spiFlash.processorStrapLocked = true;
         b.spiFlash.strapLockSurvivesReset = true;
         f |= 1u << 10;
       },
       Kind::None, 0x0000, 0},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Row;
// without it a failing parameter is printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

// Adding the parameter interface to the existing fixture lets the table tests and the single tests
// share Build.
class StrapRowsTest : public ProcessorStraps, public ::testing::WithParamInterface<Row> {};

TEST_P(StrapRowsTest, EachSettingResetsOnceAndTheNextBootFindsItEqual) {
  const Row& row = GetParam();
  Build(row);
  // The bound of 4 leaves room for an unwanted second reset to show up as a third boot, which the
  // exact size check below then catches.
  const sim::SequenceResult seq = harness->BootSequence({sim::BootKind::Cold}, 4);
  ASSERT_FALSE(seq.restartBoundReached) << row.name;
  const size_t boots = row.reset == Kind::None ? 1 : 2;
  ASSERT_EQ(seq.boots.size(), boots) << row.name;
  if (row.reset != Kind::None) {
    EXPECT_EQ(seq.boots[0].result.end, sim::BootResult::End::Reset) << row.name;
    EXPECT_EQ(seq.boots[0].result.resetKind, row.reset) << row.name;
  }
  EXPECT_EQ(seq.boots.back().result.end, sim::BootResult::End::Completed)
      << row.name << ": " << seq.boots.back().result.detail;
  auto& spi = *harness->platform().spi;
  // From here on the state is that of the last boot, after any reset, so these checks show that
  // the new values survived it.
  EXPECT_EQ(spi.StrapWord(), row.strapAfter) << row.name;
  EXPECT_TRUE(spi.StrapLocked()) << row.name << ": locked at the end";
  EXPECT_EQ(harness->platform().pmMmio->PlatformControl() & 3, row.platformControl) << row.name;
  // The 0x0C13 of a first boot that reset is absent, because the progress list holds the codes of
  // the last boot alone.
  EXPECT_EQ(StrapCodes(*harness), (std::vector<uint16_t>{0x0C0A, 0x0C14})) << row.name;
}

INSTANTIATE_TEST_SUITE_P(ProcessorStraps, StrapRowsTest, ::testing::ValuesIn(StrapRows()),
                         testnames::ByName());

// A single boot is run, so the registers are seen right after the writes and before the reset is
// followed by another boot. The MSR ends as 0x10000 | 0x2000 = 0x12000.
TEST_F(ProcessorStraps, TheCoreRatioGoesToTheMsrAndTheStrap) {
  // Build uses just the change function of the row, so the reset kind and the two expected values
  // given here are not compared with anything.
  Build({"ratio", [](sim::Board& b, uint32_t& f, uint8_t& r) {
           b.processor.coreRatioMsrPreset = 1u << 16;
           f |= 1u << 1;
           r = 0x20;
         }, Kind::Warm, 0, 0});
  const sim::BootResult r = harness->Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Reset);
  EXPECT_EQ(harness->platform().processor->CoreRatioMsr(), (1u << 16) | (0x20u << 8));
  EXPECT_EQ(harness->platform().spi->StrapWord(), 0x0800);
  EXPECT_TRUE(harness->platform().spi->StrapValid());
  EXPECT_EQ(StrapCodes(*harness), (std::vector<uint16_t>{0x0C0A, 0x0C13}));
}

// A ratio of 0x40 needs a seventh bit: shifted to bit 6 it would be 0x1000, the strap bit that
// flags 2 and 3 use. The MSR must keep its old value too, so that the two places never disagree.
TEST_F(ProcessorStraps, ARatioTheStrapCannotHoldIsNotApplied) {
  Build({"ratio 0x40", [](sim::Board& b, uint32_t& f, uint8_t& r) {
           b.processor.coreRatioMsrPreset = 1u << 16;
           f |= 1u << 1;
           r = 0x40;
         }, Kind::None, 0, 0});
  const sim::SequenceResult seq = harness->BootSequence({sim::BootKind::Cold}, 4);
  ASSERT_EQ(seq.boots.size(), 1u);
  EXPECT_EQ(seq.boots[0].result.end, sim::BootResult::End::Completed);
  EXPECT_EQ(harness->platform().processor->CoreRatioMsr(), 1u << 16);
}

TEST_F(ProcessorStraps, ALockedFeatureControlWithTheOtherSettingAsksForACold) {
  Build({"feature control", [](sim::Board& b, uint32_t& f, uint8_t&) {
           b.processor.virtualization = true;
           b.processor.featureControlPreset = 0x1;  // locked, bit 2 clear
           f |= 1u << 11;
         }, Kind::Cold, 0, 0});
  const sim::BootResult r = harness->Boot();
  EXPECT_EQ(r.end, sim::BootResult::End::Reset);
  EXPECT_EQ(r.resetKind, Kind::Cold);
  EXPECT_EQ(StrapCodes(*harness), (std::vector<uint16_t>{0x0C0A, 0x0C13}));
  // Locked with the wanted setting: nothing to do.
  Build({"feature control equal", [](sim::Board& b, uint32_t& f, uint8_t&) {
           b.processor.virtualization = true;
           // 0x5 is the lock bit 0x1 plus bit 2, the setting that was missing above.
           b.processor.featureControlPreset = 0x5;
           f |= 1u << 11;
         }, Kind::None, 0, 0});
  EXPECT_EQ(harness->Boot().end, sim::BootResult::End::Completed);
}

// On a cold boot these flags give strap 0x8020 and a cold reset. On S3 resume the word is left
// alone, yet it must still be locked.
TEST_F(ProcessorStraps, S3OnlyLocksTheStrap) {
  Build({"S3", [](sim::Board&, uint32_t& f, uint8_t&) { f |= (1u << 10) | (1u << 14); },
         Kind::None, 0, 0});
  const sim::BootResult r = harness->Boot({.kind = sim::BootKind::S3});
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  EXPECT_EQ(harness->platform().spi->StrapWord(), 0x0000);
  EXPECT_TRUE(harness->platform().spi->StrapLocked());
  EXPECT_EQ(StrapCodes(*harness), (std::vector<uint16_t>{0x0C0A}));
}

TEST_F(ProcessorStraps, WithoutTheProcessorBlockNothingChangesButTheLock) {
  board = sim::DefaultBoard();
  board.policy.Remove(kProcessorConfigBlockGuid);
  // With the block present and threading wanted, this same word would be turned back to 0 with a
  // warm reset.
  board.spiFlash.processorStrapWord = 0x0001;
  harness = std::make_unique<sim::Harness>(board);
  const sim::BootResult r = harness->Boot();
  ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  EXPECT_EQ(harness->platform().spi->StrapWord(), 0x0001);
  EXPECT_TRUE(harness->platform().spi->StrapLocked());
  EXPECT_EQ(StrapCodes(*harness), (std::vector<uint16_t>{0x0C0A, 0x0C14}));
}

TEST_F(ProcessorStraps, OneThreadPerCoreClearsThePolicysThreadingBit) {
  Build({"single", [](sim::Board& b, uint32_t&, uint8_t&) { b.processor.threadsPerCore = 1; },
         Kind::None, 0, 0});
  harness->Prepare();
  auto* container = reinterpret_cast<const ConfigBlockContainerHeader*>(harness->policyBytes().data());
  ConfigBlockHeader* block = nullptr;
  ASSERT_EQ(GetConfigBlock(container, &kProcessorConfigBlockGuid, &block), EFI_SUCCESS);
  // Starts at 0 so that the threading-off value can only come from the call. The result is 0
  // although the strap value changes, and the flag is cleared in the policy block itself.
  UINT16 strap = 0;
  EXPECT_EQ(SyncThreadingStrap(&strap, block), 0u);
  EXPECT_EQ(strap, kStrapThreadingOff);
  EXPECT_EQ(ConfigBlockRead32(block, kProcessorFlagsOffset) & kProcessorFlagThreading, 0u);
}

TEST_F(ProcessorStraps, AStrapWriteTheControllerDropsIsReported) {
  Build({"locked", [](sim::Board& b, uint32_t&, uint8_t&) { b.spiFlash.processorStrapLocked = true; },
         Kind::None, 0, 0});
  harness->Prepare();
  // No boot has run, so the test gives the controller at 0:31.5 its base address and then sets bit
  // 1 of the PCI command register, which turns on memory decoding.
  PciWrite32(0, 31, 5, 0x10, 0xFE010000);
  PciAndThenOr16(0, 31, 5, 0x04, 0xFFFF, 0x2);
  UINT16 value = 0x0020;
  EXPECT_EQ(AccessProcessorStrapSetting(kStrapSet, &value), EFI_DEVICE_ERROR);
  // A start value that differs from both possible answers shows that the read stored something.
  UINT16 now = 0xFFFF;
  EXPECT_EQ(AccessProcessorStrapSetting(kStrapGet, &now), EFI_SUCCESS);
  EXPECT_EQ(now, 0x0000);
  EXPECT_EQ(AccessProcessorStrapSetting(7, &value), EFI_SUCCESS) << "unknown operation: nothing";
}

}  // namespace
