// The later stages of the start-up road that the module does not contain yet. Each
// stands in for exactly one function of another subsystem, names itself on the
// development trace when called, and does nothing else. An entry leaves this list
// when its subsystem lands.
#pragma once

#include "pi/pei_services.h"

// Watchdog PPI
UINT16 WatchdogGetRegisterPort();  // 0: no register reachable
EFI_STATUS WatchdogStart(UINT32 timeOut);
void WatchdogAllowKnownReset();
EFI_STATUS InstallWatchdogPpiDescriptor();
// Reset PPIs
EFI_STATUS InstallResetPpis();
// SPI flash PPI
EFI_STATUS SpiFlashInitPpi(VOID* instance);
// Hub early and policy-phase initialization
EFI_STATUS IoHubEarlyInit();
EFI_STATUS GetAcpiIoBase(UINT16* base);
EFI_STATUS IoHubInit(const VOID* policy);
void IoHubSetDefaultSleepType();
// Management controller
EFI_STATUS MgmtConfigureFunctions();
EFI_STATUS MgmtInstallMessagePpi();
// Processor stage
void ProcessorInit(const VOID* policy);
// Host bridge
EFI_STATUS HostBridgeEarlyInit();
// Memory initialization
EFI_STATUS EFIAPI StartMemoryInit(const EFI_PEI_SERVICES** peiServices,
                                  EFI_PEI_NOTIFY_DESCRIPTOR* notifyDescriptor, VOID* ppi);
// Processor identification and reserved-range registers
UINT32 GetCpuSignature();
UINT32 GetCpuStepping();
void EFIAPI ProgramReservedRangeMsrs(UINT32 baseBytes, UINT32 sizeBytes);
// Secure launch
EFI_STATUS SecureLaunchRunMemoryHook();
// Memory initialization: services of later memory stages
struct MemoryInitContext;
struct DimmAddress;
UINT32 ResetDdrIo(MemoryInitContext* ctx);  // StepStatus
UINT32 EFIAPI SetMarginParamOffset(MemoryInitContext* ctx, UINT8 param, INT32 offset,
                                   UINT8 coupleSel, UINT8 broadcast, UINT8 channel, UINT8 rank,
                                   UINT16 byte, UINT32 reserved, UINT8 updateShadow, UINT8 noWait,
                                   UINT32 rankSelMode);  // StepStatus
void EFIAPI SetCommandGroupTiming(MemoryInitContext* ctx, UINT8 channel, UINT8 group,
                                  UINT8 rankMask, UINT8 subMask, INT32 value, UINT8 save);
void EFIAPI ApplyThermalPolicy(MemoryInitContext* ctx);
// Timing registers and the controller's MR2 copy
void ProgramChannelTimings(MemoryInitContext* ctx);
void ProgramSelfRefreshMr2(MemoryInitContext* ctx, UINT8 channel, UINT8 dimm, UINT16 mr2);
// Training register model, margin bookkeeping and impedance model
UINT32 GetDataLaneRegAddr80(UINT8 channel, UINT8 byte);
void WriteRxRankRegister(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte, UINT8 field,
                         UINT16 value);
void SelectTrainingRank(MemoryInitContext* ctx, UINT8 channel, UINT8 allBytes, UINT8 rank,
                        UINT32 rankSelMode, UINT8 byte, UINT8 readSide, UINT8 writeSide);
UINT32 AverageDeviceVrefDq(MemoryInitContext* ctx, UINT8 rankMask);  // StepStatus
UINT16 GetDramTerminationOhms(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 setting,
                              UINT8 useIndex, UINT8 index);
// Address translation
EFI_STATUS EFIAPI SystemAddressToDimmAddress(UINT32 addressLow, UINT32 addressHigh,
                                             DimmAddress* out);
EFI_STATUS EFIAPI DimmAddressToSystemAddress(const DimmAddress* in, UINT64* systemAddress);
