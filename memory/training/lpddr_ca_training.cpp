/*
 * Trains the LPDDR command and address (CA) bus: devices in CA training mode return what they
 * received on the data lanes, and delays are moved until those samples fail. TrainLpddrCa runs the
 * stages in a fixed order: coarse start point, discovery of which data bit answers which CA bit,
 * centring of control and clock, centring of CA, then programming of the discovered map. Later
 * stages build on the delays and lane maps that earlier ones leave in the shared context. Within a
 * stage, lane feedback is switched on, a pattern is loaded, training mode is entered, the engine
 * is pulsed, the lanes are sampled, and lane control is finally restored from the register shadow.
 * The margin measurement stands apart and shifts the clock under an ordinary memory test.
 */
#include "memory/training/lpddr_ca_training.h"

#include "memory/core/dram_commands.h"
#include "memory/core/dram_init.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/core/test_engine.h"
#include "memory/core/test_engine_regs.h"
#include "memory/training/command_timing.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"

namespace {

constexpr UINT8 kCaLanes = 8;  // LPDDR3 has no ECC lane
// One bit for each of the kCaLanes lanes, so the two constants must change together. Lanes that
// give no feedback have to be marked as well, or a channel could not reach this value.
constexpr UINT8 kAllLanesDone = 0xFF;
constexpr UINT32 kCaSampleWaitTicks = 24;  // 1 us
constexpr UINT8 kCaSequencerStart = 16;
// Together the two masks turn the bit pairs 1:0, 5:4 and 9:8 into binary 01 and leave the rest of
// the register as it was.
constexpr UINT32 kPatternControlClear = Bit(1) | Bit(5) | Bit(9);
constexpr UINT32 kPatternControlSet = Bit(0) | Bit(4) | Bit(8);
constexpr UINT32 kRankEnableAll = 0xF;
// Upper end of the delay searches, and also the initial upper edge, so a lane that does not fail
// keeps the full range.
constexpr INT32 kDelayTop = 127;
constexpr UINT8 kMrwFlag = 1;

struct CaModeCommand {
  UINT8 mr, data;
};
// Indexed by the kind argument of SetCaTrainingMode, so the order must match the values of the
// CaTraining constants.
constexpr CaModeCommand kCaModeCommands[3] = {{41, 0xA4}, {48, 0xC0}, {42, 0xA8}};

// The first two entries select no rank. The last two select the rank under training and carry
// complementary words, so each of the ten CA bits is seen both high and low.
constexpr CaPatternEntry kCaPatternList[4] = {
    {0x000, 0x000, 0}, {0x3FF, 0x3FF, 0}, {0x2AA, 0x2AA, 1}, {0x155, 0x155, 1}};
// A coarse grid in steps of 16 over 0 to 112. The order matters, because FindCaStartPoint stops at
// the third passing value: control starts at 64, commands at 96, and both wrap to the top after 0.
constexpr INT32 kControlStarts[8] = {64, 48, 32, 16, 0, 112, 96, 80};
constexpr INT32 kCommandStarts[8] = {96, 80, 64, 48, 32, 16, 0, 112};
constexpr UINT32 kCandidates = 3;

// The discovery controls come from a 24-step rotate-and-insert over this table; its one
// set entry (the second) ends as bit 23 of the first word.
constexpr UINT8 kDiscoveryBits[24] = {0, 1};

bool InMask(UINT32 mask, UINT32 bit) {
  return ((mask >> bit) & 1) != 0;
}
// Ranks can differ between channels, so each per-rank step works on this mask. A rank found only
// on channel 1 gives 0x2, and a rank on neither gives 0.
UINT8 ChannelsWithRank(MemoryInitContext* ctx, UINT8 r) {
  UINT8 mask = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (IsChannelPresent(&ctx->Outputs, ch) && InMask(ChannelRecord(ctx, ch).RankPresentMask, r))
      mask |= static_cast<UINT8>(1u << ch);
  }
  return mask;
}
UINT8 PresentChannels(MemoryInitContext* ctx) {
  UINT8 mask = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (IsChannelPresent(&ctx->Outputs, ch)) mask |= static_cast<UINT8>(1u << ch);
  }
  return mask;
}
UINT8 Sample(MemoryInitContext* ctx, UINT8 ch, UINT8 lane) {
  return static_cast<UINT8>(ReadMcReg32(ctx, GetDataLaneRegAddr60(ch, lane)) & kLaneCaSampleMask);
}
bool FourBitsSet(UINT8 v) {
  return CountSetBits(v) == 4;
}
UINT32 ChannelReg(UINT32 reg, UINT8 ch) {
  return reg + kMcChannelStride * ch;
}

void SetControlAll(MemoryInitContext* ctx, INT32 c) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (IsChannelPresent(&ctx->Outputs, ch))
      SetCommandGroupTiming(ctx, ch, ControlGroup, ctx->Outputs.RanksPresentMask, 1, c, 1);
  }
}
// All three command groups move together with both halves selected (0x3), so the coarse search
// treats the CA bus as one delay. CenterCaPerHalf later gives each half its own.
void SetCommandsAll(MemoryInitContext* ctx, INT32 m) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    for (UINT8 g = CommandGroupA; g <= CommandGroupC; ++g) {
      SetCommandGroupTiming(ctx, ch, g, 0, 0x3, m, 1);
    }
  }
}

// The middle of the passing values found, largest first; fewer than three give the
// middle of those (two: the smaller).
INT32 MiddleCandidate(INT32* values, UINT32 count) {
  // Sorts in place in descending order. {64, 96, 80} becomes {96, 80, 64} and gives index 1, which
  // is 80; {96, 80} also gives index 1. The count must not be 0, since values[0] would then not be
  // a candidate.
  for (UINT32 i = 0; i < count; ++i) {
    for (UINT32 j = i + 1; j < count; ++j) {
      if (values[j] > values[i]) {
        const INT32 t = values[i];
        values[i] = values[j];
        values[j] = t;
      }
    }
  }
  return values[count / 2];
}

