/*
 * Decides from the listed signature number and the host bridge's device id whether there are PCIe
 * links, and reads window bases back from their BARs.
 */
#include "hostbridge/host_bridge_links.h"

#include "cpu/processor_identity.h"
#include "hostbridge/host_bridge_regs.h"
#include "platform/platform.h"

BOOLEAN HostBridgeHasPcieLinks(UINT32 processorSignature) {
  const UINT8 number = GetListedSignatureNumber(processorSignature);
  if (number != 2 && number != 4) return kFalse;
  const UINT16 deviceId =
      PciRead16(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction, kHostBridgeDeviceIdReg);
  // An id ending in 0x4 or 0xC has binary 10 there and gives kFalse.
  return (deviceId & kHostBridgeIdVariantMask) != kHostBridgeIdVariantNoLinks ? kTrue : kFalse;
}

UINT32 ReadMcWindowBase() {
  return WindowBaseOf(
      PciRead32(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction, kHostBridgeMcBarLow));
}

UINT32 ReadLinkBlockBase() {
  return WindowBaseOf(
      PciRead32(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction, kHostBridgeLinkBarLow));
}
