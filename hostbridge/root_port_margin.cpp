/*
 * Finds the best speed-3 preset for each lane by measurement and programs it.
 * RootPortRunPresetSearch gathers settings from policy and saved data, RootPortSweepSpeed3Presets
 * trains the links with one candidate after another, and the scans push a lane's offset outward
 * until link errors appear and turn the distance into a score. The highest score per lane wins.
 * The error counter must be enabled before the scans and stays on for the whole sweep. Scores and
 * choices travel in the port states, while the port records carry the flags that say which ports
 * are swept, stable or failed.
 */
#include "hostbridge/root_port_margin.h"

#include "chipset/time_base.h"
#include "host_bridge_policy.h"
#include "hostbridge/root_port_regs.h"
#include "mgmt/mgmt_commands.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kCounterStartMicroSeconds = 1000;
constexpr UINT32 kRetrainWaitMicroSeconds = 10000;
constexpr UINT32 kResetPulseMicroSeconds = 100;
constexpr UINT32 kScanRounds = 30;
constexpr UINT32 kTrainTries = 3;
constexpr UINT32 kFixedRounds = 3;
constexpr INT32 kFixedOffset = 170;
// Larger than kNoEdgeScore, so a passed check outranks a margin alone: 400 + 3000 beats the 2500
// of a lane that never reached its edge.
constexpr INT32 kFixedPassScore = 3000;
constexpr INT32 kFixedAddsFrom = 400;
constexpr INT32 kNoEdgeScore = 2500;
constexpr INT32 kStepScore = 100;
constexpr INT32 kWalkEnd = 25;
constexpr UINT32 kAgreementsNeeded = 2;
constexpr UINT32 kLogInputLimit = 40000;
constexpr UINT8 kDefaultPreset = 7;
constexpr UINT8 kKindEachLane = 0, kKindFixedOffset = 2;
// Candidates are tried from left to right, and on equal scores the earlier one stays, so the order
// is a ranking. At most the first nine are used; the last two zeros only fill the array.
constexpr UINT8 kSearchCandidates[kPresetCandidateSlots] = {7, 8, 3, 5, 0, 1, 2, 6, 9, 0, 0};
constexpr UINT8 kCandidatesShort = 4, kCandidatesLong = 9;
constexpr RegField kCandidateSelect{29, 3};
constexpr UINT32 kForceSearch = 1u << 28;
constexpr RegField kFixedCheckField{0, 2};
constexpr RegField EqModeField(UINT8 port) { return RegField{static_cast<UINT8>(18 + 3 * port), 3}; }
constexpr UINT32 kEndpointAbsent = 0xFFFFFFFF;

UINT32 Complex(UINT32 reg) { return kRootPortConfigWindow + reg; }
UINT32 FunctionBase(UINT8 function) {
  return kRootPortConfigWindow + (static_cast<UINT32>(function) << kRootPortFunctionShift);
}

// ---- link-error counter ----

UINT32 CounterConfig(UINT32 reg) {
  // The counter is reached through the configuration base the host bridge decodes.
  const UINT32 base = PciRead32(0, 0, 0, kHbPciExpressBar) & ~kHbPciExpressBarFlags;
  // Addresses bus 0, function 0: the device number starts at bit 15 of the offset into the
  // configuration window.
  return base + (kCounterDevice << 15) + reg;
}

// Writes whole registers. Switching off stores 0 rather than what was there before, so earlier
// contents are lost.
void WriteRouting(RootPortOps* ops, bool enable) {
  const RootPortSiliconOps* silicon = ops->SiliconOps;
  for (const RoutingRegister& reg : kErrorRouting) {
    UINT32 window = 0;
    switch (reg.Window) {
      case RoutingWindow::Mc: window = silicon->McBlockBase; break;
      case RoutingWindow::Link: window = static_cast<UINT32>(silicon->LinkBlockBase); break;
      case RoutingWindow::Port0: window = FunctionBase(0); break;
      case RoutingWindow::Port1: window = FunctionBase(1); break;
      case RoutingWindow::Port2: window = FunctionBase(2); break;
      case RoutingWindow::Misc: window = silicon->MiscRegisterBase; break;
    }
    MmioWrite32(window + reg.Offset, enable ? reg.Value : 0);
  }
}

// Stops each block first, then clears its event and count, so that nothing is added while the
// registers change.
void ClearCounterBlocks(UINT32 base) {
  for (UINT32 i = 0; i < kCounterBlocks; ++i) {
    const UINT32 block = base + i * kCounterBlockStride;
    MmioWrite32(block + kCounterControl, kCounterControlClear);
    MmioWrite32(block + kCounterEvent, 0);
    MmioWrite32(block + kCounterMask, kCounterMaskValue);
    MmioWrite32(block + kCounterCount, 0);
  }
}

// Block i gets event kCounterEventBase + i and is the block that LinkErrorCounterRead uses for the
// port with function i.
void StartCounterBlocks(UINT32 base) {
  for (UINT32 i = 0; i < kCounterBlocks; ++i)
    MmioWrite32(base + i * kCounterBlockStride + kCounterEvent, kCounterEventBase + i);
  // Arming goes through the first block alone, and 1 ms passes before the blocks are started one
  // by one.
  MmioWrite32(base + kCounterControl, kCounterControlArm);
  MicroSecondDelay(kCounterStartMicroSeconds);
  for (UINT32 i = 0; i < kCounterBlocks; ++i)
    MmioWrite32(base + i * kCounterBlockStride + kCounterControl, kCounterControlStart + i);
}

// Makes the counter device reachable step by step: its enable bit in the host bridge, then its
// base address, then memory decode. The block registers can be touched only after that. The base
// returned is what the other counter functions expect.
UINT32 LinkErrorCounterEnable(RootPortOps* ops) {
  WriteRouting(ops, true);
  PciAndThenOr32(0, 0, 0, kHbDeviceEnables, 0xFFFFFFFF, kHbEnableErrorCounter);
  MmioWrite32(CounterConfig(kCounterBarLow), kCounterBase);
  MmioWrite32(CounterConfig(kCounterBarHigh), 0);
  MmioAndThenOr16(CounterConfig(kCounterCommand), 0xFFFF, kCounterMemoryDecode);
  ClearCounterBlocks(kCounterBase);
  StartCounterBlocks(kCounterBase);
  return kCounterBase;
}