// Two runs with the complementary controls; a lane passes when the second sample
// differs from the first and has exactly four bits set.
void RunTwoPatternRuns(MemoryInitContext* ctx, UINT8 chMask, UINT8 passed[kChannelCount],
                       UINT8 failed[kChannelCount]) {
  // Bits are only added to passed and failed, so the caller must hand in zeroed arrays. The first
  // samples live just for this call, which makes each call a complete test of the current delays.
  UINT8 first[kChannelCount][kCaLanes] = {};
  for (UINT8 run = 0; run < 2; ++run) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (InMask(chMask, ch)) {
        SetCaPatternControls(ctx, ch, run == 0 ? kCaControlFirstRun : kCaControlSecondRun,
                             kCaControlB, 0);
      }
    }
    PulseTestEngine(ctx, chMask);
    WaitTimerTicks(ctx, kCaSampleWaitTicks);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      for (UINT8 b = 0; b < kCaLanes; ++b) {
        const UINT8 bit = static_cast<UINT8>(1u << b);
        // A lane that cannot answer counts as passed, so that it neither blocks a full 0xFF result
        // nor appears as a failure.
        if (CaLaneWithoutFeedback(ctx, ch, b)) {
          passed[ch] |= bit;
          continue;
        }
        const UINT8 s = Sample(ctx, ch, b);
        if (run == 0) {
          first[ch][b] = s;
        } else if (s != first[ch][b] && FourBitsSet(s)) {
          passed[ch] |= bit;
        } else {
          failed[ch] |= bit;
        }
      }
    }
  }
}

// Leaves CA training on the ranks of the channels that entered it.
void ExitCaTraining(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask) {
  // The exit status is dropped because the callers are already returning the error that brought
  // them here.
  if (chMask != 0) SetCaTrainingMode(ctx, chMask, rankMask, CaTrainingExit);
}

}  // namespace

// Rotates within 24 bits, so bit 23 comes round to bit 0: 0x800001 becomes 0x000003. The argument
// must already fit in 24 bits, or higher bits would leak into the result through the right shift.
UINT32 RotateLeft24(UINT32 x) {
  return ((x << 1) | (x >> 23)) & 0xFFFFFF;
}

// Sends one mode register write to each present rank in rankMask on each channel in chMask. The
// first failed write ends the call, and later channels are then not visited.
StepStatus SetCaTrainingMode(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask, UINT8 kind) {
  if (kind > CaTrainingExit) return StepFailed;
  const CaModeCommand& cmd = kCaModeCommands[kind];
  UINT8 entered = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(chMask, ch)) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    const UINT32 rankEnable = ChannelReg(kMcRankEnable, ch);
    // The rank enable bits are raised before the mode register write and given one timer tick to
    // take effect.
    WriteMcReg32(ctx, rankEnable,
                 (static_cast<UINT32>(rec.RankEnableBits & 0xF) << kMcRankEnableShift) |
                     kRankEnableAll);
    WaitTimerTicks(ctx, 1);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(rec.RankPresentMask & rankMask, r)) continue;
      const StepStatus s = WriteLpddrModeRegister(ctx, ch, r, cmd.mr, cmd.data, kMrwFlag, 0);
      if (s != StepSuccess) {
        WriteMcReg32(ctx, rankEnable, kRankEnableAll);
        // The channels that did enter leave CA training again, so that no device stays
        // in it after a failed entry.
        if (kind != CaTrainingExit && entered != 0) {
          // This call passes CaTrainingExit, and the condition above excludes that kind, so the
          // recursion goes one level deep at most.
          SetCaTrainingMode(ctx, entered, rankMask, CaTrainingExit);
        }
        return s;
      }
    }
    entered |= static_cast<UINT8>(1u << ch);
    // After an entry the register returns to its plain value. After an exit the raised rank enable
    // bits stay in place.
    if (kind != CaTrainingExit) {
      WaitTimerTicks(ctx, 1);
      WriteMcReg32(ctx, rankEnable, kRankEnableAll);
    }
  }
  return StepSuccess;
}

void SetCaPatternControls(MemoryInitContext* ctx, UINT8 ch, UINT32 a, UINT32 b, UINT32 c) {
  AndThenOrMcReg32(ctx, ChannelReg(kTeCmdPatternControl, ch), ~kPatternControlClear,
                   kPatternControlSet);
  // The three words go to consecutive registers. RunTwoPatternRuns replaces the first between its
  // two runs, so after it has run the second-run value is the one left in the register.
  WriteMcReg32(ctx, ChannelReg(kTeCmdLfsr, ch), a);
  WriteMcReg32(ctx, ChannelReg(kTeCmdLfsr + 4, ch), b);
  WriteMcReg32(ctx, ChannelReg(kTeCmdLfsr + 8, ch), c);
}

// Spreads a ten-bit CA word over the address, bank and command pins. For 0x2AA in both words, the
// second word gives address bits 0 to 9, bits 3 to 5 of the first (binary 101) become address bits
// 11 to 13, and bit 6 is 0, so the address is 0x2AAA; the bank is 5. The lowest three bits are
// reversed, giving command 2. Null outputs are skipped.
void UnpackCmdFields(UINT32 caWord, UINT32 secondWord, UINT32* address, UINT32* bank,
                     UINT32* command) {
  if (address != nullptr) {
    *address = (secondWord & 0x3FF) | ((caWord >> 6) & 1) << 10 | ((caWord >> 3) & 7) << 11;
  }
  if (bank != nullptr) *bank = (caWord >> 7) & 7;
  if (command != nullptr) {
    *command = ((caWord >> 2) & 1) | ((caWord >> 1) & 1) << 1 | (caWord & 1) << 2;
  }
}

