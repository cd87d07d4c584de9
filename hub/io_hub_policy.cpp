/*
 * Applies the installed policy to the hub. IoHubInit looks up the configuration blocks, sets the
 * ACPI and PM MMIO bases, and then works through the watchdog, lanes, root ports, individual
 * functions, HPET and the early port 80 decode. A block that is missing or too short turns into
 * nullptr, and the step that depends on it leaves the hardware as it was. The PM MMIO base is read
 * back from the hardware where it is needed, so the steps that use it must follow SetPmMmioBase.
 */
#include "hub/io_hub_policy.h"

#include "chipset/hpet.h"
#include "chipset/io_hub_identity.h"
#include "chipset/link_decode_regs.h"
#include "chipset/pm_bases.h"
#include "chipset/pm_regs.h"
#include "chipset/private_reg.h"
#include "chipset/progress_code.h"
#include "chipset/sideband_bridge_regs.h"
#include "chipset/smbus.h"
#include "chipset/watchdog.h"
#include "hub/fabric.h"
#include "hub/function31_7_regs.h"
#include "hub/hub_fabric_regs.h"
#include "hub/hub_lane_regs.h"
#include "hub/hub_lane_tuning.h"
#include "hub/lpc_decode.h"
#include "hub/lpc_regs.h"
#include "hub/port_b8_regs.h"
#include "hub/root_ports.h"
#include "hub_policy_blocks.h"
#include "platform/common/policy_lookup.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kHpetBlockBytes = 0x1000;
// This is the difference between the two bounds, in the form IoHubRemovePort80Decode compares with
// a range's length field.
constexpr UINT32 kPort80DecodeLength = kPort80RangeEnd - kPort80RangeStart;

// A block too short for the fields read counts as missing.
const ConfigBlockHeader* Block(const VOID* policy, const EFI_GUID* guid, UINT32 minLength) {
  // Callers get nullptr for a missing container, a missing block and a short block alike, so one
  // null check covers them all.
  if (policy == nullptr) return nullptr;
  ConfigBlockHeader* block = nullptr;
  if (EFI_ERROR(GetConfigBlockCovering(static_cast<const ConfigBlockContainerHeader*>(policy),
                                       guid, minLength, &block))) {
    return nullptr;
  }
  return block;
}

// The PM MMIO block as 0:31.2 decodes it now; 0 when the function is absent, reports
// no base or does not decode it. The base setter may have been refused (decode lock),
// so the block is never assumed to sit at its usual address.
UINT32 UsablePmMmioBase() {
  UINT32 base = 0;
  if (EFI_ERROR(GetPmMmioBase(&base)) || base == 0) return 0;
  if ((PciRead16(0, kPmDevice, kPmFunction, kPmDecodeControlReg) & kPmMmioDecodeEnable) == 0) {
    return 0;
  }
  return base;
}

// The caller must pass a base that is not 0, because the register is read without a check.
bool HubFunctionDone(UINT32 pmMmioBase) {
  return (MmioRead32(pmMmioBase + kPmMmioHubFunctionControl) & kPmMmioHubFunctionDone) != 0;
}

void RewriteWatchdog(const ConfigBlockHeader* watchdogBlock) {
  if (watchdogBlock == nullptr ||
      (ConfigBlockRead32(watchdogBlock, kWatchdogPolicyFlagsOffset) & kWatchdogPolicyFlagRewrite) == 0) {
    return;
  }
  // A running watchdog is stopped before its register is rewritten. A port of 0 means there is no
  // register to write, and the rewrite is dropped.
  if (WatchdogIsEnabled()) WatchdogStop();
  const UINT16 port = WatchdogGetRegisterPort();
  if (port == 0) return;
  IoWrite32(port, kWatchdogRewriteClear);
  IoWrite32(port, kWatchdogRewriteValue);
}

void TuneLanes(const VOID* policy) {
  // A version mismatch leaves the lanes at their power-on settings.
  if (HubLaneCheckTableVersion() != EFI_SUCCESS) return;
  // The fixed tables go first and the policy's settings after them, so a field that both write
  // ends with the policy's value.
  HubLaneApplyTuningTables();
  HubLaneApplyPortSettings(policy);
  HubLaneApplyGroupSetting(policy);
}

