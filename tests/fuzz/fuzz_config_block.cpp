// The policy container comes from another module: its lengths and block count are
// outside input. The input is the whole container; it is held in a buffer of exactly
// the length its header promises (at least the header), so a lookup that reads past
// the container is caught. Every block the module looks up is searched for, with and
// without a minimum length, and a block handed back is read whole.
#include <cstdint>
#include <cstring>
#include <vector>

#include "config_block.h"
#include "config_block_guids.h"
#include "host_bridge_policy.h"
#include "memory_input_blocks.h"
#include "platform/common/policy_lookup.h"

namespace {

const EFI_GUID* const kBlocks[] = {
    &kMemoryConfigBlockGuid,       &kMemoryCallbackConfigBlockGuid,
    &kHostBridgeMiscConfigBlockGuid, &kGraphicsConfigBlockGuid,
    &kProcessorPcieConfigBlockGuid, &kProcessorConfigBlockGuid,
    &kProcessorMailboxConfigBlockGuid, &kProcessorSecurityConfigBlockGuid,
    &kSecureLaunchConfigBlockGuid, &kManagementControllerConfigBlockGuid,
    &kPowerManagementConfigBlockGuid, &kWatchdogConfigBlockGuid,
    &kHubRootPortConfigBlockGuid,  &kHubPortB8ConfigBlockGuid,
    &kHpetConfigBlockGuid,         &kPort80DecodeConfigBlockGuid,
    &kLaneTableCheckConfigBlockGuid, &kHubSecondaryLaneConfigBlockGuid,
    &kHubRootPortLaneConfigBlockGuid, &kSmbusConfigBlockGuid,
};
const UINT32 kMinimumLengths[] = {sizeof(ConfigBlockHeader), kMemoryConfigMinLength,
                                  kMemoryCallbackMinLength, kHostBridgeMiscMinLength,
                                  kProcessorPcieMinLength, 0xFFFF};

volatile UINT32 sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UINT16 total = 0;
  if (size >= 4) std::memcpy(&total, data + 2, sizeof total);
  std::vector<uint8_t> buffer(total < sizeof(ConfigBlockContainerHeader)
                                  ? sizeof(ConfigBlockContainerHeader)
                                  : total,
                              0);
  std::memcpy(buffer.data(), data, size < buffer.size() ? size : buffer.size());
  const auto* container = reinterpret_cast<const ConfigBlockContainerHeader*>(buffer.data());
  const uint8_t* end = buffer.data() + buffer.size();

  if (GetConfigBlock(container, nullptr, nullptr) != EFI_INVALID_PARAMETER) __builtin_trap();
  for (const EFI_GUID* guid : kBlocks) {
    ConfigBlockHeader* block = nullptr;
    if (GetConfigBlock(container, guid, &block) == EFI_SUCCESS) {
      // A block handed back has its whole header inside the container.
      const auto* at = reinterpret_cast<const uint8_t*>(block);
      if (at < buffer.data() + kContainerFirstBlockOffset || at + sizeof(ConfigBlockHeader) > end)
        __builtin_trap();
      if (std::memcmp(&block->BlockGuid, guid, sizeof(EFI_GUID)) != 0) __builtin_trap();
    }
    for (UINT32 minimum : kMinimumLengths) {
      ConfigBlockHeader* covering = nullptr;
      if (GetConfigBlockCovering(container, guid, minimum, &covering) != EFI_SUCCESS) continue;
      if (covering->BlockLength < minimum) __builtin_trap();
      // Every byte of a covering block is the container's.
      UINT32 sum = 0;
      for (UINT32 o = 0; o < covering->BlockLength; ++o) sum += ConfigBlockRead8(covering, o);
      sink = sum;
    }
  }
  return 0;
}
