/*
 * Translates raw mode-register values into termination strengths for the eye model.
 * DimmTerminationKnobs cuts each field out of the register that holds it for the DRAM kind,
 * TerminationStrength looks up the ohms, and Strength turns them into a knob value. The rank's own
 * three fields fill the first knobs; the opposite DIMM supplies the last two.
 */
#include "sim/devices/dimm_termination.h"

namespace sim {

namespace {

unsigned Bits(uint16_t v, unsigned lo, unsigned width) {
  return (v >> lo) & ((1u << width) - 1u);
}

// Field codes of the mode registers, by field, in ohms (0: off or high impedance).
constexpr int kDdr4RttWrOhms[8] = {0, 120, 240, 0, 80, 0, 0, 0};
constexpr int kDdr4RttNomOhms[8] = {0, 60, 120, 40, 240, 48, 80, 34};
constexpr int kDdr3RttWrOhms[4] = {0, 60, 120, 0};
constexpr int kDdr3RttNomOhms[8] = {0, 60, 120, 40, 20, 30, 0, 0};
constexpr int kLpddrOhms[4] = {0, 60, 120, 240};

// Zero ohms means off and must be caught before the division. The quotient truncates: 34 ohms
// gives 240 / 34 = 7.
int Strength(int ohms) {
  return ohms == 0 ? 0 : 240 / ohms;
}

}  // namespace

int TerminationStrength(DramKind kind, unsigned field, unsigned code) {
  switch (kind) {
    case DramKind::Ddr4:
      return Strength(field == 0 ? kDdr4RttWrOhms[code & 7] : kDdr4RttNomOhms[code & 7]);
    case DramKind::Ddr3:
      if (field == 2) return 0;
      return Strength(field == 0 ? kDdr3RttWrOhms[code & 3] : kDdr3RttNomOhms[code & 7]);
    default:
      return field == 0 ? Strength(kLpddrOhms[code & 3]) : 0;
  }
}

std::array<int, kDimmTerminationKnobs> DimmTerminationKnobs(
    DramKind kind, const std::array<DramRank, kSimRanks>& ranks, unsigned r) {
  auto own = [&](const DramRank& rank, unsigned field) {
    const std::array<uint16_t, 8>& mr = rank.mr;
    if (kind == DramKind::Lpddr3) return field == 0 ? TerminationStrength(kind, 0, Bits(mr[7], 0, 2)) : 0;
    if (kind == DramKind::Ddr3) {
      if (field == 0) return TerminationStrength(kind, 0, Bits(mr[2], 9, 2));
      if (field == 1) {
        // The DDR3 nominal code is scattered over bits 2, 6 and 9. MR1 = 0x0044 sets bits 2 and 6,
        // so the code is 3, 40 ohms, strength 6.
        const unsigned code = Bits(mr[1], 2, 1) | Bits(mr[1], 6, 1) << 1 | Bits(mr[1], 9, 1) << 2;
        return TerminationStrength(kind, 1, code);
      }
      return 0;
    }
    if (field == 0) return TerminationStrength(kind, 0, Bits(mr[2], 9, 3));
    return TerminationStrength(kind, field, field == 1 ? Bits(mr[1], 8, 3) : Bits(mr[5], 6, 3));
  };
  std::array<int, kDimmTerminationKnobs> k{};
  k[0] = own(ranks[r], 0);
  k[1] = own(ranks[r], 1);
  k[2] = own(ranks[r], 2);
  // Ranks 0-1 sit on one DIMM and 2-3 on the other.
  const unsigned otherFirst = r < 2 ? 2 : 0;
  for (unsigned o = otherFirst; o < otherFirst + 2; ++o) {
    if (!ranks[o].present) continue;
    k[3] = own(ranks[o], 1);
    k[4] = own(ranks[o], 2);
    break;
  }
  return k;
}

}  // namespace sim