void DisableRootPortsTurnedOff(const ConfigBlockHeader* rootPortBlock) {
  if (rootPortBlock == nullptr) return;
  const UINT32 enables = ConfigBlockRead32(rootPortBlock, kHubRootPortEnablesOffset);
  const UINT8 ports = GetIoHubRootPortCount();
  for (UINT8 i = 0; i < ports; ++i) {
    // Bit i stands for root port i, and a clear bit turns the port off. With enables of 0xFF5 on a
    // 12-port hub, ports 1 and 3 are disabled. Without the block no port is touched here.
    if ((enables & (1u << i)) == 0) HubRootPortDisable(i);
  }
}

void SetRootPortLaneWidths() {
  const UINT8 controllers = HubRootPortGetControllerCount();
  for (UINT8 k = 0; k < controllers; ++k) {
    // Each controller's current lane configuration is read and handed straight back as the basis
    // for its widths, so no policy value is involved.
    HubRootPortSetLaneWidths(k, HubRootPortGetControllerLaneConfig(k));
  }
}

void SetLinkPowerControl(const ConfigBlockHeader* pmBlock) {
  if (pmBlock == nullptr) return;
  // The flag works both ways: when it is clear the bit is actively cleared, not left at its
  // earlier value. Only a missing block leaves the register alone.
  if (ConfigBlockRead32(pmBlock, kPowerManagementFlagsOffset) & kPowerManagementFlagLinkControl) {
    PrivateRegAndThenOr8(kLinkDecodePort, kLinkPowerControlReg, 0xFF, kLinkPowerControlBit3);
  } else {
    PrivateRegAndThenOr8(kLinkDecodePort, kLinkPowerControlReg,
                         static_cast<UINT8>(~kLinkPowerControlBit3), 0);
  }
}

bool IsHpetBlockAddress(UINT32 base) {
  // The select bits are masked out of the address and the rest must equal the first block's base.
  // With a two-bit select and a first block at 0xFED00000, 0xFED02000 passes, while 0xFED02800
  // fails because bit 11 remains.
  return (base & ~(static_cast<UINT32>(kSidebandBridgeHpetSelectMask) << 12)) == kHpetBaseFirst;
}

UINT16 HpetRequesterId(UINT32 flags) {
  // The policy packs bus, device and function into its flags dword at its own positions. Each is
  // shifted down, masked and put into the layout of the bridge's requester-id register.
  UINT32 id = kHpetRequesterBus.Put(0, (flags >> kHpetPolicyBusShift) & kHpetPolicyBusMask);
  id = kHpetRequesterDevice.Put(id, (flags >> kHpetPolicyDeviceShift) & kHpetPolicyDeviceMask);
  id = kHpetRequesterFunction.Put(id, (flags >> kHpetPolicyFunctionShift) & kHpetPolicyFunctionMask);
  return static_cast<UINT16>(id);
}

// Requester id, address select and enable of 0:31.1, with the bridge shown for the
// accesses and hidden again when it was hidden.
void ProgramHpetSelect(UINT32 flags, UINT32 policyBase) {
  const UINT32 config = PciConfigAddress(0, kSidebandBridgeDevice, kSidebandBridgeFunction, 0);
  UINT8 wasVisible = 1;
  EnsureSidebandBridgeVisible(config, &wasVisible);
  if (flags & kHpetPolicyFlagRequesterId) {
    MmioWrite16(config + kSidebandBridgeHpetRequesterIdReg, HpetRequesterId(flags));
  }
  const UINT8 old = MmioRead8(config + kSidebandBridgeHpetSelectReg);
  // Enable is set in every case, even when the base cannot be selected and the old select is kept.
  UINT8 value = static_cast<UINT8>(old | kSidebandBridgeHpetEnable);
  // Only the four HPET blocks can be selected; any other base leaves the select as it is.
  if (IsHpetBlockAddress(policyBase)) {
    // The select value is the address divided by 4 KB, cut to the select bits: a block 0x2000
    // above the first gives 2.
    value = static_cast<UINT8>((value & ~kSidebandBridgeHpetSelectMask) |
                               ((policyBase >> 12) & kSidebandBridgeHpetSelectMask));
  }
  // The read-back that follows forces the write out to the bridge before the bridge is hidden and
  // before the HPET is used at its new address.
  MmioWrite8(config + kSidebandBridgeHpetSelectReg, value);
  (void)MmioRead8(config + kSidebandBridgeHpetSelectReg);
  if (!wasVisible) MmioWrite8(config + kSidebandBridgeHideReg, kSidebandBridgeHide);
}

}  // namespace

