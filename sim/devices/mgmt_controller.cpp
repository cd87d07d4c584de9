/*
 * Models a messaging device as the host sees it: configuration space places a window in memory,
 * and the window runs the message exchange. The host fills a buffer dword by dword and rings the
 * doorbell with a control write; complete packets are then joined into messages and answered at
 * once. Replies wait in an outbox and move into the bounded controller buffer as the host makes
 * room or polls. No clock is involved: resets and busy times advance by counting register reads,
 * so a host that stops reading sees no progress.
 */
#include "sim/devices/mgmt_controller.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/board.h"

namespace sim {

using namespace mgmtreg;

namespace {

constexpr uint32_t kCommandDoneWord = 0x1F0;
constexpr uint32_t kCommandResetQuery = 0x1F1;
constexpr uint32_t kCommandLaneTableVersion = 0x1F2;
constexpr uint32_t kCommandGlobalReset = 0xB00;
constexpr unsigned kMaxPacketBytes = 508;  // whole dwords the 9-bit length field holds

uint32_t Dword(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) v |= uint32_t{bytes[at + i]} << (8 * i);
  return v;
}

}  // namespace

std::vector<MgmtPacket> MgmtSplitIntoPackets(const std::vector<uint8_t>& bytes,
                                             unsigned maxPacketBytes, uint8_t host,
                                             uint8_t controller) {
  std::vector<MgmtPacket> packets;
  size_t at = 0;
  // Runs at least once so that an empty message still yields one packet marked last. Ten bytes at
  // 8 per packet give lengths 8 and 2, the second padded to a whole dword. The limit must be a
  // non-zero multiple of 4: zero would never advance, and other values would repeat bytes across
  // packets.
  do {
    const size_t n = std::min<size_t>(maxPacketBytes, bytes.size() - at);
    const bool last = at + n == bytes.size();
    MgmtPacket p{Header(host, controller, static_cast<uint32_t>(n), last), {}};
    for (size_t i = 0; i < n; i += 4) p.payload.push_back(Dword(bytes, at + i));
    packets.push_back(std::move(p));
    at += n;
  } while (at < bytes.size());
  return packets;
}

std::vector<uint8_t> MgmtDwordBytes(const std::vector<uint32_t>& dwords) {
  std::vector<uint8_t> bytes(dwords.size() * 4);
  if (!dwords.empty()) std::memcpy(bytes.data(), dwords.data(), bytes.size());
  return bytes;
}

uint32_t MgmtReceivedMessage::FirstDword() const {
  return Dword(bytes, 0);
}

// ---------------- window ----------------

MgmtWindow::MgmtWindow(MgmtController& owner, unsigned function,
                       const MgmtWindowSettings& windowSettings)
    : settings(windowSettings),
      controllerReady(windowSettings.controllerReady),
      owner_(owner),
      function_(function),
      name_("mgmt-window 0:22." + std::to_string(function)),
      hostReady_(windowSettings.hostReady) {}

// The pointers run freely over 8 bits instead of wrapping at the depth, so the fill is their
// difference modulo 256: write 0x02 and read 0xFE mean 4 dwords.
uint32_t MgmtWindow::HostCsr() const {
  return (interruptStatus_ ? kCsrInterruptStatus : 0) | (hostReady_ ? kCsrReady : 0) |
         (hostReset_ ? kCsrReset : 0) | (uint32_t{hostRp_} << 8) | (uint32_t{hostWp_} << 16) |
         ((settings.hostDepth & 0xFF) << 24);
}

uint32_t MgmtWindow::ControllerCsr() const {
  // Wrapped to 8 bits before shifting; otherwise 255 plus a skew of 1 would carry into the depth
  // field.
  const uint8_t wp = static_cast<uint8_t>(ctrlWp_ + controllerPointerSkew);
  return (controllerReady ? kCsrReady : 0) | (controllerAsksReset ? kCsrReset : 0) |
         (uint32_t{ctrlRp_} << 8) | (uint32_t{wp} << 16) |
         ((settings.controllerDepth & 0xFF) << 24);
}

