/*
 * Talks to the management controller around the end of memory initialisation and carries out the
 * resets it asks for. Commands go through one exchange helper that uses a single two-dword buffer
 * for request and reply, and the public wrappers pick the result out of the second dword. The
 * final report checks whether a message is wanted, may first pass a value to the TPM, then sends
 * the done word and acts on the reset type in the reply. A separate check polls a PCI register for
 * a reset request. Both paths reset through the same CF9 routine, which announces the reset before
 * triggering it.
 */
#include "mgmt/mgmt_commands.h"

#include "chipset/pm_regs.h"
#include "chipset/progress_code.h"
#include "chipset/reset.h"
#include "chipset/reset_regs.h"
#include "chipset/time_base.h"
#include "chipset/tpm_crb_regs.h"
#include "hostbridge/host_bridge_regs.h"
#include "mgmt/mgmt_device.h"
#include "mgmt/mgmt_regs.h"
#include "mgmt_interface.h"
#include "pi/ppi_guids.h"
#include "platform/platform.h"
#include "reset_ppis.h"
#include "watchdog_ppi.h"

namespace {

constexpr UINT32 kCommandDoneWord = 0x000001F0;
constexpr UINT32 kCommandResetQuery = 0x000001F1;
constexpr UINT32 kCommandLaneTableVersion = 0x000001F2;
// Room for the command or status dword and one argument or result dword.
constexpr UINT32 kCommandBufferBytes = 8;
constexpr UINT32 kCommandOnlyBytes = 4;
constexpr UINT32 kReplyResetNeeded = 1u << 0;
// Reply bytes that hold each command's result: the status dword and the field.
constexpr UINT32 kReplyBytesForByteResult = 5;
// Four status bytes plus a 16-bit result.
constexpr UINT32 kReplyBytesForWordResult = 6;

// Done word: the controller's region base in MB in bits 0-15, the status field in
// bits 24-31 with bit 28 set in addition.
constexpr UINT32 kRegionBaseMbShift = 20;
// Sixteen bits of megabytes cover bases below 64 GB; higher address bits are dropped.
constexpr UINT32 kDoneWordRegionMask = 0xFFFF;
constexpr UINT32 kDoneWordMarker = 0x10000000;
constexpr UINT32 kDoneWordStatusShift = 24;
constexpr UINT8 kDoneStatusMask = 0x7F;
// A report with this status skips the TPM hand-over but is still sent.
constexpr UINT8 kDoneStatusNoMemory = 1;

constexpr UINT32 kResetAnswerPollUs = 1000;
constexpr UINT32 kWatchdogResetTimeOut = 2;

constexpr UINT16 kTpmHandshakeHobLength = sizeof(TpmHandshakeHob);

// The PPI carries no interface: its presence alone is the signal. The descriptor has to be static
// because the PPI database keeps a pointer to it.
const EFI_PEI_PPI_DESCRIPTOR kInitDoneMessageSentDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &kInitDoneMessageSentPpiGuid, nullptr};

const ManagementMessagePpi* LocateMessagePpi() {
  VOID* ppi = nullptr;
  if (EFI_ERROR(PeiLocatePpi(&kManagementMessagePpiGuid, 0, nullptr, &ppi))) return nullptr;
  return static_cast<const ManagementMessagePpi*>(ppi);
}

