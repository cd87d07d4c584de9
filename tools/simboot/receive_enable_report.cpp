/*
 * Prints, for each present rank, the receive-enable delays a boot stored beside the resulting
 * sample times and the simulator's targets. Delays and latencies come from the context copy, the
 * other two from the simulated devices as they stand at the call. Each rank's line is built lane
 * by lane and ends with the largest distance between sample time and target.
 */
#include "tools/simboot/receive_enable_report.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "sim/devices/ddr_io.h"
#include "sim/devices/dram_eyes.h"

namespace simboot {

void PrintReceiveEnableResults(sim::Harness& harness, const MemoryInitContext* run) {
  if (run == nullptr) return;
  const MemoryOutputs& out = run->Outputs;
  if ((out.ChannelsPresentMask & 0x3) == 0 || out.ByteLaneCount == 0) return;
  sim::SimPlatform& p = harness.platform();
  std::printf("receive enable (delay / sample time / hidden target, per byte lane):\n");
  for (unsigned ch = 0; ch < kChannelCount; ++ch) {
    if (((out.ChannelsPresentMask >> ch) & 1) == 0) continue;
    const ChannelOutputRecord& rec = out.Controller.Channels[ch];
    for (unsigned r = 0; r < kRanksPerChannel; ++r) {
      if (((rec.RankPresentMask >> r) & 1) == 0) continue;
      std::printf("  channel %u rank %u: round trip %u, IO latency %u, hidden round-trip minimum %d\n",
                  ch, r, rec.RoundTripLatency[r], rec.IoLatency[r],
                  p.dramEyes->Rank(ch, r).roundTripMin);
      std::string line = "   ";
      int worst = 0;
      for (unsigned b = 0; b < out.ByteLaneCount && b < sim::kSimLanes; ++b) {
        const int e = p.dramEyes->ReceiveEnableTime(ch, p.ddrIo->Settings(ch, r, b));
        // Rounded to the nearest whole step before comparing: a sample time of 60 against a centre
        // of 63.6 counts as a distance of 4.
        const int target = static_cast<int>(std::lround(p.dramEyes->Lane(ch, r, b).rcvEnCentre));
        worst = std::max(worst, std::abs(e - target));
        char cell[48];
        // The delay is read as signed, so a stored 0xFFF0 shows as -16.
        std::snprintf(cell, sizeof cell, " %u:%d/%d/%d", b, static_cast<INT16>(rec.ReceiveEnableDelay[r][b]),
                      e, target);
        line += cell;
      }
      std::printf("%s; largest distance %d\n", line.c_str(), worst);
    }
  }
}

}  // namespace simboot
