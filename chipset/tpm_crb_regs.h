// The platform TPM's command-response-buffer registers of locality 0, and the
// chipset dword beside them that tells whether the platform hands values to the TPM.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT32 kTpmCrbLocality0 = 0xFED40000;
constexpr UINT32 kTpmLocalityState = 0x00;
constexpr UINT32 kTpmLocalityAssigned = 1u << 1;
constexpr RegField kTpmActiveLocality{2, 3};
constexpr UINT32 kTpmLocalityStateValid = 1u << 7;
constexpr UINT32 kTpmLocalityControl = 0x08;
constexpr UINT32 kTpmLocalityRequestAccess = 1;
constexpr UINT32 kTpmControlRequest = 0x40;
constexpr UINT32 kTpmControlRequestCommandReady = 1;
constexpr UINT32 kTpmControlRequestGoIdle = 2;
constexpr UINT32 kTpmControlStatus = 0x44;
constexpr UINT32 kTpmControlStatusError = 1u << 0;
constexpr UINT32 kTpmControlStatusIdle = 1u << 1;
constexpr UINT32 kTpmControlStart = 0x4C;
constexpr UINT32 kTpmControlStartCommand = 3;
constexpr UINT32 kTpmControlStartBusy = 1u << 0;
constexpr UINT32 kTpmDataBuffer = 0x80;

// The same first byte read as the access register of a TPM in its older interface form:
// bit 7 valid, bit 0 clear when a secure environment was established; 0xFF: no TPM.
constexpr UINT32 kTpmAccess = kTpmCrbLocality0 + kTpmLocalityState;
constexpr UINT8 kTpmAccessAbsent = 0xFF;
constexpr UINT8 kTpmAccessValid = 1u << 7;
constexpr UINT8 kTpmAccessNotEstablished = 1u << 0;

constexpr UINT32 kTpmPlatformControl = 0xFED30800;
constexpr RegField kTpmPlatformHandOver{16, 3};  // all three set: hand the value over
