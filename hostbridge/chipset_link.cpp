/*
 * Brings up the link between processor and I/O hub and sets up its virtual channels.
 * ChipsetLinkInit programs the PHY and then trains: it picks a speed both ends support, writes the
 * presets, retrains and, at speed 3, equalizes. ChipsetLinkSetupVirtualChannels builds a channel
 * table from the policy flags and programs it into both ends. The processor side is reached
 * through memory-mapped registers at `link`, the hub side through private registers. The policy
 * block is also working state: training rewrites its equalization mode and may correct its
 * presets, and later steps read them back.
 */
#include "hostbridge/chipset_link.h"

#include "chipset/io_hub_identity.h"
#include "chipset/private_reg.h"
#include "chipset/time_base.h"
#include "cpu/processor_identity.h"
#include "host_bridge_policy.h"
#include "hostbridge/chipset_link_hub_regs.h"
#include "hostbridge/host_bridge_links.h"
#include "hostbridge/host_bridge_regs.h"
#include "hostbridge/link_phy_regs.h"
#include "platform/platform.h"

namespace {

constexpr RegField kSpeedLimit{kProcessorPcieLinkSpeedLimitShift, 2};
constexpr RegField kEqPhase{kProcessorPcieLinkEqPhaseShift, 2};
constexpr RegField kEqMode{kProcessorPcieLinkEqModeShift, 3};
constexpr UINT8 kLaneCount = 4;
constexpr UINT8 kPresetMax = 9, kHintMax = 6;
constexpr UINT8 kSet1Replacement = 4, kSet2Replacement = 7, kHintReplacement = 2;
constexpr UINT32 kEqualizationRoundMicroSeconds = 1000;

// Transmitter presets as pre-cursor and post-cursor shares of the full swing, in
// thousandths; presets above 9 are treated as preset 7.
struct PresetRatio {
  // The main cursor is not stored; it is what remains of the full swing after these two.
  UINT16 Pre, Post;
};
constexpr PresetRatio kPresetRatios[] = {{0, 250}, {0, 167}, {0, 200}, {0, 125}, {0, 0},
                                         {100, 0}, {125, 0}, {100, 200}, {125, 125}, {166, 0}};
constexpr UINT8 kPresetFallback = 7;

UINT32 Flags(const ConfigBlockHeader* policy) {
  return ConfigBlockRead32(policy, kProcessorPcieLinkFlags);
}
UINT32 Mode(const ConfigBlockHeader* policy) {
  return kEqMode.Get(Flags(policy));
}

// The read status is dropped; the preset 0 is returned if the read leaves the value unwritten.
UINT8 HubRead8(UINT16 offset) {
  UINT32 value = 0;
  PrivateRegRead(kHubLinkPort, offset, 1, &value);
  return static_cast<UINT8>(value);
}
UINT16 HubRead16(UINT16 offset) {
  UINT32 value = 0;
  PrivateRegRead(kHubLinkPort, offset, 2, &value);
  return static_cast<UINT16>(value);
}
UINT8 HubSupportedSpeed() {
  return static_cast<UINT8>(kHubLinkSpeedField.Get(HubRead8(kHubLinkSupportedSpeed)));
}
// The speed is ORed in unshifted, so it must already fit the field.
void HubSetTargetSpeed(UINT8 speed) {
  PrivateRegAndThenOr32(kHubLinkPort, kHubLinkTargetSpeed, ~kHubLinkSpeedField.Mask(), speed);
}

UINT8 LinkCurrentSpeed(UINT32 link) {
  return static_cast<UINT8>(kLinkCurrentSpeed.Get(MmioRead16(link + kLinkStatus16)));
}

// An excessive value becomes the replacement, not the maximum: a first-set preset of 12 turns into
// 4, not 9.
UINT8 Clamp(UINT8 value, UINT8 max, UINT8 replacement) {
  return value > max ? replacement : value;
}

// Each record's channel, or 0 for a record whose channel is off.
void MapTrafficClasses(const ChipsetLinkVcTable* table, UINT8 maps[3]) {
  for (UINTN c = 0; c < 3; ++c) maps[c] = 0;
  for (const ChipsetLinkTrafficClass& record : table->TrafficClasses) {
    maps[record.Channel] = static_cast<UINT8>(maps[record.Channel] | (1u << record.TrafficClass));
  }
}

// Class 7 is the highest whose bit (0x80) fits the 8-bit map, and channel 2 the last entry of the
// arrays.
bool TableIsValid(const ChipsetLinkVcTable* table) {
  for (const ChipsetLinkTrafficClass& record : table->TrafficClasses) {
    if (record.Channel > 2 || record.TrafficClass > 7) return false;
  }
  return true;
}

// Bounded wait while `pending` reads set; true when it cleared.
template <typename Read>
bool WaitWhile(Read pending) {
  for (UINT32 poll = 0; poll < kLinkPollCount; ++poll) {
    if (!pending()) return true;
    MicroSecondDelay(kLinkPollMicroSeconds);
  }
  // One more read after the last delay, so a bit that clears during that delay still counts as
  // success.
  return !pending();
}

}  // namespace

