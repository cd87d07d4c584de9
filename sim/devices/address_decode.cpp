#include "sim/devices/address_decode.h"

#include <bit>
#include <cstdio>

namespace sim {

namespace {

uint32_t Bits(uint32_t value, unsigned first, unsigned count) {
  return (value >> first) & ((1u << count) - 1);
}

struct DimmFields {
  uint64_t lines = 0;
  bool twoRanks = false;
};

DimmFields Dimm(uint32_t sizes, bool fieldB) {
  const uint32_t f = fieldB ? sizes >> 16 : sizes;
  return DimmFields{Bits(f, 0, 6) * kLinesPerGb, (f & (1u << 10)) != 0};
}

std::string Describe(const char* what, uint64_t address) {
  char text[96];
  std::snprintf(text, sizeof text, "%s at 0x%llx", what, static_cast<unsigned long long>(address));
  return text;
}

}  // namespace

DecodeRegisters DecodeRegisters::ReadFrom(const RegisterFile& controller) {
  DecodeRegisters r;
  r.channelDecode = static_cast<uint32_t>(controller.Peek(kChannelDecode, 4));
  r.channelHash = static_cast<uint32_t>(controller.Peek(kChannelHash, 4));
  for (unsigned ch = 0; ch < 2; ++ch) {
    r.dimmControl[ch] = static_cast<uint32_t>(controller.Peek(kDimmControl + 4 * ch, 4));
    r.dimmSizes[ch] = static_cast<uint32_t>(controller.Peek(kDimmSizes + 4 * ch, 4));
  }
  return r;
}

DecodeResult DecodeDramAddress(const DecodeRegisters& regs, uint64_t address,
                               const PhysicalDimms& physical) {
  DecodeResult result;
  uint64_t line = address / kLineBytes;
  const uint32_t decode = regs.channelDecode;
  const unsigned largerChannel = (decode >> 4) & 1;
  const uint64_t smallerLines = static_cast<uint64_t>(Bits(decode, 12, 7)) * kLinesPerGb;
  bool overlap = false;

  // ---- channel ----
  unsigned channelBit = 0;
  if (decode & (1u << 8)) {
    const uint64_t split = 1ull << (24 + Bits(decode, 24, 3));
    if (line >= split) {
      channelBit = 1;
      line -= split;
    }
  } else if (line < 2 * smallerLines) {
    const uint32_t hash = regs.channelHash;
    if (hash & (1u << 28)) {
      const unsigned k = Bits(hash, 24, 3);
      const uint64_t mask = (static_cast<uint64_t>(Bits(hash, 6, 14)) | (1ull << k)) & 0x3FFF;
      channelBit = std::popcount(line & mask) & 1u;
      line = (line & ~(1ull << k)) | ((line & 1) << k);
    } else {
      channelBit = line & 1;
    }
    line >>= 1;
  } else {
    line -= smallerLines;
  }
  const unsigned channel = channelBit ^ largerChannel;
  result.location.channel = channel;

  // ---- DIMM ----
  const uint32_t control = regs.dimmControl[channel];
  const unsigned slotA = control & 1;
  const DimmFields a = Dimm(regs.dimmSizes[channel], false);
  const DimmFields b = Dimm(regs.dimmSizes[channel], true);
  if (a.lines + b.lines == 0) {
    result.outcome = DecodeOutcome::NoDram;
    result.detail = Describe("no DIMM decodes the address", address);
    return result;
  }
  DimmFields dimm = a;
  unsigned slot = slotA;
  if (line < 2 * b.lines) {
    if (line & 1) {
      dimm = b;
      slot = 1 - slotA;
    }
    line >>= 1;
  } else {
    line -= b.lines;
  }
  if (line >= dimm.lines) overlap = true;
  uint64_t dimmLines = dimm.lines;
  const uint32_t physicalMb = physical.capacityMb[channel][slot];
  const uint64_t physicalLines = static_cast<uint64_t>(physicalMb) * (1u << 20) / kLineBytes;
  if (physicalMb != 0 && physicalLines < dimmLines) dimmLines = physicalLines;
  if (dimmLines == 0) {
    result.outcome = DecodeOutcome::NoDram;
    result.detail = Describe("the decoded DIMM slot is empty", address);
    return result;
  }
  if (line >= dimmLines) overlap = true;
  // Address bits above the DIMM's are not wired: the line wraps.
  line %= dimmLines;

  // ---- rank, bank, row, column ----
  unsigned rank = 0;
  uint64_t rankLines = dimmLines;
  if (dimm.twoRanks) {
    rankLines = dimmLines / 2;
    if (control & (1u << 4)) {
      rank = line & 1;
      line >>= 1;
    } else if (line >= rankLines) {
      rank = 1;
      line -= rankLines;
    }
  }
  result.location.dimm = slot;
  result.location.rank = rank;
  result.location.rankLine = line;
  result.location.column = static_cast<uint32_t>(line & 0x7F) << 3;
  result.location.bank = static_cast<uint32_t>((line >> 7) & 0xF);
  result.location.row = static_cast<uint32_t>(line >> 11);
  result.outcome = overlap ? DecodeOutcome::Overlap : DecodeOutcome::Ok;
  if (overlap) result.detail = Describe("decode overlaps another region", address);
  return result;
}

}  // namespace sim
