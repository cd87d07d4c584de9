/*
 * Sends a command to the processor and brings back its answer, with the register differences of
 * the three forms confined to three small switches. A transfer waits for the mailbox to be idle,
 * starts the command, waits again and then reads the registers twice before accepting them.
 * Nothing here locks the mailbox between these steps, so two transfers must not overlap.
 */
#include "cpu/processor_mailbox.h"

#include "chipset/time_base.h"
#include "hostbridge/host_bridge_regs.h"
#include "platform/platform.h"

namespace {

struct MailboxWords {
  UINT32 Command;
  UINT32 Data;
};

BOOLEAN IsMailboxBusy(UINT8 form) {
  switch (form) {
    case kMailboxFormMcWindow:
      return (MmioRead32(ReadMcWindowBase() + kMcMailboxCommandReg) & kMailboxRunBit) != 0;
    case kMailboxFormMsrSingle:
      return (ReadMsr(kMsrMailboxSingle) & kMailboxSingleBusyBit) != 0;
    case kMailboxFormMsrPair:
      return (ReadMsr(kMsrMailboxPairCommand) & kMailboxRunBit) != 0;
    default:
      return kFalse;
  }
}

// FALSE for a form that has no registers.
BOOLEAN StartMailboxCommand(UINT8 form, UINT32 command, UINT32 data) {
  switch (form) {
    case kMailboxFormMcWindow: {
      const UINT32 window = ReadMcWindowBase();
      // Data goes first, here and in the MSR pair: the command write carries the run bit, and the
      // mailbox may take the data from then on.
      MmioWrite32(window + kMcMailboxDataReg, data);
      MmioWrite32(window + kMcMailboxCommandReg, command | kMailboxRunBit);
      return kTrue;
    }
    case kMailboxFormMsrSingle:
      WriteMsr(kMsrMailboxSingle, (static_cast<UINT64>(data) << 32) | (command | kMailboxRunBit));
      return kTrue;
    case kMailboxFormMsrPair:
      WriteMsr(kMsrMailboxPairData, data);
      WriteMsr(kMsrMailboxPairCommand, command | kMailboxRunBit);
      return kTrue;
    default:
      return kFalse;
  }
}

MailboxWords ReadMailboxWords(UINT8 form) {
  switch (form) {
    case kMailboxFormMcWindow: {
      const UINT32 window = ReadMcWindowBase();
      const UINT32 command = MmioRead32(window + kMcMailboxCommandReg);
      return {command, MmioRead32(window + kMcMailboxDataReg)};
    }
    case kMailboxFormMsrSingle: {
      const UINT64 value = ReadMsr(kMsrMailboxSingle);
      return {static_cast<UINT32>(value), static_cast<UINT32>(value >> 32)};
    }
    // This is form 3. An unknown form does not get here, because StartMailboxCommand has refused
    // it before any read-back.
    default: {
      const UINT32 command = static_cast<UINT32>(ReadMsr(kMsrMailboxPairCommand));
      return {command, static_cast<UINT32>(ReadMsr(kMsrMailboxPairData))};
    }
  }
}

// After a command: let the mailbox finish, then read its registers twice, a settle
// time apart. A command still running after the wait has no answer yet (its command
// register holds the command, not a completion code): EFI_TIMEOUT. A mailbox whose
// command and data registers both still change has not produced a usable answer.
EFI_STATUS SettleAndReadBack(UINT8 form, MailboxWords* first) {
  if (EFI_ERROR(ProcessorMailboxWaitReady(form))) return EFI_TIMEOUT;
  *first = ReadMailboxWords(form);
  MicroSecondDelay(kMailboxSettleUs);
  const MailboxWords second = ReadMailboxWords(form);
  // One register may still move: readings of {0, 5} and then {0, 6} pass, and the caller gets the
  // first pair, so data 5. Only a change in both is refused.
  if (first->Command != second.Command && first->Data != second.Data) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ProcessorMailboxWaitReady(UINT8 form) {
  for (UINT32 poll = 0; poll < kMailboxReadyPolls; ++poll) {
    // The delay precedes the poll, so even an idle mailbox costs 1 us, and a stuck one at least
    // 1000 us before the time-out.
    MicroSecondDelay(1);
    if (!IsMailboxBusy(form)) return EFI_SUCCESS;
  }
  return EFI_TIMEOUT;
}

// EFI_TIMEOUT does not tell whether the command was sent: the wait before it and the wait after it
// both return that status. A non-zero completion code is not turned into an error either; a caller
// learns of it only through `completion`.
EFI_STATUS ProcessorMailboxWrite(UINT8 form, UINT32 command, UINT32 data, UINT32* completion) {
  const EFI_STATUS status = ProcessorMailboxWaitReady(form);
  if (EFI_ERROR(status)) return status;
  if (!StartMailboxCommand(form, command, data)) return EFI_UNSUPPORTED;
  MailboxWords first;
  const EFI_STATUS answer = SettleAndReadBack(form, &first);
  if (EFI_ERROR(answer)) return answer;
  if (completion != nullptr) *completion = first.Command & kMailboxCompletionMask;
  return status;
}

EFI_STATUS ProcessorMailboxRead(UINT32 command, UINT32* data, UINT32* completion) {
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = ProcessorMailboxWaitReady(kMailboxFormMcWindow);
  if (EFI_ERROR(status)) return status;
  // Only the command register is written, so the data register keeps its old content as the
  // command starts.
  MmioWrite32(ReadMcWindowBase() + kMcMailboxCommandReg, command | kMailboxRunBit);
  MailboxWords first;
  const EFI_STATUS answer = SettleAndReadBack(kMailboxFormMcWindow, &first);
  if (EFI_ERROR(answer)) return answer;
  *data = first.Data;
  // Not masked as in ProcessorMailboxWrite: a caller that wants the code alone applies
  // kMailboxCompletionMask.
  if (completion != nullptr) *completion = first.Command;
  return status;
}