// Splits the full swing into three coefficients that add up to it exactly. Pre and post are
// rounded to nearest and main takes the rest: with a full swing of 40, preset 7 gives pre 4, post
// 8 and main 28. Pre and post together claim at most 300 thousandths, so main does not go below
// zero.
void LinkConvertPresetToCoefficients(UINT8 preset, UINT8 fullSwing, UINT8* pre, UINT8* main,
                                     UINT8* post) {
  const PresetRatio& ratio = kPresetRatios[preset <= kPresetMax ? preset : kPresetFallback];
  const auto share = [fullSwing](UINT16 thousandths) {
    const UINT32 product = static_cast<UINT32>(fullSwing) * thousandths;
    return static_cast<UINT8>(product / 1000 + (product % 1000 >= 500 ? 1 : 0));
  };
  *pre = share(ratio.Pre);
  *post = share(ratio.Post);
  *main = static_cast<UINT8>(fullSwing - *pre - *post);
}

// Programs the PHY either for the four-lane link at `base` or for the sixteen-lane root port
// complex, in which case `base` is ignored. Two lanes form a bundle, giving 2 or 8 bundles.
// `alternate` matters for the sixteen-lane message data alone.
void LinkProgramPhyRecipe(UINT32 base, const UINT8* values, UINT8 valueCount, UINT8 alternate,
                          UINT8 fourLane) {
  const bool four = fourLane != 0;
  const UINT32 block = four ? base : kRootPortComplexBase;
  const UINT32 lanes = four ? 4 : 16;
  const UINT32 bundles = lanes / 2;
  const PhyRecipeRow* rows = four ? kPhyRecipeFourLane : kPhyRecipeSixteenLane;
  const UINTN rowCount = four ? sizeof(kPhyRecipeFourLane) / sizeof(kPhyRecipeFourLane[0])
                              : sizeof(kPhyRecipeSixteenLane) / sizeof(kPhyRecipeSixteenLane[0]);
  for (UINTN i = 0; i < rowCount; ++i) {
    const PhyRecipeRow& row = rows[i];
    // A row is applied once per bundle, once per lane or just once; in the last case k stays 0 and
    // the stride has no effect.
    const UINT32 count = row.Scope == PhyRowScope::Bundle ? bundles
                         : row.Scope == PhyRowScope::Lane ? lanes
                                                          : 1;
    const UINT32 stride = row.Scope == PhyRowScope::Lane ? kPhyLaneStride : kPhyBundleStride;
    for (UINT32 k = 0; k < count; ++k) {
      MmioAndThenOr32(block + row.Offset + k * stride, row.AndMask, row.OrValue);
    }
  }
  if (four) {
    // All lanes share one coefficient port, so the lane number travels in the written value; the
    // port's fields are cleared after the last lane.
    for (UINT32 lane = 0; lane < lanes; ++lane) {
      MmioWrite32(block + kLinkCoefficientPort,
                  (lane << kCoefficientLaneShift) | kPhyFourLaneCoefficients);
    }
    MmioAndThenOr32(block + kLinkCoefficientPort, ~kPhyCoefficientPortClear, 0);
  } else {
    for (UINT32 port : kRootPortConfigBases) {
      MmioAndThenOr32(port + kPhyEqControl, kPhyRootPortEqAnd, kPhyRootPortEqOr);
    }
    for (const PhyFixedValue& fixed : kPhySixteenLaneFixed) {
      MmioWrite32(block + fixed.Offset, fixed.Value);
    }
  }
  const UINT8 hostBridgeClass = GetHostBridgeClass();
  if (hostBridgeClass == 1 || hostBridgeClass == 3) {
    for (const PhyMessageRun& run : kPhyMessageRuns) {
      const UINT32 first = four ? run.FourLaneAddress : run.SixteenLaneAddress;
      const UINT32 data = four            ? run.FourLaneData
                          : alternate != 0 ? run.SixteenLaneData
                                           : run.SixteenLaneDataNotAlternate;
      for (UINT32 k = 0; k < bundles; ++k) {
        // The address is held in 64 bits because it moves to the upper half of the MSR value, with
        // the data in the lower half.
        const UINT64 address = first + k * kPhyMessageBundleStride;
        WriteMsr(kMsrPhyMessage, (address << 32) | data);
      }
    }
  }
  for (UINT32 k = 0; k < bundles && k < valueCount; ++k) {
    // An out-of-range value ends the loop rather than skipping one bundle, so the bundles after it
    // also keep their present setting.
    if (values[k] >= kPhyBundleValueLimit) break;
    MmioAndThenOr32(block + kPhyBundleValueReg + k * kPhyBundleStride, ~kPhyBundleValueMask,
                    static_cast<UINT32>(values[k]) << kPhyBundleValueShift);
  }
}