UINT64 CaSequencerEntry(const CaPatternEntry& entry, UINT8 rank) {
  UINT32 address = 0, bank = 0, command = 0;
  UINT32 select = entry.Select != 0 ? 1u : 0u;
  UnpackCmdFields(entry.CaWord, entry.SecondWord, &address, &bank, &command);
  const UINT32 low = (address & 0x1FFFF) | (bank << kEntryBankShift);
  // Chip select is active low. With Select set and rank 1, only bit 1 is cleared within the mask;
  // with Select clear, every chip select bit stays high and no rank takes the command.
  const UINT32 high = ((~(select << (rank & 3))) & kEntryChipSelectMask) |
                      (command << kEntryCommandShift);
  return static_cast<UINT64>(high) << 32 | low;
}

void LoadCaPattern(CaPatternLoad load, MemoryInitContext* ctx, UINT8 ch) {
  SetCaPatternControls(ctx, ch, load.A, load.B, load.C);
  // The pointer is written once, ahead of the entries, and each entry then goes to the same data
  // register. Loading again therefore begins at the same place.
  WriteMcReg32(ctx, ChannelReg(kTeCmdBufferPointer, ch), kCaSequencerStart);
  for (UINT8 i = 0; i < load.Count && load.List != nullptr; ++i) {
    const UINT64 entry = CaSequencerEntry(load.List[i], load.Rank);
    WriteMcReg64(ctx, ChannelReg(kTeCmdBufferData, ch), static_cast<UINT32>(entry),
                 static_cast<UINT32>(entry >> 32));
  }
}

// Starts and stops the engine once. The start register is shared by the channels, so the pattern
// bit in each channel's own control register decides which of them take part.
void PulseTestEngine(MemoryInitContext* ctx, UINT8 chMask) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    const UINT32 reg = kTeControl + kTeEightByteStride * ch;
    UINT64 v = ReadMcReg64(ctx, reg);
    if (InMask(chMask, ch)) {
      v = (v | kTestControlPattern | kTestControlSetup) & ~static_cast<UINT64>(kTestControlCmdBuffer);
    } else {
      // A channel outside the mask must have its pattern bit cleared, or the shared start would
      // run it too.
      v &= ~static_cast<UINT64>(kTestControlPattern);
    }
    WriteMcReg64(ctx, reg, static_cast<UINT32>(v), static_cast<UINT32>(v >> 32));
  }
  WriteMcReg32(ctx, kTeCaPulseControl, kTeCaPulseOn);
  WriteMcReg32(ctx, kTeStart, kTeStartRun);
  // The value read back carries the register's other bits into the stop write, where only run and
  // stop change.
  const UINT32 started = ReadMcReg32(ctx, kTeStart);
  WriteMcReg32(ctx, kTeCaPulseControl, 0);
  WriteMcReg32(ctx, kTeStart, (started & ~static_cast<UINT32>(kTeStartRun)) | kTeStartStop);
  ReadMcReg32(ctx, kTeStart);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(chMask, ch)) continue;
    const UINT32 reg = kTeControl + kTeEightByteStride * ch;
    // The pattern bit is dropped again, so that a later start does not replay the pattern on these
    // channels.
    const UINT64 v = ReadMcReg64(ctx, reg) & ~static_cast<UINT64>(kTestControlPattern);
    WriteMcReg64(ctx, reg, static_cast<UINT32>(v), static_cast<UINT32>(v >> 32));
  }
}

// Builds the register values from the shadow images without changing the shadow, which is what
// lets RestoreLaneControl undo it. Each path out of a stage that calls this has to go through that
// restore.
void EnableLaneFeedbackMode(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const ShadowChannelBlock& block = ctx->RegisterShadowPtr->ChannelBlocks[ch];
    for (UINT8 b = 0; b < kCaLanes; ++b) {
      WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b),
                   block.ByteIoImagesB[b] | kLaneControlFeedbackSet);
    }
    WriteMcReg32(ctx, GetDataLaneRegAddr80(ch, kWholeChannel),
                 block.ChannelControlImage | kCtlResetOverride | kCtlCaFeedback);
  }
}

void RestoreLaneControl(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const ShadowChannelBlock& block = ctx->RegisterShadowPtr->ChannelBlocks[ch];
    WriteMcReg32(ctx, GetDataLaneRegAddr80(ch, kWholeChannel), block.ChannelControlImage);
    for (UINT8 b = 0; b < kCaLanes; ++b) {
      WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b), block.ByteIoImagesB[b]);
    }
  }
}

// On devices 32 bits wide, lanes whose map entry has bit 1 set (entries 2, 3, 6 and 7) give no CA
// feedback. An index out of range reports the same, so callers skip it.
bool CaLaneWithoutFeedback(MemoryInitContext* ctx, UINT8 ch, UINT8 lane) {
  if (ch >= kChannelCount || lane >= kCaLanes) return true;
  const UINT8 entry = ctx->Inputs.Controller.Channels[ch].ByteLaneMap[lane];
  return ChannelRecord(ctx, ch).Dimms[0].DeviceWidth == 32 && (entry & 0x2) != 0;
}

