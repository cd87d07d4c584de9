// The steps that run after training with the controller in normal operation: the
// rank geometry check with its one-pass rank test, the ECC scrub of every present
// rank, and the hand-off to the platform's secure-launch memory hook.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// SPD density code -> DRAM die density in Mbit.
extern const UINT16 kDensityMbitTable[13];

// Time-stamp units a rank test may take.
constexpr UINT64 kTestEngineTimeout = 20000;
// Further time-stamp units the scrub allows per MB of the rank it writes.
constexpr UINT64 kScrubTimeoutPerMb = 0x100000;
constexpr UINT16 kCheckpointScrubFailed = 0xDDDC;

// Starts the engine on chMask and waits until every channel of the mask is done or
// `timeout` time-stamp units passed: 0, StepTimeout or StepTestEngineError (an
// error bit of a masked channel wins over the time-out).
StepStatus RunTestAndWait(MemoryInitContext* ctx, UINT8 chMask,
                          UINT64 timeout = kTestEngineTimeout);

StepStatus CheckRankGeometryAndTest(MemoryInitContext* ctx);
StepStatus ScrubMemory(MemoryInitContext* ctx);
StepStatus RunSecureLaunchHookStep(MemoryInitContext* ctx);