void IoHubInit(const VOID* policy) {
  PostProgressCode(kProgressIoHubPolicyStart);
  // These blocks are looked up once here and may be nullptr. The helpers that receive them check
  // for that themselves.
  const ConfigBlockHeader* pmBlock =
      Block(policy, &kPowerManagementConfigBlockGuid, kPowerManagementBlockMinLength);
  const ConfigBlockHeader* watchdogBlock =
      Block(policy, &kWatchdogConfigBlockGuid, kWatchdogPolicyBlockMinLength);
  const ConfigBlockHeader* rootPortBlock =
      Block(policy, &kHubRootPortConfigBlockGuid, kHubRootPortBlockMinLength);

  if (pmBlock != nullptr) {
    (void)SetAcpiIoBase(ConfigBlockRead16(pmBlock, kPowerManagementAcpiIoBaseOffset));
  }
  // Done with or without a power management block, as is the PM MMIO base below. Later steps
  // depend on that base when they report a hub function as done.
  PciAndThenOr8(0, kPmDevice, kPmFunction, kPmHubControlReg, 0xFF, kPmHubControlBit1);
  (void)SetPmMmioBase();
  RewriteWatchdog(watchdogBlock);

  PostProgressCode(kProgressIoHubPolicyLanes);
  TuneLanes(policy);
  // Ports the policy does not want are turned off before the lane widths of the controllers are
  // set further down.
  DisableRootPortsTurnedOff(rootPortBlock);

  PostProgressCode(kProgressIoHubPolicyPortB8);
  IoHubConfigurePortB8Function(policy);
  PostProgressCode(kProgressIoHubPolicyFunction7);
  IoHubConfigureDevice31Function7();
  PostProgressCode(kProgressIoHubPolicySmbus);
  (void)SmbusInitController(static_cast<const ConfigBlockContainerHeader*>(policy));
  SetRootPortLaneWidths();
  SetLinkPowerControl(pmBlock);
  PrivateRegAndThenOr32(kLaneOwnerPort, kLaneOwnerPortControlReg, 0xFFFFFFFF,
                        kLaneOwnerPortControlBit31);

  PostProgressCode(kProgressIoHubPolicyHpet);
  // Takes the policy itself and not a block, because it looks up its own block and does nothing
  // without one.
  IoHubConfigureHpet(policy);
  IoHubRemovePort80Decode(policy);
  PostProgressCode(kProgressIoHubPolicyDone);
}

void IoHubConfigurePortB8Function(const VOID* policy) {
  const ConfigBlockHeader* block = Block(policy, &kHubPortB8ConfigBlockGuid, kHubPortB8BlockMinLength);
  // Without the block the policy has not said whether the function is wanted: it
  // stays as the earlier boot phase left it.
  if (block == nullptr) return;
  // From here on the block exists, so these two registers are set up the same way whether the
  // function is to be enabled or disabled.
  PrivateRegAndThenOr32(kPortB8, kPortB8Config30, ~kPortB8Config30Low.Mask(), kPortB8Config30Bit5);
  PrivateRegAndThenOr32(kPortB8, kPortB8Config08, ~kPortB8Config08Field.Mask(), 0);
  const bool enable = (ConfigBlockRead32(block, kHubPortB8FlagsOffset) & kHubPortB8FlagEnable) != 0;
  bool inUse = false;
  if (enable) {
    PostProgressCode(kProgressIoHubPolicyPortB8Enabled);
    PrivateRegAndThenOr32(kPortB8, kPortB8Control, 0xFFFFFFFF, kPortB8ControlEnable);
  } else {
    UINT32 control = 0;
    PrivateRegRead(kPortB8, kPortB8Control, 4, &control);
    // The in-use state is sampled before the enable bit is cleared, so it describes the function
    // as the earlier phase left it.
    inUse = kPortB8ControlInUse.Get(control) != 0;
    PrivateRegAndThenOr32(kPortB8, kPortB8Control, ~kPortB8ControlEnable, 0);
  }
  PrivateRegAndThenOr32(kPortB8, kPortB8Control, 0xFFFFFFFF, kPortB8ControlBit0);
  // A function that is neither wanted nor was in use needs no report, so the PM MMIO write is left
  // out.
  if (!enable && !inUse) return;
  const UINT32 pmMmio = UsablePmMmioBase();
  // The whole dword is written, which replaces anything else the control register held.
  // IoHubConfigureDevice31Function7 runs later and looks at this same done bit.
  if (pmMmio != 0) MmioWrite32(pmMmio + kPmMmioHubFunctionControl, kPmMmioHubFunctionDone);
}

