// A machine with the processor root-port complex, a ProcessorPcieConfigBlock and a
// HostBridgeMiscConfigBlock in test memory, and the two operation tables built over
// them, for the root-port tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config_block_guids.h"
#include "host_bridge_hobs.h"
#include "host_bridge_policy.h"
#include "hostbridge/host_bridge_early.h"
#include "hostbridge/root_port_ops.h"
#include "platform/platform.h"
#include "sim/harness.h"

namespace rootport {

// Build writes this address to offset 0x68 of the host bridge, with bit 0 set to enable it.
constexpr uint32_t kLinkBlock = 0xFED18000;
constexpr uint32_t kMiscWindow = 0xFED1A000;
// Bus 0, device 1, function 0: 0xF0000000 + (1 << 15). Function f follows at f << 12.
constexpr uint32_t kPort0 = 0xF0008000;
constexpr uint32_t kCounter = 0xFED85000;
// Pad 9 of the hub's first GPIO group: the endpoint reset signal of these boards.
constexpr uint32_t kResetPad = 0x01000009;

class RootPortTest : public ::testing::Test {
 protected:
  RootPortTest() {
    // With bifurcation 0 all three functions are enumerated; with 1 the port is a single x16 on
    // function 0.
    complex.bifurcation = 0;
    // Byte 2 holds the length of the block, which the flow checks before using the root-port
    // fields. A test that refills policy has to set it again.
    policy[2] = static_cast<uint8_t>(policy.size());
    ConfigBlockWrite32(Misc(), kHostBridgeMiscMiscWindowBase, kMiscWindow);
  }
  // Has to come before Build, which hands complex to the board. The device IDs differ by function
  // (0x2241 to 0x2243), so mixed-up ports can be told apart, and the returned reference lets a
  // test adjust the endpoint further.
  sim::ProcessorRootPortEndpoint& Endpoint(unsigned f, uint8_t speed = 3, uint8_t width = 16) {
    sim::ProcessorRootPortEndpoint& ep = complex.endpoints[f];
    ep.present = true;
    ep.maxSpeed = speed;
    ep.maxWidth = width;
    ep.deviceId = static_cast<uint16_t>(0x2241 + f);
    complex.slotPresence[f] = true;
    return ep;
  }
  // Builds the machine and the tables; the HOBs of the host-bridge stage exist.
  void Build() {
    // Bits 3, 2 and 1 stand for functions 0, 1 and 2, in that reversed order.
    board.hostBridgeCapabilities.deviceEnables |= 0x0E;
    complex.resetWired = true;
    complex.resetCommunityPort = 0xAF;
    complex.resetGroup = 0;
    complex.resetPad = 9;
    board.processorRootPortComplex = complex;
    harness = std::make_unique<sim::Harness>(board);
    harness->Prepare();
    // The upper half goes first, so the address is complete when the lower half sets the enable
    // bit.
    PciWrite32(0, 0, 0, 0x6C, 0);
    PciWrite32(0, 0, 0, 0x68, kLinkBlock | 1);
    HostBridgeStatusHob* status = nullptr;
    HostBridgeDataHob* data = nullptr;
    HostBridgeCreateHobs(Misc(), &status, &data, &saved);
    statusHob = status;
    dataHob = data;
    RootPortBuildOps(&ops);
    ASSERT_EQ(RootPortBuildSiliconOps(Policy(), Misc(), &silicon), EFI_SUCCESS);
    ops.SiliconOps = &silicon;
  }
  // Enumerates the ports, waits for their links and detects the endpoints.
  void BringUp() {
    ops.Enumerate(&ops, ports, &count);
    // Ports without an endpoint are passed over to save their link timeout. Detection follows the
    // waits because an endpoint can answer only across a link that is up.
    for (uint8_t i = 0; i < count; ++i) {
      if (complex.endpoints[ports[i].Function].present) RootPortWaitForLinkUp(&ops, &ports[i]);
    }
    ops.DetectEndpoints(&ops, ports, count);
  }
  ConfigBlockHeader* Policy() { return reinterpret_cast<ConfigBlockHeader*>(policy.data()); }
  ConfigBlockHeader* Misc() { return reinterpret_cast<ConfigBlockHeader*>(misc.data()); }
  void SetLinks(uint32_t bits) { ConfigBlockWrite32(Policy(), kRootPortPolicyLinks, bits); }
  uint32_t Links() { return ConfigBlockRead32(Policy(), kRootPortPolicyLinks); }
  // Port j enabled, with equalization mode `mode` and equalization on.
  void EnablePort(unsigned j, unsigned mode) {
    // Each port has two flag bits from bit 10, two equalization bits from bit 12 of the links
    // dword and three mode bits from bit 18. Port 1 with mode 4 sets flag bit 12, links bit 14 and
    // 4 << 21. A mode above 7 would spill into the next port's field.
    ConfigBlockWrite32(Policy(), kRootPortPolicyFlags,
                       ConfigBlockRead32(Policy(), kRootPortPolicyFlags) | (1u << (10 + 2 * j)));
    SetLinks((Links() & ~(7u << (18 + 3 * j))) | (mode << (18 + 3 * j)) | (1u << (12 + 2 * j)));
  }
  sim::Machine& machine() { return harness->machine(); }
  sim::ProcessorRootPortComplex& model() { return *harness->platform().rootPortComplex; }
  sim::PciConfigFunction& hostBridge() { return *harness->platform().hostBridge; }
  uint32_t Port(unsigned f, uint32_t reg) {
    return static_cast<uint32_t>(model().Function(f).Peek(reg, 4));
  }
  // All bundles are controlled through function 0, with registers 0x20 apart: bundle 7 is at
  // 0x9FC.
  bool BundleOff(unsigned b) { return (Port(0, 0x91C + 0x20 * b) & 0x80000000u) != 0; }
  uint8_t BundlesOff() {
    uint8_t bits = 0;
    for (unsigned b = 0; b < 8; ++b) bits = static_cast<uint8_t>(bits | (BundleOff(b) << b));
    return bits;
  }
  uint64_t Now() { return machine().Clock().NowPs(); }
  // Null when the function was not enumerated, as for functions 1 and 2 with bifurcation 1.
  PortRecord* Record(uint8_t function) {
    for (uint8_t i = 0; i < count; ++i) {
      if (ports[i].Function == function) return &ports[i];
    }
    return nullptr;
  }

  sim::Board board = sim::DefaultBoard();
  sim::ProcessorRootPortSettings complex;
  std::unique_ptr<sim::Harness> harness;
  std::vector<uint8_t> policy = std::vector<uint8_t>(0x90, 0);
  std::vector<uint8_t> misc = std::vector<uint8_t>(0x80, 0);
  RootPortOps ops{};
  RootPortSiliconOps silicon{};
  PortRecord ports[3]{};
  uint8_t count = 0;
  SavedRootPortDataHob* saved = nullptr;
  HostBridgeStatusHob* statusHob = nullptr;
  HostBridgeDataHob* dataHob = nullptr;
};

}  // namespace rootport
