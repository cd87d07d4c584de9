/*
 * Brings the hub to a known state before any policy is read. IoHubEarlyInit shows the sideband
 * bridge, makes sure the private-register window is placed, works out whether the PM MMIO block
 * can be used and passes its base, or 0, down to the programming steps. Those write fixed
 * defaults, restart the clock after a power loss and then disable root ports and functions
 * according to straps, lane configuration and the fuse status. The order matters: private-register
 * accesses need the window, and the bridge's own registers need the bridge visible.
 */
#include "hub/io_hub_early.h"

#include "chipset/io_hub_identity.h"
#include "chipset/link_decode_regs.h"
#include "chipset/pm_bases.h"
#include "chipset/pm_regs.h"
#include "chipset/private_reg.h"
#include "chipset/progress_code.h"
#include "chipset/sideband_bridge_regs.h"
#include "hub/device23_regs.h"
#include "hub/fabric.h"
#include "hub/hub_fabric_regs.h"
#include "hub/lpc_decode.h"
#include "hub/root_ports.h"
#include "hub/rtc_regs.h"
#include "hub/sideband_message.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kSidebandBridgeDefaults[kSidebandBridgeDefaultsCount] = {0,      0,    0,   0,
                                                                          0, 0xF000, 0x10, 0};
// Segment-3 functions disabled when status bit 6 is set, in this order; 4 and 5 only
// on series 2.
constexpr UINT8 kSegment3FusedOrderHead[] = {7, 6, 10, 9, 8};
constexpr UINT8 kSegment3FusedOrderSeries2[] = {5, 4};
constexpr UINT8 kSegment3FusedOrderTail[] = {3, 2, 1, 0};
constexpr UINT8 kSegment2FusedOrder[] = {2, 1, 0};
constexpr UINT8 kSegment2AlwaysDisabled = 3;

bool IsSeries2() { return GetIoHubSeries() == kIoHubSeries2; }

UINT32 SidebandBridgeConfig(UINT32 reg) {
  return PciConfigAddress(0, kSidebandBridgeDevice, kSidebandBridgeFunction, reg);
}

bool PmFunctionPresent() {
  return PciRead16(0, kPmDevice, kPmFunction, kPmVendorIdReg) != kPciVendorIdAbsent;
}

// The window base register of 0:31.1 holds the window's address; a top byte of 0
// means the earlier firmware did not place it.
void OpenPrivateRegWindow() {
  if ((MmioRead32(SidebandBridgeConfig(kSidebandBridgeWindowBaseReg)) &
       kSidebandBridgeWindowPlacedMask) != 0) {
    return;
  }
  // The address goes in before memory decode is switched on, so the bridge does not start decoding
  // at a stale address. A window that is already placed is left untouched, command register
  // included.
  MmioWrite32(SidebandBridgeConfig(kSidebandBridgeWindowBaseReg), kPrivateRegWindowBase);
  MmioAndThenOr8(SidebandBridgeConfig(kSidebandBridgeCommandReg), 0xFF,
                 kSidebandBridgeMemoryDecode);
}

// The PM MMIO block is usable only when 0:31.2 reports a base and decodes it.
UINT32 UsablePmMmioBase(UINT32 base) {
  // A result of 0 tells the callers to leave out the steps that go through this block.
  if (base == 0) return 0;
  if ((PciRead16(0, kPmDevice, kPmFunction, kPmDecodeControlReg) & kPmMmioDecodeEnable) == 0) {
    return 0;
  }
  return base;
}

void RtcReadModifyWrite(UINT8 reg, UINT8 clear, UINT8 set) {
  // The index write selects the register for both the read and the write that follow, so no other
  // access to the index port may come in between. A bit named in both clear and set ends up set.
  IoWrite8(kRtcIndexPort, reg);
  const UINT8 value = IoRead8(kRtcDataPort);
  IoWrite8(kRtcDataPort, static_cast<UINT8>((value & ~clear) | set));
}

