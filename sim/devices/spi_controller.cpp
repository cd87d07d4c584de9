/*
 * Models the flash controller at register level. A host write of go logs a cycle, later status
 * reads count down its busy time, and the last of them executes it on the flash array and posts
 * done or error. The configuration function maps the register window into memory space and holds
 * the write enable that a cycle samples at its start, so Connect has to come before writes and
 * erases can succeed. The model updates registers through Poke, which also reaches bits that are
 * read-only to the host.
 */
#include "sim/devices/spi_controller.h"

#include <algorithm>

namespace sim {

SpiConfigFunction::SpiConfigFunction(Machine& machine, SpiController& controller,
                                     uint16_t vendorId, uint16_t deviceId, uint8_t revision,
                                     const SpiFlashSettings& settings)
    : PciConfigFunction("spi 0:31.5", vendorId, deviceId, revision),
      machine_(machine),
      controller_(controller) {
  DefineMemoryBar(kBar, SpiController::kWindowBytes);
  // The denied bit comes from writeDenied alone; the same bit in the preset is dropped.
  uint8_t control = settings.writeControlPreset & ~kWriteDenied;
  if (settings.writeDenied) control |= kWriteDenied;
  Poke(kWriteControl, 1, control);
  SetReadOnly(kWriteControl, 1, kWriteDenied);
}

uint32_t SpiConfigFunction::WindowBase() const {
  return static_cast<uint32_t>(Peek(kBar, 4)) & 0xFFFFF000u;
}

bool SpiConfigFunction::DecodeEnabled() const {
  return (Peek(kCommand, 2) & 0x2) != 0;
}

// Compares byte ranges, so a partial or wide write that touches the command word or the base also
// remaps: one byte at 0x12 lies inside 0x10-0x13.
void SpiConfigFunction::OnWrite(uint64_t offset, unsigned width, uint64_t, uint64_t) {
  const uint64_t end = offset + width;
  if ((offset < kCommand + 2 && end > kCommand) || (offset < kBar + 4 && end > kBar)) Remap();
}

void SpiConfigFunction::Remap() {
  // Released before the registers are checked, so turning decode off or setting the base to 0
  // leaves nothing claimed. claimedBase_ keeps the old address because the base register may
  // already hold a new one; -1 means no claim.
  if (claimedBase_ >= 0) machine_.ReleaseMmio(static_cast<uint64_t>(claimedBase_));
  claimedBase_ = -1;
  if (!DecodeEnabled() || WindowBase() == 0) return;
  claimedBase_ = WindowBase();
  machine_.ClaimMmio(WindowBase(), WindowBase() + SpiController::kWindowBytes - 1, controller_);
}

SpiController::SpiController(Machine& machine, const SpiFlashSettings& settings)
    : RegisterFile("spi", kWindowBytes, 0x00),
      busyPolls(settings.busyPolls),
      machine_(machine),
      settings_(settings) {
  (void)machine_;
  const uint32_t size = ComponentSize(0) + (settings_.components > 1 ? ComponentSize(1) : 0);
  flash_ = settings_.image;
  if (flash_.empty()) {
    flash_.assign(size, 0xFF);
    // The strap areas of the descriptor hold their words.
    const uint32_t hubBase = ((settings_.hubStrapDword >> 16) & 0xFF) * 16;
    const uint32_t hubLength = ((settings_.hubStrapDword >> 24) & 0xFF) * 4;
    const uint32_t cpuBase = (settings_.processorStrapDword & 0xFF) * 16;
    const uint32_t cpuLength = ((settings_.processorStrapDword >> 8) & 0xFF) * 4;
    for (uint32_t i = 0; i < hubLength && hubBase + i < size; ++i) {
      // Steps by 0x11 and shifts by one after 15 bytes, so rows differ: offset 1 holds 0x11,
      // offset 16 holds 0x12.
      flash_[hubBase + i] = static_cast<uint8_t>(0x11 * (i % 15) + i / 15);
    }
    for (uint32_t i = 0; i < cpuLength && cpuBase + i < size; ++i) {
      flash_[cpuBase + i] = static_cast<uint8_t>(0xC0 + i);
    }
  }
  flash_.resize(size, 0xFF);
  SetWriteOneToClear(kStatusControl, 4, kDone | kError);
  SetReadOnly(kStatusControl, 4, kInProgress | kLocked);
  Poke(kStatusControl, 4, settings_.configLocked ? kLocked : 0);
  for (unsigned i = 0; i < settings_.regions.size(); ++i) {
    Poke(kRegion0 + 4 * i, 4, settings_.regions[i]);
    SetReadOnly(kRegion0 + 4 * i, 4, 0xFFFFFFFF);
  }
  Poke(kCapability0, 4, settings_.capability0);
  Poke(kCapability1, 4, settings_.capability1);
  SetReadOnly(kCapability0, 8, ~0ull);
  SetReadOnly(kDescriptorData, 4, 0xFFFFFFFF);
}

uint32_t SpiController::ComponentSize(unsigned component) const {
  return 0x80000u << (component == 0 ? settings_.density0 : settings_.density1);
}

// The geometry and strap words come first, so an extra entry under one of these four indices is
// never consulted. Two components give 0x100 at index 0x0004; an unknown index reads as 0.
uint32_t SpiController::DescriptorDword(uint32_t index) const {
  switch (index) {
    case 0x0004:
      return ((settings_.components - 1) & 3) << 8;
    case 0x1000:
      return (settings_.density0 & 0xFu) | (settings_.density1 & 0xFu) << 4;
    case 0x0008:
      return settings_.hubStrapDword;
    case 0x000C:
      return settings_.processorStrapDword;
    default:
      break;
  }
  auto it = settings_.extraDescriptorDwords.find(index);
  return it == settings_.extraDescriptorDwords.end() ? 0 : it->second;
}

// Status reads are what move a cycle forward. With busyPolls 2 the first poll returns in progress,
// and the second completes the cycle and returns its result; 0 acts like 1. A late start costs one
// more read.
uint64_t SpiController::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (offset == kDescriptorData && width == 4) {
    return DescriptorDword(static_cast<uint32_t>(Peek(kDescriptorIndex, 4)) & 0x7FFC);
  }
  if (offset != kStatusControl) return stored;
  if (startPending_) {
    // The first poll after go still sees the controller idle.
    startPending_ = false;
    inProgress_ = true;
    pollsLeft_ = busyPolls;
    Poke(kStatusControl, 4, Peek(kStatusControl, 4) | kInProgress);
    return stored;
  }
  if (inProgress_ && !neverCompletes) {
    if (pollsLeft_ > 0) --pollsLeft_;
    if (pollsLeft_ == 0) Complete();
  }
  return Peek(offset, width);
}

