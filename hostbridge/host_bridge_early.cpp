/*
 * Runs the early host bridge stage: it looks up the policy blocks, opens the register windows,
 * creates the HOBs, brings up the chipset link and root ports, and settles how much PCI MMIO space
 * to reserve. Later steps rest on earlier ones: link and memory controller registers are reached
 * through the windows, and the MMIO size needs the device sizes gathered by the PCI walk and the
 * graphics step. The misc block carries data both ways, since the chosen size is written back to
 * it. Without that block the stage stops; another missing block costs only its own steps.
 */
#include "hostbridge/host_bridge_early.h"

#include "config_block_guids.h"
#include "cpu/processor_identity.h"
#include "cpu/processor_stage.h"
#include "platform/common/policy_lookup.h"
#include "chipset/progress_code.h"
#include "host_bridge_policy.h"
#include "hostbridge/chipset_link.h"
#include "hostbridge/display_detect.h"
#include "hostbridge/host_bridge_regs.h"
#include "hostbridge/pci_walk.h"
#include "hostbridge/root_port_init.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kMsrPlatformInfo = 0xCE;
constexpr UINT64 kPlatformInfoSecondaryWindow = 1ull << 57;

constexpr UINT32 kBytesPerMb = 1u << 20;
constexpr UINT32 kMbShift = 20;
constexpr UINT16 kKbPerMb = 1024;
constexpr UINT16 kHalfMbInKb = 512;
constexpr UINT8 kMaxRegionMb = 0xFF;

// The automatic PCI MMIO size by the MMIO the devices need; the first step whose
// threshold the need reaches.
constexpr UINT16 kPciMmioFallbackMb = 0x400;
constexpr UINT16 kPciMmioMaxMb = 0xF00;
struct PciMmioStep {
  UINT64 NeedAtLeast;
  UINT16 SizeMb;
};
// Must stay in descending order, because the first match ends the search; the threshold of 0 at
// the end guarantees a match.
constexpr PciMmioStep kPciMmioSteps[] = {
    {0x40000000, 0x900}, {0x30000000, 0x800}, {0x20000000, 0x700}, {0x10000000, 0x600}, {0, 0x500}};

// The blocks the stage passes on or reads; a block that is missing or too short for
// the fields read is nullptr, and the steps that need it are left out.
struct HostBridgePolicy {
  ConfigBlockHeader* Misc = nullptr;
  ConfigBlockHeader* Graphics = nullptr;
  ConfigBlockHeader* ProcessorPcie = nullptr;
  ConfigBlockHeader* ProcessorMailbox = nullptr;
};

// Turns any lookup failure into nullptr, so callers have a single case to test.
ConfigBlockHeader* FindBlock(const ConfigBlockContainerHeader* policy, const EFI_GUID* guid,
                             UINT32 minLength) {
  ConfigBlockHeader* block = nullptr;
  return EFI_ERROR(GetConfigBlockCovering(policy, guid, minLength, &block)) ? nullptr : block;
}

// The upper half is cleared before the lower half sets the enable bit, so the window doesn't open
// at an address with stale upper bits. The base is 32 bits wide, which puts these windows below 4
// GB.
void WriteBarPair(UINT32 lowReg, UINT32 highReg, UINT32 base) {
  PciWrite32(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction, highReg, 0);
  PciWrite32(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction, lowReg,
             base | kHostBridgeBarEnable);
}

// Same order as WriteBarPair but through MMIO, so the window at mcWindow must already be open.
void WriteMcWindowPair(UINT32 mcWindow, UINT32 lowReg, UINT32 highReg, UINT32 base) {
  MmioWrite32(mcWindow + highReg, 0);
  MmioWrite32(mcWindow + lowReg, base | kHostBridgeBarEnable);
}

