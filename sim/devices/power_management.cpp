/*
 * Models the ACPI I/O block, the power-management MMIO block and the PCI function that places both
 * in the address space. Writes to the function's base or control registers make Remap release and
 * reclaim the two ranges, while the blocks keep their contents. In the I/O block the timer is
 * computed from the machine clock on each read, and the watchdog is a deadline on that same clock.
 * Expiry and soft-off leave the running boot by throwing BootEnded, so register changes that must
 * outlast it are made before the throw.
 */
#include "sim/devices/power_management.h"

namespace sim {

AcpiIoBlock::AcpiIoBlock(Machine& machine) : RegisterFile("acpi-io", kSize, 0x00), machine_(machine) {
  SetWriteOneToClear(kPm1Status, 2, 0xFFFF);
  SetReadOnly(kPmTimer, 4, 0xFFFFFFFF);
  SetWriteOneToClear(kWatchdog, 4, 0x03000000);
}

// Passing time alone does not fire the watchdog; a deadline that has been reached takes effect
// when this is called.
void AcpiIoBlock::CheckWatchdog() {
  if (watchdogCounting_ && machine_.Clock().NowPs() >= watchdogDeadlinePs_) ExpireWatchdog();
}

void AcpiIoBlock::RunWatchdogOut() {
  // The clock is only moved forward, so a deadline already behind it leaves the time as it is.
  if (machine_.Clock().NowPs() < watchdogDeadlinePs_) {
    machine_.Clock().AdvancePs(watchdogDeadlinePs_ - machine_.Clock().NowPs());
  }
  ExpireWatchdog();
}

void AcpiIoBlock::ExpireWatchdog() {
  watchdogCounting_ = false;
  const uint32_t value = static_cast<uint32_t>(Peek(kWatchdog, 4));
  // Stored before the throw, so that KeepWatchdog can carry the timed-out bit and the cleared
  // enable into the next boot.
  Poke(kWatchdog, 4, (value | kWatchdogTimedOut) & ~kWatchdogEnable);
  throw BootEnded(BootEnded::Reason::WatchdogExpired, BootEnded::ResetKind::Cold,
                  "the boot watchdog ran out and reset the board");
}

AcpiIoBlock::WatchdogState AcpiIoBlock::KeepWatchdog() const {
  WatchdogState state;
  state.value = static_cast<uint32_t>(Peek(kWatchdog, 4));
  state.counting = watchdogCounting_;
  const uint64_t now = machine_.Clock().NowPs();
  // Keeps the time left instead of the deadline, since RestoreWatchdog adds it to whatever the
  // clock reads then. A deadline already passed gives 0 rather than wrapping.
  state.remainingPs = watchdogDeadlinePs_ > now ? watchdogDeadlinePs_ - now : 0;
  return state;
}

void AcpiIoBlock::RestoreWatchdog(const WatchdogState& state) {
  Poke(kWatchdog, 4, state.value);
  watchdogCounting_ = state.counting;
  watchdogDeadlinePs_ = machine_.Clock().NowPs() + state.remainingPs;
}

uint32_t AcpiIoBlock::PmTimerNow() const {
  const uint64_t ticks = pmTimerFrozen ? 0 : machine_.Clock().TicksAt(kPmTimerHz);
  // The sum wraps at 24 bits: a start of 0xFFFFFE plus 3 ticks reads 0x000001.
  return static_cast<uint32_t>((pmTimerStart + ticks) & 0xFFFFFF);
}

uint64_t AcpiIoBlock::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (offset >= kPmTimer && offset < kPmTimer + 4) {
    const uint64_t timer = PmTimerNow();
    // Narrow reads get their part of the live count: one byte at +0x09 shifts by 8 and returns
    // bits 8-15.
    const unsigned shift = static_cast<unsigned>(8 * (offset - kPmTimer));
    const uint64_t mask = width >= 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
    return (timer >> shift) & mask;
  }
  return stored;
}

void AcpiIoBlock::OnWrite(uint64_t offset, unsigned width, uint64_t, uint64_t written) {
  // Go is bit 31, so only a write reaching byte +0x57 can start the count. Go is taken from the
  // written value, shifted by 24 for a dword write at +0x54 and by 0 for a byte write at +0x57,
  // while enable comes from the register. Enabled but without go, a running count keeps its
  // deadline.
  if (offset <= kWatchdog + 3 && offset + width > kWatchdog + 3) {
    const uint32_t value = static_cast<uint32_t>(Peek(kWatchdog, 4));
    const bool go = ((written >> (8 * (kWatchdog + 3 - offset))) & 0x80) != 0;
    if ((value & kWatchdogEnable) == 0) {
      watchdogCounting_ = false;
    } else if (go) {
      watchdogCounting_ = true;
      // The field holds the time-out minus one: 599 gives 600 ticks, or ten minutes at the default
      // tick.
      watchdogDeadlinePs_ = machine_.Clock().NowPs() + ((value & 0x3FF) + 1) * watchdogTickPs;
    }
  } else if (offset <= kWatchdog + 1 && offset + width > kWatchdog + 1 &&
             (Peek(kWatchdog, 4) & kWatchdogEnable) == 0) {
    // Enable sits in byte +0x55, so a write that covers it but not the go byte can stop the count
    // but never start it.
    watchdogCounting_ = false;
  }
  // PM1 control: SLP_EN (bit 13) enters the sleep state in SLP_TYP (bits 10-12).
  if (offset <= kPm1Control + 1 && offset + width > kPm1Control + 1) {
    const uint16_t control = static_cast<uint16_t>(Peek(kPm1Control, 2));
    const uint64_t writtenHigh = written >> (8 * (kPm1Control + 1 - offset));
    if ((writtenHigh & 0x20) != 0) {
      Poke(kPm1Control, 2, control & ~0x2000u);  // SLP_EN reads back as 0
      // A control value of 0x3C00 has SLP_EN set and type 7, which ends the boot. Other types only
      // have SLP_EN cleared.
      const unsigned type = (control >> 10) & 7;
      if (sleepTakesEffect && type == 7) {
        throw BootEnded(BootEnded::Reason::Shutdown, BootEnded::ResetKind::None,
                        "soft-off through PM1 control (sleep type 7)");
      }
    }
  }
}

