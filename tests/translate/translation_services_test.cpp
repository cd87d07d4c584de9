// The published services on a booted default board with remap on: what they refuse,
// what they leave untouched, and the top of memory they read.
#include <gtest/gtest.h>

#include <cstring>

#include "config_block_guids.h"
#include "dimm_address.h"
#include "memory/translate/address_translation.h"
#include "memory_input_blocks.h"
#include "platform/platform.h"
#include "sim/harness.h"

namespace {

// Boots the default board with a 1 GB hole and calls the two services directly, looking at
// refusals and side effects more than at the mapping itself. The tests read the layout from the
// host bridge with Peek, and one of them changes its registers with Poke to take away what the
// services need. The fixture is built anew for each test, so such changes do not reach the next
// one. Locations passed to the reverse service mostly come from a forward call just before.
constexpr size_t kFeatureFlagsOffset = 0x40;
constexpr uint32_t kRemapAndRankInterleave = (1u << 2) | (1u << 8);
constexpr uint64_t kFourGb = 1ull << 32;
constexpr uint64_t kMb = 1ull << 20;

class TranslationServices : public ::testing::Test {
 protected:
  // Both policy values must be in place before the harness is built, because the memory layout
  // follows from them during the boot.
  void SetUp() override {
    sim::Board board = sim::DefaultBoard();
    board.policy.Block(kMemoryConfigBlockGuid).Set32(kFeatureFlagsOffset, kRemapAndRankInterleave);
    board.policy.Block(kHostBridgeMiscConfigBlockGuid).Set16(kHostBridgeMiscMmioSizeOffset, 1024);
    harness = std::make_unique<sim::Harness>(board);
    const sim::BootResult r = harness->Boot();
    ASSERT_EQ(r.end, sim::BootResult::End::Completed) << r.detail;
  }
  sim::HostBridgeFunction& hb() { return *harness->platform().hostBridge; }
  uint64_t Reg64(uint32_t reg) { return hb().Peek(reg, 8) & 0x7FFFF00000ull; }
  // The service takes the address as two 32-bit halves: 48 GB is 0xC00000000 and goes in as 0 and
  // 0xC.
  static EFI_STATUS ToDimm(uint64_t a, DimmAddress* out) {
    return SystemAddressToDimmAddress(static_cast<UINT32>(a), static_cast<UINT32>(a >> 32), out);
  }
  std::unique_ptr<sim::Harness> harness;
};

TEST_F(TranslationServices, TheRemapWindowAboveTheInstalledTotalIsDram) {
  const uint64_t totalTop = Reg64(sim::HostBridgeFunction::kTopOfMemory);
  const uint64_t upperTop = Reg64(sim::HostBridgeFunction::kTopOfUpperMemory);
  const uint64_t remapBase = Reg64(sim::HostBridgeFunction::kRemapBase);
  // 48 GB installed, 1 GB hidden by the hole and remapped above it.
  ASSERT_EQ(totalTop, 48ull << 30);
  ASSERT_EQ(remapBase, totalTop);
  ASSERT_EQ(upperTop, 49ull << 30);
  DimmAddress out;
  // The window's first line, one in its middle and its last line. All are multiples of 8, so they
  // must come back exactly.
  for (uint64_t a : {totalTop, totalTop + 512 * kMb + 0x40, upperTop - 64}) {
    ASSERT_EQ(ToDimm(a, &out), EFI_SUCCESS) << std::hex << a;
    UINT64 back = 0;
    ASSERT_EQ(DimmAddressToSystemAddress(&out, &back), EFI_SUCCESS);
    EXPECT_EQ(back, a);
  }
  EXPECT_EQ(ToDimm(upperTop, &out), EFI_UNSUPPORTED);
  // Below the window, above 4 GB: DRAM one to one, not moved into the window.
  ASSERT_EQ(ToDimm(kFourGb + 0x1000, &out), EFI_SUCCESS);
  UINT64 back = 0;
  ASSERT_EQ(DimmAddressToSystemAddress(&out, &back), EFI_SUCCESS);
  EXPECT_EQ(back, kFourGb + 0x1000);
}

TEST_F(TranslationServices, AHoleAddressFailsWithTheLocationCleared) {
  DimmAddress out;
  // The pattern makes sure that the zeros found afterwards were written by the service. An address
  // that is refused clears the output, unlike a closed window, which leaves it alone.
  std::memset(&out, 0xEE, sizeof out);
  EXPECT_EQ(ToDimm(0xE0000000, &out), EFI_UNSUPPORTED);
  const DimmAddress zero{};
  EXPECT_EQ(std::memcmp(&out, &zero, sizeof out), 0);
  EXPECT_EQ(ToDimm((1ull << 39) + 0x1000, &out), EFI_UNSUPPORTED) << "no aliasing past 512 GB";
}

TEST_F(TranslationServices, AClosedWindowFailsBothServicesWithoutTouchingTheOutput) {
  struct {
    const char* what;
    uint32_t reg;
    uint32_t value;
  } closings[] = {
      {"memory-controller window off", sim::HostBridgeFunction::kMcBarLow,
       static_cast<uint32_t>(hb().Peek(sim::HostBridgeFunction::kMcBarLow, 4)) & ~1u},
      {"configuration window off", sim::HostBridgeFunction::kPciExpressBarLow, 0xF0000000},
      {"memory-controller window above 4 GB", sim::HostBridgeFunction::kMcBarLow + 4, 1},
  };
  // Taken while both windows are open, so the reverse service later gets a valid location and its
  // refusal can come only from the closed window.
  DimmAddress good;
  ASSERT_EQ(ToDimm(0x1000, &good), EFI_SUCCESS);
  for (const auto& c : closings) {
    // Saved and put back within the pass, so that each row closes one window with the other still
    // open.
    const uint64_t saved = hb().Peek(c.reg, 4);
    hb().Poke(c.reg, 4, c.value);
    DimmAddress out;
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(ToDimm(0x1000, &out), EFI_UNSUPPORTED) << c.what;
    // Checked byte by byte, so that even a partial write before the refusal is noticed.
    for (size_t i = 0; i < sizeof out; ++i) {
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(&out)[i], 0xEE) << c.what;
    }
    UINT64 address = 0x5A5A;
    EXPECT_EQ(DimmAddressToSystemAddress(&good, &address), EFI_UNSUPPORTED) << c.what;
    EXPECT_EQ(address, 0x5A5Au) << c.what;
    hb().Poke(c.reg, 4, saved);
  }
  DimmAddress out;
  // Success after the last restore shows that the refusals came from the register changes and that
  // they leave no lasting state in the services.
  EXPECT_EQ(ToDimm(0x1000, &out), EFI_SUCCESS);
}

