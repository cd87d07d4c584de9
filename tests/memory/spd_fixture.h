// A bound context with SPD images placed in its slots, as the memory inputs leave
// them, for the SPD decoding and timing tests.
#pragma once

#include <cstring>
#include <vector>

#include "memory/core/spd_decode.h"
#include "memory/core/timing_calc.h"
#include "sim/spd_builder.h"
#include "tests/memory/bound_context.h"

namespace memtest {

struct SpdFixture {
  SpdFixture() { b->Inputs.BootPath = FullBoot; }
  MemoryInitContext* ctx() { return b.get(); }
  MemoryInitContext* operator->() { return b.get(); }
  UINT8* Spd(unsigned ch, unsigned slot) {
    return b->Inputs.Controller.Channels[ch].Dimms[slot].SpdImage;
  }
  void Put(unsigned ch, unsigned slot, const std::vector<uint8_t>& image) {
    std::memset(Spd(ch, slot), 0, kSpdImageBytes);
    std::memcpy(Spd(ch, slot), image.data(),
                image.size() < kSpdImageBytes ? image.size() : kSpdImageBytes);
  }
  void Disable(unsigned ch, unsigned slot) {
    b->Inputs.Controller.Channels[ch].Dimms[slot].State = DimmDisabled;
  }
  // LPDDR3 byte-lane and lane-group maps that pass the step's check.
  void ValidLpddrMaps() {
    const UINT8 groups[12] = {0x0F, 0xF0, 0, 0xCC, 0x33, 0xCC, 0x33, 0, 0, 0, 0, 0};
    for (ChannelInputRecord& c : b->Inputs.Controller.Channels) {
      for (unsigned i = 0; i < 8; ++i) c.ByteLaneMap[i] = static_cast<UINT8>(7 - i);
      std::memcpy(c.LaneGroupMap, groups, sizeof(groups));
    }
  }
  DimmOutputRecord& Dimm(unsigned ch, unsigned slot) {
    return b->Outputs.Controller.Channels[ch].Dimms[slot];
  }
  ChannelOutputRecord& Channel(unsigned ch) { return b->Outputs.Controller.Channels[ch]; }
  // The timing calculation again with the frequency limits a test chooses, so the
  // expected values do not depend on the silicon's own limits.
  bool Timings(UINT32 minTckFs = 0, UINT32 refClockType = 0, UINT8 ref100Allowed = 0) {
    b->Outputs.MinTckFs = minTckFs;
    b->Outputs.RefClockType = refClockType;
    b->Outputs.RefClock100Allowed = ref100Allowed;
    return RunTimingCalculators(ctx());
  }
  BoundContext b;
};

}  // namespace memtest
