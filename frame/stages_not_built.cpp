#include "frame/stages_not_built.h"

#include "memory/core/steps_not_built.h"

#include "platform/platform.h"

EFI_STATUS IoHubInit(const VOID*) {
  NoteStageNotBuilt("IoHubInit");
  return EFI_UNSUPPORTED;
}
void IoHubSetDefaultSleepType() {
  NoteStageNotBuilt("IoHubSetDefaultSleepType");
}
EFI_STATUS RootPortInitAll(ConfigBlockHeader*, ConfigBlockHeader*) {
  NoteStageNotBuilt("RootPortInitAll");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SecureLaunchRunPreMemoryCheck(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*,
                                                VOID*) {
  NoteStageNotBuilt("SecureLaunchRunPreMemoryCheck");
  return EFI_SUCCESS;
}
EFI_STATUS SecureLaunchRunMemoryHook() {
  NoteStageNotBuilt("SecureLaunchRunMemoryHook");
  return EFI_UNSUPPORTED;
}
UINT32 SecureLaunchGetCapabilities() {
  NoteStageNotBuilt("SecureLaunchGetCapabilities");
  return 0;
}
UINT16 GetTrainingTargetValue(MemoryInitContext*, UINT8, UINT8) {
  NoteStageNotBuilt("GetTrainingTargetValue");
  return 0;
}
UINT32 SetSlewRateComp(MemoryInitContext*, UINT8, UINT8) {
  NoteStageNotBuilt("SetSlewRateComp");
  return 0;
}
UINT32 SetCompTargetFromOhms(MemoryInitContext*, UINT8, UINT16) {
  NoteStageNotBuilt("SetCompTargetFromOhms");
  return 0;
}
UINT16 GetHostImpedanceOhms(MemoryInitContext*, UINT8, UINT8, UINT8, UINT8, UINT8, INT16, UINT8,
                            INT8, UINT8) {
  NoteStageNotBuilt("GetHostImpedanceOhms");
  return 0;
}
UINT16 GetDramTerminationOhms(MemoryInitContext*, UINT8, UINT8, UINT8, UINT8, UINT8) {
  NoteStageNotBuilt("GetDramTerminationOhms");
  return 0;
}
StepStatus SweepCommandMargin(MemoryInitContext*, UINT8, UINT8, UINT8, UINT8, const INT8*,
                              const INT8*, UINT8, const INT8*, UINT8, UINT8) {
  NoteStageNotBuilt("SweepCommandMargin");
  return StepNotBuilt;
}
StepStatus MeasureLpddrCommandMargin(MemoryInitContext*, UINT8, UINT8) {
  NoteStageNotBuilt("MeasureLpddrCommandMargin");
  return StepNotBuilt;
}
void EstimateSystemPower(MemoryInitContext*, VOID*) { NoteStageNotBuilt("EstimateSystemPower"); }
