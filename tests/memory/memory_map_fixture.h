// A bound context whose DIMM records, memory-map inputs and policy fields are set by
// hand, so the memory map and the result HOBs can be checked without SPD decoding.
#pragma once

#include <initializer_list>

#include "memory/core/memory_map.h"
#include "memory/core/policy_copy.h"
#include "platform/platform.h"
#include "tests/memory/bound_context.h"

namespace memtest {

constexpr uint32_t kSecondaryWindow = 0xFED1A000;  // the host-bridge block's 0x34 window
constexpr uint32_t kMiscWindowBar = 0x5420;        // in the controller window

struct MapContext : BoundContext {
  explicit MapContext(sim::Board board = sim::DefaultBoard()) : BoundContext(std::move(board)) {
    MemoryInitContext* c = get();
    c->Inputs.SecondaryMmioBase = kSecondaryWindow;
    c->Outputs.ChannelSizeLimitMb = 65536;
    c->Inputs.MmioSizeMb = 1024;
    c->Inputs.SmramSizeMb = 8;
    Features(kFeatureRemap);
    // Earlier stages opened the window that holds the carve-out registers.
    MmioWrite32(McBase() + kMiscWindowBar + 4, 0);
    MmioWrite32(McBase() + kMiscWindowBar, kSecondaryWindow | 1);
    harness.InstallPolicy();
  }
  // DIMM capacities in MB per channel; 0 = empty slot.
  void Dimms(std::initializer_list<uint32_t> ch0, std::initializer_list<uint32_t> ch1) {
    const std::initializer_list<uint32_t>* lists[2] = {&ch0, &ch1};
    for (unsigned ch = 0; ch < 2; ++ch) {
      ChannelOutputRecord& channel = get()->Outputs.Controller.Channels[ch];
      unsigned d = 0;
      bool any = false;
      for (uint32_t mb : *lists[ch]) {
        channel.Dimms[d].Status = mb ? StatusPresent : StatusNotPresent;
        channel.Dimms[d].CapacityMb = mb;
        any = any || mb;
        ++d;
      }
      channel.Status = any ? StatusPresent : StatusNotPresent;
    }
  }
  void Features(uint32_t flags) { SetPolicyCopy32(get(), kPolicyFeatureFlags, flags); }
  // the simulated host bridge (hostBridge is its policy block)
  sim::HostBridgeFunction& bridge() { return *harness.platform().hostBridge; }
  uint64_t Hb(uint32_t reg, unsigned width = 4) { return bridge().Peek(reg, width); }
  uint32_t CarveOutReg(uint32_t offset) {
    return uint32_t(bridge().Mc().MiscWindow().Peek(offset, 4));
  }
  MemoryMapInfo Map() { return get()->Outputs.MemoryMap; }
};

}  // namespace memtest