// Works backwards: the blocks are cleared while memory decode still reaches them, then decode,
// address and device go, and the routing last.
void LinkErrorCounterDisable(RootPortOps* ops, UINT32 base) {
  ClearCounterBlocks(base);
  MmioAndThenOr16(CounterConfig(kCounterCommand), static_cast<UINT16>(~kCounterMemoryDecode), 0);
  MmioAndThenOr32(CounterConfig(kCounterBarLow), kCounterBarKeep, 0);
  MmioWrite32(CounterConfig(kCounterBarHigh), 0);
  PciAndThenOr32(0, 0, 0, kHbDeviceEnables, ~kHbEnableErrorCounter, 0);
  WriteRouting(ops, false);
}

UINT32 LinkErrorCounterRead(RootPortOps*, UINT32 base, PortRecord* port) {
  return MmioRead32(base + port->Function * kCounterBlockStride + kCounterCount);
}

void LinkErrorCounterReset(RootPortOps*, UINT32 base) {
  ClearCounterBlocks(base);
  StartCounterBlocks(base);
}

// ---- scans ----

PresetSearchPortState* FindState(PresetSearchPortState* states, UINT8 count, const PortRecord* port) {
  for (UINT8 i = 0; i < count; ++i) {
    const PortRecord* key = states[i].Port;
    if (key != nullptr && key->Bus == port->Bus && key->Device == port->Device &&
        key->Function == port->Function) {
      return &states[i];
    }
  }
  return nullptr;
}

// TrainToSpeed, retried with the lane's offset off and a 10 ms pause, three tries in all.
EFI_STATUS RetrainLane(RootPortOps* ops, const PresetSearchSettings* settings, PortRecord* port,
                       UINT8 lane, UINT8 speed, UINT8 width, UINT8* resetUsed, bool* retrained) {
  EFI_STATUS status = ops->TrainToSpeed(ops, settings, port, speed, width, resetUsed);
  // The flag is raised by the first failure, even if a later try succeeds. It tells the caller
  // that the lane's offset has been switched off in the meantime.
  for (UINT32 tries = 1; EFI_ERROR(status) && tries < kTrainTries; ++tries) {
    *retrained = true;
    LaneOffsetSelectStep(&lane, 1, 0);
    MicroSecondDelay(kRetrainWaitMicroSeconds);
    status = ops->TrainToSpeed(ops, settings, port, speed, width, resetUsed);
  }
  return status;
}

// Scans each port that still needs a sweep and has not failed with the present candidate. The kind
// selects the method, and the scores go to the port's LaneScores. A port that fails does not stop
// the ones after it.
EFI_STATUS LinkMarginScanPorts(RootPortOps* ops, PortRecord* ports, UINT8 count,
                               const PresetSearchSettings* settings, UINT32 base, UINT8 kind,
                               PresetSearchPortState* states, UINT8* resetUsed) {
  // The first failure is the one reported: a later port's success must not hide an
  // earlier port whose link width dropped.
  EFI_STATUS result = EFI_SUCCESS;
  for (UINT8 i = 0; i < count; ++i) {
    PortRecord* port = &ports[i];
    PresetSearchPortState* state = FindState(states, settings->Count, port);
    if (state == nullptr) continue;
    // -1 marks a lane that was not scanned, as distinct from 0, a lane scanned without any margin.
    // It is set before the checks below, so skipped ports do not keep scores from an earlier scan.
    for (UINT8 k = 0; k < kPortLanes; ++k) state->LaneScores[k] = -1;
    if (port->NegotiatedWidth > kPortLanes) {
      if (!EFI_ERROR(result)) result = EFI_INVALID_PARAMETER;
      continue;
    }
    if (!port->SweepNeeded || port->SweepFailed) continue;
    const UINT8 speed = port->TargetSpeed >= 3 ? 3 : ops->LinkGetCurrentSpeed(ops, port);
    const UINT8 width = ops->LinkGetNegotiatedWidth(ops, port);
    const UINT8 lanes = port->NegotiatedWidth;
    const EFI_STATUS status =
        kind == kKindFixedOffset
            ? LinkMarginCheckFixedOffset(ops, port, settings, base, port->ActiveLanes, lanes,
                                         speed, width, state->LaneScores, resetUsed)
            : LinkMarginScanEachLane(ops, port, settings, base, port->ActiveLanes, lanes, speed,
                                     width, state->LaneScores, resetUsed);
    if (EFI_ERROR(status) && !EFI_ERROR(result)) result = status;
  }
  return result;
}

INT32 Abs(INT32 v) { return v < 0 ? -v : v; }

// ---- analog codes ----

bool CodeFieldsValid(UINT16 code) {
  return kAnalogCodeFine.Get(code) <= kAnalogFineMax &&
         kAnalogCodeMiddle.Get(code) <= kAnalogMiddleMax &&
         kAnalogCodeCoarse.Get(code) <= kAnalogCoarseMax;
}

// The largest offset that the three fields can express together; NextOffset stops there.
constexpr INT32 kCodeMagnitudeMax = kAnalogCoarseWeight * kAnalogCoarseMax +
                                    kAnalogMiddleWeight * kAnalogMiddleMax +
                                    kAnalogFineWeight * kAnalogFineMax;

// The code for a signed offset, coarse field first; false when no code gives it.
bool CodeOfOffset(INT32 offset, UINT16* code) {
  const INT32 magnitude = Abs(offset);
  // Going from the largest coarse part downwards settles ties: if several splits give the same
  // magnitude, the one with the most coarse steps is taken, then the one with the most middle
  // steps.
  for (INT32 c = kAnalogCoarseMax; c >= 0; --c) {
    for (INT32 m = kAnalogMiddleMax; m >= 0; --m) {
      const INT32 rest = magnitude - c * static_cast<INT32>(kAnalogCoarseWeight) -
                         m * static_cast<INT32>(kAnalogMiddleWeight);
      if (rest < 0 || rest % kAnalogFineWeight != 0 ||
          rest / static_cast<INT32>(kAnalogFineWeight) > static_cast<INT32>(kAnalogFineMax)) {
        continue;
      }
      UINT32 value = kAnalogCodeFine.Put(0, static_cast<UINT32>(rest) / kAnalogFineWeight);
      value = kAnalogCodeMiddle.Put(value, static_cast<UINT32>(m));
      value = kAnalogCodeCoarse.Put(value, static_cast<UINT32>(c));
      // Zero gets the positive flag too, so one offset always maps to one code.
      if (offset >= 0) value |= kAnalogCodePositive;
      *code = static_cast<UINT16>(value);
      return true;
    }
  }
  return false;
}

