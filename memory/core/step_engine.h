// The step engine: memory initialization as a fixed table of steps. Each row names
// its step function, its progress code, the boot paths and passes it runs in, the
// policy switch that can skip it and how often it may run. The engine walks the
// table once per pass, stops at the first step that fails, and runs a pass once
// more from cleared outputs when the final margin check asks for it.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

typedef StepStatus (*StepFunction)(MemoryInitContext* ctx);

struct StepRecord {
  StepFunction Function;  // null: no step
  UINT16 ProgressCode;
  UINT32 SwitchIndex;  // below kStepSwitchNone: a policy switch of IsStepSkipped
  UINT8 RunMask;       // StepRunMask bits
  UINT8 AttemptLimit;  // runs only while StepRetryCounter is below it
};

// StepRunMask
constexpr UINT8 RunOnFullBoot = 0x01;
constexpr UINT8 RunOnFastBoot = 0x02;
constexpr UINT8 RunOnWarmBoot = 0x04;
constexpr UINT8 RunOnS3Resume = 0x08;
constexpr UINT8 RunInFirstPass = 0x10;
constexpr UINT8 RunInSecondPass = 0x20;

constexpr UINT32 kStepSwitchNone = 77;
constexpr UINT32 kStepTableRows = 67;

// The training targets each pass starts from: a margin parameter and three target
// values. A pass works on its own copy, which the final margin check may raise.
#pragma pack(push, 1)
struct TrainingTargetRow {
  UINT8 MarginParam;
  UINT16 Values[3];
};
#pragma pack(pop)
static_assert(sizeof(TrainingTargetRow) == 7);
constexpr UINT32 kTrainingTargetRows = 11;
typedef TrainingTargetRow TrainingTargetTable[kTrainingTargetRows];
static_assert(sizeof(TrainingTargetTable) == 77);
extern const TrainingTargetTable kTrainingTargetTable;

extern const StepRecord kStepTable[kStepTableRows];

// Runs the production table; returns the first non-zero status of a step, the status
// of the last step that ran, or 1 when no step ran. A row whose step function is not
// built yet does not count as run: it is recorded as not built and the rows after it
// run; the number of such rows goes to the development trace at the end of the run.
StepStatus RunStepTable(MemoryInitContext* ctx);
// The same engine over any table (the production table, or one a test supplies).
StepStatus RunStepRecords(MemoryInitContext* ctx, const StepRecord* table, UINT32 rows);

// Non-zero when the step of a switch is to be skipped: the module's own rule for the
// switch, or the platform's veto (always asked, so that it sees every switch).
UINT32 IsStepSkipped(MemoryInitContext* ctx, UINT32 switchIndex);
// The module's own rule alone: non-zero to skip.
UINT32 OwnRuleSkipsStep(MemoryInitContext* ctx, UINT32 switchIndex);