// Every read of a control/status register is a poll: the controller side moves on.
void MgmtWindow::Poll() {
  ++polls_;
  // polls_ counts from construction and a reset does not restart it, so the threshold is a running
  // total, not a distance from when it was set. It fires once and then disarms itself.
  if (raiseResetAfterPolls != kNeverPolls && polls_ >= raiseResetAfterPolls) {
    controllerAsksReset = true;
    raiseResetAfterPolls = kNeverPolls;
  }
  // One poll advances at most one phase. With the defaults of 3 and 2, controller ready returns on
  // the third poll after a reset and interrupt status on the fifth. The poll runs before the
  // register value is built, so that same read can show the change.
  switch (resetPhase_) {
    case ResetPhase::ControllerReady:
      if (settings.resetReadyPolls != kNeverPolls &&
          ++resetCountdown_ >= settings.resetReadyPolls) {
        controllerReady = true;
        resetPhase_ = ResetPhase::InterruptStatus;
        resetCountdown_ = 0;
      }
      break;
    case ResetPhase::InterruptStatus:
      if (settings.resetInterruptPolls != kNeverPolls &&
          ++resetCountdown_ >= settings.resetInterruptPolls) {
        interruptStatus_ = true;
        resetPhase_ = ResetPhase::None;
      }
      break;
    case ResetPhase::None:
      break;
  }
  Feed();
}

// Moves reply dwords into the controller's buffer while it has room.
void MgmtWindow::Feed() {
  while (!outbox_.empty() && controllerBuffer_.size() < settings.controllerDepth) {
    controllerBuffer_.push_back(outbox_.front().value);
    endsPacket_.push_back(outbox_.front().endsPacket);
    outbox_.pop_front();
    ++ctrlWp_;
  }
}

void MgmtWindow::QueueReply(const MgmtReply& reply) {
  if (reply.none) return;
  // The count starts over with each reply, and packets left from an earlier reply count towards
  // the new limit.
  packetsTaken_ = 0;
  dropReadyAfter_ = reply.dropReadyAfterPackets;
  for (const MgmtPacket& p : reply.packets) {
    outbox_.push_back({p.header, p.payload.empty()});
    for (size_t i = 0; i < p.payload.size(); ++i) {
      outbox_.push_back({p.payload[i], i + 1 == p.payload.size()});
    }
  }
  interruptStatus_ = true;
  Feed();
}

void MgmtWindow::Answer(const MgmtReceivedMessage& message) {
  if (!replies.empty()) {
    MgmtReply reply = replies.front();
    replies.pop_front();
    QueueReply(reply);
    return;
  }
  const MgmtControllerSettings& a = owner_.settings();
  const uint32_t command = message.FirstDword() & 0x7FFF;
  const uint32_t status = uint32_t{a.replyErrorByte} << 24;
  std::vector<uint32_t> words;
  switch (command) {
    case kCommandDoneWord:
      words = {command | status, a.doneAction};
      break;
    case kCommandResetQuery:
      words = {command | status, a.resetNeeded ? 1u : 0u};
      break;
    case kCommandLaneTableVersion:
      words = {command | status, a.laneTableVersion};
      break;
    case kCommandGlobalReset:
      words = {command | status};
      break;
    default:
      return;  // not a command of this controller: no answer
  }
  const uint32_t request = message.headers.front();
  // One dword of the buffer is left for the header: a depth of 32 allows 31 x 4 = 124 payload
  // bytes. The depth must be at least 2 to leave room for payload.
  const unsigned perPacket =
      std::min<unsigned>(kMaxPacketBytes, (settings.controllerDepth - 1) * 4);
  MgmtReply reply;
  reply.packets =
      MgmtSplitIntoPackets(MgmtDwordBytes(words), perPacket, static_cast<uint8_t>(request >> 8),
                           static_cast<uint8_t>(request));
  QueueReply(reply);
}

