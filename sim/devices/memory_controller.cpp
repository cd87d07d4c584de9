/*
 * Plays the controller's slow handshakes by arming deadlines on the virtual clock and applying
 * them lazily. The write hook looks at the word already stored and arms a deadline; nothing
 * happens at that time by itself. Update applies whatever is due, and runs before a read is
 * answered or the clock period is computed. kNever marks a deadline that is not armed or a
 * handshake set to hang. Attached parts are called after the window's own handling, on writes and
 * on reads.
 */
#include "sim/devices/memory_controller.h"

namespace sim {

namespace {
constexpr uint32_t kBusy = 1u << 31;
constexpr uint32_t kHalfRatio = 1u << 8;
constexpr uint32_t kRefFamily100 = 1u << 4;
constexpr uint32_t kRatioLow = 0x0F;
// The ratio has five bits, but the fifth sits at bit 5 because bit 4 of the request selects the
// reference family. Ratio 18 is therefore encoded as 0x22.
constexpr uint32_t kRatioBit4 = 1u << 5;
constexpr uint32_t kStatusFlag = 1u << 8;
constexpr uint32_t kReady = 1u << 16;
constexpr uint32_t kCompRequest = 1u << 8;
constexpr uint32_t kSelfRefreshEnable = 1u << 16;
constexpr uint32_t kSelfRefreshActive = 1u << 8;
constexpr uint32_t kModeNormalOn = 1u << 0;
constexpr uint32_t kModeNormalReached = 1u << 5;
constexpr uint32_t kModeFirstRequest = 1u << 11;
constexpr uint32_t kModeSecondRequest = 1u << 12;
}  // namespace

MemoryControllerWindow::MemoryControllerWindow(Machine& machine, const MemoryControllerSettings& s)
    : RegisterFile("memory-controller", kWindowBytes), settings(s), machine_(machine) {
  SetReadOnly(kClockStatus, 4, 0xFFFFFFFF);
  SetReadOnly(kReadyStatus, 4, kReady);
  SetReadOnly(kSelfRefreshStatus, 4, kSelfRefreshActive);
  if (settings.runningRatioAtPowerOn != 0) {
    const uint32_t r = settings.runningRatioAtPowerOn;
    Poke(kClockStatus, 4,
         (r & kRatioLow) | ((r >> 4) & 1u) * kRatioBit4 |
             (settings.clockStatusFlag ? kStatusFlag : 0));
    Poke(kReadyStatus, 4, kReady);
  }
}

uint64_t MemoryControllerWindow::Read(uint64_t offset, unsigned width) {
  // Due changes must land before the access is noted: a finished self-refresh exit clears the
  // active bit here, and NoteAccess starts no new idle entry while that bit is set.
  Update();
  NoteAccess(machine_.Clock().NowPs());
  return RegisterFile::Read(offset, width);
}

void MemoryControllerWindow::NoteAccess(uint64_t now) {
  // The first access has no earlier one to measure from, so it never ends an idle spell. With the
  // default times, accesses at 5'000'000 and 6'000'000 ps are just far enough apart, and the exit
  // is due at 7'000'000.
  const bool idleLongEnough = lastAccessPs_ != kNever && settings.selfRefreshEntryPs != kNever &&
                              now - lastAccessPs_ >= settings.selfRefreshEntryPs;
  const bool active = (Peek(kSelfRefreshStatus, 4) & kSelfRefreshActive) != 0;
  if (selfRefreshAllowed_ && !selfRefreshForced_ && !active && idleLongEnough) {
    // DRAM went into self-refresh while the controller was idle; this access wakes it.
    Poke(kSelfRefreshStatus, 4, Peek(kSelfRefreshStatus, 4) | kSelfRefreshActive);
    selfRefreshTarget_ = false;
    selfRefreshChangeAtPs_ = After(now, settings.selfRefreshExitPs);
  }
  lastAccessPs_ = now;
}

void MemoryControllerWindow::OnModeControlWrite(uint64_t now) {
  const uint32_t mode = static_cast<uint32_t>(Peek(kModeControl, 4));
  // A deadline already running is kept, so writing the register again with the bit still set does
  // not prolong the request.
  if ((mode & kModeFirstRequest) != 0 && firstRequestDoneAtPs_ == kNever) {
    firstRequestDoneAtPs_ = After(now, settings.modeRequestPs);
  }
  if ((mode & kModeSecondRequest) != 0 && secondRequestDoneAtPs_ == kNever) {
    secondRequestDoneAtPs_ = After(now, settings.modeRequestPs);
  }
  if ((mode & kModeNormalOn) != 0 && (mode & kModeNormalReached) == 0 &&
      normalOperationAtPs_ == kNever) {
    normalOperationAtPs_ = After(now, settings.normalOperationPs);
  }
}

void MemoryControllerWindow::RunRatio(uint32_t requestWord) {
  uint32_t ratio = (requestWord & kRatioLow) | ((requestWord & kRatioBit4) ? 16u : 0u);
  if (settings.lockRatio >= 0) ratio = static_cast<uint32_t>(settings.lockRatio);
  Poke(kClockStatus, 4,
       (ratio & kRatioLow) | ((ratio >> 4) & 1u) * kRatioBit4 |
           (settings.clockStatusFlag && ratio != 0 ? kStatusFlag : 0));
}

void MemoryControllerWindow::Update() {
  const uint64_t now = machine_.Clock().NowPs();
  if (now >= clockDoneAtPs_) {
    clockDoneAtPs_ = kNever;
    const uint32_t request = static_cast<uint32_t>(Peek(kClockRequest, 4));
    RunRatio(request);
    // Only the busy bit goes; RunningClockPeriodFs still needs the family and half-step bits.
    Poke(kClockRequest, 4, request & ~kBusy);
    // Counted from when the change is noticed, not from when it was due: due at 5'000'000 but
    // first polled at 8'000'000 gives ready at 9'000'000 with the default delay. The ready check
    // comes next, so a zero delay takes effect in the same call.
    readyAtPs_ = After(now, settings.readyAfterClockPs);
  }
  if (now >= readyAtPs_) {
    readyAtPs_ = kNever;
    Poke(kReadyStatus, 4, Peek(kReadyStatus, 4) | kReady);
  }
  if (now >= compDoneAtPs_) {
    compDoneAtPs_ = kNever;
    Poke(kCompControl, 4, Peek(kCompControl, 4) & ~kCompRequest);
  }
  if (now >= firstRequestDoneAtPs_) {
    firstRequestDoneAtPs_ = kNever;
    Poke(kModeControl, 4, Peek(kModeControl, 4) & ~kModeFirstRequest);
    // The request leaves DRAM in self-refresh until software turns it off.
    selfRefreshForced_ = true;
    // Drops an exit armed earlier, which would otherwise end the requested self-refresh in the
    // last check below.
    selfRefreshChangeAtPs_ = kNever;
    Poke(kSelfRefreshStatus, 4, Peek(kSelfRefreshStatus, 4) | kSelfRefreshActive);
  }
  if (now >= secondRequestDoneAtPs_) {
    secondRequestDoneAtPs_ = kNever;
    Poke(kModeControl, 4, Peek(kModeControl, 4) & ~kModeSecondRequest);
  }
  if (now >= normalOperationAtPs_) {
    normalOperationAtPs_ = kNever;
    Poke(kModeControl, 4, Peek(kModeControl, 4) | kModeNormalReached);
  }
  if (now >= selfRefreshChangeAtPs_) {
    selfRefreshChangeAtPs_ = kNever;
    const uint64_t status = Peek(kSelfRefreshStatus, 4);
    Poke(kSelfRefreshStatus, 4,
         selfRefreshTarget_ ? (status | kSelfRefreshActive) : (status & ~kSelfRefreshActive));
    if (!selfRefreshTarget_) selfRefreshForced_ = false;
  }
}

uint64_t MemoryControllerWindow::RunningClockPeriodFs() {
  Update();
  const uint32_t status = static_cast<uint32_t>(Peek(kClockStatus, 4));
  const uint64_t ratio = (status & kRatioLow) + ((status & kRatioBit4) ? 16u : 0u);
  if (ratio == 0 || settings.referenceClockHz == 0) return 0;
  // The request that set the clock chose the reference family and the half step.
  const uint32_t request = static_cast<uint32_t>(Peek(kClockRequest, 4));
  const uint64_t halfSteps = 2 * ratio + ((request & kHalfRatio) ? 1u : 0u);
  const uint64_t familyThirds = (request & kRefFamily100) ? 3u : 4u;
  // clock = halfSteps / 2 x reference x familyThirds / 3
  constexpr uint64_t kFsPerSecond = 1'000'000'000'000'000ull;
  // The 6 gathers the divisors 2 and 3, so rounding happens once, downwards. Ratio 8 without the
  // half step, in the 4/3 family at 100 MHz, gives 6e15 / (16 x 1e8 x 4) = 937'500 fs, about 1067
  // MHz.
  return 6 * kFsPerSecond / (halfSteps * settings.referenceClockHz * familyThirds);
}

void MemoryControllerWindow::OnWrite(uint64_t offset, unsigned width, uint64_t, uint64_t) {
  const uint64_t now = machine_.Clock().NowPs();
  for (uint64_t dword = offset & ~3ull; dword < offset + width; dword += 4) {
    if (dword / 4 < written_.size()) written_[dword / 4] = true;
  }
  auto touches = [&](uint32_t reg) { return offset <= reg && reg < offset + width; };
  // Must precede the control handling below: the idle time before this write is judged by the old
  // self-refresh permission, not by the one being written.
  NoteAccess(now);
  if (touches(kClockRequest) && (Peek(kClockRequest, 4) & kBusy) != 0) {
    clockRequests.push_back(static_cast<uint32_t>(Peek(kClockRequest, 4)));
    // The clock stops while the new ratio locks; the controller is not ready then.
    Poke(kReadyStatus, 4, Peek(kReadyStatus, 4) & ~kReady);
    // Cancels the ready time of a previous change, which would otherwise be reported while the new
    // ratio is still locking. A repeated request also restarts the busy time.
    readyAtPs_ = kNever;
    clockDoneAtPs_ = After(now, settings.clockChangePs);
  }
  if (touches(kCompControl) && (Peek(kCompControl, 4) & kCompRequest) != 0) {
    compDoneAtPs_ = After(now, settings.compUpdatePs);
  }
  if (touches(kSelfRefreshControl)) {
    // Allowing self-refresh lets the controller enter it when idle; turning it off
    // leaves it (also a self-refresh entered on a request or kept from power-on).
    selfRefreshAllowed_ = (Peek(kSelfRefreshControl, 4) & kSelfRefreshEnable) != 0;
    // While a requested self-refresh is active, a write here starts the exit even if it keeps the
    // enable bit set.
    if (!selfRefreshAllowed_ ||
        (selfRefreshForced_ && (Peek(kSelfRefreshStatus, 4) & kSelfRefreshActive) != 0)) {
      selfRefreshTarget_ = false;
      selfRefreshChangeAtPs_ = After(now, settings.selfRefreshExitPs);
    }
  }
  if (touches(kModeControl)) OnModeControlWrite(now);
  if (offset >= kChannelBroadcastFirst && offset <= kChannelBroadcastLast) {
    const uint64_t reg = offset - kChannelBroadcastFirst;
    const uint64_t value = Peek(offset, width);
    // Offset 0x4C10 lands at 0x4010 and 0x4410. Both copies are stored before the parts are told,
    // so a part looking at either channel finds the new value.
    for (uint64_t channelBase : {0x4000u, 0x4400u}) {
      Poke(channelBase + reg, width, value);
      const uint64_t dword = (channelBase + reg) / 4;
      if (dword < written_.size()) written_[dword] = true;
    }
    for (McWindowPart* part : parts_) {
      for (uint64_t channelBase : {0x4000u, 0x4400u}) part->AfterWrite(channelBase + reg, width);
    }
  }
  for (McWindowPart* part : parts_) part->AfterWrite(offset, width);
}

uint64_t MemoryControllerWindow::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  // Parts run in attach order, each given the previous one's result, so the last attached has the
  // final say.
  for (McWindowPart* part : parts_) stored = part->OnRead(offset, width, stored);
  return stored;
}

}  // namespace sim
