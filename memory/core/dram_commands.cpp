/*
 * Carries commands to the DRAM devices by two routes. Pin-level commands become a list of one
 * entry per selected rank in a command buffer, which SendEntries has the test engine play while it
 * polls for the result. LPDDR3 mode registers and raw commands instead go through a per-channel
 * command register, whose busy field is polled before and after each use. The mode-register
 * writers and ZQ calibration choose a route by memory type and add the waits between commands. An
 * error from either route goes back to the caller as a StepStatus, without a retry.
 */
#include "memory/core/dram_commands.h"

#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"

namespace {

// Indexed by ZqKind, so the order must follow that enum: ZqShort (2) sends 0x56.
constexpr UINT32 kLpddrZqCodes[4] = {0xFF, 0xAB, 0x56, 0xC3};
// Fixed waits after ZQ commands, in 24 MHz ticks.
constexpr UINT32 kLpddrZqInitialWait = 6;
constexpr UINT32 kLpddrZqShortWait = 2;
// At 24 ticks per microsecond, 37 ticks are about 1.54 microseconds and the short wait of 5 is
// about 0.21.
constexpr UINT32 kDdr4RankZqInitialWait = 37;
constexpr UINT32 kDdr4RankZqShortWait = 5;
constexpr UINT32 kAllRankZqInitialWait = 19;
constexpr UINT32 kAllRankZqShortWait = 2;
constexpr UINT32 kPolicyPerRankZq = 1u << 10;
constexpr UINT32 kMr3PerDramAddressability = 1u << 4;

// Equal bits need no change; differing bits trade places when both are inverted. Swapping bits 3
// and 4 of 0x08 gives 0x18 ^ 0x08 = 0x10.
UINT32 SwapBits(UINT32 v, unsigned a, unsigned b) {
  const UINT32 ba = (v >> a) & 1u, bb = (v >> b) & 1u;
  if (ba == bb) return v;
  return v ^ ((1u << a) | (1u << b));
}

bool IsDdr4(MemoryInitContext* ctx) {
  return ctx->Outputs.MemoryType == Ddr4;
}

bool WaitLpddrIdle(MemoryInitContext* ctx, UINT8 ch) {
  return WaitMcRegField(ctx, PerChannel(kMcLpddrCommand, ch), kLpddrBusy, 0);
}

// Ranks in rankMask that are not present are skipped, so callers may pass 0xF for all ranks. The
// sequencer field falls back to its default when the caller passes 0, and deviceForm is merged
// into the high word of every entry.
StepStatus SendEntries(MemoryInitContext* ctx, UINT8 ch, UINT8 rankMask, UINT8 command, UINT8 bank,
                       const UINT16 values[2], UINT8 sequencerField, UINT32 deviceForm) {
  WriteMcReg32(ctx, PerChannel(kTeCmdBufferPointer, ch), kCmdListNew);
  const UINT8 present = RankPresent(ctx, ch);
  UINT32 entries = 0;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (((present & rankMask) & (1u << r)) == 0) continue;
    // Ranks 0 and 1 sit on DIMM 0 and ranks 2 and 3 on DIMM 1, so both ranks of a DIMM share one
    // entry of values.
    const DimmOutputRecord* dimm = &ChannelOut(ctx, ch).Dimms[r / 2];
    UINT32 low = (static_cast<UINT32>(bank) << kEntryBankShift) | values[r / 2];
    // Only the odd rank of a mirrored DIMM has its address pins crossed. Swapping the bits here
    // cancels the crossing, so the device receives the value the caller meant.
    if ((r & 1) != 0 && dimm->AddressMirror != 0) {
      low = MirrorRankAddress(ctx, dimm, bank, values[r / 2]);
    }
    // Chip selects are active low: the addressed rank is the one whose bit is cleared, so rank 2
    // clears bit 2.
    const UINT32 high = (kEntryChipSelectMask & ~(1u << r)) |
                        (static_cast<UINT32>(command & 0xF) << kEntryCommandShift) |
                        kEntryFixedHigh | deviceForm;
    WriteMcReg64(ctx, PerChannel(kTeCmdBufferData, ch), low, high);
    ++entries;
  }
  // This has to return before the count is encoded, because entries - 1 would wrap for an empty
  // list.
  if (entries == 0) return StepFailed;
  const UINT32 field = sequencerField != 0 ? sequencerField : kCmdSequenceDefault;
  // The count field holds the number of entries less one: a list for four ranks stores 3.
  WriteMcReg32(ctx, PerChannel(kTeCmdSequence, ch),
               kCmdSequenceBase | ((entries - 1) << kCmdSequenceCountShift) |
                   (field & kCmdSequenceFieldMask));

