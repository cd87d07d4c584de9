// Sideband messages through the simulated bridge 0:31.1 and its engine.
#include "hub/sideband_message.h"

#include <gtest/gtest.h>

#include "hub_fixture.h"

namespace {

using hubtest::HubFixture;
using sim::AccessKind;
using sim::AccessRecord;
using sim::HubClass;

// Device 31 at bit 15 adds 0xF8000 and function 1 at bit 12 adds 0x1000 to the base 0xF0000000.
constexpr uint64_t kBridge = 0xF00F9000;  // 0:31.1

struct SidebandMessageTest : testing::Test {
  HubFixture hub{HubClass::Series1SubFamily1};
  // This word and the 0xEE in response are marker values: finding them unchanged after a call
  // proves that the call did not store a result there.
  uint32_t data = 0x5A5A5A5A;
  uint8_t response = 0xEE;
  SidebandMessage message{};

  void SetUp() override {
    hub.Prepare();
    message.Address = 0xFC;
    message.FunctionId = 0xE0;
    message.Data = &data;
    message.Response = &response;
    message.Opcode = 4;
  }
  sim::SidebandBridgeFunction& bridge() { return *hub.platform().sidebandBridge; }
  // Collects offset and value of the writes to 0xD0-0xDF, in trace order. Writes to the visibility
  // byte at 0xE1 fall outside the window, so hiding and showing the bridge does not disturb the
  // comparison.
  std::vector<std::pair<uint64_t, uint64_t>> BridgeWrites() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const AccessRecord& r : hub.machine().Trace()) {
      if (r.kind == AccessKind::MmioWrite && r.address >= kBridge + 0xD0 && r.address < kBridge + 0xE0) {
        out.emplace_back(r.address - kBridge, r.value);
      }
    }
    return out;
  }
};

TEST_F(SidebandMessageTest, LaneConfigReadProgramsTheEngineInOrderAndReturnsTheData) {
  hub.board().hubLaneConfig[0] = 3;
  // SetUp has already prepared the hub, so it is prepared again after the lane configuration
  // changes.
  hub.Prepare();
  bridge().Poke(0xD8, 2, 0x0078);  // bits the engine keeps (3-6) from an earlier use
  ASSERT_EQ(SendSidebandMessage(&message, 0xE0), EFI_SUCCESS);
  EXPECT_EQ(data, 3u << 14);
  EXPECT_EQ(response, 0);
  // Bit 0 of 0xD8 starts the engine and is set only by the last write, once address, function id
  // and data are in place. Opcode 4 goes in from bit 8 and the kept bits stay, giving 0x0478 and
  // then 0x0479. A read sends 0 as data, not the caller's 0x5A5A5A5A.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {0xD0, 0xE00000FC}, {0xDC, 0}, {0xD8, 0x0478}, {0xDA, 0xF0E0}, {0xD4, 0}, {0xD8, 0x0479}};
  EXPECT_EQ(BridgeWrites(), expected);
  ASSERT_EQ(bridge().messages.size(), 1u);
  EXPECT_EQ(bridge().messages[0].functionId, 0xE0);
  EXPECT_EQ(bridge().messages[0].opcode, 4);
}

TEST_F(SidebandMessageTest, ErrorResponseLeavesTheDataWordAndReportsTheStatus) {
  bridge().endpoints.FailPort(0xE0, 2);
  EXPECT_EQ(SendSidebandMessage(&message, 0xE0), EFI_DEVICE_ERROR);
  EXPECT_EQ(data, 0x5A5A5A5Au);
  EXPECT_EQ(response, 2);
}

TEST_F(SidebandMessageTest, AStaleErrorOfTheLastMessageDoesNotFailTheNext) {
  bridge().endpoints.FailPort(0xE0, 2);
  EXPECT_EQ(SendSidebandMessage(&message, 0xE0), EFI_DEVICE_ERROR);
  // Port 0xE1 has no failure set, so an error here could only be the status left by the message
  // before.
  EXPECT_EQ(SendSidebandMessage(&message, 0xE1), EFI_SUCCESS);
  EXPECT_EQ(response, 0);
}

