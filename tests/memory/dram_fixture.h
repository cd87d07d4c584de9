// A memory context on a board whose DRAM population and type the test chooses, with
// the output records filled as SPD decoding and the timing calculation would leave
// them, so that DRAM commands and initialization sequences run against the device model.
#pragma once

#include "sim/devices/dram_devices.h"
#include "tests/memory/bound_context.h"

namespace memtest {

struct DramPopulation {
  sim::DramKind type = sim::DramKind::Ddr4;
  unsigned ranks[2][2] = {{2, 0}, {2, 0}};  // [channel][slot]
  bool mirror = true;
  unsigned width = 8;
  UINT32 dataRate = 2400;
};

inline sim::Board DramBoard(const DramPopulation& p) {
  sim::Board b = sim::DefaultBoard();
  b.dram.type = p.type;
  for (unsigned ch = 0; ch < 2; ++ch)
    for (unsigned d = 0; d < 2; ++d) b.dram.dimms[ch][d] = {p.ranks[ch][d], p.mirror, p.width};
  // Engines tested on their own see every write land in its clock; a test of the
  // write-cycle alignment switches the model on in its tweak.
  b.dramEyes.modelWriteCycles = false;
  return b;
}

struct DramContext : BoundContext {
  explicit DramContext(const DramPopulation& p = DramPopulation(),
                       std::function<void(sim::Board&)> tweak = nullptr)
      : BoundContext([&] {
          sim::Board b = DramBoard(p);
          if (tweak) tweak(b);
          return b;
        }()) {
    MemoryOutputs& o = ctx->Outputs;
    o.MemoryType = static_cast<UINT32>(p.type);
    o.DataRate = p.dataRate;
    o.ByteLaneCount = 8;
    o.Controller.Status = StatusPresent;
    o.ProfileVoltageMv[0] = p.type == sim::DramKind::Ddr3 ? 1350 : 1200;
    ctx->Inputs.PlatformType = 1;
    ctx->Inputs.CompTargetOhms[0] = 48;
    ctx->Inputs.CompTargetOhms[1] = 48;
    SetTrainingCommandRate(p.type == sim::DramKind::Lpddr3);
    for (unsigned ch = 0; ch < 2; ++ch) {
      ChannelOutputRecord& c = o.Controller.Channels[ch];
      UINT8 mask = 0;
      UINT32 count = 0;
      for (unsigned d = 0; d < 2; ++d) {
        DimmOutputRecord& dimm = c.Dimms[d];
        const unsigned r = p.ranks[ch][d];
        dimm.Ranks = static_cast<UINT8>(r);
        dimm.AddressMirror = p.mirror ? 1 : 0;
        dimm.DeviceWidth = static_cast<UINT8>(p.width);
        if (r == 0) continue;
        dimm.Status = StatusPresent;
        mask |= static_cast<UINT8>((r == 2 ? 3 : 1) << (2 * d));
        ++count;
      }
      c.Status = count != 0 ? StatusPresent : StatusNotPresent;
      c.RankPresentMask = mask;
      c.DimmCount = count;
      TimingSet& t = c.Timings[0];
      if (p.type == sim::DramKind::Ddr3) {
        t.CL = 11, t.CWL = 8, t.tWR = 12, t.tRTP = 6;
      } else {
        t.CL = 16, t.CWL = 12, t.tWR = 18, t.tRTP = 9;
      }
      for (unsigned k = 0; k < 8; ++k) ctx->Inputs.Controller.Channels[ch].ByteLaneMap[k] = k;
    }
  }
  sim::DramDevices& dram() { return *harness.platform().dram; }
  sim::DramRank& rank(unsigned ch, unsigned r) { return dram().Rank(ch, r); }
  // The MRS values a rank received, in order, as (mr, value).
  std::vector<std::pair<unsigned, uint32_t>> Mrs(unsigned ch, unsigned r,
                                                 const char* what = "MRS") {
    std::vector<std::pair<unsigned, uint32_t>> out;
    for (const auto& e : rank(ch, r).log)
      if (e.what == what) out.push_back({e.mr, e.value});
    return out;
  }
};

}  // namespace memtest
