/*
 * Brings the processor's root-port links up in one pass and decides which ports stay on.
 * RootPortInitAll first normalizes the policy and takes over the saved data, because later steps
 * read both, then programs the silicon, waits for links, retries the dead ones, equalizes, and
 * disables ports without an endpoint. The port records carry results from step to step, and
 * hardware access goes mostly through the ops table and the silicon table attached to it. Two
 * kinds of mask must not be mixed: link waits count by position in the record array, while policy,
 * disabling and saved data count by PCI function.
 */
#include "hostbridge/root_port_init.h"

#include "chipset/time_base.h"
#include "cpu/processor_identity.h"
#include "host_bridge_policy.h"
#include "hostbridge/root_port_margin.h"
#include "hostbridge/root_port_ops.h"
#include "hostbridge/root_port_regs.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kLinkWaitRounds = 100;
constexpr UINT32 kLinkWaitMicroSeconds = 1000;
constexpr UINT32 kDisablePulseMicroSeconds = 1;
constexpr UINT8 kEqModeSearch = 2, kEqModeUnequalized = 4;
constexpr RegField EqModeField(UINT8 port) { return RegField{static_cast<UINT8>(18 + 3 * port), 3}; }
constexpr RegField SpeedField(UINT8 port) { return RegField{static_cast<UINT8>(16 + 2 * port), 2}; }
constexpr UINT32 kStaticPresets = 1u << 27;
constexpr UINT32 kSingleLane = 1u << 3;
constexpr RegField kSingleLaneNumber{4, 4};
constexpr UINT32 kClearHubPhyBit = 1u << 13;
constexpr UINT8 kAllFunctions = 0x07;
constexpr UINT32 kEndpointAbsent = 0xFFFFFFFF;
// 0:31.2+0xA0 bit 21: DRAM was held in self-refresh through the last reset.
constexpr UINT32 kPmDevice = 31, kPmFunction = 2, kPmWarmTrace = 0xA0;
constexpr UINT32 kPmWarmTraceSelfRefresh = 1u << 21;

// A function outside the range gives 0, so such a record never changes a function mask and never
// matches a skip mask.
UINT8 FunctionBit(const PortRecord& port) {
  return port.Function < kRootPortFunctions ? static_cast<UINT8>(1u << port.Function) : 0;
}

bool AnyPortSearches(const ConfigBlockHeader* policy) {
  for (UINT8 j = 0; j < kRootPortFunctions; ++j) {
    if (RootPortGetEqModePolicy(j, policy) == kEqModeSearch) return true;
  }
  return false;
}

// Step 1: a port without equalization whose mode says nothing else gets mode 4.
void NormalizeEqModes(ConfigBlockHeader* policy) {
  UINT32 links = ConfigBlockRead32(policy, kRootPortPolicyLinks);
  for (UINT8 j = 0; j < kRootPortFunctions; ++j) {
    // Modes 2 and above are left as they are, even with equalization off. The result goes back
    // into the policy block, so getters called later see mode 4.
    const UINT32 mode = EqModeField(j).Get(links);
    if (!RootPortIsEqEnabledByPolicy(j, policy) && mode <= 1)
      links = EqModeField(j).Put(links, kEqModeUnequalized);
  }
  ConfigBlockWrite32(policy, kRootPortPolicyLinks, links);
}

// The saved data the platform hands back is copied in only when it lies wholly within
// the 32-bit address space.
bool SavedDataPointerUsable(UINT32 pointer) {
  // Comparing against the limit minus the size avoids a sum that could wrap past 2^32 and look
  // small. Zero stands for no saved data.
  return pointer != 0 && pointer <= 0xFFFFFFFFu - sizeof(SavedRootPortData);
}