// The next offset a code can give beyond `offset` in `direction`; false at the end.
bool NextOffset(INT32 offset, INT32 direction, INT32* next, UINT16* code) {
  // Offsets that no combination of fields can give are passed over one unit at a time. Moving
  // outward from the largest magnitude ends at once with false.
  for (INT32 v = offset + direction; Abs(v) <= kCodeMagnitudeMax; v += direction) {
    if (CodeOfOffset(v, code)) {
      *next = v;
      return true;
    }
  }
  return false;
}

const LaneCodeTableEntry* FindEntry(const LaneCodeTable* table, INT16 step) {
  for (UINT8 i = 0; i < table->Count; ++i) {
    if (table->Entries[i].Step == step) return &table->Entries[i];
  }
  return nullptr;
}

}  // namespace

INT32 LaneOffsetCodeValue(UINT16 code) {
  // The code is sign and magnitude, not two's complement: the flag set means a positive offset.
  const INT32 magnitude =
      static_cast<INT32>(kAnalogCoarseWeight * kAnalogCodeCoarse.Get(code) +
                         kAnalogMiddleWeight * kAnalogCodeMiddle.Get(code) +
                         kAnalogFineWeight * kAnalogCodeFine.Get(code));
  return (code & kAnalogCodePositive) != 0 ? magnitude : -magnitude;
}

// Returns about 100 times the natural logarithm of x / 100, in integer arithmetic. For x = 1000
// the loop gives 367 and then 135 with k = 200, the polynomial adds 29, and the result is 229,
// where the exact value is 230.
UINT32 LinkMarginComputeScaledLog(UINT32 x) {
  // Zero has no logarithm and is treated like a count of one. For 100 the polynomial would give 1
  // instead of 0.
  if (x == 0 || x == 100) return 0;
  UINT32 k = 0;
  while (x >= 272) {
    // x stays below 2^32 / 1000 (inputs are at most 4,000,000).
    x = x * 1000 / 2718;
    k += 100;
  }
  const INT32 xs = static_cast<INT32>(x);
  const INT32 poly = ((11578 - 16 * xs) * xs - 978860) / 10000;
  return static_cast<UINT32>(static_cast<INT32>(k) + poly);
}

// Places the threshold between two neighbouring steps on a logarithmic scale, where a is the error
// count at step and b the count one step nearer to zero. With threshold 10, a = 100, b = 1 and
// step 5, the logs are 229, 459 and 0, the fraction is 49 and the score is 449.
INT32 LinkMarginInterpolateCrossing(UINT32 threshold, UINT32 a, UINT32 b, INT32 step) {
  const auto scaled = [](UINT32 x) {
    // The cap keeps the product at 4,000,000 or less, which the log function can still multiply by
    // 1000 in 32 bits.
    return static_cast<INT32>(LinkMarginComputeScaledLog((x < kLogInputLimit ? x : kLogInputLimit) * 100));
  };
  const INT32 lt = scaled(threshold), la = scaled(a), lb = scaled(b);
  // Equal logs would divide by zero; this happens with counts 0 and 1, or with both above the cap.
  const INT32 fraction = la == lb ? 0 : kStepScore * (lt - lb) / (la - lb);
  if (step >= 0) {
    const INT32 score = (step - 1) * kStepScore + fraction;
    return score < 0 ? 0 : score;
  }
  // Mirror image for negative steps: the score runs downwards and is held at or below 0.
  const INT32 score = (step + 1) * kStepScore - fraction;
  return score > 0 ? 0 : score;
}

UINT32 LinkMarginMeasureErrors(RootPortOps* ops, PortRecord* port, UINT32 delay, UINT32 base,
                               UINT32 startCount) {
  MicroSecondDelay(delay);
  // The unsigned difference stays correct if the counter wraps once between the two readings.
  return ops->LinkErrorCounterRead(ops, base, port) - startCount;
}

BOOLEAN RootPortCheckLinkChanged(RootPortOps* ops, PortRecord* port, UINT8 speed, UINT8 width) {
  return (ops->LinkGetCurrentSpeed(ops, port) != speed ||
          ops->LinkGetNegotiatedWidth(ops, port) != width)
             ? kTrue
             : kFalse;
}

// Step 0 switches the offset off; step n takes row n - 1 of the table. A step beyond the table is
// refused and leaves the registers as they were.
EFI_STATUS LaneOffsetSelectStep(const UINT8* lanes, UINT8 count, UINT8 step) {
  if (step == 0) {
    LaneOffsetApplyStep(lanes, count, 0, 0, 0, kFalse);
    return EFI_SUCCESS;
  }
  if (step > kOffsetStepCount) return EFI_INVALID_PARAMETER;
  const OffsetStep& row = kOffsetSteps[step - 1];
  LaneOffsetApplyStep(lanes, count, row.A, row.B, row.C, kTrue);
  return EFI_SUCCESS;
}

// The offset values belong to a bundle, the enable bit to a single lane. The given lanes are
// therefore switched off before their shared values change, and on again only after all bundles
// are written. The other lane of a bundle keeps its enable bit untouched.
void LaneOffsetApplyStep(const UINT8* lanes, UINT8 count, UINT8 a, UINT8 b, UINT8 c,
                         BOOLEAN enable) {
  if (count > kPortLanes) count = kPortLanes;
  for (UINT8 i = 0; i < count; ++i)
    MmioAndThenOr32(Complex(kLaneControl + lanes[i] * kLaneStride), ~kLaneOffsetEnable, 0);
  UINT8 bundles[kRootPortBundles];
  UINT8 bundleCount = 0;
  RootPortCollectLaneBundles(lanes, count, bundles, &bundleCount);
  for (UINT8 i = 0; i < bundleCount; ++i) {
    const UINT32 bundle = bundles[i] * kBundleStride;
    MmioAndThenOr32(Complex(kBundleOffsetA + bundle),
                    ~(kBundleOffsetAField.Mask() | kBundleOffsetCField.Mask()),
                    kBundleOffsetAField.Put(0, a) | kBundleOffsetCField.Put(0, c));
    MmioAndThenOr32(Complex(kBundleOffsetB + bundle), ~kBundleOffsetBField.Mask(),
                    kBundleOffsetBField.Put(0, b));
  }
  if (!enable) return;
  for (UINT8 i = 0; i < count; ++i)
    MmioAndThenOr32(Complex(kLaneControl + lanes[i] * kLaneStride), 0xFFFFFFFF, kLaneOffsetEnable);
}

