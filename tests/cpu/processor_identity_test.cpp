// Processor signature, stepping and host-bridge class on simulated processors.
#include "cpu/processor_identity.h"

#include <gtest/gtest.h>

#include <set>

#include "sim/harness.h"

namespace {

struct Identity {
  uint32_t cpuidEax;  // CPUID(1).EAX as the processor reports it
  uint16_t hostBridgeId;
};

class ProcessorIdentity : public ::testing::Test {
 protected:
  void Start(const Identity& id) {
    sim::Board board = sim::DefaultBoard();
    board.processor.signature = id.cpuidEax & ~0xFu;
    board.processor.stepping = static_cast<uint8_t>(id.cpuidEax & 0xF);
    board.hostBridge.deviceId = id.hostBridgeId;
    harness_ = std::make_unique<sim::Harness>(board);
    harness_->Prepare();
  }
  std::unique_ptr<sim::Harness> harness_;
};

TEST_F(ProcessorIdentity, SignatureDropsSteppingTypeAndReservedBits) {
  // Type (bits 12-13) and the reserved nibble (bits 28-31) are not part of the
  // signature; the stepping is the low nibble.
  Start({0xFC0D3E2B, 0x0C20});
  EXPECT_EQ(GetCpuSignature(), 0x0C0D0E20u);
  EXPECT_EQ(GetCpuStepping(), 0xBu);
}

TEST_F(ProcessorIdentity, HostBridgeClassByProcessorAndBridge) {
  struct Case {
    Identity id;
    uint8_t hostBridgeClass;
  } cases[] = {
      {{0x0C0D0E13, 0x0C10}, 0},  // first part, first of its bridges
      {{0x0C0D0E20, 0x0C2C}, 1},  // second part, a bridge without PCIe links
      {{0x0C0D0E35, 0x0C3A}, 2}, {{0x0C0D0E4C, 0x0C44}, 3},
      {{0x0C0D0E10, 0x0C20}, 4},  // a known bridge on a part it is not paired with
      {{0x0C0D0E20, 0x0C26}, 4},  // unknown bridge id
      {{0x0C0D0E50, 0x0C10}, 4},  // unknown processor
  };
  for (const auto& c : cases) {
    Start(c.id);
    EXPECT_EQ(GetHostBridgeClass(), c.hostBridgeClass)
        << std::hex << c.id.cpuidEax << " / " << c.id.hostBridgeId;
  }
}

TEST(ProcessorIdentityTable, SignaturesAscendAndEachBridgeIdIsListedOnce) {
  const auto& t = kProcessorIdentityTable;
  for (size_t i = 1; i < kKnownProcessorCount; ++i) EXPECT_LT(t.Signatures[i - 1], t.Signatures[i]);
  std::set<uint16_t> ids;
  for (const auto& row : t.HostBridges) {
    EXPECT_TRUE(ids.insert(row.DeviceId).second) << std::hex << row.DeviceId;
    // Classes 0 and 2 belong to the parts without links (class A), 1 and 3 to the others.
    EXPECT_EQ(IsProcessorClassA(row.Signature) != 0, row.Class % 2 == 0)
        << std::hex << row.DeviceId;
  }
  EXPECT_EQ(ids.size(), 25u);
}

TEST(ProcessorIdentityTable, ClassAIsTheFirstAndThirdListedSignature) {
  const auto& s = kProcessorIdentityTable.Signatures;
  EXPECT_TRUE(IsProcessorClassA(s[0]));
  EXPECT_FALSE(IsProcessorClassA(s[1]));
  EXPECT_TRUE(IsProcessorClassA(s[2]));
  EXPECT_FALSE(IsProcessorClassA(s[3]));
  EXPECT_FALSE(IsProcessorClassA(0x0C0D0E50));
  EXPECT_EQ(GetListedSignatureNumber(0x0C0D0E50), 0);
}

}  // namespace
