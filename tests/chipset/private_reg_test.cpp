/*
 * Checks the helpers that reach private registers through a memory window, and the two that deal
 * with the sideband bridge at 0:31.1, which can be hidden. A register's address is 0xFD000000 +
 * (port << 16) + offset, and a write is followed by one read of a fixed flush address. The fixture
 * prepares a default board and clears the trace, so tests can compare the complete list of bus
 * accesses, including their order and width. SidebandBridge reuses that fixture and looks at
 * writes to the bridge's hide byte.
 */
#include "chipset/private_reg.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/describe.h"
#include "sim/harness.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;
using sim::PrivateRegWindow;

// Port 0xC7, offset 0x3418 in the same window: 0xFD000000 + 0xC70000 + 0x3418.
constexpr uint64_t kFlushAddress = 0xFDC73418;
// Configuration space of 0:31.1: 0xF0000000 + (31 << 15) + (1 << 12).
constexpr uint64_t kSidebandConfig = 0xF00F9000;

// Holds just the parts of an AccessRecord that the tests compare, so expected traces can be
// written as short lists.
struct Access {
  AccessKind kind;
  unsigned width;
  uint64_t address;
  uint64_t value;
};
bool operator==(const Access& a, const Access& b) {
  return a.kind == b.kind && a.width == b.width && a.address == b.address && a.value == b.value;
}
std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << sim::AccessKindName(a.kind) << a.width * 8 << " " << sim::Hex(a.address, 8) << " = "
            << sim::Hex(a.value);
}

class PrivateReg : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.Prepare();
    // Preparing the board may leave accesses of its own in the trace, which would break the exact
    // comparisons.
    machine().ClearTrace();
  }
  sim::Machine& machine() { return harness_.machine(); }
  PrivateRegWindow& window() { return *harness_.platform().privateRegs; }
  std::vector<Access> Trace() {
    std::vector<Access> out;
    for (const AccessRecord& r : harness_.platform().machine.Trace()) {
      out.push_back({r.kind, r.width, r.address, r.value});
    }
    return out;
  }
  sim::Harness harness_{sim::DefaultBoard()};
};