// One command exchange on function 0. The reply must carry the status byte and the
// result field the caller reads (`replyBytesNeeded`): a shorter one would leave the
// request's own bytes in their place.
EFI_STATUS Exchange(const ManagementMessagePpi* ppi, UINT32 buffer[2], UINT32 sendBytes,
                    UINT32 capacity, UINT32 replyBytesNeeded) {
  // In: the room in the buffer. Out: the length of the reply, which is checked below.
  UINT32 received = capacity;
  const EFI_STATUS status =
      ppi->SendAndReceive(kMgmtOwnCommandFunction, buffer, sendBytes, &received,
                          kMgmtOwnHostAddress, kMgmtOwnControllerAddress);
  if (EFI_ERROR(status)) return status;
  // The reply has overwritten the request, so the first dword now holds the status instead of the
  // command.
  if ((buffer[0] & kMgmtReplyStatusMask) != 0) return EFI_DEVICE_ERROR;
  if (received < replyBytesNeeded) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

// The full buffer is offered for the reply even when only the 4-byte command is sent. *result is
// written on success alone, so a failed exchange leaves the caller's value as it was.
EFI_STATUS RunCommand(UINT32 command, UINT32 argument, UINT32 sendBytes, UINT32 replyBytesNeeded,
                      UINT32* result) {
  const ManagementMessagePpi* ppi = LocateMessagePpi();
  if (ppi == nullptr) return EFI_NOT_FOUND;
  UINT32 buffer[2] = {command, argument};
  const EFI_STATUS status = Exchange(ppi, buffer, sendBytes, kCommandBufferBytes, replyBytesNeeded);
  if (status == EFI_SUCCESS) *result = buffer[1];
  return status;
}

// The reset is expected: tell the watchdog, or, without its PPI, every reset
// listener (the module's own one tells the watchdog).
void AnnounceReset(const WatchdogPpi* watchdog, UINT32 listenerType) {
  if (watchdog != nullptr) {
    watchdog->AllowKnownReset();
    return;
  }
  NotifyResetListeners(listenerType);
}

UINT32 ReadTpm(UINT32 reg) {
  return MmioRead32(kTpmCrbLocality0 + reg);
}
void WriteTpm(UINT32 reg, UINT32 value) {
  MmioWrite32(kTpmCrbLocality0 + reg, value);
}

// Reads `reg` until done(value) holds, waiting kTpmPollStepUs between reads, at
// most `totalUs` of waits. FALSE when the time ran out or the value read all ones
// (nothing decodes the register).
template <typename Done>
BOOLEAN WaitTpm(UINT32 (*read)(UINT32), UINT32 reg, UINT32 totalUs, Done done) {
  UINT32 value = read(reg);
  for (UINT32 waited = 0;; waited += kTpmPollStepUs) {
    // This test comes before done(): all ones has every bit set and would satisfy a check that
    // waits for a bit to be set.
    if (value == 0xFFFFFFFF) return kFalse;
    if (done(value)) return kTrue;
    // The value is tested before the time, so a read made after the last wait still counts. A
    // total of two steps gives up to three reads.
    if (waited >= totalUs) return kFalse;
    MicroSecondDelay(kTpmPollStepUs);
    value = read(reg);
  }
}

// Gives the extended status the signature WaitTpm expects; the register argument is ignored.
UINT32 ReadExtendedStatusAt(UINT32) {
  return MgmtReadExtendedStatus();
}

BOOLEAN LocalityGranted(UINT32 state) {
  return (state & kTpmLocalityStateValid) && (state & kTpmLocalityAssigned) &&
         kTpmActiveLocality.Get(state) == 0;
}

// Hands `value` to the TPM's data buffer and starts it, recording the hand-over in
// a new TpmHandshakeHob. Any wait that runs out abandons the hand-over.
void HandValueToTpm(UINT32 value, EFI_BOOT_MODE bootMode) {
  // The HOB is created before any register is touched and stays in the list even when the
  // hand-over is abandoned later. Without it no hand-over is tried.
  VOID* created = nullptr;
  if (EFI_ERROR(PeiCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, kTpmHandshakeHobLength, &created)) ||
      created == nullptr) {
    return;
  }
  // The record is this HOB (not an older one with the same name), all of it defined.
  auto* hob = static_cast<TpmHandshakeHob*>(created);
  CopyGuid(&hob->Name, &kTpmHandshakeHobGuid);
  hob->Value = value;
  hob->Zero = 0;
  // Stays 0 if the controller never reports ready, since the TPM is then not read.
  hob->LocalityState = 0;
  hob->Reserved36 = 0;

  if (!WaitTpm(&ReadExtendedStatusAt, 0, kTpmExtStatusWaitUs,
               [](UINT32 v) { return (v & kMgmtExtStatusReady) != 0; })) {
    return;
  }
  const UINT32 state = ReadTpm(kTpmLocalityState);
  // Recorded before the all-ones test, so the HOB also shows the case where nothing answered.
  hob->LocalityState = state;
  if (state == 0xFFFFFFFF) return;  // no TPM answers
  const BOOLEAN assigned =
      (state & kTpmLocalityAssigned) && kTpmActiveLocality.Get(state) == 0 ? kTrue : kFalse;
  // Access is requested only when locality 0 does not hold the TPM already; the registers below
  // are used once it does.
  if (!assigned) {
    WriteTpm(kTpmLocalityControl, kTpmLocalityRequestAccess);
    if (!WaitTpm(&ReadTpm, kTpmLocalityState, kTpmLocalityWaitUs, &LocalityGranted)) return;
  }
  const UINT32 controlStatus = ReadTpm(kTpmControlStatus);
  if (controlStatus & kTpmControlStatusError) return;
  if (controlStatus & kTpmControlStatusIdle) {
    WriteTpm(kTpmControlRequest, kTpmControlRequestCommandReady);
    // The buffer takes a command only once the TPM has left idle.
    if (!WaitTpm(&ReadTpm, kTpmControlStatus, kTpmCommandReadyWaitUs,
                 [](UINT32 v) { return (v & kTpmControlStatusIdle) == 0; })) {
      return;
    }
  }
  // The data must be in the buffer before the start bit is written, as the start makes the TPM
  // process it.
  WriteTpm(kTpmDataBuffer, value);
  WriteTpm(kTpmControlStart, kTpmControlStartCommand);
  if (!WaitTpm(&ReadTpm, kTpmControlStart, kTpmStartWaitUs,
               [](UINT32 v) { return (v & kTpmControlStartBusy) == 0; })) {
    return;
  }
  // Only an S3 resume sends the TPM back to idle; on other boots it is left as the command left
  // it.
  if (bootMode == BOOT_ON_S3_RESUME) WriteTpm(kTpmControlRequest, kTpmControlRequestGoIdle);
}

