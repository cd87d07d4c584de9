// The SMBus2 PPI as the controller start installs it on a simulated board, with a
// scripted device at 0x2C on the bus and the access trace cleared.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "chipset/smbus.h"
#include "config_block_guids.h"
#include "sim/harness.h"
#include "smbus_config_block.h"

namespace smbustest {

using sim::AccessKind;
using sim::AccessRecord;

constexpr uint16_t kBase = 0xEFA0;
constexpr uint8_t kDevice = 0x2C;

class SmbusFixture : public ::testing::Test {
 protected:
  // `adjust` changes the board (policy block, ARP devices) before the platform is
  // built; the PPI is then started as the hub's policy phase starts it.
  void Start(const std::function<void(sim::Board&)>& adjust = {}, bool init = true) {
    sim::Board board = sim::DefaultBoard();
    if (adjust) adjust(board);
    harness_ = std::make_unique<sim::Harness>(board);
    harness_->Prepare();
    device_ = std::make_unique<sim::ScriptedSmbusDevice>(kDevice);
    host().AddSlave(*device_);
    if (!init) return;
    ASSERT_EQ(SmbusInitController(Policy()), EFI_SUCCESS);
    VOID* interface = nullptr;
    ASSERT_EQ(harness_->core().LocatePpi(&kSmbus2PpiGuid, 0, nullptr, &interface), EFI_SUCCESS);
    ppi_ = static_cast<EFI_PEI_SMBUS2_PPI*>(interface);
    host().transactions.clear();
    machine().ClearTrace();
  }
  void SetUp() override { Start(); }

  static sim::PolicyBlock& Block(sim::Board& b) {
    return b.policy.Block(kSmbusConfigBlockGuid, kSmbusConfigBlockBytes);
  }
  ConfigBlockContainerHeader* Policy() {
    return reinterpret_cast<ConfigBlockContainerHeader*>(harness_->policyBytes().data());
  }
  sim::Machine& machine() { return harness_->machine(); }
  sim::SmbusHost& host() { return *harness_->platform().smbus; }
  sim::SmbusConfigFunction& config() { return *harness_->platform().smbusController; }
  sim::ArpResponder& arp() { return *harness_->platform().arp; }
  SmbusPrivateRecord& record() { return *SmbusRecordOf(ppi_); }

  EFI_STATUS Execute(uint32_t address, UINTN command, EFI_SMBUS_OPERATION op, bool pec,
                     UINTN* length, void* buffer) {
    return ppi_->Execute(ppi_, EFI_SMBUS_DEVICE_ADDRESS{address}, command, op, pec ? 1 : 0, length,
                         buffer);
  }
  // Writes to one I/O register of the controller, in order.
  std::vector<uint8_t> WritesTo(uint16_t reg) const {
    std::vector<uint8_t> out;
    for (const AccessRecord& r : harness_->machine().Trace()) {
      if (r.kind == AccessKind::IoWrite && r.address == kBase + reg) {
        out.push_back(static_cast<uint8_t>(r.value));
      }
    }
    return out;
  }
  size_t ReadsOf(uint16_t reg) const {
    return harness_->machine().CountAccesses(AccessKind::IoRead, kBase + reg);
  }
  // The I/O writes of the trace as (register, value).
  std::vector<std::pair<uint16_t, uint8_t>> IoWrites() const {
    std::vector<std::pair<uint16_t, uint8_t>> out;
    for (const AccessRecord& r : harness_->machine().Trace()) {
      if (r.kind == AccessKind::IoWrite && r.address >= kBase && r.address < kBase + 32u) {
        out.push_back({static_cast<uint16_t>(r.address - kBase), static_cast<uint8_t>(r.value)});
      }
    }
    return out;
  }
  // The end writes every transaction leaves: status, auxiliary status, auxiliary control.
  bool EndsWithEndWrites() const {
    const auto w = IoWrites();
    if (w.size() < 3) return false;
    return w[w.size() - 3] == std::pair<uint16_t, uint8_t>{0x00, 0xFF} &&
           w[w.size() - 2] == std::pair<uint16_t, uint8_t>{0x0C, 0x01} &&
           w[w.size() - 1] == std::pair<uint16_t, uint8_t>{0x0D, 0x00};
  }

  std::unique_ptr<sim::Harness> harness_;
  std::unique_ptr<sim::ScriptedSmbusDevice> device_;
  EFI_PEI_SMBUS2_PPI* ppi_ = nullptr;
};

}  // namespace smbustest
