/*
 * Compares the write strobe settings left in the simulated PHY with the DRAM model's hidden
 * targets and prints one line per rank present on the board, changing no settings itself.
 */
#include "tools/simboot/write_leveling_report.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace simboot {

void PrintWriteLeveling(sim::Harness& h, const MemoryInitContext* run) {
  sim::SimPlatform& p = h.platform();
  unsigned lanes = sim::kSimLanes;
  // A null run or a zero lane count keeps the full kSimLanes; a larger count is ignored, so the
  // lane lookups below stay within the model's range.
  if (run != nullptr && run->Outputs.ByteLaneCount != 0 && run->Outputs.ByteLaneCount < lanes)
    lanes = run->Outputs.ByteLaneCount;
  std::printf(
      "write leveling, per lane: strobe position / hidden target (phase P, cycles n); "
      "the target is P + 192 + 128 n%s:\n",
      p.dramEyes->modelWriteCycles ? "" : " (the model does not check cycles on this run)");
  for (unsigned ch = 0; ch < sim::kSimChannels; ++ch) {
    const uint8_t ranks = sim::BoardRankMask(h.board(), ch);
    for (unsigned r = 0; r < sim::kSimRanks; ++r) {
      // Bit r stands for rank r: a mask of 2 prints rank 1 only, and 0 prints nothing for the
      // channel.
      if (((ranks >> r) & 1) == 0) continue;
      std::string line;
      unsigned off = 0;
      for (unsigned b = 0; b < lanes; ++b) {
        const sim::LaneEye& lane = p.dramEyes->Lane(ch, r, b);
        const int position = p.ddrIo->Settings(ch, r, b).writePosition;
        // By the printed formula, P = 20 and n = 1 give 20 + 192 + 128 = 340.
        const int target = sim::DramEyes::WriteCycleTarget(lane);
        // Early and late count alike, and a difference of exactly 64 is included: for target 340,
        // positions 277 to 403 are not counted.
        if (std::abs(position - target) >= 64) ++off;
        line += " " + std::to_string(position) + "/" + std::to_string(target) + " (" +
                std::to_string(static_cast<int>(lane.writeLevelingDqs)) + ", " +
                std::to_string(lane.writeCycles) + ")";
      }
      std::printf("  channel %u rank %u:%s; %u lane(s) a clock or more off\n", ch, r, line.c_str(),
                  off);
    }
  }
}

}  // namespace simboot
