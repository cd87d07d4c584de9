// The published translation services against the simulator's own decode: each board
// boots with a feature set (remap, rank interleave, rank XOR maps, stacked channels,
// the channel hash), then random system addresses from a fixed seed go through the
// service the module left in the memory callback block and through the simulated
// host bridge and controller, which place the byte independently. Both must name the
// same cell, and translating the location back must give the address again.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "config_block_guids.h"
#include "dimm_address.h"
#include "memory_callbacks.h"
#include "memory_input_blocks.h"
#include "platform/common/policy_lookup.h"
#include "sim/harness.h"

namespace {

// Boots a board for each test case, then compares the module's two translation services with the
// simulator's decode on random addresses. SetUp writes the features into the board's policy,
// boots, and takes the service pointers from the policy bytes that the boot filled in. The test
// body reads the resulting memory layout from the host bridge and aims its samples at the regions
// in it. The simulator's answer decides what is expected of the service, including when it must
// refuse. Closing counts make sure that the regions were really visited.
constexpr size_t kFeatureFlagsOffset = 0x40;  // memory configuration block
constexpr size_t kHashLowBitOffset = 0x53;
constexpr size_t kHashMaskOffset = 0x54;
constexpr uint32_t kRemap = 1u << 2, kRankInterleave = 1u << 8, kXorMaps = 1u << 9,
                   kStacked = 1u << 12, kHash = 1u << 13;
constexpr uint16_t kHoleMb = 1024;
constexpr uint64_t kFourGb = 1ull << 32;
// A multiple of 8, so each of the eight sampling cases below runs 300 times.
constexpr unsigned kSamples = 2400;

struct Features {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  uint32_t flags;
  uint16_t hashMask;
  uint8_t hashLowBit;
};

// Rows without kHash leave the mask and low bit at zero. The last row alone has no kRemap, so DRAM
// behind the hole stays out of reach there.
const Features kFeatureSets[] = {
    {"interleaved", kRemap | kRankInterleave, 0, 0},
    {"hashed", kRemap | kRankInterleave | kHash, 0x2A5D, 2},
    {"hashedFromBit0", kRemap | kHash, 0x00F3, 0},
    {"stacked", kRemap | kRankInterleave | kStacked, 0, 0},
    {"xorMaps", kRemap | kXorMaps, 0, 0},
    {"xorMapsHashedInterleaved", kRemap | kRankInterleave | kXorMaps | kHash, 0x3FFF, 7},
    {"remapOff", kRankInterleave, 0, 0},
};

struct Case {
  std::string board;
  Features features;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.board << " with " << c.features.name;
}

class TranslationAgainstSimulator : public ::testing::TestWithParam<Case> {
 protected:
  // A failed ASSERT here keeps the test body from running, so the body can rely on a completed
  // boot and on both pointers.
  void SetUp() override {
    sim::Board board;
    ASSERT_TRUE(sim::FindBoard(GetParam().board, board));
    const Features& f = GetParam().features;
    // The policy must be written before the harness is built from the board.
    board.policy.Block(kMemoryConfigBlockGuid)
        .Set32(kFeatureFlagsOffset, f.flags)
        .Set16(kHashMaskOffset, f.hashMask)
        .Set8(kHashLowBitOffset, f.hashLowBit);
    board.policy.Block(kHostBridgeMiscConfigBlockGuid)
        .Set16(kHostBridgeMiscMmioSizeOffset, kHoleMb);
    harness = std::make_unique<sim::Harness>(board);
    const sim::BootResult r = harness->Boot();
    ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;

    // Looked up after the boot, since the module stores its services in this block while it runs.
    ConfigBlockHeader* block = nullptr;
    ASSERT_EQ(
        GetConfigBlock(reinterpret_cast<ConfigBlockContainerHeader*>(harness->policyBytes().data()),
                       &kMemoryCallbackConfigBlockGuid, &block),
        EFI_SUCCESS);
    // The block holds a 32-bit address, which is widened before the cast, so the service must lie
    // below 4 GB in this process.
    toDimm = reinterpret_cast<MEMORY_SVC_SYSTEM_TO_DIMM_ADDRESS>(
        static_cast<uintptr_t>(ConfigBlockRead32(block, kExportSystemAddressToDimmAddressOffset)));
    toSystem = reinterpret_cast<MEMORY_SVC_DIMM_TO_SYSTEM_ADDRESS>(
        static_cast<uintptr_t>(ConfigBlockRead32(block, kExportDimmAddressToSystemAddressOffset)));
    ASSERT_NE(toDimm, nullptr);
    ASSERT_NE(toSystem, nullptr);
  }

  sim::HostBridgeFunction& hostBridge() { return *harness->platform().hostBridge; }
  // Keeps bits 20 to 38: the registers count in megabytes and address at most 512 GB, and their
  // lower bits are not part of the address.
  uint64_t HostBridge64(uint32_t reg) { return hostBridge().Peek(reg, 8) & 0x7FFFF00000ull; }

