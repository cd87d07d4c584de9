// The previous boot's saved data comes back from flash: the platform stores it and
// hands it back, so every byte of it is outside input once its CRC matches. The input
// is one control byte and the record (padded with zeros or cut to the record's size);
// the record's CRC is made to match unless the control byte's low bit asks to keep the
// stored one, so the checks and restores behind the CRC are reached. The record then goes through the staleness
// check and, for the fast, warm and S3 paths, through the fast-boot check and the
// restores of the outputs and the controller registers, on the default board with its
// inputs loaded.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "memory/core/crc32.h"
#include "memory/core/memory_inputs.h"
#include "memory/core/saved_data.h"
#include "tests/fuzz/fuzz_state.h"
#include "tests/memory/bound_context.h"

namespace {

struct State {
  memtest::BoundContext b;
  ConfigBlockHeader* graphics = memtest::FindBlock(b.harness.policyBytes(), kGraphicsConfigBlockGuid);
  std::unique_ptr<MemoryInitContext> pristine = std::make_unique<MemoryInitContext>();
  std::unique_ptr<RegisterShadow> pristineShadow = std::make_unique<RegisterShadow>();
  fuzz::BoardState board{b.harness};
  State() {
    IdentifyProcessor(b.get(), 0x0C0D0E20, 1);
    LoadMemoryInputs(BOOT_ASSUMING_NO_CONFIGURATION_CHANGES, FastBoot, b.get(), b.hostBridge,
                     graphics, b.memoryConfig, b.callbackBlock,
                     reinterpret_cast<const ConfigBlockContainerHeader*>(
                         b.harness.policyBytes().data()));
    std::memcpy(pristine.get(), b.get(), sizeof(MemoryInitContext));
    std::memcpy(pristineShadow.get(), b.shadow.get(), sizeof(RegisterShadow));
    board.Mark();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* state = new State();
  memtest::BoundContext& b = state->b;
  state->board.Rewind();
  if (size == 0) return 0;
  const bool keepCrc = (data[0] & 1) != 0;
  ++data, --size;
  const UINT32 paths[] = {FastBoot, WarmBoot, S3Resume};
  for (UINT32 path : paths) {
    std::memcpy(b.get(), state->pristine.get(), sizeof(MemoryInitContext));
    std::memcpy(b.shadow.get(), state->pristineShadow.get(), sizeof(RegisterShadow));
    auto* saved = reinterpret_cast<UINT8*>(&b->Saved);
    std::memset(saved, 0, kSavedDataSize);
    std::memcpy(saved, data, size < kSavedDataSize ? size : kSavedDataSize);
    if (!keepCrc) {
      const UINT32 crc = ComputeCrc32(saved + kSavedDataCrcStart, kSavedDataSize - kSavedDataCrcStart);
      std::memcpy(saved + offsetof(SavedData, Crc32), &crc, sizeof crc);
    }
    IsSavedDataStale(b.get(), b.memoryConfig, path);
    b->Inputs.BootPath = path;
    if (ValidateFastBoot(b.get()) != StepSuccess) continue;
    if (RestoreMemoryOutputs(b.get()) != StepSuccess) continue;
    RestoreControllerRegisters(b.get());
  }
  return 0;
}