// After a power loss the clock's divider may hold anything: hold it in reset with
// updates inhibited, start it at the normal rate, then release the updates.
void RecoverRtcAfterPowerLoss() {
  // Bits 4 to 6 hold the divider, and the other bits of register A are kept. A value of 0x36
  // becomes 0x66 here (divider 110, reset) and 0x26 in the third step (divider 010, normal rate).
  RtcReadModifyWrite(kRtcRegisterA, kRtcDividerBit4, kRtcDividerBit5 | kRtcDividerBit6);
  RtcReadModifyWrite(kRtcRegisterB, 0, kRtcUpdateInhibit);
  RtcReadModifyWrite(kRtcRegisterA, kRtcDividerBit4 | kRtcDividerBit6, kRtcDividerBit5);
  RtcReadModifyWrite(kRtcRegisterB, kRtcUpdateInhibit, 0);
}

void SetFunctionDisableBit(UINT8 port, UINT16 offset) { FabricDisableFunctionAt(port, offset); }

void DisableRootPortsMergedIntoWiderLinks(UINT8 controllers) {
  for (UINT8 k = 0; k < controllers; ++k) {
    const UINT8 first = static_cast<UINT8>(kRootPortsPerController * k);
    UINT32 value = 0;
    // A controller whose configuration cannot be read keeps all its ports.
    if (EFI_ERROR(HubRootPortReadLaneConfig(first, &value))) continue;
    // The port that leads a link stays and the ports whose lanes it absorbed go. For the
    // controller starting at port 8, two x2 links disable 9 and 11, while one x4 link disables 9,
    // 10 and 11.
    switch (kRootPortLaneConfig.Get(value)) {
      case kLaneConfigX2X1X1:
        HubRootPortDisable(first + 1);
        break;
      case kLaneConfigTwoX2:
        HubRootPortDisable(first + 1);
        HubRootPortDisable(first + 3);
        break;
      case kLaneConfigX4:
        HubRootPortDisable(first + 1);
        HubRootPortDisable(first + 2);
        HubRootPortDisable(first + 3);
        break;
      default:
        break;
    }
  }
}

// Configuration writes to device 25's functions through their sideband endpoint; the
// read-back of 0x84 completes the sequence (its value is not needed).
void ConfigureDevice25OverSideband() {
  const UINT8 functions[] = {kDevice25Function2Id, kDevice25Function1Id};
  for (UINT8 functionId : functions) {
    struct Step {
      UINT16 Reg;
      UINT32 Opcode;
      UINT32 Value;
    } const steps[] = {{kDevice25ConfigA0, kSidebandOpConfigWrite, kDevice25ConfigA0Value},
                       {kDevice25Config84, kSidebandOpConfigWrite, kDevice25Config84Value},
                       {kDevice25Config84, kSidebandOpConfigRead, 0}};
    for (const Step& step : steps) {
      // The message carries a writable pointer, so each step gets its own copy of the value and
      // the constant table stays out of reach. For the read step this variable is also the data
      // buffer.
      UINT32 data = step.Value;
      UINT8 response = 0;
      SidebandMessage message{};
      message.Address = step.Reg;
      message.FunctionId = functionId;
      message.Data = &data;
      message.Response = &response;
      message.Opcode = step.Opcode;
      SendSidebandMessage(&message, kDevice25SidebandPort);
    }
  }
}

}  // namespace

EFI_STATUS IoHubEarlyInit() {
  PostProgressCode(kProgressIoHubEarlyStart);
  (void)IsSupportedIoHub();  // fills the identification cache
  // The bridge's own registers read all ones while it is hidden: show it for the
  // window check and the defaults, and hide it again afterwards.
  const UINT32 bridgeConfig = SidebandBridgeConfig(0);
  // Starting from 1 means the bridge is hidden again only if the call reports that it had been
  // hidden.
  UINT8 bridgeWasVisible = 1;
  EnsureSidebandBridgeVisible(bridgeConfig, &bridgeWasVisible);
  OpenPrivateRegWindow();
  UINT32 pmMmioBase = 0;
  const EFI_STATUS status = GetPmMmioBase(&pmMmioBase);
  PostProgressCode(kProgressIoHubEarlyDefaults);
  // A failed base read does not stop the defaults. They run with 0, which drops the PM MMIO steps,
  // and the failure is still returned at the end.
  IoHubProgramEarlyDefaults(EFI_ERROR(status) ? 0 : UsablePmMmioBase(pmMmioBase));
  if (!bridgeWasVisible) MmioWrite8(bridgeConfig + kSidebandBridgeHideReg, kSidebandBridgeHide);
  PostProgressCode(kProgressIoHubEarlyDone);
  return status;
}

