// Registers of the host bridge 0:0.0 and of the register windows it decodes: the
// memory-controller window (MC window), the processor-to-chipset link block and a
// third window, each placed by a 64-bit BAR pair whose bit 0 enables the decode.
#pragma once

#include "memory/core/mc_regs.h"
#include "pci_config_ports.h"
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
// Base of the management controller's memory region (64-bit, placed by the memory map).
constexpr UINT32 kHostBridgeMgmtRegionLow = 0x70;
constexpr UINT32 kHostBridgeMgmtRegionHigh = 0x74;

// ---- host bridge 0:0.0 range registers (byte addresses; 64-bit ones low dword first) ----
constexpr UINT32 kHbRegionControl = 0x5C;
constexpr UINT32 kHbMgmtBase = 0x70;  // 64-bit
constexpr UINT32 kHbMgmtMask = 0x78;  // 64-bit
constexpr UINT32 kHbSmramControl = 0x88;
constexpr UINT32 kHbRemapBase = 0x90;         // 64-bit
constexpr UINT32 kHbRemapLimit = 0x98;        // 64-bit
constexpr UINT32 kHbTopOfMemory = 0xA0;       // 64-bit
constexpr UINT32 kHbTopOfUpperMemory = 0xA8;  // 64-bit
constexpr UINT32 kHbGraphicsBase = 0xB0;
constexpr UINT32 kHbGttBase = 0xB4;
constexpr UINT32 kHbSmramBase = 0xB8;
constexpr UINT32 kHbTopOfLowMemory = 0xBC;
// Lock bits of the memory-map registers: bit 0 of each, bit 10 of the mask register.
constexpr UINT32 kHbRegisterLock = 1u << 0;
constexpr UINT32 kHbMgmtMaskLock = 1u << 10;

constexpr UINT32 kRegionControlEnable = Bit(2);
constexpr UINT32 kRegionControlSizeShift = 4;  // bits 4-11, MB
constexpr UINT32 kRegionControlSizeMask = 0xFFu << kRegionControlSizeShift;
constexpr UINT32 kMgmtMaskEnable = Bit(11);
constexpr UINT32 kMgmtMaskMbField = 0x7FFFF;    // the mask in MB, placed at bit 20
constexpr UINT32 kSmramControlEnable = Bit(3);  // byte 0x88
constexpr UINT32 kGraphicsControlBit2 = Bit(2);
constexpr UINT32 kGraphicsControlGttShift = 6;  // bits 6-7
constexpr UINT32 kGraphicsControlGttMask = 0x3u << kGraphicsControlGttShift;
constexpr UINT32 kGraphicsControlStolenShift = 8;  // bits 8-15
constexpr UINT32 kGraphicsControlStolenMask = 0xFFu << kGraphicsControlStolenShift;

// Host-bridge capability registers and fields.
constexpr UINT32 kHostBridgeCapabilityA = 0xE4;
constexpr UINT32 kHostBridgeCapabilityB = 0xE8;
constexpr UINT32 kHostBridgeCapabilityC = 0xEC;
constexpr UINT32 kHostBridgeDeviceEnables = 0x54;

constexpr UINT32 kCapADdr3 = 1u << 0;
constexpr UINT32 kCapAExtendedRatios = 1u << 3;  // mailbox settings, 100 MHz ratios
constexpr UINT32 kCapAGraphicsDisabled = 1u << 11;
constexpr UINT32 kCapAOneChannel = 1u << 12;
constexpr UINT32 kCapAOneDimmPerChannel = 1u << 14;
constexpr UINT32 kCapACommandRate2N = 1u << 17;
constexpr UINT32 kCapAChannelSizeShift = 19;  // 2 bits
constexpr UINT32 kCapAEccForced = 1u << 24;
constexpr UINT32 kCapAEccForbidden = 1u << 25;
constexpr UINT32 kCapALinkSpeed1Only = 1u << 22;
constexpr UINT32 kCapBLpddr3 = 1u << 2;
constexpr UINT32 kCapBLinkSpeed2Max = 1u << 15;
constexpr UINT32 kCapBDdr4 = 1u << 3;
constexpr UINT32 kCapBDdr3Code133Shift = 4;  // 3 bits
constexpr UINT32 kCapBCode100Shift = 21;     // 3 bits
constexpr UINT32 kCapCLpddr3Code133Shift = 14;
constexpr UINT32 kCapCDdr4Code133Shift = 17;
constexpr UINT32 kDeviceEnablesGraphics = 1u << 4;

// Bits 1-2 of the host bridge's device id tell parts without processor PCIe links.
constexpr UINT16 kHostBridgeIdVariantMask = 0x0006;
constexpr UINT16 kHostBridgeIdVariantNoLinks = 0x0004;  // binary 10 in bits 1-2

// The MC window's registers are in the memory controller's map (memory/core/mc_regs.h).

