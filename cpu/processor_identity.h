// Which processor and host bridge the module runs on. The processor signature is
// CPUID(1).EAX without the stepping; four signatures are known. Together with the
// host bridge's device id it gives the host-bridge class 0-3 (4: not known). One
// table serves every stage that asks.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT32 kCpuidVersionLeaf = 1;
constexpr UINT32 kCpuSignatureMask = 0x0FFF0FF0;  // family and model, stepping cleared
constexpr UINT32 kCpuSteppingMask = 0x0000000F;

constexpr UINTN kKnownProcessorCount = 4;
constexpr UINTN kKnownHostBridgeCount = 25;
constexpr UINT8 kHostBridgeClassUnknown = 4;

struct HostBridgeClassRow {
  UINT32 Signature;
  UINT16 DeviceId;
  UINT8 Class;
};

struct ProcessorIdentityTable {
  // Ascending; number n (1-4) of a signature is its place in this list.
  UINT32 Signatures[kKnownProcessorCount];
  HostBridgeClassRow HostBridges[kKnownHostBridgeCount];
};
extern const ProcessorIdentityTable kProcessorIdentityTable;

UINT32 GetCpuSignature();
UINT32 GetCpuStepping();
// 1-4 for a listed signature, 0 otherwise.
UINT8 GetListedSignatureNumber(UINT32 signature);
// Class A: the first or the third listed signature.
BOOLEAN IsProcessorClassA(UINT32 signature);
// Table lookup of (signature, device id); kHostBridgeClassUnknown when absent.
UINT8 LookUpHostBridgeClass(UINT32 signature, UINT16 deviceId);
UINT8 GetHostBridgeClass();