// A zeroed GUID HOB of `length` bytes, or nullptr when the PEI core has no room.
VOID* CreateZeroedGuidHob(const EFI_GUID* guid, UINT16 length) {
  auto* hob =
      static_cast<EFI_HOB_GUID_TYPE*>(CreateReportedHob(EFI_HOB_TYPE_GUID_EXTENSION, length));
  if (hob == nullptr) return nullptr;
  CopyGuid(&hob->Name, guid);
  // The length includes the HOB header, so only the bytes after the header are cleared. A length
  // below the header size would wrap this subtraction.
  ZeroMem(hob + 1, length - sizeof(EFI_HOB_GUID_TYPE));
  return hob;
}

HostBridgeStatusHob* CreateStatusHob(const ConfigBlockHeader* misc) {
  auto* hob = static_cast<HostBridgeStatusHob*>(
      CreateZeroedGuidHob(&kHostBridgeStatusHobGuid, kHostBridgeStatusHobBytes));
  if (hob != nullptr) hob->MiscValue = ConfigBlockRead32(misc, kHostBridgeMiscStatusValue);
  return hob;
}

// Records two region requests. Kind is filled in even for a region that isn't wanted, and its
// SizeMb then stays 0 from the zeroed HOB. A missing security block counts as no flags set, so
// neither region gets a size.
HostBridgeDataHob* CreateDataHob() {
  auto* hob = static_cast<HostBridgeDataHob*>(
      CreateZeroedGuidHob(&kHostBridgeDataHobGuid, kHostBridgeDataHobBytes));
  if (hob == nullptr) return nullptr;
  const ConfigBlockContainerHeader* policy = LocatePolicy();
  const ConfigBlockHeader* security =
      FindBlock(policy, &kProcessorSecurityConfigBlockGuid, kProcessorSecurityMinLength);
  const ConfigBlockHeader* secureLaunch =
      FindBlock(policy, &kSecureLaunchConfigBlockGuid, kSecureLaunchMinLength);
  const UINT32 flags =
      security != nullptr ? ConfigBlockRead32(security, kProcessorSecurityFlags) : 0;

  RegionRequest& launch = hob->Regions[0];
  launch.Kind = kRegionKindTopOfLowMemory;
  if ((flags & kProcessorSecurityFlagSecureLaunch) != 0 && secureLaunch != nullptr) {
    launch.SizeMb = SecureLaunchRegionMb(ConfigBlockRead32(secureLaunch, kSecureLaunchRegionBytes));
  }
  RegionRequest& region = hob->Regions[1];
  region.Kind = kRegionKindAtBase;
  if ((flags & kProcessorSecurityFlagRegionWanted) != 0 &&
      (flags & kProcessorSecurityFlagRegionSuppressed) == 0) {
    // security can't be null here: without that block flags is 0 and the test above fails.
    region.SizeMb =
        ProcessorSecurityRegionMb(ConfigBlockRead16(security, kProcessorSecurityRegionKb));
  }
  return hob;
}

void ProgramLinkTiming(const ConfigBlockHeader* misc) {
  const UINT32 link = ConfigBlockRead32(misc, kHostBridgeMiscLinkBlockBase);
  MmioWrite32(link + kLinkTimingReg0, kLinkTimingValue);
  MmioWrite32(link + kLinkTimingReg1, kLinkTimingValue);
}

// The status is written back exactly as read, and the mode test uses that first reading, not a
// fresh one. The graphics control bit is set whatever the mode.
void ConfirmLinkStatus() {
  const UINT32 link = ReadLinkBlockBase();
  const UINT32 status = MmioRead32(link + kLinkStatusReg);
  MmioWrite32(link + kLinkStatusReg, status);
  if ((status & kLinkStatusModeMask) == kLinkStatusModeOne) {
    MmioAndThenOr32(link + kLinkControlReg, ~kLinkControlFieldMask, kLinkControlFieldValue);
  }
  PciAndThenOr16(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction,
                 kHostBridgeGraphicsControlReg, 0xFFFF, kGraphicsControlBit1);
}

