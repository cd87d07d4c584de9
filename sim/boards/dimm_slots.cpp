#include <algorithm>
#include <stdexcept>

#include "config_block_guids.h"
#include "memory_input_blocks.h"
#include "sim/board.h"
#include "sim/spd_builder.h"

namespace sim {

namespace {

// SPD bytes that describe the devices on a module.
constexpr uint8_t kSpdTypeDdr3 = 0x0B;
constexpr uint8_t kSpdTypeDdr4 = 0x0C;
constexpr uint8_t kSpdTypeLpddr3InDdr3Layout = 0xF1;
constexpr uint8_t kSpdTypeLpddr3 = 0x0F;
constexpr size_t kDdr3LayoutOrganisation = 7;
constexpr size_t kDdr4LayoutOrganisation = 12;
constexpr size_t kDdr3LayoutAddressMapping = 63;
constexpr size_t kDdr4LayoutAddressMapping = 131;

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

// The DRAM devices a module carries, as its SPD describes them: ranks, device width
// and the mirrored wiring of the odd rank; the board's DRAM family follows the part.
void FitDramDevices(Board& board, unsigned channel, unsigned dimm,
                    const std::vector<uint8_t>& spd) {
  DramDimmSettings& devices = board.dram.dimms[channel][dimm];
  if (spd.size() < kSpdImageBytesPerDimm || spd[2] == 0) {
    devices = DramDimmSettings{};
    return;
  }
  const uint8_t type = spd[2];
  // A module the firmware cannot read as any DRAM family (a blank or unknown type)
  // brings no devices the board could talk to; the board keeps its family.
  if (type != kSpdTypeDdr3 && type != kSpdTypeDdr4 && type != kSpdTypeLpddr3 &&
      type != kSpdTypeLpddr3InDdr3Layout) {
    devices = DramDimmSettings{};
    return;
  }
  const bool ddr3Layout = type == kSpdTypeDdr3 || type == kSpdTypeLpddr3InDdr3Layout;
  const uint8_t organisation = spd[ddr3Layout ? kDdr3LayoutOrganisation : kDdr4LayoutOrganisation];
  const uint8_t mapping = spd[ddr3Layout ? kDdr3LayoutAddressMapping : kDdr4LayoutAddressMapping];
  devices.ranks = ((organisation >> 3) & 7) + 1;
  devices.deviceWidth = 4u << (organisation & 7);
  devices.addressMirror = (mapping & 1) != 0;
  if (type == kSpdTypeDdr3) {
    board.dram.type = DramKind::Ddr3;
    board.dramKind = DramKind::Ddr3;
  } else if (type == kSpdTypeDdr4) {
    board.dram.type = DramKind::Ddr4;
    board.dramKind = DramKind::Ddr4;
  } else {
    board.dram.type = DramKind::Lpddr3;
    board.dramKind = DramKind::Lpddr3;
  }
}

// The host-bridge block's platform type is the DIMM topology the mode registers' ODT
// values are chosen for: a channel with a module in both sockets is two DIMMs per
// channel (1), whatever the board started as.
constexpr uint8_t kPlatformTypeTwoDimmsPerChannel = 1;

void NoteTopology(Board& board, unsigned channel) {
  unsigned modules = 0;
  for (const DimmSlot& slot : board.dimmSlots) {
    if (slot.channel == channel && slot.populated) ++modules;
  }
  if (modules == 2) {
    board.policy.Block(kHostBridgeMiscConfigBlockGuid)
        .Set8(kHostBridgeMiscPlatformTypeOffset, kPlatformTypeTwoDimmsPerChannel);
  }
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
  FitDramDevices(board, channel, dimm, spd);
  board.memoryCallbacks.spdImages[address] = std::move(spd);
  DescribeSlot(board, channel, dimm, true, std::move(description));
  NoteTopology(board, channel);
}

void LeaveSlotEmpty(Board& board, unsigned channel, unsigned dimm) {
  const uint8_t address = SpdSmbusAddress(channel, dimm);
  SetSlotAddress(board, channel, dimm, address);
  board.memoryCallbacks.spdImages.erase(address);
  board.dram.dimms[channel][dimm] = DramDimmSettings{};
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
  FitDramDevices(board, channel, dimm, spd);
  const bool fitted = std::any_of(spd.begin(), spd.end(), [](uint8_t b) { return b != 0; });
  DescribeSlot(board, channel, dimm, fitted, std::move(description));
}

}  // namespace sim
