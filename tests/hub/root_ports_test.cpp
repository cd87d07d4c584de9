// Root-port helpers and fabric disables against the simulated hub's private ports.
#include "hub/root_ports.h"

#include <gtest/gtest.h>

#include "hub/fabric.h"
#include "hub_fixture.h"

namespace {

using hubtest::HubFixture;
using hubtest::PrivateWrite;
using sim::HubClass;

// The value for a port packs its device and function as device << 4 | function << 1, so port 9,
// function 1 of device 0x1D, expects 0x1D2. On the 12-port hub the whole write list is compared,
// so order, width and a stray extra write matter as much as the values.
TEST(HubRootPorts, DeviceIdsOnTwelveAndTwentyFourPorts) {
  HubFixture series2(HubClass::Series2);
  series2.Prepare();
  HubRootPortAssignDeviceIds();
  std::vector<PrivateWrite> expected;
  const uint32_t values12[] = {0x1C0, 0x1C2, 0x1C4, 0x1C6, 0x1C8, 0x1CA, 0x1CC, 0x1CE,
                               0x1D0, 0x1D2, 0x1D4, 0x1D6};
  for (unsigned i = 0; i < 12; ++i) {
    expected.push_back({0xBA, static_cast<uint16_t>(0x4198 + 4 * i), 4, values12[i]});
  }
  EXPECT_EQ(series2.PrivateWrites(), expected);

  // The helpers take no hub argument: from here on the calls must reach the fixture prepared last,
  // although series2 is still alive.
  HubFixture subFamily2(HubClass::Series1SubFamily2);
  subFamily2.Prepare();
  HubRootPortAssignDeviceIds();
  const auto writes = subFamily2.PrivateWrites();
  ASSERT_EQ(writes.size(), 24u);
  for (unsigned i = 0; i < 24; ++i) {
    // Eight ports share a device, but the device numbers do not simply climb: ports 16 to 23 go to
    // 0x1B, below the other two.
    const uint32_t device = i < 8 ? 0x1C : i < 16 ? 0x1D : 0x1B;
    EXPECT_EQ(writes[i], (PrivateWrite{0xBA, static_cast<uint16_t>(0x4274 + 4 * i), 4,
                                       (device << 4) | ((i % 8) << 1)}))
        << i;
  }
  EXPECT_EQ(writes[16].value, 0x1B0u);
  EXPECT_EQ(writes[23].value, 0x1BEu);
}

// The offset falls as the index rises, and the last port of these hubs sits at 0x203C. Both ends
// fit a step of 0x100 per port: on series 2, 0x2B3C - 11 * 0x100 = 0x203C.
TEST(HubRootPorts, FabricOffsetOfFirstAndLastPortPerHubClass) {
  struct Case {
    HubClass hub;
    uint8_t index;
    uint16_t offset;
  } cases[] = {
      {HubClass::Series2, 0, 0x2B3C},           {HubClass::Series2, 11, 0x203C},
      {HubClass::Series1SubFamily2, 0, 0x373C}, {HubClass::Series1SubFamily2, 23, 0x203C},
      {HubClass::Series1SubFamily1, 0, 0x333C}, {HubClass::Series1SubFamily1, 19, 0x203C},
  };
  for (const Case& c : cases) {
    // A new hub per row keeps the disable bit set by one row from satisfying the check of the
    // next.
    HubFixture hub(c.hub);
    hub.Prepare();
    EXPECT_EQ(HubRootPortGetFabricOffset(c.index), c.offset) << int(c.hub) << " " << int(c.index);
    HubRootPortDisable(c.index);
    EXPECT_EQ(hub.Private32(0xBA, c.offset) & 0x100, 0x100u);
  }
}

TEST(HubRootPorts, DeviceAndFunctionComeFromTheControllerStraps) {
  HubFixture hub(HubClass::Series1SubFamily1);
  // One nibble per port, lowest first, with four ports to a controller. Port 9 is the second port
  // of controller 2, so its function is (0x5140 >> 4) & 0xF = 4.
  hub.board().hubRootPortStraps[2] = 0x5140;  // controller 2: functions 0, 4, 1, 5
  hub.Prepare();
  uint32_t device = 0, function = 0;
  ASSERT_EQ(HubRootPortGetDeviceFunction(9, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(device, 0x1Du);
  EXPECT_EQ(function, 4u);
  // Device at bit 15 and function at bit 12 give 0xF00EC000 here.
  EXPECT_EQ(HubRootPortGetConfigBase(9), 0xF0000000u + (0x1Du << 15) + (4u << 12));
  ASSERT_EQ(HubRootPortGetDeviceFunction(5, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(device, 0x1Cu);
  EXPECT_EQ(function, 5u);
  // This hub has ports 0 to 19, so 20 is the first index past the end.
  EXPECT_EQ(HubRootPortGetDeviceFunction(20, &device, &function), EFI_INVALID_PARAMETER);
}

TEST(HubRootPorts, ControllerCountAndLaneConfigOverTheSideband) {
  HubFixture hub(HubClass::Series1SubFamily2);
  hub.board().hubLaneConfig = {0, 1, 2, 3, 0, 2};
  hub.Prepare();
  EXPECT_EQ(HubRootPortGetControllerCount(), 6);
  const uint32_t expected[] = {0, 1, 2, 3, 0, 2};
  for (uint8_t k = 0; k < 6; ++k) EXPECT_EQ(HubRootPortGetControllerLaneConfig(k), expected[k]) << int(k);
  // Each read went to the controller's own port as a configuration read of 0xFC.
  const auto& messages = hub.platform().sidebandBridge->messages;
  ASSERT_EQ(messages.size(), 6u);
  // The sixth controller answers at 0xC9, not 0xE5, so the port cannot be computed as 0xE0 plus
  // the controller number.
  const uint8_t ports[] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xC9};
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(messages[k].port, ports[k]);
    EXPECT_EQ(messages[k].opcode, 4);
    EXPECT_EQ(messages[k].offset, 0xFC);
  }
  // A controller whose endpoint answers with an error reads as configuration 0.
  hub.platform().sidebandBridge->endpoints.FailPort(0xE3, 1);
  // Controller 3 read as 3 above, so the 0 comes from the failed message and not from its stored
  // configuration.
  EXPECT_EQ(HubRootPortGetControllerLaneConfig(3), 0u);

  HubFixture series2(HubClass::Series2);
  series2.Prepare();
  EXPECT_EQ(HubRootPortGetControllerCount(), 3);
  HubFixture other(HubClass::Series1SubFamily1);
  other.Prepare();
  EXPECT_EQ(HubRootPortGetControllerCount(), 5);
}

TEST(HubRootPorts, LaneWidthsWriteTheCodesOfTheConfiguration) {
  HubFixture hub(HubClass::Series2);
  hub.Prepare();
  // Starting from all ones shows which bits the later write replaces: code 2 in the low five bits
  // turns 0xFFFFFFFF into 0xFFFFFFE2.
  hub.platform().privateRegs->Preset(0xBA, 0x41CC + 4 * 19, 4, 0xFFFFFFFF);
  ASSERT_EQ(HubRootPortSetLaneWidths(1, 2), EFI_SUCCESS);
  // Controller 1 on series 2: ports (19,20,12) (22,23,13) (25,26,14) (28,29,15).
  const uint8_t regs[4][3] = {{19, 20, 12}, {22, 23, 13}, {25, 26, 14}, {28, 29, 15}};
  // Configuration 2 alternates codes 2 and 4 over the controller's four ports. The three registers
  // of a port take the same code, but the third is counted from a different base, 0x45D0 instead
  // of 0x41CC.
  const uint32_t codes[4] = {2, 4, 2, 4};
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(hub.Private32(0xBA, 0x41CC + 4 * regs[j][0]) & 0x1F, codes[j]) << j;
    EXPECT_EQ(hub.Private32(0xBA, 0x41CC + 4 * regs[j][1]) & 0x1F, codes[j]) << j;
    EXPECT_EQ(hub.Private32(0xBA, 0x45D0 + 4 * regs[j][2]) & 0x1F, codes[j]) << j;
  }
  EXPECT_EQ(hub.Private32(0xBA, 0x41CC + 4 * 19), 0xFFFFFFE2u) << "bits above the code are kept";
  EXPECT_EQ(hub.PrivateWrites().size(), 12u);

  // The trace still holds the 12 writes of the accepted call; without clearing it, the check that
  // refused calls write nothing would fail.
  hub.machine().ClearTrace();
  // Configuration 3 is accepted further down, so 4 tests the first value above it.
  EXPECT_EQ(HubRootPortSetLaneWidths(0, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HubRootPortSetLaneWidths(3, 0), EFI_INVALID_PARAMETER) << "series 2 has 3 controllers";
  EXPECT_TRUE(hub.PrivateWrites().empty());

  HubFixture subFamily2(HubClass::Series1SubFamily2);
  subFamily2.Prepare();
  ASSERT_EQ(HubRootPortSetLaneWidths(5, 3), EFI_SUCCESS);
  // The register bases depend on the hub too: 0x42D8 + 4 * 191 is 0x45D4 here, where series 2
  // counts from 0x41CC.
  EXPECT_EQ(subFamily2.Private32(0xBA, 0x42D8 + 4 * 191) & 0x1F, 4u);
  EXPECT_EQ(subFamily2.Private32(0xBA, 0x4834 + 4 * 35) & 0x1F, 4u);
}

TEST(HubFabric, SegmentDisablesSetBit8AtTheFunctionBase) {
  struct Case {
    HubClass hub;
    // Holding the function in the row lets one loop cover three segments, whose private ports are
    // 0xBA, 0xBB and 0xBC.
    EFI_STATUS (*disable)(UINT8);
    uint8_t index;
    uint8_t port;
    uint16_t offset;  // 0: refused
  } cases[] = {
      {HubClass::Series2, FabricDisableSegment1Device, 1, 0xBA, 0xA1C},
      {HubClass::Series1SubFamily1, FabricDisableSegment1Device, 3, 0xBA, 0x31C},
      {HubClass::Series1SubFamily1, FabricDisableSegment1Device, 4, 0xBA, 0x01C},
      {HubClass::Series2, FabricDisableSegment1Device, 0, 0xBA, 0},
      {HubClass::Series2, FabricDisableSegment2Device, 0, 0xBB, 0x51C},
      {HubClass::Series1SubFamily1, FabricDisableSegment2Device, 3, 0xBB, 0x21C},
      {HubClass::Series1SubFamily1, FabricDisableSegment2Device, 4, 0xBB, 0},
      {HubClass::Series2, FabricDisableSegment3Device, 4, 0xBC, 0x91C},
      {HubClass::Series2, FabricDisableSegment3Device, 10, 0xBC, 0xF1C},
      {HubClass::Series1SubFamily1, FabricDisableSegment3Device, 0, 0xBC, 0x111C},
      {HubClass::Series1SubFamily1, FabricDisableSegment3Device, 5, 0xBC, 0},
      {HubClass::Series1SubFamily1, FabricDisableSegment3Device, 11, 0xBC, 0},
  };
  for (const Case& c : cases) {
    HubFixture hub(c.hub);
    hub.Prepare();
    const EFI_STATUS status = c.disable(c.index);
    // Zero can mark a refusal because no accepted row has offset 0. The continue skips the success
    // checks, which would fail for a refused index.
    if (c.offset == 0) {
      EXPECT_EQ(status, EFI_INVALID_PARAMETER) << int(c.index);
      EXPECT_TRUE(hub.PrivateWrites().empty());
      continue;
    }
    EXPECT_EQ(status, EFI_SUCCESS);
    // Comparing the whole list demands exactly one 4-byte write, so touching a second function
    // would fail the row.
    EXPECT_EQ(hub.PrivateWrites(), (std::vector<PrivateWrite>{{c.port, c.offset, 4, 0x100}}))
        << int(c.index);
  }
}

TEST(HubFabric, EnableClearsOnlyBit8AndTheFixedFunctionFollowsTheSeries) {
  HubFixture hub(HubClass::Series1SubFamily1);
  hub.Prepare();
  // Bits 0 and 9 are set next to the disable bit 8, so 0x301 must become 0x201; clearing the whole
  // register would show.
  hub.platform().privateRegs->Preset(0xBA, 0x41C, 4, 0x00000301);
  ASSERT_EQ(FabricEnableSegment1Device(2), EFI_SUCCESS);
  EXPECT_EQ(hub.Private32(0xBA, 0x41C), 0x00000201u);
  FabricDisableSegment1FixedDevice();
  EXPECT_EQ(hub.Private32(0xBA, 0xC1C), 0x100u);
  HubFixture series2(HubClass::Series2);
  series2.Prepare();
  // The fixed function takes no index, so the hub alone picks the register: 0xC1C on the first
  // hub, 0x101C on series 2.
  FabricDisableSegment1FixedDevice();
  EXPECT_EQ(series2.Private32(0xBA, 0x101C), 0x100u);
}

}  // namespace