// The doorbell: take every complete packet from the host buffer; a packet with bit
// 31 completes a message, which is recorded and answered.
void MgmtWindow::Doorbell() {
  ++doorbells;
  while (!hostBufferStalled && !hostBuffer_.empty()) {
    const uint32_t header = hostBuffer_.front();
    const uint32_t n = HeaderLength(header);
    // Rounded up: a 5-byte payload takes two dwords, so three must be present with the header.
    // Until then the header is only looked at, and the next doorbell starts from the same packet.
    // A packet larger than the host buffer never completes.
    const size_t dwords = (n + 3) / 4;
    if (hostBuffer_.size() < 1 + dwords) break;  // the rest is still to come
    hostBuffer_.pop_front();
    ++hostRp_;
    // The flag stays set between doorbells, so one message may arrive over several; a reset throws
    // away the part collected so far.
    if (!assemblingStarted_) {
      assembling_ = MgmtReceivedMessage{function_, {}, {}};
      assemblingStarted_ = true;
    }
    assembling_.headers.push_back(header);
    for (size_t i = 0; i < dwords; ++i) {
      const uint32_t d = hostBuffer_.front();
      hostBuffer_.pop_front();
      ++hostRp_;
      // Drops the padding: of a 5-byte payload, the second dword gives one byte.
      for (uint32_t b = 0; b < 4 && 4 * i + b < n; ++b) {
        assembling_.bytes.push_back(static_cast<uint8_t>(d >> (8 * b)));
      }
    }
    if (header & kHeaderLast) {
      assemblingStarted_ = false;
      received.push_back(assembling_);
      Answer(received.back());
    }
  }
}

void MgmtWindow::StartReset() {
  ++resets;
  hostBuffer_.clear();
  controllerBuffer_.clear();
  endsPacket_.clear();
  outbox_.clear();
  assemblingStarted_ = false;
  // Pointers and buffers are cleared together, since the host works out the fill from the
  // pointers. Recorded messages and scripted replies survive the reset.
  hostRp_ = hostWp_ = ctrlRp_ = ctrlWp_ = 0;
  if (settings.resetClearsHostReady) hostReady_ = false;
  controllerReady = false;
  controllerAsksReset = false;
  interruptStatus_ = false;
  resetPhase_ = ResetPhase::ControllerReady;
  resetCountdown_ = 0;
}

uint64_t MgmtWindow::Read(uint64_t offset, unsigned) {
  switch (offset) {
    case kHostCsr: {
      Poll();
      return HostCsr();
    }
    case kControllerCsr: {
      Poll();
      return ControllerCsr();
    }
    case kControllerBuffer: {
      if (controllerBuffer_.empty()) {
        ++controllerBufferUnderflows;
        return 0;
      }
      const uint32_t v = controllerBuffer_.front();
      const bool packetEnd = endsPacket_.front();
      controllerBuffer_.pop_front();
      endsPacket_.pop_front();
      ++ctrlRp_;
      // The first packet taken counts as 1, so a limit of 0 never matches.
      if (packetEnd && ++packetsTaken_ == dropReadyAfter_) controllerReady = false;
      // Refills the slot just freed, so a reply longer than the buffer can be read through without
      // polling the status registers.
      Feed();
      return v;
    }
    case kIdle: {
      bool busy = idleBusyStuck;
      if (idleBusyReads > 0) {
        --idleBusyReads;
        busy = true;
      }
      return (busy ? kIdleBusy : 0) | idleRequest;
    }
    default:
      return 0;
  }
}

void MgmtWindow::Write(uint64_t offset, unsigned, uint64_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  switch (offset) {
    case kHostBuffer:
      if (hostBuffer_.size() >= settings.hostDepth) {
        ++hostBufferOverflows;
        return;
      }
      hostBuffer_.push_back(v);
      ++hostWp_;
      return;
    case kHostCsr: {
      // Cleared by writing 1, and before the doorbell, so a write carrying both bits acknowledges
      // the old interrupt and keeps the one raised by the new answer.
      if (v & kCsrInterruptStatus) interruptStatus_ = false;
      const bool resetNow = (v & kCsrReset) != 0;
      // Taken from the write before the reset starts, so that StartReset can still clear it. This
      // bit is a level: a control write without it drops host ready.
      hostReady_ = (v & kCsrReady) != 0;
      hostReset_ = resetNow;
      if (resetNow) {
        StartReset();
        return;
      }
      if (v & kCsrInterruptGenerate) Doorbell();
      return;
    }
    case kIdle: {
      const uint32_t request = v & kIdleRequest;
      // Rewriting the same value starts no new busy period. With a setting of 2, the next two
      // reads show busy and the third does not, unless the bit is stuck.
      if (request != idleRequest) idleBusyReads = settings.idleTransitionReads;
      idleRequest = request;
      return;
    }
    default:
      return;
  }
}