  const UINT32 control = kTeControl + kTeEightByteStride * ch;
  const UINT32 start = kTeCommandControl + kTeFourByteStride * ch;
  // The control register is borrowed for this one list. It passes through a set-up state with the
  // engine idle before the command-buffer mode is selected, and the run is started only after the
  // buffer is armed.
  const UINT32 saved = ReadMcReg32(ctx, control);
  WriteMcReg32(ctx, control,
               (saved & ~(kTestControlPattern | kTestControlCmdBuffer)) | kTestControlSetup);
  WriteMcReg8(ctx, start, kTestStartIdle);
  WriteMcReg32(ctx, control,
               (saved & ~(kTestControlPattern | kTestControlSetup)) | kTestControlCmdBuffer);
  WriteMcReg32(ctx, PerChannel(kTeCmdArm, ch), 1);
  WriteMcReg8(ctx, start, kTestStartRun);

  // The list runs in well under a microsecond; a deadline turns an engine that never
  // finishes into a time-out instead of a hang.
  StepStatus result = StepTimeout;
  McDeadline deadline = StartMcDeadline(ctx);
  for (;;) {
    const UINT32 status = ReadMcReg32(ctx, kTeStatus);
    // The error bit is tested before the done bit, so a list that finishes with an error is
    // reported as failed.
    if ((status & TestErrorBit(ch)) != 0) {
      result = StepFailed;
      break;
    }
    if ((status & TeStatusDone(ch)) != 0) {
      result = StepSuccess;
      break;
    }
    // The deadline is tested after the status, so a list found finished on the last poll still
    // counts as a success.
    if (McDeadlinePassed(ctx, deadline)) break;
  }
  // Runs after success, error and time-out alike, so the engine gets back the control value its
  // other users left there.
  WriteMcReg32(ctx, control, saved);
  WriteMcReg8(ctx, start, kTestStartIdle);
  return result;
}

}  // namespace

bool DramChannelPresent(MemoryInitContext* ctx, UINT32 ch) {
  return IsChannelPresent(&ctx->Outputs, static_cast<UINT8>(ch)) != 0;
}

// Exchanges the pin pairs that a mirrored rank has crossed. Each exchange is its own inverse, so
// the same function maps in both directions. On DDR3, bank 1 with address 0x0008 becomes bank 2
// with address 0x0010.
UINT32 MirrorRankAddress(MemoryInitContext* ctx, const DimmOutputRecord* dimm, UINT8 bank,
                         UINT16 address) {
  UINT32 a = address;
  a = SwapBits(a, 3, 4);
  a = SwapBits(a, 5, 6);
  a = SwapBits(a, 7, 8);
  UINT32 b = SwapBits(bank, 0, 1);
  if (IsDdr4(ctx)) {
    a = SwapBits(a, 11, 13);
    // Only x8 modules swap the bank-group pins here: x16 devices have one of them, and
    // modules of x4 devices are registered, their register doing the mirroring.
    if (dimm->DeviceWidth == 8) b = SwapBits(b, 2, 3);
  }
  return (b << kEntryBankShift) | (a & 0xFFFF);
}

StepStatus SendDramCommand(MemoryInitContext* ctx, UINT8 ch, UINT8 rankMask, UINT8 command,
                           UINT8 bank, const UINT16 values[2], UINT8 sequencerField) {
  return SendEntries(ctx, ch, rankMask, command, bank, values, sequencerField, 0);
}

// Differs from SendDramCommand only in the high word, which gets the per-device flag and the lane
// mask. Mask bits outside kAllDevices are dropped so that they cannot spill into neighbouring
// fields.
StepStatus SendDramCommandToDevices(MemoryInitContext* ctx, UINT8 ch, UINT8 rankMask, UINT8 command,
                                    UINT8 bank, const UINT16 values[2], UINT16 deviceMask) {
  const UINT32 form =
      kEntryPerDevice | (static_cast<UINT32>(deviceMask & kAllDevices) << kEntryDeviceMaskShift);
  return SendEntries(ctx, ch, rankMask, command, bank, values, 0, form);
}

StepStatus WriteModeRegister(MemoryInitContext* ctx, UINT8 ch, UINT8 rankMask, UINT8 mrIndex,
                             const UINT16 values[2]) {
  const UINT8 code = IsDdr4(ctx) ? kDdr4CmdModeRegisterSet : kCmdModeRegisterSet;
  return SendDramCommand(ctx, ch, rankMask, code, mrIndex, values, 0);
}

