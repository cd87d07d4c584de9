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
UINT32 WaitMcReady(MemoryInitContext* ctx);  // StepStatus
void EFIAPI SetCommandGroupTiming(MemoryInitContext* ctx, UINT8 channel, UINT8 group,
                                  UINT8 rankMask, UINT8 subMask, INT32 value, UINT8 save);
void EFIAPI SetVrefOffset(MemoryInitContext* ctx, UINT8 sel, UINT8 updateShadow, INT32 offset,
                          UINT8 rankMask, UINT16 byteMask, UINT8 perDevice, UINT8 noWait);
void EFIAPI ApplyThermalPolicy(MemoryInitContext* ctx);
INT8 DecodeVrefDqValue(UINT8 vrefDqBits);
UINT8 EncodeVrefDqValue(MemoryInitContext* ctx, INT8 offset, UINT8 channel);
UINT32 RunZqCalibration(MemoryInitContext* ctx, UINT8 channelMask, UINT8 kind);  // StepStatus
// Address translation
EFI_STATUS EFIAPI SystemAddressToDimmAddress(UINT32 addressLow, UINT32 addressHigh,
                                             DimmAddress* out);
EFI_STATUS EFIAPI DimmAddressToSystemAddress(const DimmAddress* in, UINT64* systemAddress);
