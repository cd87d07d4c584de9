// A memory-initialization context bound to the default board's platform operations,
// as the run sets it up: zero-filled and stamped, with its register shadow and
// callback table beside it, the callback table bound from the policy's block and the
// controller and timer windows taken from the policy.
#pragma once

#include <cstring>
#include <memory>

#include "config_block_guids.h"
#include "platform/common/policy_lookup.h"
#include "host_bridge_policy.h"
#include "memory/core/crc32.h"
#include "memory/core/memory_context.h"
#include "memory/core/memory_inputs.h"
#include "memory/core/platform_callbacks.h"
#include "memory/core/saved_data.h"
#include "sim/harness.h"

namespace memtest {

constexpr UINT32 kTimerBase = 0xFED00000;

inline ConfigBlockHeader* FindBlock(std::vector<uint8_t>& policy, const EFI_GUID& guid) {
  ConfigBlockHeader* block = nullptr;
  GetConfigBlock(reinterpret_cast<ConfigBlockContainerHeader*>(policy.data()), &guid, &block);
  return block;
}

// Saved data as the platform hands it back: zero contents with the given size field
// (not covered by the CRC) and a CRC that matches them.
inline std::vector<uint8_t> SavedDataBlob(uint32_t sizeField = kSavedDataSize) {
  std::vector<uint8_t> blob(kSavedDataSize, 0);
  std::memcpy(blob.data(), &sizeField, sizeof sizeField);
  const UINT32 crc =
      ComputeCrc32(blob.data() + kSavedDataCrcStart, kSavedDataSize - kSavedDataCrcStart);
  std::memcpy(blob.data() + offsetof(SavedData, Crc32), &crc, sizeof crc);
  return blob;
}

struct BoundContext {
  explicit BoundContext(sim::Board board = sim::DefaultBoard()) : harness(std::move(board)) {
    harness.Prepare();
    ctx->Signature = kMemoryInitContextSignature;
    ctx->TotalSize = kMemoryInitContextSize;
    ctx->Saved.Size = kSavedDataSize;
    ctx->Outputs.Size = kMemoryOutputsSize;
    ctx->RegisterShadowPtr = shadow.get();
    ctx->Inputs.CallbackTablePtr = table.get();
    shadow->Size = kRegisterShadowSize;
    memoryConfig = FindBlock(harness.policyBytes(), kMemoryConfigBlockGuid);
    callbackBlock = FindBlock(harness.policyBytes(), kMemoryCallbackConfigBlockGuid);
    hostBridge = FindBlock(harness.policyBytes(), kHostBridgeMiscConfigBlockGuid);
    SetupPlatformCallbacks(ctx.get(), memoryConfig, callbackBlock);
    ctx->Inputs.McMmioBase = ConfigBlockRead32(hostBridge, kHostBridgeMiscMcWindowBase);
    ctx->Inputs.TimerBase = kTimerBase;
    ctx->Inputs.PciExpressBase = 0xF0000000;
    ctx->Inputs.Config.ReferenceClockHz = ConfigBlockRead32(memoryConfig, 0x48);
  }
  MemoryInitContext* operator->() { return ctx.get(); }
  MemoryInitContext* get() { return ctx.get(); }
  sim::Machine& machine() { return harness.machine(); }
  sim::MemoryControllerWindow& mc() { return *harness.platform().memoryController; }
  sim::HpetTimer& hpet() { return *harness.platform().hpet; }
  sim::MemoryPlatformOps& ops() { return *harness.platform().memoryOps; }
  uint32_t McBase() const { return ctx->Inputs.McMmioBase; }
  // The command rate the controller's memory-map programming leaves for training (3N,
  // field 2, on DDR3 and DDR4; 1N, field 3, on LPDDR3), at which the hidden
  // receive-enable targets are given.
  void SetTrainingCommandRate(bool lpddr3) {
    for (uint32_t ch = 0; ch < 2; ++ch) {
      const uint32_t at = 0x401C + 0x400u * ch;
      const uint64_t v = mc().Peek(at, 4);
      mc().Poke(at, 4, (v & ~uint64_t{0xC}) | (lpddr3 ? 0xCu : 0x8u));
    }
  }
  // Controller-window accesses the machine saw.
  size_t McAccesses(sim::AccessKind kind, int64_t offset = -1) {
    const uint32_t base = McBase();
    return machine().Count([&](const sim::AccessRecord& r) {
      return r.kind == kind && r.address >= base &&
             r.address < base + sim::MemoryControllerWindow::kWindowBytes &&
             (offset < 0 || r.address == base + static_cast<uint64_t>(offset));
    });
  }

  sim::Harness harness;
  std::unique_ptr<MemoryInitContext> ctx = std::make_unique<MemoryInitContext>();
  std::unique_ptr<RegisterShadow> shadow = std::make_unique<RegisterShadow>();
  std::unique_ptr<PlatformCallbackTable> table = std::make_unique<PlatformCallbackTable>();
  ConfigBlockHeader* memoryConfig = nullptr;
  ConfigBlockHeader* callbackBlock = nullptr;
  ConfigBlockHeader* hostBridge = nullptr;
};

// Saved data that the board's own run could have made: zero training contents, but
// the board's processor identity, version stamp and memory-configuration CRC, so that
// it is neither rejected nor stale.
inline std::vector<uint8_t> MatchingSavedDataBlob(const sim::Board& board,
                                                  uint32_t sizeField = kSavedDataSize) {
  BoundContext b(board);
  IdentifyProcessor(b.get(), b->Inputs.CpuSignature, b->Inputs.CpuStepping);
  SavedData& saved = b->Saved;
  std::memset(&saved, 0, sizeof saved);
  GetVersionStamp(b.get(), saved.VersionStamp);
  saved.ProcessorId = b->Inputs.ProcessorId;
  saved.SteppingCode = b->Inputs.SteppingCode;
  saved.FamilyIndex = b->Inputs.FamilyIndex;
  saved.PolicyCrc32 = ComputeCrc32(b.memoryConfig, 256);
  saved.Crc32 = ComputeCrc32(reinterpret_cast<const UINT8*>(&saved) + kSavedDataCrcStart,
                             kSavedDataSize - kSavedDataCrcStart);
  saved.Size = sizeField;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&saved);
  return std::vector<uint8_t>(bytes, bytes + kSavedDataSize);
}

}  // namespace memtest