// Finds for each lane the step at which errors reach the threshold, and repeats until the result
// settles. A round starts near the expected edge and walks outward while the count is below the
// threshold, or inward while it is not. An error return leaves the later lanes with the scores
// they had on entry.
EFI_STATUS LinkMarginScanEachLane(RootPortOps* ops, PortRecord* port,
                                  const PresetSearchSettings* settings, UINT32 base,
                                  const UINT8* lanes, UINT8 laneCount, UINT8 speed, UINT8 width,
                                  INT32* scores, UINT8* resetUsed) {
  const UINT32 threshold = settings->Threshold;
  for (UINT8 i = 0; i < laneCount && i < kPortLanes; ++i) {
    UINT8 lane = lanes[i];
    scores[i] = 0;
    INT32 s = 0;
    if (i > 0) {
      // Neighbouring lanes tend to end at similar steps, so the walk begins one step inside the
      // previous lane's edge: a score of 449 gives step 3.
      s = scores[i - 1] / kStepScore - 1;
      if (s < 0) s = 0;
    }
    INT32 last = -1;
    UINT32 agreements = 0;
    for (UINT32 round = 0; round < kScanRounds; ++round) {
      // The count is taken before the offset changes, so errors caused by the change itself are
      // included.
      UINT32 start = ops->LinkErrorCounterRead(ops, base, port);
      LaneOffsetSelectStep(&lane, 1, static_cast<UINT8>(s));
      UINT32 e = LinkMarginMeasureErrors(ops, port, settings->SettleDelay, base, start);
      bool changed = false;
      INT32 score = scores[i];
      // Too many errors already at step 0 leave no way inward, so the lane has no margin and
      // scores 0.
      const INT32 direction = e < threshold ? 1 : (s > 0 ? -1 : 0);
      if (direction == 0) {
        score = 0;
      } else {
        bool ended = false;
        for (s += direction; s >= 0 && s < kWalkEnd; s += direction) {
          if (RootPortCheckLinkChanged(ops, port, speed, width)) {
            changed = true;
            // s has already moved on, so the last step measured below the threshold is s - 1.
            if (direction > 0) score = (s - 1) * kStepScore;
            ended = true;
            break;
          }
          start = ops->LinkErrorCounterRead(ops, base, port);
          LaneOffsetSelectStep(&lane, 1, static_cast<UINT8>(s));
          const UINT32 next = LinkMarginMeasureErrors(ops, port, settings->SettleDelay, base, start);
          if (direction > 0 && next >= threshold) {
            // next belongs to step s and e to the step before it, the order that the interpolation
            // expects.
            score = LinkMarginInterpolateCrossing(threshold, next, e, s);
            ended = true;
            break;
          }
          if (direction < 0 && next < threshold) {
            // e was measured one step further out than next: the crossing lies
            // between s and s + 1.
            score = LinkMarginInterpolateCrossing(threshold, e, next, s + 1);
            ended = true;
            break;
          }
          // Keeps e and next on adjacent steps for the following pass.
          e = next;
        }
        // Walking outward to the end without an error edge gives the top score; walking inward
        // past step 0 gives none.
        if (!ended) score = direction > 0 ? kNoEdgeScore : 0;
      }
      scores[i] = score;
      // A link that changed on the way inward gave no new edge, and score still holds the previous
      // round's value. Clearing last keeps that value from counting as an agreement with itself.
      if (changed && direction < 0) last = -1, agreements = 0;
      // Two agreements in a row within 100 points are needed, so a lane takes at least three
      // rounds. If it never settles, the last of the 30 rounds stands.
      if (last != -1 && Abs(score - last) <= kStepScore) {
        ++agreements;
      } else {
        agreements = 0;
      }
      last = score;
      if (changed) LaneOffsetSelectStep(&lane, 1, 0);
      // The next round begins one step inside the edge just found, which keeps the walk short.
      s = score / kStepScore - 1;
      if (s < 0) s = 0;
      bool retrained = false;
      const EFI_STATUS status =
          RetrainLane(ops, settings, port, lane, speed, width, resetUsed, &retrained);
      // The retries switched the offset off, so the walk starts from step 0 again.
      if (retrained) s = 0;
      if (EFI_ERROR(status)) {
        LaneOffsetSelectStep(&lane, 1, 0);
        return status;
      }
      if (agreements >= kAgreementsNeeded) break;
    }
    LaneOffsetSelectStep(&lane, 1, 0);
  }
  return EFI_SUCCESS;
}

// Command and answer share one register: the write names the analog register and the lane's half
// of the bundle, and the read that follows fetches the value. Lane 5, for example, is the odd lane
// of bundle 2.
UINT16 LaneOffsetReadRegister(UINT8 lane, UINT8 reg) {
  const UINT32 address = Complex(kBundleAnalogAccess + (lane / 2) * kBundleStride);
  const UINT32 old = MmioRead32(address);
  MmioWrite32(address, (old & kAnalogReadKeep) | kAnalogReadCommand |
                           (static_cast<UINT32>(reg) << kAnalogRegisterShift) |
                           ((lane & 1) != 0 ? kAnalogOddLane : kAnalogEvenLane));
  return static_cast<UINT16>(kAnalogReadBack.Get(MmioRead32(address)) & kAnalogCodeMask);
}

