/*
 * Prints, for each present rank and byte lane, the margins a boot stored in its context next to
 * the eye the simulator holds for that lane. The trace events decide whether there is anything to
 * print. The margins come from the context copy, while the eyes and the trained settings are read
 * from the simulated devices at print time, so the report has to run while the harness still holds
 * the state the boot left.
 */
#include "tools/simboot/rank_margin_report.h"

#include <cstdio>

#include "memory/core/step_engine.h"
#include "memory/training/margin_report.h"
#include "memory_run_trace.h"
#include "sim/devices/ddr_io.h"
#include "sim/devices/dram_eyes.h"

namespace simboot {

namespace {

bool ReportRan(const std::vector<sim::MemoryRunEvent>& events) {
  for (const sim::MemoryRunEvent& e : events) {
    // Matches on the step's function and not on a row number, so it survives a reordered table.
    // The range test has to come before the table access, since the row comes from the trace. A
    // skipped row does not count.
    if (e.kind == MemoryRunEventRow && e.b == StepRowRan && e.a < kStepTableRows &&
        kStepTable[e.a].Function == &ReportRankMargins)
      return true;
  }
  return false;
}

}  // namespace

void PrintRankMarginReport(sim::Harness& harness, const MemoryInitContext* run,
                           const std::vector<sim::MemoryRunEvent>& events) {
  if (run == nullptr || !ReportRan(events)) return;
  const sim::DramEyes& eyes = *harness.platform().dramEyes;
  const sim::DdrIo& io = *harness.platform().ddrIo;
  // Capped at the simulator's lane count, because the simulated eyes and settings are indexed with
  // the same lane number.
  const unsigned lanes = run->Outputs.ByteLaneCount < sim::kSimLanes ? run->Outputs.ByteLaneCount
                                                                      : sim::kSimLanes;
  std::printf(
      "margin report (whole steps, low/high as stored; the hidden eye of bit 0 beside it as "
      "half-width and the setting's distance from the eye centre):\n");
  for (unsigned ch = 0; ch < sim::kSimChannels; ++ch) {
    const ChannelOutputRecord& rec = run->Outputs.Controller.Channels[ch];
    for (unsigned r = 0; r < sim::kSimRanks; ++r) {
      // Bit r stands for rank r: a mask of 0x5 selects ranks 0 and 2.
      if (((rec.RankPresentMask >> r) & 1) == 0) continue;
      const sim::CommandEye& cmd = eyes.Rank(ch, r).command;
      std::printf(
          "  channel %u rank %u: command timing %u/%u, command ref %u/%u (eye +/-%.0f), "
          "receive enable %u/%u, write leveling %u/%u\n",
          ch, r, rec.CommandMargins[r][0], rec.CommandMargins[r][1], rec.CommandMargins[r][3],
          rec.CommandMargins[r][2], cmd.vHalf, rec.ReceiveEnableMargins[r][0],
          rec.ReceiveEnableMargins[r][1], rec.WriteLevelingMargins[r][0],
          rec.WriteLevelingMargins[r][1]);
      for (unsigned b = 0; b < lanes; ++b) {
        const sim::LaneEye& lane = eyes.Rank(ch, r).lanes[b];
        const sim::LaneSettings s = io.Settings(ch, r, b);
        const PerBitResultCell rt = rec.ReadBitResults[r][b][0];
        const PerBitResultCell rv = rec.ReadVrefBitResults[r][b][0];
        const PerBitResultCell wt = rec.WriteBitResults[r][b][0];
        const PerBitResultCell wv = rec.WriteVrefBitResults[r][b][0];
        // The offset is setting minus centre, so a read timing of 37 against a centre of 32 prints
        // "off +5". Timing pairs go out as MarginLow then MarginHigh, reference pairs the other
        // way round.
        std::printf(
            "    lane %u: read timing %u/%u (eye +/-%.0f, off %+.0f), read ref %u/%u (eye "
            "+/-%.0f, off %+.0f), write timing %u/%u (eye +/-%.0f, off %+.0f), write ref %u/%u "
            "(eye +/-%.0f, off %+.0f)\n",
            b, rt.MarginLow, rt.MarginHigh, lane.read[0].tHalf, s.readT[0] - lane.read[0].tCentre,
            rv.MarginHigh, rv.MarginLow, lane.read[0].vHalf, s.readV[0] - lane.read[0].vCentre,
            wt.MarginLow, wt.MarginHigh, lane.write[0].tHalf, s.writeT[0] - lane.write[0].tCentre,
            wv.MarginHigh, wv.MarginLow, lane.write[0].vHalf, s.writeV[0] - lane.write[0].vCentre);
      }
    }
  }
}

}  // namespace simboot
