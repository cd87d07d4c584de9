// Base types of the UEFI PI interfaces the module speaks, for the IA32 binding
// (UINTN and pointers are 32 bits; EFIAPI is the C calling convention).
#pragma once

#include <cstddef>
#include <cstdint>

// These are the shared vocabulary of the PI headers: fixed-width types, status codes, GUIDs, and
// the numeric values for boot modes, memory, resets and status reporting. The structures and
// function types of the other headers are built from them, so changing a width here shifts layouts
// and call arguments that separately built firmware relies on. Status values are formed by one
// helper and tested by its counterpart, both resting on the same top bit.
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
// One byte wide and not bool, so conversion truncates instead of normalizing: storing a masked
// flag of 0x100 yields 0. Compare with zero first.
typedef uint8_t BOOLEAN;
typedef char16_t CHAR16;
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef void VOID;
typedef UINTN EFI_STATUS;
// Stays 64 bits wide although pointers have 32, so casting an address at or above 4 GiB to a
// pointer loses its upper half.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT32 EFI_BOOT_MODE;
typedef VOID* EFI_PEI_FILE_HANDLE;

#define EFIAPI

// A 64-bit build would widen UINTN and pointers, moving the table slots and leaving the error bit
// below the top of EFI_STATUS.
static_assert(sizeof(void*) == 4, "the module and its host build are 32-bit (IA32)");

constexpr BOOLEAN kTrue = 1;
constexpr BOOLEAN kFalse = 0;

// Status values: errors carry the top bit of UINTN.
constexpr EFI_STATUS kEfiErrorBit = 0x80000000u;
// Codes are given in decimal but usually appear in hexadecimal: EfiError(14) is 0x8000000E.
constexpr EFI_STATUS EfiError(UINTN code) { return kEfiErrorBit | code; }
// A non-zero value without the top bit is a warning and gives false here, so this test is not the
// same as comparing with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & kEfiErrorBit) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiError(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiError(5);
constexpr EFI_STATUS EFI_NOT_READY = EfiError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiError(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiError(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EfiError(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EfiError(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiError(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EfiError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiError(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EfiError(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EfiError(17);
constexpr EFI_STATUS EFI_TIMEOUT = EfiError(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EfiError(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiError(20);
constexpr EFI_STATUS EFI_ABORTED = EfiError(21);
// The numbering follows UEFI and jumps from 21 to 24; the gap must not be closed.
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiError(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiError(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiError(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EfiError(27);

// The first three fields are integers stored little-endian, the last is plain bytes: a Data1 of
// 0x9CA93627 lies in memory as 27 36 A9 9C.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
// Alignment 4 lets a GUID follow a 4-byte prefix without padding, as in EFI_STATUS_CODE_DATA.
static_assert(alignof(EFI_GUID) == 4);

// Boot modes (PI volume 1).
constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
// Modes are distinct values, not flags, so compare them for equality: 0x11 and 0x12 both contain
// 0x10.
constexpr EFI_BOOT_MODE BOOT_WITH_MINIMAL_CONFIGURATION = 0x01;
constexpr EFI_BOOT_MODE BOOT_ASSUMING_NO_CONFIGURATION_CHANGES = 0x02;
constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS = 0x03;
constexpr EFI_BOOT_MODE BOOT_WITH_DEFAULT_SETTINGS = 0x04;
constexpr EFI_BOOT_MODE BOOT_ON_S4_RESUME = 0x05;
constexpr EFI_BOOT_MODE BOOT_ON_S5_RESUME = 0x06;
constexpr EFI_BOOT_MODE BOOT_WITH_MFG_MODE_SETTINGS = 0x07;
constexpr EFI_BOOT_MODE BOOT_ON_S2_RESUME = 0x10;
constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;
constexpr EFI_BOOT_MODE BOOT_ON_FLASH_UPDATE = 0x12;
constexpr EFI_BOOT_MODE BOOT_IN_RECOVERY_MODE = 0x20;

// Memory types used in memory-allocation HOBs.
typedef UINT32 EFI_MEMORY_TYPE;
constexpr EFI_MEMORY_TYPE EfiReservedMemoryType = 0;
constexpr EFI_MEMORY_TYPE EfiBootServicesData = 4;
constexpr EFI_MEMORY_TYPE EfiACPIMemoryNVS = 10;
constexpr EFI_MEMORY_TYPE EfiMemoryMappedIO = 11;

// Reset types of ResetSystem2.
typedef UINT32 EFI_RESET_TYPE;
constexpr EFI_RESET_TYPE EfiResetCold = 0;
constexpr EFI_RESET_TYPE EfiResetWarm = 1;
constexpr EFI_RESET_TYPE EfiResetShutdown = 2;
// The actual reset is chosen by a GUID in the reset data, so DataSize and ResetData matter for
// this type.
constexpr EFI_RESET_TYPE EfiResetPlatformSpecific = 3;

// Status-code reporting.
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;
constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
// Severity is combined with a code type, as in 0x80000000 | 0x2 = 0x80000002 for a major error.
// Unrecovered also contains the major bit, so compare the whole severity rather than testing one
// bit.
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;

// HeaderSize is the size of this structure, 20, while Size counts just the data that follows it.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
