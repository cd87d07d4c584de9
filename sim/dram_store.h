// DRAM behind the memory controller's decode. The module reaches DRAM with plain
// MMIO accesses at system addresses below the top of low memory; the store claims
// that range on the machine, decodes each access with the decode registers the
// firmware programmed in the controller and keeps the contents per cell (channel,
// DIMM, rank, line of the rank) in 4 KB pages allocated on first write, so two
// addresses that decode to one cell see one value. Accesses that the decode sends
// past the end of a DIMM (overlapping another region) or to no DIMM are logged as
// faults; an access to no DIMM reads all ones and writes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sim/device.h"
#include "sim/devices/address_decode.h"
#include "sim/machine.h"

namespace sim {

// A DRAM cell bit that reads one value whatever is written: a device fault, so it
// stays through every reset.
struct StuckDramBit {
  unsigned channel = 0, dimm = 0, rank = 0;
  uint64_t rankLine = 0;
  unsigned byteOfLine = 0;  // 0-63
  unsigned bit = 0;
  bool value = false;
};

struct DramStoreSettings {
  // The claimed range [0, lowTopBytes): the part of DRAM below the top of low memory.
  // 0 until a board or the memory map places it; below it the plain store answers.
  uint64_t lowTopBytes = 0;
  PhysicalDimms physical;  // DIMMs smaller than the decode says (0 = as decoded)
  std::vector<StuckDramBit> stuckBits;
};

struct DramFault {
  uint64_t address;
  DecodeOutcome outcome;
  std::string detail;
};

// The data path between the controller and one rank's devices: the DQ bits of a byte
// lane that a write does not deliver (the cell keeps those bits) or a read returns
// inverted (0: the lane's settings are inside its eyes). The rank counts within the
// channel (2 x slot + rank of the DIMM).
using DramDataErrors =
    std::function<uint8_t(unsigned channel, unsigned rank, unsigned lane, bool write)>;

class DramStore : public Device {
 public:
  DramStore(Machine& machine, const RegisterFile& controller, const DramStoreSettings& settings);
  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

  // Moves the claimed range to [0, topBytes) (the memory map's top of low memory).
  void ClaimLowRange(uint64_t topBytes);
  uint64_t LowTopBytes() const { return topBytes_; }

  // The decode of one address with the registers as they are now (no access made).
  DecodeResult Decode(uint64_t address) const;
  // Addresses first..last (stride apart) whose decode overlaps another region.
  std::vector<uint64_t> FindOverlaps(uint64_t first, uint64_t last, uint64_t stride) const;

  // Without it every access moves its data unchanged.
  DramDataErrors dataErrors;

  const std::vector<DramFault>& Faults() const { return faults_; }
  void ClearFaults() { faults_.clear(); }
  size_t PagesAllocated() const { return pages_.size(); }
  // Contents survive a warm reset and S3 (self-refresh); a cold reset loses them.
  void LoseContents() { pages_.clear(); }
  static constexpr uint64_t kPageLines = 64;  // 4 KB of one rank
  using PageKey = std::tuple<unsigned, unsigned, unsigned, uint64_t>;
  using Page = std::array<uint8_t, kPageLines * kLineBytes>;
  using Contents = std::map<PageKey, Page>;
  const Contents& GetContents() const { return pages_; }
  void SetContents(const Contents& contents) { pages_ = contents; }

 private:
  uint8_t StuckBits(const DramLocation& where, uint64_t address, uint8_t byte) const;
  uint8_t* Cell(uint64_t address, bool allocate, bool* noDram, DramLocation* where);
  uint8_t LaneErrors(const DramLocation& where, uint64_t address, bool write) const;
  void Note(uint64_t address, const DecodeResult& result);

  std::string name_ = "dram";
  Machine& machine_;
  const RegisterFile& controller_;
  DramStoreSettings settings_;
  uint64_t topBytes_ = 0;
  bool claimed_ = false;
  std::map<PageKey, Page> pages_;
  std::vector<DramFault> faults_;
};

}  // namespace sim
