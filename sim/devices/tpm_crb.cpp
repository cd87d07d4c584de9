/*
 * Plays the TPM side of the register handshakes by counting polls instead of time. Write only
 * records a request or starts a countdown, and later reads of the matching register in Read move
 * it on until the modelled answer changes. Reads therefore change state, and both directions
 * append to the log.
 */
#include "sim/devices/tpm_crb.h"

namespace sim {

namespace {
constexpr uint32_t kLocalityGranted = 0x82;  // valid, locality 0 assigned
constexpr uint32_t kStatusError = 1u << 0, kStatusIdle = 1u << 1;
constexpr uint32_t kRequestCommandReady = 1, kRequestGoIdle = 2;
constexpr uint32_t kStartBusy = 1u << 0;
}  // namespace

TpmCrb::TpmCrb(const TpmSettings& s) : settings(s), localityState(s.localityState), idle(s.idle) {}

uint64_t TpmCrb::Read(uint64_t offset, unsigned width) {
  uint32_t value = 0;
  if (settings.accessForm && offset == kLocalityState) {
    log.push_back({false, static_cast<uint32_t>(offset), 0});
    // The post-increment makes validAfterReads the number of reads that still show invalid: with
    // 2, the third read is the first to return bit 7.
    const bool valid = settings.validAfterReads != kNeverPolls && accessReads_++ >= settings.validAfterReads;
    (void)width;
    return (valid ? 0x80u : 0u) | (settings.established ? 0u : 1u);
  }
  switch (offset) {
    case kLocalityState:
      // The pre-increment counts the current read, so with localityGrantPolls 2 the first read
      // after a request shows the old state and the second already returns 0x82.
      if (grantPending_ && settings.localityGrantPolls != kNeverPolls &&
          ++grantCountdown_ >= settings.localityGrantPolls) {
        localityState = kLocalityGranted;
        grantPending_ = false;
      }
      value = localityState;
      break;
    case kControlRequest:
      // Reading this register does not advance the countdown. The bit drops only after enough
      // reads of the control status.
      value = commandReadyPending_ ? kRequestCommandReady : 0;
      break;
    case kControlStatus:
      if (commandReadyPending_ && settings.commandReadyPolls != kNeverPolls &&
          ++commandReadyCountdown_ >= settings.commandReadyPolls) {
        idle = false;
        commandReadyPending_ = false;
      }
      value = (settings.error ? kStatusError : 0) | (idle ? kStatusIdle : 0);
      break;
    case kControlStart:
      // With startBusyPolls 3, three reads show busy and the fourth returns 0 and ends the
      // command.
      if (started_) {
        if (settings.startBusyPolls == kNeverPolls) {
          value = kStartBusy;
        } else if (startBusyLeft_ > 0) {
          --startBusyLeft_;
          value = kStartBusy;
        } else {
          started_ = false;
        }
      }
      break;
    default:
      break;
  }
  log.push_back({false, static_cast<uint32_t>(offset), value});
  // Wide reads skip the mask because a shift by 32 bits would be undefined. The log keeps the
  // unmasked value.
  return width >= 4 ? value : value & ((1u << (8 * width)) - 1);
}

void TpmCrb::Write(uint64_t offset, unsigned, uint64_t written) {
  const uint32_t v = static_cast<uint32_t>(written);
  log.push_back({true, static_cast<uint32_t>(offset), v});
  switch (offset) {
    case kLocalityControl:
      if (v & 1) {
        grantPending_ = true;
        grantCountdown_ = 0;
      }
      break;
    case kControlRequest:
      if (v & kRequestCommandReady) {
        commandReadyPending_ = true;
        commandReadyCountdown_ = 0;
      }
      // Going idle takes effect at once, unlike command-ready, which waits for status polls.
      if (v & kRequestGoIdle) idle = true;
      break;
    case kControlStart:
      started_ = true;
      startBusyLeft_ = settings.startBusyPolls == kNeverPolls ? 0 : settings.startBusyPolls;
      break;
    case kDataBuffer:
      dataWrites.push_back(v);
      break;
    default:
      break;
  }
}

}  // namespace sim