// Sends one value to all selected ranks. Bits 0-1 of the mask belong to DIMM 0 and bits 2-3 to
// DIMM 1; a DIMM without a selected rank gets 0, which is never sent. If no selected rank is
// present the result is StepFailed.
StepStatus WriteModeRegisterValue(MemoryInitContext* ctx, UINT8 ch, UINT8 rankMask, UINT8 mrIndex,
                                  UINT16 value) {
  const UINT8 mask = rankMask & RankPresent(ctx, ch);
  const UINT16 values[2] = {static_cast<UINT16>((mask & 0x3) != 0 ? value : 0),
                            static_cast<UINT16>((mask & 0xC) != 0 ? value : 0)};
  return WriteModeRegister(ctx, ch, mask, mrIndex, values);
}

StepStatus WriteModeRegisterPerDevice(MemoryInitContext* ctx, UINT8 ch, UINT8 rank, UINT8 mrIndex,
                                      UINT16 value, UINT16 deviceMask) {
  const UINT8 rankMask = static_cast<UINT8>(1u << rank);
  // The rank's MR3 comes from its stored image, since the mode bit can only be changed by writing
  // the whole register. The image must therefore match what the device holds, or entering the mode
  // would alter its other MR3 fields.
  const UINT16 mr3 = ChannelOut(ctx, ch).Dimms[rank / 2].ModeRegisters[rank & 1].MR3;
  StepStatus s = WriteModeRegisterValue(ctx, ch, rankMask, 3, mr3 | kMr3PerDramAddressability);
  if (s != StepSuccess) return s;
  const UINT16 values[2] = {value, value};
  s = SendDramCommandToDevices(ctx, ch, rankMask, kDdr4CmdModeRegisterSet, mrIndex, values,
                               deviceMask);
  // Leaving the mode is itself a per-device write, addressed to every device.
  const UINT16 exitValues[2] = {static_cast<UINT16>(mr3 & ~kMr3PerDramAddressability),
                                static_cast<UINT16>(mr3 & ~kMr3PerDramAddressability)};
  // Sent even when the write before it failed, so that the rank is not left in per-device mode,
  // where later mode-register writes would be filtered by device. The earlier error takes
  // precedence in the result.
  const StepStatus e = SendDramCommandToDevices(ctx, ch, rankMask, kDdr4CmdModeRegisterSet, 3,
                                                exitValues, kAllDevices);
  return s != StepSuccess ? s : e;
}

// Calibrates the selected, present channels in turn. Commands sent to all ranks at once share a
// single wait after the last channel, while commands sent rank by rank wait after each one. ZqLong
// and ZqReset get no wait here, so their callers must allow for the calibration time.
StepStatus RunZqCalibration(MemoryInitContext* ctx, UINT8 channelMask, UINT8 kind) {
  if (kind > ZqReset) return StepBadRequest;
  // A10 high asks a DDR3 or DDR4 device for the long calibration, A10 low for the short one.
  // LPDDR3 ignores this value and takes its code from the table.
  const UINT16 address = (kind == ZqInitial || kind == ZqLong) ? kAddressA10 : 0;
  const UINT16 values[2] = {address, address};
  const UINT32 type = ctx->Outputs.MemoryType;
  bool lastWasAllRank = false;
  // kChannelCount is no valid channel number, so it stands for "none" until a selected channel is
  // found.
  UINT8 lastChannel = kChannelCount;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if ((channelMask & (1u << ch)) != 0 && DramChannelPresent(ctx, ch)) lastChannel = ch;
  }
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if ((channelMask & (1u << ch)) == 0 || !DramChannelPresent(ctx, ch)) continue;
    const bool lastSelected = ch == lastChannel;
    // Only a short calibration on the last selected channel uses sequencer field 7; if both
    // channels are selected and present, channel 0 uses 1 and channel 1 uses 7.
    const UINT8 sequencer = (kind == ZqShort && lastSelected) ? 7 : 1;
    const UINT8 present = RankPresent(ctx, ch);
    StepStatus s = StepSuccess;
    if (type == Lpddr3) {
      lastWasAllRank = false;
      for (UINT8 r = 0; r < kRanksPerChannel && s == StepSuccess; ++r) {
        if ((present & (1u << r)) == 0) continue;
        s = WriteLpddrModeRegister(ctx, ch, r, kLpddrMrZqCalibration,
                                   static_cast<UINT8>(kLpddrZqCodes[kind]), 0, 0);
        if (kind == ZqInitial) WaitTimerTicks(ctx, kLpddrZqInitialWait);
        if (kind == ZqShort) WaitTimerTicks(ctx, kLpddrZqShortWait);
      }
    } else if (type == Ddr3) {
      lastWasAllRank = true;
      s = SendDramCommand(ctx, ch, 0xF, kCmdZqCalibration, 0, values, sequencer);
    } else if ((ctx->Inputs.Config.PolicyFlags & kPolicyPerRankZq) != 0) {
      lastWasAllRank = false;
      for (UINT8 r = 0; r < kRanksPerChannel && s == StepSuccess; ++r) {
        if ((present & (1u << r)) == 0) continue;
        s = SendDramCommand(ctx, ch, static_cast<UINT8>(1u << r), kDdr4CmdZqCalibration, 0, values,
                            sequencer);
        if (kind == ZqInitial) WaitTimerTicks(ctx, kDdr4RankZqInitialWait);
        if (kind == ZqShort) WaitTimerTicks(ctx, kDdr4RankZqShortWait);
      }
    } else {
      lastWasAllRank = true;
      s = SendDramCommand(ctx, ch, 0xF, kDdr4CmdZqCalibration, 0, values, sequencer);
    }
    // A calibration that failed on one channel is a failed calibration, whatever the
    // channels after it report.
    if (s != StepSuccess) return s;
  }
  if (lastWasAllRank) {
    if (kind == ZqInitial) WaitTimerTicks(ctx, kAllRankZqInitialWait);
    if (kind == ZqShort) WaitTimerTicks(ctx, kAllRankZqShortWait);
  }
  return StepSuccess;
}