// Fills the HOB from the previous boot's record, if the policy points to one, and then marks
// whether this boot's policy searches for presets. Without a usable pointer the rest of the HOB
// data stays as it was.
void TakeOverSavedData(const ConfigBlockHeader* policy, SavedRootPortDataHob* hob) {
  const bool search = AnyPortSearches(policy);
  const UINT32 pointer = ConfigBlockRead32(policy, kRootPortPolicySavedData);
  if (SavedDataPointerUsable(pointer)) {
    CopyMem(&hob->Data, reinterpret_cast<const VOID*>(static_cast<UINTN>(pointer)),
            sizeof(SavedRootPortData));
    // Holds only when the saved record came from a search and the present policy has none; the
    // endpoint IDs and presets are then dropped. In the opposite case they stay.
    if ((hob->Data.PresetSearchUsed != 0) != search && !search) {
      SetMem(hob->Data.EndpointIds, sizeof(hob->Data.EndpointIds), 0);
      SetMem(hob->Data.LanePresets, sizeof(hob->Data.LanePresets), 0);
    }
  }
  // Comes last, because the test above needs the copied value that this line overwrites.
  hob->Data.PresetSearchUsed = search ? 1 : 0;
}

void RecordUnusedBundlePolicy(const ConfigBlockHeader* policy) {
  auto* data = static_cast<HostBridgeDataHob*>(GetFirstGuidHobOfSize(
      &kHostBridgeDataHobGuid, sizeof(HostBridgeDataHob) - sizeof(EFI_HOB_GUID_TYPE)));
  if (data == nullptr) return;
  for (UINT8 j = 0; j < kRootPortFunctions; ++j)
    data->UnusedBundlesOff[j] = RootPortGetUnusedBundlePolicy(j, policy) ? kUnusedBundlesOff : 0;
}

// All ones means that nothing is left to wait for, as positions without a port are preset to 1.
bool WordsAllOnes(const UINT32* words) {
  for (UINT32 w = 0; w < kLinkWaitWords; ++w) {
    if (words[w] != 0xFFFFFFFF) return false;
  }
  return true;
}
// Position 37, for example, is bit 5 of word 1.
bool MaskBit(const UINT32* words, UINT32 i) { return (words[i / 32] & (1u << (i % 32))) != 0; }
void SetMaskBit(UINT32* words, UINT32 i) { words[i / 32] |= 1u << (i % 32); }
void ClearMaskBit(UINT32* words, UINT32 i) { words[i / 32] &= ~(1u << (i % 32)); }

bool LinkDownWithCard(RootPortOps* ops, PortRecord* port, const ConfigBlockHeader* policy) {
  return !ops->IsLinkUp(ops, port) && ops->LinkIsCardPresent(ops, port) &&
         !RootPortIsDisabledByPolicy(port->Function, policy);
}
// The unused policy parameter keeps the signature equal to LinkDownWithCard, so that both can be
// passed to RetryWithBundleBit.
bool Narrow(RootPortOps* ops, PortRecord* port, const ConfigBlockHeader*) {
  return ops->LinkGetNegotiatedWidth(ops, port) < port->TargetWidth;
}

void DisablePulse(RootPortOps* ops, PortRecord* port) {
  ops->LinkSetDisable(ops, port, kTrue);
  MicroSecondDelay(kDisablePulseMicroSeconds);
  ops->LinkSetDisable(ops, port, kFalse);
}

// The bundle workaround's two rounds: the selected ports retrain with bit 17 cleared;
// those still selected afterwards retrain once more with it set again.
void RetryWithBundleBit(RootPortOps* ops, PortRecord* ports, UINT8 count,
                        bool (*selected)(RootPortOps*, PortRecord*, const ConfigBlockHeader*)) {
  const ConfigBlockHeader* policy = ops->SiliconOps->PcieConfig;
  bool any = false;
  for (UINT8 i = 0; i < count; ++i) {
    if (!selected(ops, &ports[i], policy)) continue;
    any = true;
    ops->SiliconOps->SetBundleBit17(ops, &ports[i], kFalse);
    DisablePulse(ops, &ports[i]);
  }
  // With no port selected, neither the wait nor the second round takes place.
  if (!any) return;
  UINT32 mask[kLinkWaitWords];
  // Waits for every record, not just the pulsed ones, so one link that stays down elsewhere makes
  // this last the full 100 rounds.
  RootPortWaitForLinksUp(ops, ports, count, 1, mask);
  for (UINT8 i = 0; i < count; ++i) {
    // Asking again lets a port that recovered keep bit 17 clear; the others get the bit back.
    if (!selected(ops, &ports[i], policy)) continue;
    ops->SiliconOps->SetBundleBit17(ops, &ports[i], kTrue);
    // No wait follows this pulse, so callers cannot assume that these links are up on return.
    DisablePulse(ops, &ports[i]);
  }
}

