// The host side of the management controller's message windows: messages split into
// packets over the two circular dword buffers of a function's window, the ready and
// reset handshakes, the filter of function 0, HPET deadlines and retries. Published
// as ManagementMessagePpi (kManagementMessagePpiTable).
#pragma once

#include "mgmt_interface.h"
#include "pi/uefi_base.h"

extern const ManagementMessagePpi kManagementMessagePpiTable;

// With Flags bit 0 clear the packet waits are not held to their 5 s; they still end
// after this much, so that a silent controller cannot stop the boot.
constexpr UINT32 kMgmtUnflaggedPacketWaitUs = 15'000'000;

// PPI slots.
EFI_STATUS EFIAPI MgmtMsgSendAndReceive(UINT32 function, UINT32* buffer, UINT32 sendLength,
                                        UINT32* receiveLength, UINT8 hostAddress,
                                        UINT8 controllerAddress);
EFI_STATUS EFIAPI MgmtMsgReceive(UINT32 function, UINT32 blocking, UINT32* buffer, UINT32* length);
EFI_STATUS EFIAPI MgmtMsgSend(UINT32 function, const UINT32* message, UINT32 length,
                              UINT8 hostAddress, UINT8 controllerAddress);
EFI_STATUS EFIAPI MgmtMsgInitialize(UINT32 function);
EFI_STATUS EFIAPI MgmtMsgGetStatus(UINT32* status);
EFI_STATUS EFIAPI MgmtMsgGetMode(UINT32* mode);

// Internal operations.
BOOLEAN MgmtMsgNeedsInit(UINT32 function);
EFI_STATUS MgmtMsgWaitControllerReady(UINT32 function);
EFI_STATUS MgmtMsgResetInterface(UINT32 function);
// One packet into buffer (exactly the packet's bytes, never more than *length).
EFI_STATUS MgmtMsgReadPacket(UINT32 function, UINT32 blocking, UINT32* header, UINT8* buffer,
                             UINT32* length);
EFI_STATUS MgmtMsgReadMessage(UINT32 function, UINT32 blocking, UINT32* buffer, UINT32* length);
EFI_STATUS MgmtMsgWritePacket(UINT32 function, const UINT32* header, const UINT8* payload);
EFI_STATUS MgmtMsgWriteMessage(UINT32 function, const UINT32* message, UINT32 length,
                               UINT8 hostAddress, UINT8 controllerAddress);
EFI_STATUS MgmtMsgGetFilterPolicy(UINT32* policy);
BOOLEAN MgmtMsgIsAllowed(UINT32 function, UINT8 hostAddress, UINT8 controllerAddress,
                         const UINT32* message);
