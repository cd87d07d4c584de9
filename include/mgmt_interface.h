// The management-controller message PPI that the module installs for itself and for
// later modules, and the HOB that records the TPM hand-over of the
// memory-initialization-done report (whose signal PPI is in pi/ppi_guids.h).
#pragma once

#include "pi/ppi_guids.h"  // kInitDoneMessageSentPpiGuid
#include "pi/uefi_base.h"

inline constexpr EFI_GUID kManagementMessagePpiGuid = {
    0xD14319E2, 0x407A, 0x9580, {0x8D, 0xE5, 0x51, 0xA8, 0xFF, 0xC6, 0xD7, 0xD7}};
inline constexpr EFI_GUID kTpmHandshakeHobGuid = {
    0x1E94F097, 0x5ACD, 0x4089, {0xB2, 0xE3, 0xB9, 0xA5, 0xC8, 0x79, 0xA7, 0x0C}};

// Messages of the module's own commands go on function 0 from host address 0 to
// controller address 7; the reply keeps a status in bits 24-31 of its first dword
// (non-zero: the controller refused).
constexpr UINT32 kMgmtOwnCommandFunction = 0;
constexpr UINT8 kMgmtOwnHostAddress = 0;
constexpr UINT8 kMgmtOwnControllerAddress = 7;
constexpr UINT32 kMgmtReplyStatusMask = 0xFF000000;

// Lengths in bytes; buffers are arrays of dwords. *length / *receiveLength give the
// capacity on entry and the received length on return. The members take no
// interface pointer.
struct ManagementMessagePpi {
  EFI_STATUS(EFIAPI* SendAndReceive)
  (UINT32 function, UINT32* buffer, UINT32 sendLength, UINT32* receiveLength, UINT8 hostAddress,
   UINT8 controllerAddress);
  EFI_STATUS(EFIAPI* Receive)(UINT32 function, UINT32 blocking, UINT32* buffer, UINT32* length);
  EFI_STATUS(EFIAPI* Send)
  (UINT32 function, const UINT32* message, UINT32 length, UINT8 hostAddress,
   UINT8 controllerAddress);
  EFI_STATUS(EFIAPI* Initialize)(UINT32 function);
  EFI_STATUS(EFIAPI* GetStatus)(UINT32* status);
  EFI_STATUS(EFIAPI* GetMode)(UINT32* mode);
};
static_assert(sizeof(ManagementMessagePpi) == 24);

#pragma pack(push, 1)
struct TpmHandshakeHob {
  UINT16 HobType;  // 4: GUID extension
  UINT16 HobLength;
  UINT32 Reserved;
  EFI_GUID Name;
  UINT32 Value;  // what was handed to the TPM's data buffer
  UINT32 Zero;
  UINT32 LocalityState;  // as first read, when the hand-over got that far
  UINT32 Reserved36;
};
#pragma pack(pop)
static_assert(sizeof(TpmHandshakeHob) == 40);
static_assert(offsetof(TpmHandshakeHob, Name) == 8);
static_assert(offsetof(TpmHandshakeHob, Value) == 24);
static_assert(offsetof(TpmHandshakeHob, Zero) == 28);
static_assert(offsetof(TpmHandshakeHob, LocalityState) == 32);