bool InS3OrSelfRefreshReset() {
  EFI_BOOT_MODE mode = 0;
  // If the boot mode cannot be read, the register alone decides.
  if (!EFI_ERROR(PeiGetBootMode(&mode)) && mode == BOOT_ON_S3_RESUME) return true;
  return (PciRead32(0, kPmDevice, kPmFunction, kPmWarmTrace) & kPmWarmTraceSelfRefresh) != 0;
}

PortRecord* RecordOfFunction(PortRecord* ports, UINT8 count, UINT8 function) {
  for (UINT8 i = 0; i < count; ++i) {
    if (ports[i].Function == function) return &ports[i];
  }
  return nullptr;
}

}  // namespace

// Polls the chosen links together, up to 100 rounds of 1 ms, so several slow links cost no more
// than one. With allPorts zero the caller's mask chooses: a set bit on entry means that the port
// is skipped. With allPorts nonzero the mask is built here and its old content is ignored.
void RootPortWaitForLinksUp(RootPortOps* ops, PortRecord* ports, UINT8 count, UINT8 allPorts,
                            UINT32 mask[kLinkWaitWords]) {
  UINT32 seen[kLinkWaitWords] = {};
  if (allPorts) {
    for (UINT32 w = 0; w < kLinkWaitWords; ++w) mask[w] = 0xFFFFFFFF;
    for (UINT32 i = 0; i < count; ++i) ClearMaskBit(mask, i);
  }
  for (UINT32 round = 0; round < kLinkWaitRounds; ++round) {
    for (UINT32 i = 0; i < count; ++i) {
      // A link seen up once is not polled again, so it counts as up even if it drops later in the
      // wait.
      if (MaskBit(mask, i) || MaskBit(seen, i)) continue;
      if (ops->IsLinkUp(ops, &ports[i])) SetMaskBit(seen, i);
    }
    UINT32 both[kLinkWaitWords];
    for (UINT32 w = 0; w < kLinkWaitWords; ++w) both[w] = mask[w] | seen[w];
    if (WordsAllOnes(both)) break;
    MicroSecondDelay(kLinkWaitMicroSeconds);
  }
  // Skipped ports come back as 1 as well, since only a link that was seen clears its bit. Two
  // ports with only the first one up leave 0xFFFFFFFE in word 0.
  for (UINT32 w = 0; w < kLinkWaitWords; ++w) mask[w] = ~seen[w];
}

void RootPortApplyStaticPresets(RootPortOps* ops, const ConfigBlockHeader* policy,
                                PortRecord* ports, UINT8 count) {
  if (count > kRootPortMaxRecords) return;
  PortPresetTableEntry table[kRootPortMaxRecords];
  ZeroMem(table, sizeof(table));
  for (UINT8 i = 0; i < count; ++i) {
    table[i].Port = &ports[i];
    for (UINT8 k = 0; k < ports[i].LaneCount && k < kPortLanes; ++k) {
      // The policy arrays are indexed by the lane's number in the complex, the table by its
      // position within the port. A port whose first lane is number 8 takes entry 8 into position
      // 0.
      const UINT8 n = ports[i].LaneNumbers[k] & 0xF;
      table[i].Set1[k] = ConfigBlockRead8(policy, kRootPortPolicyPresetSet1 + n);
      table[i].Set2[k] = ConfigBlockRead8(policy, kRootPortPolicyPresetSet2 + n);
      table[i].Hint[k] = ConfigBlockRead8(policy, kRootPortPolicyRxHints + n);
    }
  }
  ops->ProgramLanePresets(ops, table, count);
}

