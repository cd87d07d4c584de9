/*
 * Takes the DRAM from reset to programmed mode registers. ResetDramAndWriteModeRegisters resets
 * the DDR I/O, waits for the controller, then resets the devices by pin (DDR3, DDR4) or by MR63
 * (LPDDR3) and runs the sequence for the memory type. Flags in Outputs carry state from one run to
 * the next: DramInitDone shortens later pin resets, and ReplayModeRegisters makes later runs reuse
 * stored register images. LPDDR3 mode registers are written only once CaTrainingDone is set.
 * SelectLpddrWriteLatencySet may then change the write latency and repeat the whole reset.
 */
#include "memory/training/margin_param.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/ddr_io.h"
#include "memory/core/dram_init.h"

#include "frame/stages_not_built.h"
#include "memory/core/dram_commands.h"
#include "memory/core/mc_access.h"
#include "memory/core/mode_registers.h"
#include "memory/core/policy_copy.h"
#include "memory/core/timing_registers.h"
#include "memory/training/vref_setters.h"

namespace {

constexpr UINT32 kFirstResetUs = 200;
constexpr UINT32 kRepeatResetUs = 1;
constexpr UINT32 kResetToCommandTicks = 500 * kTimerTicksPerUs;
constexpr UINT32 kLpddrResetWaitTicks = 200 * kTimerTicksPerUs;
constexpr UINT32 kLpddrResetEndTicks = 10 * kTimerTicksPerUs;
constexpr UINT32 kDdr3NominalMv = 1350;
constexpr UINT32 kDdr4NominalMv = 1200;
constexpr UINT8 kLpddrMrReset = 63;
constexpr UINT8 kLpddrMrResetCommand = 0xFC;
constexpr UINT16 kLpddrAfterCaTrainingCommand = 0x1800;
constexpr UINT8 kMarginParamWriteVref = 5;
constexpr UINT16 kAllBytes = 511;

void WaitUs(MemoryInitContext* ctx, UINT32 us) {
  // Caps the wait so that the multiplication cannot wrap in 32 bits and turn a very long wait into
  // a short one. At 24 ticks per microsecond the cap is about 179 seconds.
  constexpr UINT32 kMaxUs = 0xFFFFFFFFu / kTimerTicksPerUs;
  WaitTimerTicks(ctx, (us < kMaxUs ? us : kMaxUs) * kTimerTicksPerUs);
}

// Replaces the four rank-enable bits of each present channel with its present mask, leaving the
// rest of the register alone. With waitEach the channels come up one microsecond apart.
void SetRankEnables(MemoryInitContext* ctx, bool waitEach) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    AndThenOrMcReg32(ctx, PerChannel(kMcRankEnable, ch), ~(0xFu << kMcRankEnableShift),
                     static_cast<UINT32>(RankPresent(ctx, ch) & 0xF) << kMcRankEnableShift);
    if (waitEach) WaitTimerTicks(ctx, kTimerTicksPerUs);
  }
}

// The registers are written in the order the DDR3 standard gives for initialisation: MR2, MR3,
// MR1, MR0, then ZQ calibration. The first failure skips everything after it.
StepStatus RunDdr3Sequence(MemoryInitContext* ctx) {
  StepStatus s = ProgramDdr3Mr2(ctx);
  if (s == StepSuccess) s = ProgramDdr3Mr3(ctx);
  if (s == StepSuccess) s = ProgramDdr3Mr1(ctx, 0);
  if (s == StepSuccess) s = ProgramDdr3Mr0(ctx);
  if (s == StepSuccess) s = RunZqCalibration(ctx, 0x3, ZqInitial);
  return s;
}

