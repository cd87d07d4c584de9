#include "sim/dram_store.h"

namespace sim {

namespace {
// A fault log that runs away (a loop over unprogrammed DRAM) stops growing here.
constexpr size_t kFaultLogLimit = 4096;
}  // namespace

DramStore::DramStore(Machine& machine, const RegisterFile& controller, const DramStoreSettings& settings)
    : machine_(machine), controller_(controller), settings_(settings) {
  ClaimLowRange(settings.lowTopBytes);
}

void DramStore::ClaimLowRange(uint64_t topBytes) {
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
  const DecodeRegisters regs = DecodeRegisters::ReadFrom(controller_);
  for (uint64_t a = first; a <= last; a += stride) {
    if (DecodeDramAddress(regs, a, settings_.physical).outcome == DecodeOutcome::Overlap) {
      found.push_back(a);
    }
    if (last - a < stride) break;
  }
  return found;
}

void DramStore::Note(uint64_t address, const DecodeResult& result) {
  if (result.outcome == DecodeOutcome::Ok || faults_.size() >= kFaultLogLimit) return;
  faults_.push_back(DramFault{address, result.outcome, result.detail});
}

uint8_t* DramStore::Cell(uint64_t address, bool allocate, bool* noDram) {
  const DecodeResult r = Decode(address);
  Note(address, r);
  *noDram = r.outcome == DecodeOutcome::NoDram;
  if (*noDram) return nullptr;
  const DramLocation& l = r.location;
  const PageKey key{l.channel, l.dimm, l.rank, l.rankLine / kPageLines};
  auto it = pages_.find(key);
  if (it == pages_.end()) {
    if (!allocate) return nullptr;
    it = pages_.emplace(key, Page{}).first;
  }
  return &it->second[(l.rankLine % kPageLines) * kLineBytes + address % kLineBytes];
}

uint64_t DramStore::Read(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    bool noDram = false;
    const uint8_t* cell = Cell(offset + i, false, &noDram);
    const uint8_t byte = noDram ? 0xFF : (cell != nullptr ? *cell : 0);
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void DramStore::Write(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    bool noDram = false;
    if (uint8_t* cell = Cell(offset + i, true, &noDram))
      *cell = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace sim