// The PHY is programmed before training starts, with two recipe values for the two bundles of the
// four-lane link. The policy must be present and writable, since training stores into it. Success
// is returned even if the link did not reach its speed.
EFI_STATUS ChipsetLinkInit(ConfigBlockHeader* policy) {
  const UINT32 link = ReadLinkBlockBase();
  const UINT8* bytes = reinterpret_cast<const UINT8*>(policy);
  LinkProgramPhyRecipe(link, bytes + kProcessorPcieLinkRecipe, 2, 0, 1);
  MmioAndThenOr32(link + kLinkTimingControl, 0xFFFF0000, kLinkTimingControlValue);
  // Any nonzero byte becomes 1, so a value such as 2 still sets the bit.
  const UINT8 bit6 = ConfigBlockRead8(policy, kProcessorPcieLinkTargetBit6) != 0 ? 1 : 0;
  MmioAndThenOr16(link + kLinkControl2, static_cast<UINT16>(~kLinkControl2Bit6.Mask()),
                  static_cast<UINT16>(kLinkControl2Bit6.Put(0, bit6)));
  ChipsetLinkTrainSpeed(policy, link);
  return EFI_SUCCESS;
}

void ChipsetLinkTrainSpeed(ConfigBlockHeader* policy, UINT32 link) {
  // The equalization mode: 0 or 1 with the default phase setting means 4, 2 means 3.
  UINT32 flags = Flags(policy);
  UINT32 mode = kEqMode.Get(flags);
  if (kEqPhase.Get(flags) == 0 && mode <= 1) mode = 4;
  if (mode == 2) mode = 3;
  flags = kEqMode.Put(flags, mode);
  // Written back because ChipsetLinkEqualize and ChipsetLinkSetEqualizationBits read the mode from
  // the policy again. After this step a policy mode of 2 reaches them as 3, and the defaults reach
  // them as 4, which skips the equalization procedure.
  ConfigBlockWrite32(policy, kProcessorPcieLinkFlags, flags);

  const UINT8 supported = HubSupportedSpeed();
  const UINT32 capA = PciRead32(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction,
                                kHostBridgeCapabilityA);
  const UINT32 capB = PciRead32(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction,
                                kHostBridgeCapabilityB);
  UINT8 speed = 3;
  // The speed is the lowest of what the hub, the host bridge capabilities and the policy allow. A
  // hub reading of 0 is not taken as speed 1 but falls under the speed 2 case.
  if (supported == 1 || (capA & kCapALinkSpeed1Only) != 0) {
    speed = 1;
  } else if (supported <= 2 || (capB & kCapBLinkSpeed2Max) != 0) {
    speed = 2;
  }
  const UINT8 limit = static_cast<UINT8>(kSpeedLimit.Get(flags));
  // A limit of 0 means none, and a limit can lower the speed but not raise it: limit 3 on a speed
  // 2 link leaves 2.
  if (limit != 0 && limit < speed) speed = limit;

  MmioWrite32(link + kLinkCapabilityReg, MmioRead32(link + kLinkCapabilityReg));
  // Done before the retrain so that the new presets are in place for it. The correction happens
  // inside the policy block, so ChipsetLinkEqualize later reads the corrected second set.
  if (speed >= 3 && (flags & kProcessorPcieLinkWritePresets) != 0) {
    UINT8* bytes = reinterpret_cast<UINT8*>(policy);
    ChipsetLinkPackLanePresets(bytes + kProcessorPcieLinkPresetSet1,
                               bytes + kProcessorPcieLinkPresetSet2, link,
                               bytes + kProcessorPcieLinkRxHints);
  }
  if (speed == 2) ChipsetLinkSetHubTargetSpeed2();
  if (speed == 3) ChipsetLinkSetHubTargetSpeed3();
  if (speed > 1) {
    MmioAndThenOr16(link + kLinkControl2, static_cast<UINT16>(~kLinkTargetSpeed.Mask()), speed);
  }
  if (speed >= 3) MmioAndThenOr32(link + kLinkEqualizationControl, 0xFFFFFFFF, kLinkEqControlBit15);

  ChipsetLinkRetrain(link);
  const UINT8 hubSpeed = static_cast<UINT8>(kHubLinkSpeedField.Get(HubRead16(kHubLinkCurrentSpeed)));
  // Both ends must report the wanted speed; otherwise there is one more attempt, and its outcome
  // is not checked here.
  if (LinkCurrentSpeed(link) < speed || hubSpeed < speed) ChipsetLinkRetrain(link);

  if (speed >= 3) {
    ChipsetLinkEqualize(link, policy, speed);
    ChipsetLinkSetEqualizationBits(link, policy);
  }
  // The report is taken from the link's actual speed, not the wanted one, so a link that fell back
  // is reported at the lower speed.
  const UINT8 trained = LinkCurrentSpeed(link);
  const UINT32 report = trained >= 3   ? kLinkSpeedReport3
                        : trained == 2 ? kLinkSpeedReport2
                                       : kLinkSpeedReport1;
  MmioAndThenOr32(link + kLinkSpeedReport, ~kLinkSpeedReportMask, report);
}