// Accepted widths are 1, 2 and 4, and the offset must be a multiple of the width: 0x2236 works for
// 2 bytes but not for 4. Refused calls must not touch the bus, not even for the flush read.
TEST_F(PrivateReg, AddressesWidthsAndAlignment) {
  struct Case {
    uint8_t port;
    uint16_t offset;
    uint8_t width;
    bool accepted;
    uint64_t address;
  } cases[] = {
      {0xEF, 0x2234, 4, true, 0xFDEF2234}, {0xEF, 0x2236, 4, false, 0},
      {0xEF, 0x2236, 2, true, 0xFDEF2236}, {0xEF, 0x2235, 1, true, 0xFDEF2235},
      {0xEF, 0x2235, 2, false, 0},         {0x00, 0x0000, 4, true, 0xFD000000},
      {0xFF, 0xFFFC, 4, true, 0xFDFFFFFC}, {0xEF, 0x2234, 3, false, 0},
      {0xEF, 0x2230, 8, false, 0},         {0xEF, 0x2234, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << sim::Hex(c.port, 2) << ":" << sim::Hex(c.offset, 4)
                                      << " width " << int(c.width));
    // Shifting a 32-bit value by 32 is undefined, so widths from 4 up take the full mask directly.
    // Width 2 gives (1 << 16) - 1 = 0xFFFF.
    const uint32_t mask = c.width >= 4 ? 0xFFFFFFFF : (1u << (8 * c.width)) - 1;
    // The whole dword around the offset is filled, so a narrow read shows which bytes it picked.
    window().Preset(c.port, c.offset & ~3u, 4, 0x89ABCDEF);
    machine().ClearTrace();
    UINT32 value = 0;
    EXPECT_EQ(PrivateRegRead(c.port, c.offset, c.width, &value),
              c.accepted ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    if (!c.accepted) {
      EXPECT_TRUE(Trace().empty());
      EXPECT_EQ(PrivateRegWrite(c.port, c.offset, c.width, 0x55), EFI_INVALID_PARAMETER);
      EXPECT_TRUE(Trace().empty());
      continue;
    }
    // The low two offset bits choose the byte lane. Offset 0x2236 with width 2 shifts by 16 and
    // gives 0x89AB; offset 0x2235 with width 1 shifts by 8 and gives 0xCD.
    EXPECT_EQ(Trace(), (std::vector<Access>{{AccessKind::MmioRead, c.width, c.address,
                                             (0x89ABCDEFull >> (8 * (c.offset & 3))) & mask}}));
    machine().ClearTrace();
    EXPECT_EQ(PrivateRegWrite(c.port, c.offset, c.width, 0x12345678), EFI_SUCCESS);
    // The value is cut to the width before it reaches the bus, so a 2-byte write carries 0x5678.
    // The flush read is 4 bytes wide whatever the width of the write.
    EXPECT_EQ(Trace(),
              (std::vector<Access>{{AccessKind::MmioWrite, c.width, c.address, 0x12345678 & mask},
                                   {AccessKind::MmioRead, 4, kFlushAddress, 0}}));
    EXPECT_EQ(window().Peek(c.port, c.offset, c.width), 0x12345678 & mask);
  }
}

// A caller that reads 1 or 2 bytes keeps the upper bytes of its variable, so it must clear the
// variable first if it wants a plain number.
TEST_F(PrivateReg, NarrowReadsChangeOnlyTheLowBytesOfTheResult) {
  window().Preset(0xEF, 0x2234, 4, 0x12345678);
  UINT32 value = 0xAAAAAAAA;
  ASSERT_EQ(PrivateRegRead(0xEF, 0x2234, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xAAAAAA78u);
  value = 0xAAAAAAAA;
  ASSERT_EQ(PrivateRegRead(0xEF, 0x2236, 2, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xAAAA1234u);
  value = 0xAAAAAAAA;
  ASSERT_EQ(PrivateRegRead(0xEF, 0x2234, 4, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x12345678u);
}

TEST_F(PrivateReg, ReadWithoutAnOutputIsRefusedBeforeAnyAccess) {
  EXPECT_EQ(PrivateRegRead(0xEF, 0x2234, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Trace().empty());
}

TEST_F(PrivateReg, SixteenBitWriteIsFollowedByOneFlushRead) {
  ASSERT_EQ(PrivateRegWrite(0xB8, 0x10, 2, 0x1234), EFI_SUCCESS);
  EXPECT_EQ(Trace(), (std::vector<Access>{{AccessKind::MmioWrite, 2, 0xFDB80010, 0x1234},
                                          {AccessKind::MmioRead, 4, kFlushAddress, 0}}));
  EXPECT_EQ(window().FlushReads(), 1u);
}

// The write and its flush happen even when the masks change nothing; there is no shortcut for an
// equal value.
TEST_F(PrivateReg, AndThenOr32WithNeutralMasksRewritesTheRegisterUnchanged) {
  window().Preset(0xEF, 0x2234, 4, 0xCAFEF00D);
  ASSERT_EQ(PrivateRegAndThenOr32(0xEF, 0x2234, 0xFFFFFFFF, 0), EFI_SUCCESS);
  EXPECT_EQ(Trace(), (std::vector<Access>{{AccessKind::MmioRead, 4, 0xFDEF2234, 0xCAFEF00D},
                                          {AccessKind::MmioWrite, 4, 0xFDEF2234, 0xCAFEF00D},
                                          {AccessKind::MmioRead, 4, kFlushAddress, 0}}));
}

TEST_F(PrivateReg, AndThenOrHelpersMaskThenSet) {
  window().Preset(0xBA, 0x061C, 4, 0xF0F0F0F0);
  // 0xF0F0F0F0 & 0xFFFF00FF = 0xF0F000F0, and setting 0x1200 gives 0xF0F012F0.
  ASSERT_EQ(PrivateRegAndThenOr32(0xBA, 0x061C, 0xFFFF00FF, 0x00001200), EFI_SUCCESS);
  EXPECT_EQ(window().Peek(0xBA, 0x061C, 4), 0xF0F012F0u);

  window().Preset(0xEF, 0x274D, 1, 0x5A);
  machine().ClearTrace();
  // 0x5A & 0x0F = 0x0A, then | 0x80 = 0x8A. The read and the write are both one byte wide.
  PrivateRegAndThenOr8(0xEF, 0x274D, 0x0F, 0x80);
  EXPECT_EQ(Trace(), (std::vector<Access>{{AccessKind::MmioRead, 1, 0xFDEF274D, 0x5A},
                                          {AccessKind::MmioWrite, 1, 0xFDEF274D, 0x8A},
                                          {AccessKind::MmioRead, 4, kFlushAddress, 0}}));
  // Offset 0x274D is the second byte of the dword at 0x274C, so 0x8A appears in bits 8-15.
  EXPECT_EQ(window().Peek(0xEF, 0x274C, 4), 0x00008A00u);  // neighbours untouched
}

TEST_F(PrivateReg, AndThenOr32AtAMisalignedOffsetTouchesNothing) {
  EXPECT_EQ(PrivateRegAndThenOr32(0xEF, 0x2236, 0xFFFFFFFF, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(window().FlushReads(), 0u);
}

// There is no read beforehand, so the whole 16-bit register becomes 1 and whatever it held is
// replaced.
TEST_F(PrivateReg, EarlyControlBitIsOneWordWrite) {
  EXPECT_EQ(SetIoHubEarlyControlBit(), EFI_SUCCESS);
  EXPECT_EQ(Trace(), (std::vector<Access>{{AccessKind::MmioWrite, 2, 0xFDC43334, 1},
                                          {AccessKind::MmioRead, 4, kFlushAddress, 0}}));
  EXPECT_EQ(window().Peek(0xC4, 0x3334, 2), 1u);
}

// ---- sideband bridge 0:31.1 ----

class SidebandBridge : public PrivateReg {
 protected:
  sim::SidebandBridgeFunction& bridge() { return *harness_.platform().sidebandBridge; }
  // Returns the values written to the hide byte at 0xE1 in the order they were written: 0 shows
  // the bridge, 1 hides it.
  std::vector<uint64_t> HideWrites() {
    std::vector<uint64_t> out;
    for (const AccessRecord& r : harness_.platform().machine.Trace()) {
      if (r.kind == AccessKind::MmioWrite && r.address == kSidebandConfig + 0xE1) {
        out.push_back(r.value);
      }
    }
    return out;
  }
};

// Pins down the simulated bridge itself, using raw bus accesses. The tests below rely on a hidden
// bridge still taking the write that shows it.
TEST_F(SidebandBridge, HiddenBridgeReadsAllOnesButTakesWrites) {
  ASSERT_TRUE(bridge().Hidden());
  EXPECT_EQ(machine().MmioRead(kSidebandConfig, 2), 0xFFFFu);
  EXPECT_EQ(machine().MmioRead(kSidebandConfig + 0xE1, 1), 0xFFu);
  machine().MmioWrite(kSidebandConfig + 0xE1, 1, 0);
  EXPECT_EQ(machine().MmioRead(kSidebandConfig, 2), sim::kSimVendorId);
  machine().MmioWrite(kSidebandConfig + 0xE1, 1, 1);
  EXPECT_EQ(machine().MmioRead(kSidebandConfig, 2), 0xFFFFu);
}

TEST_F(SidebandBridge, HpetSelectOfAHiddenBridgeIsReadShownAndHiddenAgain) {
  // Poke sets the register behind the bus, which works while the bridge is hidden.
  bridge().Poke(sim::SidebandBridgeFunction::kHpetSelect, 1, 0x82);
  UINT8 value = 0;
  EXPECT_EQ(ReadHpetAddressSelect(&value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x82);
  EXPECT_EQ(HideWrites(), (std::vector<uint64_t>{0, 1}));
  const long show = machine().IndexOf([](const AccessRecord& r) {
    return r.kind == AccessKind::MmioWrite && r.address == kSidebandConfig + 0xE1;
  });
  const long read = machine().IndexOf([](const AccessRecord& r) {
    return r.kind == AccessKind::MmioRead && r.address == kSidebandConfig + 0x60;
  });
  // The show and hide writes go to the same address, so this search starts just after the show
  // write to find the second one.
  const long hide = machine().IndexOf(
      [](const AccessRecord& r) {
        return r.kind == AccessKind::MmioWrite && r.address == kSidebandConfig + 0xE1;
      },
      show + 1);
  EXPECT_LT(show, read);
  EXPECT_LT(read, hide);
  EXPECT_TRUE(bridge().Hidden());
}

// The bridge is hidden again only if the call had to show it; one that was visible stays visible.
TEST_F(SidebandBridge, HpetSelectOfAVisibleBridgeWritesNoHideByte) {
  bridge().Poke(sim::SidebandBridgeFunction::kHide, 1, 0);
  bridge().Poke(sim::SidebandBridgeFunction::kHpetSelect, 1, 0x03);
  UINT8 value = 0;
  EXPECT_EQ(ReadHpetAddressSelect(&value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x03);
  EXPECT_TRUE(HideWrites().empty());
  EXPECT_FALSE(bridge().Hidden());
}

TEST_F(SidebandBridge, EnsureVisibleShowsTheBridgeAndLeavesItShown) {
  // 0xEE is neither answer, so the 0 and the later 1 must both have been stored by the call. The
  // second call finds the bridge shown and adds no hide-byte write.
  UINT8 wasVisible = 0xEE;
  EXPECT_EQ(EnsureSidebandBridgeVisible(kSidebandConfig, &wasVisible), EFI_SUCCESS);
  EXPECT_EQ(wasVisible, 0);
  EXPECT_FALSE(bridge().Hidden());
  EXPECT_EQ(EnsureSidebandBridgeVisible(kSidebandConfig, &wasVisible), EFI_SUCCESS);
  EXPECT_EQ(wasVisible, 1);
  EXPECT_EQ(HideWrites(), (std::vector<uint64_t>{0}));
}

TEST_F(SidebandBridge, EnsureVisibleWithoutAnOutputStillShows) {
  EXPECT_EQ(EnsureSidebandBridgeVisible(kSidebandConfig, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(bridge().Hidden());
}

}  // namespace
