// Registers of the host bridge 0:0.0 and of the register windows it decodes: the
// memory-controller window (MC window), the processor-to-chipset link block and a
// third window, each placed by a 64-bit BAR pair whose bit 0 enables the decode.
#pragma once

#include "pi/uefi_base.h"

constexpr UINT32 kHostBridgeBus = 0, kHostBridgeDevice = 0, kHostBridgeFunction = 0;

// Configuration registers of 0:0.0.
constexpr UINT32 kHostBridgeDeviceIdReg = 0x02;  // 16 bits
constexpr UINT32 kHostBridgeThirdBarLow = 0x40;  // third window
constexpr UINT32 kHostBridgeThirdBarHigh = 0x44;
constexpr UINT32 kHostBridgeMcBarLow = 0x48;  // MC window
constexpr UINT32 kHostBridgeMcBarHigh = 0x4C;
constexpr UINT32 kHostBridgeGraphicsControlReg = 0x50;  // 16 bits
constexpr UINT16 kGraphicsControlBit1 = 1u << 1;
constexpr UINT32 kHostBridgePciExpressBarLow = 0x60;  // memory-mapped configuration space
constexpr UINT32 kHostBridgePciExpressBarHigh = 0x64;
constexpr UINT32 kPciExpressBarFlagBits = 0x7;  // bits 0-2: enable and size, not address
constexpr UINT32 kHostBridgeLinkBarLow = 0x68;  // link block
constexpr UINT32 kHostBridgeLinkBarHigh = 0x6C;
constexpr UINT32 kHostBridgeBarEnable = 1u << 0;

// The host bridge's configuration registers through the I/O-port mechanism: the
// address (enable bit, bus 0, device 0, function 0, register) goes to the index port,
// the dword comes back from the data port.
constexpr UINT16 kPciConfigIndexPort = 0xCF8;
constexpr UINT16 kPciConfigDataPort = 0xCFC;
constexpr UINT32 kPciConfigIndexEnable = 1u << 31;

// Bits 1-2 of the host bridge's device id tell parts without processor PCIe links.
constexpr UINT16 kHostBridgeIdVariantMask = 0x0006;
constexpr UINT16 kHostBridgeIdVariantNoLinks = 0x0004;  // binary 10 in bits 1-2

// MC window registers.
constexpr UINT32 kMcSecondaryWindowLow = 0x5408;  // window placed inside the MC window
constexpr UINT32 kMcSecondaryWindowHigh = 0x540C;
constexpr UINT32 kMcMiscWindowLow = 0x5420;
constexpr UINT32 kMcMiscWindowHigh = 0x5424;
constexpr UINT32 kMcMailboxDataReg = 0x5DA0;
constexpr UINT32 kMcMailboxCommandReg = 0x5DA4;
constexpr UINT32 kMcFabricControlReg = 0x6008;
constexpr UINT32 kMcFabricControlBits = 0x800000F8;
constexpr UINT32 kMcArbiterControlReg = 0x701C;
constexpr UINT32 kMcArbiterControlBit22 = 1u << 22;

// Link block registers.
constexpr UINT32 kLinkStatusReg = 0xA4;
constexpr UINT32 kLinkStatusModeMask = 0x7;
constexpr UINT32 kLinkStatusModeOne = 1;
constexpr UINT32 kLinkControlReg = 0xA8;
constexpr UINT32 kLinkControlFieldMask = 0xC0;
constexpr UINT32 kLinkControlFieldValue = 0x20;
constexpr UINT32 kLinkTimingReg0 = 0xD64;
constexpr UINT32 kLinkTimingReg1 = 0xD68;
constexpr UINT32 kLinkTimingValue = 0x03070600;

// Base of a window as its BAR holds it: the enable bit is not part of the address.
inline UINT32 WindowBaseOf(UINT32 barLow) {
  return barLow & ~kHostBridgeBarEnable;
}

// The windows where the host bridge decodes them now (read back from its BARs).
UINT32 ReadMcWindowBase();
UINT32 ReadLinkBlockBase();
