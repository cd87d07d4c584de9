// Messages over the hub's sideband through the bridge 0:31.1: reads and writes of
// registers of the hub's internal endpoints (each named by its private port), among
// them the configuration space of functions the bridge does not show on PCI.
#pragma once

#include "pi/uefi_base.h"

// What the caller fills: target address (bits 0-15 register offset, bits 16-47 the
// extended address), function id (device << 3 | function for configuration cycles),
// the data word (sent by write opcodes, filled by read opcodes), where the response
// status goes, and the opcode (0, 4, 6 read; 1, 5, 7, 19 write).
struct SidebandMessage {
  UINT64 Address;
  UINT8 FunctionId;
  UINT32* Data;
  UINT8* Response;
  UINT32 Opcode;
};

// Each of the two waits on the engine's busy bit gives up after this many reads.
constexpr UINT32 kSidebandBusyMaxReads = 0x0FFFFFFF;
// The response status the caller sees while the message has not completed.
constexpr UINT8 kSidebandResponsePending = 4;

EFI_STATUS SendSidebandMessage(const SidebandMessage* message, UINT8 port);
// The same with the busy waits bounded by `maxReads` each.
EFI_STATUS SendSidebandMessageBounded(const SidebandMessage* message, UINT8 port,
                                      UINT32 maxReads);
