// The memory controller's register window. Plain registers keep what is written;
// the handshake registers behave like the controller: a clock change keeps its busy
// bit for a while and then runs the new ratio, a compensation update clears its
// request bit when done, self-refresh is left (or entered) some time after the
// control write, and writes to the channel-broadcast copies land in both channels.
// Each busy period is a time on the virtual clock, or never for a stuck handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "sim/device.h"
#include "sim/machine.h"

namespace sim {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

struct MemoryControllerSettings {
  uint32_t windowBase = 0xFED10000;
  uint64_t clockChangePs = 5'000'000;       // busy time of a clock request
  uint64_t readyAfterClockPs = 1'000'000;   // controller ready this long after the change
  int lockRatio = -1;                       // >= 0: the clock runs this ratio whatever is asked
  uint8_t runningRatioAtPowerOn = 0;        // 0: the memory clock does not run
  bool clockStatusFlag = true;              // bit 8 of the clock status once a clock runs
  uint32_t referenceClockHz = 100'000'000;  // the 133 MHz family runs at 4/3 of it
  uint64_t compUpdatePs = 2'000'000;
  uint64_t selfRefreshExitPs = 1'000'000;
  // With self-refresh allowed (MC 0x5060 bit 16) a controller left without any access
  // this long has put DRAM in self-refresh; the next access wakes it (exit time).
  uint64_t selfRefreshEntryPs = 1'000'000;
  // Mode-control requests MC 0x5030 bit 11 (enter self-refresh for a clock change)
  // and bit 12 clear this long after they are written.
  uint64_t modeRequestPs = 1'000'000;
  // MC 0x5030 bit 5 (normal operation reached) sets this long after bit 0 is written.
  uint64_t normalOperationPs = 1'000'000;
};

// A block of the controller window with its own behaviour (the DDR I/O, the test
// engine). The window keeps every byte; a part adds side effects after writes and may
// change what a read returns.
class McWindowPart {
 public:
  virtual ~McWindowPart() = default;
  virtual void AfterWrite(uint64_t offset, unsigned width) { (void)offset, (void)width; }
  virtual uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) {
    (void)offset, (void)width;
    return stored;
  }
};

class MemoryControllerWindow : public RegisterFile {
 public:
  static constexpr uint32_t kWindowBytes = 0x8000;
  static constexpr uint32_t kClockRequest = 0x5E00;
  static constexpr uint32_t kClockStatus = 0x5E04;
  static constexpr uint32_t kReadyStatus = 0x5084;
  static constexpr uint32_t kCompControl = 0x5F08;
  static constexpr uint32_t kSelfRefreshControl = 0x5060;
  static constexpr uint32_t kSelfRefreshStatus = 0x5074;
  static constexpr uint32_t kCompletionMarker = 0x5D10;  // 64-bit, kept through a warm reset
  static constexpr uint32_t kModeControl = 0x5030;
  static constexpr uint32_t kChannelBroadcastFirst = 0x4C00;
  static constexpr uint32_t kChannelBroadcastLast = 0x4FFF;

  MemoryControllerWindow(Machine& machine, const MemoryControllerSettings& settings);
  uint64_t Read(uint64_t offset, unsigned width) override;

  MemoryControllerSettings settings;
  // Each clock request word the controller accepted.
  std::vector<uint32_t> clockRequests;
  void Attach(McWindowPart& part) { parts_.push_back(&part); }

  // Period of the DRAM clock the controller runs now (0: no clock).
  uint64_t RunningClockPeriodFs();
  Machine& machine() { return machine_; }
  // Whether software wrote the dword at `offset` since power-on.
  bool WasWritten(uint32_t offset) const {
    return offset / 4 < written_.size() && written_[offset / 4];
  }

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;

 private:
  void Update();
  void NoteAccess(uint64_t now);
  void OnModeControlWrite(uint64_t now);
  void RunRatio(uint32_t requestWord);
  static uint64_t After(uint64_t now, uint64_t delay) {
    return delay == kNever ? kNever : now + delay;
  }

  Machine& machine_;
  uint64_t clockDoneAtPs_ = kNever;
  uint64_t readyAtPs_ = kNever;
  uint64_t compDoneAtPs_ = kNever;
  uint64_t selfRefreshChangeAtPs_ = kNever;
  bool selfRefreshTarget_ = false;
  // Self-refresh allowed by software, and entered by the controller on its own (left
  // on the next access) or on a request (left only when software turns it off).
  bool selfRefreshAllowed_ = false;
  bool selfRefreshForced_ = false;
  uint64_t lastAccessPs_ = kNever;
  uint64_t firstRequestDoneAtPs_ = kNever;
  uint64_t secondRequestDoneAtPs_ = kNever;
  uint64_t normalOperationAtPs_ = kNever;
  std::vector<bool> written_ = std::vector<bool>(kWindowBytes / 4);  // by dword
  std::vector<McWindowPart*> parts_;
};

}  // namespace sim
