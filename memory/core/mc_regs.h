// Memory-controller registers of the closing steps of a run: the memory test and
// scrub, the DRAM power and thermal settings, the saved-register restore and the
// finalisation. Offsets are in the controller window; a per-channel copy adds the
// stride given beside it.
#pragma once

#include "memory/core/reg_field.h"

// ---- DIMM decode control (+4 ch): ECC checking ----
constexpr UINT32 kMcEccControl = 0x5004;
constexpr UINT32 kEccCheckingBits = 0x3000;  // bits 12-13
constexpr UINT32 kMcEccControlStride = 4;

// ---- mode control MC 0x5030 ----
constexpr UINT32 kModeControlScrubEnable = 1u << 3;
constexpr UINT32 kModeControlNormalBits = 0x89;  // bits 0, 3, 7
constexpr UINT32 kModeControlDone = 1u << 5;
constexpr UINT32 kModeControlFirstRequest = 1u << 11;
constexpr UINT32 kModeControlSecondRequest = 1u << 12;

// ---- per-channel (+0x400 ch) ----
constexpr UINT32 kMcRefreshPostpone = 0x403C;  // scrub: low byte opened wide
constexpr UINT8 kRefreshPostponeAll = 0xFF;
constexpr UINT32 kMcChannelThermal = 0x4040;
constexpr RegField kChannelThermalSetting{16, 8};
constexpr UINT32 kChannelThermalFlag = 1u << 24;
constexpr UINT32 kChannelThermalFields = 0x01FF0000;  // bits 24:16

// DRAM power coefficients, bits 7:0 DIMM 0, 15:8 DIMM 1.
constexpr UINT32 kMcPowerCoeff4 = 0x4260;
constexpr UINT32 kMcPowerCoeff3 = 0x4264;
constexpr UINT32 kMcPowerCoeff2 = 0x4268;
constexpr UINT32 kMcPowerCoeff0 = 0x426C;
constexpr UINT32 kMcPowerCoeff1 = 0x4270;

// ---- thermal and power limits ----
constexpr UINT32 kMcThermalControl = 0x5880;
constexpr UINT32 kThermalControlMapLockBit = 1u << 5;
constexpr UINT32 kMcPowerScale = 0x5884;
constexpr UINT32 kMcChannelPowerValues = 0x5888;  // bits 7:0 ch 0, 15:8 ch 1
constexpr UINT32 kMcDimmThermalSetA = 0x5890;     // four words, +4 i
constexpr UINT32 kMcDimmThermalSetB = 0x58D0;     // four words, +4 i
constexpr UINT32 kMcPowerLimitLow = 0x58E0;
constexpr UINT32 kMcPowerLimitHigh = 0x58E4;
constexpr RegField kPowerLimitValue{0, 15};
constexpr RegField kPowerLimitEnable{15, 1};
constexpr RegField kPowerLimitWindowLow{17, 5};
constexpr RegField kPowerLimitWindowHigh{22, 2};
constexpr UINT32 kPowerLimitHighFlag = 1u << 31;
