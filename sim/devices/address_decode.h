// The memory controller's address decode, as the hardware applies it: a DRAM address
// (a system address below the top of low memory) goes to a channel by the channel
// decode and hash registers, then to a DIMM and rank by the channel's DIMM decode
// registers, and lands on a bank, row and column of that rank. Sizes come from the
// decode registers the firmware programmed; an address past the end of the DIMM it
// decodes to keeps only the address bits the DIMM has, so it reaches a cell that
// another address also reaches. Such a decode overlaps two regions and is reported.
#pragma once

#include <cstdint>
#include <string>

#include "sim/device.h"

namespace sim {

// The decode registers, as read from the controller window.
struct DecodeRegisters {
  static constexpr uint32_t kChannelDecode = 0x5000;
  static constexpr uint32_t kDimmControl = 0x5004;  // +4*ch
  static constexpr uint32_t kDimmSizes = 0x500C;    // +4*ch
  static constexpr uint32_t kChannelHash = 0x5024;

  uint32_t channelDecode = 0;
  uint32_t channelHash = 0;
  uint32_t dimmControl[2] = {0, 0};
  uint32_t dimmSizes[2] = {0, 0};

  static DecodeRegisters ReadFrom(const RegisterFile& controller);
};

// The cell a DRAM address reaches.
struct DramLocation {
  unsigned channel = 0;
  unsigned dimm = 0;  // slot
  unsigned rank = 0;  // rank of the DIMM
  uint32_t bankGroup = 0;  // DDR4 only
  uint32_t bank = 0;       // within the bank group on DDR4
  uint32_t row = 0;
  uint32_t column = 0;    // first 8-byte column of the 64-byte line
  uint64_t rankLine = 0;  // 64-byte line inside the rank (what the cell store keys on)
};

enum class DecodeOutcome {
  Ok,
  Overlap,  // decoded past the end of its DIMM: the cell is shared with another address
  NoDram,   // the address decodes to a channel or DIMM that has no memory
};

struct DecodeResult {
  DecodeOutcome outcome = DecodeOutcome::NoDram;
  DramLocation location;
  std::string detail;
};

constexpr uint64_t kLineBytes = 64;
// MC 0x5000 bits 0-1.
constexpr unsigned kTypeDdr4 = 0, kTypeDdr3 = 1, kTypeLpddr3 = 2;
constexpr uint64_t kLinesPerGb = 1ull << 24;

// Physical DIMM geometry a board may give: a DIMM smaller than the decode says
// wraps at its own size. 0 = the DIMM is as large as the decode says.
struct PhysicalDimms {
  uint32_t capacityMb[2][2] = {{0, 0}, {0, 0}};
};

DecodeResult DecodeDramAddress(const DecodeRegisters& regs, uint64_t address,
                               const PhysicalDimms& physical = {});

}  // namespace sim
