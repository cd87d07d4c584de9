#include <algorithm>
#include <stdexcept>

#include "config_block_guids.h"
#include "memory_input_blocks.h"
#include "sim/board.h"
#include "sim/spd_builder.h"

namespace sim {

namespace {

unsigned SlotIndex(unsigned channel, unsigned dimm) {
  if (channel > 1 || dimm > 1) throw std::out_of_range("no DIMM slot there");
  return 2 * channel + dimm;
}

void DescribeSlot(Board& board, unsigned channel, unsigned dimm, bool populated,
                  std::string description) {
  for (DimmSlot& slot : board.dimmSlots) {
    if (slot.channel == channel && slot.dimm == dimm) {
      slot.populated = populated;
      slot.description = std::move(description);
      return;
    }
  }
  board.dimmSlots.push_back(DimmSlot{channel, dimm, populated, std::move(description)});
}

void SetSlotAddress(Board& board, unsigned channel, unsigned dimm, uint8_t address) {
  board.policy.Block(kHostBridgeMiscConfigBlockGuid)
      .Set8(kHostBridgeMiscSpdAddressOffset + SlotIndex(channel, dimm), address);
}

}  // namespace

uint8_t SpdSmbusAddress(unsigned channel, unsigned dimm) {
  return static_cast<uint8_t>(0xA0 + 2 * SlotIndex(channel, dimm));
}

void PlaceDimm(Board& board, unsigned channel, unsigned dimm, std::vector<uint8_t> spd,
               std::string description) {
  const uint8_t address = SpdSmbusAddress(channel, dimm);
  SetSlotAddress(board, channel, dimm, address);
  spd.resize(kSpdEepromBytes, 0);
  board.memoryCallbacks.spdImages[address] = std::move(spd);
  DescribeSlot(board, channel, dimm, true, std::move(description));
}

void LeaveSlotEmpty(Board& board, unsigned channel, unsigned dimm) {
  const uint8_t address = SpdSmbusAddress(channel, dimm);
  SetSlotAddress(board, channel, dimm, address);
  board.memoryCallbacks.spdImages.erase(address);
  DescribeSlot(board, channel, dimm, false, "");
}

void PlaceMemoryDown(Board& board, unsigned channel, unsigned dimm, std::vector<uint8_t> spd,
                     std::string description) {
  const unsigned index = SlotIndex(channel, dimm);
  SetSlotAddress(board, channel, dimm, 0);
  std::vector<uint8_t>& images = board.memoryCallbacks.memoryDownSpd;
  images.resize(4 * kSpdImageBytesPerDimm, 0);
  spd.resize(kSpdImageBytesPerDimm, 0);
  std::copy(spd.begin(), spd.end(), images.begin() + index * kSpdImageBytesPerDimm);
  const bool fitted = std::any_of(spd.begin(), spd.end(), [](uint8_t b) { return b != 0; });
  DescribeSlot(board, channel, dimm, fitted, std::move(description));
}

}  // namespace sim
