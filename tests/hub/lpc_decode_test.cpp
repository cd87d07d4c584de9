// The diagnostic-port decode against the simulated LPC bridge, whose ranges forward
// ports by address mask as the hardware does.
#include "hub/lpc_decode.h"

#include <gtest/gtest.h>

#include "hub_fixture.h"

namespace {

using hubtest::HubFixture;
using sim::HubClass;

constexpr uint32_t RangeReg(uint32_t base, uint32_t length) {
  return (((length - 1) & 0xFC) << 16) | base | 1;
}

struct DecodeCase {
  const char* name;
  std::array<uint32_t, 4> before;
  EFI_STATUS status;
  std::array<uint32_t, 4> after;
};

const DecodeCase kCases[] = {
    {"already decoded", {RangeReg(0x80, 0x10), 0, 0, 0}, EFI_SUCCESS, {RangeReg(0x80, 0x10), 0, 0, 0}},
    {"wider block already decoded", {0, 0, RangeReg(0x80, 0x40), 0}, EFI_SUCCESS,
     {0, 0, RangeReg(0x80, 0x40), 0}},
    // 0x40-0x7F ends below the diagnostic ports: they need a slot of their own.
    {"below the ports", {RangeReg(0x40, 0x40), 0, 0, 0}, EFI_SUCCESS,
     {RangeReg(0x40, 0x40), RangeReg(0x80, 0x10), 0, 0}},
    {"upper half widened in place", {0, RangeReg(0x88, 0x08), 0, 0}, EFI_SUCCESS,
     {0, RangeReg(0x80, 0x10), 0, 0}},
    {"lower half widened in place", {RangeReg(0x80, 0x08), 0, 0, 0}, EFI_SUCCESS,
     {RangeReg(0x80, 0x10), 0, 0, 0}},
    {"inside the ports is not an overlap", {RangeReg(0x84, 0x08), 0, 0, 0}, EFI_SUCCESS,
     {RangeReg(0x84, 0x08), RangeReg(0x80, 0x10), 0, 0}},
    // Starts below 0x80 but ends at 0x8B: not yet decoded, and widening would give an
    // unaligned block the mask cannot express.
    {"short of the end", {RangeReg(0x7C, 0x10), 0, 0, 0}, EFI_SUCCESS,
     {RangeReg(0x7C, 0x10), RangeReg(0x80, 0x10), 0, 0}},
    {"unaligned widening", {RangeReg(0x7C, 0x08), 0, 0, 0}, EFI_SUCCESS,
     {RangeReg(0x7C, 0x08), RangeReg(0x80, 0x10), 0, 0}},
    {"all four in use",
     {RangeReg(0x200, 0x10), RangeReg(0x300, 0x10), RangeReg(0x400, 0x10), RangeReg(0x500, 0x10)},
     EFI_OUT_OF_RESOURCES,
     {RangeReg(0x200, 0x10), RangeReg(0x300, 0x10), RangeReg(0x400, 0x10), RangeReg(0x500, 0x10)}},
};

TEST(Port80Decode, TableOfStartingRanges) {
  for (const DecodeCase& c : kCases) {
    HubFixture hub(HubClass::Series1SubFamily1);
    hub.Prepare();
    for (unsigned i = 0; i < 4; ++i) hub.platform().hubBridge->Poke(0x84 + 4 * i, 4, c.before[i]);
    EXPECT_EQ(IoHubAddPort80Decode(), c.status) << c.name;
    for (unsigned i = 0; i < 4; ++i) {
      EXPECT_EQ(hub.platform().hubBridge->Peek(0x84 + 4 * i, 4), c.after[i]) << c.name << " " << i;
      // The link side mirrors what was written, and only that.
      const uint32_t mirror = hub.Private32(0xEF, static_cast<uint16_t>(0x2730 + 4 * i));
      EXPECT_EQ(mirror, c.after[i] != c.before[i] ? c.after[i] : 0u) << c.name << " " << i;
    }
    if (c.status == EFI_SUCCESS) {
      for (uint16_t port = 0x80; port < 0x90; ++port) {
        EXPECT_TRUE(hub.platform().hubBridge->DecodesPort(port)) << c.name << " port " << port;
      }
    }
  }
}

TEST(Port80Decode, DecodeLockRefusesWithNothingWritten) {
  HubFixture hub(HubClass::Series2);
  hub.Prepare();
  hub.platform().privateRegs->Preset(0xEF, 0x2234, 4, 0x80000000);
  EXPECT_EQ(IoHubAddPort80Decode(), EFI_UNSUPPORTED);
  EXPECT_EQ(hub.machine().Count([](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::MmioWrite;
  }), 0u);
}

TEST(Port80Decode, DecodedFormOfTheRegisters) {
  HubFixture hub(HubClass::Series1SubFamily1);
  hub.Prepare();
  hub.platform().hubBridge->Poke(0x84, 4, 0x000C0081);
  hub.platform().hubBridge->Poke(0x88, 4, 0x00FC0800);  // disabled, 256 bytes at 0x800
  uint32_t out[4] = {};
  ASSERT_EQ(GetLpcDecodeRanges(out), EFI_SUCCESS);
  EXPECT_EQ(out[0], 0x80100080u);
  EXPECT_EQ(out[1], 0x01000800u);
  EXPECT_EQ(out[2], 0x00040000u) << "a register reading 0: base 0, length 4";
  EXPECT_EQ(GetLpcDecodeRanges(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