void SpiController::OnWrite(uint64_t offset, unsigned width, uint64_t, uint64_t written) {
  if (offset > kStatusControl + 2 || offset + width <= kStatusControl + 2) return;
  // Moves the written value to its register position: a byte 0x01 written at +0x06 is shifted by
  // 16 and becomes go.
  const uint32_t control = static_cast<uint32_t>(written << (8 * (offset - kStatusControl)));
  if ((control & kGo) == 0) return;
  Poke(kStatusControl, 4, Peek(kStatusControl, 4) & ~kGo);  // go clears itself
  // A go during a running or pending cycle is dropped, which keeps cycles.back() the cycle that
  // Complete has to finish.
  if (inProgress_ || startPending_) return;
  Start(static_cast<uint32_t>(Peek(kStatusControl, 4)) | (control & 0x3F1E0000u));
}

// Records the cycle without touching the flash. Write enable is sampled here, so changing it
// during the busy time does not affect this cycle; before Connect it counts as off.
void SpiController::Start(uint32_t control) {
  Cycle cycle{};
  cycle.type = (control >> 17) & 0xF;
  // The field holds the count minus one: 0 means 1 byte and 0x3F means 64, the size of the data
  // window.
  cycle.bytes = ((control >> 24) & 0x3F) + 1;
  cycle.address = static_cast<uint32_t>(Peek(kAddress, 4)) & 0x7FFFFFF;
  cycle.writeEnabled = config_ != nullptr &&
                       (config_->Peek(SpiConfigFunction::kWriteControl, 1) &
                        SpiConfigFunction::kWriteEnable) != 0;
  cycle.pmHoldBitSet = acpi_ != nullptr && (acpi_->Peek(0x30, 4) & 1) != 0;
  cycles.push_back(cycle);
  ++cyclesStarted_;
  if (lateStart) {
    startPending_ = true;
    return;
  }
  inProgress_ = true;
  pollsLeft_ = busyPolls;
  Poke(kStatusControl, 4, Peek(kStatusControl, 4) | kInProgress);
}

