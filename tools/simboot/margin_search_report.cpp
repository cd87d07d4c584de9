/*
 * Repeats the module's byte margin searches on the simulated board after the boots and prints what
 * each one costs in test-engine runs, controller-register accesses and modelled time.
 * PrintMarginSearchFigure works on its own copy of the run's context, with its own register shadow
 * and callback table, while the searches themselves drive the live machine. Each figure is the
 * difference between a counter read before MeasureByteMargins and the same counter after it.
 */
#include "tools/simboot/margin_search_report.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "config_block_guids.h"
#include "host_bridge_policy.h"
#include "memory/core/platform_callbacks.h"
#include "memory/core/test_engine.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_search.h"
#include "memory/training/training_registers.h"
#include "platform/common/policy_lookup.h"
#include "sim/devices/test_engine.h"

namespace simboot {

namespace {

constexpr UINT32 kTimerBase = 0xFED00000;
constexpr UINT32 kPciExpressBase = 0xF0000000;
// Identity map: entry n holds n, so no lane is swapped.
constexpr UINT8 kLaneMap[kByteLaneCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

ConfigBlockHeader* FindBlock(std::vector<uint8_t>& policy, const EFI_GUID& guid) {
  ConfigBlockHeader* block = nullptr;
  // The status is not looked at; block starts as null, and the caller tests for that.
  GetConfigBlock(reinterpret_cast<ConfigBlockContainerHeader*>(policy.data()), &guid, &block);
  return block;
}

struct Search {
  const char* name;
  UINT8 param;
};

}  // namespace

void PrintMarginSearchFigure(sim::Harness& harness, const MemoryInitContext* run) {
  if (run == nullptr) return;
  // A context bound to the board's platform operations, with the outputs the run left.
  auto ctx = std::make_unique<MemoryInitContext>();
  auto shadow = std::make_unique<RegisterShadow>();
  auto table = std::make_unique<PlatformCallbackTable>();
  // The copy also brings over the run's own pointers, so the shadow and callback table pointers
  // have to be replaced after it. The three unique_ptrs own these objects and must live until the
  // last search is done.
  std::memcpy(ctx.get(), run, sizeof(MemoryInitContext));
  std::memset(shadow.get(), 0, sizeof(RegisterShadow));
  shadow->Size = kRegisterShadowSize;
  ctx->RegisterShadowPtr = shadow.get();
  ctx->Inputs.CallbackTablePtr = table.get();
  ConfigBlockHeader* memoryConfig = FindBlock(harness.policyBytes(), kMemoryConfigBlockGuid);
  ConfigBlockHeader* callbacks = FindBlock(harness.policyBytes(), kMemoryCallbackConfigBlockGuid);
  ConfigBlockHeader* hostBridge = FindBlock(harness.policyBytes(), kHostBridgeMiscConfigBlockGuid);
  if (memoryConfig == nullptr || callbacks == nullptr || hostBridge == nullptr) return;
  // This takes its callbacks from the policy blocks, so all three blocks are checked first; if one
  // is missing, nothing is printed.
  SetupPlatformCallbacks(ctx.get(), memoryConfig, callbacks);
  ctx->Inputs.McMmioBase = ConfigBlockRead32(hostBridge, kHostBridgeMiscMcWindowBase);
  ctx->Inputs.TimerBase = kTimerBase;
  ctx->Inputs.PciExpressBase = kPciExpressBase;
  const UINT8 channels = ctx->Outputs.ChannelsPresentMask & 0x3;
  if (channels == 0 || ctx->Outputs.ByteLaneCount == 0) return;

  sim::Machine& machine = harness.machine();
  sim::TestEngine& engine = *harness.platform().testEngine;
  const uint64_t base = ctx->Inputs.McMmioBase;
  std::printf(
      "margin search (a figure for comparison): byte searches, both sides, "
      "interpolated, from offset 0\n");
  const Search searches[] = {{"ReadTiming", ReadTiming}, {"WriteTiming", WriteTiming}};
  for (const Search& s : searches) {
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      UINT8 tested = 0;
      SetupBasicWriteReadTest(ctx.get(), channels, 10, 0);
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        // Collects the channels on which the rank could be selected. With rank 1 present on
        // channel 0 alone, tested becomes 1; if it stays 0, the rank is skipped without a line.
        if ((channels >> ch) & 1) tested |= SetTestEngineRanks(ctx.get(), ch, UINT8(1u << r));
      }
      if (tested == 0) continue;
      // Clears the table in the private copy, so a search does not start from the results of the
      // one before; the run's own margins stay as they were.
      std::memset(&ctx->Outputs.Margins, 0, sizeof(MarginTable));
      // The counters are read after the test setup, so the figures cover the search alone.
      const size_t from = machine.Trace().size();
      const uint64_t runs = engine.runs;
      const uint64_t t0 = machine.Clock().NowPs();
      UINT32 counters[kMarginEdgeCaseCount] = {};
      MeasureByteMargins(ctx.get(), &ctx->Outputs.Margins, tested, r, r, s.param, 0, kLaneMap, 1,
                         31, 0, counters);
      size_t accesses = 0;
      const auto& trace = machine.Trace();
      for (size_t i = from; i < trace.size(); ++i) {
        // Counts reads and writes that fall in the controller window, from base up to but not
        // including its end. Port, timer and configuration accesses in the trace are left out.
        const bool mmio = trace[i].kind == sim::AccessKind::MmioRead ||
                          trace[i].kind == sim::AccessKind::MmioWrite;
        if (mmio && trace[i].address >= base &&
            trace[i].address < base + sim::MemoryControllerWindow::kWindowBytes) {
          ++accesses;
        }
      }
      std::printf(
          "  %-11s rank %u, channels 0x%X: %llu test-engine runs, %zu controller-register "
          "accesses, %.1f us modelled\n",
          s.name, r, tested, static_cast<unsigned long long>(engine.runs - runs), accesses,
          static_cast<double>(machine.Clock().NowPs() - t0) / 1e6);
    }
  }
}

}  // namespace simboot
