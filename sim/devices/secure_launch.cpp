/*
 * Simulates processors that are started by interrupt commands and report in by raising a counter.
 * A command written to the local APIC is passed to the register space, where INIT readies the
 * processors and a startup command queues a future check-in time for each. Nothing fires at those
 * times: a read of the counter first adds the entries that the virtual clock has passed.
 */
#include "sim/devices/secure_launch.h"

namespace sim {

SecureLaunchSpace::SecureLaunchSpace(Machine& machine, const SecureLaunchSettings& settings,
                                     uint32_t status)
    : RegisterFile("secure-launch space", kBytes), machine_(machine), settings_(settings) {
  Poke(kStatus, 4, status);
  Poke(kId, 4, settings.id);
  Poke(kModuleMatch, 4, settings.moduleMatch);
  // The status, identification and match registers belong to the chipset.
  SetReadOnly(kStatus, 4, 0xFFFFFFFF);
  SetReadOnly(kId, 4, 0xFFFFFFFF);
  SetReadOnly(kModuleMatch, 4, 0xFFFFFFFF);
}

void SecureLaunchSpace::ApplyDueCheckIns() {
  const uint64_t now = machine_.Clock().NowPs();
  unsigned due = 0;
  for (auto it = dueCheckIns_.begin(); it != dueCheckIns_.end();) {
    if (*it <= now) {
      ++due;
      it = dueCheckIns_.erase(it);
    } else {
      ++it;
    }
  }
  // The counter is one byte and wraps: 0xFF with two due check-ins becomes 0x01.
  if (due) Poke(kCheckIn, 1, (Peek(kCheckIn, 1) + due) & 0xFF);
}

uint8_t SecureLaunchSpace::CheckIns() {
  ApplyDueCheckIns();
  return static_cast<uint8_t>(Peek(kCheckIn, 1));
}

uint64_t SecureLaunchSpace::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  // The stored value was fetched before due check-ins were applied, so a read overlapping the
  // counter must fetch it again.
  if (offset <= kCheckIn && offset + width > kCheckIn && !dueCheckIns_.empty()) {
    ApplyDueCheckIns();
    return Peek(offset, width);
  }
  return stored;
}

void SecureLaunchSpace::Init() {
  aps_ = ApState::Init;
  dueCheckIns_.clear();  // a processor that has not checked in yet never will
}

void SecureLaunchSpace::Startup(uint8_t page) {
  if (aps_ != ApState::Init) return;  // only processors in their INIT state start
  aps_ = ApState::Running;
  startupPage = page;
  if (settings_.apsNeverCheckIn) return;
  const uint64_t now = machine_.Clock().NowPs();
  for (unsigned i = 0; i < settings_.apCount; ++i) {
    // Check-ins are staggered: with a delay of 100 ps, three processors are due 100, 200 and 300
    // ps from now.
    dueCheckIns_.push_back(now + (i + 1) * settings_.apCheckInPs);
  }
}

LocalApic::LocalApic(SecureLaunchSpace& space, const SecureLaunchSettings& settings,
                     std::function<bool()> x2ApicMode)
    : RegisterFile("local apic", 0x1000),
      space_(space),
      settings_(settings),
      x2ApicMode_(std::move(x2ApicMode)) {}

uint64_t LocalApic::Read(uint64_t offset, unsigned width) {
  uint64_t value = RegisterFile::Read(offset, width);
  // A read must reach the command's second byte to use up a busy read; the stuck setting keeps the
  // count from falling.
  if (offset <= kCommand && offset + width > kCommand + 1 && pendingReads_ > 0) {
    ++busyReads;
    if (!settings_.icrStuck) --pendingReads_;
    value |= kDeliveryPending << (8 * (kCommand - offset));
  }
  return value;
}

void LocalApic::Write(uint64_t offset, unsigned width, uint64_t value) {
  if (x2ApicMode_ && x2ApicMode_()) {
    ++ignoredWrites;
    return;
  }
  RegisterFile::Write(offset, width, value);
  if (offset != kCommand || width != 4) return;
  Deliver(static_cast<uint32_t>(value), true);
}

void LocalApic::Deliver(uint32_t command, bool pending) {
  commands.push_back(command);
  pendingReads_ = pending ? settings_.icrBusyReads : 0;
  // Bits 8-10 select the action and the low byte is the startup page, so 0x4610 starts at page
  // 0x10.
  switch (command & 0x700) {
    case 0x500: space_.Init(); break;
    case 0x600: space_.Startup(static_cast<uint8_t>(command)); break;
    default: break;
  }
}

}  // namespace sim