void RootPortWaitForEnabledLinks(RootPortOps* ops, PortRecord* ports, UINT8 count,
                                 SavedRootPortDataHob* hob) {
  const ConfigBlockHeader* policy = ops->SiliconOps->PcieConfig;
  // A set bit means that the function is not waited for. All bits start set, and each port the
  // policy enables clears its own.
  UINT8 skip = 0xFF;
  for (UINT8 f = 0; f < kRootPortFunctions; ++f) {
    if (!RootPortIsDisabledByPolicy(f, policy)) skip = static_cast<UINT8>(skip & ~(1u << f));
  }
  // After S3 or a reset that kept DRAM, the ports whose links were down last time are
  // not waited for again.
  if (hob != nullptr && hob->Data.LinkDownMask != 0 && InS3OrSelfRefreshReset())
    skip = hob->Data.LinkDownMask;
  UINT32 mask[kLinkWaitWords];
  for (UINT32 w = 0; w < kLinkWaitWords; ++w) mask[w] = 0xFFFFFFFF;
  bool any = false;
  for (UINT8 i = 0; i < count; ++i) {
    // Here the function mask turns into the position mask that RootPortWaitForLinksUp expects.
    if ((skip & FunctionBit(ports[i])) == 0) {
      ClearMaskBit(mask, i);
      any = true;
    }
  }
  if (any) RootPortWaitForLinksUp(ops, ports, count, 0, mask);
  if (hob == nullptr) return;
  // Bits that belong to no port stay 1: with only function 0 up the result is 0xFE. A recorded
  // mask is therefore never 0, the value that the test above takes as no record.
  UINT8 down = 0xFF;
  for (UINT8 i = 0; i < count; ++i) {
    if (any && !MaskBit(mask, i)) down = static_cast<UINT8>(down & ~FunctionBit(ports[i]));
  }
  hob->Data.LinkDownMask = down;
}

void RootPortRetryLinkDownPorts(RootPortOps* ops, PortRecord* ports, UINT8 count) {
  const ConfigBlockHeader* policy = ops->SiliconOps->PcieConfig;
  bool marked[kRootPortMaxRecords] = {};
  bool any = false;
  for (UINT8 i = 0; i < count && i < kRootPortMaxRecords; ++i) {
    PortRecord* port = &ports[i];
    if (!LinkDownWithCard(ops, port, policy)) continue;
    // Control bit 9 is set while the link is held disabled, so that the port trains again with the
    // bit already in place.
    ops->LinkSetDisable(ops, port, kTrue);
    ops->SiliconOps->SetControlBit9(ops, port, kTrue);
    ops->LinkSetDisable(ops, port, kFalse);
    marked[i] = any = true;
  }
  if (!any) return;
  UINT32 mask[kLinkWaitWords];
  RootPortWaitForLinksUp(ops, ports, count, 1, mask);
  for (UINT8 i = 0; i < count && i < kRootPortMaxRecords; ++i) {
    // Every marked port retrains here, including one that came up during the first wait.
    if (marked[i]) ops->LinkRetrain(ops, &ports[i]);
  }
  RootPortWaitForLinksUp(ops, ports, count, 1, mask);
}

void RootPortRetryLinkDownWithBundleBit(RootPortOps* ops, PortRecord* ports, UINT8 count) {
  RetryWithBundleBit(ops, ports, count, LinkDownWithCard);
}

void RootPortRetryNarrowPorts(RootPortOps* ops, PortRecord* ports, UINT8 count) {
  RetryWithBundleBit(ops, ports, count, Narrow);
}

