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
void ProcessorInit(const VOID*) { NoteStageNotBuilt("ProcessorInit"); }
EFI_STATUS ApplyProcessorMailboxSettings(ConfigBlockHeader*) {
  NoteStageNotBuilt("ApplyProcessorMailboxSettings");
  return EFI_UNSUPPORTED;
}
EFI_STATUS RootPortInitAll(ConfigBlockHeader*, ConfigBlockHeader*) {
  NoteStageNotBuilt("RootPortInitAll");
  return EFI_UNSUPPORTED;
}
EFI_STATUS SecureLaunchRunMemoryHook() {
  NoteStageNotBuilt("SecureLaunchRunMemoryHook");
  return EFI_UNSUPPORTED;
}
UINT32 SecureLaunchGetCapabilities() {
  NoteStageNotBuilt("SecureLaunchGetCapabilities");
  return 0;
}
// Reached only with saved data whose CRC matched, which no step of this module writes
// yet (the context save is not built): data handed back by the platform as it stands.
UINT32 IsSavedDataStale(MemoryInitContext*, const ConfigBlockHeader*, UINT32) {
  NoteStageNotBuilt("IsSavedDataStale");
  return 0;
}
void GetVersionStamp(MemoryInitContext*, UINT8*) { NoteStageNotBuilt("GetVersionStamp"); }
void EFIAPI ApplyThermalPolicy(MemoryInitContext*) {
  NoteStageNotBuilt("ApplyThermalPolicy");
}
UINT16 GetTrainingTargetValue(MemoryInitContext*, UINT8, UINT8) {
  NoteStageNotBuilt("GetTrainingTargetValue");
  return 0;
}
UINT32 CenterReadTimingWithMpr(MemoryInitContext*) {
  NoteStageNotBuilt("CenterReadTimingWithMpr");
  return StepNotBuilt;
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
