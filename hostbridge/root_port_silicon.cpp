/*
 * Drives the root-port complex through memory-mapped configuration registers and publishes the
 * work as a table of function pointers. RootPortFillSiliconSlots connects the static functions to
 * that table; callers then reach them through ops->SiliconOps, and several functions call each
 * other through the same table, so a replaced slot takes effect there too. Policy comes from the
 * configuration block behind SiliconOps->PcieConfig, which must be set before any slot that reads
 * it runs. Per-port work uses PortRecord entries, with their register base, width, speed and
 * endpoint state, while complex-wide work computes addresses from the fixed window and a function,
 * lane or bundle number. Equalization writes presets or coefficients first and then retrains the
 * links so that they take effect.
 */
#include "hostbridge/root_port_silicon.h"

#include "chipset/private_reg.h"
#include "chipset/time_base.h"
#include "cpu/processor_identity.h"
#include "host_bridge_policy.h"
#include "hostbridge/chipset_link.h"
#include "hostbridge/root_port_regs.h"
#include "platform/platform.h"

namespace {

// Upper bound for a link to settle after it is disabled: 1000 polls of 100 microseconds, about 100
// ms.
constexpr UINT32 kDisableSettlePolls = 1000;
constexpr UINT32 kDisableSettleMicroSeconds = 100;
// Upper bound for a retrain to end: 100 polls of 1000 microseconds, about 100 ms.
constexpr UINT32 kTrainingPolls = 100;
constexpr UINT32 kTrainingPollMicroSeconds = 1000;
constexpr UINT32 kResetPulseMicroSeconds = 100;
constexpr UINT32 kDisablePulseMicroSeconds = 1;
// This and kAlternateRecipe are flag bits in the 32-bit policy value at kRootPortPolicyLanes.
constexpr UINT32 kSingleLaneExtra = 1u << 12;
constexpr UINT32 kAlternateRecipe = 1u << 14;
constexpr UINT8 kRecipeValues = 8;
// Both values count as settled in WaitForDisableState; other values of the field keep it polling.
constexpr UINT8 kDisableStateIdle = 0, kDisableStateDone = 2;
constexpr UINT8 kAllFunctions = 0x7;

// Each function has its own register block in the window, so function n starts n <<
// kRootPortFunctionShift bytes in. Works without a PortRecord, which lets functions that have no
// record be addressed.
UINT32 FunctionBase(UINT8 function) {
  return kRootPortConfigWindow + (static_cast<UINT32>(function) << kRootPortFunctionShift);
}
UINT32 Complex(UINT32 reg) {
  return kRootPortConfigWindow + reg;
}
// Bits set in andMask survive and orValue is added afterwards. An andMask of all ones therefore
// only sets bits, and replacing a field needs the field cleared in andMask.
void PortAndOr32(const PortRecord* port, UINT32 reg, UINT32 andMask, UINT32 orValue) {
  MmioAndThenOr32(port->ConfigBase + reg, andMask, orValue);
}
void PortAndOr16(const PortRecord* port, UINT32 reg, UINT16 andMask, UINT16 orValue) {
  MmioAndThenOr16(port->ConfigBase + reg, andMask, orValue);
}
void SetBits32(UINT32 address, UINT32 bits) { MmioAndThenOr32(address, 0xFFFFFFFF, bits); }
void ClearBits32(UINT32 address, UINT32 bits) { MmioAndThenOr32(address, ~bits, 0); }
const ConfigBlockHeader* Policy(RootPortOps* ops) { return ops->SiliconOps->PcieConfig; }
// Gates the two steps that touch registers outside the ports themselves: the all-ports-off bit in
// DisablePorts and the final clearing in FinalizeLinkRegisters.
bool IsClassWithLinks() {
  const UINT8 hostBridgeClass = GetHostBridgeClass();
  return hostBridgeClass == 1 || hostBridgeClass == 3;
}
// The first 16 bits of PCI configuration space are the vendor id, which reads as all ones when no
// function answers.
bool FunctionPresent(UINT8 function) {
  return MmioRead16(FunctionBase(function)) != 0xFFFF;
}

// The capability bit has inverted sense: set means speed 3 is not allowed.
BOOLEAN IsSpeed3Allowed(RootPortOps*) {
  return (PciRead32(0, 0, 0, kHbCapabilityB) & kHbSpeed3NotAllowed) == 0 ? kTrue : kFalse;
}

// Complex-wide bits and bundles are set up first, then each port, and the PHY recipe goes last. An
// empty port list still gets the complex-wide steps and the recipe.
EFI_STATUS PrepareSilicon(RootPortOps* ops, PortRecord* ports, UINT8 count) {
  ClearBits32(Complex(kComplexReg490), kComplexReg490Bit28);
  for (UINT32 b = 0; b < kRootPortBundles; ++b)
    ClearBits32(Complex(kBundleReg918 + b * kBundleStride), kBundleReg918Clear);
  for (UINT8 i = 0; i < count; ++i) {
    const PortRecord* port = &ports[i];
    PortAndOr32(port, kPortLaneEnable, 0xFFFFFFFF, kPortLaneEnableAll);
    // The value is written back unchanged, so it is the write access itself that matters. Dropping
    // the line because it seems to change nothing would lose that effect.
    for (UINT32 reg : kPortRefreshRegs) MmioWrite32(port->ConfigBase + reg, MmioRead32(port->ConfigBase + reg));
    PortAndOr32(port, kPortRegCD4, kPortRegCD4Keep, kPortRegCD4Value);
    PortAndOr32(port, kPortReg208, kPortReg208Keep, kPortReg208Value);
  }
  const ConfigBlockHeader* policy = Policy(ops);
  // Points into the policy block itself, so the block must stay in place while the recipe is
  // programmed.
  const UINT8* recipe = reinterpret_cast<const UINT8*>(policy) + kRootPortPolicyRecipe;
  const UINT8 alternate =
      (ConfigBlockRead32(policy, kRootPortPolicyLanes) & kAlternateRecipe) != 0 ? 1 : 0;
  ops->SiliconOps->LinkProgramPhyRecipe(kRootPortConfigWindow, recipe, kRecipeValues, alternate, 0);
  return EFI_SUCCESS;
}

// Sets the advertised maximum speed and the target speed to the same value, so that a link does
// not aim higher than its capabilities state. The width comes from the record's MaxWidth.
void ProgramLinkCaps(RootPortOps* ops, PortRecord* ports, UINT8 count, BOOLEAN speed3) {
  for (UINT8 i = 0; i < count; ++i) {
    const PortRecord* port = &ports[i];
    const UINT32 capsAddress = port->ConfigBase + port->CapabilityOffset + kCapLinkCaps;
    const UINT32 caps = MmioRead32(capsAddress);
    UINT8 speed = RootPortGetSpeedPolicy(port->Function, Policy(ops));
    // Policy 0 means no preference and keeps the speed the port already reports. The cap below
    // applies to either source: with speed3 false, a policy of 3 or a reported 3 both end as 2.
    if (speed == 0) speed = static_cast<UINT8>(kLinkCapsSpeed.Get(caps));
    if (!speed3 && speed > 2) speed = 2;
    // The speed is ORed in without a shift because it occupies the lowest bits of Link
    // Capabilities; the target speed in Link Control 2 does as well.
    MmioWrite32(capsAddress, (caps & kLinkCapsKeep) | kLinkCapsWidth.Put(0, port->MaxWidth) | speed);
    PortAndOr16(port, port->CapabilityOffset + kCapLinkControl2,
                static_cast<UINT16>(~kLinkControl2Target.Mask()), speed);
  }
}

// Puts the lane number in the complex-wide control and then deselects the other lanes one by one.
// The lane must be below kRootPortLanes; with a larger number no iteration matches and all lanes
// end up deselected.
void SelectSingleLane(RootPortOps* ops, UINT8 lane) {
  MmioAndThenOr32(Complex(kComplexLaneControl), ~kLaneControlSingleLane.Mask(),
                  kLaneControlSingleLane.Put(0, lane));
  for (UINT32 n = 0; n < kRootPortLanes; ++n) {
    const UINT32 address = Complex(kLaneControl + n * kLaneStride);
    if (n == lane) {
      ClearBits32(address, kLaneDeselect);
    } else {
      SetBits32(address, kLaneDeselect);
    }
  }
  if ((ConfigBlockRead32(Policy(ops), kRootPortPolicyLanes) & kSingleLaneExtra) != 0) {
    for (UINT8 f = 0; f < kRootPortFunctions; ++f)
      MmioAndThenOr32(FunctionBase(f) + kComplexReg444, kComplexReg444SingleLaneAnd,
                      kComplexReg444SingleLaneOr);
  }
}

// Functions that policy disables are left untouched. The walk uses function numbers instead of
// port records, so it needs no record list.
void ClearEnabledPortsBit16(RootPortOps* ops) {
  for (UINT8 f = 0; f < kRootPortFunctions; ++f) {
    if (!RootPortIsDisabledByPolicy(f, Policy(ops)))
      ClearBits32(FunctionBase(f) + kPortRegC24, kPortRegC24Bit16);
  }
}

void SetControlBit9(RootPortOps*, PortRecord* port, BOOLEAN set) {
  if (set) {
    PortAndOr32(port, kPortReg25C, 0xFFFFFFFF, kPortReg25CBit9);
  } else {
    PortAndOr32(port, kPortReg25C, ~kPortReg25CBit9, 0);
  }
}

// The coefficient port works as a command register: the write selects lane and operation, the read
// from the same address returns the result, and the final zero ends the command. The order must
// stay. A lane out of range falls back to lane 0.
void ReadLaneFullSwing(RootPortOps*, UINT8 lane, UINT8* fullSwing) {
  const UINT32 select = lane < kRootPortLanes ? lane : 0;
  MmioWrite32(Complex(kComplexCoefficientPort),
              (select << kCoefficientPortLaneShift) | kCoefficientPortReadFullSwing);
  *fullSwing = static_cast<UINT8>(kCoefficientPortFullSwing.Get(MmioRead32(Complex(kComplexCoefficientPort))));
  MmioWrite32(Complex(kComplexCoefficientPort), 0);
}

void WriteLaneCoefficients(RootPortOps*, UINT8 lane, UINT8* pre, UINT8* main, UINT8* post) {
  // The values are shifted into neighbouring fields of one register without masking, so an
  // oversized one would spill into the next field. In that case nothing is written.
  if (lane >= kRootPortLanes || *pre > kCoefficientMax || *main > kCoefficientMax ||
      *post > kCoefficientMax) {
    return;
  }
  MmioWrite32(Complex(kComplexCoefficientPort),
              (static_cast<UINT32>(lane) << kCoefficientPortLaneShift) | kCoefficientPortLoad |
                  (static_cast<UINT32>(*main) << kCoefficientPortMainShift) |
                  (static_cast<UINT32>(*pre) << kCoefficientPortPreShift) | *post);
  // Zero ends the load command, as it does after a read of the full swing.
  MmioWrite32(Complex(kComplexCoefficientPort), 0);
}

// Returns the first record with this function number, or nullptr if there is none; callers must
// check before using it.
PortRecord* PortOfFunction(PortRecord* ports, UINT8 count, UINT8 function) {
  for (UINT8 i = 0; i < count; ++i) {
    if (ports[i].Function == function) return &ports[i];
  }
  return nullptr;
}

// Target speed 1 and retrain, then target speed 3 with the equalization retrain armed,
// each step over every selected port before the next.
void RetrainThroughSpeed1(RootPortOps* ops, PortRecord* ports, UINT8 count, const bool* selected) {
  for (UINT8 i = 0; i < count; ++i) {
    if (!selected[i]) continue;
    ops->LinkSetTargetSpeed(ops, &ports[i], 1);
    ops->LinkRetrain(ops, &ports[i]);
  }
  // Waiting in a loop of its own lets all selected links train at the same time instead of one
  // after another. The result is not looked at, so a port that fails to train still goes on to
  // speed 3.
  for (UINT8 i = 0; i < count; ++i) {
    if (selected[i]) ops->WaitForTraining(ops, &ports[i]);
  }
  for (UINT8 i = 0; i < count; ++i) {
    if (!selected[i]) continue;
    PortAndOr32(&ports[i], kPortEqRetrain, 0xFFFFFFFF, kPortEqRetrainArm);
    ops->LinkSetTargetSpeed(ops, &ports[i], 3);
    ops->LinkRetrain(ops, &ports[i]);
  }
  for (UINT8 i = 0; i < count; ++i) {
    if (selected[i]) ops->WaitForTraining(ops, &ports[i]);
  }
}

// Modes 2 and 3 ask for this pass. Coefficients are computed from the policy presets and written
// for the complex as a whole, then the ports with an endpoint are retrained.
void EqualizeWithPolicyPresets(RootPortOps* ops, PortRecord* ports, UINT8 count) {
  const ConfigBlockHeader* policy = Policy(ops);
  bool speed3 = false, asked = false;
  for (UINT8 i = 0; i < count; ++i) {
    PortRecord* port = &ports[i];
    // Evaluated before the mode check, so a port with another mode can still supply the speed 3
    // condition while a different port supplies the request.
    speed3 = speed3 || port->TargetSpeed >= 3;
    const UINT8 mode = RootPortGetEqModePolicy(port->Function, policy);
    if (mode != 2 && mode != 3) continue;
    PortAndOr32(port, kPortEqControl, 0xFFFFFFFF, kPortEqControlBit1);
    asked = true;
    // The flag is the inverse of policy: equalization enabled by policy passes kFalse.
    // RunSecondEqualizationPass also passes kTrue for the disabled case.
    if (RootPortIsEqEnabledByPolicy(port->Function, policy))
      ops->SetEqualizationBit(ops, port, 1, kFalse);
  }
  if (speed3 && asked) {
    const BOOLEAN reversed = RootPortLanesReversed();
    const PortRecord* f1 = PortOfFunction(ports, count, 1);
    const PortRecord* f2 = PortOfFunction(ports, count, 2);
    UINT8 fullSwing = 0;
    for (UINT8 lane = 0; lane < kRootPortLanes; ++lane) {
      // Full swing is read at the first lane of a port and kept for the lanes after it. If
      // function 1 or 2 has no record or no endpoint, its lanes go on using the value read last.
      if (lane == kRootPortFirstLane[0] ||
          (lane == kRootPortFirstLane[1] && f1 != nullptr && f1->EndpointPresent) ||
          (lane == kRootPortFirstLane[2] && f2 != nullptr && f2->EndpointPresent)) {
        ops->SiliconOps->ReadLaneFullSwing(ops, lane, &fullSwing);
      }
      // Presets in policy are indexed by physical lane while the registers take the logical one,
      // so reversal changes only the lookup and not the lane being written.
      const UINT8 physical = RootPortPhysicalLane(lane, reversed);
      UINT8 pre = 0, main = 0, post = 0;
      LinkConvertPresetToCoefficients(ConfigBlockRead8(policy, kRootPortPolicyPresetSet2 + physical),
                                      fullSwing, &pre, &main, &post);
      ops->SiliconOps->WriteLaneCoefficients(ops, lane, &pre, &main, &post);
    }
  }
  // Selection depends on the endpoint alone, so ports whose mode was skipped above are retrained
  // too, even when no coefficients were written.
  bool selected[kRootPortMaxRecords] = {};
  for (UINT8 i = 0; i < count && i < kRootPortMaxRecords; ++i)
    selected[i] = ports[i].EndpointPresent != 0;
  RetrainThroughSpeed1(ops, ports, count < kRootPortMaxRecords ? count : kRootPortMaxRecords,
                       selected);
}

// Acts on all functions at the fixed capability offset, without checking records or presence.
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

// Arms the ports that policy selects, retrains those with an endpoint, then checks the outcome and
// pulses the reset pad for a link that came up too slow or too narrow.
void RunSecondEqualizationPass(RootPortOps* ops, PortRecord* ports, UINT8 count) {
  const ConfigBlockHeader* policy = Policy(ops);
  // The selection arrays hold kRootPortMaxRecords entries, so a longer list is cut before anything
  // is indexed.
  if (count > kRootPortMaxRecords) count = kRootPortMaxRecords;
  bool selected[kRootPortMaxRecords] = {};
  for (UINT8 i = 0; i < count; ++i) {
    PortRecord* port = &ports[i];
    const UINT8 speed = RootPortGetSpeedPolicy(port->Function, policy);
    // Speed 0 means policy sets no limit, so the port takes part; an explicit 1 or 2 leaves it
    // out.
    if (speed != 0 && speed < 3) continue;
    const UINT8 mode = RootPortGetEqModePolicy(port->Function, policy);
    // Mode 2 takes part in both passes, mode 3 only in the first and mode 4 only in this one.
    // Equalization enabled by policy also selects a port, whatever its mode.
    if (mode == 2 || mode == 4) {
      selected[i] = true;
      PortAndOr32(port, kPortEqControl, 0xFFFFFFFF, kPortEqControlBit14);
    }
    if (RootPortIsEqEnabledByPolicy(port->Function, policy)) {
      selected[i] = true;
      ops->SetEqualizationBit(ops, port, 1, kFalse);
    } else {
      ops->SetEqualizationBit(ops, port, 1, kTrue);
    }
  }
  // Only links with a device behind them are retrained, but the wider selection stays in use for
  // the check and the hook below.
  bool withEndpoint[kRootPortMaxRecords] = {};
  for (UINT8 i = 0; i < count; ++i) withEndpoint[i] = selected[i] && ports[i].EndpointPresent;
  RetrainThroughSpeed1(ops, ports, count, withEndpoint);
  // Without a reset pad there is no way to recover a link, so the check and SkipHook are both left
  // out.
  if (ConfigBlockRead8(policy, kRootPortPolicyResetPresent) == 0) return;
  const UINT32 pad = ConfigBlockRead32(policy, kRootPortPolicyResetPad);
  // Only the lowest bit counts and gives the level that asserts reset. With a stored 1 the pad is
  // driven to 1 for the pulse and to 0 afterwards.
  const UINT8 active = (ConfigBlockRead8(policy, kRootPortPolicyResetLevel) & 1) != 0 ? 1 : 0;
  for (UINT8 i = 0; i < count; ++i) {
    PortRecord* port = &ports[i];
    if (!selected[i]) continue;
    const UINT8 speed = ops->LinkGetCurrentSpeed(ops, port);
    // A port targeting speed 3 that runs at 1 or 2 is slow; a port with a lower target is judged
    // by width alone.
    const bool slow = port->TargetSpeed >= 3 && speed < 3;
    const bool narrow = ops->LinkGetNegotiatedWidth(ops, port) < port->TargetWidth;
    if (slow || narrow) {
      // The links of all functions go down before reset is asserted, and they are enabled again
      // before it is released. One failing port therefore interrupts the others as well.
      SetComplexLinkDisable(true);
      const EFI_STATUS driven = ops->SetResetGpio(ops, pad, active);
      MicroSecondDelay(kResetPulseMicroSeconds);
      SetComplexLinkDisable(false);
      ops->SetResetGpio(ops, pad, static_cast<UINT8>(1 - active));
      // If the pad could not be driven there was no pulse to recover from, so the wait is skipped.
      // The links are enabled and the release level is written in either case.
      if (!EFI_ERROR(driven)) ops->WaitForTraining(ops, port);
    }
    ops->SkipHook(ops, port);
  }
}

// The lane is numbered within the complex and converted to an index within the port. Each 32-bit
// register holds two lanes: index 5 uses the register at offset 4 * 2 = 8 and its odd fields. Side
// 0 picks set 1, other values set 2. An unknown function is treated as function 0.
void WriteLanePreset(RootPortOps*, PortRecord* port, UINT8 side, UINT8 preset, UINT8 lane) {
  const UINT8 function = port->Function < kRootPortFunctions ? port->Function : 0;
  const UINT8 first = kRootPortFirstLane[function];
  // Stops the subtraction below from wrapping around for a lane in front of the port.
  if (lane < first) return;
  const UINT8 index = static_cast<UINT8>(lane - first);
  if (index >= kRootPortLanes) return;
  const bool odd = (index & 1) != 0;
  const RegField field = side == 0 ? (odd ? kLanePresetSet1Odd : kLanePresetSet1Even)
                                   : (odd ? kLanePresetSet2Odd : kLanePresetSet2Even);
  PortAndOr32(port, kPortLanePresets + 4u * (index / 2), ~field.Mask(), field.Put(0, preset));
}

void SetBundlesOff(const UINT8* bundles, UINT8 count) {
  for (UINT8 i = 0; i < count; ++i)
    SetBits32(Complex(kBundlePower + bundles[i] * kBundleStride), kBundlePowerOff);
}

// Turns off the bundles behind lanes that the endpoint does not use. A target width of 0 is
// rejected up front, because it would otherwise count every lane of the port as unused.
void DisableUnusedBundles(RootPortOps*, PortRecord* port) {
  if (!port->EndpointPresent || port->TargetWidth == 0) return;
  // A bundle spans two lanes, so the width is rounded up to even to keep a half-used bundle on.
  // With target 1 and maximum 16, w is 2 and n is 14, which collects entries 2 to 15 of
  // LaneNumbers.
  const UINT8 w = static_cast<UINT8>((port->TargetWidth + 1) & ~1);
  if (w >= port->MaxWidth) return;
  UINT8 n = static_cast<UINT8>(port->MaxWidth - w);
  if (n > port->LaneCount) n = port->LaneCount;
  if (n > kPortLanes) return;
  UINT8 lanes[kPortLanes];
  UINT8 collected = 0;
  for (UINT8 k = w; k < w + n && k < kPortLanes; ++k) lanes[collected++] = port->LaneNumbers[k];
  UINT8 bundles[kRootPortBundles];
  UINT8 bundleCount = 0;
  RootPortCollectLaneBundles(lanes, collected, bundles, &bundleCount);
  SetBundlesOff(bundles, bundleCount);
}

// Finds the bundles from bifurcation and reversal alone, without a port record. In bifurcation 0,
// functions 0, 1 and 2 own bundles 0-3, 4-5 and 6-7; reversed, they own 4-7, 2-3 and 0-1. A
// function without lanes in the current bifurcation leaves the range empty, so nothing is written.
void DisablePortBundles(RootPortOps*, UINT8 function) {
  const UINT8 b = RootPortBifurcation();
  const bool r = RootPortLanesReversed();
  UINT8 first = 0, last = 0;  // bundles first..last-1
  switch (function) {
    case 0:
      // Bifurcations 1 and 3 both give function 0 all sixteen lanes.
      if (b == 1 || b == 3) {
        first = 0, last = 8;
      } else {
        first = r ? 4 : 0, last = static_cast<UINT8>(first + 4);
      }
      break;
    case 1:
      // The comma joins both assignments into one statement, so the condition covers last as well
      // as first.
      if (b == 0) first = r ? 2 : 4, last = static_cast<UINT8>(first + 2);
      if (b == 2) first = r ? 0 : 4, last = static_cast<UINT8>(first + 4);
      break;
    case 2:
      if (b == 0) first = r ? 0 : 6, last = static_cast<UINT8>(first + 2);
      break;
    default:
      break;
  }
  for (UINT8 bundle = first; bundle < last; ++bundle)
    SetBits32(Complex(kBundlePower + bundle * kBundleStride), kBundlePowerOff);
}

// Width 0 means no limit and succeeds without touching the link. Otherwise the status is that of
// the training that follows.
EFI_STATUS SetWidthMask(RootPortOps* ops, PortRecord* port, UINT8 width) {
  if (width == 0) return EFI_SUCCESS;
  PortAndOr32(port, kPortLaneEnable, ~kPortLaneEnableMask.Mask(), RootPortLaneEnableCode(width));
  // The link has to train again for the new lane mask to count, so it is briefly disabled and
  // enabled after the mask is written.
  ops->LinkSetDisable(ops, port, kTrue);
  MicroSecondDelay(kDisablePulseMicroSeconds);
  ops->LinkSetDisable(ops, port, kFalse);
  return ops->WaitForTraining(ops, port);
}

// The register settings are written whether or not the link is up; only the retrain needs a live
// link. A retrain that does not end within the poll limit is not reported.
void ApplyEndpointLinkSettings(RootPortOps* ops, PortRecord* port) {
  PortAndOr32(port, kPortTimingControl, 0xFFFF0000, kPortTimingControlValue);
  PortAndOr32(port, kPortReg258, 0xFFFFFFFF, kPortReg258Bit29);
  PortAndOr32(port, kPortRegD2C, 0xFFFFFFFF, kPortRegD2CBit31);
  if (!ops->IsLinkUp(ops, port)) return;
  ops->LinkRetrain(ops, port);
  // Link Training (bit 11) reads 1 while the retrain is in progress: wait for it to end.
  const UINT32 status = port->ConfigBase + port->CapabilityOffset + kCapLinkStatus;
  for (UINT32 poll = 0; poll < kTrainingPolls; ++poll) {
    if ((MmioRead16(status) & kLinkStatusTrainingBit) == 0) return;
    MicroSecondDelay(kTrainingPollMicroSeconds);
  }
}

// Each function has its own field in one shared register, kDisableStateFunctionShift bits apart.
// Returns false when the poll limit is reached without a settled state.
bool WaitForDisableState(UINT8 function) {
  for (UINT32 poll = 0; poll < kDisableSettlePolls; ++poll) {
    const UINT32 state = (MmioRead32(Complex(kComplexDisableState)) >>
                          (kDisableStateFunctionShift * function)) &
                         kDisableStateFieldMask;
    if (state == kDisableStateIdle || state == kDisableStateDone) return true;
    MicroSecondDelay(kDisableSettleMicroSeconds);
  }
  return false;
}

// Takes one bit per function. Mask 0x3 becomes 0x2 with keepFunction0 set: function 0 loses its
// link and bundles but keeps its device enable. Mask 0x7 hides all three.
void DisablePorts(RootPortOps* ops, UINT8 mask) {
  mask &= kAllFunctions;
  // Function 0 is the complex's own function: it stays visible unless the other two
  // go as well.
  bool keepFunction0 = false;
  if ((mask & 0x6) != 0x6 && (mask & 0x1) != 0) {
    mask = static_cast<UINT8>(mask & ~0x1);
    keepFunction0 = true;
  }
  // The index is signed because the loop ends by going below 0.
  for (INT32 f = kRootPortFunctions - 1; f >= 0; --f) {
    const UINT8 function = static_cast<UINT8>(f);
    const bool inMask = (mask & (1u << function)) != 0;
    if (!FunctionPresent(function) || !(inMask || (function == 0 && keepFunction0))) continue;
    const UINT32 base = FunctionBase(function);
    SetBits32(base + kPortRegD20, kPortRegD20Bit30);
    MmioAndThenOr16(base + kRootPortExpressCap + kCapLinkControl, 0xFFFF, kLinkControlDisable);
    // The bundles are powered off only after the link has settled. On a timeout the function keeps
    // its bundles and its device enable, and the loop moves on.
    if (!WaitForDisableState(function)) {
      mask = static_cast<UINT8>(mask | (1u << function));
      continue;
    }
    SetBits32(base + kPortRegC20, kPortRegC20Off);
    ops->SiliconOps->DisablePortBundles(ops, function);
    // The enable bits run downwards from function 0, hence the right shift. A function 0 that is
    // merely kept visible is not in the mask and skips this.
    if (inMask)
      PciAndThenOr32(0, 0, 0, kHbDeviceEnables, ~(kHbEnableRootPort0 >> function), 0);
  }
  // Bits of absent functions stay in the mask, so a request for all three counts as complete even
  // if some were not there.
  if (mask == kAllFunctions && IsClassWithLinks())
    SetBits32(ops->SiliconOps->McBlockBase + kMcAllPortsOff, kMcAllPortsOffBit3);
}

// Function 2 in use selects set A; otherwise function 1 in use selects set B. Mask 0x2 gives A,
// 0x4 gives B, and 0x6 writes nothing, not even the common values.
void ProgramMcBlockSettings(RootPortOps* ops, UINT8 disabledMask) {
  const UINT32 mc = ops->SiliconOps->McBlockBase;
  bool setA;
  if ((disabledMask & 0x4) == 0) {
    setA = true;
  } else if ((disabledMask & 0x2) == 0) {
    setA = false;
  } else {
    return;
  }
  for (const McRegisterValue& reg : kMcPortSettings) MmioWrite32(mc + reg.Offset, setA ? reg.SetA : reg.SetB);
  for (const RegisterValue& reg : kMcPortSettingsCommon) MmioWrite32(mc + reg.Offset, reg.Value);
}

// The bundles come from the port's own lane numbers, so bundles outside that list are not touched.
void SetBundleBit17(RootPortOps*, PortRecord* port, BOOLEAN set) {
  UINT8 bundles[kRootPortBundles];
  UINT8 count = 0;
  RootPortCollectLaneBundles(port->LaneNumbers, port->LaneCount, bundles, &count);
  for (UINT8 i = 0; i < count; ++i) {
    const UINT32 address = Complex(kBundleWorkaround + bundles[i] * kBundleStride);
    if (set) {
      SetBits32(address, kBundleWorkaroundBit17);
    } else {
      ClearBits32(address, kBundleWorkaroundBit17);
    }
  }
}

EFI_STATUS FinalizeLinkRegisters(RootPortOps* ops) {
  if (!IsClassWithLinks()) return EFI_SUCCESS;
  for (UINT8 f = 0; f < kRootPortFunctions; ++f)
    ClearBits32(FunctionBase(f) + kPortRegD2C, kPortRegD2CFinalClear);
  // The link block has the same register at the same offset as the ports. Its address is passed as
  // 32 bits, so the block must lie below 4 GB.
  ClearBits32(static_cast<UINT32>(ops->SiliconOps->LinkBlockBase) + kPortRegD2C,
              kPortRegD2CFinalClear);
  return EFI_SUCCESS;
}

void ClearHubPhyControlBit(RootPortOps*) {
  PrivateRegAndThenOr32(kHubPhyPort, kHubPhyControl, ~kHubPhyControlBit10, 0);
}

// Offset 2 of PCI configuration space is the device id. An absent graphics device reads as all
// ones and gives kFalse.
BOOLEAN NeedsBundleWorkaround(RootPortOps*) {
  return PciRead16(0, 2, 0, 2) == kBundleWorkaroundGraphicsId ? kTrue : kFalse;
}

}  // namespace