// Expects an open private-register window and a visible sideband bridge, both arranged by
// IoHubEarlyInit. The bridge writes below would not reach their registers while it is hidden.
void IoHubProgramEarlyDefaults(UINT32 pmMmioBase) {
  HubRootPortAssignDeviceIds();
  IoHubProbeDevice23Units();
  SetIoHubEarlyControlBit();
  PrivateRegAndThenOr8(kLinkDecodePort, kLinkEarlyControlReg, 0xFF, kLinkEarlyControlBits);
  PrivateRegAndThenOr32(kLinkDecodePort, kLinkEarlyControl2Reg, ~kLinkEarlyControl2Bit0, 0);
  // Entry i goes to the dword 4 * i bytes after the first register, so the 0xF000 at index 5 lands
  // at +20 and the 0x10 at index 6 at +24. The zeros are written too, which clears whatever those
  // registers held.
  for (UINT32 i = 0; i < kSidebandBridgeDefaultsCount; ++i) {
    MmioWrite32(SidebandBridgeConfig(kSidebandBridgeDefaultsFirst + 4 * i),
                kSidebandBridgeDefaults[i]);
  }
  MmioAndThenOr8(SidebandBridgeConfig(kSidebandBridgeEarlyControlReg), 0xFF,
                 kSidebandBridgeEarlyControlBit0);
  // Reads from an absent PCI function return all ones, which would look like a set power-loss bit.
  // The presence test keeps the clock from being restarted for that reason.
  if (PmFunctionPresent() &&
      (PciRead8(0, kPmDevice, kPmFunction, kPmGeneralStatusReg) & kPmRtcPowerLost) != 0) {
    RecoverRtcAfterPowerLoss();
  }
  if (pmMmioBase != 0) MmioWrite32(pmMmioBase + kPmMmioEarlyControl, kPmMmioEarlyControlValue);
  PciAndThenOr32(0, kPmDevice, kPmFunction, kPmResetControlReg, ~kPmGlobalResetEnable, 0);
  (void)IoHubAddPort80Decode();
  // Runs after the defaults and takes the same base, so with 0 it still handles root ports and the
  // unconditional disables but sees no fused functions.
  IoHubDisableFusedFunctions(pmMmioBase);
  if (IsSeries2()) {
    // The same bit is cleared on both kinds of hub, but the register sits behind a different
    // private port on series 2.
    PrivateRegAndThenOr8(kFabricSegment1Port, kFabricLateControlSeries2,
                         static_cast<UINT8>(~kFabricLateControlBit5), 0);
  } else {
    PrivateRegAndThenOr8(kFabricSegment3Port, kFabricLateControlOther,
                         static_cast<UINT8>(~kFabricLateControlBit5), 0);
  }
}

