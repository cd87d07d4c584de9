/*
 * Turns base-address registers into windows on the machine's address map and enforces the locks on
 * the memory-map registers. Writes to the bridge are stored first, then locked registers are put
 * back to their earlier values, and changed bases move their windows through a decoder each. The
 * MC window repeats this for two nested windows and passes other accesses to the mailbox or the
 * memory controller. The address translation at the end reads the same registers, so it follows
 * whatever values the locks let through.
 */
#include "sim/devices/host_bridge.h"

#include <iterator>

namespace sim {

namespace {
constexpr uint64_t kBarEnable = 1;

// A BAR pair's low bits below the window size are not address bits: they read 0,
// except the enable bit.
void DefineWindowBar(RegisterFile& regs, uint32_t lowReg, uint64_t size) {
  // For a 0x8000-byte window the mask is 0x7FFE: bits 1-14 are fixed and bit 0 stays writable. The
  // mask works only for sizes that are a power of two.
  regs.SetReadOnly(lowReg, 4, (size - 1) & ~kBarEnable);
}

bool Overlaps(uint64_t offset, unsigned width, uint32_t reg, unsigned regWidth) {
  return offset < reg + regWidth && reg < offset + width;
}
}  // namespace

// Masking with the size also strips the enable bit: with a 0x1000-byte window, 0xF0001001 opens
// base 0xF0001000. An unchanged state returns early, so callers may repeat the call freely. The
// old claim has to be released before base_ is overwritten, because the release needs the old
// base.
void WindowDecoder::Update(uint64_t barValue) {
  const bool open = (barValue & kBarEnable) != 0;
  const uint64_t base = barValue & ~(size_ - 1);
  if (open == open_ && base == base_) return;
  if (open_) machine_.ReleaseMmio(base_);
  open_ = open;
  base_ = base;
  if (open_) machine_.ClaimMmio(base_, base_ + size_ - 1, target_);
}

// ---- MC window ----
McWindow::McWindow(Machine& machine, const HostBridgeSettings& settings, ProcessorMailbox& mailbox,
                   RegisterFile* controller)
    : RegisterFile("mc-window", settings.mcWindowBytes),
      mailbox_(mailbox),
      controller_(controller) {
  // Each preset goes where a later read of that offset will look for it, either this window's own
  // storage or the controller's registers.
  for (const auto& [offset, value] : settings.mcPresets) {
    (OwnRegister(offset, 4) ? static_cast<RegisterFile&>(*this) : *controller_)
        .Poke(offset, 4, value);
  }
  misc_ = std::make_unique<RegisterFile>("misc-window", settings.miscWindowBytes);
  secondary_ = std::make_unique<RegisterFile>("mc-secondary-window", settings.secondaryWindowBytes);
  miscDecoder_ = std::make_unique<WindowDecoder>(machine, *misc_, settings.miscWindowBytes);
  secondaryDecoder_ =
      std::make_unique<WindowDecoder>(machine, *secondary_, settings.secondaryWindowBytes);
  DefineWindowBar(*this, kMiscWindowLow, settings.miscWindowBytes);
  DefineWindowBar(*this, kSecondaryWindowLow, settings.secondaryWindowBytes);
}

// Without a controller this window stores everything itself. With one, it keeps just the two
// nested BAR pairs, and an access that touches even one byte of a pair counts as its own.
bool McWindow::OwnRegister(uint64_t offset, unsigned width) const {
  return controller_ == nullptr || Overlaps(offset, width, kMiscWindowLow, 8) ||
         Overlaps(offset, width, kSecondaryWindowLow, 8);
}

// The mailbox answers only exact 4-byte accesses; other widths at those offsets fall through to
// the ordinary routing below.
uint64_t McWindow::Read(uint64_t offset, unsigned width) {
  if (offset == kMailboxCommand && width == 4) return mailbox_.ReadCommand();
  if (offset == kMailboxData && width == 4) return mailbox_.ReadData();
  if (!OwnRegister(offset, width)) return controller_->Read(offset, width);
  return RegisterFile::Read(offset, width);
}

void McWindow::Write(uint64_t offset, unsigned width, uint64_t value) {
  if (offset == kMailboxCommand && width == 4)
    return mailbox_.WriteCommand(static_cast<uint32_t>(value));
  if (offset == kMailboxData && width == 4) return mailbox_.WriteData(static_cast<uint32_t>(value));
  if (!OwnRegister(offset, width)) return controller_->Write(offset, width, value);
  // The store comes before the decoder updates, which read back the full 8-byte pair. A write to
  // one dword is thus combined with the half already stored.
  RegisterFile::Write(offset, width, value);
  if (Overlaps(offset, width, kMiscWindowLow, 8)) miscDecoder_->Update(Peek(kMiscWindowLow, 8));
  if (Overlaps(offset, width, kSecondaryWindowLow, 8)) {
    secondaryDecoder_->Update(Peek(kSecondaryWindowLow, 8));
  }
}

// ---- host bridge ----
namespace {
constexpr uint64_t kAddress64 = 0x7FFFF00000ull;  // bits 20-38
constexpr uint64_t kAddress32 = 0xFFF00000ull;    // bits 20-31
constexpr uint64_t kLock0 = 1;
constexpr uint64_t kMgmtLock = 1ull << 10;
constexpr uint64_t kMgmtEnable = 1ull << 11;
constexpr uint64_t kRegionFields = 0xFF0 | (1u << 2);  // size bits 4-11, enable bit 2
}  // namespace

// Each row gives offset, width, writable bits, and the register and bit that lock it. A lock bit
// of 0 means this table never freezes the register.
const MemoryMapRegister HostBridgeFunction::kMemoryMapRegisters[12] = {
    {kTopOfMemory, 8, kAddress64 | kLock0, kTopOfMemory, kLock0},
    {kTopOfUpperMemory, 8, kAddress64 | kLock0, kTopOfUpperMemory, kLock0},
    {kRemapBase, 8, kAddress64 | kLock0, kRemapBase, kLock0},
    {kRemapLimit, 8, kAddress64 | kLock0, kRemapLimit, kLock0},
    {kTopOfLowMemory, 4, kAddress32 | kLock0, kTopOfLowMemory, kLock0},
    {kGraphicsBase, 4, kAddress32 | kLock0, kGraphicsBase, kLock0},
    {kGttBase, 4, kAddress32 | kLock0, kGttBase, kLock0},
    {kSmramBase, 4, kAddress32, 0, 0},
    {kRegionControl, 4, kAddress32 | kRegionFields | kLock0, kRegionControl, kLock0},
    {kMgmtMask, 8, kAddress64 | kMgmtEnable | kMgmtLock, kMgmtMask, kMgmtLock},
    {kMgmtBase, 8, kAddress64, kMgmtMask, kMgmtLock},
    {kSmramControl, 1, 0xFF, 0, 0},
};

HostBridgeFunction::HostBridgeFunction(Machine& machine, uint16_t vendorId, uint16_t deviceId,
                                       uint8_t revision, const HostBridgeSettings& settings,
                                       ProcessorMailbox& mailbox, RegisterFile* memoryController)
    : PciConfigFunction("host-bridge 0:0.0", vendorId, deviceId, revision), settings_(settings) {
  mc_ = std::make_unique<McWindow>(machine, settings, mailbox, memoryController);
  link_ = std::make_unique<ChipsetLinkBlock>(machine, settings.link, settings.linkBlockBytes);
  for (const auto& [offset, value] : settings.linkPresets) link_->Poke(offset, 4, value);
  third_ = std::make_unique<RegisterFile>("host-bridge-window-3", settings.thirdWindowBytes);
  mcDecoder_ = std::make_unique<WindowDecoder>(machine, *mc_, settings.mcWindowBytes);
  linkDecoder_ = std::make_unique<WindowDecoder>(machine, *link_, settings.linkBlockBytes);
  thirdDecoder_ = std::make_unique<WindowDecoder>(machine, *third_, settings.thirdWindowBytes);
  DefineWindowBar(*this, kMcBarLow, settings.mcWindowBytes);
  DefineWindowBar(*this, kLinkBarLow, settings.linkBlockBytes);
  DefineWindowBar(*this, kThirdBarLow, settings.thirdWindowBytes);
  Poke(kGraphicsControl, 2, settings.graphicsControlPreset);
  for (const MemoryMapRegister& r : kMemoryMapRegisters)
    SetReadOnly(r.offset, r.width, ~r.writable);
  Poke(kMcBarLow, 8, settings.mcBarPreset);
  Poke(kPciExpressBarLow, 8, settings.pciExpressBarPreset);
  Poke(kLinkBarLow, 8, settings.linkBarPreset);
  Poke(kThirdBarLow, 8, settings.thirdBarPreset);
  // With locked BARs every bit of the three pairs becomes read-only, yet the windows still open
  // below from their preset values.
  if (settings.barsLocked) {
    for (uint32_t reg : {kMcBarLow, kLinkBarLow, kThirdBarLow}) SetReadOnly(reg, 8, ~0ull);
  }
  DecodeWindows();
}

void HostBridgeFunction::DecodeWindows() {
  mcDecoder_->Update(Peek(kMcBarLow, 8));
  linkDecoder_->Update(Peek(kLinkBarLow, 8));
  thirdDecoder_->Update(Peek(kThirdBarLow, 8));
}

// Locks are judged by their state before the write, so a write may set a new value and the lock
// together. With 0xBC unlocked, writing 0x80000001 stores both the address and the lock; a later
// 0x90000001 is stored by the base class, then restored to 0x80000001 and counted as refused.
void HostBridgeFunction::Write(uint64_t offset, unsigned width, uint64_t value) {
  const uint64_t graphicsBefore = Peek(kGraphicsControl, 2);
  // Locked memory-map registers the write touches, with their values before it.
  struct Frozen {
    const MemoryMapRegister* reg;
    // The array has one entry per table row, so a write touching every locked register still fits.
    uint64_t value;
  } frozen[std::size(kMemoryMapRegisters)];
  size_t frozenCount = 0;
  for (const MemoryMapRegister& r : kMemoryMapRegisters) {
    if (r.lockBit != 0 && Overlaps(offset, width, r.offset, r.width) &&
        (Peek(r.lockOffset, 4) & r.lockBit)) {
      frozen[frozenCount++] = {&r, Peek(r.offset, r.width)};
    }
  }
  PciConfigFunction::Write(offset, width, value);
  for (size_t i = 0; i < frozenCount; ++i) {
    // Only registers whose value really changed are restored and counted, so rewriting the held
    // value is not a refusal.
    if (Peek(frozen[i].reg->offset, frozen[i].reg->width) == frozen[i].value) continue;
    Poke(frozen[i].reg->offset, frozen[i].reg->width, frozen[i].value);
    ++refusedWrites;
  }
  // The callback runs after the restore, so it reports the value that held, even when the write
  // was refused.
  if (onTopOfLowMemory && Overlaps(offset, width, kTopOfLowMemory, 4)) {
    onTopOfLowMemory(Peek(kTopOfLowMemory, 4) & kAddress32);
  }
  if ((graphicsBefore & kGraphicsControlLock) && Overlaps(offset, width, kGraphicsControl, 2) &&
      Peek(kGraphicsControl, 2) != graphicsBefore) {
    Poke(kGraphicsControl, 2, graphicsBefore);  // locked: the write does not take
    ++refusedWrites;
  }
}

void HostBridgeFunction::OnWrite(uint64_t offset, unsigned width, uint64_t, uint64_t written) {
  const bool barWrite = Overlaps(offset, width, kMcBarLow, 8) ||
                        Overlaps(offset, width, kLinkBarLow, 8) ||
                        Overlaps(offset, width, kThirdBarLow, 8);
  if (!barWrite) return;
  if (settings_.barsLocked) {
    // A refused BAR write is recognised by reading back something other than what was written.
    if (Peek(offset, width) != written) ++refusedWrites;
    return;
  }
  DecodeWindows();
}

}  // namespace sim

namespace sim {

// With low memory ending at 0x80000000, a remap base of 0x100000000, a limit of 0x17FF00000 and an
// upper top of 0x180000000, system address 0x100100000 maps to DRAM 0x80100000. The top is checked
// before the remap window, so remapped addresses must also lie below it.
std::optional<uint64_t> HostBridgeFunction::SystemToDramAddress(uint64_t system) const {
  constexpr uint64_t kFourGb = 1ull << 32;
  constexpr uint64_t kMb = 1ull << 20;
  const uint64_t tolud = Peek(kTopOfLowMemory, 4) & kAddress32;
  const uint64_t top = Peek(kTopOfUpperMemory, 8) & kAddress64;
  const uint64_t remapBase = Peek(kRemapBase, 8) & kAddress64;
  const uint64_t remapEnd = (Peek(kRemapLimit, 8) & kAddress64) + kMb;  // limit names its last MB
  if (system < tolud) return system;
  if (system < kFourGb || system >= top) return std::nullopt;
  // A remap base below 4 GB is treated as no remapping.
  if (remapBase >= kFourGb && system >= remapBase && system < remapEnd) {
    return tolud + (system - remapBase);
  }
  return system;
}

}  // namespace sim