// Finishes the cycle logged last, so the public log must not be emptied while one runs. An
// injected failure is tested before Execute and so leaves flash and data window unchanged;
// failCycle 0 matches nothing because numbering starts at 1.
void SpiController::Complete() {
  inProgress_ = false;
  Cycle& cycle = cycles.back();
  const bool ok = cyclesStarted_ != failCycle && Execute(cycle);
  cycle.failed = !ok;
  const uint32_t status = static_cast<uint32_t>(Peek(kStatusControl, 4)) & ~kInProgress;
  Poke(kStatusControl, 4, status | (ok ? kDone : kError));
}

// Both ends are inclusive, so one shared byte is enough: 0xFF0-0x1000 hits a range that begins at
// 0x1000.
bool SpiController::Protected(uint32_t first, uint32_t last) const {
  return std::any_of(settings_.protectedRanges.begin(), settings_.protectedRanges.end(),
                     [&](const auto& r) { return first <= r.second && last >= r.first; });
}

// Bytes past the available data read as 0xFF; window bytes past the requested count keep their old
// contents.
void SpiController::FillWindow(const uint8_t* data, size_t available, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes && i < kDataBytes; ++i) {
    Poke(kData + i, 1, i < available ? data[i] : 0xFF);
  }
}

bool SpiController::Execute(const Cycle& cycle) {
  const uint64_t end = uint64_t{cycle.address} + cycle.bytes;
  const bool inFlash = end <= flash_.size();
  // The address picks the component even for the ID command: with density0 4, 0x7FFFFF is
  // component 0 and 0x800000 is component 1.
  const unsigned component =
      settings_.components > 1 && cycle.address >= ComponentSize(0) ? 1 : 0;
  const uint32_t componentBase = component == 1 ? ComponentSize(0) : 0;
  switch (cycle.type) {
    case Read:
      if (!inFlash) return false;
      FillWindow(flash_.data() + cycle.address, cycle.bytes, cycle.bytes);
      return true;
    case Write:
      if (!cycle.writeEnabled || !inFlash ||
          Protected(cycle.address, cycle.address + cycle.bytes - 1)) {
        return false;
      }
      // Programming only clears bits.
      for (uint32_t i = 0; i < cycle.bytes; ++i) {
        flash_[cycle.address + i] &= static_cast<uint8_t>(Peek(kData + i, 1));
      }
      return true;
    case Erase4K:
    case Erase64K: {
      const uint32_t block = cycle.type == Erase4K ? 0x1000 : 0x10000;
      // A misaligned address is refused, not rounded down: 0x1800 fails for a 4 KB block.
      if (!cycle.writeEnabled || cycle.address % block != 0 ||
          uint64_t{cycle.address} + block > flash_.size() ||
          Protected(cycle.address, cycle.address + block - 1)) {
        return false;
      }
      std::fill(flash_.begin() + cycle.address, flash_.begin() + cycle.address + block, 0xFF);
      return true;
    }
    case ReadSfdp: {
      if (!inFlash) return false;
      const std::vector<uint8_t>& table = settings_.sfdp[component];
      // Table offsets count from the start of the component. Past the table's end available is 0,
      // and the window fills with 0xFF.
      const uint32_t at = cycle.address - componentBase;
      const size_t available = at < table.size() ? table.size() - at : 0;
      FillWindow(available ? table.data() + at : nullptr, available, cycle.bytes);
      return true;
    }
    case ReadJedecId: {
      const std::vector<uint8_t>& id = settings_.jedecId[component];
      FillWindow(id.data(), id.size(), cycle.bytes);
      return true;
    }
    case WriteStatus:
      writtenStatus_.clear();
      for (uint32_t i = 0; i < cycle.bytes && i < kDataBytes; ++i) {
        writtenStatus_.push_back(static_cast<uint8_t>(Peek(kData + i, 1)));
      }
      // Replaces the old bytes, length included: after a one-byte write, a two-byte ReadStatus
      // returns that byte and 0xFF.
      settings_.statusBytes = writtenStatus_;
      return true;
    case ReadStatus:
      FillWindow(settings_.statusBytes.data(), settings_.statusBytes.size(), cycle.bytes);
      return true;
    default:
      return false;
  }
}

}  // namespace sim
