// The memory inputs are loaded from the platform's policy blocks, whose fields are
// outside input. The input chooses the boot mode and the boot path (first two bytes)
// and then overwrites, in order, the fields of the memory configuration block, the
// host-bridge block, the graphics block and the callback block's settings of the
// default board. The addresses the platform hands over (the saved-data pointer, the
// callback operations and the pointers to soldered-down SPD images, lane maps and
// electrical settings) are the platform's own promises and keep their values.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "config_block_guids.h"
#include "memory/core/memory_inputs.h"
#include "memory_input_blocks.h"
#include "tests/fuzz/fuzz_state.h"
#include "tests/memory/bound_context.h"

namespace {

struct Region {
  ConfigBlockHeader* block;
  UINT32 first, end;  // byte offsets in the block, header excluded
};

struct State {
  memtest::BoundContext b;
  ConfigBlockHeader* graphics = memtest::FindBlock(b.harness.policyBytes(), kGraphicsConfigBlockGuid);
  std::vector<uint8_t> policy = b.harness.policyBytes();
  std::unique_ptr<MemoryInitContext> pristine = std::make_unique<MemoryInitContext>();
  std::unique_ptr<RegisterShadow> pristineShadow = std::make_unique<RegisterShadow>();
  fuzz::BoardState board{b.harness};
  std::vector<Region> regions;
  State() {
    // A processor the module lists, as the run identifies it before loading the inputs.
    IdentifyProcessor(b.get(), 0x0C0D0E20, 1);
    std::memcpy(pristine.get(), b.get(), sizeof(MemoryInitContext));
    std::memcpy(pristineShadow.get(), b.shadow.get(), sizeof(RegisterShadow));
    board.Mark();
    regions = {{b.memoryConfig, kConfigBlockPayloadOffset, b.memoryConfig->BlockLength},
               {b.hostBridge, kConfigBlockPayloadOffset, kHostBridgeMiscSavedDataPtrOffset},
               {b.hostBridge, kHostBridgeMiscSavedDataPtrOffset + 4, b.hostBridge->BlockLength},
               {graphics, kConfigBlockPayloadOffset, graphics->BlockLength},
               {b.callbackBlock, kMemoryCallbackElectricalPtrOffset + 4,
                b.callbackBlock->BlockLength}};
  }
};

const EFI_BOOT_MODE kBootModes[] = {BOOT_WITH_FULL_CONFIGURATION, BOOT_WITH_MINIMAL_CONFIGURATION,
                                    BOOT_ASSUMING_NO_CONFIGURATION_CHANGES,
                                    BOOT_WITH_DEFAULT_SETTINGS, BOOT_ON_S3_RESUME,
                                    BOOT_IN_RECOVERY_MODE};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* state = new State();
  memtest::BoundContext& b = state->b;
  state->board.Rewind();
  std::memcpy(b.get(), state->pristine.get(), sizeof(MemoryInitContext));
  std::memcpy(b.shadow.get(), state->pristineShadow.get(), sizeof(RegisterShadow));
  std::vector<uint8_t>& policy = b.harness.policyBytes();
  std::memcpy(policy.data(), state->policy.data(), policy.size());
  if (size < 2) return 0;
  const EFI_BOOT_MODE bootMode = kBootModes[data[0] % (sizeof kBootModes / sizeof kBootModes[0])];
  const UINT32 path = data[1] % 4;
  size_t at = 2;
  for (const Region& r : state->regions) {
    for (UINT32 o = r.first; o < r.end && at < size; ++o) ConfigBlockWrite8(r.block, o, data[at++]);
  }
  const UINT32 decided =
      LoadMemoryInputs(bootMode, path, b.get(), b.hostBridge, state->graphics, b.memoryConfig,
                       b.callbackBlock,
                       reinterpret_cast<const ConfigBlockContainerHeader*>(policy.data()));
  // The path decided is one of the four.
  if (decided > FastBoot) __builtin_trap();
  return 0;
}
