/*
 * Hooks two DRAM callbacks so that each rank's eyes are centred once on the current lane settings,
 * followed by each device's write-reference centre on its next VrefDQ setting.
 */
#include "sim/devices/power_on_eyes.h"

#include <array>
#include <memory>

namespace sim {

namespace {

struct PowerUpState {
  std::array<std::array<bool, kSimRanks>, kSimChannels> rankCentred{};
  std::array<std::array<std::array<bool, kSimLanes>, kSimRanks>, kSimChannels> vrefCentred{};
};

}  // namespace

void CentreEyesAtDramPowerUp(DramDevices& dram, DdrIo& io, DramEyes& eyes, DramDataPath& data) {
  // Both callbacks share this state, because the VrefDQ one must see which ranks are already
  // centred; the shared pointer keeps it alive after this function returns.
  auto state = std::make_shared<PowerUpState>();
  DdrIo* lanes = &io;
  DramEyes* hidden = &eyes;
  DramDataPath* path = &data;
  auto previousRank = dram.onRankInitialized;
  dram.onRankInitialized = [state, lanes, hidden, path, previousRank](unsigned ch, unsigned rank) {
    if (previousRank) previousRank(ch, rank);
    if (ch >= kSimChannels || rank >= kSimRanks || state->rankCentred[ch][rank]) return;
    state->rankCentred[ch][rank] = true;
    path->MarkCentred(ch, rank);
    for (unsigned b = 0; b < kSimLanes; ++b) hidden->CentreOn(ch, rank, b, lanes->Settings(ch, rank, b));
  };
  auto previousVref = dram.onVrefDq;
  dram.onVrefDq = [state, lanes, hidden, previousVref](unsigned ch, unsigned rank, unsigned device,
                                                       uint8_t bits) {
    if (previousVref) previousVref(ch, rank, device, bits);
    if (ch >= kSimChannels || rank >= kSimRanks || device >= kSimLanes) return;
    // VrefDQ writes before the rank is centred are passed over without using up the device's one
    // turn. Later ones leave the centre alone, so training can move away from it.
    if (!state->rankCentred[ch][rank] || state->vrefCentred[ch][rank][device]) return;
    state->vrefCentred[ch][rank][device] = true;
    for (DataEye& e : hidden->Lane(ch, rank, device).write) e.vCentre = lanes->dramVrefDq[ch][rank][device];
  };
}

}  // namespace sim