// Tests the current delays one rank at a time and reports a mask of the ranks that passed. Lane
// feedback must already be on. The output is written only if every mode change succeeded.
StepStatus RunCaPatternTest(MemoryInitContext* ctx, UINT8* passedRanks) {
  UINT8 passed = 0;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(ctx->Outputs.RanksPresentMask, r)) continue;
    const UINT8 chMask = ChannelsWithRank(ctx, r);
    if (chMask == 0) continue;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (InMask(chMask, ch))
        LoadCaPattern({r, kCaPatternList, 4, kCaControlFirstRun, kCaControlB, 0}, ctx, ch);
    }
    const UINT8 rankBit = static_cast<UINT8>(1u << r);
    StepStatus s = SetCaTrainingMode(ctx, chMask, rankBit, CaTrainingEnterFirst);
    if (s != StepSuccess) return s;
    UINT8 lanes[kChannelCount] = {}, failed[kChannelCount] = {};
    RunTwoPatternRuns(ctx, chMask, lanes, failed);
    bool all = true;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      // A rank passes only if all eight lanes pass on every channel that has it, because the
      // coarse delays are common to both channels.
      if (InMask(chMask, ch) && lanes[ch] != kAllLanesDone) all = false;
    }
    if (all) passed |= rankBit;
    s = SetCaTrainingMode(ctx, chMask, rankBit, CaTrainingExit);
    if (s != StepSuccess) return s;
  }
  if (passedRanks != nullptr) *passedRanks = passed;
  return StepSuccess;
}

// Searches in two passes: first a command delay that works under some control delay, then, with
// that command delay fixed, the control delay. Both results are middles of up to three passing
// values.
StepStatus FindCaStartPoint(MemoryInitContext* ctx) {
  const UINT8 target = ctx->Outputs.RanksPresentMask;
  INT32 commands[kCandidates] = {};
  UINT32 count = 0;
  // The values that passed with the latest control value that had any: the start point
  // when no control value gives three.
  INT32 fallback[kCandidates] = {};
  UINT32 fallbackCount = 0;
  bool lastPassed = false;
  EnableLaneFeedbackMode(ctx);
  for (INT32 c : kControlStarts) {
    SetControlAll(ctx, c);
    INT32 round[kCandidates] = {};
    UINT32 roundCount = 0;
    for (INT32 m : kCommandStarts) {
      SetCommandsAll(ctx, m);
      UINT8 passed = 0;
      const StepStatus s = RunCaPatternTest(ctx, &passed);
      if (s != StepSuccess) {
        RestoreLaneControl(ctx);
        return s;
      }
      // Every present rank has to pass; a partial result counts as a failure.
      lastPassed = passed == target;
      if (lastPassed) {
        // The index stays in range because both loops end as soon as the count reaches three.
        // Passes carry over to the next control value unless the last command value of the round
        // passed.
        commands[count++] = m;
        if (roundCount < kCandidates) round[roundCount++] = m;
      }
      if (count == kCandidates) break;
    }
    if (count == kCandidates) break;
    if (roundCount != 0) {
      for (UINT32 i = 0; i < roundCount; ++i) fallback[i] = round[i];
      fallbackCount = roundCount;
    }
    // A control value whose last command value still passed starts the count anew.
    if (lastPassed) count = 0;
  }
  if (count != kCandidates) {
    // Only values that passed are candidates: with none there is no start point.
    if (fallbackCount == 0) {
      RestoreLaneControl(ctx);
      return StepFailed;
    }
    for (UINT32 i = 0; i < fallbackCount; ++i) commands[i] = fallback[i];
    count = fallbackCount;
  }
  SetCommandsAll(ctx, MiddleCandidate(commands, count));

  INT32 controls[kCandidates] = {};
  count = 0;
  // Whatever control value the first pass ended on is replaced here, since the whole grid is tried
  // again with the chosen command delay.
  for (INT32 c : kControlStarts) {
    SetControlAll(ctx, c);
    UINT8 passed = 0;
    const StepStatus s = RunCaPatternTest(ctx, &passed);
    if (s != StepSuccess) {
      RestoreLaneControl(ctx);
      return s;
    }
    if (passed == target) controls[count++] = c;
    if (count == kCandidates) break;
  }
  if (count == 0) {
    RestoreLaneControl(ctx);
    return StepFailed;
  }
  SetControlAll(ctx, MiddleCandidate(controls, count));
  RestoreLaneControl(ctx);
  return StepSuccess;
}

// Notes which data bit of each lane answered in this phase. Returns 1 if some lane had more than
// one bit set, in which case the lowest one has still been recorded.
UINT8 RecordCaToDqBits(MemoryInitContext* ctx, UINT8 ch, const UINT8 samples[8], UINT8 phase) {
  if (ch >= kChannelCount) return 0;
  ChannelInputRecord& in = ctx->Inputs.Controller.Channels[ch];
  UINT8 result = 0;
  for (UINT8 b = 0; b < kCaLanes; ++b) {
    const UINT8 s = samples[b];
    // A silent lane has nothing to record, and the bit search below would not end on a zero
    // sample.
    if (s == 0) continue;
    UINT8 low = 0;
    while (((s >> low) & 1) == 0) ++low;
    // In phase 2, a sample of 0x10 on a lane with map entry 3 stores 2 + 8 * 3 = 26 at bit 4.
    // ProgramCaToDqMap looks for codes of this form.
    in.BitLaneMap[b][low] = static_cast<UINT8>(phase + 8 * (in.ByteLaneMap[b] & 7));
    if ((s & (s - 1)) != 0) result = 1;
  }
  return result;
}

