// Fields of the memory configuration copy (the first 256 bytes of MemoryInputs) that
// controller configuration reads, by their block offsets. The copy is plain bytes in
// block order, so a field is read and written little-endian at its offset.
#pragma once

#include "cpu/processor_identity.h"

#include "memory/core/memory_context.h"
#include "memory/core/policy_copy.h"

constexpr UINT32 kConfigHashLowestBit = 0x53;  // 8-bit: lowest address bit of the channel hash
constexpr UINT32 kConfigHashMask = 0x54;       // 16-bit: channel-hash mask
constexpr UINT32 kConfigPowerDownMode = 0x8C;  // 8-bit
constexpr UINT32 kConfigPowerDownIdle = 0x8D;  // 8-bit, 0 = default
constexpr UINT32 kConfigLpddrRankMap = 0x8E;   // 8-bit: LPDDR3 I/O mode byte and rank-map nibbles
constexpr UINT32 kConfigLpddrLaneControl = 0xB4;  // 8-bit, bits 0-2
constexpr UINT32 kConfigOneNCommandMode = 0xDC;   // 8-bit: mode of 1N timing, 0 = plain 1N

// FeatureFlags bits read here.
constexpr UINT32 kFeatureIoModeB = 1u << 7;
constexpr UINT32 kFeatureRankInterleave = 1u << 8;
constexpr UINT32 kFeatureRankXorMaps = 1u << 9;
constexpr UINT32 kFeatureLaneControl = 1u << 10;
constexpr UINT32 kFeatureStackedChannels = 1u << 12;
constexpr UINT32 kFeatureChannelHash = 1u << 13;
constexpr UINT32 kFeatureForceRankEnable1 = 1u << 31;
// PolicyFlags bits read here.
constexpr UINT32 kPolicyTrimBoost = 1u << 2;
constexpr UINT32 kPolicyNoRank1Clock = 1u << 9;
constexpr UINT32 kPolicyDdr4SchedulerOption = 1u << 10;

// Little-endian fields of 1, 2 or 4 bytes, through the policy-copy accessors.
inline UINT32 ReadConfigField(const MemoryInitContext* ctx, UINT32 offset, UINT32 bytes) {
  if (bytes == 1) return PolicyCopy8(ctx, offset);
  if (bytes == 2) return PolicyCopy16(ctx, offset);
  return PolicyCopy32(ctx, offset);
}
inline void WriteConfigField(MemoryInitContext* ctx, UINT32 offset, UINT32 bytes, UINT32 value) {
  for (UINT32 i = 0; i < bytes; ++i) {
    SetPolicyCopy8(ctx, offset + i, static_cast<UINT8>(value >> (8 * i)));
  }
}
inline UINT32 FeatureFlags(const MemoryInitContext* ctx) {
  return PolicyCopy32(ctx, kPolicyFeatureFlags);
}
inline UINT32 PolicyFlags(const MemoryInitContext* ctx) {
  return PolicyCopy32(ctx, kPolicyPolicyFlags);
}
inline UINT8 ConfigByte(const MemoryInitContext* ctx, UINT32 offset) {
  return static_cast<UINT8>(ReadConfigField(ctx, offset, 1));
}

// 1-4 for a listed processor signature, 0 otherwise (the one processor identity table).
inline UINT32 ListedProcessorNumber(UINT32 processorId) {
  return GetListedSignatureNumber(processorId);
}
