/*
 * Runs memory initialization as a walk over a table of step records, once per pass. RunStepRecords
 * picks the passes from the pass mode and hands each walk to RunRows, which asks RowSelection
 * whether a row applies and calls its function if so. The steps share their results through the
 * context's outputs and the register shadow, which are cleared between two passes and before a
 * repeated one. One EngineRun carries the last status and the stop flag through all walks, so a
 * failure in the first pass also keeps the second from running any step.
 */
#include "memory/core/timing_registers.h"
#include "memory/core/step_engine.h"

#include "frame/stages_not_built.h"
#include "memory/core/policy_copy.h"
#include "memory/core/saved_data.h"
#include "memory_run_trace.h"
#include "platform/platform.h"

const TrainingTargetTable kTrainingTargetTable = {
    {1, {240, 320, 90}},   {2, {240, 320, 90}},   {4, {400, 520, 160}}, {5, {400, 520, 170}},
    {16, {240, 480, 0}},   {17, {240, 480, 0}},   {32, {192, 384, 0}},  {33, {192, 384, 0}},
    {13, {1300, 1300, 0}}, {12, {1300, 1300, 0}}, {11, {330, 380, 0}},
};

namespace {

constexpr UINT32 kSwitchFinalizeVeto = 71;         // no rule of its own
constexpr UINT32 kSwitchTurnaroundOverrides = 72;  // applies the overrides, never skips
constexpr UINT32 kLpddr3HighRate = 2133;

bool IsType(const MemoryInitContext* ctx, MemoryType type) {
  return ctx->Outputs.MemoryType == type;
}
bool ClassA(const MemoryInitContext* ctx) {
  return ctx->Inputs.ProcessorClassA != 0;
}
bool ClassB(const MemoryInitContext* ctx) {
  return ctx->Inputs.ProcessorClassB != 0;
}
// LPDDR3 on a class-A processor at 2133 MT/s or more.
bool Lpddr3High(const MemoryInitContext* ctx) {
  return IsType(ctx, Lpddr3) && ClassA(ctx) && ctx->Outputs.DataRate >= kLpddr3HighRate;
}
bool TwoPassesFirstPass(const MemoryInitContext* ctx) {
  return ctx->Inputs.Config.PassMode == TwoPasses && ctx->RegisterShadowPtr->PassIndex == 0;
}

// The module's own run condition of each switch; switches without one always run.
bool OwnRuleRuns(MemoryInitContext* ctx, UINT32 sw) {
  // The enable bits are numbered apart from the switches: switch 14 reads bit 1 here, while switch
  // 24 reads bit 2.
  auto E = [ctx](unsigned bit) { return StepEnabled(ctx, bit); };
  auto G = [ctx](unsigned bit) { return ExtraStepEnabled(ctx, bit); };
  const bool ddr4 = IsType(ctx, Ddr4), ddr3 = IsType(ctx, Ddr3), lp3 = IsType(ctx, Lpddr3);
  switch (sw) {
    case 14:
      return E(1);
    case 24:
      return E(2) && ddr4;
    case 12:
      // LPDDR3 runs this step whatever the enable bit says, DDR3 needs bit 0, and DDR4 does not
      // run it.
      return lp3 || (ddr3 && E(0));
    case 13:
      return lp3;
    case 16:
      return E(4);
    case 15:
      return E(3);
    case 18:
      return lp3 && (PolicyCopy32(ctx, kPolicyPolicyFlags) & kPolicyLpddrWriteLatencySet);
    case 17:
      return E(5);
    case 21:
      return E(6) && (ddr4 || Lpddr3High(ctx));
    case 22:
      return G(3) && Lpddr3High(ctx);
    case 19:
      return E(8);
    case 20:
      return E(9) && ddr4;
    case 23:
      return E(7) && ddr4;
    case 25:
      return E(10);
    case 39:
      return E(22) && lp3;
    case 61:
      return !lp3;
    case 45:
      return E(23);
    case 41:
      // Switch 39 reads the same bit but adds an LPDDR3 condition, so with bit 22 set LPDDR3
      // passes both rules and other types pass this one alone.
      return E(22);
    case 42:
      return G(1) && (ddr4 || Lpddr3High(ctx));
    case 40:
      return G(0) && ddr4 && ClassB(ctx);
    case 46:
      return G(2);
    case 27:
      return E(12) && !ddr3;
    case 28:
      return E(11);
    case 29:
      return E(13);
    case 30:
      return E(31) && ddr4;
    case 32:
      return E(15);
    case 31:
      return E(14);
    case 33:
      return E(16);
    case 34:
      return E(17);
    case 62:
      return ddr4;
    case 47:
      return E(24);
    case 48:
      return E(25) && !lp3;
    case 43:
      return E(20);
    case 44:
      return E(21);
    case 37:
      return E(18);
    case 38:
      return E(19);
    case 50:
      return E(29) && lp3;
    case 74:
      return E(30) && !ClassB(ctx);
    case 52:
      return E(26);
    case 49:
      return G(4) && ddr4;
    case 59:
      return E(28);
    case 60:
      return !TwoPassesFirstPass(ctx);
    case 65:
      return ctx->Inputs.Config.PassMode == TwoPasses;
    case kSwitchTurnaroundOverrides:
      // Asking about this switch has a side effect: every query, including one through
      // IsStepSkipped, applies the overrides again.
      ApplyTurnaroundOverrides(ctx);
      return true;
    case kSwitchFinalizeVeto:
    default:
      return true;
  }
}

UINT8 BootPathBit(UINT32 path) {
  switch (path) {
    case FullBoot:
      return RunOnFullBoot;
    case WarmBoot:
      return RunOnWarmBoot;
    case S3Resume:
      return RunOnS3Resume;
    case FastBoot:
      return RunOnFastBoot;
    default:
      return 0;  // no row runs on an unknown path
  }
}

// SinglePass runs with pass index 1 yet ignores the pass bits; the other modes need the bit of the
// current pass, so mask 0x21 is refused in pass 0 and accepted in pass 1.
bool RowInPass(const MemoryInitContext* ctx, UINT8 mask) {
  const UINT32 pass = ctx->RegisterShadowPtr->PassIndex;
  return (pass == 0 && (mask & RunInFirstPass)) || (pass == 1 && (mask & RunInSecondPass)) ||
         ctx->Inputs.Config.PassMode == SinglePass;
}

bool PlatformVetoes(MemoryInitContext* ctx, UINT32 sw) {
  return Callbacks(ctx).ShouldSkipStep(ctx, sw, 0) != 0;
}

// Why a row does not run, or StepRowRan when it does.
StepRowOutcome RowSelection(MemoryInitContext* ctx, const StepRecord& row) {
  if (row.Function == nullptr) return StepRowNoFunction;
  // The counter is 0 on a pass's first run and 1 on its repeat, so a limit of 1 drops the row from
  // the repeat.
  if (ctx->Inputs.StepRetryCounter >= row.AttemptLimit) return StepRowSkippedAttempts;
  if ((row.RunMask & BootPathBit(ctx->Inputs.BootPath)) == 0) return StepRowSkippedPath;
  if (!RowInPass(ctx, row.RunMask)) return StepRowSkippedPass;
  if (row.SwitchIndex < kStepSwitchNone) {
    // The platform is asked even when the module's rule already skips, so that its
    // veto callback sees the same questions on every configuration.
    const bool own = !OwnRuleRuns(ctx, row.SwitchIndex);
    const bool veto = PlatformVetoes(ctx, row.SwitchIndex);
    // When both object, the module's own rule is the outcome recorded.
    if (own) return StepRowSkippedSwitch;
    if (veto) return StepRowSkippedVeto;
  }
  return StepRowRan;
}

// Clears the outputs and the register shadow for a fresh pass, keeping their sizes
// and the pass index.
void ClearPassResults(MemoryInitContext* ctx, UINT32 passIndex) {
  RegisterShadow* shadow = ctx->RegisterShadowPtr;
  PlatformCallbackTable& cb = Callbacks(ctx);
  // Zeroing the shadow also wipes this pointer, so it is held here and put back afterwards with
  // the size and pass index.
  const EFI_PEI_SERVICES** services = shadow->PeiServices;
  cb.SetMem(&ctx->Outputs, kMemoryOutputsSize, 0);
  cb.SetMem(shadow, kRegisterShadowSize, 0);
  ctx->Outputs.Size = kMemoryOutputsSize;
  shadow->Size = kRegisterShadowSize;
  shadow->PassIndex = passIndex;
  shadow->PeiServices = services;
}

struct EngineRun {
  StepStatus status = StepFailed;  // 1 until a step runs
  bool anyStepRan = false;
  bool proceed = true;
};

void RunRows(MemoryInitContext* ctx, const StepRecord* table, UINT32 rows, UINT32 runOfPass,
             EngineRun& run) {
  for (UINT32 i = 0; i < rows && run.proceed; ++i) {
    const StepRecord& row = table[i];
    const UINT32 pass = ctx->RegisterShadowPtr->PassIndex;
    const StepRowOutcome selection = RowSelection(ctx, row);
    if (selection != StepRowRan) {
      // The pass sits in the low byte and the repeat number above it: the repeat of pass 1 is
      // noted as 0x101.
      NoteMemoryRunEvent(MemoryRunEventRow, i, selection, 0, pass | (runOfPass << 8));
      continue;
    }
    Callbacks(ctx).ReportCheckpoint(ctx, row.ProgressCode);
    const StepStatus result = row.Function(ctx);
    NoteMemoryRunEvent(MemoryRunEventRow, i, StepRowRan, result, pass | (runOfPass << 8));
    run.anyStepRan = true;
    run.status = result;
    // StepRedoPass stops the walk too; RunStepRecords tells it from a failure by the status.
    if (result != StepSuccess) run.proceed = false;
  }
}

}  // namespace