// The first busy wait keeps a new command from overwriting one still in progress, and the second
// makes the write complete before the caller goes on. A non-zero flag selects the flagged write
// operation, and a non-zero hold sets the scheduler's hold bit around the command.
StepStatus WriteLpddrModeRegister(MemoryInitContext* ctx, UINT8 ch, UINT8 rank, UINT8 mrAddress,
                                  UINT8 data, UINT8 flag, UINT8 hold) {
  if (!WaitLpddrIdle(ctx, ch)) return StepTimeout;
  const UINT32 holdReg = PerChannel(kMcChannelScheduler, ch);
  if (hold != 0) AndThenOrMcReg32(ctx, holdReg, ~0u, kLpddrHoldBit);
  const UINT32 reg = PerChannel(kMcLpddrCommand, ch);
  const UINT32 op = flag != 0 ? kLpddrOpWriteFlagged : kLpddrOpWrite;
  WriteMcReg32(ctx, reg,
               (ReadMcReg32(ctx, reg) & kLpddrKeptBits) | kLpddrBusy | (op << kLpddrOpShift) |
                   (static_cast<UINT32>(rank & 3) << kLpddrRankShift) |
                   (static_cast<UINT32>(data) << kLpddrDataShift) | mrAddress);
  if (!WaitLpddrIdle(ctx, ch)) return StepTimeout;
  if (hold != 0) AndThenOrMcReg32(ctx, holdReg, ~kLpddrHoldBit, 0);
  return StepSuccess;
}

