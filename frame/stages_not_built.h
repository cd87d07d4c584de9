// The later stages of the start-up road that the module does not contain yet. Each
// stands in for exactly one function of another subsystem, names itself on the
// development trace when called, and does nothing else. An entry leaves this list
// when its subsystem lands.
#pragma once

#include "config_block.h"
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
EFI_STATUS ApplyProcessorMailboxSettings(ConfigBlockHeader* processorMailbox);
// Processor-to-chipset link
EFI_STATUS ChipsetLinkInit(ConfigBlockHeader* processorPcie);
EFI_STATUS ChipsetLinkSetupVirtualChannels(ConfigBlockHeader* processorPcie);
// Processor root ports
EFI_STATUS RootPortInitAll(ConfigBlockHeader* hostBridgeMisc, ConfigBlockHeader* processorPcie);
// PCI walk and display detection
void PciSizeHubRootPortDevices(UINT32* mmioTotal, INT32* displayState, UINT32 romAddress,
                               UINT32 romLimit, UINT8 checkRom, UINT8* legacyOnly);
void DisplayDetectBehindRootPorts(INT32* displayState, UINT8 primarySelection, UINT32* mmioTotal,
                                  UINT32 romAddress, UINT32 romLimit, UINT8 checkRom,
                                  UINT8* legacyOnly);
EFI_STATUS InternalGraphicsInit(ConfigBlockHeader* graphics, INT32* displayState, UINT32* mmioSize);
// Memory initialization
EFI_STATUS EFIAPI StartMemoryInit(const EFI_PEI_SERVICES** peiServices,
                                  EFI_PEI_NOTIFY_DESCRIPTOR* notifyDescriptor, VOID* ppi);
// Secure launch
EFI_STATUS SecureLaunchRunMemoryHook();
// Memory initialization: services of later memory stages
struct MemoryInitContext;
struct DimmAddress;
UINT32 WaitMcReady(MemoryInitContext* ctx);  // StepStatus
UINT32 ResetDdrIo(MemoryInitContext* ctx);   // StepStatus
UINT32 EFIAPI SetMarginParamOffset(MemoryInitContext* ctx, UINT8 param, INT32 offset,
                                   UINT8 coupleSel, UINT8 broadcast, UINT8 channel, UINT8 rank,
                                   UINT16 byte, UINT32 reserved, UINT8 updateShadow, UINT8 noWait,
                                   UINT32 rankSelMode);  // StepStatus
void EFIAPI SetCommandGroupTiming(MemoryInitContext* ctx, UINT8 channel, UINT8 group,
                                  UINT8 rankMask, UINT8 subMask, INT32 value, UINT8 save);
void EFIAPI SetVrefOffset(MemoryInitContext* ctx, UINT8 sel, UINT8 updateShadow, INT32 offset,
                          UINT8 rankMask, UINT16 byteMask, UINT8 perDevice, UINT8 noWait);
void EFIAPI ApplyThermalPolicy(MemoryInitContext* ctx);
// Controller configuration: services of other memory stages
UINT32 IsStepSkipped(MemoryInitContext* ctx, UINT32 switchIndex);
void ProgramChannelTimings(MemoryInitContext* ctx);
void ProgramRefreshTimings(MemoryInitContext* ctx);
void SetHostReadVrefFromTermination(MemoryInitContext* ctx, UINT8 fromOdtTable, UINT32 reserved);
void WritePerBitRegisterBroadcast(MemoryInitContext* ctx, UINT8 rank, UINT32 value);
void WriteTxRankRegisterAndUpdate(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte,
                                  UINT8 field, UINT32 value);
void LoadTestPatterns(MemoryInitContext* ctx);
UINT32 SetSlewRateComp(MemoryInitContext* ctx, UINT8 compType, UINT8 cellDelayPs);
UINT32 SetCompTargetFromOhms(MemoryInitContext* ctx, UINT8 compType, UINT16 ohms);
UINT16 GetHostImpedanceOhms(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte,
                            UINT8 kind, UINT8 useValue, INT16 value, UINT8 useGivenComp,
                            INT8 compTarget, UINT8 compCode);
UINT16 GetDramTerminationOhms(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 setting,
                              UINT8 useIndex, UINT8 index);
// Address translation
EFI_STATUS EFIAPI SystemAddressToDimmAddress(UINT32 addressLow, UINT32 addressHigh,
                                             DimmAddress* out);
EFI_STATUS EFIAPI DimmAddressToSystemAddress(const DimmAddress* in, UINT64* systemAddress);