// Uses rank 0 only, driving one pair of CA bits per phase and watching which data bit responds. A
// channel without rank 0 is left out and keeps its bit map.
StepStatus DiscoverCaToDqMap(MemoryInitContext* ctx) {
  UINT32 words[3] = {};
  for (UINT8 step : kDiscoveryBits) {
    for (UINT32 w = 0; w < 3; ++w) words[w] = RotateLeft24(words[w]) | ((step >> w) & 1);
  }
  // This extra rotation moves the set bit from 22 to 23. The other two words stay 0, because the
  // table holds no value above 1.
  for (UINT32 w = 0; w < 3; ++w) words[w] = RotateLeft24(words[w]);

  EnableLaneFeedbackMode(ctx);
  const UINT8 channels = ChannelsWithRank(ctx, 0);
  UINT8 entered = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(channels, ch)) continue;
    ChannelInputRecord& in = ctx->Inputs.Controller.Channels[ch];
    // Bits that do not answer keep 0xFF, which cannot match in ProgramCaToDqMap, where the largest
    // code is 8 * 6 + 2 = 50.
    for (auto& lane : in.BitLaneMap)
      for (UINT8& bit : lane) bit = 0xFF;
    const StepStatus s =
        SetCaTrainingMode(ctx, static_cast<UINT8>(1u << ch), 0x1, CaTrainingEnterSecond);
    if (s != StepSuccess) {
      ExitCaTraining(ctx, entered, 0x1);
      RestoreLaneControl(ctx);
      return s;
    }
    entered |= static_cast<UINT8>(1u << ch);
  }
  StepStatus status = StepSuccess;
  for (UINT8 k = 0; k < 8; ++k) {
    // Even phases drive the pair in the first CA word and odd phases in the second. Phase 5 gives
    // bits 2 and 7, so the second word is 0x84 and the first is 0. Bits 4 and 9 are not driven in
    // any phase.
    const UINT32 mask = (1u << (k / 2)) | (1u << (k / 2 + 5));
    const CaPatternEntry list[2] = {{0, 0, 0},
                                    {(k & 1) == 0 ? mask : 0, (k & 1) != 0 ? mask : 0, 1}};
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (InMask(entered, ch)) LoadCaPattern({0, list, 2, words[0], words[1], words[2]}, ctx, ch);
    }
    PulseTestEngine(ctx, entered);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(entered, ch)) continue;
      UINT8 samples[kCaLanes];
      for (UINT8 b = 0; b < kCaLanes; ++b)
        samples[b] = CaLaneWithoutFeedback(ctx, ch, b) ? 0 : Sample(ctx, ch, b);
      // An ambiguous lane fails the discovery, but the remaining phases still run so that training
      // mode is left in the usual way below.
      if (RecordCaToDqBits(ctx, ch, samples, k) != 0) status = StepFailed;
    }
  }
  const StepStatus s = SetCaTrainingMode(ctx, entered, 0x1, CaTrainingExit);
  RestoreLaneControl(ctx);
  if (s != StepSuccess) return s;
  return status;
}

// Moves the control delay of one rank from a start value towards a limit, inclusive, and stores
// for each lane the first value that fails. Lanes that do not fail keep what the caller put in
// edges, so the array must be filled beforehand. The rank must already be in training mode with
// its pattern loaded.
StepStatus FindControlEdges(MemoryInitContext* ctx, UINT8 rank, INT32 from, INT32 to, INT32 step,
                            UINT8 edges[kCaEdgeCount]) {
  if (step == 0 || rank >= kRanksPerChannel) return StepBadRequest;
  const UINT8 chMask = ChannelsWithRank(ctx, rank);
  UINT8 done[kChannelCount];
  // Channels without this rank start as done, so the early exit below depends only on the channels
  // being searched.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) done[ch] = InMask(chMask, ch) ? 0 : kAllLanesDone;
  for (INT32 v = from; step > 0 ? v <= to : v >= to; v += step) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (InMask(chMask, ch))
        SetCommandGroupTiming(ctx, ch, ControlGroup, static_cast<UINT8>(1u << rank), 1, v, 1);
    }
    UINT8 passed[kChannelCount] = {}, failed[kChannelCount] = {};
    RunTwoPatternRuns(ctx, chMask, passed, failed);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      for (UINT8 b = 0; b < kCaLanes; ++b) {
        const UINT8 bit = static_cast<UINT8>(1u << b);
        // Only the first failure counts; a later one must not overwrite an edge already found.
        if ((done[ch] & bit) != 0) continue;
        if (CaLaneWithoutFeedback(ctx, ch, b)) {
          done[ch] |= bit;
        } else if ((failed[ch] & bit) != 0) {
          edges[CaEdgeIndex(ch, rank, b)] = static_cast<UINT8>(v);
          done[ch] |= bit;
        }
      }
    }
    if (done[0] == kAllLanesDone && done[1] == kAllLanesDone) break;
  }
  return StepSuccess;
}

// The CA counterpart of FindControlEdges, with the same contract for edges and training mode. It
// makes a single run per step with the controls already loaded, and a lane fails as soon as its
// sample does not have exactly four bits set.
StepStatus FindCaEdges(MemoryInitContext* ctx, UINT8 rank, INT32 from, INT32 to, INT32 step,
                       UINT8 edges[kCaEdgeCount]) {
  if (step == 0 || rank >= kRanksPerChannel) return StepBadRequest;
  const UINT8 chMask = ChannelsWithRank(ctx, rank);
  UINT8 done[kChannelCount];
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) done[ch] = InMask(chMask, ch) ? 0 : kAllLanesDone;
  const UINT8 rankBit = static_cast<UINT8>(1u << rank);
  for (INT32 v = from; step > 0 ? v <= to : v >= to; v += step) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      for (UINT8 g = CommandGroupA; g <= CommandGroupC; ++g)
        SetCommandGroupTiming(ctx, ch, g, rankBit, 0x3, v, 0);
    }
    PulseTestEngine(ctx, chMask);
    WaitTimerTicks(ctx, kCaSampleWaitTicks);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      for (UINT8 b = 0; b < kCaLanes; ++b) {
        const UINT8 bit = static_cast<UINT8>(1u << b);
        if ((done[ch] & bit) != 0) continue;
        if (CaLaneWithoutFeedback(ctx, ch, b)) {
          done[ch] |= bit;
        } else if (!FourBitsSet(Sample(ctx, ch, b))) {
          edges[CaEdgeIndex(ch, rank, b)] = static_cast<UINT8>(v);
          done[ch] |= bit;
        }
      }
    }
    if (done[0] == kAllLanesDone && done[1] == kAllLanesDone) break;
  }
  return StepSuccess;
}

