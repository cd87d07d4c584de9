// A bound context whose outputs describe a populated controller (both channels, the
// board's ranks, nine lanes), with the simulated DDR I/O, test engine and eyes at hand.
#pragma once

#include "sim/devices/ddr_io.h"
#include "sim/devices/dram_eyes.h"
#include "sim/devices/sense_amps.h"
#include "sim/devices/test_engine.h"
#include "sim/spd_builder.h"
#include "tests/memory/bound_context.h"

namespace memtest {

// The default board with single-rank modules in every slot: ranks 0 and 2 of each
// channel present, rank 1 absent.
inline sim::Board SingleRankBoard() {
  sim::Board b = sim::DefaultBoard();
  for (unsigned ch = 0; ch < 2; ++ch) {
    sim::PlaceDimm(b, ch, 0, sim::Ddr4Udimm2400SingleRank(), "DDR4-2400 UDIMM, one rank");
  }
  return b;
}

struct TrainingContext : BoundContext {
  explicit TrainingContext(sim::Board board = SingleRankBoard(), MemoryType type = Ddr4)
      : BoundContext(std::move(board)) {
    ctx->Outputs.MemoryType = type;
    ctx->Outputs.ByteLaneCount = 9;
    ctx->Outputs.Controller.Status = StatusPresent;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch)
      SetChannel(ch, sim::BoardRankMask(harness.board(), ch));
    // Engines tested on their own see every write land in its clock; the tests of the
    // write-cycle alignment switch the model on.
    eyes().modelWriteCycles = false;
    // Their receivers have no offset of their own (every trip point at the neutral
    // setting 8), so the hidden eyes are what the per-bit settings 8 see; the tests of
    // the receivers' calibration seed the trip points again.
    for (auto& lanes : harness.platform().senseAmps->threshold)
      for (auto& receivers : lanes) receivers.fill(8);
    SetTrainingCommandRate(type == Lpddr3);
  }
  void SetChannel(UINT8 ch, UINT8 rankMask) {
    ChannelOutputRecord& rec = ctx->Outputs.Controller.Channels[ch];
    rec.Status = rankMask != 0 ? StatusPresent : StatusNotPresent;
    rec.RankPresentMask = rankMask;
  }
  ChannelOutputRecord& Channel(UINT8 ch) { return ctx->Outputs.Controller.Channels[ch]; }
  sim::DdrIo& io() { return *harness.platform().ddrIo; }
  sim::TestEngine& engine() { return *harness.platform().testEngine; }
  sim::DramEyes& eyes() { return *harness.platform().dramEyes; }
  uint32_t Peek32(uint32_t offset) { return static_cast<uint32_t>(mc().Peek(offset, 4)); }
  uint64_t Peek64(uint32_t offset) { return mc().Peek(offset, 8); }
  void Poke32(uint32_t offset, uint32_t value) { mc().Poke(offset, 4, value); }
  size_t McWrites() { return McAccesses(sim::AccessKind::MmioWrite); }
  size_t TimeStampCalls() { return ops().CallsAt(0x54); }
  // Eyes of one rank that the power-on settings (all delays 0, per-bit nibbles 8) hit.
  void PassAtPowerOn(UINT8 ch, UINT8 r) {
    for (unsigned b = 0; b < sim::kSimLanes; ++b) {
      sim::LaneEye& lane = eyes().Lane(ch, r, b);
      lane.rcvEnCentre = 0, lane.rcvEnHalf = 20;
      eyes().SetReadEye(ch, r, b, sim::DataEye{0, 10, 0, 30, 0});
      eyes().SetWriteEye(ch, r, b, sim::DataEye{0, 10, 0, 30, 0});
    }
  }
  bool NotedNotBuilt(const std::string& name) {
    for (const auto& s : machine().stagesNotBuilt) {
      if (s == name) return true;
    }
    return false;
  }
};

}  // namespace memtest
