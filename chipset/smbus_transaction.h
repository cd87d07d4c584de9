// One SMBus host transaction on the hub's controller, by PI operation, with the
// controller's idle check, its bounded waits and the bus-error retries.
#pragma once

#include "pi/smbus2_ppi.h"
#include "pi/uefi_base.h"

// Polls of 10 microseconds: one second for a transaction, one millisecond for each
// further byte of an I2C read.
constexpr UINT32 kSmbusPollMicroseconds = 10;
constexpr UINT32 kSmbusTransactionPolls = 100000;
constexpr UINT32 kSmbusBytePolls = 100;
constexpr UINT32 kSmbusAttempts = 3;  // a bus error is tried again, three attempts in all
constexpr UINTN kSmbusI2cReadMaxBytes = 256;

EFI_STATUS SmbusCheckIdle();
// `address` is the 7-bit slave address (higher bits are ignored).
EFI_STATUS SmbusRunTransaction(UINT8 command, UINT32 operation, UINT32 address, BOOLEAN pec,
                               UINTN* length, VOID* buffer);