void IoHubConfigureDevice31Function7() {
  if (PciRead16(0, kFunction7Device, kFunction7Function, kFunction7VendorIdReg) == kPciVendorIdAbsent) {
    return;
  }
  // May be 0, in which case the function is still configured and only the done report is skipped.
  const UINT32 pmMmio = UsablePmMmioBase();
  const bool decoded = (PciRead16(0, kFunction7Device, kFunction7Function, kFunction7CommandReg) &
                        kFunction7MemoryDecode) != 0;
  if (decoded) {
    // The function decodes wherever an earlier phase placed it: its control dword is
    // reached through the BAR, never at the temporary address.
    const UINT32 bar =
        PciRead32(0, kFunction7Device, kFunction7Function, kFunction7BarLowReg) & kFunction7BarBaseMask;
    const UINT32 barHigh = PciRead32(0, kFunction7Device, kFunction7Function, kFunction7BarHighReg);
    // The control register is reached with a 32-bit address, so a BAR placed above 4 GB or not
    // placed at all is left alone.
    if (bar != 0 && barHigh == 0) {
      MmioAndThenOr32(bar + kFunction7Control, 0xFFFFFFFF, kFunction7ControlBit0);
    }
    // The done bit may already be set by the port 0xB8 step, and then the register is not written
    // again.
    if (pmMmio != 0 && !HubFunctionDone(pmMmio)) {
      PostProgressCode(kProgressIoHubPolicyFunction7Decoded);
      MmioWrite32(pmMmio + kPmMmioHubFunctionControl, kPmMmioHubFunctionDone);
    }
    return;
  }
  // The function is not decoding, so it is given an address just long enough to set its control
  // bit. Both BAR halves are written before decode goes on, so it never answers at a leftover
  // address.
  PciWrite32(0, kFunction7Device, kFunction7Function, kFunction7BarLowReg, kFunction7TemporaryBar);
  PciWrite32(0, kFunction7Device, kFunction7Function, kFunction7BarHighReg, 0);
  PciAndThenOr16(0, kFunction7Device, kFunction7Function, kFunction7CommandReg, 0xFFFF,
                 kFunction7MemoryDecode);
  MmioAndThenOr32(kFunction7TemporaryBar + kFunction7Control, 0xFFFFFFFF, kFunction7ControlBit0);
  // Decode goes off before the BAR is cleared. In the other order the function would decode at
  // address 0 for a moment.
  PciWrite8(0, kFunction7Device, kFunction7Function, kFunction7CommandReg, 0);
  PciWrite32(0, kFunction7Device, kFunction7Function, kFunction7BarLowReg, 0);
  PrivateRegAndThenOr32(kFabricSegment3Port, kSegment3Function7Reg338, 0xFFFFFFFF,
                        kSegment3Function7Reg338Bit0);
  // The disable comes after the configuration and MMIO accesses, since the function may no longer
  // answer them once it is disabled.
  FabricDisableFunctionAt(kFabricSegment3Port, kSegment3Function7Control);
  if (pmMmio != 0 && !HubFunctionDone(pmMmio)) {
    PostProgressCode(kProgressIoHubPolicyFunction7Disabled);
    // Unlike the decoded case, this keeps the register's other bits and also sets bit 0 along with
    // the done bit.
    MmioAndThenOr32(pmMmio + kPmMmioHubFunctionControl, 0xFFFFFFFF,
                    kPmMmioHubFunctionDone | kPmMmioHubFunctionBit0);
  }
}

