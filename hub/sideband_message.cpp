/*
 * Sends one message at a time to a hub endpoint through the sideband bridge's memory-mapped
 * configuration registers. Arguments are checked before any hardware access, then the bridge is
 * made visible, the message is run, and a bridge that was hidden is hidden again whatever the
 * outcome. All messages share one register set, so an exchange must finish before another starts.
 */
#include "hub/sideband_message.h"

#include "chipset/private_reg.h"
#include "chipset/sideband_bridge_regs.h"
#include "hub/hub_fabric_regs.h"
#include "platform/platform.h"

namespace {

// Sets the data direction: these opcodes fill the caller's word, the other known ones send it.
bool IsReadOpcode(UINT32 opcode) {
  return opcode == kSidebandOpMemRead || opcode == kSidebandOpConfigRead ||
         opcode == kSidebandOpRead6;
}

bool IsKnownOpcode(UINT32 opcode) {
  return IsReadOpcode(opcode) || opcode == kSidebandOpMemWrite ||
         opcode == kSidebandOpConfigWrite || opcode == kSidebandOpWrite7 ||
         opcode == kSidebandOpWrite19;
}

// Polls the busy bit until it clears; *last is the last value read.
bool WaitSidebandIdle(UINT32 statusAddress, UINT32 maxReads, UINT16* last) {
  // The limit counts register reads, not time; with a limit of 0 the wait fails without reading
  // anything.
  for (UINT32 reads = 0; reads < maxReads; ++reads) {
    *last = MmioRead16(statusAddress);
    if ((*last & kSidebandBusy) == 0) return true;
  }
  return false;
}

EFI_STATUS RunSidebandMessage(UINT32 configBase, const SidebandMessage* message, UINT8 port,
                              UINT32 maxReads) {
  const UINT32 status = configBase + kSidebandStatusReg;
  UINT16 value = 0;
  // A timeout here leaves the caller's response byte untouched, whereas one in the second wait
  // leaves it at kSidebandResponsePending.
  if (!WaitSidebandIdle(status, maxReads, &value)) return EFI_DEVICE_ERROR;
  *message->Response = kSidebandResponsePending;
  const bool read = IsReadOpcode(message->Opcode);
  MmioWrite32(configBase + kSidebandAddressReg,
              kSidebandAddressPort.Put(0, port) |
                  kSidebandAddressOffset.Put(0, static_cast<UINT32>(message->Address)));
  // Address 0x1234500FC puts 0x00FC in the offset field above and 0x12345 here.
  MmioWrite32(configBase + kSidebandExtendedAddressReg,
              static_cast<UINT32>(RShiftU64(message->Address, 16)));
  // The kept bits come from the status read that ended the idle wait, so they cannot carry a set
  // busy bit.
  const UINT16 command = static_cast<UINT16>(kSidebandOpcode.Put(0, message->Opcode) |
                                             (value & kSidebandStatusKeptBits));
  MmioWrite16(status, command);
  MmioWrite16(configBase + kSidebandRouteReg, kSidebandRouteAllBytes | message->FunctionId);
  MmioWrite32(configBase + kSidebandDataReg, read ? 0 : *message->Data);
  // Setting busy starts the transfer, so address, opcode, route and data must all be loaded first.
  MmioWrite16(status, command | kSidebandBusy);
  if (!WaitSidebandIdle(status, maxReads, &value)) return EFI_DEVICE_ERROR;
  const UINT8 response = static_cast<UINT8>(kSidebandResponse.Get(value));
  *message->Response = response;
  if (response != 0) return EFI_DEVICE_ERROR;
  // The caller's data word changes only after a read that completed with response 0.
  if (read) *message->Data = MmioRead32(configBase + kSidebandDataReg);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS SendSidebandMessage(const SidebandMessage* message, UINT8 port) {
  return SendSidebandMessageBounded(message, port, kSidebandBusyMaxReads);
}

EFI_STATUS SendSidebandMessageBounded(const SidebandMessage* message, UINT8 port,
                                      UINT32 maxReads) {
  if (message == nullptr || message->Data == nullptr || message->Response == nullptr ||
      !IsKnownOpcode(message->Opcode)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 configBase = PciConfigAddress(0, kSidebandBridgeDevice, kSidebandBridgeFunction, 0);
  UINT8 wasVisible = 0;
  EnsureSidebandBridgeVisible(configBase, &wasVisible);
  const EFI_STATUS result = RunSidebandMessage(configBase, message, port, maxReads);
  // Runs after failures and timeouts too, restoring the visibility found on entry.
  if (!wasVisible) MmioWrite8(configBase + kSidebandBridgeHideReg, kSidebandBridgeHide);
  return result;
}
