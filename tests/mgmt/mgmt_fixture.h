// The default board prepared for a direct call of the management-controller code:
// the policy installed, optionally the controller's functions set up and its message
// PPI installed as the policy phase leaves them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config_block_guids.h"
#include "mgmt/mgmt_device.h"
#include "mgmt/mgmt_functions.h"
#include "mgmt/mgmt_transport.h"
#include "mgmt_interface.h"
#include "platform/common/policy_lookup.h"
#include "sim/harness.h"

namespace mgmttest {

constexpr uint64_t kUs = 1'000'000;  // picoseconds
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kS = 1000 * kMs;
constexpr uint64_t kPausePs = 10 * kUs;
constexpr uint32_t kFlagDeadlines = 1u << 0;
constexpr uint32_t kFlagSendDone = 1u << 10;
constexpr uint32_t kFlagNoRetries = 1u << 11;
constexpr uint32_t kFlagFilterOff = 1u << 12;
constexpr uint32_t kFlagFunction1 = 1u << 14;
constexpr uint32_t kDefaultFlags = kFlagDeadlines | kFlagSendDone | kFlagFunction1;

class MgmtFixture : public ::testing::Test {
 protected:
  // Builds the platform of `board` (changed by the test before) and installs the policy.
  void Prepare() {
    harness.Prepare();
    // Each pause of a delay loop lasts 10 us, so a delay overshoots by at most that
    // and seconds of waiting take few simulated accesses.
    machine().costs.pausePs = kPausePs;
    harness.InstallMasterBootModePpi();
    harness.InstallPolicy();
  }
  // Prepare, then the policy phase's controller set-up and the PPI.
  void PrepareReady() {
    Prepare();
    ASSERT_EQ(MgmtConfigureFunctions(), EFI_SUCCESS);
    ASSERT_EQ(MgmtInstallMessagePpi(), EFI_SUCCESS);
    machine().ClearTrace();
    progress().codes.clear();
  }

  sim::Board& board() { return harness.board(); }
  sim::Machine& machine() { return harness.machine(); }
  sim::MgmtController& mgmt() { return *harness.platform().mgmt; }
  sim::MgmtWindow& window(unsigned f = 0) { return *mgmt().window(f); }
  sim::MgmtFunction& function(unsigned f = 0) { return *mgmt().function(f); }
  sim::ProgressPorts& progress() { return *harness.platform().progress; }
  uint64_t Now() { return machine().Clock().NowPs(); }

  ConfigBlockHeader* MgmtBlock() {
    ConfigBlockHeader* block = nullptr;
    GetConfigBlock(reinterpret_cast<ConfigBlockContainerHeader*>(harness.policyBytes().data()),
                   &kManagementControllerConfigBlockGuid, &block);
    return block;
  }
  // Changes the installed policy's Flags (the module reads them afresh).
  void SetFlags(uint32_t flags) { ConfigBlockWrite32(MgmtBlock(), 0x1C, flags); }

  std::vector<uint16_t> Codes() {
    std::vector<uint16_t> out;
    for (const auto& c : progress().codes) out.push_back(c.value);
    return out;
  }
  // Messages the controller took on function 0.
  const std::vector<sim::MgmtReceivedMessage>& Received(unsigned f = 0) {
    return window(f).received;
  }
  size_t HostBufferWrites(uint32_t base = sim::kMgmtDefaultFunction0Bar) {
    return machine().Count([&](const sim::AccessRecord& r) {
      return r.kind == sim::AccessKind::MmioWrite && r.address == base;
    });
  }

  sim::Harness harness{sim::DefaultBoard()};
};

// Bytes 0, 1, 2, ... n-1 of a message, with `first` as its first dword.
inline std::vector<uint8_t> MessageBytes(size_t n, uint32_t first = 0x000001F1) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t i = 0; i < 4 && i < n; ++i) bytes[i] = static_cast<uint8_t>(first >> (8 * i));
  return bytes;
}
inline std::vector<uint32_t> AsDwords(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> dwords((bytes.size() + 3) / 4, 0);
  if (!bytes.empty()) std::memcpy(dwords.data(), bytes.data(), bytes.size());
  return dwords;
}

}  // namespace mgmttest
