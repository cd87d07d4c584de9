/*
 * Keeps a group of GPIO pads as a sparse store of bytes that the host reads and writes by offset.
 * A host write is sorted by where it lands: ownership registers ignore it, a pad's output dword
 * takes it only while the host owns the pad, and other offsets simply store it. Ownership lives in
 * the same bytes the host reads, so changing an owner at once changes which later writes are
 * accepted.
 */
#include "sim/devices/gpio_community.h"

#include <stdexcept>

namespace sim {

GpioCommunity::GpioCommunity(Machine& machine, uint8_t port, std::vector<GpioGroupLayout> groups)
    : machine_(machine), port_(port), groups_(std::move(groups)) {
  static const char* hex = "0123456789ABCDEF";
  name_ = std::string("gpio-") + hex[port >> 4] + hex[port & 15];
}

// Values are assembled byte by byte, lowest byte first, so accesses of different widths to the
// same register agree. A byte that was never stored reads as 0.
uint64_t GpioCommunity::Load(uint16_t offset, unsigned width) const {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    auto it = bytes_.find(static_cast<uint16_t>(offset + i));
    if (it != bytes_.end()) value |= uint64_t{it->second} << (8 * i);
  }
  return value;
}

void GpioCommunity::Store(uint16_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    bytes_[static_cast<uint16_t>(offset + i)] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Pad 10 of a group whose ownership starts at 0x20 gives 0x20 + 4 * 1 = 0x24, and its nibble there
// starts at bit 8.
uint16_t GpioCommunity::OwnershipDword(unsigned group, unsigned pad) const {
  return static_cast<uint16_t>(groups_.at(group).ownershipOffset + 4 * (pad / 8));
}

uint16_t GpioCommunity::PadConfigDword(unsigned group, unsigned pad) const {
  return static_cast<uint16_t>(groups_.at(group).padConfigOffset + kPadConfigBytes * pad);
}

// The pad count is rounded up to whole dwords, so 13 pads cover 8 bytes.
bool GpioCommunity::IsOwnershipRegister(uint16_t offset) const {
  for (const GpioGroupLayout& g : groups_) {
    const unsigned bytes = 4 * ((g.padCount + 7) / 8);
    if (offset >= g.ownershipOffset && offset < g.ownershipOffset + bytes) return true;
  }
  return false;
}

// With groups of 24 pads at 0x400 and 0x4C0, offset 0x4C8 gives index 25 in the first group, which
// is out of range, and then index 1 in the second.
bool GpioCommunity::FindPadConfig(uint16_t offset, PadRef& out) const {
  for (unsigned group = 0; group < groups_.size(); ++group) {
    const GpioGroupLayout& g = groups_[group];
    if (offset < g.padConfigOffset) continue;
    const unsigned index = (offset - g.padConfigOffset) / kPadConfigBytes;
    if (index < g.padCount && (offset - g.padConfigOffset) % kPadConfigBytes < 4) {
      out = {group, index};
      return true;
    }
  }
  return false;
}

uint64_t GpioCommunity::Read(uint64_t offset, unsigned width) {
  return Load(static_cast<uint16_t>(offset), width);
}

void GpioCommunity::Write(uint64_t offset, unsigned width, uint64_t value) {
  const auto at = static_cast<uint16_t>(offset);
  if (IsOwnershipRegister(at)) return;  // set by the hub's owners, not by the host
  PadRef pad{};
  if (FindPadConfig(at, pad)) {
    if (Owner(pad.group, pad.pad) != 0) {
      droppedWrites.push_back({pad.group, pad.pad, value});
      return;
    }
    // The level is sampled on both sides of the store, so a write that leaves bit 0 unchanged
    // records no output change.
    const bool before = OutputLevel(pad.group, pad.pad);
    Store(at, width, value);
    const bool after = OutputLevel(pad.group, pad.pad);
    if (after != before) outputChanges.push_back({pad.group, pad.pad, after, machine_.Clock().NowPs()});
    return;
  }
  Store(at, width, value);
}

void GpioCommunity::Preset(uint16_t offset, unsigned width, uint64_t value) {
  Store(offset, width, value);
}

uint64_t GpioCommunity::Peek(uint16_t offset, unsigned width) const {
  return Load(offset, width);
}

void GpioCommunity::SetOwner(unsigned group, unsigned pad, unsigned owner) {
  if (pad >= groups_.at(group).padCount) throw std::out_of_range("no such GPIO pad");
  const uint16_t dword = OwnershipDword(group, pad);
  const unsigned shift = 4 * (pad % 8);
  const uint32_t value = static_cast<uint32_t>(Load(dword, 4));
  // The whole nibble is cleared but only two owner bits go back in, leaving its upper two bits 0;
  // the neighbouring pads keep theirs.
  Store(dword, 4, (value & ~(0xFu << shift)) | ((owner & 3u) << shift));
}

unsigned GpioCommunity::Owner(unsigned group, unsigned pad) const {
  return (static_cast<uint32_t>(Load(OwnershipDword(group, pad), 4)) >> (4 * (pad % 8))) & 3u;
}

bool GpioCommunity::OutputLevel(unsigned group, unsigned pad) const {
  return (Load(PadConfigDword(group, pad), 4) & 1) != 0;
}

// Configuration blocks follow each other at 8 bytes a pad, for example 0x580 + 13 * 8 = 0x5E8.
// Ownership blocks are packed in series 1 but start every 0x10 bytes in series 2.
std::vector<GpioCommunityLayout> GpioCommunitiesOfSeries(unsigned series) {
  if (series == 1) {
    return {
        {0xAF, {{0x20, 0x400, 24}, {0x2C, 0x4C0, 24}}},
        {0xAE,
         {{0x20, 0x400, 24},
          {0x2C, 0x4C0, 24},
          {0x38, 0x580, 13},
          {0x40, 0x5E8, 24},
          {0x4C, 0x6A8, 24},
          {0x58, 0x768, 24}}},
        {0xAC, {{0x20, 0x400, 11}}},
        {0xAD, {{0x20, 0x400, 12}}},
    };
  }
  if (series == 2) {
    return {
        {0xAF, {{0x20, 0x400, 24}, {0x30, 0x4C0, 24}}},
        {0xAE, {{0x20, 0x400, 24}, {0x30, 0x4C0, 24}, {0x40, 0x580, 24}}},
        {0xAC, {{0x20, 0x400, 24}, {0x30, 0x4C0, 8}}},
        {0xAD, {{0x20, 0x400, 12}}},
    };
  }
  return {};
}

}  // namespace sim
