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
void ProgramReadFifoTiming(MemoryInitContext*) { NoteStageNotBuilt("ProgramReadFifoTiming"); }
void ProgramReadLatencyField(MemoryInitContext*) { NoteStageNotBuilt("ProgramReadLatencyField"); }
