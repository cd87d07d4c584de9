/*
 * Derives a free-running counter from the machine's clock instead of stepping it. While running,
 * only an offset is kept; while stopped, a saved value is returned, and the enable bit switches
 * between the two.
 */
#include "sim/devices/hpet.h"

namespace sim {

HpetTimer::HpetTimer(Machine& machine, uint64_t counterStart, bool enabled)
    : RegisterFile("hpet", kBytes), machine_(machine), start_(counterStart) {
  // A read of the timer block crosses to the hub and back: about half a microsecond,
  // several times a plain controller-register read.
  mmioReadCostPs = kReadCostPs;
  if (enabled) {
    Poke(kGeneralConfig, 4, kEnable);
  } else {
    stopped_ = true;
    stoppedValue_ = counterStart;
  }
}

uint64_t HpetTimer::Counter() const {
  if (stopped_) return stoppedValue_;
  return machine_.Clock().TicksAt(kCounterHz, start_);
}

void HpetTimer::SetCounter(uint64_t value) {
  if (stopped_) {
    stoppedValue_ = value;
    return;
  }
  // Unsigned wraparound is intended: after 1000 ticks, setting 0 stores 2^64 - 1000, which the
  // elapsed ticks bring back to 0.
  start_ = value - machine_.Clock().TicksAt(kCounterHz, 0);
}

void HpetTimer::Freeze() {
  if (stopped_) return;
  // The value must be taken before stopped_ is set, or Counter would return the old saved one.
  stoppedValue_ = Counter();
  stopped_ = true;
}

void HpetTimer::Resume() {
  if (!stopped_ || stuck_) return;
  stopped_ = false;
  start_ = stoppedValue_ - machine_.Clock().TicksAt(kCounterHz, 0);
}

void HpetTimer::Stop() {
  Freeze();
  // Once stuck, later enable writes cannot restart the counter.
  stuck_ = true;
}

uint64_t HpetTimer::Read(uint64_t offset, unsigned width) {
  if (offset >= kMainCounter && offset < kMainCounter + 8) {
    const uint64_t shifted = Counter() >> (8 * (offset - kMainCounter));
    // Width 8 is handled apart because shifting by 64 bits is undefined.
    return width >= 8 ? shifted : shifted & ((1ull << (8 * width)) - 1);
  }
  return RegisterFile::Read(offset, width);
}

void HpetTimer::OnWrite(uint64_t offset, unsigned width, uint64_t, uint64_t written) {
  if (offset == kMainCounter && width == 8) SetCounter(written);
  if (offset == kGeneralConfig) {
    if (written & kEnable) {
      Resume();
    } else {
      Freeze();
    }
  }
}

}  // namespace sim
