/*
 * Drives the root ports' PCIe links with functions that call one another through the RootPortOps
 * table, so replacing a slot also changes its callers. Enumerate builds the port records,
 * DetectEndpoints adds negotiated width, active lanes and targets, and the training and preset
 * code reads those fields, so the two must run in that order. TrainToSpeed escalates from a width
 * retrain to a plain retrain to an endpoint reset. The silicon table must hang in slot 0 before
 * ApplyLanePresets runs, which uses it without a test, while Enumerate accepts a null one.
 */
#include "hostbridge/root_port_ops.h"

#include "chipset/gpio.h"
#include "chipset/time_base.h"
#include "cpu/processor_identity.h"
#include "host_bridge_policy.h"
#include "hostbridge/chipset_link.h"
#include "hostbridge/host_bridge_links.h"
#include "hostbridge/root_port_margin.h"
#include "hostbridge/root_port_regs.h"
#include "hostbridge/root_port_silicon.h"
#include "platform/platform.h"

namespace {

// Each wait does at most 100 delays of 1 ms, so a link that never trains costs about 100 ms per
// wait.
constexpr UINT32 kTrainingRounds = 100;
constexpr UINT32 kTrainingRoundMicroSeconds = 1000;
constexpr UINT32 kResetPulseMicroSeconds = 100;
constexpr UINT32 kDisablePulseMicroSeconds = 1;
constexpr UINT8 kSet1Max = 9, kSet2Max = 9, kHintMax = 6;
constexpr UINT8 kSet1Replacement = 8, kSet2Replacement = 7, kHintReplacement = 2;
constexpr UINT8 kEndpointBus = 1;
constexpr UINT32 kEndpointAbsent = 0xFFFFFFFF;

// The widths each bifurcation gives functions 0, 1, 2 (0: the function has no lanes).
constexpr UINT8 kBifurcationWidths[4][kRootPortFunctions] = {
    {8, 4, 4}, {16, 0, 0}, {8, 8, 0}, {16, 0, 0}};

UINT16 Read16(const PortRecord* port, UINT32 reg) {
  return MmioRead16(port->ConfigBase + reg);
}
UINT32 Read32(const PortRecord* port, UINT32 reg) {
  return MmioRead32(port->ConfigBase + reg);
}
void AndOr16(const PortRecord* port, UINT32 reg, UINT16 andMask, UINT16 orValue) {
  MmioAndThenOr16(port->ConfigBase + reg, andMask, orValue);
}
void AndOr32(const PortRecord* port, UINT32 reg, UINT32 andMask, UINT32 orValue) {
  MmioAndThenOr32(port->ConfigBase + reg, andMask, orValue);
}
UINT32 Cap(const PortRecord* port) {
  return port->CapabilityOffset;
}
UINT32 FunctionBase(UINT8 function) {
  return kRootPortConfigWindow + (static_cast<UINT32>(function) << kRootPortFunctionShift);
}

// The tested bit means "down", so a register that reads all ones counts as link down.
BOOLEAN IsLinkUp(RootPortOps*, PortRecord* port) {
  return (Read16(port, kPortLinkActive) & kPortLinkActiveDown) == 0 ? kTrue : kFalse;
}
BOOLEAN LinkIsCardPresent(RootPortOps*, PortRecord* port) {
  return (Read16(port, Cap(port) + kCapSlotStatus) & kSlotStatusPresence) != 0 ? kTrue : kFalse;
}
void LinkSetDisable(RootPortOps*, PortRecord* port, BOOLEAN disable) {
  if (disable) {
    AndOr16(port, Cap(port) + kCapLinkControl, 0xFFFF, kLinkControlDisable);
  } else {
    AndOr16(port, Cap(port) + kCapLinkControl, static_cast<UINT16>(~kLinkControlDisable), 0);
  }
}
// Only requests the retrain and returns at once; callers that need the result follow it with
// WaitForTraining.
void LinkRetrain(RootPortOps*, PortRecord* port) {
  AndOr16(port, Cap(port) + kCapLinkControl, 0xFFFF, kLinkControlRetrainBit);
}
// A link status of 0x1103, for example, gives width 16 here (bits 4-9) and speed 3 in
// LinkGetCurrentSpeed (bits 0-3).
UINT8 LinkGetNegotiatedWidth(RootPortOps*, PortRecord* port) {
  return static_cast<UINT8>(kLinkStatusWidth.Get(Read16(port, Cap(port) + kCapLinkStatus)));
}
UINT8 LinkGetCurrentSpeed(RootPortOps*, PortRecord* port) {
  return static_cast<UINT8>(kLinkStatusSpeed.Get(Read16(port, Cap(port) + kCapLinkStatus)));
}
UINT8 LinkGetTargetSpeed(RootPortOps*, PortRecord* port) {
  return static_cast<UINT8>(kLinkControl2Target.Get(Read16(port, Cap(port) + kCapLinkControl2)));
}
// The running link keeps its speed until the next retrain, so callers pair this with LinkRetrain.
void LinkSetTargetSpeed(RootPortOps*, PortRecord* port, UINT8 speed) {
  AndOr16(port, Cap(port) + kCapLinkControl2, static_cast<UINT16>(~kLinkControl2Target.Mask()),
          static_cast<UINT16>(speed & 0xF));
}

UINT8 GetPcieCapOffset(RootPortOps*, PortRecord* port) {
  if (port->Bus == kRootPortBus && port->Device == kRootPortDevice) return kRootPortExpressCap;
  return PciFindExpressCapability(port->Bus, port->Device, port->Function);
}

// The processor check comes first, so the window is not read on a processor without these links; a
// vendor ID of 0xFFFF means that no device answers.
BOOLEAN IsComplexPresent(RootPortOps*) {
  if (!HostBridgeHasPcieLinks(GetCpuSignature())) return kFalse;
  return MmioRead16(kRootPortConfigWindow) != 0xFFFF ? kTrue : kFalse;
}

// The caller's array needs room for kRootPortFunctions records. Functions without lanes or without
// an answer are skipped and the records are packed, so an index into ports is not a function
// number: use port.Function.
void Enumerate(RootPortOps* ops, PortRecord* ports, UINT8* count) {
  const UINT8 bifurcation = RootPortBifurcation();
  const BOOLEAN speed3 =
      (PciRead32(0, 0, 0, kHbCapabilityB) & kHbSpeed3NotAllowed) == 0 ? kTrue : kFalse;
  const BOOLEAN reversed = RootPortLanesReversed();
  const ConfigBlockHeader* policy = ops->SiliconOps != nullptr ? ops->SiliconOps->PcieConfig : nullptr;
  UINT8 n = 0;
  for (UINT8 f = 0; f < kRootPortFunctions; ++f) {
    const UINT8 width = kBifurcationWidths[bifurcation][f];
    if (width == 0 || MmioRead16(FunctionBase(f)) == 0xFFFF) continue;
    PortRecord& port = ports[n++];
    ZeroMem(&port, sizeof(port));
    port.Bus = kRootPortBus;
    port.Device = kRootPortDevice;
    port.Function = f;
    port.ConfigBase = FunctionBase(f);
    // Bus and Device must be set before this call, because the slot picks the fixed root-port
    // offset or the list walk by them.
    port.CapabilityOffset = ops->GetPcieCapOffset(ops, &port);
    port.MaxWidth = width;
    port.LaneCount = width;
    const UINT8 policySpeed = policy != nullptr ? RootPortGetSpeedPolicy(f, policy) : 0;
    // Policy 0, which a null policy also gives, means no limit and becomes 3. The host-bridge
    // capability then lowers 3 to 2, while a policy of 1 stays 1.
    port.MaxSpeed = policySpeed == 0 ? 3 : policySpeed;
    if (!speed3 && port.MaxSpeed > 2) port.MaxSpeed = 2;
    port.EndpointId = kEndpointAbsent;
    port.SweepNeeded = 1;
    // Each function's lanes sit at fixed positions of the complex, so a port keeps
    // its lanes when a port before it is fused off.
    const UINT8 first = kRootPortFirstLane[f];
    // Function 1 at width 8 gets 8 to 15, or 7 down to 0 when reversed. ApplyLanePresets undoes
    // the mirroring with the same 15 - n when it needs the physical lane.
    for (UINT8 j = 0; j < width; ++j) {
      port.LaneNumbers[j] = reversed ? static_cast<UINT8>(15 - first - j)
                                     : static_cast<UINT8>(first + j);
    }
  }
  *count = n;
}

// Bus 1 is lent to one port at a time to reach the device behind it. A port without an answering
// endpoint keeps target speed and width 0, which makes ApplyLanePresets skip it.
void DetectEndpoints(RootPortOps* ops, PortRecord* ports, UINT8 count) {
  for (UINT8 i = 0; i < count; ++i) {
    PortRecord* port = &ports[i];
    port->NegotiatedWidth = ops->LinkGetNegotiatedWidth(ops, port);
    // Only the first NegotiatedWidth entries are refreshed; later entries keep their old content,
    // so readers must stop at that width.
    for (UINT8 j = 0; j < port->NegotiatedWidth && j < kPortLanes; ++j)
      port->ActiveLanes[j] = port->LaneNumbers[j];
    port->EndpointId = kEndpointAbsent;
    port->EndpointPresent = 0;
    port->EndpointMaxSpeed = port->EndpointMaxWidth = 0;
    port->TargetSpeed = port->TargetWidth = 0;
    if (ops->IsLinkUp(ops, port)) {
      AndOr32(port, kPciBusNumbers, ~kPciBusNumbersSecondarySubordinate, kPciBusNumbersScan);
      // The vendor ID is read-only, so this changes no register; a PCIe device learns its own bus
      // number from a configuration write it receives.
      PciWrite16(kEndpointBus, 0, 0, 0, 0);
      const UINT32 id = PciRead32(kEndpointBus, 0, 0, 0);
      // An endpoint that does not answer (all ones) is no endpoint: the port is
      // then treated like one whose link stayed down.
      if (id != kEndpointAbsent) {
        port->EndpointId = id;
        port->EndpointPresent = 1;
        const UINT8 cap = PciFindExpressCapability(kEndpointBus, 0, 0);
        if (cap != 0) {
          const UINT32 caps = PciRead32(kEndpointBus, 0, 0, cap + kCapLinkCaps);
          port->EndpointMaxSpeed = static_cast<UINT8>(kLinkCapsSpeed.Get(caps));
          port->EndpointMaxWidth = static_cast<UINT8>(kLinkCapsWidth.Get(caps));
        } else {
          // Without an Express capability the limits of the endpoint are unknown, so what the link
          // runs at now is taken as its maximum.
          port->EndpointMaxSpeed = ops->LinkGetCurrentSpeed(ops, port);
          port->EndpointMaxWidth = port->NegotiatedWidth;
        }
        // Each target is the smaller of both sides: a port limited to 3 with an endpoint limited
        // to 2 gets 2.
        port->TargetSpeed = port->MaxSpeed < port->EndpointMaxSpeed ? port->MaxSpeed
                                                                     : port->EndpointMaxSpeed;
        port->TargetWidth = port->MaxWidth < port->EndpointMaxWidth ? port->MaxWidth
                                                                     : port->EndpointMaxWidth;
      }
      // Bus 1 must be released before the next port is scanned, or two ports would both claim it.
      // The endpoint cannot be reached by configuration cycles after this.
      AndOr32(port, kPciBusNumbers, ~kPciBusNumbersSecondarySubordinate, 0);
    }
    ops->SkipHook(ops, port);
  }
}

// Replaces a value that is too high instead of limiting it: with maximum 9 and replacement 8, 9
// stays 9 but 12 becomes 8.
UINT8 Clamp(UINT8 value, UINT8 max, UINT8 replacement) {
  return value > max ? replacement : value;
}

// The range check is done in place, so the caller's table holds the corrected values afterwards.
void ProgramLanePresets(RootPortOps*, PortPresetTableEntry* table, UINT8 count) {
  for (UINT8 e = 0; e < count; ++e) {
    PortPresetTableEntry& entry = table[e];
    const PortRecord* port = entry.Port;
    const UINT8 lanes = port->LaneCount <= kPortLanes ? port->LaneCount : kPortLanes;
    for (UINT8 k = 0; k < lanes; ++k) {
      entry.Set1[k] = Clamp(entry.Set1[k], kSet1Max, kSet1Replacement);
      entry.Set2[k] = Clamp(entry.Set2[k], kSet2Max, kSet2Replacement);
      entry.Hint[k] = Clamp(entry.Hint[k], kHintMax, kHintReplacement);
    }
    // One register serves two lanes: lane 5 is the odd half of j = 2, at offset 0xDA8. The widths
    // from Enumerate are even, so the division drops no lane.
    for (UINT8 j = 0; j < lanes / 2; ++j) {
      const UINT8 a = static_cast<UINT8>(2 * j), b = static_cast<UINT8>(2 * j + 1);
      // With Set1 7, Set2 7 and Hint 2 on both lanes the value becomes 0x27072707. The keep mask
      // covers exactly the bits outside these six fields.
      UINT32 value = kLanePresetSet1Even.Put(0, entry.Set1[a]);
      value = kLanePresetSet2Even.Put(value, entry.Set2[a]);
      value = kLanePresetHintEven.Put(value, entry.Hint[a]);
      value = kLanePresetSet1Odd.Put(value, entry.Set1[b]);
      value = kLanePresetSet2Odd.Put(value, entry.Set2[b]);
      value = kLanePresetHintOdd.Put(value, entry.Hint[b]);
      AndOr32(port, kPortLanePresets + 4u * j, kPortLanePresetsKeep, value);
    }
  }
}

EFI_STATUS SetEqualizationBit(RootPortOps*, PortRecord* ports, UINT8 count, BOOLEAN set) {
  for (UINT8 i = 0; i < count; ++i) {
    if (set) {
      AndOr32(&ports[i], kPortEqControl, 0xFFFFFFFF, kPortEqControlBit15);
    } else {
      AndOr32(&ports[i], kPortEqControl, ~kPortEqControlBit15, 0);
    }
  }
  return EFI_SUCCESS;
}

// Deliberately empty, so that DetectEndpoints can call the slot for every port without a null
// test.
void SkipHook(RootPortOps*, PortRecord*) {}

// Waits for equalization to complete and then for the settled state, with one shared budget: 60
// rounds spent on the first leave 40 for the second. An endpoint below speed 3 skips the first
// stage, as does a port with no endpoint, whose maximum is 0. Each register is read before the
// budget is tested, so success after the last delay still counts.
EFI_STATUS WaitForTraining(RootPortOps*, PortRecord* port) {
  UINT32 rounds = 0;
  bool equalized = port->EndpointMaxSpeed < 3;
  while (!equalized) {
    equalized = (Read16(port, Cap(port) + kCapLinkStatus2) & kLinkStatus2EqComplete) != 0;
    if (equalized || rounds >= kTrainingRounds) break;
    MicroSecondDelay(kTrainingRoundMicroSeconds);
    ++rounds;
  }
  if (!equalized) return EFI_TIMEOUT;
  for (;;) {
    if (kPortEqState.Get(Read32(port, kPortEqStatus)) == kPortEqSettled) return EFI_SUCCESS;
    if (rounds >= kTrainingRounds) return EFI_TIMEOUT;
    MicroSecondDelay(kTrainingRoundMicroSeconds);
    ++rounds;
  }
}

// A link already at the width or wider is left alone. Otherwise the result must match exactly:
// asking for 8 and getting 4 is EFI_DEVICE_ERROR. The record's NegotiatedWidth is not refreshed
// here.
EFI_STATUS RetrainToWidth(RootPortOps* ops, PortRecord* port, UINT8 width) {
  if (ops->LinkGetNegotiatedWidth(ops, port) >= width) return EFI_SUCCESS;
  // 0x224 is a lane-enable mask: the code that enables the first `width` lanes.
  AndOr32(port, kPortLaneEnable, ~kPortLaneEnableMask.Mask(), RootPortLaneEnableCode(width));
  // Taking the link down and up makes both ends negotiate the width anew under the reduced lane
  // mask.
  ops->LinkSetDisable(ops, port, kTrue);
  MicroSecondDelay(kDisablePulseMicroSeconds);
  ops->LinkSetDisable(ops, port, kFalse);
  const EFI_STATUS status = ops->WaitForTraining(ops, port);
  // All lanes are enabled again before the status is tested, so a timeout does not leave the port
  // restricted.
  AndOr32(port, kPortLaneEnable, 0xFFFFFFFF, kPortLaneEnableAll);
  if (EFI_ERROR(status)) return status;
  return ops->LinkGetNegotiatedWidth(ops, port) == width ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS SetResetGpio(RootPortOps*, UINT32 pad, UINT8 level) {
  return EFI_ERROR(GpioSetOutput(pad, level)) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// Translates assert and release into a pad level: with ActiveLevel 0, asserting drives 0 and
// releasing drives 1. Any nonzero ActiveLevel counts as 1.
EFI_STATUS DriveSignal(RootPortOps* ops, PortRecord* port, const PresetSearchSettings* settings,
                       BOOLEAN assert) {
  const PortConfigEntry* entry = RootPortFindConfigEntry(settings, port);
  if (entry == nullptr) return EFI_NOT_FOUND;
  if (entry->SignalEnable != 1) return EFI_UNSUPPORTED;
  const UINT8 active = entry->ActiveLevel != 0 ? 1 : 0;
  return ops->SetResetGpio(ops, entry->SignalPad, assert ? active : static_cast<UINT8>(1 - active));
}

// Acts on all three functions through the fixed capability offset, so it needs no port records and
// does not depend on which ports were enumerated.
void SetComplexLinkDisable(bool disable) {
  for (UINT8 f = 0; f < kRootPortFunctions; ++f) {
    const UINT32 control = FunctionBase(f) + kRootPortExpressCap + kCapLinkControl;
    if (disable) {
      MmioAndThenOr16(control, 0xFFFF, kLinkControlDisable);
    } else {
      MmioAndThenOr16(control, static_cast<UINT16>(~kLinkControlDisable), 0);
    }
  }
}

// Unlike WaitForTraining, this neither skips slower endpoints nor waits for the settled state.
EFI_STATUS WaitForEqualizationComplete(PortRecord* port) {
  for (UINT32 round = 0;; ++round) {
    if ((Read16(port, Cap(port) + kCapLinkStatus2) & kLinkStatus2EqComplete) != 0)
      return EFI_SUCCESS;
    if (round >= kTrainingRounds) return EFI_TIMEOUT;
    MicroSecondDelay(kTrainingRoundMicroSeconds);
  }
}

// The equalization bit has to be set before the pulse, since the links train as soon as the reset
// is released.
EFI_STATUS RetrainWithEndpointReset(RootPortOps* ops, PortRecord* port,
                                    const PresetSearchSettings* settings) {
  const PortConfigEntry* entry = RootPortFindConfigEntry(settings, port);
  if (entry == nullptr) return EFI_NOT_FOUND;
  // Every port behind the same reset signal goes through the reset with it.
  for (UINT8 i = 0; i < settings->Count; ++i) {
    const PortConfigEntry& other = settings->Entries[i];
    // The port's own entry matches too, so this loop also covers the port being retrained.
    if (other.Port != nullptr && other.SignalEnable == entry->SignalEnable &&
        other.SignalPad == entry->SignalPad && other.ActiveLevel == entry->ActiveLevel) {
      ops->SetEqualizationBit(ops, other.Port, 1, kTrue);
    }
  }
  const EFI_STATUS status = RootPortPulseEndpointReset(ops, port, settings);
  if (EFI_ERROR(status)) return status;
  if (EFI_ERROR(WaitForEqualizationComplete(port))) return EFI_TIMEOUT;
  // A link-up timeout is not returned from here; RootPortResetAndCheckLink judges the outcome by
  // reading width and speed.
  RootPortWaitForLinkUp(ops, port);
  return EFI_SUCCESS;
}

// The target speed in Link Control 2 is not set here, so it must already allow the wanted speed,
// or each retrain stops short of it. A failed width goes straight to the endpoint reset.
EFI_STATUS TrainToSpeed(RootPortOps* ops, const PresetSearchSettings* settings, PortRecord* port,
                        UINT8 speed, UINT8 width, UINT8* resetUsed) {
  if (EFI_ERROR(ops->RetrainToWidth(ops, port, width))) {
    return RootPortResetAndCheckLink(ops, settings, port, speed, width, resetUsed);
  }
  if (ops->LinkGetCurrentSpeed(ops, port) < speed) {
    ops->LinkRetrain(ops, port);
    EFI_STATUS status = ops->WaitForTraining(ops, port);
    // A link can settle at a lower speed without a timeout; this turns that case into an error so
    // that the reset follows.
    if (!EFI_ERROR(status) && ops->LinkGetCurrentSpeed(ops, port) < speed)
      status = EFI_DEVICE_ERROR;
    if (EFI_ERROR(status))
      return RootPortResetAndCheckLink(ops, settings, port, speed, width, resetUsed);
  }
  // The speed is right by now but the link may not have settled, so it gets one more wait and one
  // plain retrain before the endpoint is reset.
  if (!EFI_ERROR(ops->WaitForTraining(ops, port))) return EFI_SUCCESS;
  ops->LinkRetrain(ops, port);
  if (!EFI_ERROR(ops->WaitForTraining(ops, port))) return EFI_SUCCESS;
  return RootPortResetAndCheckLink(ops, settings, port, speed, width, resetUsed);
}

// kTrue for the last argument turns the mode off and kFalse turns it on. The bit lies in function
// 0 and serves the whole complex; the ports are used only for the coverage test.
EFI_STATUS SetPresetSweepMode(RootPortOps*, PortRecord* ports, UINT8 count, BOOLEAN clear) {
  if (!RootPortIsBifurcationCovered(ports, count)) return EFI_UNSUPPORTED;
  if (clear) {
    MmioAndThenOr32(kRootPortConfigWindow + kComplexReg444, ~kComplexSweepMode, 0);
  } else {
    MmioAndThenOr32(kRootPortConfigWindow + kComplexReg444, 0xFFFFFFFF, kComplexSweepMode);
  }
  return EFI_SUCCESS;
}

// The presets array is indexed by register lane, not by position within the port, so a port on
// lanes 8 to 15 reads entries 8 to 15. The function returns right after starting the last retrain,
// so the caller has to wait for training.
void ApplyLanePresets(RootPortOps* ops, PortRecord* port, const UINT8* presets) {
  if (port->TargetSpeed < 3) return;
  RootPortSiliconOps* silicon = ops->SiliconOps;
  const BOOLEAN reversed = RootPortLanesReversed();
  // An out-of-range function number falls back to 0, which keeps the lane table index in bounds.
  const UINT8 function = port->Function < kRootPortFunctions ? port->Function : 0;
  UINT8 fullSwing = 0;
  // Full swing is read once, from the port's first physical lane, and used for the coefficients of
  // every lane.
  silicon->ReadLaneFullSwing(ops, kRootPortFirstLane[function], &fullSwing);
  const UINT8 lanes = port->NegotiatedWidth <= kPortLanes ? port->NegotiatedWidth : kPortLanes;
  for (UINT8 k = 0; k < lanes; ++k) {
    const UINT8 n = port->ActiveLanes[k];
    // The preset is looked up by n, but the coefficients go to the physical lane: with reversal, n
    // = 7 writes lane 8.
    UINT8 lane = RootPortPhysicalLane(n, reversed);
    UINT8 pre = 0, main = 0, post = 0;
    LinkConvertPresetToCoefficients(presets[n], fullSwing, &pre, &main, &post);
    silicon->WriteLaneCoefficients(ops, lane, &pre, &main, &post);
  }
  // Dropping to speed 1 first makes the later step to 3 a real speed change, and the lane presets
  // are written in between. Target speed and arm bit must both be set before the final retrain.
  ops->LinkSetTargetSpeed(ops, port, 1);
  ops->LinkRetrain(ops, port);
  ops->WaitForTraining(ops, port);
  for (UINT8 k = 0; k < lanes; ++k) {
    const UINT8 n = port->ActiveLanes[k];
    silicon->WriteLanePreset(ops, port, 1, presets[n], RootPortPhysicalLane(n, reversed));
  }
  ops->LinkSetTargetSpeed(ops, port, 3);
  AndOr32(port, kPortEqRetrain, 0xFFFFFFFF, kPortEqRetrainArm);
  ops->LinkRetrain(ops, port);
}

void SetAllLanesPreset(RootPortOps* ops, PortRecord* port, UINT8 preset) {
  if (port->NegotiatedWidth > kPortLanes) return;
  UINT8 presets[kPortLanes];
  // All 16 entries are filled even for a narrow port, because ApplyLanePresets may index any
  // register lane.
  SetMem(presets, sizeof(presets), preset);
  ops->ApplyLanePresets(ops, port, presets);
}

}  // namespace

UINT8 PciFindExpressCapability(UINT8 bus, UINT8 device, UINT8 function) {
  UINT8 pointer = PciRead8(bus, device, function, kPciCapPointer);
  // Capabilities are dword-aligned from 0x40 to 0xFF, so at most 48 fit and a list that loops back
  // on itself still ends.
  for (UINT32 step = 0; step < kCapabilityWalkLimit; ++step) {
    // Tested before masking, which would turn 0xFF into 0xFC and hide the end marker.
    if (pointer == kPciCapListEnd) return 0;
    pointer = static_cast<UINT8>(pointer & kPciCapPointerMask);
    if (pointer == 0) return 0;
    if (PciRead8(bus, device, function, pointer) == kPciCapIdExpress) return pointer;
    pointer = PciRead8(bus, device, function, pointer + 1u);
  }
  return 0;
}

// The links are disabled before the signal is asserted and enabled while it is still held, so the
// ports are ready to train when the endpoint leaves reset. If the signal cannot be driven, the
// disable is undone before returning.
EFI_STATUS RootPortPulseEndpointReset(RootPortOps* ops, PortRecord* port,
                                      const PresetSearchSettings* settings) {
  SetComplexLinkDisable(true);
  const EFI_STATUS status = ops->DriveSignal(ops, port, settings, kTrue);
  if (EFI_ERROR(status)) {
    SetComplexLinkDisable(false);
    return status;
  }
  MicroSecondDelay(kResetPulseMicroSeconds);
  SetComplexLinkDisable(false);
  return ops->DriveSignal(ops, port, settings, kFalse);
}

// The flag is overwritten on each call: 1 when Force is 0, otherwise 0.
EFI_STATUS RootPortResetAndCheckLink(RootPortOps* ops, const PresetSearchSettings* settings,
                                     PortRecord* port, UINT8 speed, UINT8 width,
                                     UINT8* resetUsed) {
  *resetUsed = settings->Force == 0 ? 1 : 0;
  const EFI_STATUS status = ops->RetrainWithEndpointReset(ops, port, settings);
  // The measured link outranks the reset status: a link at the right width but at speed 2 instead
  // of 3 gives EFI_TIMEOUT whatever the reset returned. A good link still passes on the reset's
  // own error.
  if (ops->LinkGetNegotiatedWidth(ops, port) < width || ops->LinkGetCurrentSpeed(ops, port) < speed)
    return EFI_TIMEOUT;
  return status;
}

EFI_STATUS RootPortBuildOps(RootPortOps* out) {
  // Zeroing leaves slot 0 null until the caller attaches the silicon table, and must come before
  // the slots are filled.
  ZeroMem(out, sizeof(*out));
  out->DetectEndpoints = DetectEndpoints;
  out->GetPcieCapOffset = GetPcieCapOffset;
  out->IsLinkUp = IsLinkUp;
  out->LinkIsCardPresent = LinkIsCardPresent;
  out->LinkSetDisable = LinkSetDisable;
  out->LinkRetrain = LinkRetrain;
  out->LinkGetNegotiatedWidth = LinkGetNegotiatedWidth;
  out->LinkGetCurrentSpeed = LinkGetCurrentSpeed;
  out->LinkGetTargetSpeed = LinkGetTargetSpeed;
  out->LinkSetTargetSpeed = LinkSetTargetSpeed;
  out->DriveSignal = DriveSignal;
  out->TrainToSpeed = TrainToSpeed;
  out->IsComplexPresent = IsComplexPresent;
  out->Enumerate = Enumerate;
  out->ProgramLanePresets = ProgramLanePresets;
  out->SetEqualizationBit = SetEqualizationBit;
  out->SkipHook = SkipHook;
  out->WaitForTraining = WaitForTraining;
  out->RetrainWithEndpointReset = RetrainWithEndpointReset;
  out->RetrainToWidth = RetrainToWidth;
  out->SetResetGpio = SetResetGpio;
  out->SetPresetSweepMode = SetPresetSweepMode;
  out->ApplyLanePresets = ApplyLanePresets;
  out->SetAllLanesPreset = SetAllLanesPreset;
  // Adds the remaining five slots: the four error-counter operations and the margin scan.
  RootPortFillMarginSlots(out);
  return EFI_SUCCESS;
}

EFI_STATUS RootPortBuildSiliconOps(ConfigBlockHeader* policy, const ConfigBlockHeader* misc,
                                   RootPortSiliconOps* out) {
  const UINT8 hostBridgeClass = GetHostBridgeClass();
  if (hostBridgeClass != 1 && hostBridgeClass != 3) return EFI_UNSUPPORTED;
  ZeroMem(out, sizeof(*out));
  const UINT64 high = PciRead32(0, 0, 0, kHbLinkBarHigh);
  // The high half is held in 64 bits so that the shift keeps it: high 1 and low 0x80000001 give
  // 0x180000000, with the enable bit removed.
  out->LinkBlockBase = (high << 32) | (PciRead32(0, 0, 0, kHbLinkBarLow) & ~kHbBarEnableBit);
  // Only the low register is read, so this window has to lie below 4 GiB.
  out->McBlockBase = PciRead32(0, 0, 0, kHbMcBar) & ~kHbBarEnableBit;
  out->MiscRegisterBase = ConfigBlockRead32(misc, kHostBridgeMiscMiscWindowBase);
  // The pointer itself is stored, so the policy block must outlive this table.
  out->PcieConfig = policy;
  RootPortFillSiliconSlots(out);
  return EFI_SUCCESS;
}