// Turns the edges into a control centre per rank and a delay for each clock half. Only entries for
// present channels are written, and only ranks 0 and 1 get a centre.
void ComputeControlCenters(MemoryInitContext* ctx, const UINT8 lowEdges[kCaEdgeCount],
                           const UINT8 highEdges[kCaEdgeCount], INT32 rankCentres[8],
                           INT32 halfClocks[4]) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    const ChannelInputRecord& in = ctx->Inputs.Controller.Channels[ch];
    INT32 window[kRanksPerChannel][2] = {};
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(rec.RankPresentMask, r)) continue;
      for (UINT8 h = 0; h < 2; ++h) {
        // The window of a half is the overlap of its lanes: lower edges 30 and 34 with upper edges
        // 90 and 86 give (34 + 86) / 2 = 60. Lanes without feedback keep 0 and 127 and so do not
        // narrow it.
        INT32 low = 0, high = kDelayTop;
        for (UINT8 b = 0; b < kCaLanes; ++b) {
          if (!InMask(in.LaneGroupMap[h], b)) continue;
          const UINT32 i = CaEdgeIndex(ch, r, b);
          if (lowEdges[i] > low) low = lowEdges[i];
          if (highEdges[i] < high) high = highEdges[i];
        }
        window[r][h] = (low + high) / 2;
      }
    }
    // The skew between the two clock halves, averaged over the ranks it was summed
    // over (ranks 0 and 1).
    INT32 sum = 0, ranks = 0;
    for (UINT8 r = 0; r < 2; ++r) {
      if (!InMask(rec.RankPresentMask, r)) continue;
      sum += static_cast<INT8>(window[r][1] - window[r][0]);
      ++ranks;
    }
    const INT32 skew = ranks != 0 ? sum / ranks : 0;
    // The skew is split around 64, and the difference stays exact even when the halving rounds: a
    // skew of 10 gives 59 and 69, a skew of 5 gives 62 and 67.
    halfClocks[2 * ch] = 64 - skew / 2;
    halfClocks[2 * ch + 1] = halfClocks[2 * ch] + skew;
    for (UINT8 r = 0; r < 2; ++r) rankCentres[4 * ch + r] = (window[r][0] + window[r][1]) / 2;
  }
}

// Finds the control window of each rank, then programs the centres and moves the clocks, taking
// the commands along. The registers receive the new delays only after all ranks are measured and
// lane control is restored.
StepStatus CenterControlTiming(MemoryInitContext* ctx) {
  UINT8 high[kCaEdgeCount], low[kCaEdgeCount] = {};
  // Edges begin at the ends of the range, which is the result for a lane that passes everywhere.
  for (UINT8& e : high) e = kDelayTop;
  EnableLaneFeedbackMode(ctx);
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(ctx->Outputs.RanksPresentMask, r)) continue;
    const UINT8 chMask = ChannelsWithRank(ctx, r);
    const UINT8 rankBit = static_cast<UINT8>(1u << r);
    INT32 start = 64;
    UINT8 entered = 0;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      // The start point search gave both channels the same control delay.
      start = ChannelRecord(ctx, ch).ControlGroupDelay[0][r];
      const StepStatus s =
          SetCaTrainingMode(ctx, static_cast<UINT8>(1u << ch), rankBit, CaTrainingEnterFirst);
      if (s != StepSuccess) {
        ExitCaTraining(ctx, entered, rankBit);
        RestoreLaneControl(ctx);
        return s;
      }
      entered |= static_cast<UINT8>(1u << ch);
      LoadCaPattern({r, kCaPatternList, 4, kCaControlFirstRun, kCaControlB, 0}, ctx, ch);
    }
    // Both searches leave from the same start, upwards and then downwards in steps of 2. If the
    // start itself fails on a lane, both edges become the start. The statuses need no check, as
    // the step is not 0 and the rank is in range.
    FindControlEdges(ctx, r, start, kDelayTop, 2, high);
    FindControlEdges(ctx, r, start, 0, -2, low);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      // Only the rank that was searched goes back to its start.
      SetCommandGroupTiming(ctx, ch, ControlGroup, rankBit, 1, start, 1);
      const StepStatus s =
          SetCaTrainingMode(ctx, static_cast<UINT8>(1u << ch), rankBit, CaTrainingExit);
      if (s != StepSuccess) {
        RestoreLaneControl(ctx);
        return s;
      }
    }
  }
  RestoreLaneControl(ctx);
  INT32 centres[8] = {}, halfClocks[4] = {};
  ComputeControlCenters(ctx, low, high, centres, halfClocks);

  bool clockMoved = false;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    const ChannelInputRecord& in = ctx->Inputs.Controller.Channels[ch];
    // Centres exist for ranks 0 and 1; ranks 2 and 3 keep the control delay they have.
    for (UINT8 r = 0; r < 2; ++r) {
      // An absent rank has a computed centre of 0, which must not be programmed.
      if (InMask(rec.RankPresentMask, r))
        SetCommandGroupTiming(ctx, ch, ControlGroup, static_cast<UINT8>(1u << r), 1,
                              centres[4 * ch + r], 1);
    }
    const UINT8 ranks = ctx->Outputs.RanksPresentMask;
    for (UINT8 h = 0; h < 2; ++h) {
      // The clock group takes a change relative to its stored delay, while the command groups
      // below take the full value, stored delay plus change.
      const INT32 delta = halfClocks[2 * ch + h] - rec.ClockGroupDelay[h];
      if (delta == 0) continue;
      SetCommandGroupTiming(ctx, ch, ClockGroup, ranks, static_cast<UINT8>(1u << h), delta, 1);
      clockMoved = true;
      // Commands that belong to the moved clock half shift by the same amount, so their position
      // relative to that clock is kept. Otherwise the start point found for them would no longer
      // hold.
      if (in.LaneGroupMap[h] == in.LaneGroupMap[4]) {
        SetCommandGroupTiming(ctx, ch, CommandGroupB, ranks, 1, rec.CommandDelays[2] + delta, 1);
        SetCommandGroupTiming(ctx, ch, CommandGroupC, ranks, 1, rec.CommandDelays[0] + delta, 1);
      }
      if (in.LaneGroupMap[h] == in.LaneGroupMap[5]) {
        SetCommandGroupTiming(ctx, ch, CommandGroupB, ranks, 2, rec.CommandDelays[3] + delta, 1);
        SetCommandGroupTiming(ctx, ch, CommandGroupA, ranks, 2, rec.CommandDelays[5] + delta, 1);
      }
    }
  }
  // The devices have seen their clock move, so they are reset and their mode registers written
  // again; with no clock change this is skipped.
  if (clockMoved) ResetDramAndWriteModeRegisters(ctx);
  return StepSuccess;
}

