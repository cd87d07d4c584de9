/*
 * Carries one SMBus operation from the caller's buffer through the controller's registers and
 * back. SmbusRunTransaction checks that the controller is idle, then RunAttempts has SetUp choose
 * the protocol and check the length, loads the remaining registers, starts the controller and
 * polls host status. Collect moves any result into the buffer. The length is shared along this
 * path: SetUp may reduce it, and Collect may replace it with the count the device returned.
 */
#include "chipset/smbus_transaction.h"

#include "chipset/smbus_regs.h"
#include "chipset/time_base.h"
#include "platform/platform.h"

namespace {

// The controller's I/O base as 0:31.4 holds it at this moment.
UINT16 IoBase() {
  return static_cast<UINT16>(PciRead32(0, kSmbusDevice, kSmbusFunction, kSmbusIoBarReg) &
                             kSmbusIoBarBaseMask);
}
UINT8 Read(UINT16 reg) {
  return IoRead8(static_cast<UINT16>(IoBase() + reg));
}
void Write(UINT16 reg, UINT8 value) {
  IoWrite8(static_cast<UINT16>(IoBase() + reg), value);
}

bool IsWriteOperation(UINT32 op) {
  return op == EfiSmbusQuickWrite || op == EfiSmbusSendByte || op == EfiSmbusWriteByte ||
         op == EfiSmbusWriteWord || op == EfiSmbusWriteBlock;
}

bool UsesBlockBuffer(UINT32 op) {
  return op == EfiSmbusReadBlock || op == EfiSmbusWriteBlock || op == EfiSmbusBWBRProcessCall;
}

// A byte read of two or more bytes runs as an I2C read. SetUp leaves such a length unchanged, so
// RunAttempts and Collect reach the same answer from it.
bool IsI2cRead(UINT32 op, const UINTN* length) {
  return op == EfiSmbusReadByte && *length >= 2;
}

// The data registers and length rules of one operation before the start; the
// protocol to run. An error ends the transaction with that status.
EFI_STATUS SetUp(UINT32 op, BOOLEAN pec, UINTN* length, const UINT8* buffer, UINT8* protocol) {
  switch (op) {
    case EfiSmbusQuickRead:
    case EfiSmbusQuickWrite:
      if (pec) return EFI_UNSUPPORTED;
      *protocol = kSmbusProtocolQuick;
      return EFI_SUCCESS;
    case EfiSmbusReceiveByte:
    case EfiSmbusSendByte:
      if (*length < 1) return EFI_BUFFER_TOO_SMALL;
      *length = 1;
      *protocol = kSmbusProtocolByte;
      return EFI_SUCCESS;
    // The length selects the protocol: 1 is a byte-data read, 2 to 256 an I2C read, while 0 and
    // 257 are refused. PEC is refused only for the I2C form.
    case EfiSmbusReadByte:
      if (*length == 0) return EFI_BUFFER_TOO_SMALL;
      if (*length == 1) {
        *protocol = kSmbusProtocolByteData;
        return EFI_SUCCESS;
      }
      if (*length > kSmbusI2cReadMaxBytes) return EFI_INVALID_PARAMETER;
      if (pec) return EFI_UNSUPPORTED;
      *protocol = kSmbusProtocolI2cRead;
      return EFI_SUCCESS;
    case EfiSmbusWriteByte:
      *length = 1;
      Write(kSmbusHostData0, buffer[0]);
      *protocol = kSmbusProtocolByteData;
      return EFI_SUCCESS;
    case EfiSmbusReadWord:
    case EfiSmbusWriteWord:
    case EfiSmbusProcessCall:
      if (*length < 2) return EFI_BUFFER_TOO_SMALL;
      *length = 2;
      if (op != EfiSmbusReadWord) {
        Write(kSmbusHostData1, buffer[1]);
        Write(kSmbusHostData0, buffer[0]);
      }
      *protocol = op == EfiSmbusProcessCall ? kSmbusProtocolProcessCall : kSmbusProtocolWordData;
      return EFI_SUCCESS;
    case EfiSmbusReadBlock:
    case EfiSmbusWriteBlock:
    case EfiSmbusBWBRProcessCall:
      if (*length < 1 || *length > kSmbusBlockBytes) return EFI_INVALID_PARAMETER;
      if (op != EfiSmbusReadBlock) Write(kSmbusHostData0, static_cast<UINT8>(*length));
      *protocol = op == EfiSmbusBWBRProcessCall ? kSmbusProtocolBlockProcessCall
                                                : kSmbusProtocolBlock;
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// Waits for any of `mask` in host status; the status seen, or 0 after `polls`.
UINT8 PollStatus(UINT8 mask, UINT32 polls) {
  // The whole status is returned, not just the masked bits, so the caller can tell error bits
  // apart. A match is nonzero, so 0 can only mean the polls ran out.
  for (UINT32 i = 0; i < polls; ++i) {
    const UINT8 status = Read(kSmbusHostStatus);
    if (status & mask) return status;
    MicroSecondDelay(kSmbusPollMicroseconds);
  }
  return 0;
}

EFI_STATUS ReadI2cBytes(UINTN length, UINT8* buffer) {
  // The first byte is read without a wait, because RunAttempts has already polled for it. With
  // length 3, the last-byte bit is set after buffer[1] is read and cleared after buffer[2].
  for (UINTN i = 0; i < length; ++i) {
    buffer[i] = Read(kSmbusHostBlockData);
    // The last-byte bit goes up while the next-to-last byte is handed back, so the
    // controller ends the read after the byte that follows.
    if (i == length - 2) Write(kSmbusHostControl, Read(kSmbusHostControl) | kSmbusControlLastByte);
    if (i == length - 1) {
      Write(kSmbusHostControl,
            static_cast<UINT8>(Read(kSmbusHostControl) & ~kSmbusControlLastByte));
    }
    // Clearing byte-done lets the controller go on to the next byte, so the last-byte bit has to
    // be in place before this write.
    Write(kSmbusHostStatus, kSmbusStatusByteDone);
    if (i + 1 < length && PollStatus(kSmbusStatusByteDone, kSmbusBytePolls) == 0) {
      return EFI_TIMEOUT;
    }
  }
  return EFI_SUCCESS;
}

// The result registers of a completed transaction into the caller's buffer.
EFI_STATUS Collect(UINT32 op, UINTN* length, UINT8* buffer) {
  switch (op) {
    case EfiSmbusReceiveByte:
      buffer[0] = Read(kSmbusHostData0);
      return EFI_SUCCESS;
    case EfiSmbusReadByte:
      if (*length >= 2) return ReadI2cBytes(*length, buffer);
      buffer[0] = Read(kSmbusHostData0);
      return EFI_SUCCESS;
    case EfiSmbusReadWord:
    case EfiSmbusProcessCall:
      buffer[1] = Read(kSmbusHostData1);
      buffer[0] = Read(kSmbusHostData0);
      return EFI_SUCCESS;
    case EfiSmbusReadBlock: {
      const UINTN n = Read(kSmbusHostData0);
      // The caller's room is saved before the length is overwritten, so a short buffer still
      // learns the size needed: 20 bytes returned to a room of 16 set the length to 20 and copy
      // nothing.
      const UINTN room = *length;
      *length = n;
      if (room < n) return EFI_BUFFER_TOO_SMALL;
      for (UINTN i = 0; i < n; ++i) buffer[i] = Read(kSmbusHostBlockData);
      return EFI_SUCCESS;
    }
    case EfiSmbusWriteBlock:
      Write(kSmbusHostStatus, kSmbusStatusByteDone);
      return EFI_SUCCESS;
    case EfiSmbusBWBRProcessCall: {
      const UINTN n = Read(kSmbusHostData0);
      if (n == 0) return EFI_BUFFER_TOO_SMALL;
      // Written and returned bytes share the 32 the bus carries, which bounds the
      // answer copied into the caller's buffer.
      if (*length + n > kSmbusBlockBytes) return EFI_DEVICE_ERROR;
      for (UINTN i = 0; i < n; ++i) buffer[i] = Read(kSmbusHostBlockData);
      *length = n;
      return EFI_SUCCESS;
    }
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS RunAttempts(UINT8 command, UINT32 op, UINT32 address, BOOLEAN pec, UINTN* length,
                       UINT8* buffer) {
  // Only a bus error goes round again; every other path returns. SetUp runs on each pass and
  // refills the data registers. The first two bus errors retry, the third returns
  // EFI_DEVICE_ERROR.
  for (UINT32 attempt = 0;;) {
    UINT8 protocol = 0;
    const EFI_STATUS setUp = SetUp(op, pec, length, buffer, &protocol);
    if (EFI_ERROR(setUp)) return setUp;
    Write(kSmbusAuxControl, static_cast<UINT8>((UsesBlockBuffer(op) ? kSmbusAuxControlBlockBuffer : 0) |
                                               (pec ? kSmbusAuxControlPec : 0)));
    (void)Read(kSmbusHostControl);  // rewinds the block buffer
    if (op == EfiSmbusWriteBlock || op == EfiSmbusBWBRProcessCall) {
      for (UINTN i = 0; i < *length; ++i) Write(kSmbusHostBlockData, buffer[i]);
    }
    // Bit 0 gives the direction, so address 0x50 goes out as 0xA0 for a write and 0xA1 for a read.
    const UINT8 addressByte = static_cast<UINT8>(
        ((address & kSmbusAddressMask) << 1) | (IsWriteOperation(op) ? 0 : kSmbusAddressRead));
    Write(kSmbusSlaveAddress, addressByte);
    // An I2C read takes its command from Data1. A send byte has no separate command, so its data
    // byte travels in the command register.
    if (IsI2cRead(op, length)) {
      Write(kSmbusHostData1, command);
    } else {
      Write(kSmbusHostCommand, op == EfiSmbusSendByte ? buffer[0] : command);
    }
    Write(kSmbusHostControl, protocol | kSmbusControlStart);

    const UINT8 status = PollStatus(kSmbusStatusEndMask, kSmbusTransactionPolls);
    if (status == 0) return EFI_TIMEOUT;
    // Tested before the bus error, so a device error is final and not retried. The auxiliary
    // status separates a failed check code from other device errors.
    if (status & kSmbusStatusDeviceError) {
      return (Read(kSmbusAuxStatus) & kSmbusAuxStatusCrcError) ? EFI_CRC_ERROR : EFI_DEVICE_ERROR;
    }
    if (status & kSmbusStatusBusError) {
      Write(kSmbusHostStatus, kSmbusStatusBusError);
      Write(kSmbusHostStatus, kSmbusStatusClearAll);
      Write(kSmbusAuxStatus, kSmbusAuxStatusCrcError);
      MicroSecondDelay(kSmbusPollMicroseconds);
      if (++attempt < kSmbusAttempts) continue;
      return EFI_DEVICE_ERROR;
    }
    return Collect(op, length, buffer);
  }
}

}  // namespace

EFI_STATUS SmbusCheckIdle() {
  const UINT8 status = Read(kSmbusHostStatus);
  if (status & kSmbusStatusInUse) return EFI_TIMEOUT;  // claimed by another agent: leave it
  if (status & kSmbusStatusBusy) {
    Write(kSmbusHostStatus, kSmbusStatusClearAll);
    return EFI_TIMEOUT;
  }
  // Status flags clear when written as 1, so writing back the value read clears just the flags
  // that were raised.
  Write(kSmbusHostStatus, status);
  return EFI_SUCCESS;
}

EFI_STATUS SmbusRunTransaction(UINT8 command, UINT32 operation, UINT32 address, BOOLEAN pec,
                               UINTN* length, VOID* buffer) {
  const bool quick = operation == EfiSmbusQuickRead || operation == EfiSmbusQuickWrite;
  // A quick command moves no data and may come without length or buffer; a local zero then stands
  // in for the length, so SetUp never sees a null pointer.
  if (!quick && (length == nullptr || buffer == nullptr)) return EFI_INVALID_PARAMETER;
  const EFI_STATUS idle = SmbusCheckIdle();
  if (EFI_ERROR(idle)) return idle;
  UINTN unused = 0;
  const EFI_STATUS status = RunAttempts(command, operation, address, pec ? kTrue : kFalse,
                                        length != nullptr ? length : &unused,
                                        static_cast<UINT8*>(buffer));
  // Reached after success and failure alike, and only after Collect has emptied the data registers
  // and block buffer, so the next transaction starts without old flags or modes.
  Write(kSmbusHostStatus, kSmbusStatusClearAll);
  Write(kSmbusAuxStatus, kSmbusAuxStatusCrcError);
  Write(kSmbusAuxControl, 0);
  return status;
}
