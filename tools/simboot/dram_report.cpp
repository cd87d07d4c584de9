// simboot: the DRAM's mode registers after the initialization sequence.
#include "tools/simboot/dram_report.h"

#include <cstdio>
#include <memory>
#include <string>

#include "config_block_guids.h"
#include "frame/policy_lookup.h"
#include "host_bridge_policy.h"
#include "memory/core/dram_init.h"
#include "memory/core/platform_callbacks.h"
#include "sim/describe.h"

namespace simboot {

using sim::Hex;

// No memory-initialization run exists yet: after the boot, a context is built as the
// run would leave it after SPD decoding (population from the board, DDR4-2400 timings)
// and the DRAM initialization sequence runs on it; then what every rank holds.
void PrintDramAfterInit(sim::Harness& h) {
  const sim::DramSettings& dram = h.board().dram;
  auto ctx = std::make_unique<MemoryInitContext>();
  auto shadow = std::make_unique<RegisterShadow>();
  auto table = std::make_unique<PlatformCallbackTable>();
  ctx->Signature = kMemoryInitContextSignature;
  ctx->TotalSize = kMemoryInitContextSize;
  ctx->Outputs.Size = kMemoryOutputsSize;
  ctx->RegisterShadowPtr = shadow.get();
  ctx->Inputs.CallbackTablePtr = table.get();
  auto* container = reinterpret_cast<ConfigBlockContainerHeader*>(h.policyBytes().data());
  ConfigBlockHeader *memoryConfig = nullptr, *callbacks = nullptr, *hostBridge = nullptr;
  GetConfigBlock(container, &kMemoryConfigBlockGuid, &memoryConfig);
  GetConfigBlock(container, &kMemoryCallbackConfigBlockGuid, &callbacks);
  GetConfigBlock(container, &kHostBridgeMiscConfigBlockGuid, &hostBridge);
  if (memoryConfig == nullptr || callbacks == nullptr || hostBridge == nullptr) return;
  SetupPlatformCallbacks(ctx.get(), memoryConfig, callbacks);
  ctx->Inputs.McMmioBase = ConfigBlockRead32(hostBridge, kHostBridgeMiscMcWindowBase);
  ctx->Inputs.TimerBase = 0xFED00000;
  ctx->Inputs.PciExpressBase = 0xF0000000;
  ctx->Inputs.PlatformType = 1;
  ctx->Inputs.CompTargetOhms[0] = ctx->Inputs.CompTargetOhms[1] = 48;
  MemoryOutputs& o = ctx->Outputs;
  o.MemoryType = static_cast<UINT32>(dram.type);
  o.DataRate = dram.type == sim::DramType::Ddr4 ? 2400 : 1600;
  o.ByteLaneCount = 8;
  o.Controller.Status = StatusPresent;
  for (unsigned ch = 0; ch < 2; ++ch) {
    ChannelOutputRecord& c = o.Controller.Channels[ch];
    for (unsigned d = 0; d < 2; ++d) {
      const sim::DramDimmSettings& slot = dram.dimms[ch][d];
      c.Dimms[d].Ranks = static_cast<UINT8>(slot.ranks);
      c.Dimms[d].AddressMirror = slot.addressMirror ? 1 : 0;
      c.Dimms[d].DeviceWidth = static_cast<UINT8>(slot.deviceWidth);
      if (slot.ranks == 0) continue;
      c.Dimms[d].Status = StatusPresent;
      c.RankPresentMask |= static_cast<UINT8>((slot.ranks == 2 ? 3 : 1) << (2 * d));
      c.DimmCount = c.DimmCount + 1;
    }
    c.Status = c.DimmCount != 0 ? StatusPresent : StatusNotPresent;
    TimingSet& t = c.Timings[0];
    t.CL = dram.type == sim::DramType::Ddr3 ? 11 : 16;
    t.CWL = dram.type == sim::DramType::Ddr3 ? 8 : 12;
    t.tWR = dram.type == sim::DramType::Ddr3 ? 12 : 18;
    t.tRTP = t.tWR / 2;
  }
  // The boot did not start the memory clock; the controller is taken as ready.
  sim::MemoryControllerWindow& mc = *h.platform().memoryController;
  mc.Poke(sim::MemoryControllerWindow::kReadyStatus, 4, 1u << 16);
  const StepStatus status = ResetDramAndWriteModeRegisters(ctx.get());
  std::printf(
      "DRAM after the initialization sequence (run after the boot on a context holding the "
      "board's population, %s at %u MT/s): status %u\n",
      dram.type == sim::DramType::Ddr4 ? "DDR4" : dram.type == sim::DramType::Ddr3 ? "DDR3" : "LPDDR3",
      static_cast<unsigned>(o.DataRate), static_cast<unsigned>(status));
  sim::DramDevices& devices = *h.platform().dram;
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (unsigned r = 0; r < 4; ++r) {
      const sim::DramRank& rank = devices.Rank(ch, r);
      if (!rank.present) continue;
      std::string line = "  channel " + std::to_string(ch) + " rank " + std::to_string(r) + ": " +
                         (rank.initialized ? "initialized" : "NOT initialized");
      for (unsigned m = 0; m < 7; ++m) line += " MR" + std::to_string(m) + "=" + Hex(rank.mr[m], 4);
      line += " VrefDQ=" + Hex(rank.vrefDq[0], 2);
      if (!rank.violations.empty()) line += " (" + rank.violations.front() + ")";
      std::printf("%s\n", line.c_str());
    }
  }
}

}  // namespace simboot
