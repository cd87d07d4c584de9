// The later stages of the start-up road that the module does not contain yet. Each
// stands in for exactly one function of another subsystem, names itself on the
// development trace when called, and does nothing else. An entry leaves this list
// when its subsystem lands.
#pragma once

#include "config_block.h"
#include "pi/pei_services.h"
#include "memory/core/step_status.h"

// Hub policy-phase initialization
EFI_STATUS IoHubInit(const VOID* policy);
void IoHubSetDefaultSleepType();
// Processor root ports
EFI_STATUS RootPortInitAll(ConfigBlockHeader* hostBridgeMisc, ConfigBlockHeader* processorPcie);
// Secure launch
EFI_STATUS EFIAPI SecureLaunchRunPreMemoryCheck(const EFI_PEI_SERVICES** peiServices,
                                                EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, VOID* ppi);
EFI_STATUS SecureLaunchRunMemoryHook();
UINT32 SecureLaunchGetCapabilities();  // 0: no capability
// Memory initialization: services of later memory stages
struct MemoryInitContext;
struct ConfigBlockHeader;
struct ConfigBlockContainerHeader;
// Memory inputs and processor classes; returns the path it was given
// Permanent memory and result HOBs
// Timing calculation, memory map and timing registers
// Training: the margin targets of the sweep-and-optimize engine (0 until it lands).
UINT16 GetTrainingTargetValue(MemoryInitContext* ctx, UINT8 param, UINT8 column);
// Timing-field setter of the training engines; 0, or 1 for a latency out of range.
// Processor identification: 1-4 for a listed processor signature, 0 otherwise.
// DRAM reference-voltage encoding and ZQ calibration
// Compensation and power model: slew and target settings, impedances a setting gives
UINT32 SetSlewRateComp(MemoryInitContext* ctx, UINT8 compType, UINT8 cellDelayPs);
UINT32 SetCompTargetFromOhms(MemoryInitContext* ctx, UINT8 compType, UINT16 ohms);
UINT16 GetHostImpedanceOhms(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte,
                            UINT8 kind, UINT8 useValue, INT16 value, UINT8 useGivenComp,
                            INT8 compTarget, UINT8 compCode);
UINT16 GetDramTerminationOhms(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 setting,
                              UINT8 useIndex, UINT8 index);
// Command-timing margins of the late command training and of the LPDDR3 command-address
// training (fill the CommandTiming cells of the margin table), and the power model's
// system estimate (eight six-byte estimates, one per channel and rank).
StepStatus SweepCommandMargin(MemoryInitContext* ctx, UINT8 group, UINT8 chMask, UINT8 rankMask,
                              UINT8 subMask, const INT8 lo[2], const INT8 hi[2], UINT8 step,
                              const INT8 vrefOffsets[2], UINT8 direct, UINT8 final);
StepStatus MeasureLpddrCommandMargin(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask);
void EstimateSystemPower(MemoryInitContext* ctx, VOID* estimates);
// Memory initialization: the warm-reset trace of the run (1 after a warm reset)