StepStatus RunDdr4Sequence(MemoryInitContext* ctx) {
  const UINT32 rate = ctx->Outputs.DataRate;
  // Both codes are steps of the data rate for mode-register fields: at 2133, wcl is 1 and tccdl is
  // 2.
  const UINT8 wcl = rate <= 1600 ? 0 : rate <= 2400 ? 1 : 2;
  const UINT8 tccdl = rate <= 1333 ? 0 : rate <= 1867 ? 1 : rate <= 2400 ? 2 : 3;
  // DDR4 has its own prescribed order, MR3, MR6, MR5, MR4, MR2, MR1, MR0, and calibration follows
  // only if every write succeeded.
  StepStatus s = ProgramDdr4Mr3(ctx, wcl);
  if (s == StepSuccess) s = ProgramDdr4Mr6(ctx, tccdl, ctx->Outputs.DramInitDone);
  if (s == StepSuccess) s = ProgramDdr4Mr5(ctx);
  if (s == StepSuccess) s = ProgramDdr4Mr4(ctx);
  if (s == StepSuccess) s = ProgramDdr4Mr2(ctx);
  if (s == StepSuccess) s = ProgramDdr4Mr1(ctx, 0);
  if (s == StepSuccess) s = ProgramDdr4Mr0(ctx);
  if (s == StepSuccess) s = RunZqCalibration(ctx, 0x3, ZqInitial);
  if (s != StepSuccess) return s;
  // A first run sets the DRAM reference voltage from the termination. A replay goes through the
  // write-reference margin parameter instead, called twice with arguments that differ only in the
  // byte mask: 0, then all nine lanes (511).
  if (ctx->Outputs.ReplayModeRegisters == 0) {
    SetDramVrefFromTermination(ctx);
    return StepSuccess;
  }
  s = SetMarginParamOffset(ctx, kMarginParamWriteVref, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2);
  if (s == StepSuccess) {
    s = SetMarginParamOffset(ctx, kMarginParamWriteVref, 0, 0, 1, 0, 0, kAllBytes, 0, 0, 0, 2);
  }
  return s;
}

}  // namespace

StepStatus WaitMcReady(MemoryInitContext* ctx) {
  return WaitMcRegField(ctx, kMcReadyStatus, kMcReadyBit, kMcReadyBit) ? StepSuccess : StepTimeout;
}

// Asks the platform for the wanted voltage only if the present one differs, and returns 1 if it
// did. The settle time is added to *delayUs in either case, so the caller must initialise that
// value. DimmVoltageSet keeps PulseDramResetPin from asking again.
UINT8 RequestDimmVoltage(MemoryInitContext* ctx, UINT32 wantedMv, UINT32* delayUs) {
  const UINT32 nominal = ctx->Outputs.MemoryType == Ddr3 ? kDdr3NominalMv : kDdr4NominalMv;
  UINT8 changed = 0;
  if (Callbacks(ctx).GetDramVoltage(ctx, nominal) != wantedMv) {
    Callbacks(ctx).SetDramVoltage(ctx, nominal, wantedMv);
    changed = 1;
  }
  *delayUs += ctx->Inputs.Config.VoltageSettleTimeUs;
  ctx->Outputs.DimmVoltageSet = 1;
  return changed;
}

// Holds the reset pin low while the supply voltage is changed, so the devices see the change and
// its settling time in reset. Only after the release and a further 500 microseconds are the
// outputs and ranks enabled.
void PulseDramResetPin(MemoryInitContext* ctx) {
  const UINT32 pciBase = ctx->Inputs.PciExpressBase;
  Callbacks(ctx).SetDramResetPin(pciBase, 1);
  WriteMcReg32(ctx, kMcDramResetControl, 0xF);
  Callbacks(ctx).SetDramResetPin(pciBase, 0);
  UINT32 delayUs = kFirstResetUs;
  const UINT32 profileMv = ctx->Outputs.ProfileVoltageMv[ctx->Inputs.Config.Profile & 3];
  if (profileMv != 0 && ctx->Outputs.DimmVoltageSet == 0) {
    RequestDimmVoltage(ctx, profileMv, &delayUs);
  }
  // Once the DRAM has been initialised, the 200 microseconds and any settle time added to them are
  // replaced by a 1 microsecond pulse.
  if (ctx->Outputs.DramInitDone != 0) delayUs = kRepeatResetUs;
  WaitUs(ctx, delayUs);
  Callbacks(ctx).SetDramResetPin(pciBase, 1);
  WaitTimerTicks(ctx, kResetToCommandTicks);
  AndThenOrMcReg32(ctx, kMcModeControl, ~0u, kModeControlDramOutputsOn);
  WaitTimerTicks(ctx, 1);
  SetRankEnables(ctx, true);
}

