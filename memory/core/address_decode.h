// The controller's request scheduler options and its two levels of address decode:
// the channel decode (which channel a system address goes to: interleave, hash,
// stacked channels) and the DIMM decode of each channel (which DIMM and rank). The
// decode registers written here are the one definition of their layout; the
// address-translation services read them back.
#pragma once

#include "memory/core/memory_context.h"

// ---- channel decode, MC 0x5000 ----
constexpr UINT32 kMcChannelDecode = 0x5000;
constexpr UINT32 kChannelDecodeTypeMask = 0x3;  // bits 0-1: MemoryType
constexpr UINT32 kChannelDecodeChannel1Larger = 1u << 4;
constexpr UINT32 kChannelDecodeStacked = 1u << 8;
constexpr UINT32 kChannelDecodeSmallerSizeMbMask = 0x1FC00;  // MB of whole GB, 7 bits
constexpr UINT32 kChannelDecodeSmallerSizeShift = 2;         // MB bits 10-16 to bits 12-18
constexpr UINT32 kChannelDecodeStackedSizeShift = 24;        // bits 24-26
// ---- channel hash, MC 0x5024 ----
constexpr UINT32 kMcChannelHash = 0x5024;
constexpr UINT32 kChannelHashMaskShift = 6;  // bits 6-19
constexpr UINT32 kChannelHashMaskMax = 0x3FFF;
constexpr UINT32 kChannelHashLowBitShift = 24;  // bits 24-26
constexpr UINT32 kChannelHashLowBitMax = 7;
constexpr UINT32 kChannelHashEnable = 1u << 28;
// ---- DIMM decode control MC 0x5004+4*ch, DIMM sizes MC 0x500C+4*ch ----
constexpr UINT32 kMcDimmDecodeControl = 0x5004;
constexpr UINT32 kMcDimmSizes = 0x500C;
constexpr UINT32 kDimmDecodeDimm1Larger = 1u << 0;
constexpr UINT32 kDimmDecodeRankInterleave = 1u << 4;
constexpr UINT32 kDimmDecodeXorMaps = 1u << 8;
constexpr UINT32 kDimmDecodeEcc = 1u << 12;
constexpr UINT32 kDimmSizesBShift = 16;    // DIMM B fields: DIMM A fields << 16
constexpr UINT32 kDimmSizeGbMax = 63;      // bits 0-5
constexpr UINT32 kDimmWidthCodeShift = 8;  // bits 8-9
constexpr UINT32 kDimmTwoRanks = 1u << 10;
constexpr UINT32 kDimmDdr3Density5 = 1u << 11;
constexpr UINT32 kDimmWidthCodeX8 = 0, kDimmWidthCodeX16 = 1, kDimmWidthCodeX32 = 2;
// Ticks of the 24 MHz timer the ECC logic needs before the DIMM decode changes.
constexpr UINT32 kEccDecodeSettleTicks = 96;

// The sum of the capacities of a present channel's present DIMMs, 0 otherwise.
UINT32 ChannelSizeMb(const MemoryInitContext* ctx, UINT32 channel);
// 0 for x8 and x4 devices, 1 for x16, 2 for x32 and x64.
UINT32 DimmWidthCode(UINT32 deviceWidth);

void ConfigureScheduler(MemoryInitContext* ctx);
void ProgramChannelDecode(MemoryInitContext* ctx);
// For a present channel only.
void ProgramDimmDecode(MemoryInitContext* ctx, UINT32 channel);