// Starts a retrain and waits a bounded time for the training bit to clear; kFalse means it was
// still set at the end. It does not tell which speed was reached.
BOOLEAN ChipsetLinkRetrain(UINT32 link) {
  MmioAndThenOr16(link + kLinkControl16, 0xFFFF, kLinkControlRetrain);
  return WaitWhile([link] { return (MmioRead16(link + kLinkStatus16) & kLinkStatusTraining) != 0; })
             ? kTrue
             : kFalse;
}

void ChipsetLinkPackLanePresets(UINT8* set1, UINT8* set2, UINT32 link, UINT8* hints) {
  // All values are corrected before packing, which also guarantees that each fits its four-bit
  // slot and cannot spill into the next one.
  for (UINT8 lane = 0; lane < kLaneCount; ++lane) {
    set1[lane] = Clamp(set1[lane], kPresetMax, kSet1Replacement);
    set2[lane] = Clamp(set2[lane], kPresetMax, kSet2Replacement);
    hints[lane] = Clamp(hints[lane], kHintMax, kHintReplacement);
  }
  for (UINT32 pair = 0; pair < 2; ++pair) {
    const UINT32 a = 2 * pair, b = 2 * pair + 1;
    // One dword carries two lanes, the even one in the low half. A lane with presets 4 and 7 and
    // hint 2 gives 0x2704; two such lanes give 0x27042704.
    const UINT32 value = set1[a] | (static_cast<UINT32>(set2[a]) << 8) |
                         (static_cast<UINT32>(hints[a]) << 12) |
                         (static_cast<UINT32>(set1[b]) << 16) |
                         (static_cast<UINT32>(set2[b]) << 24) |
                         (static_cast<UINT32>(hints[b]) << 28);
    MmioAndThenOr32(link + kLinkLanePresets + 4 * pair, kLinkLanePresetsKeep, value);
  }
}

