/*
 * Answers small questions about the root ports: what the policy block asks of a port, whether its
 * link has come up, which bundles a set of lanes touches and how the lanes are split. The policy
 * getters unpack two 32-bit words of the block anew on each call, so a change written to the block
 * shows in the next answer. A port number beyond the function range gets a fixed answer and never
 * reaches the bit fields. No state is kept between calls.
 */
#include "chipset/time_base.h"
#include "host_bridge_policy.h"
#include "hostbridge/root_port_records.h"
#include "hostbridge/root_port_regs.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kLinkUpPolls = 100;
constexpr UINT32 kLinkUpPollMicroSeconds = 1000;

// For ports 0 to 2 the enable codes fill bits 10 to 15 of the flags word and the speed codes bits
// 16 to 21.
constexpr RegField EnableField(UINT8 port) { return RegField{static_cast<UINT8>(10 + 2 * port), 2}; }
constexpr RegField SpeedField(UINT8 port) { return RegField{static_cast<UINT8>(16 + 2 * port), 2}; }
// The links word packs ports 0 to 2 without gaps: widths in bits 0 to 8, unused-bundle bits 9 to
// 11, equalization enables 12 to 17 and modes 18 to 26.
constexpr RegField WidthField(UINT8 port) { return RegField{static_cast<UINT8>(3 * port), 3}; }
constexpr RegField EqEnableField(UINT8 port) { return RegField{static_cast<UINT8>(12 + 2 * port), 2}; }
constexpr RegField EqModeField(UINT8 port) { return RegField{static_cast<UINT8>(18 + 3 * port), 3}; }
constexpr UINT32 UnusedBundleBit(UINT8 port) { return 1u << (9 + port); }

UINT32 Flags(const ConfigBlockHeader* policy) {
  return ConfigBlockRead32(policy, kRootPortPolicyFlags);
}
UINT32 Links(const ConfigBlockHeader* policy) {
  return ConfigBlockRead32(policy, kRootPortPolicyLinks);
}

}  // namespace

UINT8 RootPortGetEqModePolicy(UINT8 port, const ConfigBlockHeader* policy) {
  if (port >= kRootPortFunctions) return 0;
  return static_cast<UINT8>(EqModeField(port).Get(Links(policy)));
}
BOOLEAN RootPortIsEqEnabledByPolicy(UINT8 port, const ConfigBlockHeader* policy) {
  if (port >= kRootPortFunctions) return kTrue;
  return EqEnableField(port).Get(Links(policy)) != 0 ? kTrue : kFalse;
}
UINT8 RootPortGetWidthPolicy(UINT8 port, const ConfigBlockHeader* policy) {
  if (port >= kRootPortFunctions) return 0;
  // Code 0 means that the policy sets no width; codes 5 to 7 are treated the same way.
  constexpr UINT8 kLanesByCode[8] = {0, 1, 2, 4, 8, 0, 0, 0};
  return kLanesByCode[WidthField(port).Get(Links(policy))];
}
UINT8 RootPortGetSpeedPolicy(UINT8 port, const ConfigBlockHeader* policy) {
  if (port >= kRootPortFunctions) return 0;
  return static_cast<UINT8>(SpeedField(port).Get(Flags(policy)));
}
BOOLEAN RootPortIsDisabledByPolicy(UINT8 port, const ConfigBlockHeader* policy) {
  if (port >= kRootPortFunctions) return kFalse;
  // Code 0 alone disables a port; 1 to 3 leave it enabled.
  return EnableField(port).Get(Flags(policy)) == 0 ? kTrue : kFalse;
}
BOOLEAN RootPortGetUnusedBundlePolicy(UINT8 port, const ConfigBlockHeader* policy) {
  if (port >= kRootPortFunctions) return kTrue;
  return (Links(policy) & UnusedBundleBit(port)) != 0 ? kTrue : kFalse;
}

// A link that is already up returns without a delay; one that stays down costs at least 100 ms.
EFI_STATUS RootPortWaitForLinkUp(RootPortOps* ops, PortRecord* port) {
  for (UINT32 poll = 0; poll < kLinkUpPolls; ++poll) {
    if (ops->IsLinkUp(ops, port)) return EFI_SUCCESS;
    MicroSecondDelay(kLinkUpPollMicroSeconds);
  }
  return EFI_TIMEOUT;
}

void RootPortCollectLaneBundles(const UINT8* lanes, UINT8 count, UINT8* bundles,
                                UINT8* bundleCount) {
  UINT8 found = 0;
  for (UINT8 i = 0; i < count && i < kPortLanes; ++i) {
    // Lanes 2n and 2n + 1 share a bundle: lanes 4, 5, 6, 7 give bundles 2 and 3, each listed once
    // in order of first appearance.
    const UINT8 bundle = static_cast<UINT8>(lanes[i] / 2);
    bool seen = false;
    for (UINT8 k = 0; k < found; ++k) seen = seen || bundles[k] == bundle;
    if (!seen && found < kRootPortBundles) bundles[found++] = bundle;
  }
  *bundleCount = found;
}

BOOLEAN RootPortIsBifurcationCovered(const PortRecord* ports, UINT8 count) {
  UINT8 functions = 0;
  for (UINT8 i = 0; i < count; ++i) {
    if (ports[i].Bus == kRootPortBus && ports[i].Device == kRootPortDevice &&
        ports[i].Function < kRootPortFunctions) {
      functions = static_cast<UINT8>(functions | (1u << ports[i].Function));
    }
  }
  const UINT8 bifurcation = RootPortBifurcation();
  // Setting 0 needs functions 0, 1 and 2, setting 2 needs functions 0 and 1, and other settings
  // need function 0 alone.
  const UINT8 needed = bifurcation == 0 ? 0x7 : bifurcation == 2 ? 0x3 : 0x1;
  return (functions & needed) == needed ? kTrue : kFalse;
}

PortConfigEntry* RootPortFindConfigEntry(const PresetSearchSettings* settings,
                                         const PortRecord* port) {
  if (settings == nullptr || settings->Entries == nullptr) return nullptr;
  for (UINT8 i = 0; i < settings->Count; ++i) {
    PortConfigEntry* entry = &settings->Entries[i];
    const PortRecord* key = entry->Port;
    if (key != nullptr && key->Bus == port->Bus && key->Device == port->Device &&
        key->Function == port->Function) {
      return entry;
    }
  }
  return nullptr;
}

BOOLEAN RootPortLanesReversed() {
  return (MmioRead32(kRootPortConfigWindow + kComplexLaneControl) & kLaneControlReversed) != 0
             ? kTrue
             : kFalse;
}

UINT8 RootPortBifurcation() {
  return static_cast<UINT8>(
      kBifurcationField.Get(MmioRead32(kRootPortConfigWindow + kComplexBifurcation)));
}

UINT8 RootPortLaneEnableCode(UINT8 width) {
  switch (width) {
    case 1: return 0x1;
    case 2: return 0x3;
    case 4: return 0x7;
    case 8: return 0xF;
    default: return 0x1F;
  }
}
