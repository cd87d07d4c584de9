// Status numbers of memory steps and engines; 0 is success. Every memory routine
// passes the first non-zero status up at once.
#pragma once

#include "pi/uefi_base.h"

typedef UINT32 StepStatus;

constexpr StepStatus StepSuccess = 0;
constexpr StepStatus StepFailed = 1;
constexpr StepStatus StepBadRequest = 2;
constexpr StepStatus StepNoCasLatencyCode = 3;
constexpr StepStatus StepNoPassingWindow = 6;
constexpr StepStatus StepReceiveEnableFailed = 7;
constexpr StepStatus StepWriteLevelingFailed = 8;
constexpr StepStatus StepCenteringWindowTooSmall = 9;
constexpr StepStatus StepCommandMarginTooSmall = 12;
constexpr StepStatus StepNoWriteRecoveryCode = 13;
constexpr StepStatus StepDramTypeUnsupported = 14;
constexpr StepStatus StepTimeout = 18;
constexpr StepStatus StepTestEngineError = 20;
constexpr StepStatus StepClockRatioUnusable = 22;
constexpr StepStatus StepNoUsableDimm = 23;
constexpr StepStatus StepRestartFullBoot = 24;
constexpr StepStatus StepRoundTripFailed = 25;
constexpr StepStatus StepMixedMemoryTypes = 26;
constexpr StepStatus StepRedoPass = 28;
constexpr StepStatus StepWriteRecoveryMismatch = 29;
constexpr StepStatus StepModuleUnsupported = 30;
constexpr StepStatus StepTurnaroundFailed = 35;
// PEI pool refused a working buffer that a step cannot hold on the stack.
constexpr StepStatus StepOutOfResources = 36;
