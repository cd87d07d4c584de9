#include <functional>
#include <map>

#include "config_block_guids.h"
#include "host_bridge_policy.h"
#include "sim/board.h"

namespace sim {

namespace {

// Block sizes as the platform's policy module makes them; fields the module reads
// lie inside.
constexpr size_t kHostBridgeMiscBlockBytes = 0x80;
constexpr size_t kMemoryConfigBlockBytes = 0x100;
constexpr size_t kMemoryCallbackBlockBytes = 0x120;
constexpr size_t kGraphicsBlockBytes = 0x40;
constexpr size_t kProcessorPcieBlockBytes = 0x80;
constexpr size_t kProcessorMailboxBlockBytes = 0x30;
constexpr size_t kProcessorSecurityBlockBytes = 0x30;
constexpr size_t kSecureLaunchBlockBytes = 0x30;

// MemoryConfigBlock fields the platform sets.
constexpr size_t kMemoryConfigReferenceClockOffset = 0x48;
constexpr size_t kMemoryConfigPciIndexPortOffset = 0xB0;
constexpr size_t kMemoryConfigPciDataPortOffset = 0xB2;

void AddDefaultPolicy(Board& board) {
  PolicyBuilder& policy = board.policy;
  policy.Block(kMemoryConfigBlockGuid, kMemoryConfigBlockBytes)
      .Set32(kMemoryConfigReferenceClockOffset, 100'000'000)
      .Set16(kMemoryConfigPciIndexPortOffset, 0xCF8)
      .Set16(kMemoryConfigPciDataPortOffset, 0xCFC);
  FillMemoryCallbackBlock(policy.Block(kMemoryCallbackConfigBlockGuid, kMemoryCallbackBlockBytes));
  policy.Block(kHostBridgeMiscConfigBlockGuid, kHostBridgeMiscBlockBytes)
      .Set8(kHostBridgeMiscFlagsOffset,
            0x00)  // memory waits for the boot mode, not the secure launch
      .Set32(kHostBridgeMiscMcWindowBase, board.memoryController.windowBase)
      .Set32(kHostBridgeMiscLinkBlockBase, 0xFED18000)
      .Set32(kHostBridgeMiscThirdWindowBase, 0xFED19000)
      .Set32(kHostBridgeMiscMiscWindowBase, 0xFED1A000)
      .Set32(kHostBridgeMiscSecondaryWindowBase, 0xFED1B000);
  policy.Block(kGraphicsConfigBlockGuid, kGraphicsBlockBytes);
  policy.Block(kProcessorPcieConfigBlockGuid, kProcessorPcieBlockBytes);
  policy.Block(kProcessorMailboxConfigBlockGuid, kProcessorMailboxBlockBytes);
  policy.Block(kProcessorSecurityConfigBlockGuid, kProcessorSecurityBlockBytes);
  policy.Block(kSecureLaunchConfigBlockGuid, kSecureLaunchBlockBytes);
}

Board MakeDefaultBoard() {
  Board b;
  b.name = "default";
  b.summary = "two channels of DDR4, two unbuffered DIMMs per channel";
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (unsigned d = 0; d < 2; ++d) b.dimmSlots.push_back(DimmSlot{ch, d, true, "DDR4 UDIMM"});
  }
  AddDefaultPolicy(b);
  return b;
}

const std::map<std::string, std::function<Board()>>& Registry() {
  static const std::map<std::string, std::function<Board()>> boards = {
      {"default", MakeDefaultBoard},
  };
  return boards;
}

}  // namespace

Board DefaultBoard() {
  return MakeDefaultBoard();
}

std::vector<std::string> BoardNames() {
  std::vector<std::string> names;
  for (const auto& [name, make] : Registry()) names.push_back(name);
  return names;
}

bool FindBoard(const std::string& name, Board& out) {
  auto it = Registry().find(name);
  if (it == Registry().end()) return false;
  out = it->second();
  return true;
}

}  // namespace sim
