// The host-bridge stage of the policy phase: places the host bridge's register
// windows, creates the host-bridge HOBs, brings up the processor's links and root
// ports where the processor has them, sizes the PCI devices while looking for a
// display, and settles the PCI MMIO size below 4 GB for memory initialization.
#pragma once

#include "config_block.h"
#include "host_bridge_hobs.h"
#include "hostbridge/host_bridge_links.h"
#include "pi/uefi_base.h"

// Progress codes of the stage.
constexpr UINT16 kHostBridgeProgressStart = 0x0A00;
constexpr UINT16 kHostBridgeProgressWindows = 0x0A06;
constexpr UINT16 kHostBridgeProgressHobs = 0x0A08;
constexpr UINT16 kHostBridgeProgressLinkTiming = 0x0A0A;
constexpr UINT16 kHostBridgeProgressLinkInit = 0x0A10;
constexpr UINT16 kHostBridgeProgressLinkStatus = 0x0A1F;
constexpr UINT16 kHostBridgeProgressRootPortsStage = 0x0A20;
constexpr UINT16 kHostBridgeProgressRootPorts = 0x0A30;
constexpr UINT16 kHostBridgeProgressNoRootPorts = 0x0A3F;
constexpr UINT16 kHostBridgeProgressVirtualChannels = 0x0A40;
constexpr UINT16 kHostBridgeProgressPciWalk = 0x0A42;
constexpr UINT16 kHostBridgeProgressDisplayDetect = 0x0A44;
constexpr UINT16 kHostBridgeProgressGraphics = 0x0A50;
constexpr UINT16 kHostBridgeProgressMailbox = 0x0A52;
constexpr UINT16 kHostBridgeProgressDone = 0x0A7F;

constexpr UINT16 kHostBridgeStatusHobBytes = sizeof(HostBridgeStatusHob);
constexpr UINT16 kHostBridgeDataHobBytes = sizeof(HostBridgeDataHob);
constexpr UINT16 kSavedRootPortDataHobBytes = sizeof(SavedRootPortDataHob);

// EFI_NOT_FOUND without the policy or without HostBridgeMiscConfigBlock; else 0,
// whatever the sub-steps report.
EFI_STATUS HostBridgeEarlyInit();
void HostBridgeProgramWindows(const ConfigBlockHeader* misc);
// Creates the three HOBs; a HOB the PEI core cannot create is returned as nullptr
// and left out. Always 0.
EFI_STATUS HostBridgeCreateHobs(const ConfigBlockHeader* misc, HostBridgeStatusHob** status,
                                HostBridgeDataHob** data, SavedRootPortDataHob** savedRootPorts);

// Region sizes of the data HOB, in MB.
UINT8 SecureLaunchRegionMb(UINT32 regionBytes);
UINT8 ProcessorSecurityRegionMb(UINT16 regionKb);
// The PCI MMIO size below 4 GB for a total device need (bytes) and the addend (MB).
UINT16 ChoosePciMmioSizeMb(UINT64 totalBytes, UINT16 extraMb);
