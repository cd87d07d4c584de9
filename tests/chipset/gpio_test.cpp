#include "chipset/gpio.h"

#include <gtest/gtest.h>

#include <memory>

#include "sim/describe.h"
#include "sim/harness.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;
using sim::HubClass;

class Gpio : public ::testing::Test {
 protected:
  void Use(HubClass hubClass) {
    sim::Board board = sim::DefaultBoard();
    board.hubBridge = sim::HubBridgeIdentity(hubClass);
    harness_ = std::make_unique<sim::Harness>(board);
    harness_->Prepare();
    machine().ClearTrace();
  }
  void SetUp() override { Use(HubClass::Series1SubFamily1); }
  sim::Machine& machine() { return harness_->machine(); }
  sim::GpioCommunity& community(uint8_t port) { return *harness_->platform().Gpio(port); }
  sim::PrivateRegWindow& window() { return *harness_->platform().privateRegs; }
  size_t WindowWrites() {
    return machine().Count([](const AccessRecord& r) {
      return r.kind == AccessKind::MmioWrite && r.address >= 0xFD000000 && r.address < 0xFE000000;
    });
  }
  std::unique_ptr<sim::Harness> harness_;
};

TEST_F(Gpio, PadValidityFollowsTheSeriesTables) {
  struct Case {
    HubClass hub;
    GpioPadId pad;
    bool valid;
  } cases[] = {
      {HubClass::Series1SubFamily1, 0x01040000, true},   // group 4, pad 0
      {HubClass::Series1SubFamily1, 0x0104000C, true},   // last pad of the 13-pad group
      {HubClass::Series1SubFamily1, 0x0104000D, false},  // pad 13 of 13
      {HubClass::Series1SubFamily1, 0x01090000, true},   // last group
      {HubClass::Series1SubFamily1, 0x010A0000, false},  // beyond the 10 groups
      {HubClass::Series1SubFamily1, 0x020A0000, false},  // series-2 tag
      {HubClass::Series1SubFamily1, 0x02000000, false},
      {HubClass::Series1SubFamily2, 0x01000017, true},
      {HubClass::Series1SubFamily2, 0x01000018, false},
      {HubClass::Series2, 0x02080000, false},  // beyond the 8 groups
      {HubClass::Series2, 0x02060007, true},
      {HubClass::Series2, 0x02060008, false},  // group 6 has 8 pads
      {HubClass::Series2, 0x01000000, false},  // series-1 tag
      {HubClass::Series2, 0x02040017, true},   // series 2 group 4 has 24 pads
      {HubClass::Unrecognised, 0x01000000, false},
      {HubClass::Unrecognised, 0x02000000, false},
      {HubClass::Unrecognised, 0x03000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::Hex(c.pad, 8));
    Use(c.hub);
    EXPECT_EQ(GpioIsValidPad(c.pad), c.valid ? kTrue : kFalse);
  }
}

TEST_F(Gpio, GroupTablesAndIdsPerSeries) {
  UINT32 count = 0;
  const GpioGroupEntry* table = GpioGetGroupTable(&count);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(table[4].PadCount, 13u);
  EXPECT_EQ(table[5].PadConfigOffset, 0x5E8);
  EXPECT_EQ(table[9].Port, 0xAD);
  EXPECT_EQ(GpioGetFirstGroupId(), 0x100u);
  EXPECT_EQ(GpioGetLastGroupId(), 0x109u);
  Use(HubClass::Series2);
  table = GpioGetGroupTable(&count);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(table[1].OwnershipOffset, 0x30u);
  EXPECT_EQ(table[6].PadCount, 8u);
  EXPECT_EQ(GpioGetFirstGroupId(), 0x200u);
  EXPECT_EQ(GpioGetLastGroupId(), 0x207u);
  // A part of neither series gets the series-1 table.
  Use(HubClass::Unrecognised);
  table = GpioGetGroupTable(&count);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(GpioGetFirstGroupId(), 0x100u);
}