// ---------------- configuration space ----------------

MgmtFunction::MgmtFunction(MgmtController& owner, unsigned function, uint16_t deviceId,
                           bool hasWindow)
    : PciConfigFunction("mgmt 0:22." + std::to_string(function), kSimVendorId, deviceId),
      owner_(owner),
      function_(function),
      hasWindow_(hasWindow) {
  if (hasWindow) DefineMemoryBar(kBar0, kWindowBytes, true);
}

void MgmtFunction::QueueReads(uint32_t reg, std::vector<uint32_t> values) {
  auto& queue = readQueues_[reg];
  queue.assign(values.begin(), values.end());
}

uint32_t MgmtFunction::WindowBase() const {
  if (!hasWindow_ || (Peek(kCommand, 1) & kCommandMemoryDecode) == 0) return 0;
  if (Peek(kBar0High, 4) != 0) return 0;
  return static_cast<uint32_t>(Peek(kBar0, 4)) & ~0xFFFu;
}

uint64_t MgmtFunction::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (offset == kExtendedStatus) {
    extendedStatusReadsWithInterrupts.push_back(owner_.machine().interruptsEnabled);
  }
  auto it = readQueues_.find(static_cast<uint32_t>(offset));
  if (it != readQueues_.end() && width == 4 && !it->second.empty()) {
    const uint32_t v = it->second.front();
    it->second.pop_front();
    // Stored as well as returned, so the last queued value remains once the queue is empty.
    // Narrower reads take nothing from the queue.
    Poke(offset, 4, v);
    return v;
  }
  return stored;
}

void MgmtFunction::OnWrite(uint64_t offset, unsigned, uint64_t, uint64_t) {
  // Also keeps Remap from running for functions without a window, whose entry in windows_ is null.
  if (!hasWindow_) return;
  if ((offset >= kCommand && offset < kCommand + 2) ||
      (offset >= kBar0 && offset < kBar0High + 4)) {
    owner_.Remap(function_);
  }
}

// ---------------- the device ----------------

MgmtController::MgmtController(Machine& machine, const MgmtControllerSettings& settings)
    : machine_(machine), settings_(settings) {
  if (!settings.present) return;
  for (unsigned f = 0; f < 5; ++f) {
    if (!settings.functionPresent[f]) continue;
    const bool hasWindow = f == 0 || f == 1 || f == 4;
    functions_[f] = &machine.Add<MgmtFunction>(*this, f, settings.deviceIds[f], hasWindow);
    machine.AttachPciFunction(0, kDevice, f, *functions_[f]);
    if (hasWindow) windows_[f] = &machine.Add<MgmtWindow>(*this, f, settings.window);
  }
  if (MgmtFunction* f0 = functions_[0]) {
    f0->Poke(kStatus, 4, settings.status);
    f0->Poke(kMemoryRequest, 4, settings.memoryRequest);
    f0->Poke(kResetRequest, 4, settings.resetRequest);
    f0->Poke(kExtendedStatus, 4, settings.extendedStatus);
  }
  for (unsigned f = 1; f < 5; ++f) {
    if (functions_[f]) functions_[f]->Poke(kStatus, 4, settings.status);
  }
}

MgmtWindow* MgmtController::window(unsigned n) {
  return n < 5 ? windows_[n] : nullptr;
}

void MgmtController::Remap(unsigned function) {
  const uint32_t base = functions_[function]->WindowBase();
  // Command and BAR writes that leave the base unchanged end here, so a range is not claimed
  // twice. Otherwise the old range is released before the new one is claimed; 0 stands for no
  // claim.
  if (base == claimed_[function]) return;
  if (claimed_[function] != 0) machine_.ReleaseMmio(claimed_[function]);
  claimed_[function] = base;
  if (base != 0) machine_.ClaimMmio(base, base + kWindowBytes - 1, *windows_[function]);
}

std::vector<MgmtReceivedMessage> MgmtController::AllMessages() const {
  std::vector<MgmtReceivedMessage> all;
  for (const MgmtWindow* w : windows_) {
    // Messages keep their arrival order within a window, but the list does not tell which of two
    // windows received one first.
    if (w) all.insert(all.end(), w->received.begin(), w->received.end());
  }
  return all;
}

}  // namespace sim