// LPDDR3 is reset by a command instead of a pin, so the ranks have to be enabled before the reset
// can reach them.
StepStatus ResetLpddrWithMr63(MemoryInitContext* ctx) {
  WriteMcReg32(ctx, kMcDramResetControl, 0xF);
  AndThenOrMcReg32(ctx, kMcModeControl, ~kModeControlBit3, kModeControlDramOutputsOn);
  WaitTimerTicks(ctx, 1);
  SetRankEnables(ctx, false);
  WaitTimerTicks(ctx, kLpddrResetWaitTicks);
  // The scheduler hold bit is used around the reset write on all boot paths except FastBoot.
  const UINT8 hold = ctx->Inputs.BootPath != FastBoot ? 1 : 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if ((RankPresent(ctx, ch) & (1u << r)) == 0) continue;
      if (ctx->Outputs.CaTrainingDone != 0) {
        const UINT16 values[2] = {kLpddrAfterCaTrainingCommand, 0};
        const StepStatus s =
            SendDramCommand(ctx, ch, static_cast<UINT8>(1u << r), kCmdZqCalibration, 0, values, 0);
        if (s != StepSuccess) return s;
        WaitTimerTicks(ctx, kTimerTicksPerUs);
      }
      const StepStatus s =
          WriteLpddrModeRegister(ctx, ch, r, kLpddrMrReset, kLpddrMrResetCommand, 1, hold);
      if (s != StepSuccess) return s;
    }
  }
  WaitTimerTicks(ctx, kLpddrResetEndTicks);
  return StepSuccess;
}

// Calibrates first, then writes MR2, MR1, MR3 and MR11 on each present rank. Rates above 2133 have
// no MR2 code here and end the step, by which time the calibration has already run.
StepStatus InitLpddrModeRegisters(MemoryInitContext* ctx) {
  StepStatus s = RunZqCalibration(ctx, 0x3, ZqInitial);
  if (s != StepSuccess) return s;
  const UINT32 rate = ctx->Outputs.DataRate;
  UINT8 mr2;
  if (rate <= 1333) {
    mr2 = 0x18;
  } else if (rate <= 1600) {
    mr2 = 0x1A;
  } else if (rate <= 1867) {
    mr2 = 0x1C;
  } else if (rate <= 2133) {
    mr2 = 0x1E;
  } else {
    return StepClockRatioUnusable;
  }
  // Bit 6 of MR2 selects write latency set B: at 1600 the value 0x1A becomes 0x5A.
  if (ctx->Outputs.WriteLatencySetB != 0) mr2 |= 0x40;
  const bool replay = ctx->Outputs.ReplayModeRegisters != 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    const UINT8 present = RankPresent(ctx, ch);
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if ((present & (1u << r)) == 0) continue;
      ModeRegisterImage* image = &ChannelOut(ctx, ch).Dimms[0].ModeRegisters[r & 1];
      // MR11 is non-zero only for rank 0, at the high rate and with rank 1 also present; all other
      // cases write 0.
      const UINT8 mr11 = (r == 0 && ctx->Outputs.HighRateFlag != 0 && (present & 0x2) != 0) ? 4 : 0;
      const struct {
        UINT8 mr;
        UINT8 value;
      } writes[4] = {{2, mr2}, {1, 0x43}, {3, 0x01}, {11, mr11}};
      for (const auto& w : writes) {
        UINT8 value = w.value;
        // A replay takes the value from the stored image, which keeps changes made since the first
        // run. Otherwise the image is updated before the write is sent, so it also covers a write
        // that then fails.
        if (replay) {
          value = static_cast<UINT8>(GetImageMr(image, w.mr));
        } else {
          SetImageMr(image, w.mr, value);
        }
        s = WriteLpddrModeRegister(ctx, ch, r, w.mr, value, 0, 0);
        if (s != StepSuccess) return s;
      }
    }
  }
  // Done on the first initialisation only. Bit 5 is set in both cases, while bit 4 is cleared at
  // the high rate and set otherwise.
  if (ctx->Outputs.DramInitDone == 0) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!DramChannelPresent(ctx, ch)) continue;
      const bool highRate = ctx->Outputs.HighRateFlag != 0;
      AndThenOrMcReg32(ctx, kMcControlRankEnable + kCommandBlockStride * ch,
                       highRate ? ~kControlRankEnableBit4 : ~0u,
                       kControlRankEnableBit5 | (highRate ? 0 : kControlRankEnableBit4));
    }
  }
  ctx->Outputs.DramInitDone = 1;
  ctx->Outputs.ReplayModeRegisters = 1;
  return StepSuccess;
}

