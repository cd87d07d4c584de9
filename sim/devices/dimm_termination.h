// The DIMMs' own data termination as the hidden eyes see it. Each rank's DRAM holds its
// write termination (RTT_WR), its nominal termination (RTT_NOM) and on DDR4 its park
// termination (RTT_PARK) in its mode registers; on a two-DIMM channel the other DIMM's
// nominal and park terminations load the same lines. The eye model counts each of them
// as an electrical knob whose value is the termination's strength, 240 ohms divided by
// its resistance (0 when off): 240 ohms is 1, 120 is 2, 80 is 3, 60 is 4, 48 is 5, 40 is
// 6, 34 is 7, 30 is 8, 20 is 12. A rank's eyes narrow by weight x |strength - optimum|
// per knob, so a board or test that sets the weights gives each DIMM a hidden best
// termination (see DramEyes).
#pragma once

#include <array>

#include "sim/devices/dram_devices.h"
#include "sim/devices/dram_eyes.h"

namespace sim {

// Strength of a field code: field 0 RTT_WR, 1 RTT_NOM, 2 RTT_PARK (LPDDR3: field 0 is
// the MR11 data termination, the others are absent).
int TerminationStrength(DramKind kind, unsigned field, unsigned code);

// The five termination knobs of rank r (KnobDimmRttWr .. KnobOtherDimmRttPark) from the
// mode registers of its channel's ranks. The other DIMM's values are those of its first
// present rank, 0 when the channel has no other DIMM.
std::array<int, kDimmTerminationKnobs> DimmTerminationKnobs(
    DramKind kind, const std::array<DramRank, kSimRanks>& ranks, unsigned r);

}  // namespace sim
