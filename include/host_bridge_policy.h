// Fields of the configuration blocks the host-bridge stage reads, by offset from the
// start of the block (header included).
#pragma once

#include "pi/uefi_base.h"

// HostBridgeMiscConfigBlock
constexpr UINT32 kHostBridgeMiscMcWindowBase = 0x24;
constexpr UINT32 kHostBridgeMiscLinkBlockBase = 0x28;
constexpr UINT32 kHostBridgeMiscThirdWindowBase = 0x2C;
constexpr UINT32 kHostBridgeMiscMiscWindowBase = 0x34;       // placed at MC +0x5420
constexpr UINT32 kHostBridgeMiscSecondaryWindowBase = 0x3C;  // placed at MC +0x5408
constexpr UINT32 kHostBridgeMiscStatusValue = 0x40;
// kHostBridgeMiscFlagsOffset (0x4C): bit 0 skips the PCI walk and display detection,
// bit 3 asks for option-ROM checks during it.
constexpr UINT8 kHostBridgeMiscFlagSkipPciWalk = 1u << 0;
constexpr UINT8 kHostBridgeMiscFlagCheckRoms = 1u << 3;
constexpr UINT32 kHostBridgeMiscPciMmioSizeMb = 0x54;   // 16 bits; 0: choose automatically
constexpr UINT32 kHostBridgeMiscPciMmioExtraMb = 0x56;  // 16 bits
constexpr UINT32 kHostBridgeMiscRomScanAddress = 0x6C;
constexpr UINT32 kHostBridgeMiscRomScanLimit = 0x70;
constexpr UINT32 kHostBridgeMiscMinLength = 0x74;

// GraphicsConfigBlock
constexpr UINT32 kGraphicsPrimaryDisplay = 0x1C;  // bits 0-2
constexpr UINT8 kGraphicsPrimaryDisplayMask = 0x07;
constexpr UINT32 kGraphicsFlags = 0x1C;          // 32 bits
constexpr UINT32 kGraphicsModeShift = 3;         // bits 3-4: 0 off, 1 on, 2-3 automatic
constexpr UINT32 kGraphicsStolenShift = 5;       // bits 5-12
constexpr UINT32 kGraphicsPanelWait = 1u << 13;
constexpr UINT32 kGraphicsReg62Shift = 14;       // bits 14-20
constexpr UINT32 kGraphicsMmioBase = 0x20;       // 32 bits; 0: leave 0:2.0 alone
constexpr UINT32 kGraphicsGttSizeCode = 0x24;    // 16 bits
constexpr UINT32 kGraphicsApertureBase = 0x28;   // 32 bits
constexpr UINT32 kGraphicsMinLength = 0x2C;

// ProcessorPcieConfigBlock (the chipset link's part of it)
constexpr UINT32 kProcessorPcieLinkFlags = 0x1C;  // 32 bits
constexpr UINT32 kProcessorPcieLinkVc1 = 1u << 0;
constexpr UINT32 kProcessorPcieLinkVc7 = 1u << 1;
constexpr UINT32 kProcessorPcieLinkSpeedLimitShift = 2;  // bits 2-3; 0: no limit
constexpr UINT32 kProcessorPcieLinkEqPhaseShift = 4;     // bits 4-5; 0: default
constexpr UINT32 kProcessorPcieLinkEqModeShift = 6;      // bits 6-8
constexpr UINT32 kProcessorPcieLinkWritePresets = 1u << 9;
constexpr UINT32 kProcessorPcieLinkPresetSet1 = 0x28;  // 4 bytes, one per lane
constexpr UINT32 kProcessorPcieLinkPresetSet2 = 0x2C;  // 4 bytes
constexpr UINT32 kProcessorPcieLinkRxHints = 0x30;     // 4 bytes
constexpr UINT32 kProcessorPcieLinkRecipe = 0x34;      // 2 bytes, lane bundles 0 and 1
constexpr UINT32 kProcessorPcieLinkTargetBit6 = 0x7D;  // 8 bits
constexpr UINT32 kProcessorPcieMinLength = 0x7E;

// ProcessorPcieConfigBlock (the processor root ports' part of it; port j = 0:1.j)
constexpr UINT32 kRootPortPolicyFlags = 0x1C;  // enable bits 10+2j (2 bits), speed bits 16+2j
constexpr UINT32 kRootPortPolicyLinks = 0x20;  // width 3j, unused bundles 9+j, eq enable 12+2j,
                                               // eq mode 18+3j, bit 27 static presets,
                                               // bit 28 force search, bits 29-31 candidates
constexpr UINT32 kRootPortPolicyLanes = 0x24;  // bits 0-1 fixed-offset check, bit 3 single
                                               // lane, bits 4-7 the lane, bit 12 single-lane
                                               // setting, bit 13 hub PHY bit, bit 14 recipe
constexpr UINT32 kRootPortPolicyPresetSet1 = 0x36;  // 16 bytes by physical lane
constexpr UINT32 kRootPortPolicyPresetSet2 = 0x46;  // 16 bytes by physical lane
constexpr UINT32 kRootPortPolicyRxHints = 0x56;     // 16 bytes by physical lane
constexpr UINT32 kRootPortPolicyRecipe = 0x66;      // 8 bytes by bundle
constexpr UINT32 kRootPortPolicySettleDelay = 0x6E;   // 16 bits, microseconds
constexpr UINT32 kRootPortPolicySavedData = 0x70;     // 32-bit pointer, 0: none
constexpr UINT32 kRootPortPolicyThreshold = 0x74;     // 16 bits
constexpr UINT32 kRootPortPolicyFixedDelay = 0x76;    // 16 bits, microseconds
constexpr UINT32 kRootPortPolicyFixedThreshold = 0x78;  // 16 bits
constexpr UINT32 kRootPortPolicyResetPad = 0x80;      // 32 bits, GPIO pad
constexpr UINT32 kRootPortPolicyResetLevel = 0x88;    // bit 0: active level
constexpr UINT32 kRootPortPolicyResetPresent = 0x8C;  // 8 bits
constexpr UINT32 kRootPortPolicyMinLength = 0x8D;

// ProcessorSecurityConfigBlock
constexpr UINT32 kProcessorSecurityRegionKb = 0x20;  // 16 bits
constexpr UINT32 kProcessorSecurityFlags = 0x24;
constexpr UINT32 kProcessorSecurityFlagRegionWanted = 1u << 0;
constexpr UINT32 kProcessorSecurityFlagSecureLaunch = 1u << 2;
constexpr UINT32 kProcessorSecurityFlagRegionSuppressed = 1u << 3;
constexpr UINT32 kProcessorSecurityMinLength = 0x28;

// SecureLaunchConfigBlock
constexpr UINT32 kSecureLaunchRegionBytes = 0x24;
constexpr UINT32 kSecureLaunchMinLength = 0x28;