void IoHubConfigureHpet(const VOID* policy) {
  const ConfigBlockHeader* block = Block(policy, &kHpetConfigBlockGuid, kHpetPolicyBlockMinLength);
  if (block == nullptr) return;
  const UINT32 flags = ConfigBlockRead32(block, kHpetPolicyFlagsOffset);
  const UINT32 policyBase = ConfigBlockRead32(block, kHpetPolicyBaseOffset);
  // A policy base of 0 means the first HPET block. A base that is not an HPET block still goes
  // through, and the select then stays unchanged.
  ProgramHpetSelect(flags, policyBase == 0 ? kHpetBaseFirst : policyBase);
  // Everything after the select goes where the HPET now decodes.
  UINT32 base = kHpetBaseFirst;
  // The base is read back instead of taken from the policy because the two differ when the
  // policy's address could not be selected.
  GetHpetBase(&base);
  if (flags & kHpetPolicyFlagStartCounter) {
    MmioAndThenOr32(base + kHpetGeneralConfig, 0xFFFFFFFF, kHpetGeneralConfigEnable);
  }
  // The resource HOB reports the 4 KB block as uncached MMIO, and the allocation HOB marks it as
  // in use so that later phases do not hand the range out. Both use the base read back above.
  BuildResourceDescriptorHob(EFI_RESOURCE_MEMORY_MAPPED_IO,
                             EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                                 EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE,
                             base, kHpetBlockBytes);
  BuildMemoryAllocationHob(base, kHpetBlockBytes, EfiMemoryMappedIO);
}

void IoHubRemovePort80Decode(const VOID* policy) {
  const ConfigBlockHeader* block =
      Block(policy, &kPort80DecodeConfigBlockGuid, kPort80DecodeBlockMinLength);
  // Without the block nothing asks for the decode to go: it stays.
  if (block == nullptr) return;
  if (ConfigBlockRead32(block, kPort80DecodeFlagsOffset) & kPort80DecodeFlagKeep) return;
  UINT32 ranges[kLpcGenericDecodeCount] = {};
  // If the ranges cannot be read, nothing is removed.
  if (EFI_ERROR(GetLpcDecodeRanges(ranges))) return;
  for (UINTN j = 0; j < kLpcGenericDecodeCount; ++j) {
    // Base and length must both match, so a wider or shorter range that also starts at port 80 is
    // kept.
    if (kLpcRangeBase.Get(ranges[j]) != kPort80RangeStart ||
        kLpcRangeLength.Get(ranges[j]) != kPort80DecodeLength) {
      continue;
    }
    // Like every decode writer: a locked decode stays as it is on both sides.
    if (IsHubDecodeLocked()) return;
    // The range is cleared in the LPC function and in its copy on the link side, which must stay
    // the same. Both use slot j, so slot 2 is at +8 in each. The search ends with the first match.
    PciWrite32(0, kLpcDevice, kLpcFunction, kLpcGenericDecode0 + 4 * static_cast<UINT32>(j), 0);
    PrivateRegWrite(kLinkDecodePort, static_cast<UINT16>(kLinkLpcDecodeCopy0 + 4 * j), 4, 0);
    return;
  }
}

void IoHubSetDefaultSleepType() {
  UINT16 base = 0;
  // Without an ACPI I/O base the PM1 registers cannot be addressed, so nothing is changed.
  if (EFI_ERROR(GetAcpiIoBase(&base)) || base == 0) return;
  // On a wake the sleep type field still tells which state the platform is coming from, so it must
  // not be overwritten.
  if ((IoRead16(static_cast<UINT16>(base + kAcpiPm1Status)) & kPm1StatusWake) != 0) return;
  const UINT16 port = static_cast<UINT16>(base + kAcpiPm1Control);
  // Just the sleep type field changes and the other control bits are written back as read. This
  // does not put the platform to sleep, since that takes the separate sleep enable bit, which
  // reads as zero.
  IoWrite16(port, static_cast<UINT16>(kPm1ControlSleepType.Put(IoRead16(port), kSleepTypeSoftOff)));
}