TEST_F(Gpio, SetOutputDrivesOnlyBitZeroOfAHostOwnedPad) {
  // Pad 9 of series-1 group 0: owner in bits 4-5 of port 0xAF offset 0x24, output
  // in bit 0 of offset 0x448.
  window().Preset(0xAF, 0x448, 4, 0x44000200);
  machine().ClearTrace();
  EXPECT_EQ(GpioSetOutput(0x01000009, 1), EFI_SUCCESS);
  EXPECT_EQ(window().Peek(0xAF, 0x448, 4), 0x44000201u);
  EXPECT_EQ(machine().CountAccesses(AccessKind::MmioRead, 0xFDAF0024), 1u);
  EXPECT_EQ(WindowWrites(), 1u);
  ASSERT_EQ(community(0xAF).outputChanges.size(), 1u);
  EXPECT_EQ(community(0xAF).outputChanges[0].pad, 9u);
  EXPECT_TRUE(community(0xAF).outputChanges[0].level);

  EXPECT_EQ(GpioSetOutput(0x01000009, 0), EFI_SUCCESS);
  EXPECT_EQ(window().Peek(0xAF, 0x448, 4), 0x44000200u);
  EXPECT_FALSE(community(0xAF).OutputLevel(0, 9));
}

TEST_F(Gpio, OnlyOwnerBitsZeroAndOneDecideHostOwnership) {
  struct Case {
    uint32_t ownership;  // dword at port 0xAF offset 0x24 (pads 8-15)
    EFI_STATUS expected;
  } cases[] = {
      {0x00000010, EFI_UNSUPPORTED},  // pad 9 owner 1
      {0x00000030, EFI_UNSUPPORTED},  // owner 3
      {0x000000C0, EFI_SUCCESS},      // bits 2-3 of the nibble do not name the owner
      {0xFFFFFF0F, EFI_SUCCESS},      // other pads' nibbles do not matter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::Hex(c.ownership, 8));
    SetUp();
    window().Preset(0xAF, 0x24, 4, c.ownership);
    window().Preset(0xAF, 0x448, 4, 0x44000200);
    machine().ClearTrace();
    EXPECT_EQ(GpioSetOutput(0x01000009, 1), c.expected);
    EXPECT_EQ(GpioIsHostOwned(0x01000009), c.expected == EFI_SUCCESS ? kTrue : kFalse);
    UINT32 owner = 99;
    EXPECT_EQ(GpioGetPadOwner(0x01000009, &owner), EFI_SUCCESS);
    EXPECT_EQ(owner, (c.ownership >> 4) & 3);
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(WindowWrites(), 0u);
      EXPECT_EQ(window().Peek(0xAF, 0x448, 4), 0x44000200u);
    }
  }
}

TEST_F(Gpio, RefusedCallsTouchNoRegister) {
  // A value above 1 is refused before the hub identity is even read.
  EXPECT_EQ(GpioSetOutput(0x01000009, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GpioSetOutput(0x01000009, 0xFFFFFFFF), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(machine().Trace().empty());
  // An invalid pad reads the identity, but no GPIO register.
  EXPECT_EQ(GpioSetOutput(0x0104000D, 1), EFI_INVALID_PARAMETER);
  UINT32 owner = 7;
  EXPECT_EQ(GpioGetPadOwner(0x010A0000, &owner), EFI_INVALID_PARAMETER);
  EXPECT_EQ(owner, 7u);
  EXPECT_EQ(GpioGetPadOwner(0x01000000, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GpioIsHostOwned(0x020A0000), kFalse);
  GpioWriteOutputBit(0x010A0000, 1);
  EXPECT_EQ(machine().Count([](const AccessRecord& r) {
              return r.address >= 0xFD000000 && r.address < 0xFE000000;
            }),
            0u);
}

TEST_F(Gpio, SeriesTwoPadsUseTheirOwnLayout) {
  Use(HubClass::Series2);
  // Group 6 is the second group of port 0xAC: ownership from offset 0x30, pad 7
  // configuration at 0x4F8.
  community(0xAC).SetOwner(1, 7, 0);
  community(0xAC).SetOwner(1, 6, 2);
  EXPECT_EQ(GpioSetOutput(0x02060007, 1), EFI_SUCCESS);
  EXPECT_TRUE(community(0xAC).OutputLevel(1, 7));
  EXPECT_EQ(window().Peek(0xAC, 0x4F8, 4), 1u);
  EXPECT_EQ(GpioSetOutput(0x02060006, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(machine().CountAccesses(AccessKind::MmioRead, 0xFDAC0030), 2u);
  // Series-2 group 1 owns its pads from 0x30, not from the series-1 offset 0x2C.
  community(0xAF).SetOwner(1, 0, 1);
  EXPECT_EQ(GpioSetOutput(0x02010000, 1), EFI_UNSUPPORTED);
}

}  // namespace
