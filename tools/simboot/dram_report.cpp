// simboot: the DRAM's mode registers as the run left them.
#include "tools/simboot/dram_report.h"

#include <cstdio>
#include <string>

#include "sim/describe.h"

namespace simboot {

using sim::Hex;

void PrintDramAfterInit(sim::Harness& h) {
  // The devices are read as the last boot left them, so this has to run before the harness is
  // prepared for another boot.
  const sim::DramDevices& devices = *h.platform().dram;
  const sim::DramKind type = devices.settings.type;
  std::printf(
      "DRAM devices after the boot (%s): %s\n",
      type == sim::DramKind::Ddr4   ? "DDR4"
      : type == sim::DramKind::Ddr3 ? "DDR3"
                                    : "LPDDR3",
      devices.AllPresentInitialized() ? "every rank initialized" : "not every rank initialized");
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (unsigned r = 0; r < 4; ++r) {
      const sim::DramRank& rank = devices.ranks[ch][r];
      if (!rank.present) continue;
      std::string line = "  channel " + std::to_string(ch) + " rank " + std::to_string(r) + ": " +
                         (rank.initialized ? "initialized" : "NOT initialized");
      if (type == sim::DramKind::Lpddr3) {
        // LPDDR3 mode registers are 8 bits wide, hence two hex digits here and four for the DDR3
        // and DDR4 registers below.
        for (unsigned m : {1u, 2u, 3u, 11u}) {
          line += " MR" + std::to_string(m) + "=" + Hex(rank.lpddrMr[m], 2);
        }
      } else {
        // DDR3 defines MR0 to MR3 and DDR4 MR0 to MR6.
        const unsigned count = type == sim::DramKind::Ddr3 ? 4 : 7;
        for (unsigned m = 0; m < count; ++m) {
          line += " MR" + std::to_string(m) + "=" + Hex(rank.mr[m], 4);
        }
        // Entry 0 alone is printed; the other entries of vrefDq do not show.
        if (type == sim::DramKind::Ddr4) line += " VrefDQ=" + Hex(rank.vrefDq[0], 2);
      }
      // A rank with several violations shows just the first one in its list.
      if (!rank.violations.empty()) line += " (" + rank.violations.front() + ")";
      std::printf("%s\n", line.c_str());
    }
  }
}

}  // namespace simboot