// MMIO the devices behind the root ports and the internal graphics need, in bytes;
// each is 0 when its step did not run.
struct MmioNeeds {
  UINT32 HubDevices = 0;
  UINT32 ProcessorPortDevices = 0;
  UINT32 Graphics = 0;
};

// With the skip flag set nothing is scanned, and the caller's initial values stand for both the
// needs and the display state.
void WalkPciAndDetectDisplay(const HostBridgePolicy& blocks, HostBridgeStatusHob* status,
                             INT32* displayState, MmioNeeds* needs) {
  const ConfigBlockHeader* misc = blocks.Misc;
  const UINT8 flags = ConfigBlockRead8(misc, kHostBridgeMiscFlagsOffset);
  if ((flags & kHostBridgeMiscFlagSkipPciWalk) != 0) return;
  const UINT32 romAddress = ConfigBlockRead32(misc, kHostBridgeMiscRomScanAddress);
  const UINT32 romLimit = ConfigBlockRead32(misc, kHostBridgeMiscRomScanLimit);
  const UINT8 checkRoms = (flags & kHostBridgeMiscFlagCheckRoms) != 0 ? 1 : 0;
  // Without a graphics block the selection is 0, which DisplayDetectBehindRootPorts takes as
  // internal graphics first, provided that device is present.
  const UINT8 primary = blocks.Graphics != nullptr
                            ? (ConfigBlockRead8(blocks.Graphics, kGraphicsPrimaryDisplay) &
                               kGraphicsPrimaryDisplayMask)
                            : 0;
  UINT8 legacyOnly = 0;
  PostProgressCode(kHostBridgeProgressPciWalk);
  // The hub ports go first: a display recorded there in displayState keeps one sitting directly on
  // a processor port from taking the VGA cycles.
  PciSizeHubRootPortDevices(&needs->HubDevices, displayState, romAddress, romLimit, checkRoms,
                            &legacyOnly);
  PostProgressCode(kHostBridgeProgressDisplayDetect);
  DisplayDetectBehindRootPorts(displayState, primary, &needs->ProcessorPortDevices, romAddress,
                               romLimit, checkRoms, &legacyOnly);
  if (status != nullptr) status->DisplayRomLegacyOnly = legacyOnly != 0 ? 1 : 0;
}

// A nonzero size in the policy is a fixed choice and is kept; 0 asks for automatic sizing.
void SettlePciMmioSize(ConfigBlockHeader* misc, const MmioNeeds& needs) {
  if (ConfigBlockRead16(misc, kHostBridgeMiscPciMmioSizeMb) != 0) return;
  // Summed in 64 bits: three 32-bit needs can exceed 4 GB together.
  const UINT64 total =
      static_cast<UINT64>(needs.HubDevices) + needs.ProcessorPortDevices + needs.Graphics;
  ConfigBlockWrite16(
      misc, kHostBridgeMiscPciMmioSizeMb,
      ChoosePciMmioSizeMb(total, ConfigBlockRead16(misc, kHostBridgeMiscPciMmioExtraMb)));
}

// Both updates only set bits, and they go through the memory controller window, so it must be open
// by now.
void FinishMcSettings() {
  const UINT32 mcWindow = ReadMcWindowBase();
  MmioAndThenOr32(mcWindow + kMcFabricControlReg, 0xFFFFFFFF, kMcFabricControlBits);
  MmioAndThenOr32(mcWindow + kMcArbiterControlReg, 0xFFFFFFFF, kMcArbiterControlBit22);
}

}  // namespace

// For example, 0x180000 bytes is 1 MB plus a remainder and gives 2, and 0 gives 0. 0xFFFFFFFF
// rounds up to 4096 and is held at 255.
UINT8 SecureLaunchRegionMb(UINT32 regionBytes) {
  // Whole MB, rounded up so that the region holds what is asked; a request beyond
  // what the one-byte field can carry gets the largest region it can.
  const UINT32 mb = (regionBytes >> kMbShift) + ((regionBytes & (kBytesPerMb - 1)) != 0 ? 1 : 0);
  return mb > kMaxRegionMb ? kMaxRegionMb : static_cast<UINT8>(mb);
}