// Fills in function pointers only. Data such as PcieConfig, McBlockBase and LinkBlockBase has to
// be set separately before the slots that read it are called.
void RootPortFillSiliconSlots(RootPortSiliconOps* out) {
  out->IsSpeed3Allowed = IsSpeed3Allowed;
  out->PrepareSilicon = PrepareSilicon;
  out->LinkProgramPhyRecipe = LinkProgramPhyRecipe;
  out->ProgramLinkCaps = ProgramLinkCaps;
  out->SelectSingleLane = SelectSingleLane;
  out->ClearEnabledPortsBit16 = ClearEnabledPortsBit16;
  out->SetControlBit9 = SetControlBit9;
  out->EqualizeWithPolicyPresets = EqualizeWithPolicyPresets;
  out->ReadLaneFullSwing = ReadLaneFullSwing;
  out->WriteLaneCoefficients = WriteLaneCoefficients;
  out->RunSecondEqualizationPass = RunSecondEqualizationPass;
  out->WriteLanePreset = WriteLanePreset;
  out->DisableUnusedBundles = DisableUnusedBundles;
  out->DisablePortBundles = DisablePortBundles;
  out->SetWidthMask = SetWidthMask;
  out->ApplyEndpointLinkSettings = ApplyEndpointLinkSettings;
  out->DisablePorts = DisablePorts;
  out->ProgramMcBlockSettings = ProgramMcBlockSettings;
  out->SetBundleBit17 = SetBundleBit17;
  out->FinalizeLinkRegisters = FinalizeLinkRegisters;
  out->ClearHubPhyControlBit = ClearHubPhyControlBit;
  out->NeedsBundleWorkaround = NeedsBundleWorkaround;
}