void IoHubDisableFusedFunctions(UINT32 pmMmioBase) {
  const bool series2 = IsSeries2();
  // Without the PM MMIO block there is no status to trust: nothing counts as fused off.
  const UINT32 fused = pmMmioBase != 0 ? MmioRead32(pmMmioBase + kPmMmioFunctionDisableStatus) : 0;
  const UINT8 ports = GetIoHubRootPortCount();
  const UINT8 controllers = static_cast<UINT8>(ports / kRootPortsPerController);
  // Zeroed so that a controller whose strap register is not read shows no fused ports.
  UINT32 straps[kRootPortControllerCount] = {};
  for (UINT8 k = 0; k < controllers && k < kRootPortControllerCount; ++k) {
    PrivateRegRead(kRootPortControllers[k].PrivatePort, kRootPortControllerStrapReg, 4, &straps[k]);
  }
  for (UINT8 i = 0; i < ports; ++i) {
    // The strap register has one flag per port of its controller. With four ports to a controller,
    // port 6 is tested in straps[1] at kRootPortFusedFirstBit + 2.
    const UINT32 flag = 1u << (kRootPortFusedFirstBit + i % kRootPortsPerController);
    if ((straps[i / kRootPortsPerController] & flag) != 0) HubRootPortDisable(i);
  }
  // Needs no fuse information: the ports turned off here are those left without lanes by the
  // configured link widths.
  DisableRootPortsMergedIntoWiderLinks(controllers);

  if (fused & kFusedBit19) {
    SetFunctionDisableBit(kFabricSegment2Port,
                          series2 ? kSegment2FusedBit19Series2 : kSegment2FusedBit19Other);
  }
  if (fused & kFusedFixedFunction) FabricDisableSegment1FixedDevice();
  // Set whatever the fuse status says, and before the segment-3 devices are disabled.
  PrivateRegAndThenOr32(kFabricSegment3Port, kSegment3AlwaysReg, 0xFFFFFFFF, kSegment3AlwaysBit);
  if (fused & kFusedSegment3Group) {
    for (UINT8 index : kSegment3FusedOrderHead) FabricDisableSegment3Device(index);
    if (series2) {
      for (UINT8 index : kSegment3FusedOrderSeries2) FabricDisableSegment3Device(index);
    }
    for (UINT8 index : kSegment3FusedOrderTail) FabricDisableSegment3Device(index);
  }
  if (GetIoHubSeries() == kIoHubSeries1) {
    ConfigureDevice25OverSideband();
    if (pmMmioBase != 0) {
      MmioAndThenOr32(pmMmioBase + kPmMmioSeries1Control, 0xFFFFFFFF, kPmMmioSeries1ControlBits);
    }
  }
  if (series2) {
    if (fused & kFusedSegment2Group) {
      for (UINT8 index : kSegment2FusedOrder) FabricDisableSegment2Device(index);
    }
    // Disabled on every series 2 hub, after the fused group and independent of it.
    FabricDisableSegment2Device(kSegment2AlwaysDisabled);
    if (fused & kFusedBit2) SetFunctionDisableBit(kFabricSegment1Port, kSegment1FusedBit2Series2);
  }
  if (fused & kFusedBit1) SetFunctionDisableBit(kFabricSegment3Port, kSegment3FusedBit1);
  if (fused & kFusedRootPortLow) {
    if (series2) {
      SetFunctionDisableBit(kFabricSegment1Port, kSegment1FusedBit0Series2);
    } else {
      SetFunctionDisableBit(kFabricSegment3Port, kSegment3FusedBit0Other);
    }
  }
}

void IoHubProbeDevice23Units() {
  // An absent device reads all ones as its vendor id, and there is then nothing to probe.
  if (PciRead16(0, kDevice23Device, kDevice23Function, kDevice23VendorIdReg) == kPciVendorIdAbsent) {
    return;
  }
  for (UINT8 unit = 0; unit < kDevice23UnitCount; ++unit) {
    // The unit select is an index: the enable and probe accesses below are made with this unit
    // selected. It is a byte write, so the upper bytes of the same dword are not disturbed.
    PciWrite8(0, kDevice23Device, kDevice23Function, kDevice23UnitSelectReg, unit);
    PciAndThenOr32(0, kDevice23Device, kDevice23Function, kDevice23UnitEnableReg, 0xFFFFFFFF,
                   kDevice23UnitEnable);
    PciAndThenOr8(0, kDevice23Device, kDevice23Function, kDevice23UnitProbeReg, 0xFF,
                  kDevice23UnitProbeBit);
    // The probe bit is set and read back. If it holds, the unit is recorded as found; if it reads
    // 0, the OR below adds nothing.
    const UINT8 stuck =
        PciRead8(0, kDevice23Device, kDevice23Function, kDevice23UnitProbeReg) & kDevice23UnitProbeBit;
    // The result goes into the dword that also holds the unit select, at a position moved up by
    // the unit number. Using OR keeps the results of earlier units.
    PciAndThenOr32(0, kDevice23Device, kDevice23Function, kDevice23UnitSelectReg, 0xFFFFFFFF,
                   static_cast<UINT32>(stuck) << (kDevice23UnitFoundFirstBit + unit));
    // The probe bit is cleared while the unit is still enabled, and the enable goes last, which
    // undoes the setup in reverse order.
    PciAndThenOr8(0, kDevice23Device, kDevice23Function, kDevice23UnitProbeReg,
                  static_cast<UINT8>(~kDevice23UnitProbeBit), 0);
    PciAndThenOr32(0, kDevice23Device, kDevice23Function, kDevice23UnitEnableReg,
                   ~kDevice23UnitEnable, 0);
  }
}
