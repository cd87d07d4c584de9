/*
 * Expands one name list twice, into step functions that note their own name and return
 * StepNotBuilt and into the pointer table that IsStepPlaceholder searches, so the two cannot drift
 * apart. Three command-bus functions note their name in the same way but return success.
 */
#include "memory/core/steps_not_built.h"

#include "platform/platform.h"

#define DEFINE_STEP_NOT_BUILT(Name)     \
  StepStatus Name(MemoryInitContext*) { \
    NoteStageNotBuilt(#Name);           \
    return StepNotBuilt;                \
  }
MEMORY_STEPS_NOT_BUILT(DEFINE_STEP_NOT_BUILT)
#undef DEFINE_STEP_NOT_BUILT

bool IsStepPlaceholder(StepStatus (*step)(MemoryInitContext*)) {
#define STEP_POINTER(Name) &Name,
  static StepStatus (*const kPlaceholders[])(MemoryInitContext*) = {
      MEMORY_STEPS_NOT_BUILT(STEP_POINTER)};
#undef STEP_POINTER
  // Compares function addresses, so a null pointer matches no entry and gives false.
  for (auto* placeholder : kPlaceholders) {
    if (placeholder == step) return true;
  }
  return false;
}

StepStatus TrainCommandGroups(MemoryInitContext*, UINT8, UINT8, UINT8, UINT8) {
  NoteStageNotBuilt("TrainCommandGroups");
  return StepSuccess;
}
StepStatus SweepCommandMargin(MemoryInitContext*, UINT8, UINT8, UINT8, UINT8, const INT8*,
                              const INT8*, UINT8, const INT8*, UINT8, UINT8) {
  NoteStageNotBuilt("SweepCommandMargin");
  return StepSuccess;
}
StepStatus MeasureLpddrCommandMargin(MemoryInitContext*, UINT8, UINT8) {
  NoteStageNotBuilt("MeasureLpddrCommandMargin");
  return StepSuccess;
}