// 1024 KB gives 1 + 1 = 2; 1536 KB gives 1 + 2 = 3, made even as 4. Even 0 KB yields 2, so the
// caller has to check first whether a region is wanted at all. The largest input, 65535 KB, gives
// 66 and fits the byte.
UINT8 ProcessorSecurityRegionMb(UINT16 regionKb) {
  // The region rounded half up to whole MB, one MB more, then up to an even size.
  UINT32 mb = regionKb / kKbPerMb + ((regionKb % kKbPerMb) < kHalfMbInKb ? 1 : 2);
  if ((mb & 1) != 0) ++mb;
  return static_cast<UINT8>(mb);
}

// A need of 0x28000000 bytes stops at the 0x20000000 step and gives 0x700 MB before the extra is
// added. A sum above the maximum is replaced, not clamped: 0x900 + 0x700 = 0x1000 comes back as
// 0x400.
UINT16 ChoosePciMmioSizeMb(UINT64 totalBytes, UINT16 extraMb) {
  UINT16 size = 0;
  for (const PciMmioStep& step : kPciMmioSteps) {
    if (totalBytes >= step.NeedAtLeast) {
      size = step.SizeMb;
      break;
    }
  }
  size = static_cast<UINT16>(size + extraMb);
  return (size == 0 || size > kPciMmioMaxMb) ? kPciMmioFallbackMb : size;
}

// The memory controller window is opened first because the misc and secondary windows are
// programmed through registers inside it.
void HostBridgeProgramWindows(const ConfigBlockHeader* misc) {
  const UINT32 mcWindow = ConfigBlockRead32(misc, kHostBridgeMiscMcWindowBase);
  WriteBarPair(kHostBridgeMcBarLow, kHostBridgeMcBarHigh, mcWindow);
  WriteBarPair(kHostBridgeLinkBarLow, kHostBridgeLinkBarHigh,
               ConfigBlockRead32(misc, kHostBridgeMiscLinkBlockBase));
  WriteBarPair(kHostBridgeThirdBarLow, kHostBridgeThirdBarHigh,
               ConfigBlockRead32(misc, kHostBridgeMiscThirdWindowBase));
  WriteMcWindowPair(mcWindow, kMcMiscWindowLow, kMcMiscWindowHigh,
                    ConfigBlockRead32(misc, kHostBridgeMiscMiscWindowBase));
  // The secondary window is programmed only when the processor reports bit 57 in this MSR.
  if ((ReadMsr(kMsrPlatformInfo) & kPlatformInfoSecondaryWindow) != 0) {
    WriteMcWindowPair(mcWindow, kMcSecondaryWindowLow, kMcSecondaryWindowHigh,
                      ConfigBlockRead32(misc, kHostBridgeMiscSecondaryWindowBase));
  }
}

// Returns success even when the PEI core has no room for a HOB; each pointer may come back null
// and needs its own check.
EFI_STATUS HostBridgeCreateHobs(const ConfigBlockHeader* misc, HostBridgeStatusHob** status,
                                HostBridgeDataHob** data, SavedRootPortDataHob** savedRootPorts) {
  *status = CreateStatusHob(misc);
  *savedRootPorts = static_cast<SavedRootPortDataHob*>(
      CreateZeroedGuidHob(&kSavedRootPortDataHobGuid, kSavedRootPortDataHobBytes));
  *data = CreateDataHob();
  return EFI_SUCCESS;
}