PmMmioBlock::PmMmioBlock(uint32_t fusedStatus) : RegisterFile("pm-mmio", kSize, 0x00) {
  Poke(kFunctionDisableStatus, 4, fusedStatus);
  SetReadOnly(kFunctionDisableStatus, 4, 0xFFFFFFFF);
}

uint64_t PmMmioBlock::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  // Touching one byte of the dword turns the whole access into ones, including bytes outside it.
  // The separate case for width 8 avoids a shift by 64.
  if (platformControlUnreadable && offset + width > kPlatformControl && offset < kPlatformControl + 4) {
    return width >= 8 ? ~uint64_t{0} : ((uint64_t{1} << (8 * width)) - 1);
  }
  return stored;
}

void PmMmioBlock::OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t) {
  constexpr uint32_t kDoneByte = kHubFunctionControl + 3;
  if (offset > kDoneByte || offset + width <= kDoneByte) return;
  // The earlier value is aligned to the access, so the done bit moves with the offset: bit 31 for
  // a dword write at +0x5D0, bit 7 for a byte write at +0x5D3. If it was set, it is put back
  // whatever was written.
  const uint64_t doneInBefore = uint64_t{kHubFunctionDone >> 24} << (8 * (kDoneByte - offset));
  if ((before & doneInBefore) != 0) {
    Poke(kHubFunctionControl, 4, Peek(kHubFunctionControl, 4) | kHubFunctionDone);
  }
}

PowerManagementFunction::PowerManagementFunction(Machine& machine, AcpiIoBlock& acpi,
                                                 PmMmioBlock& pmMmio, uint16_t vendorId,
                                                 uint16_t deviceId, uint16_t acpiBase,
                                                 uint32_t pmMmioBase, bool pmMmioDecoded)
    : PciConfigFunction("pmc 0:31.2", vendorId, deviceId),
      machine_(machine),
      acpi_(acpi),
      pmMmio_(pmMmio) {
  // Base: bit 0 reads 1 (I/O space), bits 1-7 read 0 (a 256-byte block).
  SetReadOnly(kAcpiBase, 4, 0xFFFF00FF);
  Poke(kAcpiBase, 4, static_cast<uint32_t>(acpiBase & 0xFF00) | 1u);
  // PM MMIO base: bits 0-15 read 0 (a 64 KB block).
  SetReadOnly(kPmMmioBase, 4, 0x0000FFFF);
  Poke(kPmMmioBase, 4, pmMmioBase & 0xFFFF0000u);
  // The earlier boot phase leaves the ACPI block decoded at its base, and the MMIO
  // block as it chose.
  Poke(kAcpiControl, 2, kAcpiDecodeEnable | (pmMmioDecoded ? kPmMmioDecodeEnable : 0));
  Remap();
}

uint16_t PowerManagementFunction::AcpiBase() const {
  return static_cast<uint16_t>(Peek(kAcpiBase, 2) & 0xFF00);
}
bool PowerManagementFunction::DecodeEnabled() const {
  return (Peek(kAcpiControl, 1) & kAcpiDecodeEnable) != 0;
}
uint32_t PowerManagementFunction::PmMmioBase() const {
  return static_cast<uint32_t>(Peek(kPmMmioBase, 4) & 0xFFFF0000u);
}
bool PowerManagementFunction::PmMmioDecodeEnabled() const {
  return (Peek(kAcpiControl, 2) & kPmMmioDecodeEnable) != 0;
}

void PowerManagementFunction::OnWrite(uint64_t offset, unsigned width, uint64_t, uint64_t) {
  // One overlap test spans +0x40 through +0x4B, which takes in both bases and the decode enables
  // between them.
  if (offset < kPmMmioBase + 4 && offset + width > kAcpiBase) Remap();
}

// Releases by the remembered bases, because the registers may already hold new ones. The MMIO
// block is handled before the early return, so it stays mapped when ACPI decode is off. A base of
// 0 claims nothing even with decode on.
void PowerManagementFunction::Remap() {
  if (claimedBase_ >= 0) machine_.ReleaseIo(static_cast<uint32_t>(claimedBase_));
  claimedBase_ = -1;
  if (claimedMmio_ >= 0) machine_.ReleaseMmio(static_cast<uint64_t>(claimedMmio_));
  claimedMmio_ = -1;
  if (PmMmioDecodeEnabled() && PmMmioBase() != 0) {
    claimedMmio_ = PmMmioBase();
    machine_.ClaimMmio(PmMmioBase(), PmMmioBase() + PmMmioBlock::kSize - 1, pmMmio_);
  }
  if (!DecodeEnabled() || AcpiBase() == 0) return;
  claimedBase_ = AcpiBase();
  machine_.ClaimIo(AcpiBase(), AcpiBase() + AcpiIoBlock::kSize - 1, acpi_);
}

}  // namespace sim