StepStatus ResetDramAndWriteModeRegisters(MemoryInitContext* ctx) {
  StepStatus s = ResetDdrIo(ctx);
  if (s == StepSuccess) s = WaitMcReady(ctx);
  if (s != StepSuccess) {
    ctx->Outputs.ReplayModeRegisters = 1;
    return s;
  }
  // The window is open only while the devices are being reset and programmed; both branches below
  // write 0 to close it, on failure too.
  WriteMcReg32(ctx, kMcDramInitWindow, 0xF);
  if (ctx->Outputs.MemoryType == Lpddr3) {
    // Before command/address training the LPDDR3 branch ends after the reset. DramInitDone is then
    // left as it was, because only InitLpddrModeRegisters sets it for this type.
    s = ResetLpddrWithMr63(ctx);
    // The mode registers follow only a reset that took effect.
    if (s == StepSuccess && ctx->Outputs.CaTrainingDone != 0) s = InitLpddrModeRegisters(ctx);
    WriteMcReg32(ctx, kMcDramInitWindow, 0);
    return s;
  }
  PulseDramResetPin(ctx);
  s = ctx->Outputs.MemoryType == Ddr3 ? RunDdr3Sequence(ctx) : RunDdr4Sequence(ctx);
  WriteMcReg32(ctx, kMcDramInitWindow, 0);
  ctx->Outputs.DramInitDone = 1;
  // Also after a failed writer: the next attempt replays the images written so far.
  ctx->Outputs.ReplayModeRegisters = 1;
  return s;
}

// Writes the lane control value once per present rank, changing only the rank selector, then
// enables per-rank I/O control. The common value is read from lane 0. DDR3 needs nothing beyond
// that.
StepStatus SetPerRankIoControl(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    const UINT8 present = RankPresent(ctx, ch);
    const UINT32 control = ReadMcReg32(ctx, GetDataLaneRegAddr80(ch, 0)) | kCtlReadSideSelect;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if ((present & (1u << r)) == 0) continue;
      WriteMcReg32(ctx, GetDataLaneRegAddr80(ch, 0xFF),
                   kCtlSelectedRank.Put(control, r));
    }
    AndThenOrMcReg32(ctx, PerChannel(kMcRankIoControl, ch), ~0u, kRankIoControlEnable);
    const UINT32 type = ctx->Outputs.MemoryType;
    if (type == Ddr3) continue;
    // Each rank has one byte in the register: LPDDR3 with ranks 0 and 1 gives 0x0606, DDR4 with
    // ranks 0 and 2 gives 0x00020002.
    const UINT32 perRank = type == Lpddr3 ? 6 : 2;
    UINT32 value = 0;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if ((present & (1u << r)) != 0) value |= perRank << (8 * r);
    }
    WriteMcReg32(ctx, PerChannel(type == Lpddr3 ? kMcLpddrRankIo : kMcDdr4RankIo, ch), value);
  }
  return StepSuccess;
}

// Set B is chosen only if every present rank reports it and the policy allows it. After a
// successful pass WriteLatencySetChecked makes further calls return at once.
StepStatus SelectLpddrWriteLatencySet(MemoryInitContext* ctx) {
  if (ctx->Outputs.WriteLatencySetChecked != 0) return StepSuccess;
  const UINT8 savedReplay = ctx->Outputs.ReplayModeRegisters;
  // With replay off, a reset started below computes MR2 afresh; replaying the old image would lose
  // the set B bit.
  ctx->Outputs.ReplayModeRegisters = 0;
  bool offered = true;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!DramChannelPresent(ctx, ch)) continue;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if ((RankPresent(ctx, ch) & (1u << r)) == 0) continue;
      UINT8 out[4];
      // A read that times out leaves zeros in out, so that rank counts as not offering set B.
      ReadLpddrModeRegister(ctx, ch, r, 0, out);
      for (UINT8 b = 0; b < 4; ++b) offered = offered && (out[b] & 0x40) != 0;
    }
  }
  const bool setB = offered && (ctx->Inputs.Config.PolicyFlags & kPolicyLpddrWriteLatencySet) != 0;
  ctx->Outputs.WriteLatencySetB = setB ? 1 : 0;
  if (setB) {
    const UINT32 rate = ctx->Outputs.DataRate;
    const UINT16 cwl = rate <= 1333 ? 9 : rate <= 1600 ? 10 : rate <= 1867 ? 12 : 14;
    bool changed = false;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!DramChannelPresent(ctx, ch)) continue;
      TimingSet& t = ChannelOut(ctx, ch).Timings[ctx->Inputs.Config.Profile & 3];
      if (t.CWL != cwl) {
        t.CWL = cwl;
        changed = true;
      }
    }
    if (changed) {
      // The controller is given the new write latency before the devices are reset and told
      // theirs, so both sides agree when data next moves.
      ProgramChannelTimings(ctx);
      const StepStatus s = ResetDramAndWriteModeRegisters(ctx);
      if (s != StepSuccess) return s;
    }
  }
  ctx->Outputs.WriteLatencySetChecked = 1;
  // The reset above sets this flag to 1, so the value found on entry is put back.
  ctx->Outputs.ReplayModeRegisters = savedReplay;
  return StepSuccess;
}