// Gives one centre per channel and half, shared by all its ranks, because the final CA delay is
// common to them. Ranks with windows of 40 to 100 and 48 to 92 give (48 + 92) / 2 = 70.
void ComputeCaCenters(MemoryInitContext* ctx, const UINT8 lowEdges[kCaEdgeCount],
                      const UINT8 highEdges[kCaEdgeCount], INT32 centres[4]) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    const UINT8 halfA = ctx->Inputs.Controller.Channels[ch].LaneGroupMap[4];
    for (UINT8 half = 0; half < 2; ++half) {
      INT32 low = 0, high = kDelayTop;
      for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
        if (!InMask(rec.RankPresentMask, r)) continue;
        for (UINT8 b = 0; b < kCaLanes; ++b) {
          // The first half takes the lanes in group map 4 and the second takes all the others, so
          // every lane belongs to exactly one half.
          if (InMask(halfA, b) != (half == 0)) continue;
          const UINT32 i = CaEdgeIndex(ch, r, b);
          if (lowEdges[i] > low) low = lowEdges[i];
          if (highEdges[i] < high) high = highEdges[i];
        }
      }
      centres[2 * ch + half] = (low + high) / 2;
    }
  }
}

// Follows the same course as CenterControlTiming, but for the CA delays. It has to come after it,
// since that step can move the clock and the command delays with it.
StepStatus CenterCaPerHalf(MemoryInitContext* ctx) {
  UINT8 high[kCaEdgeCount], low[kCaEdgeCount] = {};
  for (UINT8& e : high) e = kDelayTop;
  EnableLaneFeedbackMode(ctx);
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(ctx->Outputs.RanksPresentMask, r)) continue;
    const UINT8 chMask = ChannelsWithRank(ctx, r);
    const UINT8 rankBit = static_cast<UINT8>(1u << r);
    INT32 start = 64;
    UINT8 entered = 0;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      start = ChannelRecord(ctx, ch).CommandDelays[2];
      const StepStatus s =
          SetCaTrainingMode(ctx, static_cast<UINT8>(1u << ch), rankBit, CaTrainingEnterFirst);
      if (s != StepSuccess) {
        ExitCaTraining(ctx, entered, rankBit);
        RestoreLaneControl(ctx);
        return s;
      }
      entered |= static_cast<UINT8>(1u << ch);
      LoadCaPattern({r, kCaPatternList, 4, kCaControlFirstRun, kCaControlB, 0}, ctx, ch);
    }
    FindCaEdges(ctx, r, start, kDelayTop, 2, high);
    FindCaEdges(ctx, r, start, 0, -2, low);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(chMask, ch)) continue;
      // The search moved all command groups of this rank, so they go back to the start value
      // before the exit command is sent over the same bus.
      SetCommandGroupTiming(ctx, ch, CommandGroupB, rankBit, 0x3, start, 1);
      SetCommandGroupTiming(ctx, ch, CommandGroupC, rankBit, 1, start, 1);
      SetCommandGroupTiming(ctx, ch, CommandGroupA, rankBit, 2, start, 1);
      const StepStatus s =
          SetCaTrainingMode(ctx, static_cast<UINT8>(1u << ch), rankBit, CaTrainingExit);
      if (s != StepSuccess) {
        RestoreLaneControl(ctx);
        return s;
      }
    }
  }
  RestoreLaneControl(ctx);
  INT32 centres[4] = {};
  ComputeCaCenters(ctx, low, high, centres);
  const UINT8 ranks = ctx->Outputs.RanksPresentMask;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    // Group B has both halves and takes a centre for each; group C follows the first half and
    // group A the second.
    SetCommandGroupTiming(ctx, ch, CommandGroupB, ranks, 1, centres[2 * ch], 1);
    SetCommandGroupTiming(ctx, ch, CommandGroupC, ranks, 1, centres[2 * ch], 1);
    SetCommandGroupTiming(ctx, ch, CommandGroupB, ranks, 2, centres[2 * ch + 1], 1);
    SetCommandGroupTiming(ctx, ch, CommandGroupA, ranks, 2, centres[2 * ch + 1], 1);
  }
  return StepSuccess;
}