  std::unique_ptr<sim::Harness> harness;
  MEMORY_SVC_SYSTEM_TO_DIMM_ADDRESS toDimm = nullptr;
  MEMORY_SVC_DIMM_TO_SYSTEM_ADDRESS toSystem = nullptr;
};

TEST_P(TranslationAgainstSimulator, ServicesNameTheCellTheControllerStoresTheByteInAndBack) {
  const Features& f = GetParam().features;
  const bool xorMaps = (f.flags & kXorMaps) != 0;
  const uint64_t tolud =
      hostBridge().Peek(sim::HostBridgeFunction::kTopOfLowMemory, 4) & 0xFFF00000;
  const uint64_t touud = HostBridge64(sim::HostBridgeFunction::kTopOfUpperMemory);
  const uint64_t remapBase = HostBridge64(sim::HostBridgeFunction::kRemapBase);
  // The register gives the start of the last megabyte. Filling the low 20 bits makes this the last
  // byte in the window, so comparisons with it are inclusive.
  const uint64_t remapLimit = HostBridge64(sim::HostBridgeFunction::kRemapLimit) | 0xFFFFF;
  // The feature flag alone does not count as an open window; the base must also lie at or above 4
  // GB.
  const bool remapOn = (f.flags & kRemap) != 0 && remapBase >= kFourGb;
  ASSERT_GT(tolud, 0u);
  ASSERT_LT(tolud, kFourGb) << "the hole below 4 GB is the board's";

  std::mt19937_64 random(28);
  // Picks from first up to but not including end. An empty range gives first, which also avoids a
  // division by zero.
  auto in = [&](uint64_t first, uint64_t end) {
    return end > first ? first + random() % (end - first) : first;
  };
  unsigned translated = 0, inWindow = 0, aboveFourGbOneToOne = 0, refused = 0;
  for (unsigned i = 0; i < kSamples; ++i) {
    uint64_t address;
    // Of 2,400 samples, 900 go to low memory, 300 to the hole, 600 above 4 GB, 300 to the window
    // and 300 past the top. With no window its share goes to low memory as well.
    switch (i % 8) {
      case 0:
      case 1:
      case 2:
        address = in(0, tolud);
        break;
      case 3:
        address = in(tolud, kFourGb);  // the MMIO hole
        break;
      case 4:
      case 5:
        // With no memory above 4 GB the range shrinks to the single address 4 GB, and the
        // simulator says whether it is valid.
        address = in(kFourGb, touud > kFourGb ? touud : kFourGb + 1);
        break;
      case 6:
        address = remapOn ? in(remapBase, remapLimit + 1) : in(0, tolud);
        break;
      default:
        address = in(touud, touud + kFourGb);  // above the top of upper memory
        break;
    }
    SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << address);

    DimmAddress out;
    // Filled with a pattern so that a field the service does not write shows up as a mismatch.
    std::memset(&out, 0xEE, sizeof out);
    const EFI_STATUS status =
        toDimm(static_cast<UINT32>(address), static_cast<UINT32>(address >> 32), &out);
    // The simulator works in two steps: the host bridge turns the system address into a DRAM
    // address, or none for a hole, and the store then finds the cell. Failure in either step must
    // match a refusal by the service.
    const std::optional<uint64_t> dram = hostBridge().SystemToDramAddress(address);
    sim::DecodeResult where;
    if (dram) where = harness->platform().dramStore->Decode(*dram);
    if (!dram || where.outcome != sim::DecodeOutcome::Ok) {
      EXPECT_EQ(status, EFI_UNSUPPORTED) << (dram ? where.detail : "no DRAM behind it");
      ++refused;
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    ++translated;
    if (remapOn && address >= remapBase && address <= remapLimit) ++inWindow;
    if (address >= kFourGb && !(remapOn && address >= remapBase)) ++aboveFourGbOneToOne;

    const sim::DramLocation& l = where.location;
    EXPECT_EQ(out.Socket, 0u);
    EXPECT_EQ(out.Channel, l.channel);
    EXPECT_EQ(out.Dimm, l.dimm);
    EXPECT_EQ(out.Rank, l.rank);
    EXPECT_EQ(out.Row, l.row);
    // The simulated cell is the line; the column's low bits are the beat inside it.
    EXPECT_EQ(out.Column, l.column | ((address >> 3) & 7));
    if (!xorMaps) {
      // The XOR maps move bank bits inside the rank; the cell store does not see them.
      EXPECT_EQ(out.BankGroup, l.bankGroup);
      EXPECT_EQ(out.Bank, l.bank);
    }

    uint64_t back = 0;
    ASSERT_EQ(toSystem(&out, &back), EFI_SUCCESS);
    // The column keeps address bits 3 to 5, but the byte within the eight is lost: an address
    // ending in 0x2D comes back ending in 0x28.
    EXPECT_EQ(back, address & ~7ull);
    // One bad mapping tends to break many samples, so the loop ends at the first address that
    // fails.
    if (HasFailure()) break;
  }
  // The low-memory samples and the window's share make 1,200, which is half. The hole and the
  // range past the top give the 600 refusals.
  EXPECT_GE(translated, kSamples / 2);
  EXPECT_GE(refused, kSamples / 4);
  if (remapOn) {
    EXPECT_GT(inWindow, kSamples / 20);
  }
  // A window that starts exactly at 4 GB leaves no room for one-to-one addresses below it, so the
  // count is not required then.
  if (remapBase > kFourGb || (!remapOn && touud > kFourGb)) {
    EXPECT_GT(aboveFourGbOneToOne, kSamples / 20);
  }
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const char* board : {"default", "one-dimm", "ddr3", "lpddr3"}) {
    // Four boards with seven feature sets give 28 cases, each with its own boot.
    for (const Features& f : kFeatureSets) cases.push_back({board, f});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Boards, TranslationAgainstSimulator, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                           std::string n = info.param.board + "_" + info.param.features.name;
                           // Test names may not contain a hyphen, so "one-dimm_hashed" becomes
                           // "one_dimm_hashed".
                           for (char& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

}  // namespace