// Builds the done word. A region base of 0x7B000000 gives 0x7B0 MB; with status 1 and no forced
// status the word is 0x7B0 | 0x10000000 | 0x01000000 = 0x110007B0.
UINT32 DoneWord(UINT8 status, UINT32 flags) {
  const UINT64 region =
      PciRead32(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction, kHostBridgeMgmtRegionLow) |
      LShiftU64(PciRead32(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction,
                          kHostBridgeMgmtRegionHigh),
                32);
  const UINT32 word =
      static_cast<UINT32>(RShiftU64(region, kRegionBaseMbShift)) & kDoneWordRegionMask;
  // The forced status is stored plus one, so that 0 can mean "not forced": a stored 1 forces
  // status 0, a stored 3 forces status 2.
  const UINT32 forced = (flags & kMgmtFlagDoneStatusMask) >> kMgmtFlagDoneStatusShift;
  const UINT32 field = forced != 0 ? forced - 1 : (status & kDoneStatusMask);
  return word | kDoneWordMarker | (field << kDoneWordStatusShift);
}

}  // namespace

// The reset type is the low byte of the result dword. *action is written on success alone.
EFI_STATUS MgmtSendMemoryInitDoneCommand(UINT32 doneWord, UINT8* action) {
  if (action == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 result = 0;
  const EFI_STATUS status = RunCommand(kCommandDoneWord, doneWord, kCommandBufferBytes,
                                       kReplyBytesForByteResult, &result);
  if (status == EFI_SUCCESS) *action = static_cast<UINT8>(result);
  return status;
}

// *needed is only ever set to 1, never cleared, so the caller must initialise it.
EFI_STATUS MgmtQueryResetNeeded(UINT8* needed) {
  if (needed == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 result = 0;
  const EFI_STATUS status =
      RunCommand(kCommandResetQuery, 0, kCommandBufferBytes, kReplyBytesForByteResult, &result);
  if (status == EFI_SUCCESS && (result & kReplyResetNeeded)) *needed = 1;
  return status;
}

// Only the command dword is sent; the 0 argument just fills the buffer.
EFI_STATUS MgmtGetLaneTableVersion(UINT16* version) {
  if (version == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 result = 0;
  const EFI_STATUS status =
      RunCommand(kCommandLaneTableVersion, 0, kCommandOnlyBytes, kReplyBytesForWordResult, &result);
  if (status == EFI_SUCCESS) *version = static_cast<UINT16>(result);
  return status;
}

// An unknown type is refused before any register changes. The order matters: set up what the reset
// will affect, announce it, then write the port.
EFI_STATUS ResetViaCf9(UINT8 type) {
  if (type != kMgmtResetWarm && type != kMgmtResetCold && type != kMgmtResetGlobal) {
    return EFI_INVALID_PARAMETER;
  }
  VOID* found = nullptr;
  const WatchdogPpi* watchdog = EFI_ERROR(PeiLocatePpi(&kWatchdogPpiGuid, 0, nullptr, &found))
                                    ? nullptr
                                    : static_cast<const WatchdogPpi*>(found);
  // Global reset is switched off first, so that a warm or cold request does not turn into a global
  // one if the bit was left set.
  PciAndThenOr32(0, kPmDevice, kPmFunction, kPmResetControlReg,
                 ~(kPmResetControlBit18 | kPmGlobalResetEnable), 0);
  UINT8 v = IoRead8(kResetControlPort) & kResetControlKeptBits;
  UINT32 listenerType = kChipsetResetWarm;
  if (type == kMgmtResetWarm) {
    v |= kResetControlWarmReset;
  } else if (type == kMgmtResetCold) {
    // Done for a cold reset alone, and before the announcement below, which then tells the same
    // watchdog that the reset is expected.
    if (watchdog != nullptr) watchdog->Start(kWatchdogResetTimeOut);
    v |= kResetControlColdReset;
    listenerType = kChipsetResetCold;
  } else {
    // The port value is the same as for a cold reset; this enable bit is what makes it global.
    PciAndThenOr32(0, kPmDevice, kPmFunction, kPmResetControlReg, 0xFFFFFFFF, kPmGlobalResetEnable);
    v |= kResetControlColdReset;
    listenerType = kChipsetResetGlobal;
  }
  // Must precede the port write, after which no further code may get to run.
  AnnounceReset(watchdog, listenerType);
  IoWrite8(kResetControlPort, v);
  return EFI_SUCCESS;
}

// Sets *flag to 1 when the mode, a missing answer or stale saved data calls for it, and otherwise
// leaves it alone, so the caller must initialise it.
EFI_STATUS MgmtCheckResetRequest(UINT8* flag) {
  if (flag == nullptr) return EFI_INVALID_PARAMETER;
  if (MgmtGetDeviceState() == kMgmtDeviceModeF) {
    *flag = 1;
    return EFI_SUCCESS;
  }
  UINT32 r = PciRead32(kMgmtBus, kMgmtDevice, kMgmtHostFunction, kMgmtPciResetRequest);
  // All ones means the PCI function does not respond; that counts as no request.
  if (r == 0xFFFFFFFF) return EFI_SUCCESS;
  UINT32 flags = 0;
  // A failed read does not end the check. Its status becomes the return value unless the warm
  // reset below replaces it.
  EFI_STATUS status = MgmtReadFlags(&flags);
  if ((r & kMgmtResetRequestAnswerPosted) == 0) {
    for (UINT32 poll = 0; poll < kMgmtResetAnswerPolls; ++poll) {
      // The flags are not read again in the loop, so this either skips the waiting altogether or
      // never applies.
      if (flags & kMgmtFlagNoResetRequestWait) break;
      MicroSecondDelay(kResetAnswerPollUs);
      r = PciRead32(kMgmtBus, kMgmtDevice, kMgmtHostFunction, kMgmtPciResetRequest);
      if (r & kMgmtResetRequestAnswerPosted) break;
    }
    // An answer that arrives with the last poll still counts.
    if ((r & kMgmtResetRequestAnswerPosted) == 0) {
      *flag = 1;
      return status;
    }
  }
  // An immediate reset takes precedence over the stale-data bit, which is then not reported
  // through *flag.
  if (r & kMgmtResetRequestImmediateReset) {
    PciWrite8(0, kPmDevice, kPmFunction, kPmWarmResetTraceByte, 0);
    status = ResetViaCf9(kMgmtResetWarm);
  } else if (r & kMgmtResetRequestSavedDataStale) {
    *flag = 1;
  }
  return status;
}

// Reports the end of memory initialisation. Apart from a missing policy PPI it returns success,
// even when the message fails; that failure shows only in the progress code.
EFI_STATUS MgmtReportMemoryInitDone(UINT8 status, UINT32 value) {
  PostProgressCode(kProgressDoneReport);
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiGetBootMode(&bootMode);
  VOID* policy = nullptr;
  // Only the presence of the policy matters here; its contents are not read.
  const EFI_STATUS located = PeiLocatePpi(&kPolicyPpiGuid, 0, nullptr, &policy);
  if (EFI_ERROR(located)) {
    PostProgressCode(kProgressDoneReportNoPolicy);
    return located;
  }
  const UINT32 s = MgmtReadStatus(kMgmtHostFunction);
  UINT32 flags = 0;
  // When the flags cannot be read, no message is wanted or the mode is restricted, nothing is sent
  // and the message-sent PPI is not installed.
  if (EFI_ERROR(MgmtReadFlags(&flags)) || (flags & kMgmtFlagSendDoneMessage) == 0 ||
      kMgmtStatusMode.Get(s) == kMgmtModeRestricted) {
    PostProgressCode(kProgressDoneReportSent);
    return EFI_SUCCESS;
  }
  // The conditions run left to right, so the TPM register is read only when the controller is not
  // in mode F and shows no error.
  if (MgmtGetDeviceState() != kMgmtDeviceModeF && kMgmtStatusErrorCode.Get(s) == 0 &&
      kTpmPlatformHandOver.Get(MmioRead32(kTpmPlatformControl)) == 0x7 &&
      status != kDoneStatusNoMemory) {
    HandValueToTpm(value, bootMode);
  }
  // Keeps this 0 when the exchange fails, because the command writes it only on success.
  UINT8 action = 0;
  const EFI_STATUS sent = MgmtSendMemoryInitDoneCommand(DoneWord(status, flags), &action);
  if (action == kMgmtResetWarm || action == kMgmtResetCold || action == kMgmtResetGlobal) {
    ResetViaCf9(action);
  }
  // Installed whether or not the send succeeded, and reached after a reset request if ResetViaCf9
  // returns.
  PeiInstallPpi(&kInitDoneMessageSentDescriptor);
  PostProgressCode(EFI_ERROR(sent) ? kProgressDoneReportFailed : kProgressDoneReportSent);
  return EFI_SUCCESS;
}

// Reads the register through the PCI index and data port pair. Interrupts are off because a
// handler using the same ports could change the index between the two accesses. The old index is
// put back for code that was in the middle of its own access, and interrupts are enabled again
// only if they were on.
UINT32 MgmtReadExtendedStatus() {
  const BOOLEAN interruptsWereOn = GetInterruptState();
  DisableInterrupts();
  const UINT32 address = IoRead32(kPciConfigIndexPort);
  IoWrite32(kPciConfigIndexPort, kMgmtExtStatusConfigAddress);
  const UINT32 value = IoRead32(kPciConfigDataPort);
  IoWrite32(kPciConfigIndexPort, address);
  if (interruptsWereOn) EnableInterrupts();
  return value;
}