UINT32 OwnRuleSkipsStep(MemoryInitContext* ctx, UINT32 switchIndex) {
  return OwnRuleRuns(ctx, switchIndex) ? 0 : 1;
}

UINT32 IsStepSkipped(MemoryInitContext* ctx, UINT32 switchIndex) {
  const UINT32 own = OwnRuleSkipsStep(ctx, switchIndex);
  const bool veto = PlatformVetoes(ctx, switchIndex);
  return (own != 0 || veto) ? 1 : 0;
}

StepStatus RunStepRecords(MemoryInitContext* ctx, const StepRecord* table, UINT32 rows) {
  RegisterShadow* shadow = ctx->RegisterShadowPtr;
  PlatformCallbackTable& cb = Callbacks(ctx);
  GetVersionStamp(ctx, ctx->Outputs.VersionStamp);
  const UINT8 passMode = ctx->Inputs.Config.PassMode;
  // These two modes start at index 1 and so make one trip through the loop; the others start at 0.
  UINT32 passIndex = (passMode == SinglePass || passMode == SecondPassOnly) ? 1 : 0;
  EngineRun run;
  TrainingTargetTable passTargets;  // this pass's copy, raised by the final margin check

  for (; passIndex <= 1; ++passIndex) {
    shadow->PassIndex = passIndex;
    ctx->Inputs.StepRetryCounter = 0;
    // Copied outside the repeat loop, so targets raised during the first run are still in force
    // when the pass is repeated.
    cb.CopyMem(passTargets, kTrainingTargetTable, sizeof(TrainingTargetTable));
    UINT32 redoCount = 0;
    for (;;) {
      GetVersionStamp(ctx, ctx->Outputs.VersionStamp);
      // ClearPassResults zeroes the shadow, and this pointer with it, so it must be set again
      // before each walk.
      shadow->TargetTable = passTargets;
      RunRows(ctx, table, rows, redoCount, run);
      if (run.status != StepRedoPass) break;
      // The final margins fell short: run the pass again from cleared outputs, with
      // the raised targets; the check itself has used its one attempt.
      ClearPassResults(ctx, passIndex);
      ctx->Outputs.PassRedone = 1;
      ctx->Inputs.StepRetryCounter = static_cast<UINT8>(ctx->Inputs.StepRetryCounter + 1);
      ++redoCount;
      run.proceed = true;
      // A second StepRedoPass ends the pass with that status still in place, which bounds a pass
      // at two runs.
      if (redoCount > 1) break;
    }
    if (passMode == FirstPassOnly) break;
    // The second pass starts from empty outputs and a cleared shadow, with the pass index already
    // at 1.
    if (passMode == TwoPasses && passIndex == 0) ClearPassResults(ctx, 1);
  }
  shadow->TargetTable = nullptr;  // the pass copy lives only as long as this run

  return run.status;
}

StepStatus RunStepTable(MemoryInitContext* ctx) {
  return RunStepRecords(ctx, kStepTable, kStepTableRows);
}
