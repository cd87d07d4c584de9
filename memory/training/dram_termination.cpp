/*
 * Turns a DRAM impedance setting into ohms by extracting a code from the rank's mode-register
 * image and looking it up in a table for the memory type. One lambda serves the lookups and swaps
 * the extracted code for the caller's index when a sweep is trying a value. Settings that a memory
 * type does not handle, and channels or ranks out of range, come back as termination off.
 */
#include "memory/training/dram_termination.h"

#include "memory/core/reg_field.h"
#include "memory/training/io_param.h"
#include "memory/training/margin_table.h"

namespace {

constexpr UINT16 kOff = 0xFFFF;  // termination off (high impedance)

// ---- DRAM impedance decode, ohms by mode-register code ----
constexpr UINT16 kDdr4RttWrOhms[] = {0, 120, 240, kOff, 80};
constexpr UINT16 kDdr4RttNomParkOhms[] = {kOff, 60, 120, 40, 240, 48, 80, 34};
constexpr UINT16 kDdr4DriverOhms[] = {34, 48};
constexpr UINT16 kDdr3RttWrOhms[] = {0, 60, 120};
constexpr UINT16 kDdr3RttNomOhms[] = {kOff, 60, 120, 40, 20, 30};
constexpr UINT16 kDdr3DriverOhms[] = {40, 34};
constexpr UINT16 kLpddrTerminationOhms[] = {kOff, 60, 120, 240};
constexpr UINT16 kLpddrDriverOhms[] = {34, 40, 48};
// Takes the length from the array type, so the bound follows the table; the calls that pass a
// literal count must be changed together with their table.
template <UINT32 N>
constexpr UINT32 Count(const UINT16 (&)[N]) {
  return N;
}

// Codes past the end take the last entry, which keeps the read in bounds: code 3 in the
// three-entry kDdr3RttWrOhms gives 120.
UINT16 Decode(const UINT16* table, UINT32 count, UINT32 code) {
  return table[code < count ? code : count - 1];
}

}  // namespace

UINT16 GetDramTerminationOhms(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 setting,
                              UINT8 useIndex, UINT8 index) {
  if (channel >= kChannelCount || rank >= kRanksPerChannel) return kOff;
  const ModeRegisterImage& mr = RankModeRegisters(ctx, channel, rank);
  const UINT32 type = ctx->Outputs.MemoryType;
  auto pick = [&](const UINT16* table, UINT32 count, UINT32 code) {
    return Decode(table, count, useIndex ? index : code);
  };
  const bool nom = setting == DimmRttNom || setting == OtherDimmRttNom;
  const bool park = setting == DimmRttPark || setting == OtherDimmRttPark;
  if (type == Ddr4) {
    if (setting == DimmRttWr) return pick(kDdr4RttWrOhms, Count(kDdr4RttWrOhms), (mr.MR2 >> 9) & 7);
    if (nom) return pick(kDdr4RttNomParkOhms, 8, (mr.MR1 >> 8) & 7);
    if (park) return pick(kDdr4RttNomParkOhms, 8, (mr.MR5 >> 6) & 7);
    if (setting == DramDriveStrength) return pick(kDdr4DriverOhms, 2, (mr.MR1 >> 1) & 3);
    return kOff;
  }
  if (type == Ddr3) {
    if (setting == DimmRttWr) return pick(kDdr3RttWrOhms, Count(kDdr3RttWrOhms), (mr.MR2 >> 9) & 3);
    if (nom) {
      // The three code bits are scattered over MR1 bits 9, 6 and 2, highest first. MR1 = 0x44 has
      // bits 6 and 2 set, giving code 3 and 40 ohms.
      const UINT32 code = ((mr.MR1 >> 9) & 1) << 2 | ((mr.MR1 >> 6) & 1) << 1 | ((mr.MR1 >> 2) & 1);
      return pick(kDdr3RttNomOhms, Count(kDdr3RttNomOhms), code);
    }
    if (setting == DramDriveStrength) {
      return pick(kDdr3DriverOhms, 2, ((mr.MR1 >> 5) & 1) << 1 | ((mr.MR1 >> 1) & 1));
    }
    return kOff;
  }
  if (type == Lpddr3) {
    // LPDDR3 terminates through MR11 only; its MR1 holds no termination.
    if (setting == DimmRttWr) return pick(kLpddrTerminationOhms, 4, mr.MR11 & 3);
    if (setting == DramDriveStrength) {
      // Register values start at 1 and table indexes at 0. The subtraction is signed so that a
      // field of 0 becomes -1 and clamps to entry 0 (34 ohms); a field of 2 gives 40. A caller's
      // index skips this step and selects the entry directly.
      const INT32 code = static_cast<INT32>(mr.MR3 & 0xF) - 1;
      return pick(kLpddrDriverOhms, 3, static_cast<UINT32>(ClampInt(code, 0, 2)));
    }
  }
  return kOff;
}
