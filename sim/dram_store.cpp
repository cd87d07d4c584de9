/*
 * Stores bytes under the DRAM cell they decode to, not under their system address. Read and Write
 * handle an access byte by byte: Cell decodes the address, logs a fault through Note and finds the
 * page, then stuck bits and lane errors shape the data. The decode registers are fetched anew for
 * each byte, so reprogramming them changes which cell an address reaches without moving any
 * contents.
 */
#include "sim/dram_store.h"

namespace sim {

namespace {
// A fault log that runs away (a loop over unprogrammed DRAM) stops growing here.
constexpr size_t kFaultLogLimit = 4096;
constexpr uint64_t kBeatBytes = 8;
}  // namespace

DramStore::DramStore(Machine& machine, const RegisterFile& controller, const DramStoreSettings& settings)
    : machine_(machine), controller_(controller), settings_(settings) {
  ClaimLowRange(settings.lowTopBytes);
}

void DramStore::ClaimLowRange(uint64_t topBytes) {
  // The old range is released before the new one is claimed. A top of 0 claims nothing, as
  // topBytes - 1 would wrap round.
  if (claimed_) machine_.ReleaseMmio(0);
  claimed_ = topBytes != 0;
  topBytes_ = topBytes;
  if (claimed_) machine_.ClaimMmio(0, topBytes - 1, *this);
}

DecodeResult DramStore::Decode(uint64_t address) const {
  return DecodeDramAddress(DecodeRegisters::ReadFrom(controller_), address, settings_.physical);
}

std::vector<uint64_t> DramStore::FindOverlaps(uint64_t first, uint64_t last,
                                              uint64_t stride) const {
  std::vector<uint64_t> found;
  // One snapshot of the registers serves the whole scan.
  const DecodeRegisters regs = DecodeRegisters::ReadFrom(controller_);
  for (uint64_t a = first; a <= last; a += stride) {
    if (DecodeDramAddress(regs, a, settings_.physical).outcome == DecodeOutcome::Overlap) {
      found.push_back(a);
    }
    // Leaves before the addition could step past the top of the 64-bit range and start again from
    // low addresses. The stride must not be 0.
    if (last - a < stride) break;
  }
  return found;
}

void DramStore::Note(uint64_t address, const DecodeResult& result) {
  // Faults are noted per byte, so an eight-byte access to no DIMM adds eight entries.
  if (result.outcome == DecodeOutcome::Ok || faults_.size() >= kFaultLogLimit) return;
  faults_.push_back(DramFault{address, result.outcome, result.detail});
}

uint8_t* DramStore::Cell(uint64_t address, bool allocate, bool* noDram, DramLocation* where) {
  const DecodeResult r = Decode(address);
  Note(address, r);
  *noDram = r.outcome == DecodeOutcome::NoDram;
  // The caller's location stays unset here, so it must check noDram or the null pointer first. An
  // overlapping address goes on and reaches a real cell, although it was logged.
  if (*noDram) return nullptr;
  const DramLocation& l = r.location;
  *where = l;
  const PageKey key{l.channel, l.dimm, l.rank, l.rankLine / kPageLines};
  auto it = pages_.find(key);
  if (it == pages_.end()) {
    // Reading a cell whose page was never written allocates nothing. Read takes the null as 0,
    // which matches the zeroed page a first write creates.
    if (!allocate) return nullptr;
    it = pages_.emplace(key, Page{}).first;
  }
  return &it->second[(l.rankLine % kPageLines) * kLineBytes + address % kLineBytes];
}

uint8_t DramStore::LaneErrors(const DramLocation& where, uint64_t address, bool write) const {
  if (!dataErrors) return 0;
  // Byte b of each 8-byte beat travels on byte lane b of the channel.
  return dataErrors(where.channel, 2 * where.dimm + where.rank,
                    static_cast<unsigned>(address % kBeatBytes), write);
}

uint8_t DramStore::StuckBits(const DramLocation& where, uint64_t address, uint8_t byte) const {
  // Applied on reads only, so the page keeps what was written. If two entries name the same bit,
  // the later one wins.
  for (const StuckDramBit& f : settings_.stuckBits) {
    if (f.channel != where.channel || f.dimm != where.dimm || f.rank != where.rank ||
        f.rankLine != where.rankLine || f.byteOfLine != address % kLineBytes) {
      continue;
    }
    const uint8_t mask = static_cast<uint8_t>(1u << f.bit);
    byte = f.value ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
  }
  return byte;
}

uint64_t DramStore::Read(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    bool noDram = false;
    DramLocation where;
    const uint8_t* cell = Cell(offset + i, false, &noDram, &where);
    uint8_t byte = 0xFF;
    if (!noDram) {
      const uint8_t stored = StuckBits(where, offset + i, cell != nullptr ? *cell : 0);
      // Lane errors come after stuck bits because they arise on the way back, so they can invert a
      // stuck bit too.
      byte = stored ^ LaneErrors(where, offset + i, false);
    }
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void DramStore::Write(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    bool noDram = false;
    DramLocation where;
    // With 0x5A written over 0xFF and a missed mask of 0x0F, the cell becomes 0x50 | 0x0F = 0x5F.
    // A byte that decodes to no DIMM is dropped, while the other bytes of the access are still
    // stored.
    if (uint8_t* cell = Cell(offset + i, true, &noDram, &where)) {
      // Bits a failing lane does not deliver keep what the cell held.
      const uint8_t missed = LaneErrors(where, offset + i, true);
      *cell = static_cast<uint8_t>((static_cast<uint8_t>(value >> (8 * i)) & ~missed) |
                                   (*cell & missed));
    }
  }
}

}  // namespace sim
