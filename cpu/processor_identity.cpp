#include "cpu/processor_identity.h"

#include "hostbridge/host_bridge_regs.h"
#include "platform/platform.h"

// The processor lines this firmware supports and the host bridges each is paired
// with. The first and third lines have no processor PCIe links (host-bridge
// classes 0 and 2); the second and fourth have them (classes 1 and 3), except on
// the bridge variants whose device-id bits 1-2 read binary 10.
constexpr UINT32 kSignature1 = 0x0C0D0E10;
constexpr UINT32 kSignature2 = 0x0C0D0E20;
constexpr UINT32 kSignature3 = 0x0C0D0E30;
constexpr UINT32 kSignature4 = 0x0C0D0E40;

const ProcessorIdentityTable kProcessorIdentityTable = {
    {kSignature1, kSignature2, kSignature3, kSignature4},
    {
        {kSignature1, 0x0C10, 0}, {kSignature1, 0x0C12, 0}, {kSignature1, 0x0C14, 0},
        {kSignature1, 0x0C16, 0}, {kSignature1, 0x0C18, 0}, {kSignature1, 0x0C1A, 0},
        {kSignature1, 0x0C1C, 0},  //
        {kSignature2, 0x0C20, 1}, {kSignature2, 0x0C22, 1}, {kSignature2, 0x0C24, 1},
        {kSignature2, 0x0C28, 1}, {kSignature2, 0x0C2A, 1}, {kSignature2, 0x0C2C, 1},
        {kSignature3, 0x0C30, 2}, {kSignature3, 0x0C32, 2}, {kSignature3, 0x0C34, 2},
        {kSignature3, 0x0C36, 2}, {kSignature3, 0x0C38, 2}, {kSignature3, 0x0C3A, 2},
        {kSignature4, 0x0C40, 3}, {kSignature4, 0x0C42, 3}, {kSignature4, 0x0C44, 3},
        {kSignature4, 0x0C48, 3}, {kSignature4, 0x0C4A, 3}, {kSignature4, 0x0C4C, 3},
    },
};

UINT32 GetCpuSignature() {
  return Cpuid(kCpuidVersionLeaf).Eax & kCpuSignatureMask;
}

UINT32 GetCpuStepping() {
  return Cpuid(kCpuidVersionLeaf).Eax & kCpuSteppingMask;
}

UINT8 GetListedSignatureNumber(UINT32 signature) {
  for (UINTN i = 0; i < kKnownProcessorCount; ++i) {
    if (kProcessorIdentityTable.Signatures[i] == signature) return static_cast<UINT8>(i + 1);
  }
  return 0;
}

BOOLEAN IsProcessorClassA(UINT32 signature) {
  const UINT8 number = GetListedSignatureNumber(signature);
  return (number == 1 || number == 3) ? kTrue : kFalse;
}

UINT8 LookUpHostBridgeClass(UINT32 signature, UINT16 deviceId) {
  for (const HostBridgeClassRow& row : kProcessorIdentityTable.HostBridges) {
    if (row.Signature == signature && row.DeviceId == deviceId) return row.Class;
  }
  return kHostBridgeClassUnknown;
}

UINT8 GetHostBridgeClass() {
  const UINT32 signature = GetCpuSignature();
  const UINT16 deviceId =
      PciRead16(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction, kHostBridgeDeviceIdReg);
  return LookUpHostBridgeClass(signature, deviceId);
}