TEST_F(TranslationServices, NullPointersAreRefused) {
  EXPECT_EQ(SystemAddressToDimmAddress(0x1000, 0, nullptr), EFI_UNSUPPORTED);
  // A valid object for the argument that is not under test, so that the null pointer is the reason
  // for the refusal.
  DimmAddress in{};
  UINT64 address = 0;
  EXPECT_EQ(DimmAddressToSystemAddress(nullptr, &address), EFI_UNSUPPORTED);
  EXPECT_EQ(DimmAddressToSystemAddress(&in, nullptr), EFI_UNSUPPORTED);
}

TEST_F(TranslationServices, TheConfigurationIndexPortIsPutBack) {
  // Port 0xCF8 selects the PCI configuration register that port 0xCFC then accesses. Code that has
  // set the index before calling a service would reach the wrong register if it came back changed,
  // so both directions are checked.
  IoWrite32(0xCF8, 0x8000F8AC);
  DimmAddress out;
  ASSERT_EQ(ToDimm(0x1000, &out), EFI_SUCCESS);
  EXPECT_EQ(IoRead32(0xCF8), 0x8000F8ACu);
  UINT64 address = 0;
  ASSERT_EQ(DimmAddressToSystemAddress(&out, &address), EFI_SUCCESS);
  EXPECT_EQ(IoRead32(0xCF8), 0x8000F8ACu);
  EXPECT_EQ(address, 0x1000u);
}

TEST_F(TranslationServices, TheSocketIsIgnoredAndReportedAsZero) {
  DimmAddress out;
  ASSERT_EQ(ToDimm(0x12345640, &out), EFI_SUCCESS);
  EXPECT_EQ(out.Socket, 0);
  // A changed socket must make no difference to the reverse result, which stays 0x12345640.
  out.Socket = 3;
  UINT64 address = 0;
  ASSERT_EQ(DimmAddressToSystemAddress(&out, &address), EFI_SUCCESS);
  EXPECT_EQ(address, 0x12345640u);
}

}  // namespace
