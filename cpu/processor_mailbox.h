// The processor mailbox, reached in three forms: through the MC window (form 1),
// through the single 64-bit MSR 0x150 (form 2) and through the MSR pair 0x607/0x608
// (form 3). A command is started by writing it with the run bit set; the mailbox
// holds the bit (form 2: bit 63) while it works and then leaves its completion code
// in the command's low byte and any reply in the data register.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT8 kMailboxFormMcWindow = 1;
constexpr UINT8 kMailboxFormMsrSingle = 2;
constexpr UINT8 kMailboxFormMsrPair = 3;

constexpr UINT32 kMsrMailboxSingle = 0x150;  // low dword command, high dword data
constexpr UINT32 kMsrMailboxPairCommand = 0x607;
constexpr UINT32 kMsrMailboxPairData = 0x608;
constexpr UINT32 kMailboxRunBit = 1u << 31;  // start, and busy while set
constexpr UINT64 kMailboxSingleBusyBit = 1ull << 63;
constexpr UINT32 kMailboxCompletionMask = 0xFF;

constexpr UINT32 kMailboxReadyPolls = 1000;  // 1 us apart
constexpr UINT32 kMailboxSettleUs = 10;      // between the two read-backs

// 0 at the first poll that finds the mailbox idle; EFI_TIMEOUT after 1000 polls.
// A form other than 1-3 has nothing to poll and counts as idle.
EFI_STATUS ProcessorMailboxWaitReady(UINT8 form);
// Sends `command` with `data`. *completion (optional) receives the low byte of the
// command register after the command. EFI_TIMEOUT when the mailbox stays busy
// before the command, EFI_UNSUPPORTED for an unknown form, EFI_INVALID_PARAMETER
// when neither the command nor the data register holds still after it.
EFI_STATUS ProcessorMailboxWrite(UINT8 form, UINT32 command, UINT32 data, UINT32* completion);
// Form 1 only: sends `command` and returns the reply in *data and the whole command
// register in *completion (optional). On a failure neither output is written, and
// nothing is sent when the mailbox is busy beforehand.
EFI_STATUS ProcessorMailboxRead(UINT32 command, UINT32* data, UINT32* completion);
