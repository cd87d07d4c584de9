#include "frame/stages_not_built.h"

#include "platform/platform.h"

UINT16 WatchdogGetRegisterPort() {
  NoteStageNotBuilt("WatchdogGetRegisterPort");
  return 0;
}
EFI_STATUS WatchdogStart(UINT32) {
  NoteStageNotBuilt("WatchdogStart");
  return EFI_UNSUPPORTED;
}
void WatchdogAllowKnownReset() {
  NoteStageNotBuilt("WatchdogAllowKnownReset");
}
EFI_STATUS InstallWatchdogPpiDescriptor() {
  NoteStageNotBuilt("WatchdogPpi");
  return EFI_UNSUPPORTED;
}
EFI_STATUS InstallResetPpis() {
  NoteStageNotBuilt("InstallResetPpis");
  return EFI_UNSUPPORTED;
}
EFI_STATUS SpiFlashInitPpi(VOID*) {
  NoteStageNotBuilt("SpiFlashInitPpi");
  return EFI_UNSUPPORTED;
}
EFI_STATUS IoHubEarlyInit() {
  NoteStageNotBuilt("IoHubEarlyInit");
  return EFI_UNSUPPORTED;
}
EFI_STATUS GetAcpiIoBase(UINT16*) {
  NoteStageNotBuilt("GetAcpiIoBase");
  return EFI_UNSUPPORTED;
}
EFI_STATUS IoHubInit(const VOID*) {
  NoteStageNotBuilt("IoHubInit");
  return EFI_UNSUPPORTED;
}
void IoHubSetDefaultSleepType() {
  NoteStageNotBuilt("IoHubSetDefaultSleepType");
}
EFI_STATUS MgmtConfigureFunctions() {
  NoteStageNotBuilt("MgmtConfigureFunctions");
  return EFI_UNSUPPORTED;
}
EFI_STATUS MgmtInstallMessagePpi() {
  NoteStageNotBuilt("MgmtInstallMessagePpi");
  return EFI_UNSUPPORTED;
}
void ProcessorInit(const VOID*) {
  NoteStageNotBuilt("ProcessorInit");
}
EFI_STATUS HostBridgeEarlyInit() {
  NoteStageNotBuilt("HostBridgeEarlyInit");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StartMemoryInit(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  NoteStageNotBuilt("StartMemoryInit");
  return EFI_UNSUPPORTED;
}
UINT32 GetCpuSignature() {
  NoteStageNotBuilt("GetCpuSignature");
  return 0;
}
UINT32 GetCpuStepping() {
  NoteStageNotBuilt("GetCpuStepping");
  return 0;
}
void EFIAPI ProgramReservedRangeMsrs(UINT32, UINT32) {
  NoteStageNotBuilt("ProgramReservedRangeMsrs");
}
EFI_STATUS SecureLaunchRunMemoryHook() {
  NoteStageNotBuilt("SecureLaunchRunMemoryHook");
  return EFI_UNSUPPORTED;
}
UINT32 ResetDdrIo(MemoryInitContext*) {
  NoteStageNotBuilt("ResetDdrIo");
  return 0;
}
UINT32 EFIAPI SetMarginParamOffset(MemoryInitContext*, UINT8, INT32, UINT8, UINT8, UINT8, UINT8,
                                   UINT16, UINT32, UINT8, UINT8, UINT32) {
  NoteStageNotBuilt("SetMarginParamOffset");
  return 0;
}
void EFIAPI SetCommandGroupTiming(MemoryInitContext*, UINT8, UINT8, UINT8, UINT8, INT32, UINT8) {
  NoteStageNotBuilt("SetCommandGroupTiming");
}
void EFIAPI ApplyThermalPolicy(MemoryInitContext*) {
  NoteStageNotBuilt("ApplyThermalPolicy");
}
void ProgramChannelTimings(MemoryInitContext*) {
  NoteStageNotBuilt("ProgramChannelTimings");
}
void ProgramSelfRefreshMr2(MemoryInitContext*, UINT8, UINT8, UINT16) {
  NoteStageNotBuilt("ProgramSelfRefreshMr2");
}
UINT32 GetDataLaneRegAddr80(UINT8, UINT8) {
  NoteStageNotBuilt("GetDataLaneRegAddr80");
  return 0;
}
void WriteRxRankRegister(MemoryInitContext*, UINT8, UINT8, UINT8, UINT8, UINT16) {
  NoteStageNotBuilt("WriteRxRankRegister");
}
void SelectTrainingRank(MemoryInitContext*, UINT8, UINT8, UINT8, UINT32, UINT8, UINT8, UINT8) {
  NoteStageNotBuilt("SelectTrainingRank");
}
UINT32 AverageDeviceVrefDq(MemoryInitContext*, UINT8) {
  NoteStageNotBuilt("AverageDeviceVrefDq");
  return 0;
}
UINT16 GetDramTerminationOhms(MemoryInitContext*, UINT8, UINT8, UINT8, UINT8, UINT8) {
  NoteStageNotBuilt("GetDramTerminationOhms");
  return 0;
}
EFI_STATUS EFIAPI SystemAddressToDimmAddress(UINT32, UINT32, DimmAddress*) {
  NoteStageNotBuilt("SystemAddressToDimmAddress");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DimmAddressToSystemAddress(const DimmAddress*, UINT64*) {
  NoteStageNotBuilt("DimmAddressToSystemAddress");
  return EFI_UNSUPPORTED;
}