// Link block registers.
constexpr UINT32 kLinkStatusReg = 0xA4;
constexpr UINT32 kLinkStatusModeMask = 0x7;
constexpr UINT32 kLinkStatusModeOne = 1;
constexpr UINT32 kLinkIoSupplyStatus = 0xB38;
constexpr UINT32 kIoSupplyStrapShift = 30;  // bits 30-31: both 0 = low supply
constexpr UINT32 kLinkControlReg = 0xA8;
constexpr UINT32 kLinkControlFieldMask = 0xC0;
constexpr UINT32 kLinkControlFieldValue = 0x20;
constexpr UINT32 kLinkTimingReg0 = 0xD64;
constexpr UINT32 kLinkTimingReg1 = 0xD68;
constexpr UINT32 kLinkTimingValue = 0x03070600;

// Link block: the processor end of the processor-to-chipset link.
constexpr UINT32 kLinkVcControl[3] = {0x14, 0x20, 0x38};  // channel 0, 1, 2
constexpr UINT32 kLinkVcStatus[3] = {0x1A, 0x26, 0x3E};   // 16 bits
constexpr UINT32 kLinkVcControlKeep = 0xF8FFFF01;
constexpr UINT32 kLinkVcControlIdShift = 24;
constexpr UINT32 kLinkVcEnable = 0x80;  // in the id byte: bit 31
constexpr UINT16 kLinkVcNegotiationPending = 1u << 1;
constexpr UINT32 kLinkCapabilityReg = 0x84;
constexpr UINT32 kLinkControl16 = 0x88;  // 16 bits
constexpr UINT16 kLinkControlRetrain = 1u << 5;
constexpr UINT32 kLinkStatus16 = 0x8A;  // 16 bits
constexpr RegField kLinkCurrentSpeed{0, 4};
constexpr UINT16 kLinkStatusTraining = 1u << 11;
constexpr UINT32 kLinkControl2 = 0x98;  // 16 bits
constexpr RegField kLinkTargetSpeed{0, 4};
constexpr RegField kLinkControl2Bit6{6, 1};
constexpr UINT32 kLinkStatus2 = 0x9A;  // 16 bits
constexpr UINT16 kLinkEqualizationComplete = 1u << 1;
constexpr UINT32 kLinkEqualizationStatus = 0x214;
constexpr RegField kLinkEqualizationState{16, 4};
constexpr UINT32 kLinkEqualizationSettled = 7;
constexpr UINT32 kLinkTimingControl = 0x22C;
constexpr UINT32 kLinkTimingControlValue = 0x2020;  // low 16 bits
constexpr UINT32 kLinkCoefficientPort = 0x384;
constexpr UINT32 kCoefficientReadFullSwing = 0x02840000;
constexpr RegField kCoefficientFullSwing{6, 6};
constexpr UINT32 kCoefficientLaneShift = 19;
constexpr UINT32 kCoefficientLoad = 0x40000;
constexpr UINT32 kCoefficientMainShift = 12;
constexpr UINT32 kCoefficientPreShift = 6;
constexpr UINT32 kCoefficientLimit = 64;
constexpr UINT32 kLinkNoPcieLinks = 0xA78;  // 8 bits
constexpr UINT8 kLinkNoPcieLinksBit = 1u << 1;
constexpr UINT32 kLinkSpeedReport = 0xC28;
constexpr UINT32 kLinkSpeedReportMask = 0xFC000000;  // bits 26-31
constexpr UINT32 kLinkSpeedReport3 = 0x40000000;
constexpr UINT32 kLinkSpeedReport2 = 0x20000000;
constexpr UINT32 kLinkSpeedReport1 = 0x10000000;
constexpr UINT32 kLinkLaneControl = 0xD0C;
constexpr UINT32 kLinkLanesReversed = 1u << 20;
constexpr UINT32 kLinkEqualizationRetrain = 0xD98;
constexpr UINT32 kLinkEqualizationRetrainArm = 1u << 0;
constexpr UINT32 kLinkLanePresets = 0xDA0;  // and 0xDA4: two lanes per dword
constexpr UINT32 kLinkLanePresetsKeep = 0x80F080F0;
constexpr UINT32 kLinkEqualizationControl = 0xDD8;
constexpr UINT32 kLinkEqControlBit0 = 1u << 0;
constexpr UINT32 kLinkEqControlBit1 = 1u << 1;
constexpr UINT32 kLinkEqControlBit14 = 1u << 14;
constexpr UINT32 kLinkEqControlBit15 = 1u << 15;

// Base of a window as its BAR holds it: the enable bit is not part of the address.
inline UINT32 WindowBaseOf(UINT32 barLow) {
  return barLow & ~kHostBridgeBarEnable;
}

// The windows where the host bridge decodes them now (read back from its BARs).
UINT32 ReadMcWindowBase();
UINT32 ReadLinkBlockBase();
