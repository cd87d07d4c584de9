// The LPDDR3 devices' command-address training feedback. A rank in CA training mode
// (MR41 or MR48 written, MR42 not yet) returns, at each pulse of the test engine's
// command-address pattern (MC 0x4D98 = 2 while MC 0x4800 starts a channel whose
// control MC 0x48A8 has bits 11 and 12), the levels it samples on its CA pins on DQ
// pins of its byte lanes; a lane in feedback mode (register 0x70 bits 5-6, register
// 0x80 bit 3) shows them in the low 8 bits of register 0x60.
//
// - Which clock: a lane belongs to clock sub-field 1 (MC 0x180C bits 7-13) when the
//   platform's lane-group map byte 1 names it, else to sub-field 0. Its CA half is A
//   when map byte 4 names it (command delays 0x1A08 bits 0-6 and 0x1208 bits 0-6),
//   else B (0x1A08 bits 7-13 and 0x1408 bits 7-13). The rank's control delay is 0x1C18
//   field r.
// - The rank samples correctly when (control - clock) and every command delay of the
//   lane's half minus the clock, modulo 128, lie in the hidden windows of
//   RankEyes::ca[sub-field].
// - MR41: the pattern's control word a (MC 0x41A4) bit 22 selects the complement: a
//   lane returns 0x0F (bit 22 clear) or 0xF0 (set) when it samples correctly, and that
//   value with its lowest set bit cleared (three bits) when it does not.
// - MR48 (discovery): the rank-selecting entry of the sequencer (MC 0x41C0 bit 4 starts
//   a list, 64-bit entries at MC 0x41C8) drives the CA pair (i, i + 5) on the rising
//   (CA word) or the falling edge (second word): phase k = 2i + edge. A lane that
//   samples correctly returns 1 << swizzle[k] (the board's DQ swizzle of the lane's
//   byte, byte-lane map entry / 2), else 0.
// - A lane of a 32-bit device whose byte-lane map entry has bit 1 set returns 0.
// The command block's all-channel copy of the clock delays, MC 0x390C, is written
// through to both channels' MC 0x180C + 0x100 ch here too.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/devices/ddr_io.h"
#include "sim/devices/dram_devices.h"
#include "sim/devices/dram_eyes.h"
#include "sim/devices/memory_controller.h"

namespace sim {

struct LpddrCaBoardMaps {
  std::vector<uint8_t> laneGroupMaps;  // 12 bytes per channel
  std::vector<uint8_t> byteLaneMaps;   // 8 bytes per channel
  std::array<unsigned, kSimChannels> deviceWidth{8, 8};
};

class LpddrCaFeedback : public McWindowPart {
 public:
  LpddrCaFeedback(MemoryControllerWindow& mc, DdrIo& io, DramEyes& eyes, DramDevices& dram,
                  const LpddrCaBoardMaps& maps);

  void AfterWrite(uint64_t offset, unsigned width) override;

  uint64_t pulses = 0;
  // Writes of the all-channel copy of the clock delays (MC 0x390C) seen.
  uint64_t clockBroadcasts = 0;

 private:
  void Pulse(unsigned ch);
  bool SamplesCorrectly(unsigned ch, unsigned r, unsigned lane);
  int DiscoveryPhase(unsigned ch, unsigned r) const;
  uint8_t MapByte(unsigned ch, unsigned i) const;
  uint32_t Reg(uint32_t offset, unsigned ch) const;

  MemoryControllerWindow& mc_;
  DdrIo& io_;
  DramEyes& eyes_;
  DramDevices& dram_;
  LpddrCaBoardMaps maps_;
  std::array<std::vector<uint64_t>, kSimChannels> sequence_;
};

}  // namespace sim