TEST_F(SidebandMessageTest, WriteSendsTheDataAndLeavesTheCallersWord) {
  message.Opcode = 5;
  // The low 16 bits, 0x00A0, are the register offset, and the part above them, 0x1234, travels as
  // the extended address.
  message.Address = 0x0000123400A0ull;
  message.FunctionId = 0xCA;
  data = 0x00070000;
  ASSERT_EQ(SendSidebandMessage(&message, 0xCB), EFI_SUCCESS);
  EXPECT_EQ(data, 0x00070000u);
  EXPECT_EQ(bridge().endpoints.Register(0xCB, 0xCA, 0xA0), 0x00070000u);
  ASSERT_EQ(bridge().messages.size(), 1u);
  EXPECT_EQ(bridge().messages[0].extended, 0x1234u);
  EXPECT_EQ(bridge().messages[0].offset, 0xA0);
}

TEST_F(SidebandMessageTest, UnknownOpcodesAreRefusedBeforeAnyAccess) {
  for (uint32_t opcode : {2u, 3u, 8u, 18u, 20u}) {
    message.Opcode = opcode;
    EXPECT_EQ(SendSidebandMessage(&message, 0xE0), EFI_INVALID_PARAMETER) << opcode;
  }
  // An empty trace means not even a read took place, so the opcode is checked before the bridge is
  // shown or the engine polled.
  EXPECT_EQ(hub.machine().Trace().size(), 0u);
  EXPECT_EQ(response, 0xEE);
}

TEST_F(SidebandMessageTest, BridgeVisibilityIsRestoredOnEveryPath) {
  ASSERT_TRUE(bridge().Hidden());
  EXPECT_EQ(SendSidebandMessage(&message, 0xE0), EFI_SUCCESS);
  EXPECT_TRUE(bridge().Hidden());
  bridge().endpoints.FailPort(0xE0, 1);
  EXPECT_EQ(SendSidebandMessage(&message, 0xE0), EFI_DEVICE_ERROR);
  EXPECT_TRUE(bridge().Hidden());
  // An engine that never finishes: both waits give up after their bound.
  bridge().stuckBusy = true;
  EXPECT_EQ(SendSidebandMessageBounded(&message, 0xE0, 64), EFI_DEVICE_ERROR);
  EXPECT_TRUE(bridge().Hidden());

  bridge().stuckBusy = false;
  // A bridge found visible must stay visible, and the count below also rules out hiding it and
  // showing it again in between.
  bridge().Poke(0xE1, 1, 0);  // shown by the platform
  hub.machine().ClearTrace();
  EXPECT_EQ(SendSidebandMessage(&message, 0xE1), EFI_SUCCESS);
  EXPECT_FALSE(bridge().Hidden());
  EXPECT_EQ(hub.machine().Count([](const AccessRecord& r) {
    return r.kind == AccessKind::MmioWrite && r.address == kBridge + 0xE1;
  }), 0u);
}

TEST_F(SidebandMessageTest, StuckEngineBeforeTheMessageTimesOutWithNothingSent) {
  bridge().StartBusy(1000);
  bridge().stuckBusy = true;
  EXPECT_EQ(SendSidebandMessageBounded(&message, 0xE0, 100), EFI_DEVICE_ERROR);
  EXPECT_TRUE(bridge().messages.empty());
  EXPECT_EQ(response, 0xEE) << "the status is set only once the engine was idle";
  // The bound counts polls of 0xD8: a limit of 100 gives exactly 100 reads before the call gives
  // up.
  EXPECT_EQ(hub.machine().Count([](const AccessRecord& r) {
    return r.kind == AccessKind::MmioRead && r.address == kBridge + 0xD8;
  }), 100u);
}

TEST_F(SidebandMessageTest, EngineBusyWithAnEarlierMessageIsWaitedFor) {
  // This busy period ends by itself, unlike stuckBusy, so the message goes out once, after the
  // wait.
  bridge().StartBusy(5);
  ASSERT_EQ(SendSidebandMessage(&message, 0xE0), EFI_SUCCESS);
  EXPECT_EQ(bridge().messages.size(), 1u);
}

}  // namespace
