/*
 * Carries messages to and from the controller through two circular dword buffers and supplies the
 * functions behind ManagementMessagePpi. A send passes the filter and mode checks, readies the
 * interface and cuts the message into packets; a receive joins packets until one has the last
 * flag. Both rely on the host and controller CSRs, where ready bits permit traffic, pointers give
 * the fill and interrupt-generate signals the other side. The outer calls add retries with an
 * interface reset in between, since a broken-off transfer leaves the buffers out of step.
 */
#include "mgmt/mgmt_transport.h"

#include "chipset/time_base.h"
#include "mgmt/hpet_deadline.h"
#include "mgmt/mgmt_device.h"
#include "mgmt/mgmt_regs.h"
#include "platform/platform.h"

// The initializers are positional, so their order must follow the members of ManagementMessagePpi.
const ManagementMessagePpi kManagementMessagePpiTable = {
    &MgmtMsgSendAndReceive, &MgmtMsgReceive,   &MgmtMsgSend,
    &MgmtMsgInitialize,     &MgmtMsgGetStatus, &MgmtMsgGetMode,
};

namespace {

constexpr UINT32 kPollDelayUs = 1000;
// The count includes the first try, so 3 attempts mean at most two resets between them.
constexpr UINT32 kAttemptsWithRetries = 3;
constexpr UINT32 kAttemptsWithoutRetries = 1;

// Filter words, compared as signed values.
constexpr UINT32 kFilterNoRestriction = 0x00008000;
// The top byte ranks the words, bit 15 lifts the filter altogether, and bits 0-8 select
// exceptions. For example, 0x030A0181 has bits 0, 7 and 8: one command rule and both address
// rules. A word with neither bit 15 nor any low bit, such as 0x090F0000, leaves only the group 12
// command.
constexpr UINT32 kFilterModeFLowState = 0x0A0C0061;
constexpr UINT32 kFilterModeFHighState = 0x0A0C8000;
constexpr UINT32 kFilterState5Bit11 = 0x01008000;
constexpr UINT32 kFilterErrorCode3 = 0x040E0000;
constexpr UINT32 kFilterErrorOther = 0x020A0001;
constexpr UINT32 kFilterState2 = 0x030A0181;
constexpr UINT32 kFilterExtBit9 = 0x090F0000;
constexpr UINT32 kFilterMode2 = 0x080F0000;
constexpr UINT32 kFilterMode3 = 0x060E0019;
constexpr UINT32 kFilterMode4 = 0x070F0001;
constexpr UINT32 kFilterMode5 = 0x050E0005;
constexpr UINT32 kFilterBitNoRestriction = 1u << 15;
constexpr RegField kFilterLevel{24, 8};
constexpr UINT32 kFilterLevelOpen = 0x0A;
constexpr UINT32 kStateShowsStatus5 = 5;
constexpr UINT32 kStateRestricted = 2;
constexpr UINT32 kModeFLowStateLimit = 2;
constexpr UINT32 kErrorCode3 = 3;

// Group 12 command 0xFF always passes the filter.
constexpr UINT32 kGroupAlways = 12, kCommandAlways = 0xFF;

// A rule lets a message pass when its bit is set in the filter word and both group and command
// match.
struct FilterRule {
  UINT32 bit;
  UINT32 group;    // kAnyGroup: any
  UINT32 command;  // kAnyCommand: any
};
// Both wildcards lie outside the 7-bit group and the 8-bit command, so no real message can carry
// them.
constexpr UINT32 kAnyGroup = 0xFFFF, kAnyCommand = 0xFFFF;
// The word 0x060E0019 has bits 0, 3 and 4 set, so it admits group 1 command 0xF0, group 3 command
// 0xF0 and group 0x0B command 0x00.
constexpr FilterRule kFilterRules[] = {
    {0, 1, 0xF0},    {2, 4, 0xF0},         {3, 3, 0xF0},
    {4, 0x0B, 0x00}, {5, kAnyGroup, 0x05}, {6, kAnyGroup, 0xFF},
};
constexpr UINT32 kFilterBitHost0Controller0 = 1u << 7;
constexpr UINT32 kFilterBitHost1ControllerHigh = 1u << 8;
constexpr UINT8 kControllerHighFirst = 0x20;

// GetMode values by operating-mode field 0-15.
constexpr UINT8 kModeByField[16] = {0, 6, 2, 3, 4, 4, 6, 6, 6, 6, 6, 6, 6, 6, 6, 5};

// GetStatus: states reported as they are, and the flag bits added.
constexpr UINT32 kStatusOther = 15;
// The flags lie above the low four bits, so they can be added to any state value up to 15.
constexpr UINT32 kStatusFlagBit11 = 0x200;
constexpr UINT32 kStatusFlagBit9 = 0x80;
constexpr UINT32 kStatusFlagBit24 = 0x100;

UINT32 ReadHostCsr(UINT32 base) {
  return MmioRead32(base + kMgmtHostCsr);
}
UINT32 ReadControllerCsr(UINT32 base) {
  return MmioRead32(base + kMgmtControllerCsr);
}
void WriteHostCsr(UINT32 base, UINT32 value) {
  MmioWrite32(base + kMgmtHostCsr, value);
}

// The pointers are 8-bit counters that wrap, so the difference is taken modulo 256: write pointer
// 0x02 and read pointer 0xFE give 4 queued dwords.
UINT32 Fill(UINT32 csr) {
  return (kMgmtCsrWritePointer.Get(csr) - kMgmtCsrReadPointer.Get(csr)) & 0xFF;
}
UINT32 Depth(UINT32 csr) {
  return kMgmtCsrDepth.Get(csr);
}
// Rounds up, so 5 bytes take 2 dwords.
UINT32 DwordsFor(UINT32 bytes) {
  return (bytes + 3) / 4;
}

BOOLEAN StatusUnusable(UINT32 status) {
  return (status == 0 || status == kMgmtStatusAbsent) ? kTrue : kFalse;
}

// The packet waits last 5 s, or the longer bound when the policy turned their
// deadlines off.
UINT32 PacketWaitUs() {
  return MgmtMsgIsTimeoutEnabled() ? kMgmtPacketWaitUs : kMgmtUnflaggedPacketWaitUs;
}

UINT32 Attempts() {
  return MgmtMsgIsRetryEnabled() ? kAttemptsWithRetries : kAttemptsWithoutRetries;
}

// The message's first dword from at most `length` bytes (none: 0).
UINT32 FirstDword(const UINT32* message, UINT32 length) {
  UINT32 word = 0;
  // A shorter message is extended with zeros: the single byte 0x05 is judged as group 0, command
  // 5.
  if (message != nullptr) CopyMem(&word, message, length < 4 ? length : 4);
  return word;
}

INT32 Signed(UINT32 word) {
  return static_cast<INT32>(word);
}
// The larger word replaces the smaller one entirely, low bits included, so the order of the raises
// does not change the result.
void RaiseTo(UINT32* policy, UINT32 word) {
  if (Signed(word) > Signed(*policy)) *policy = word;
}

// Waits with a fresh handshake deadline and no delay until (csr & mask) == want.
EFI_STATUS WaitCsr(UINT32 address, UINT32 mask, UINT32 want) {
  HpetDeadline deadline;
  StartDeadline(&deadline, kMgmtHandshakeWaitUs);
  for (;;) {
    if (CheckDeadline(&deadline) == EFI_TIMEOUT) return EFI_TIMEOUT;
    if ((MmioRead32(address) & mask) == want) return EFI_SUCCESS;
  }
}

// A packet whose header was taken but whose payload stays queued (too large for the
// caller, or for the buffer) leaves the stream out of step while the controller goes
// on: the next read would take payload for a header. `*desynced` tells the caller to
// reset the interface, which empties both buffers.
EFI_STATUS ReadPacketAt(UINT32 base, UINT32 blocking, UINT32* header, UINT8* buffer, UINT32* length,
                        BOOLEAN* desynced) {
  *desynced = kFalse;
  const UINT32 hostCsr = ReadHostCsr(base) | kMgmtCsrInterruptStatus;
  UINT32 csr = ReadControllerCsr(base);
  const UINT32 depth = Depth(csr);
  // More queued dwords than the buffer holds means the pointers cannot be trusted, so nothing is
  // taken.
  if (Fill(csr) > depth) {
    *length = 0;
    return EFI_DEVICE_ERROR;
  }
  // Non-blocking only means not waiting for a first dword. Once something is queued, the payload
  // is waited for just as in a blocking read.
  if (Fill(csr) == 0 && !blocking) {
    *length = 0;
    return EFI_NO_RESPONSE;
  }
  HpetDeadline deadline;
  StartDeadline(&deadline, PacketWaitUs());
  for (;;) {
    if (CheckDeadline(&deadline) == EFI_TIMEOUT) {
      *length = 0;
      return EFI_TIMEOUT;
    }
    BOOLEAN took = kFalse;
    csr = ReadControllerCsr(base);
    if (Fill(csr) != 0) {
      *header = MmioRead32(base + kMgmtControllerBuffer);
      const UINT32 n = kMgmtHeaderLength.Get(*header);
      // A packet with a header alone is complete here: the controller is signalled and the caller
      // gets success with length 0, which ReadMessageCounted treats as a case of its own.
      if (n == 0) {
        WriteHostCsr(base, hostCsr | kMgmtCsrInterruptGenerate);
        *length = 0;
        return EFI_SUCCESS;
      }
      // Header and payload must fit the buffer together, because the payload is awaited in full
      // before it is read. With a depth of 32 the buffer holds 128 bytes, so 124 payload bytes are
      // the limit.
      if (n + 4 > 4 * depth || n > *length) {
        *desynced = kTrue;
        const EFI_STATUS status = (n + 4 > 4 * depth) ? EFI_DEVICE_ERROR : EFI_BUFFER_TOO_SMALL;
        *length = 0;
        return status;
      }
      const UINT32 need = DwordsFor(n);
      HpetDeadline payload;
      // The payload gets its own deadline, so a slow packet can take up to two packet waits in
      // all.
      StartDeadline(&payload, PacketWaitUs());
      while (Fill(ReadControllerCsr(base)) < need) {
        if (CheckDeadline(&payload) == EFI_TIMEOUT) {
          *length = 0;
          return EFI_TIMEOUT;
        }
        MicroSecondDelay(kPollDelayUs);
      }
      // Exactly n bytes land in the caller's buffer: the padding of the last dword
      // is dropped.
      for (UINT32 i = 0; i < need; ++i) {
        const UINT32 dword = MmioRead32(base + kMgmtControllerBuffer);
        // For n = 6 the first dword gives 4 bytes and the second 2.
        const UINT32 bytes = (n - 4 * i) < 4 ? (n - 4 * i) : 4;
        CopyMem(buffer + 4 * i, &dword, bytes);
      }
      *length = n;
      took = kTrue;
    }
    MicroSecondDelay(kPollDelayUs);
    if (took) {
      // The data counts only if the controller is still ready after the buffer was drained;
      // otherwise the bytes already copied are disowned with length 0. The interrupt tells the
      // controller that there is room again.
      if (ReadControllerCsr(base) & kMgmtCsrReady) {
        WriteHostCsr(base, ReadHostCsr(base) | kMgmtCsrInterruptGenerate);
        return EFI_SUCCESS;
      }
      *length = 0;
      return EFI_DEVICE_ERROR;
    }
  }
}

// ReadMessage, also telling how many bytes reached the buffer (a failed read may
// have overwritten part of it).
EFI_STATUS ReadMessageCounted(UINT32 function, UINT32 blocking, UINT8* buffer, UINT32* length,
                              UINT32* stored) {
  *stored = 0;
  const UINT32 base = MgmtGetFunctionMmioBase(function);
  if (base == 0) return EFI_DEVICE_ERROR;
  if (MgmtMsgNeedsInit(function)) {
    // Initialization can wait for the controller, so a non-blocking read fails instead of starting
    // it.
    if (!blocking) return EFI_DEVICE_ERROR;
    if (EFI_ERROR(MgmtMsgInitialize(function))) return EFI_DEVICE_ERROR;
  }
  if (blocking) {
    if (MgmtMsgWaitControllerReady(function) != EFI_SUCCESS) return EFI_TIMEOUT;
  } else if ((ReadControllerCsr(base) & kMgmtCsrReady) == 0) {
    return EFI_TIMEOUT;
  }
  // On entry *length is the room in bytes. With a room of 0 the loop is skipped and the call ends
  // in EFI_BUFFER_TOO_SMALL after a reset.
  const UINT32 capacity = *length;
  UINT32 total = 0;
  BOOLEAN last = kFalse;
  HpetDeadline deadline;
  // This deadline spans the whole message but is looked at only between packets; ReadPacketAt
  // keeps its own for each packet.
  StartDeadline(&deadline, PacketWaitUs());
  while (total < capacity && !last) {
    if (CheckDeadline(&deadline) == EFI_TIMEOUT) {
      *length = 0;
      return EFI_TIMEOUT;
    }
    UINT32 header = 0;
    UINT32 received = capacity - total;
    BOOLEAN desynced = kFalse;
    const EFI_STATUS status =
        ReadPacketAt(base, blocking, &header, buffer + total, &received, &desynced);
    if (EFI_ERROR(status)) {
      if (desynced) MgmtMsgResetInterface(function);
      *length = 0;
      return status;
    }
    last = (header & kMgmtHeaderLast) != 0 ? kTrue : kFalse;
    if (received == 0) {
      *length = 0;
      // An empty packet is a valid message only when it is both the first and the last. After
      // earlier data, or without the last flag, it ends the read as no response.
      return (total == 0 && last) ? EFI_SUCCESS : EFI_NO_RESPONSE;
    }
    // The stored count is updated after each packet, so it stays correct when a later packet fails
    // and *length is set to 0.
    total += received;
    *stored = total;
  }
  if (!last) {
    // The rest of the message would be taken as the next one.
    MgmtMsgResetInterface(function);
    *length = 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  *length = total;
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN MgmtMsgNeedsInit(UINT32 function) {
  const UINT32 base = MgmtGetFunctionMmioBase(function);
  // A function without a window counts as not ready; MgmtMsgInitialize then turns that into an
  // error.
  if (base == 0) return kTrue;
  return ((ReadHostCsr(base) & kMgmtCsrReady) && (ReadControllerCsr(base) & kMgmtCsrReady)) ? kFalse
                                                                                            : kTrue;
}

EFI_STATUS MgmtMsgWaitControllerReady(UINT32 function) {
  const UINT32 base = MgmtGetFunctionMmioBase(function);
  if (base == 0) return EFI_DEVICE_ERROR;
  HpetDeadline deadline;
  StartDeadline(&deadline, kMgmtHandshakeWaitUs);
  for (;;) {
    const UINT32 csr = ReadControllerCsr(base);
    // The controller asks for a reset through this bit. The reset includes its own wait for
    // controller ready, so its result can stand for this call's.
    if (csr & kMgmtCsrReset) return MgmtMsgResetInterface(function);
    if (csr & kMgmtCsrReady) return EFI_SUCCESS;
    if (CheckDeadline(&deadline) == EFI_TIMEOUT) return EFI_TIMEOUT;
    MicroSecondDelay(kPollDelayUs);
  }
}

EFI_STATUS EFIAPI MgmtMsgInitialize(UINT32 function) {
  const UINT32 base = MgmtGetFunctionMmioBase(function);
  if (base == 0) return EFI_DEVICE_ERROR;
  // Host ready alone is enough here, whatever the controller's side shows, so callers that go on
  // to transfer data still wait for the controller.
  if (ReadHostCsr(base) & kMgmtCsrReady) return EFI_SUCCESS;
  const UINT32 status = MgmtReadStatus(function);
  if (StatusUnusable(status) || (status & kMgmtStatusErrorFlag)) return EFI_DEVICE_ERROR;
  if (kMgmtStatusMode.Get(status) == kMgmtModeRestricted) return EFI_UNSUPPORTED;
  PciAndThenOr8(kMgmtBus, kMgmtDevice, function, kMgmtPciHostControl,
                static_cast<UINT8>(~kMgmtHostControlClearMask), 0);
  const EFI_STATUS ready = MgmtMsgWaitControllerReady(function);
  if (EFI_ERROR(ready)) return ready;
  // The CSR is read again because the wait above may have run an interface reset, which already
  // sets host ready.
  const UINT32 host = ReadHostCsr(base);
  if ((host & kMgmtCsrReady) == 0) {
    WriteHostCsr(base, (host & ~kMgmtCsrReset) | kMgmtCsrInterruptGenerate | kMgmtCsrReady);
  }
  return ready;
}

// Host and controller restart together: the host raises reset and signals, waits for its own ready
// bit to drop, for the controller to be ready and for interrupt status to appear, then drops reset
// and declares itself ready. Each wait has a fresh deadline, so the call can last up to three
// handshake waits.
EFI_STATUS MgmtMsgResetInterface(UINT32 function) {
  const UINT32 base = MgmtGetFunctionMmioBase(function);
  if (StatusUnusable(MgmtReadStatus(function)) || base == 0) return EFI_DEVICE_ERROR;
  // Interrupt status is masked out so that the write carries a 0 in the bit the third wait looks
  // for.
  const UINT32 v = ReadHostCsr(base) & ~kMgmtCsrInterruptStatus;
  // A reset already under way is not requested twice, but its steps are still awaited.
  if ((v & kMgmtCsrReset) == 0) {
    WriteHostCsr(base, v | kMgmtCsrReset | kMgmtCsrInterruptGenerate);
  }
  if (EFI_ERROR(WaitCsr(base + kMgmtHostCsr, kMgmtCsrReady, 0))) return EFI_TIMEOUT;
  if (EFI_ERROR(WaitCsr(base + kMgmtControllerCsr, kMgmtCsrReady, kMgmtCsrReady))) {
    return EFI_TIMEOUT;
  }
  if (EFI_ERROR(WaitCsr(base + kMgmtHostCsr, kMgmtCsrInterruptStatus, kMgmtCsrInterruptStatus))) {
    return EFI_TIMEOUT;
  }
  WriteHostCsr(base,
               (ReadHostCsr(base) & ~kMgmtCsrReset) | kMgmtCsrInterruptGenerate | kMgmtCsrReady);
  return EFI_SUCCESS;
}

// Reads one packet with its header and, unlike MgmtMsgReadMessage, neither initializes the
// interface nor waits for controller ready.
EFI_STATUS MgmtMsgReadPacket(UINT32 function, UINT32 blocking, UINT32* header, UINT8* buffer,
                             UINT32* length) {
  if (header == nullptr || buffer == nullptr || length == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 base = MgmtGetFunctionMmioBase(function);
  if (base == 0) {
    *length = 0;
    return EFI_DEVICE_ERROR;
  }
  BOOLEAN desynced = kFalse;
  return ReadPacketAt(base, blocking, header, buffer, length, &desynced);
}

EFI_STATUS MgmtMsgReadMessage(UINT32 function, UINT32 blocking, UINT32* buffer, UINT32* length) {
  // A null buffer is accepted only together with a length of 0.
  if (length == nullptr || (buffer == nullptr && *length != 0)) return EFI_INVALID_PARAMETER;
  UINT32 stored = 0;
  return ReadMessageCounted(function, blocking, reinterpret_cast<UINT8*>(buffer), length, &stored);
}

EFI_STATUS MgmtMsgWritePacket(UINT32 function, const UINT32* header, const UINT8* payload) {
  if (MgmtMsgWaitControllerReady(function) != EFI_SUCCESS) return EFI_TIMEOUT;
  const UINT32 base = MgmtGetFunctionMmioBase(function);
  const UINT32 n = kMgmtHeaderLength.Get(*header);
  // One more dword for the header: 5 payload bytes need 2 + 1 = 3 free dwords. The whole packet
  // must fit before its header is written, so a timeout here leaves no partial packet behind.
  const UINT32 need = DwordsFor(n) + 1;
  HpetDeadline deadline;
  StartDeadline(&deadline, PacketWaitUs());
  for (;;) {
    const UINT32 csr = ReadHostCsr(base);
    const UINT32 fill = Fill(csr);
    // A fill above the depth counts as no room, since the unsigned subtraction would otherwise
    // wrap to a huge value.
    const UINT32 room = fill > Depth(csr) ? 0 : Depth(csr) - fill;
    if (room >= need) break;
    if (CheckDeadline(&deadline) == EFI_TIMEOUT) return EFI_TIMEOUT;
    MicroSecondDelay(kPollDelayUs);
  }
  MmioWrite32(base + kMgmtHostBuffer, *header);
  for (UINT32 i = 0; i < DwordsFor(n); ++i) {
    // The last dword takes only the message's own bytes; the rest is sent as 0.
    UINT32 dword = 0;
    CopyMem(&dword, payload + 4 * i, (n - 4 * i) < 4 ? (n - 4 * i) : 4);
    MmioWrite32(base + kMgmtHostBuffer, dword);
  }
  // The signal comes after the last dword, so the controller is told about a complete packet.
  WriteHostCsr(base, ReadHostCsr(base) | kMgmtCsrInterruptGenerate);
  // If the controller lost its ready bit meanwhile, the packet cannot be taken as delivered.
  return (ReadControllerCsr(base) & kMgmtCsrReady) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS MgmtMsgWriteMessage(UINT32 function, const UINT32* message, UINT32 length,
                               UINT8 hostAddress, UINT8 controllerAddress) {
  const UINT32 base = MgmtGetFunctionMmioBase(function);
  if (base == 0) return EFI_DEVICE_ERROR;
  UINT32 flags = 0;
  // A missing policy block keeps the filter on; only a readable block with the filter-off bit
  // skips it. The filter and mode checks precede the initialization, so a refused message leaves
  // the message buffers untouched.
  if (EFI_ERROR(MgmtReadFlags(&flags)) || (flags & kMgmtFlagFilterOff) == 0) {
    const UINT32 first = FirstDword(message, length);
    if (!MgmtMsgIsAllowed(function, hostAddress, controllerAddress, &first)) {
      return EFI_UNSUPPORTED;
    }
  }
  UINT32 mode = 0;
  // This check holds even with the filter off. If the mode cannot be read, the send goes on.
  if (MgmtMsgGetMode(&mode) == EFI_SUCCESS && mode == kMgmtModeNoTransfer) return EFI_UNSUPPORTED;
  if (MgmtMsgNeedsInit(function) && EFI_ERROR(MgmtMsgInitialize(function))) {
    return EFI_DEVICE_ERROR;
  }
  if (MgmtMsgWaitControllerReady(function) != EFI_SUCCESS) return EFI_TIMEOUT;
  const UINT32 depth = Depth(ReadHostCsr(base));
  // An empty message runs through all the checks and readies the interface, but no packet is sent.
  if (length == 0) return EFI_SUCCESS;
  // A buffer must hold a header and at least one payload dword; no packet may carry
  // more than the 9-bit length field counts.
  if (depth < 2) return EFI_DEVICE_ERROR;
  // 511 / 4 gives 127 dwords, or 508 bytes, so every packet but the last carries whole dwords.
  // With a depth of 32 the limit is 31 dwords, and a 300-byte message goes out as 124, 124 and 52
  // bytes.
  const UINT32 packetDwordsFit = kMgmtMaxPacketBytes / 4;
  const UINT32 maxDwords = (depth - 1) < packetDwordsFit ? (depth - 1) : packetDwordsFit;
  const auto* bytes = reinterpret_cast<const UINT8*>(message);
  UINT32 sent = 0;
  while (sent < length) {
    const UINT32 rest = length - sent;
    UINT32 header =
        kMgmtHeaderHost.Put(kMgmtHeaderController.Put(0, controllerAddress), hostAddress);
    UINT32 packet = rest;
    if (DwordsFor(rest) <= maxDwords) {
      header |= kMgmtHeaderLast;
    } else {
      packet = maxDwords * 4;
    }
    header = kMgmtHeaderLength.Put(header, packet);
    const EFI_STATUS status = MgmtMsgWritePacket(function, &header, bytes + sent);
    // Packets already written stay queued; MgmtMsgSend resets the interface before it starts the
    // message again.
    if (EFI_ERROR(status)) return status;
    sent += packet;
  }
  return EFI_SUCCESS;
}

// Starts from an unrestricted word and lets each condition raise it. State 5 with bit 11, no error
// and mode 0 gives 0x01008000, which allows everything; if extended-status bit 9 is set too,
// 0x090F0000 replaces it and bit 15 is gone. The mode 0xF words have the highest top byte, so no
// later raise displaces them.
EFI_STATUS MgmtMsgGetFilterPolicy(UINT32* policy) {
  if (policy == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 s = MgmtReadStatus(kMgmtHostFunction);
  const UINT32 x = PciRead32(kMgmtBus, kMgmtDevice, kMgmtHostFunction, kMgmtPciExtendedStatus);
  const UINT32 e = kMgmtStatusErrorCode.Get(s);
  const UINT32 st = kMgmtStatusState.Get(s);
  const UINT32 m = kMgmtStatusMode.Get(s);
  UINT32 word = kFilterNoRestriction;
  if (e == 0) {
    if (m == kMgmtModeField15) {
      word = st <= kModeFLowStateLimit ? kFilterModeFLowState : kFilterModeFHighState;
    } else if (st == kStateShowsStatus5 && (s & kMgmtStatusBit11)) {
      word = kFilterState5Bit11;
    }
  }
  if (e == kErrorCode3) {
    RaiseTo(&word, kFilterErrorCode3);
  } else if (e != 0) {
    RaiseTo(&word, kFilterErrorOther);
  }
  if (s & kMgmtStatusErrorFlag) RaiseTo(&word, kFilterErrorOther);
  if (st == kStateRestricted) RaiseTo(&word, kFilterState2);
  if (x & kMgmtExtStatusFilterBit9) RaiseTo(&word, kFilterExtBit9);
  switch (m) {
    case 2:
      RaiseTo(&word, kFilterMode2);
      break;
    case 3:
      RaiseTo(&word, kFilterMode3);
      break;
    case 4:
      RaiseTo(&word, kFilterMode4);
      break;
    case 5:
      RaiseTo(&word, kFilterMode5);
      break;
    default:
      break;
  }
  *policy = word;
  return EFI_SUCCESS;
}

BOOLEAN MgmtMsgIsAllowed(UINT32 function, UINT8 hostAddress, UINT8 controllerAddress,
                         const UINT32* message) {
  // Only function 0 is filtered, whatever state function 0 is in.
  if (function != kMgmtHostFunction) return kTrue;
  if (MgmtGetFunctionMmioBase(kMgmtHostFunction) == 0) return kFalse;
  UINT32 filter = 0;
  // The call fails only for a null pointer, so its status needs no check here.
  MgmtMsgGetFilterPolicy(&filter);
  if (filter & kFilterBitNoRestriction) return kTrue;
  const UINT32 g = kMgmtMessageGroup.Get(*message);
  const UINT32 c = kMgmtMessageCommand.Get(*message);
  if (g == kGroupAlways && c == kCommandAlways) return kTrue;
  // This admits 0x0A0C0061, which lacks bit 15, before its rule bits are looked at.
  if (kFilterLevel.Get(filter) == kFilterLevelOpen) return kTrue;
  // The rules are alternatives: one match is enough, and the address rules below are tried only
  // when none matches.
  for (const FilterRule& rule : kFilterRules) {
    if ((filter & (1u << rule.bit)) == 0) continue;
    if ((rule.group == kAnyGroup || rule.group == g) &&
        (rule.command == kAnyCommand || rule.command == c)) {
      return kTrue;
    }
  }
  if ((filter & kFilterBitHost0Controller0) && hostAddress == 0 && controllerAddress == 0) {
    return kTrue;
  }
  if ((filter & kFilterBitHost1ControllerHigh) && hostAddress == 1 &&
      controllerAddress >= kControllerHighFirst) {
    return kTrue;
  }
  return kFalse;
}

EFI_STATUS EFIAPI MgmtMsgReceive(UINT32 function, UINT32 blocking, UINT32* buffer, UINT32* length) {
  if (length == nullptr || (buffer == nullptr && *length != 0)) return EFI_INVALID_PARAMETER;
  const UINT32 attempts = Attempts();
  UINT32 len = 0;
  EFI_STATUS r = EFI_SUCCESS;
  for (UINT32 attempt = 1;; ++attempt) {
    // The capacity is restored for each attempt, because a failed read may have set the length to
    // 0.
    len = *length;
    r = MgmtMsgReadMessage(function, blocking, buffer, &len);
    // Timeouts and missing responses are what remain for another attempt, and only in a blocking
    // call.
    if (!blocking || r == EFI_SUCCESS || r == EFI_DEVICE_ERROR || r == EFI_UNSUPPORTED ||
        r == EFI_BUFFER_TOO_SMALL || attempt >= attempts) {
      break;
    }
    r = MgmtMsgResetInterface(function);
    if (EFI_ERROR(r)) break;
  }
  *length = len;
  return r;
}

EFI_STATUS EFIAPI MgmtMsgSend(UINT32 function, const UINT32* message, UINT32 length,
                              UINT8 hostAddress, UINT8 controllerAddress) {
  if (message == nullptr && length != 0) return EFI_INVALID_PARAMETER;
  const UINT32 attempts = Attempts();
  for (UINT32 attempt = 1;; ++attempt) {
    const EFI_STATUS r =
        MgmtMsgWriteMessage(function, message, length, hostAddress, controllerAddress);
    // Of the results MgmtMsgWriteMessage can give, only a timeout is retried, and the message then
    // starts again from its first packet.
    if (r == EFI_SUCCESS || r == EFI_DEVICE_ERROR || r == EFI_UNSUPPORTED || attempt >= attempts) {
      return r;
    }
    const EFI_STATUS reset = MgmtMsgResetInterface(function);
    if (EFI_ERROR(reset)) return reset;
  }
}

// One buffer holds the request and then the reply, so the reply overwrites what a retry would have
// to send. Both lengths are in bytes, and *receiveLength is the room on entry and the reply's size
// on return.
EFI_STATUS EFIAPI MgmtMsgSendAndReceive(UINT32 function, UINT32* buffer, UINT32 sendLength,
                                        UINT32* receiveLength, UINT8 hostAddress,
                                        UINT8 controllerAddress) {
  if (receiveLength == nullptr || (buffer == nullptr && (sendLength != 0 || *receiveLength != 0))) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 attempts = Attempts();
  // If the first send fails without a retry, the reply length is reported as 0.
  UINT32 len = 0;
  EFI_STATUS r = EFI_SUCCESS;
  for (UINT32 attempt = 1;; ++attempt) {
    UINT32 stored = 0;
    r = MgmtMsgWriteMessage(function, buffer, sendLength, hostAddress, controllerAddress);
    if (r == EFI_SUCCESS) {
      len = *receiveLength;
      r = ReadMessageCounted(function, 1, reinterpret_cast<UINT8*>(buffer), &len, &stored);
    }
    if (r == EFI_SUCCESS || r == EFI_DEVICE_ERROR || r == EFI_UNSUPPORTED || attempt >= attempts) {
      break;
    }
    // Repeating the exchange sends the request again: not once part of the reply has
    // replaced it, and not for a reply that cannot fit.
    if (stored != 0 || r == EFI_BUFFER_TOO_SMALL) break;
    r = MgmtMsgResetInterface(function);
    if (EFI_ERROR(r)) break;
  }
  *receiveLength = len;
  return r;
}

EFI_STATUS EFIAPI MgmtMsgGetStatus(UINT32* status) {
  if (status == nullptr) return EFI_INVALID_PARAMETER;
  if (MgmtGetFunctionMmioBase(kMgmtHostFunction) == 0) return EFI_DEVICE_ERROR;
  const UINT32 s = MgmtReadStatus(kMgmtHostFunction);
  const UINT32 st = kMgmtStatusState.Get(s);
  UINT32 value = kStatusOther;
  // State 5 becomes 0 only without an error code; with one it is reported as 15, like the states
  // not listed. State 5 without an error but with bit 9 set gives 0x80.
  if (st == kStateShowsStatus5 && kMgmtStatusErrorCode.Get(s) == 0) {
    value = 0;
  } else if (st == 1 || st == 2 || st == 6 || st == 7) {
    value = st;
  }
  if (s & kMgmtStatusBit11) value |= kStatusFlagBit11;
  if (s & kMgmtStatusBit9) value |= kStatusFlagBit9;
  if (s & kMgmtStatusBit24) value |= kStatusFlagBit24;
  *status = value;
  return EFI_SUCCESS;
}

// The 4-bit mode field indexes a table of 16 entries, so it cannot run past the end. Fields 4 and
// 5 both give 4, the value for which MgmtMsgWriteMessage refuses to send.
EFI_STATUS EFIAPI MgmtMsgGetMode(UINT32* mode) {
  if (mode == nullptr) return EFI_INVALID_PARAMETER;
  if (MgmtGetFunctionMmioBase(kMgmtHostFunction) == 0) return EFI_DEVICE_ERROR;
  *mode = kModeByField[kMgmtStatusMode.Get(MgmtReadStatus(kMgmtHostFunction))];
  return EFI_SUCCESS;
}
