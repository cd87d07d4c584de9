// A context bound to a board whose memory clock already runs, with the channel and
// DIMM records filled as SPD decoding would leave them, for the controller
// configuration and address-decode tests.
#pragma once

#include <cstring>

#include "memory/core/memory_context.h"
#include "tests/memory/bound_context.h"

namespace memtest {

// Capacity decides alone whether a slot is filled: a default shape is an empty slot although its
// rank count is 1.
struct DimmShape {
  UINT32 capacityMb = 0;  // 0: empty slot
  UINT8 ranks = 1;
  UINT8 width = 8;
  UINT8 banksPerGroup = 4;
  UINT8 bankGroups = 4;
  UINT8 densityCode = 0;
  UINT8 mirror = 0;
};

// The ratio has to be in the board before the context is built on it, so the fixture passes this
// board to its base constructor.
inline sim::Board RunningClockBoard(uint8_t ratio) {
  sim::Board board = sim::DefaultBoard();
  board.memoryController.runningRatioAtPowerOn = ratio;
  return board;
}

// Starts with no DIMM set up: a test describes channels and timings first, then calls the code
// under test, and reads registers and the access trace afterwards.
struct ControllerFixture : BoundContext {
  explicit ControllerFixture(MemoryType type = Ddr4, uint8_t ratio = 9)
      : BoundContext(RunningClockBoard(ratio)) {
    ctx->Outputs.MemoryType = type;
    ctx->Outputs.ByteLaneCount = 8;
    ctx->Outputs.ProfileVoltageMv[0] = 1200;
    ctx->Inputs.IoSupplyMv = 950;
    ctx->Inputs.FixedOptionA = 1;
    ctx->Inputs.FixedOptionB = 1;
    // The standard PCI configuration address and data ports.
    ctx->Inputs.Config.PciIndexPort = 0xCF8;
    ctx->Inputs.Config.PciDataPort = 0xCFC;
    ctx->Inputs.CompTargetOhms[2] = 20;
    ctx->Inputs.CompReferenceOhms[2] = 100;
  }
  // Sets the channel's DIMMs; a channel with no DIMM is absent.
  void SetChannel(unsigned ch, DimmShape d0, DimmShape d1 = {}) {
    ChannelOutputRecord& rec = ctx->Outputs.Controller.Channels[ch];
    const DimmShape shapes[2] = {d0, d1};
    UINT8 mask = 0;
    UINT32 count = 0;
    for (unsigned d = 0; d < 2; ++d) {
      DimmOutputRecord& dimm = rec.Dimms[d];
      // This clears the whole DIMM record, mode registers included, so changes a test makes to a
      // DIMM must come after SetChannel.
      std::memset(&dimm, 0, sizeof dimm);
      if (shapes[d].capacityMb == 0) {
        dimm.Status = StatusNotPresent;
        continue;
      }
      ++count;
      dimm.Status = StatusPresent;
      dimm.CapacityMb = shapes[d].capacityMb;
      dimm.Ranks = shapes[d].ranks;
      dimm.DeviceWidth = shapes[d].width;
      dimm.BanksPerGroup = shapes[d].banksPerGroup;
      dimm.BankGroups = shapes[d].bankGroups;
      dimm.DensityCode = shapes[d].densityCode;
      dimm.AddressMirror = shapes[d].mirror;
      // Each slot owns two mask bits: a two-rank DIMM in slot 0 and a one-rank DIMM in slot 1 give
      // 3 | (1 << 2) = 7. Rank counts above two are treated as two.
      mask |= static_cast<UINT8>((shapes[d].ranks >= 2 ? 3 : 1) << (2 * d));
    }
    rec.Status = count != 0 ? StatusPresent : StatusNotPresent;
    rec.DimmCount = count;
    rec.RankPresentMask = mask;
  }
  // Fills the first timing set only. SetChannel does not touch timings, so the two calls may come
  // in either order.
  void SetTimings(unsigned ch, UINT16 cl, UINT16 cwl, UINT16 commandRate = 1) {
    TimingSet& t = ctx->Outputs.Controller.Channels[ch].Timings[0];
    t.CL = cl;
    t.CWL = cwl;
    t.CommandRate = commandRate;
  }
  // The offset counts bytes from the start of the configuration and need not be aligned, hence the
  // copy instead of a pointer cast.
  void SetConfig32(UINT32 offset, UINT32 value) {
    std::memcpy(reinterpret_cast<UINT8*>(&ctx->Inputs.Config) + offset, &value, 4);
  }
  void SetConfig8(UINT32 offset, UINT8 value) {
    reinterpret_cast<UINT8*>(&ctx->Inputs.Config)[offset] = value;
  }
  UINT32 Config32(UINT32 offset) {
    UINT32 v;
    std::memcpy(&v, reinterpret_cast<UINT8*>(&ctx->Inputs.Config) + offset, 4);
    return v;
  }
  uint32_t Reg(uint32_t offset) { return static_cast<uint32_t>(mc().Peek(offset, 4)); }
  uint64_t Reg64(uint32_t offset) { return mc().Peek(offset, 8); }
  size_t Writes(uint32_t offset) { return McAccesses(sim::AccessKind::MmioWrite, offset); }
  // Gives a position in the access trace, so that the order of writes to two registers can be
  // compared.
  long FirstWrite(uint32_t offset) {
    const uint64_t address = McBase() + offset;
    return machine().IndexOf([&](const sim::AccessRecord& r) {
      return r.kind == sim::AccessKind::MmioWrite && r.address == address;
    });
  }
};

}  // namespace memtest