// Returns four bytes in DRAM bit order. The controller delivers them in the order of its own data
// pins, so the byte and bit lane maps are used to undo the board's wiring.
StepStatus ReadLpddrModeRegister(MemoryInitContext* ctx, UINT8 ch, UINT8 rank, UINT8 mrAddress,
                                 UINT8 out[4]) {
  // Cleared first so that a caller sees zeros, not stale stack data, when either wait times out.
  for (int b = 0; b < 4; ++b) out[b] = 0;
  if (!WaitLpddrIdle(ctx, ch)) return StepTimeout;
  const UINT32 reg = PerChannel(kMcLpddrCommand, ch);
  WriteMcReg32(ctx, reg,
               (ReadMcReg32(ctx, reg) & kLpddrKeptBits) | kLpddrBusy |
                   (kLpddrOpRead << kLpddrOpShift) |
                   (static_cast<UINT32>(rank & 3) << kLpddrRankShift) |
                   (kLpddrReadMarker << kLpddrDataShift) | mrAddress);
  if (!WaitLpddrIdle(ctx, ch)) return StepTimeout;
  const UINT32 result = ReadMcReg32(ctx, PerChannel(kMcLpddrReadResult, ch));

  const ChannelInputRecord& in = ctx->Inputs.Controller.Channels[ch];
  const UINT8 x32 = ChannelOut(ctx, ch).Dimms[0].DeviceWidth == 32;
  const UINT8 laneCount = ctx->Outputs.ByteLaneCount < 8 ? ctx->Outputs.ByteLaneCount : 8;
  UINT8 lane = 0;
  for (UINT8 b = 0; b < 4; ++b) {
    // A x32 device spans two of the four result bytes, so the odd byte repeats the even one
    // decoded just before it.
    if (x32 && (b & 1) != 0) {
      out[b] = out[b - 1];
      continue;
    }
    for (UINT8 k = 0; k < laneCount; ++k) {
      // Result byte b comes from the low byte of the b-th 16-bit group, which is DRAM byte 2 * b;
      // for b = 1 the search is for lane map value 2.
      if (in.ByteLaneMap[k] == 2 * b) {
        lane = k;
        break;
      }
    }
    // A lane map that does not place the byte's eight bits on eight distinct positions
    // inside the byte (not trained yet, or bits training never saw) leaves them in place.
    UINT8 target[kBitsPerLane];
    UINT8 seen = 0;
    for (UINT8 j = 0; j < kBitsPerLane; ++j) {
      // Byte b covers DRAM bits 16 * b to 16 * b + 7. For b = 1 a map entry of 19 gives target 3,
      // while an entry of 24 gives 8, which is out of range.
      const int t = static_cast<int>(in.BitLaneMap[lane][j]) - 16 * b;
      target[j] = (t >= 0 && t < 8) ? static_cast<UINT8>(t) : kBitsPerLane;
      if (target[j] < kBitsPerLane) seen |= static_cast<UINT8>(1u << target[j]);
    }
    // Eight entries can fill all eight bits of seen only if no two share a target, so this one
    // comparison catches both duplicates and out-of-range entries.
    const bool permutation = seen == 0xFF;
    const UINT8 raw = static_cast<UINT8>(result >> (8 * b));
    UINT8 value = 0;
    for (UINT8 j = 0; j < kBitsPerLane; ++j) {
      const UINT8 bit = permutation ? target[j] : j;
      value |= static_cast<UINT8>(((raw >> j) & 1u) << bit);
    }
    out[b] = value;
  }
  return StepSuccess;
}

StepStatus SendLpddrCommand(MemoryInitContext* ctx, UINT8 ch, UINT8 rank, UINT16 commandWord, UINT8,
                            UINT16 mask) {
  if (!WaitLpddrIdle(ctx, ch)) return StepTimeout;
  const UINT32 reg = PerChannel(kMcLpddrCommand, ch);
  // The register takes the mask inverted in nine bits: a mask of 0x001 is written as 0x1FE.
  const UINT32 inverted = (~static_cast<UINT32>(mask)) & 0x1FF;
  // The command word is split: its low byte goes to the data field and bits 8-12 go to bits 3-7 of
  // the register. Higher bits are discarded.
  WriteMcReg32(ctx, reg,
               (ReadMcReg32(ctx, reg) & kLpddrRawKeptBits) | kLpddrBusy |
                   (inverted << kLpddrRawMaskShift) | (kLpddrOpRaw << kLpddrOpShift) |
                   (static_cast<UINT32>(rank & 3) << kLpddrRankShift) |
                   (static_cast<UINT32>(commandWord & 0xFF) << kLpddrDataShift) |
                   (static_cast<UINT32>((commandWord >> 8) & 0x1F) << 3) | kLpddrRawFormBits);
  if (!WaitLpddrIdle(ctx, ch)) return StepTimeout;
  return StepSuccess;
}

// Both channels must be drained before the shared register is written, because that one write
// starts the command on all channels together. Self-refresh stays disabled until each present
// channel has finished.
StepStatus IssueGlobalMcCommand(MemoryInitContext* ctx) {
  const StepStatus s = DisableSelfRefreshAndWait(ctx);
  if (s != StepSuccess) return s;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    if (!WaitLpddrIdle(ctx, ch)) return StepTimeout;
    if (!WaitMcRegField(ctx, PerChannel(kMcGlobalCommand, ch), kGlobalCommandBusy, 0)) {
      return StepTimeout;
    }
  }
  WriteMcReg32(ctx, kMcGlobalCommandAllChannels, 1);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    if (!WaitMcRegField(ctx, PerChannel(kMcGlobalCommand, ch), kGlobalCommandBusy, 0)) {
      return StepTimeout;
    }
  }
  EnableSelfRefresh(ctx);
  return StepSuccess;
}