// Loads coefficients computed from the presets into the lanes and runs an equalizing retrain.
// Other modes and speeds below 3 return without touching the link. There is no result: a timeout
// passes silently and the caller looks at the speed afterwards.
void ChipsetLinkEqualize(UINT32 link, const ConfigBlockHeader* policy, UINT8 speed) {
  const UINT32 mode = Mode(policy);
  if ((mode != 2 && mode != 3) || speed < 3) return;
  MmioAndThenOr32(link + kLinkEqualizationControl, 0xFFFFFFFF, kLinkEqControlBit1);

  // The port is first told to present the full swing, then read, then cleared so that the request
  // does not linger into the lane loads.
  MmioWrite32(link + kLinkCoefficientPort, kCoefficientReadFullSwing);
  const UINT8 fullSwing =
      static_cast<UINT8>(kCoefficientFullSwing.Get(MmioRead32(link + kLinkCoefficientPort)));
  MmioWrite32(link + kLinkCoefficientPort, 0);

  const bool reversed = (MmioRead32(link + kLinkLaneControl) & kLinkLanesReversed) != 0;
  for (UINT32 lane = 0; lane < kLaneCount; ++lane) {
    // On a reversed link, lane 0 takes the preset of lane 3, lane 1 that of lane 2, and so on.
    const UINT32 source = reversed ? kLaneCount - 1 - lane : lane;
    const UINT8 preset = ConfigBlockRead8(policy, kProcessorPcieLinkPresetSet2 + source);
    UINT8 pre = 0, main = 0, post = 0;
    LinkConvertPresetToCoefficients(preset, fullSwing, &pre, &main, &post);
    // A coefficient too large for its field would corrupt its neighbours, so the lane is skipped
    // and nothing is loaded for it.
    if (pre >= kCoefficientLimit || main >= kCoefficientLimit || post >= kCoefficientLimit)
      continue;
    MmioWrite32(link + kLinkCoefficientPort,
                (lane << kCoefficientLaneShift) | kCoefficientLoad |
                    (static_cast<UINT32>(main) << kCoefficientMainShift) |
                    (static_cast<UINT32>(pre) << kCoefficientPreShift) | post);
    MmioWrite32(link + kLinkCoefficientPort, 0);
  }

  MmioAndThenOr32(link + kLinkEqualizationControl, ~kLinkEqControlBit15, 0);
  // Equalization is armed before the retrain bit is set, so that this retrain is the one that
  // performs it.
  MmioAndThenOr32(link + kLinkEqualizationRetrain, 0xFFFFFFFF, kLinkEqualizationRetrainArm);
  MmioAndThenOr16(link + kLinkControl16, 0xFFFF, kLinkControlRetrain);

  // Both waits draw on the same round count, about a millisecond per round. If completion uses it
  // up, the settled state is not waited for at all.
  UINT32 rounds = 0;
  while (rounds < kLinkEqualizationRounds &&
         (MmioRead16(link + kLinkStatus2) & kLinkEqualizationComplete) == 0) {
    MicroSecondDelay(kEqualizationRoundMicroSeconds);
    ++rounds;
  }
  while (rounds < kLinkEqualizationRounds &&
         kLinkEqualizationState.Get(MmioRead32(link + kLinkEqualizationStatus)) !=
             kLinkEqualizationSettled) {
    MicroSecondDelay(kEqualizationRoundMicroSeconds);
    ++rounds;
  }
}

// Leaves the equalization control as the policy wants it after training. Bit 15 needs setting
// again for phase 0, because ChipsetLinkEqualize clears it when it runs.
void ChipsetLinkSetEqualizationBits(UINT32 link, const ConfigBlockHeader* policy) {
  const UINT32 flags = Flags(policy);
  const UINT32 mode = kEqMode.Get(flags);
  if (mode == 2 || mode == 4)
    MmioAndThenOr32(link + kLinkEqualizationControl, 0xFFFFFFFF, kLinkEqControlBit14);
  if (kEqPhase.Get(flags) == 0) {
    MmioAndThenOr32(link + kLinkEqualizationControl, 0xFFFFFFFF, kLinkEqControlBit15);
  } else {
    MmioAndThenOr32(link + kLinkEqualizationControl, ~kLinkEqControlBit15, 0);
  }
}

void ChipsetLinkApplyHubSpeedSettings(UINT8 speed) {
  if (speed > 2) {
    PrivateRegAndThenOr32(kHubLinkPort, kHubLinkSpeedSettingA, kHubLinkSpeedSettingKeep,
                          kHubLinkSpeedSettingValue);
    PrivateRegAndThenOr32(kHubLinkPort, kHubLinkSpeedSettingB, kHubLinkSpeedSettingKeep,
                          kHubLinkSpeedSettingValue);
    PrivateRegAndThenOr32(kHubLinkPort, kHubLinkSpeed3Control, 0xFFFFFFFF,
                          kHubLinkSpeed3ControlBit16);
  }
  PrivateRegAndThenOr32(kHubLinkPort, kHubLinkSpeedControl, 0xFFFFFFFF, kHubLinkSpeedControlBit9);
}

// Acts on series 1 hubs alone; on others the hub's target speed is left as it is. The hub's
// supported speed is read again, so a speed it does not report is not requested.
void ChipsetLinkSetHubTargetSpeed2() {
  if (GetIoHubSeries() != kIoHubSeries1) return;
  PrivateRegAndThenOr32(kHubLinkPort, kHubLinkSpeedControl, 0xFFFFFFFF, kHubLinkSpeedControlBit9);
  if (HubSupportedSpeed() >= 2) HubSetTargetSpeed(2);
}