EFI_STATUS HostBridgeEarlyInit() {
  PostProgressCode(kHostBridgeProgressStart);
  // Without a policy nothing beyond the progress code touches the hardware, so the
  // identity (reads without side effects) is taken once the policy is there.
  const ConfigBlockContainerHeader* policy = LocatePolicy();
  if (policy == nullptr) return EFI_NOT_FOUND;
  HostBridgePolicy blocks;
  blocks.Misc = FindBlock(policy, &kHostBridgeMiscConfigBlockGuid, kHostBridgeMiscMinLength);
  // Every window and the MMIO size come from this block: without it there is nothing
  // to place.
  if (blocks.Misc == nullptr) return EFI_NOT_FOUND;
  blocks.Graphics = FindBlock(policy, &kGraphicsConfigBlockGuid, kGraphicsMinLength);
  blocks.ProcessorPcie =
      FindBlock(policy, &kProcessorPcieConfigBlockGuid, kProcessorPcieMinLength);
  // Only the header length is asked for, so finding this block says nothing about which fields it
  // is long enough to hold.
  blocks.ProcessorMailbox =
      FindBlock(policy, &kProcessorMailboxConfigBlockGuid, sizeof(ConfigBlockHeader));
  const UINT32 signature = GetCpuSignature();
  const UINT8 hostBridgeClass = GetHostBridgeClass();

  PostProgressCode(kHostBridgeProgressWindows);
  HostBridgeProgramWindows(blocks.Misc);

  PostProgressCode(kHostBridgeProgressHobs);
  HostBridgeStatusHob* statusHob = nullptr;
  HostBridgeDataHob* dataHob = nullptr;
  SavedRootPortDataHob* savedRootPortHob = nullptr;
  HostBridgeCreateHobs(blocks.Misc, &statusHob, &dataHob, &savedRootPortHob);

  PostProgressCode(kHostBridgeProgressLinkTiming);
  ProgramLinkTiming(blocks.Misc);

  const BOOLEAN hasLinks = HostBridgeHasPcieLinks(signature);
  if (hasLinks) {
    PostProgressCode(kHostBridgeProgressLinkInit);
    if (blocks.ProcessorPcie != nullptr) ChipsetLinkInit(blocks.ProcessorPcie);
  }

  PostProgressCode(kHostBridgeProgressLinkStatus);
  ConfirmLinkStatus();

  PostProgressCode(kHostBridgeProgressRootPortsStage);
  // Without links no root port is set up; the host bridge class then only decides whether a
  // progress code is posted.
  if (hasLinks) {
    PostProgressCode(kHostBridgeProgressRootPorts);
    if (blocks.ProcessorPcie != nullptr) RootPortInitAll(blocks.Misc, blocks.ProcessorPcie);
  } else if (hostBridgeClass == 0 || hostBridgeClass == 2) {
    PostProgressCode(kHostBridgeProgressNoRootPorts);
  }

  PostProgressCode(kHostBridgeProgressVirtualChannels);
  // Unlike the link and root port steps, this one doesn't depend on hasLinks, only on the PCIe
  // block.
  if (blocks.ProcessorPcie != nullptr) ChipsetLinkSetupVirtualChannels(blocks.ProcessorPcie);

  INT32 displayState = 0;
  MmioNeeds needs;
  WalkPciAndDetectDisplay(blocks, statusHob, &displayState, &needs);

  PostProgressCode(kHostBridgeProgressGraphics);
  // Has to follow the walk, whose displayState helps decide whether the internal device stays on,
  // and precede the MMIO sizing, which counts this device's BARs.
  if (blocks.Graphics != nullptr)
    InternalGraphicsInit(blocks.Graphics, &displayState, &needs.Graphics);

  PostProgressCode(kHostBridgeProgressMailbox);
  if (blocks.ProcessorMailbox != nullptr) ApplyProcessorMailboxSettings(blocks.ProcessorMailbox);

  SettlePciMmioSize(blocks.Misc, needs);
  FinishMcSettings();
  PostProgressCode(kHostBridgeProgressDone);
  return EFI_SUCCESS;
}
