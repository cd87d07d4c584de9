// The management controller, PCI device 0:22 with functions 0-4. Functions 0, 1
// and 4 carry a 4 KB message window behind a 64-bit memory BAR (decoded while memory
// decode is on and the base lies below 4 GB): a host-to-controller and a
// controller-to-host circular dword buffer with 8-bit pointers, the host and
// controller control/status registers with their ready and reset handshakes, and
// the idle register at +0x800. A message engine takes the packets the host posts,
// reassembles each message when the doorbell rings, records it, and answers from a
// script or from its built-in commands. Every knob below is hardware state a test can
// set; nothing replays expected accesses.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "sim/devices/pci_function.h"
#include "sim/machine.h"

namespace sim {

// The simulator's own view of the device, written from what the firmware expects.
namespace mgmtreg {
constexpr unsigned kDevice = 22;
constexpr uint32_t kCommand = 0x04;
constexpr uint8_t kCommandMemoryDecode = 1u << 1;
constexpr uint32_t kBar0 = 0x10, kBar0High = 0x14;
constexpr uint32_t kStatus = 0x40;
constexpr uint32_t kMemoryRequest = 0x44;
constexpr uint32_t kResetRequest = 0x48;
constexpr uint32_t kPmControl = 0x54;
constexpr uint32_t kExtendedStatus = 0x64;
constexpr uint32_t kHostControl = 0xA0;
constexpr uint32_t kWindowBytes = 0x1000;
// Window.
constexpr uint32_t kHostBuffer = 0x00, kHostCsr = 0x04, kControllerBuffer = 0x08,
                   kControllerCsr = 0x0C, kIdle = 0x800;
constexpr uint32_t kCsrInterruptStatus = 1u << 1, kCsrInterruptGenerate = 1u << 2,
                   kCsrReady = 1u << 3, kCsrReset = 1u << 4;
constexpr uint32_t kIdleBusy = 1u << 0, kIdleRequest = 1u << 2;
// Packet header.
constexpr uint32_t kHeaderLast = 1u << 31;
inline uint32_t HeaderLength(uint32_t header) {
  return (header >> 16) & 0x1FF;
}
inline uint32_t Header(uint8_t host, uint8_t controller, uint32_t length, bool last) {
  return controller | (uint32_t{host} << 8) | ((length & 0x1FF) << 16) | (last ? kHeaderLast : 0);
}
}  // namespace mgmtreg

constexpr unsigned kNeverPolls = std::numeric_limits<unsigned>::max();

// A packet as the controller puts it into its buffer: the header as given (a test
// may make it lie about its length) and the payload dwords that follow it.
struct MgmtPacket {
  uint32_t header;
  std::vector<uint32_t> payload;
};
// `bytes` as packets of at most maxPacketBytes each, the last one with bit 31.
std::vector<MgmtPacket> MgmtSplitIntoPackets(const std::vector<uint8_t>& bytes,
                                             unsigned maxPacketBytes, uint8_t host = 0,
                                             uint8_t controller = 7);
std::vector<uint8_t> MgmtDwordBytes(const std::vector<uint32_t>& dwords);

// How the controller answers one message.
struct MgmtReply {
  bool none = false;  // no reply at all
  std::vector<MgmtPacket> packets;
  // Controller ready drops once the host has taken this many packets (0: never).
  unsigned dropReadyAfterPackets = 0;
};

struct MgmtReceivedMessage {
  unsigned function;
  std::vector<uint32_t> headers;  // every packet's header, in order
  std::vector<uint8_t> bytes;     // the reassembled payload
  uint32_t FirstDword() const;
};

struct MgmtWindowSettings {
  unsigned hostDepth = 32;  // dwords; the controller's buffer too
  unsigned controllerDepth = 32;
  bool controllerReady = true;  // at power-on
  bool hostReady = false;
  // Reset handshake: after a host write with bit 4, host ready clears at once (unless
  // told not to), controller ready comes back after this many register polls, and the
  // host's interrupt status after this many more. kNeverPolls: that step never happens.
  bool resetClearsHostReady = true;
  unsigned resetReadyPolls = 3;
  unsigned resetInterruptPolls = 2;
  // Idle register: busy for this many reads after the idle request changes.
  unsigned idleTransitionReads = 2;
};

struct MgmtControllerSettings {
  bool present = true;
  std::array<bool, 5> functionPresent = {true, true, true, true, true};
  std::array<uint16_t, 5> deviceIds = {0x8C3A, 0x8C3B, 0x8C3C, 0x8C3D, 0x8C3E};
  // 0:22.0 registers at power-on: controller status (state 5, no error, mode 0),
  // memory request (valid, 0 MB), reset request (answer posted, nothing asked) and
  // extended status (bit 19: ready for the TPM hand-over).
  uint32_t status = 0x00000005;
  uint32_t memoryRequest = 1u << 16;
  uint32_t resetRequest = 1u << 8;
  uint32_t extendedStatus = 1u << 19;
  MgmtWindowSettings window;
  // Built-in answers.
  uint8_t doneAction = 0;              // 0x1F0: reset action
  bool resetNeeded = false;            // 0x1F1
  uint16_t laneTableVersion = 0x0100;  // 0x1F2
  uint8_t replyErrorByte = 0;          // bits 24-31 of every built-in reply's first dword
};

class MgmtController;

// One message window (functions 0, 1, 4).
class MgmtWindow : public Device {
 public:
  MgmtWindow(MgmtController& owner, unsigned function, const MgmtWindowSettings& settings);
  const std::string& Name() const override { return name_; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

  unsigned function() const { return function_; }
  MgmtWindowSettings settings;
  // Scripted answers, taken one per message; when empty the built-in commands answer.
  std::deque<MgmtReply> replies;
  // Controller-side state a test can change at any time.
  bool controllerReady = true;
  bool controllerAsksReset = false;
  // Raises the controller's reset request after this many register polls (kNeverPolls: not).
  unsigned raiseResetAfterPolls = kNeverPolls;
  // The host buffer is not drained by the controller while set.
  bool hostBufferStalled = false;
  // The controller reports a write pointer this far ahead of what it holds.
  uint8_t controllerPointerSkew = 0;
  // Idle register: busy bit stuck on.
  bool idleBusyStuck = false;
  uint32_t idleRequest = 0;    // bit 2 as last written (or preset)
  unsigned idleBusyReads = 0;  // reads still to show busy

  // What happened.
  std::vector<MgmtReceivedMessage> received;
  unsigned resets = 0;  // reset handshakes the host started
  unsigned doorbells = 0;
  unsigned hostBufferOverflows = 0;
  unsigned controllerBufferUnderflows = 0;
  size_t hostFill() const { return hostBuffer_.size(); }
  size_t controllerFill() const { return controllerBuffer_.size(); }
  size_t pendingReplyDwords() const { return outbox_.size(); }
  bool hostReady() const { return hostReady_; }
  bool interruptStatus() const { return interruptStatus_; }
  // Puts a reply straight into the controller's side (as if answering a message).
  void QueueReply(const MgmtReply& reply);

 private:
  struct OutDword {
    uint32_t value;
    bool endsPacket;
  };
  void Poll();
  void Feed();
  void Doorbell();
  void StartReset();
  void Answer(const MgmtReceivedMessage& message);
  uint32_t HostCsr() const;
  uint32_t ControllerCsr() const;

  MgmtController& owner_;
  unsigned function_;
  std::string name_;
  std::deque<uint32_t> hostBuffer_;
  std::deque<uint32_t> controllerBuffer_;
  std::deque<bool> endsPacket_;  // beside each controller-buffer dword
  std::deque<OutDword> outbox_;
  uint8_t hostWp_ = 0, hostRp_ = 0, ctrlWp_ = 0, ctrlRp_ = 0;
  bool hostReady_ = false;
  bool hostReset_ = false;
  bool interruptStatus_ = false;
  MgmtReceivedMessage assembling_{};
  bool assemblingStarted_ = false;
  unsigned packetsTaken_ = 0;
  unsigned dropReadyAfter_ = 0;
  enum class ResetPhase { None, ControllerReady, InterruptStatus } resetPhase_ = ResetPhase::None;
  unsigned resetCountdown_ = 0;
  unsigned polls_ = 0;
};

// Configuration space of one function.
class MgmtFunction : public PciConfigFunction {
 public:
  MgmtFunction(MgmtController& owner, unsigned function, uint16_t deviceId, bool hasWindow);
  // The next reads of dword `reg` return these values in turn; the last one stays.
  void QueueReads(uint32_t reg, std::vector<uint32_t> values);
  uint32_t WindowBase() const;  // 0: not decoded
  // Interrupt flag seen at each read of the extended status.
  std::vector<bool> extendedStatusReadsWithInterrupts;

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t before, uint64_t written) override;

 private:
  MgmtController& owner_;
  unsigned function_;
  bool hasWindow_;
  std::map<uint32_t, std::deque<uint32_t>> readQueues_;
};

class MgmtController {
 public:
  MgmtController(Machine& machine, const MgmtControllerSettings& settings);
  Machine& machine() { return machine_; }
  const MgmtControllerSettings& settings() const { return settings_; }
  MgmtControllerSettings& answers() { return settings_; }
  MgmtFunction* function(unsigned n) { return functions_[n]; }
  MgmtWindow* window(unsigned n);  // functions 0, 1, 4; nullptr otherwise
  // Places or removes the window's decode after a command or BAR change.
  void Remap(unsigned function);
  // Every message the windows received, window by window.
  std::vector<MgmtReceivedMessage> AllMessages() const;

 private:
  Machine& machine_;
  MgmtControllerSettings settings_;
  std::array<MgmtFunction*, 5> functions_{};
  std::array<MgmtWindow*, 5> windows_{};
  std::array<uint32_t, 5> claimed_{};
};

}  // namespace sim