// Translates the maps in the context into two controller registers per channel. It needs the codes
// stored by DiscoverCaToDqMap.
void ProgramCaToDqMap(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    const ChannelInputRecord& in = ctx->Inputs.Controller.Channels[ch];
    const bool x32 = ChannelRecord(ctx, ch).Dimms[0].DeviceWidth == 32;
    auto laneOf = [&in](UINT8 entry) {
      for (UINT8 k = 0; k < kCaLanes; ++k) {
        if (in.ByteLaneMap[k] == entry) return k;
      }
      // An entry that no lane carries falls back to lane 0.
      return static_cast<UINT8>(0);
    };
    // Register A: entries 0 and 2, codes 0..2 and 16..18; B: entries 4 and 6.
    for (UINT8 reg = 0; reg < 2; ++reg) {
      const UINT8 firstEntry = static_cast<UINT8>(4 * reg), secondEntry = firstEntry + 2;
      const UINT8 lanes[2] = {laneOf(firstEntry), laneOf(secondEntry)};
      UINT32 value = kCaToDqFirstLane.Put(0, lanes[0]);
      value = kCaToDqSecondLane.Put(value, lanes[1]);
      for (UINT8 side = 0; side < 2; ++side) {
        const UINT8 base = static_cast<UINT8>(8 * (side == 0 ? firstEntry : secondEntry));
        for (UINT8 code = 0; code < 3; ++code) {
          for (UINT8 j = 0; j < 8; ++j) {
            // For the second side of register A the base is 16, so code 17 at bit 5 of that lane
            // puts 5 into field 3 + 1 = 4. A code without a match leaves its field at 0.
            if (in.BitLaneMap[lanes[side]][j] == base + code)
              value = CaToDqBitField(3 * side + code).Put(value, j);
          }
        }
      }
      // On 32-bit devices, entries 2 and 6 have bit 1 set and gave no feedback, so nothing was
      // discovered for them. The second lane's fields repeat those of the first.
      if (x32) {
        value = kCaToDqSecondLane.Put(value, kCaToDqFirstLane.Get(value));
        for (UINT8 code = 0; code < 3; ++code)
          value = CaToDqBitField(3 + code).Put(value, CaToDqBitField(code).Get(value));
      }
      WriteMcReg32(ctx, ChannelReg(reg == 0 ? kMcCaToDqMapA : kMcCaToDqMapB, ch), value);
    }
  }
}

// Shifts the clock step by step from its stored delay and reports for each channel the size of the
// last shift that still passed the memory test. A channel failing at 12 with step 1 gives 11; one
// failing at 0 gives 0.
void FindClockShiftLimit(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask, INT32 limit,
                         INT32 step, INT32 out[2]) {
  out[0] = out[1] = 0;
  if (step == 0) return;
  chMask &= PresentChannels(ctx);
  // Channels that are absent or not asked for count as finished, and their result stays 0.
  UINT8 done = static_cast<UINT8>(~chMask & 0x3);
  for (INT32 v = 0; step > 0 ? v <= limit : v >= limit; v += step) {
    // A channel that has failed is no longer moved or tested, so its result keeps the last passing
    // shift.
    const UINT8 active = chMask & static_cast<UINT8>(~done);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (InMask(active, ch)) SetCommandGroupTiming(ctx, ch, ClockGroup, rankMask, 0x3, v, 0);
    }
    // Each clock move needs a reset and fresh mode registers before the test, or the result would
    // not reflect the new delay alone.
    ResetDramAndWriteModeRegisters(ctx);
    const UINT8 failed = RunMemoryTest(ctx, active, ctx->Outputs.TestPatternId, nullptr, 1, 0);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!InMask(active, ch)) continue;
      if (InMask(failed, ch)) {
        done |= static_cast<UINT8>(1u << ch);
      } else {
        // The size is stored without its sign, so downward and upward searches both give positive
        // limits.
        out[ch] = v < 0 ? -v : v;
      }
    }
    if (done == 0x3) break;
  }
  // The clock goes back to its stored delay.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (InMask(chMask, ch)) SetCommandGroupTiming(ctx, ch, ClockGroup, rankMask, 0x3, 0, 0);
  }
  ResetDramAndWriteModeRegisters(ctx);
}

StepStatus MeasureLpddrCommandMargin(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask) {
  INT32 high[kChannelCount] = {}, low[kChannelCount] = {};
  FindClockShiftLimit(ctx, chMask, rankMask, 32, 1, high);
  FindClockShiftLimit(ctx, chMask, rankMask, -32, -1, low);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!InMask(chMask, ch)) continue;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(rankMask, r)) continue;
      // The clock was shifted for all ranks in the mask at once, so there is one result per
      // channel and each of those ranks gets the same one, multiplied by 10: a limit of 11 is
      // stored as 110.
      MarginCell& cell = MarginCellAt(&ctx->Outputs.Margins, SlotCommandTiming, r, ch, 0);
      cell.Low = static_cast<UINT32>(low[ch] * 10);
      cell.High = static_cast<UINT32>(high[ch] * 10);
    }
  }
  return StepSuccess;
}

// The first failing stage ends the training and its status is returned. The map registers and the
// done flag are written only after all four stages succeed, so the flag also tells that the map is
// in place.
StepStatus TrainLpddrCa(MemoryInitContext* ctx) {
  StepStatus s = FindCaStartPoint(ctx);
  if (s == StepSuccess) s = DiscoverCaToDqMap(ctx);
  if (s == StepSuccess) s = CenterControlTiming(ctx);
  if (s == StepSuccess) s = CenterCaPerHalf(ctx);
  if (s != StepSuccess) return s;
  ProgramCaToDqMap(ctx);
  ctx->Outputs.CaTrainingDone = 1;
  return StepSuccess;
}
