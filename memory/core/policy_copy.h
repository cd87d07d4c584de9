// Fields of the memory configuration block's copy at the start of MemoryInputs, read
// by their block offset (the copy keeps the block's layout byte for byte).
#pragma once

#include "memory/core/memory_context.h"

// Block offsets of the fields the built memory steps read.
constexpr UINT32 kPolicyCapabilityOption = 0x36;  // 0: the standard-profile 2N rules apply
constexpr UINT32 kPolicyStepEnables = 0x3C;       // 32-bit
constexpr UINT32 kPolicyFeatureFlags = 0x40;      // 32-bit
constexpr UINT32 kPolicyPolicyFlags = 0x44;       // 32-bit
constexpr UINT32 kPolicyFrequencyOption = 0x4E;   // reference-clock family asked for
constexpr UINT32 kPolicyCarveOutRequest = 0x50;
constexpr UINT32 kPolicyCarveOut2Size = 0x51;
constexpr UINT32 kPolicyCarveOut1Size = 0x52;
constexpr UINT32 kPolicyTestAddressCount = 0x8F;
constexpr UINT32 kPolicyTestAddresses = 0x90;      // 64-bit [4]
constexpr UINT32 kPolicyFirstPassDataRate = 0xB6;  // 16-bit
constexpr UINT32 kPolicyRowHammerExtraControl = 0xC3;
constexpr UINT32 kPolicyRowHammerThreshold = 0xC4;
constexpr UINT32 kPolicyMailboxSettings = 0xD4;  // four bytes, 0xD4-0xD7
constexpr UINT32 kPolicyExtraStepEnables = 0xE0;
constexpr UINT32 kPolicyDimmDateSetting = 0xD3;  // 0, 1 or 2: how the DIMM date rule acts
constexpr UINT32 kPolicyThermalSetting = 0xDD;   // 2-bit thermal setting

// FeatureFlags
constexpr UINT32 kFeatureEcc = 1u << 1;
constexpr UINT32 kFeatureHalfRatio = 1u << 4;
constexpr UINT32 kFeatureFastBootAllowed = 1u << 6;
constexpr UINT32 kFeatureOneDimmPerChannel = 1u << 30;
constexpr UINT32 kFeatureMarginReportKeepsBit23 = 1u << 11;  // MC 0x401C bit 23 stays set
// Thermal and power features the DIMM date rule changes.
constexpr UINT32 kFeatureDimmDateClearA = 1u << 15;
constexpr UINT32 kFeatureDimmDateSet = 1u << 16;
constexpr UINT32 kFeatureDimmDateClearB = 1u << 20;
// PolicyFlags
constexpr UINT32 kPolicyRowHammerMitigation = 1u << 0;
constexpr UINT32 kPolicyStopOnTrainingError = 1u << 3;  // a too-narrow window fails the step
constexpr UINT32 kPolicyDimmDateCleared = 1u << 5;  // cleared by the DIMM date rule
constexpr UINT32 kPolicyLpddrWriteLatencySet = 1u << 6;
constexpr UINT32 kPolicyMarginEdgeInterpolation = 1u << 11;
constexpr UINT32 kPolicyPartNumberRatioCap = 1u << 12;
// PlatformFlags (MemoryInputs)
constexpr UINT32 kPlatformFlagScrubRequest = 1u << 0;
constexpr UINT32 kPlatformFlagMailboxProfileFree = 1u << 1;

inline const UINT8* PolicyCopyBytes(const MemoryInitContext* ctx) {
  return reinterpret_cast<const UINT8*>(&ctx->Inputs.Config);
}
inline UINT8 PolicyCopy8(const MemoryInitContext* ctx, UINT32 offset) {
  return PolicyCopyBytes(ctx)[offset];
}
inline UINT16 PolicyCopy16(const MemoryInitContext* ctx, UINT32 offset) {
  const UINT8* p = PolicyCopyBytes(ctx) + offset;
  return static_cast<UINT16>(p[0] | (p[1] << 8));
}
inline UINT32 PolicyCopy32(const MemoryInitContext* ctx, UINT32 offset) {
  const UINT8* p = PolicyCopyBytes(ctx) + offset;
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) |
         (static_cast<UINT32>(p[2]) << 16) | (static_cast<UINT32>(p[3]) << 24);
}
inline UINT64 PolicyCopy64(const MemoryInitContext* ctx, UINT32 offset) {
  return PolicyCopy32(ctx, offset) | (static_cast<UINT64>(PolicyCopy32(ctx, offset + 4)) << 32);
}
inline void SetPolicyCopy8(MemoryInitContext* ctx, UINT32 offset, UINT8 value) {
  reinterpret_cast<UINT8*>(&ctx->Inputs.Config)[offset] = value;
}
inline void SetPolicyCopy32(MemoryInitContext* ctx, UINT32 offset, UINT32 value) {
  UINT8* p = reinterpret_cast<UINT8*>(&ctx->Inputs.Config) + offset;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UINT8>(value >> (8 * i));
}

inline bool StepEnabled(const MemoryInitContext* ctx, unsigned bit) {
  return (PolicyCopy32(ctx, kPolicyStepEnables) >> bit) & 1u;
}
inline bool ExtraStepEnabled(const MemoryInitContext* ctx, unsigned bit) {
  return (PolicyCopy8(ctx, kPolicyExtraStepEnables) >> bit) & 1u;
}