void ChipsetLinkSetHubTargetSpeed3() {
  if (GetIoHubSeries() != kIoHubSeries1) return;
  // The speed settings go in before the target speed, and they are written even if the hub turns
  // out not to report speed 3.
  ChipsetLinkApplyHubSpeedSettings(3);
  if (HubSupportedSpeed() == 3) HubSetTargetSpeed(3);
}

// Programs the processor end without waiting for negotiation, which needs the hub end enabled too;
// ChipsetLinkSetupVirtualChannels waits once both are done. A disabled channel's register is left
// untouched.
EFI_STATUS ChipsetLinkProgramProcessorVcs(const ChipsetLinkVcTable* table, UINT32 link) {
  if (!TableIsValid(table)) return EFI_INVALID_PARAMETER;
  UINT8 maps[3];
  MapTrafficClasses(table, maps);
  for (UINTN c = 0; c < 3; ++c) {
    const ChipsetLinkChannel& channel = table->Channels[c];
    if (channel.Enable == 0) continue;
    MmioAndThenOr32(link + kLinkVcControl[c], kLinkVcControlKeep,
                    (static_cast<UINT32>(channel.Id | kLinkVcEnable) << kLinkVcControlIdShift) |
                        maps[c]);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ChipsetLinkProgramHubVcs(const ChipsetLinkVcTable* table) {
  if (!TableIsValid(table)) return EFI_INVALID_PARAMETER;
  UINT8 maps[3];
  MapTrafficClasses(table, maps);
  for (UINTN c = 0; c < 3; ++c) {
    const ChipsetLinkChannel& channel = table->Channels[c];
    if (channel.Enable == 0) continue;
    PrivateRegAndThenOr32(
        kHubLinkPort, kHubLinkVcControl[c], kHubLinkVcControlKeep,
        (static_cast<UINT32>((channel.Id & kHubLinkVcIdMask) | kLinkVcEnable)
         << kLinkVcControlIdShift) |
            maps[c]);
  }
  // Waiting starts after every enabled channel has been written. A channel that stays pending uses
  // up its wait and is then passed over, and the result is still success.
  for (UINTN c = 0; c < 3; ++c) {
    if (table->Channels[c].Enable == 0) continue;
    WaitWhile([c] { return (HubRead16(kHubLinkVcStatus[c]) & kHubLinkVcNegotiationPending) != 0; });
  }
  return EFI_SUCCESS;
}

EFI_STATUS ChipsetLinkSetupVirtualChannels(ConfigBlockHeader* policy) {
  const UINT32 link = ReadLinkBlockBase();
  if (!HostBridgeHasPcieLinks(GetCpuSignature())) {
    MmioAndThenOr8(link + kLinkNoPcieLinks, 0xFF, kLinkNoPcieLinksBit);
  }
  const UINT32 flags = Flags(policy);
  // Classes 0, 1 and 7 start on channels 0, 1 and 2. Channel 0 is permanently on, while the other
  // two follow their policy flags.
  ChipsetLinkVcTable table = {
      {{0, 0}, {1, 1}, {2, 7}},
      {{1, 0},
       {static_cast<UINT8>((flags & kProcessorPcieLinkVc1) != 0 ? 1 : 0), 1},
       {static_cast<UINT8>((flags & kProcessorPcieLinkVc7) != 0 ? 1 : 0), 7}}};
  // Classes of a disabled channel move to channel 0 so that their traffic keeps a route. With both
  // optional channels off, channel 0's map is 0x83; with just the second on, the maps are 0x81 and
  // 0x02.
  for (ChipsetLinkTrafficClass& record : table.TrafficClasses) {
    if (table.Channels[record.Channel].Enable == 0) record.Channel = 0;
  }
  ChipsetLinkProgramProcessorVcs(&table, link);
  ChipsetLinkProgramHubVcs(&table);
  // The processor's own status is polled last, when both ends have been programmed; a timeout here
  // is not reported either.
  for (UINTN c = 0; c < 3; ++c) {
    if (table.Channels[c].Enable == 0) continue;
    WaitWhile([link, c] {
      return (MmioRead16(link + kLinkVcStatus[c]) & kLinkVcNegotiationPending) != 0;
    });
  }
  return EFI_SUCCESS;
}
