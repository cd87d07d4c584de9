/*
 * Translates a physical address into channel, DIMM, rank, bank, row and column. ReadFrom takes a
 * snapshot of the decode registers, and DecodeDramAddress works on the line number derived from
 * the address. Each stage removes its select bit or subtracts a base, so the next one sees a line
 * number inside the unit just chosen; the stages therefore depend on their order. A line beyond
 * the decoded or physical size wraps and is marked as an overlap, while a missing DIMM ends the
 * decode early.
 */
#include "sim/devices/address_decode.h"

#include <bit>
#include <cstdio>

namespace sim {

namespace {

// The count must stay below 32, the width of the shifted constant.
uint32_t Bits(uint32_t value, unsigned first, unsigned count) {
  return (value >> first) & ((1u << count) - 1);
}

struct DimmFields {
  uint64_t lines = 0;
  bool twoRanks = false;
  unsigned width = 8;
};

DimmFields Dimm(uint32_t sizes, bool fieldB) {
  // Both DIMMs use the same layout, one in each half of the register. A half of 0x0508 gives a
  // size of 8 times kLinesPerGb, two ranks and width 16.
  const uint32_t f = fieldB ? sizes >> 16 : sizes;
  static constexpr unsigned kWidths[4] = {8, 16, 32, 8};
  return DimmFields{Bits(f, 0, 6) * kLinesPerGb, (f & (1u << 10)) != 0, kWidths[Bits(f, 8, 2)]};
}

// The DRAM parts' geometry behind a rank: column-address bits by type, width and size
// per rank, and bank-index bits (DDR4 x8: 4 bank groups of 4; the others 8 banks).
unsigned ColumnBits(unsigned type, const DimmFields& dimm) {
  const uint64_t rankLines = dimm.twoRanks ? dimm.lines / 2 : dimm.lines;
  if (type == kTypeDdr4) return 10;
  if (type == kTypeDdr3 || dimm.width == 8) return rankLines == (1ull << 27) ? 11 : 10;
  if (dimm.width == 16) return rankLines == (1ull << 24) ? 10 : 11;
  return rankLines == (1ull << 23) ? 9 : 10;
}

// Where a line of the rank lands: the column's upper bits on the low line bits (the
// first beat of the line is column bit 0-2 = 0), the bank index above them, rows on
// top. DDR4 puts the highest bank-index bit (a bank-group bit) on line bit 0 instead,
// so consecutive lines alternate bank groups, and the columns start one bit up.
void PlaceInRank(unsigned type, const DimmFields& dimm, uint64_t line, DramLocation& where) {
  const unsigned columnLineBits = ColumnBits(type, dimm) - 3;
  const unsigned bankBits = type == kTypeDdr4 && dimm.width == 8 ? 4 : 3;
  uint32_t index;
  if (type == kTypeDdr4) {
    const uint32_t top = static_cast<uint32_t>(line & 1);
    line >>= 1;
    where.column = static_cast<uint32_t>(line & ((1u << columnLineBits) - 1)) << 3;
    line >>= columnLineBits;
    index = top << (bankBits - 1) | static_cast<uint32_t>(line & ((1u << (bankBits - 1)) - 1));
    line >>= bankBits - 1;
    where.bankGroup = index >> 2;
    where.bank = index & 3;
  } else {
    where.column = static_cast<uint32_t>(line & ((1u << columnLineBits) - 1)) << 3;
    line >>= columnLineBits;
    index = static_cast<uint32_t>(line & ((1u << bankBits) - 1));
    line >>= bankBits;
    where.bankGroup = 0;
    where.bank = index;
  }
  where.row = static_cast<uint32_t>(line);
}

std::string Describe(const char* what, uint64_t address) {
  char text[96];
  std::snprintf(text, sizeof text, "%s at 0x%llx", what, static_cast<unsigned long long>(address));
  return text;
}

}  // namespace

DecodeRegisters DecodeRegisters::ReadFrom(const RegisterFile& controller) {
  DecodeRegisters r;
  // Peek leaves out the read hook, so taking the snapshot has no side effects on the model.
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
  // Channels are stacked here, not interleaved: lines below the split belong to the first channel,
  // and the rest restart from 0 in the other.
  if (decode & (1u << 8)) {
    const uint64_t split = 1ull << (24 + Bits(decode, 24, 3));
    if (line >= split) {
      channelBit = 1;
      line -= split;
    }
  } else if (line < 2 * smallerLines) {
    // Interleaving covers twice the smaller channel's size, the range in which both channels have
    // memory.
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
    // Only the larger channel remains up here, and it already holds smallerLines from the
    // interleaved range. With 4 GB in the smaller one, the line at 9 GB becomes the line at 5 GB.
    line -= smallerLines;
  }
  // Up to here 0 meant the larger channel; this turns it into the real channel number.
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
  // The same scheme as for channels, with b as the smaller DIMM. If b is empty, the test fails,
  // nothing is subtracted and every line goes to a.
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
  // A physical capacity of 0 leaves the decoded size in force. With 8 GB decoded and 4096 MB
  // fitted, the line at 5 GB wraps to 1 GB and counts as an overlap.
  if (physicalMb != 0 && physicalLines < dimmLines) dimmLines = physicalLines;
  // Has to return before the modulo below, which would divide by zero.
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
    // Interleaved ranks alternate on the lowest line bit; otherwise the upper half of the DIMM is
    // rank 1.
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
  // The DIMM still carries its decoded size, so the column count follows the registers even where
  // the physical size limited the line.
  PlaceInRank(Bits(decode, 0, 2), dimm, line, result.location);
  // An overlap still returns a full location, the one the wrapped line reaches.
  result.outcome = overlap ? DecodeOutcome::Overlap : DecodeOutcome::Ok;
  if (overlap) result.detail = Describe("decode overlaps another region", address);
  return result;
}

}  // namespace sim