EFI_STATUS RootPortInitAll(ConfigBlockHeader* hostBridgeMisc, ConfigBlockHeader* processorPcie) {
  if (hostBridgeMisc == nullptr || processorPcie == nullptr ||
      processorPcie->BlockLength < kRootPortPolicyMinLength) {
    return EFI_INVALID_PARAMETER;
  }
  ConfigBlockHeader* policy = processorPcie;
  // This changes the caller's block and happens before the host bridge class is known, so the
  // block is altered even when EFI_UNSUPPORTED follows.
  NormalizeEqModes(policy);

  const UINT8 hostBridgeClass = GetHostBridgeClass();
  if (hostBridgeClass != 1 && hostBridgeClass != 3) return EFI_UNSUPPORTED;
  RootPortOps ops;
  RootPortSiliconOps silicon;
  EFI_STATUS status = RootPortBuildOps(&ops);
  if (!EFI_ERROR(status)) status = RootPortBuildSiliconOps(policy, hostBridgeMisc, &silicon);
  if (EFI_ERROR(status)) return status;
  // The helpers find the policy and the silicon steps through this pointer, so it must be set
  // before they run. Both tables live on this stack frame and must not be kept after the return.
  ops.SiliconOps = &silicon;
  if (!ops.IsComplexPresent(&ops)) return EFI_NOT_FOUND;
  PortRecord ports[kRootPortMaxRecords];
  UINT8 count = 0;
  ops.Enumerate(&ops, ports, &count);
  if (count > kRootPortMaxRecords) return EFI_UNSUPPORTED;

  auto* hob = static_cast<SavedRootPortDataHob*>(
      GetFirstGuidHobOfSize(&kSavedRootPortDataHobGuid, sizeof(SavedRootPortData)));
  // Has to precede the first link wait, which reads LinkDownMask from the HOB.
  if (hob != nullptr) TakeOverSavedData(policy, hob);
  RecordUnusedBundlePolicy(policy);

  silicon.PrepareSilicon(&ops, ports, count);
  const BOOLEAN speed3 = silicon.IsSpeed3Allowed(&ops);
  const UINT32 links = ConfigBlockRead32(policy, kRootPortPolicyLinks);
  // The static presets are programmed before the links are waited for, and only if the silicon
  // allows speed 3.
  if (speed3 && (links & kStaticPresets) != 0) RootPortApplyStaticPresets(&ops, policy, ports, count);

  silicon.ProgramLinkCaps(&ops, ports, count, speed3);
  const UINT32 lanes = ConfigBlockRead32(policy, kRootPortPolicyLanes);
  // The lane number counts only when bit 3 is set: 0x58 has bit 3 set and 5 in bits 4 to 7, which
  // selects lane 5.
  if ((lanes & kSingleLane) != 0)
    silicon.SelectSingleLane(&ops, static_cast<UINT8>(kSingleLaneNumber.Get(lanes)));
  if ((lanes & kClearHubPhyBit) != 0) silicon.ClearHubPhyControlBit(&ops);

  for (UINT8 i = 0; i < count; ++i) {
    const UINT8 mode = RootPortGetEqModePolicy(ports[i].Function, policy);
    // The last test is still needed after normalization, because a port with equalization off may
    // hold mode 3 or one above 4.
    if (mode == kEqModeSearch || mode == kEqModeUnequalized ||
        !RootPortIsEqEnabledByPolicy(ports[i].Function, policy)) {
      ops.SetEqualizationBit(&ops, &ports[i], 1, kTrue);
    }
  }
  const BOOLEAN workaround = silicon.NeedsBundleWorkaround(&ops);
  if (workaround) {
    // Bit 17 is set on all ports before the first wait; the two bundle retries further down clear
    // it and set it again port by port.
    for (UINT8 i = 0; i < count; ++i) silicon.SetBundleBit17(&ops, &ports[i], kTrue);
  }

  silicon.ClearEnabledPortsBit16(&ops);
  RootPortWaitForEnabledLinks(&ops, ports, count, hob);
  // The order matters: a link that this retry brings up no longer matches the test in the next one
  // and is not disturbed again.
  if (workaround) RootPortRetryLinkDownWithBundleBit(&ops, ports, count);
  RootPortRetryLinkDownPorts(&ops, ports, count);

  ops.DetectEndpoints(&ops, ports, count);
  for (UINT8 i = 0; i < count; ++i) {
    PortRecord& port = ports[i];
    // An endpoint behind a port that the policy disables is forgotten. With target speed and width
    // at 0, the preset sweep and the narrow-link retry pass the port by, and the disable step
    // below counts it as empty.
    if (!port.EndpointPresent || !RootPortIsDisabledByPolicy(port.Function, policy)) continue;
    port.EndpointId = kEndpointAbsent;
    port.EndpointPresent = 0;
    port.EndpointMaxSpeed = port.EndpointMaxWidth = port.TargetSpeed = port.TargetWidth = 0;
  }

  silicon.EqualizeWithPolicyPresets(&ops, ports, count);
  if (workaround) RootPortRetryNarrowPorts(&ops, ports, count);

  bool fastPort = false;
  const UINT32 flags = ConfigBlockRead32(policy, kRootPortPolicyFlags);
  for (UINT8 k = 0; k < kRootPortFunctions; ++k) {
    const UINT32 speed = SpeedField(k).Get(flags);
    // Speed codes 0 and 3 qualify for the search, 1 and 2 do not. One such port is enough, even if
    // another port is the one that asks for the search.
    fastPort = fastPort || speed == 0 || speed == 3;
  }
  if (AnyPortSearches(policy) && fastPort) RootPortRunPresetSearch(&ops, ports, count, policy, hob);

  silicon.RunSecondEqualizationPass(&ops, ports, count);

  for (UINT8 i = 0; i < count; ++i) {
    PortRecord* port = &ports[i];
    const UINT8 width = RootPortGetWidthPolicy(port->Function, policy);
    // A policy width of 0 means no preference, so the width the link negotiated stays.
    if (width != 0 && port->EndpointPresent && ops.LinkGetNegotiatedWidth(&ops, port) != width)
      silicon.SetWidthMask(&ops, port, width);
    if (port->EndpointPresent) silicon.ApplyEndpointLinkSettings(&ops, port);
    if (RootPortGetUnusedBundlePolicy(port->Function, policy)) silicon.DisableUnusedBundles(&ops, port);
  }

  UINT8 disabled = 0;
  for (UINT8 f = 0; f < kRootPortFunctions; ++f) {
    const PortRecord* port = RecordOfFunction(ports, count, f);
    // A function is switched off when the policy says so, when it has no record or when nothing
    // sits behind it. If functions 0 and 1 have records and only 0 has an endpoint, the mask is
    // 0x06.
    if (RootPortIsDisabledByPolicy(f, policy) || port == nullptr || !port->EndpointPresent)
      disabled = static_cast<UINT8>(disabled | (1u << f));
  }
  silicon.DisablePorts(&ops, disabled);

  UINT8 up = 0;
  for (UINT8 i = 0; i < count; ++i) {
    if ((disabled & FunctionBit(ports[i])) != 0) continue;
    // The result is not needed, because the link is read again after the hook and that reading
    // decides.
    RootPortWaitForLinkUp(&ops, &ports[i]);
    ops.SkipHook(&ops, &ports[i]);
    if (ops.IsLinkUp(&ops, &ports[i])) up = static_cast<UINT8>(up | FunctionBit(ports[i]));
  }
  if (hob != nullptr) {
    // Replaces the mask stored by the earlier wait, since retries and equalization may have
    // changed which links are up. After S3 this value decides which ports are skipped.
    const UINT8 down = static_cast<UINT8>(~up);
    if (hob->Data.LinkDownMask != down) hob->Data.LinkDownMask = down;
  }
  silicon.ProgramMcBlockSettings(&ops, disabled);
  return silicon.FinalizeLinkRegisters(&ops);
}