void LaneOffsetWriteCodes(UINT8 lane, UINT16 code1, UINT16 code2) {
  const UINT32 address = Complex(kBundleAnalogAccess + (lane / 2) * kBundleStride);
  const UINT32 select = (lane & 1) != 0 ? kAnalogOddLane : kAnalogEvenLane;
  // Both codes go to the same address in separate writes, told apart by their command bits. Each
  // write replaces the whole register.
  MmioWrite32(address, (((code1 & kAnalogCodeMask) | kAnalogWriteCode1) << 1) | select);
  MmioWrite32(address, (((code2 & kAnalogCodeMask) | kAnalogWriteCode2) << 1) | select);
}

// Lists the codes around the one given, upwards first and then downwards, up to kCodeTableReach
// steps each way. Step 0 is the code as read. A direction ends early when no further offset
// exists, so Lowest and Highest can differ in size.
EFI_STATUS LaneOffsetBuildCodeTable(UINT16 code, LaneCodeTable* table) {
  if (!CodeFieldsValid(code)) return EFI_DEVICE_ERROR;
  table->Count = 0;
  table->Entries[table->Count++] = LaneCodeTableEntry{0, code};
  table->Lowest = table->Highest = 0;
  // Each step moves to the next offset a code can give, so the offset grows (or
  // falls) monotonically with the step index.
  for (INT32 direction = 1; direction >= -1; direction -= 2) {
    INT32 offset = LaneOffsetCodeValue(code);
    for (INT16 step = 1; step <= kCodeTableReach; ++step) {
      INT32 next = 0;
      UINT16 nextCode = 0;
      if (!NextOffset(offset, direction, &next, &nextCode)) break;
      if (table->Count >= kCodeTableEntries) return EFI_INVALID_PARAMETER;
      const INT16 index = static_cast<INT16>(direction * step);
      table->Entries[table->Count++] = LaneCodeTableEntry{index, nextCode};
      if (index > table->Highest) table->Highest = index;
      if (index < table->Lowest) table->Lowest = index;
      offset = next;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS LaneOffsetReadCodes(UINT8 lane, LaneCodeState* state) {
  state->Lane = lane;
  state->Codes[0] = LaneOffsetReadRegister(lane, kAnalogCodeRegister1);
  state->Codes[1] = LaneOffsetReadRegister(lane, kAnalogCodeRegister2);
  for (UINT8 t = 0; t < 2; ++t) {
    const EFI_STATUS status = LaneOffsetBuildCodeTable(state->Codes[t], &state->Tables[t]);
    if (EFI_ERROR(status)) return status;
  }
  const LaneCodeTable& a = state->Tables[0];
  const LaneCodeTable& b = state->Tables[1];
  // The common range is the overlap of both tables, so a step within it exists for either code.
  state->Lowest = a.Lowest > b.Lowest ? a.Lowest : b.Lowest;
  state->Highest = a.Highest < b.Highest ? a.Highest : b.Highest;
  return EFI_SUCCESS;
}

EFI_STATUS LaneOffsetConvertCode(INT16 step, const LaneCodeTable* table, INT32* offset) {
  const LaneCodeTableEntry* entry = FindEntry(table, step);
  if (entry == nullptr) return EFI_INVALID_PARAMETER;
  *offset = LaneOffsetCodeValue(entry->Code);
  return EFI_SUCCESS;
}

// Looks for the first step whose distance from step 0 is at least that of the offset asked for. If
// step 0 stands at 40, an offset of 170 needs a value of 210 or more, and -170 needs -130 or less.
// EFI_ABORTED means that the table ends before that.
EFI_STATUS LaneOffsetFindStep(INT32 offset, UINT8 which, const LaneCodeState* state,
                              INT16* step) {
  const LaneCodeTable* table = &state->Tables[which & 1];
  INT32 origin = 0;
  LaneOffsetConvertCode(0, table, &origin);
  const INT16 direction = offset >= 0 ? 1 : -1;
  for (INT16 s = 0;; s = static_cast<INT16>(s + direction)) {
    if (s < table->Lowest || s > table->Highest) return EFI_ABORTED;
    INT32 value = 0;
    if (EFI_ERROR(LaneOffsetConvertCode(s, table, &value))) return EFI_ABORTED;
    if (Abs(value - origin) >= Abs(offset)) {
      *step = s;
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS LaneOffsetMoveCodes(INT32 offset, const LaneCodeState* state) {
  UINT16 codes[2] = {0, 0};
  for (UINT8 t = 0; t < 2; ++t) {
    INT16 step = 0;
    const EFI_STATUS status = LaneOffsetFindStep(offset, t, state, &step);
    if (EFI_ERROR(status)) return status;
    codes[t] = FindEntry(&state->Tables[t], step)->Code;
  }
  // Written only after both steps were found, so a failure leaves the lane with its old codes.
  LaneOffsetWriteCodes(state->Lane, codes[0], codes[1]);
  return EFI_SUCCESS;
}

// Moves both codes of a lane by +170 and then by -170 and demands few errors and an unchanged link
// on either side. A lane has up to three rounds to pass and then scores 3000. If training fails
// for good, its status ends the check for the remaining lanes as well.
EFI_STATUS LinkMarginCheckFixedOffset(RootPortOps* ops, PortRecord* port,
                                      const PresetSearchSettings* settings, UINT32 base,
                                      const UINT8* lanes, UINT8 laneCount, UINT8 speed,
                                      UINT8 width, INT32* scores, UINT8* resetUsed) {
  for (UINT8 i = 0; i < laneCount && i < kPortLanes; ++i) {
    UINT8 lane = lanes[i];
    // A lane that fails the check scores 0; so does one whose codes cannot be read
    // (it cannot be moved, so it cannot pass).
    scores[i] = 0;
    LaneCodeState state;
    if (EFI_ERROR(LaneOffsetReadCodes(lane, &state))) continue;
    for (UINT32 round = 0; round < kFixedRounds; ++round) {
      bool passed = false;
      if (!EFI_ERROR(LaneOffsetMoveCodes(kFixedOffset, &state))) {
        UINT32 start = ops->LinkErrorCounterRead(ops, base, port);
        UINT32 e = LinkMarginMeasureErrors(ops, port, settings->FixedDelay, base, start);
        // The order of the tests matters: the codes move to the other side only if the first side
        // held. Both moves are measured from the codes as read, not from each other.
        if (e < settings->FixedThreshold && !RootPortCheckLinkChanged(ops, port, speed, width) &&
            !EFI_ERROR(LaneOffsetMoveCodes(-kFixedOffset, &state))) {
          start = ops->LinkErrorCounterRead(ops, base, port);
          e = LinkMarginMeasureErrors(ops, port, settings->FixedDelay, base, start);
          passed = e < settings->FixedThreshold &&
                   !RootPortCheckLinkChanged(ops, port, speed, width);
        }
      }
      // The codes as read go back before training, whatever the outcome, so that the link never
      // trains with the test offset in place.
      LaneOffsetWriteCodes(lane, state.Codes[0], state.Codes[1]);
      EFI_STATUS status = ops->TrainToSpeed(ops, settings, port, speed, width, resetUsed);
      bool retrained = false;
      // Counts finished trainings. The third failure still restores the codes and waits 10 ms
      // before its status is returned.
      for (UINT32 tries = 1; EFI_ERROR(status); ++tries) {
        retrained = true;
        LaneOffsetWriteCodes(lane, state.Codes[0], state.Codes[1]);
        MicroSecondDelay(kRetrainWaitMicroSeconds);
        if (tries >= kTrainTries) return status;
        status = ops->TrainToSpeed(ops, settings, port, speed, width, resetUsed);
      }
      if (passed) {
        scores[i] = kFixedPassScore;
        break;
      }
      // After a retry the codes are read again, so the next round starts from what the lane now
      // holds.
      if (retrained && EFI_ERROR(LaneOffsetReadCodes(lane, &state))) break;
    }
  }
  return EFI_SUCCESS;
}

namespace {

bool SomePortNarrowed(RootPortOps* ops, PortRecord* ports, UINT8 count) {
  for (UINT8 i = 0; i < count; ++i) {
    if (ops->LinkGetNegotiatedWidth(ops, &ports[i]) < ports[i].TargetWidth) return true;
  }
  return false;
}

// Without the stable flag, FinalPreset gives a swept port its default presets instead of the
// measured ones.
void ClearStable(PortRecord* ports, UINT8 count) {
  for (UINT8 i = 0; i < count; ++i) ports[i].SweepStable = 0;
}

// One candidate preset on every swept port: train, check the error count holds still,
// scan every lane's margin, optionally the fixed-offset check. false ends the search.
bool TryCandidate(RootPortOps* ops, PortRecord* ports, UINT8 count,
                  const PresetSearchSettings* settings, UINT32 base, UINT8 c,
                  PresetSearchResult* result) {
  PresetSearchPortState* states = result->States;
  for (UINT8 i = 0; i < result->Count; ++i) {
    states[i].Candidates[c].Preset = settings->Candidates[c];
    // A score of 0 stays if the scan fails without a narrowed link, so the candidate remains in
    // the race at the bottom.
    for (UINT8 k = 0; k < kPortLanes; ++k) states[i].Candidates[c].Scores[k] = 0;
  }
  for (UINT8 i = 0; i < count; ++i) {
    PortRecord* port = &ports[i];
    // The failed flag counts for one candidate only. SweepStable is not reset here: one stable
    // candidate is enough to keep it.
    port->SweepFailed = 0;
    if (port->TargetSpeed < 3 || !port->SweepNeeded) continue;
    ops->SetAllLanesPreset(ops, port, settings->Candidates[c]);
    ops->WaitForTraining(ops, port);
    // The status is not used; the speed read back below decides whether the candidate trained.
    ops->TrainToSpeed(ops, settings, port, 3, ops->LinkGetNegotiatedWidth(ops, port),
                      &result->ResetUsed);
    if (ops->LinkGetCurrentSpeed(ops, port) >= 3) {
      const UINT32 before = ops->LinkErrorCounterRead(ops, base, port);
      MicroSecondDelay(settings->SettleDelay);
      // A single new error during the settle time fails the candidate for this port and keeps the
      // port out of both scans.
      if (ops->LinkErrorCounterRead(ops, base, port) == before) {
        port->SweepStable = 1;
      } else {
        port->SweepFailed = 1;
      }
    } else {
      port->SweepFailed = 1;
    }
  }
  EFI_STATUS status = ops->LinkMarginScanPorts(ops, ports, count, settings, base, kKindEachLane,
                                               states, &result->ResetUsed);
  // An error alone does not end the sweep. If a link has lost lanes, however, the measurements can
  // no longer be trusted, and the measured choices of all ports are given up.
  if (EFI_ERROR(status)) {
    if (SomePortNarrowed(ops, ports, count)) {
      ClearStable(ports, count);
      return false;
    }
  } else {
    for (UINT8 i = 0; i < result->Count; ++i) {
      for (UINT8 k = 0; k < kPortLanes; ++k)
        states[i].Candidates[c].Scores[k] = states[i].LaneScores[k];
    }
  }
  if (!settings->FixedCheck) return true;
  status = ops->LinkMarginScanPorts(ops, ports, count, settings, base, kKindFixedOffset, states,
                                    &result->ResetUsed);
  if (EFI_ERROR(status)) {
    if (SomePortNarrowed(ops, ports, count)) {
      ClearStable(ports, count);
      return false;
    }
    // The fixed-offset check only adds to a score, so without it the margin scores stand as they
    // are.
    return true;
  }
  for (UINT8 i = 0; i < result->Count; ++i) {
    for (UINT8 k = 0; k < kPortLanes; ++k) {
      const INT32 fixed = states[i].LaneScores[k];
      INT32& score = states[i].Candidates[c].Scores[k];
      // A margin of 449 that passes becomes 3449, while one of 350 stays 350 even if it passes.
      // The value -1 means not scanned and must not be added.
      if (fixed != -1 && score >= kFixedAddsFrom) score += fixed;
    }
  }
  return true;
}

// Every lane chooses for itself, so lanes of one port can end with different presets.
void PickBestCandidates(const PresetSearchSettings* settings, PresetSearchResult* result) {
  for (UINT8 i = 0; i < result->Count; ++i) {
    PresetSearchPortState& state = result->States[i];
    for (UINT8 c = 0; c < settings->CandidateCount && c < kPresetCandidateSlots; ++c) {
      for (UINT8 k = 0; k < kPortLanes; ++k) {
        const INT32 v = state.Candidates[c].Scores[k];
        // Strictly greater: of equal scores the earlier candidate stays.
        if (v > state.BestScore[k]) {
          state.BestScore[k] = v;
          state.Chosen[k] = state.Candidates[c].Preset;
        }
      }
    }
  }
}

UINT8 FinalPreset(const PortRecord* port, const PortConfigEntry* entry,
                  const PresetSearchSettings* settings, const PresetSearchPortState* state,
                  UINT8 k) {
  if (entry == nullptr) return kDefaultPreset;
  // A swept port uses its measured choice only if some candidate ran without errors; otherwise the
  // policy's defaults apply.
  if (port->SweepNeeded) return port->SweepStable ? state->Chosen[k] : entry->DefaultPresets[k];
  // Stored presets belong to the endpoint they were found for: a zeroed record (first
  // boot) or another endpoint's record gives the defaults.
  if (settings->Reuse && entry->StoredEndpointId == port->EndpointId) return entry->StoredPresets[k];
  return entry->DefaultPresets[k];
}

}  // namespace

// Returns kTrue once presets have been programmed, even if no port needed a sweep. kFalse means
// that the states hold nothing worth saving.
BOOLEAN RootPortSweepSpeed3Presets(RootPortOps* ops, PortRecord* ports, UINT8 count,
                                   const PresetSearchSettings* settings,
                                   PresetSearchResult* result) {
  if (settings->CandidateCount == 0) return kFalse;
  for (UINT8 i = 0; i < result->Count; ++i) {
    for (UINT8 k = 0; k < kPortLanes; ++k) {
      // Starting at -1 lets a score of 0 win, so the first scanned candidate is chosen until a
      // better one comes. Slots still at -1, not scanned or never reached, cannot win.
      result->States[i].BestScore[k] = -1;
      result->States[i].Chosen[k] = settings->Candidates[0];
    }
  }
  UINT8 force = 0;
  if (settings->Reuse) {
    // Starts at 0, so a new sweep is forced only if the call sets the flag.
    UINT8 flag = 0;
    MgmtCheckResetRequest(&flag);
    force = flag != 0 ? 1 : 0;
  }
  for (UINT8 i = 0; i < count; ++i) {
    PortRecord* port = &ports[i];
    if (port->TargetSpeed >= 3 && ops->LinkGetCurrentSpeed(ops, port) < 3)
      ops->RetrainWithEndpointReset(ops, port, settings);
  }
  bool anySpeed3 = false, anySweep = false;
  for (UINT8 i = 0; i < count; ++i) {
    PortRecord* port = &ports[i];
    ops->SkipHook(ops, port);
    const PortConfigEntry* entry = RootPortFindConfigEntry(settings, port);
    port->SweepNeeded = entry != nullptr ? entry->SweepEnable : 0;
    // With saved data, a port is swept only for a different endpoint or on force. Without saved
    // data the entry's enable alone decides. SweepNeeded is nonzero only when entry exists, so the
    // access is valid.
    if (port->SweepNeeded && settings->Reuse) {
      port->SweepNeeded = (entry->StoredEndpointId != port->EndpointId || force != 0 ||
                           settings->Force != 0)
                              ? 1
                              : 0;
    }
    anySpeed3 = anySpeed3 || (port->EndpointPresent && port->TargetSpeed >= 3);
    anySweep = anySweep || port->SweepNeeded;
  }
  // No endpoint targets speed 3, so the function leaves before the counter is enabled or a preset
  // is written.
  if (!anySpeed3) return kFalse;
  if (anySweep) {
    // The counter and the sweep mode bracket the whole loop. A loop that stops early still reaches
    // the lines that undo both.
    const UINT32 base = ops->LinkErrorCounterEnable(ops);
    ops->SetPresetSweepMode(ops, ports, count, kFalse);
    for (UINT8 c = 0; c < settings->CandidateCount && c < kPresetCandidateSlots; ++c) {
      if (!TryCandidate(ops, ports, count, settings, base, c, result)) break;
    }
    ops->SetPresetSweepMode(ops, ports, count, kTrue);
    ops->LinkErrorCounterDisable(ops, base);
    PickBestCandidates(settings, result);
  }
  for (UINT8 i = 0; i < count; ++i) {
    PortRecord* port = &ports[i];
    PresetSearchPortState* state = FindState(result->States, result->Count, port);
    // Ports below speed 3 keep the first candidate that was set at the start.
    if (state == nullptr || port->TargetSpeed < 3) continue;
    const PortConfigEntry* entry = RootPortFindConfigEntry(settings, port);
    for (UINT8 k = 0; k < port->LaneCount && k < kPortLanes; ++k)
      state->Chosen[k] = FinalPreset(port, entry, settings, state, k);
  }
  // After a sweep the links are disabled and the signal is driven while the final presets go in.
  // Without a sweep the presets are written with the links left alone.
  if (anySweep) {
    for (UINT8 i = 0; i < count; ++i) ops->LinkSetDisable(ops, &ports[i], kTrue);
    for (UINT8 i = 0; i < count; ++i) ops->DriveSignal(ops, &ports[i], settings, kTrue);
  }
  for (UINT8 i = 0; i < count; ++i) {
    PortRecord* port = &ports[i];
    const PresetSearchPortState* state = FindState(result->States, result->Count, port);
    UINT8 presets[kPortLanes];
    SetMem(presets, sizeof(presets), kDefaultPreset);
    // Chosen counts lanes within the port, presets counts them across the complex: the choice for
    // a port's first lane with number 8 goes to presets[8]. Lanes of other ports keep the default
    // here.
    for (UINT8 k = 0; state != nullptr && k < port->LaneCount && k < kPortLanes; ++k)
      presets[port->LaneNumbers[k] & 0xF] = state->Chosen[k];
    ops->ApplyLanePresets(ops, port, presets);
  }
  if (anySweep) {
    // The signal stays driven for at least 100 microseconds before the links are enabled and it is
    // released.
    MicroSecondDelay(kResetPulseMicroSeconds);
    for (UINT8 i = 0; i < count; ++i) ops->LinkSetDisable(ops, &ports[i], kFalse);
    for (UINT8 i = 0; i < count; ++i) ops->DriveSignal(ops, &ports[i], settings, kFalse);
  }
  for (UINT8 i = 0; i < count; ++i) {
    ops->WaitForTraining(ops, &ports[i]);
    ops->SkipHook(ops, &ports[i]);
  }
  return kTrue;
}

// Builds one entry and one state per port record at the same index, lets the sweep fill the states
// and saves the outcome. The settings and the result point into arrays on this stack frame, so
// nothing may keep them after the return.
void RootPortRunPresetSearch(RootPortOps* ops, PortRecord* ports, UINT8 count,
                             const ConfigBlockHeader* policy, SavedRootPortDataHob* hob) {
  if (count > kRootPortMaxRecords) count = kRootPortMaxRecords;
  PortConfigEntry entries[kRootPortMaxRecords];
  PresetSearchPortState states[kRootPortMaxRecords];
  ZeroMem(entries, sizeof(entries));
  ZeroMem(states, sizeof(states));
  const UINT32 links = ConfigBlockRead32(policy, kRootPortPolicyLinks);
  for (UINT8 i = 0; i < count; ++i) {
    PortRecord* port = &ports[i];
    PortConfigEntry& entry = entries[i];
    entry.Port = port;
    for (UINT8 k = 0; k < port->LaneCount && k < kPortLanes; ++k) {
      const UINT8 lane = port->LaneNumbers[k] & 0xF;
      entry.DefaultPresets[k] = ConfigBlockRead8(policy, kRootPortPolicyPresetSet2 + lane);
      entry.StoredPresets[k] = hob != nullptr ? hob->Data.LanePresets[lane] : 0;
    }
    entry.StoredEndpointId = hob != nullptr && port->Function < kRootPortFunctions
                                 ? hob->Data.EndpointIds[port->Function]
                                 : 0;
    entry.SignalEnable = ConfigBlockRead8(policy, kRootPortPolicyResetPresent) != 0 ? 1 : 0;
    entry.SignalPad = ConfigBlockRead32(policy, kRootPortPolicyResetPad);
    entry.ActiveLevel = ConfigBlockRead8(policy, kRootPortPolicyResetLevel) & 1;
    // Mode 2 asks for the search port by port; the other ports take stored or default presets.
    entry.SweepEnable =
        port->Function < kRootPortFunctions && EqModeField(port->Function).Get(links) == 2 ? 1 : 0;
    PresetSearchPortState& state = states[i];
    state.Port = port;
    for (UINT8 k = 0; k < kPortLanes; ++k) {
      state.LaneScores[k] = -1;
      state.Chosen[k] = kDefaultPreset;
      state.BestScore[k] = 0;
    }
    for (PresetCandidateScores& slot : state.Candidates) {
      slot.Preset = kDefaultPreset;
      // Marks the slot as not measured, so a candidate that an early stop never reached cannot be
      // picked.
      for (INT32& score : slot.Scores) score = -1;
    }
  }
  PresetSearchSettings settings;
  ZeroMem(&settings, sizeof(settings));
  settings.Entries = entries;
  settings.Count = count;
  // Stored presets and endpoint IDs count only if a HOB supplied them; the zeros entered above are
  // then ignored.
  settings.Reuse = hob != nullptr ? 1 : 0;
  CopyMem(settings.Candidates, kSearchCandidates, sizeof(settings.Candidates));
  // The value 1 in bits 29 to 31 selects nine candidates; any other value selects the first four:
  // 7, 8, 3 and 5.
  settings.CandidateCount = kCandidateSelect.Get(links) == 1 ? kCandidatesLong : kCandidatesShort;
  settings.Force = (links & kForceSearch) != 0 ? 1 : 0;
  settings.SettleDelay = ConfigBlockRead16(policy, kRootPortPolicySettleDelay);
  settings.Threshold = ConfigBlockRead16(policy, kRootPortPolicyThreshold);
  settings.FixedDelay = ConfigBlockRead16(policy, kRootPortPolicyFixedDelay);
  settings.FixedThreshold = ConfigBlockRead16(policy, kRootPortPolicyFixedThreshold);
  // Any nonzero value in bits 0 and 1 of the lanes word turns the fixed-offset check on.
  settings.FixedCheck =
      kFixedCheckField.Get(ConfigBlockRead32(policy, kRootPortPolicyLanes)) != 0 ? 1 : 0;
  PresetSearchResult result = {states, count, 0};

  const BOOLEAN programmed = RootPortSweepSpeed3Presets(ops, ports, count, &settings, &result);
  // When nothing was programmed, the presets and IDs of the earlier boot stay in the HOB.
  if (hob != nullptr && programmed) {
    for (UINT8 i = 0; i < count; ++i) {
      const PortRecord* port = &ports[i];
      for (UINT8 k = 0; k < port->LaneCount && k < kPortLanes; ++k)
        hob->Data.LanePresets[port->LaneNumbers[k] & 0xF] = states[i].Chosen[k];
      // An empty port is saved as all ones, so a device that appears there later differs from the
      // record and is swept.
      if (port->Function < kRootPortFunctions)
        hob->Data.EndpointIds[port->Function] =
            port->EndpointPresent ? port->EndpointId : kEndpointAbsent;
    }
  }
  auto* status = static_cast<HostBridgeStatusHob*>(GetFirstGuidHobOfSize(
      &kHostBridgeStatusHobGuid, sizeof(HostBridgeStatusHob) - sizeof(EFI_HOB_GUID_TYPE)));
  // Written whether or not presets were programmed; the value is 0 if no training reported a
  // reset.
  if (status != nullptr) status->LinkRecoveredByEndpointReset = result.ResetUsed;
}

// These functions are local to the file and reach the rest of the flow only through the table. The
// sweep itself calls them through it, so the slots must be filled before RootPortRunPresetSearch
// runs.
void RootPortFillMarginSlots(RootPortOps* out) {
  out->LinkErrorCounterEnable = LinkErrorCounterEnable;
  out->LinkErrorCounterDisable = LinkErrorCounterDisable;
  out->LinkErrorCounterRead = LinkErrorCounterRead;
  out->LinkErrorCounterReset = LinkErrorCounterReset;
  out->LinkMarginScanPorts = LinkMarginScanPorts;
}
