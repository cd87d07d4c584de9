/*
 * Prints one table row per present channel, rank and byte lane, putting what the lane applies
 * beside where the simulated eye sits, with the booked margins after each pair.
 * PrintCentredSettings walks the presence masks in the run's outputs, takes the settings from the
 * DDR I/O model and the eyes from the DRAM model, and lets two helpers reduce a lane's bits to
 * averages. Applied and hidden values share one scale, so a centred lane shows two close numbers.
 */
#include "tools/simboot/centring_report.h"

#include <cstdio>

#include "memory/training/margin_table.h"
#include "sim/devices/ddr_io.h"
#include "sim/devices/dram_eyes.h"

namespace simboot {

namespace {

struct Mean {
  double applied = 0, hidden = 0;
};

// The bits of a lane averaged: what the lane applies and where the hidden eye sits.
Mean TimingMean(const sim::LaneSettings& s, const sim::LaneEye& lane, bool write) {
  Mean m;
  for (unsigned k = 0; k < sim::kSimBits; ++k) {
    m.applied += write ? s.writeT[k] : s.readT[k];
    m.hidden += write ? lane.write[k].tCentre : lane.read[k].tCentre;
  }
  m.applied /= sim::kSimBits, m.hidden /= sim::kSimBits;
  return m;
}
Mean ReferenceMean(const sim::LaneSettings& s, const sim::LaneEye& lane, bool write) {
  Mean m;
  for (unsigned k = 0; k < sim::kSimBits; ++k) {
    m.applied += write ? s.writeV[k] : s.readV[k];
    m.hidden += write ? lane.write[k].vCentre : lane.read[k].vCentre;
  }
  m.applied /= sim::kSimBits, m.hidden /= sim::kSimBits;
  return m;
}

void PrintCell(const MarginTable& table, UINT8 slot, UINT8 r, UINT8 ch, UINT8 b) {
  // The table is indexed slot, rank, channel, lane: rank comes before channel here, while the
  // arguments of the DDR I/O and eye lookups start with the channel.
  const MarginCell& c = table.Cells[slot][r][ch][b];
  // Margins are stored in tenths of a step, so a Low of 125 prints as 12.5.
  std::printf(" %5.1f/%-5.1f", c.Low / 10.0, c.High / 10.0);
}

}  // namespace

void PrintCentredSettings(sim::Harness& harness, const MemoryInitContext* run) {
  if (run == nullptr) return;
  const MemoryOutputs& out = run->Outputs;
  // A lane count above kByteLaneCount is cut to it, which keeps b inside the per-lane arrays.
  const UINT8 lanes = out.ByteLaneCount < kByteLaneCount ? out.ByteLaneCount : kByteLaneCount;
  // Returning before the heading is printed avoids a table with no rows.
  if ((out.ChannelsPresentMask & 0x3) == 0 || lanes == 0) return;
  const sim::DdrIo& io = *harness.platform().ddrIo;
  const sim::DramEyes& eyes = *harness.platform().dramEyes;
  std::printf(
      "read and write centring: settings applied [hidden eye centre], bits averaged; margins "
      "low/high in steps\n"
      "  ch rank lane | read strobes  sample        reference     timing       reference    "
      "| write DQ-DQS  reference     timing       reference\n");
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (((out.ChannelsPresentMask >> ch) & 1) == 0) continue;
    const ChannelOutputRecord& rec = out.Controller.Channels[ch];
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (((rec.RankPresentMask >> r) & 1) == 0) continue;
      for (UINT8 b = 0; b < lanes; ++b) {
        const sim::LaneSettings s = io.Settings(ch, r, b);
        const sim::LaneEye& lane = eyes.Rank(ch, r).lanes[b];
        const Mean rt = TimingMean(s, lane, false), rv = ReferenceMean(s, lane, false);
        const Mean wt = TimingMean(s, lane, true), wv = ReferenceMean(s, lane, true);
        std::printf("  %2u %4u %4u | %2u/%-2u %6.1f [%5.1f] %5.1f [%5.1f]", ch, r, b,
                    rec.ReadStrobeDelayA[r][b], rec.ReadStrobeDelayB[r][b], rt.applied, rt.hidden,
                    rv.applied, rv.hidden);
        PrintCell(out.Margins, SlotReadTiming, r, ch, b);
        PrintCell(out.Margins, SlotReadVref, r, ch, b);
        std::printf(" | %6.1f [%5.1f] %5.1f [%5.1f]", wt.applied, wt.hidden, wv.applied, wv.hidden);
        PrintCell(out.Margins, SlotWriteTiming, r, ch, b);
        PrintCell(out.Margins, SlotWriteVref, r, ch, b);
        std::printf("\n");
      }
    }
  }
}

}  // namespace simboot
