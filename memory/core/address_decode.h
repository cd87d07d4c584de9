// The controller's request scheduler options and its two levels of address decode:
// the channel decode (which channel a system address goes to: interleave, hash,
// stacked channels) and the DIMM decode of each channel (which DIMM and rank). The
// decode registers written here are the one definition of their layout; the
// address-translation services read them back.
#pragma once

#include "memory/core/mc_regs.h"
#include "memory/core/memory_context.h"

// ---- channel decode, MC 0x5000 ----
// ---- channel hash, MC 0x5024 ----
// ---- DIMM decode control MC 0x5004+4*ch, DIMM sizes MC 0x500C+4*ch ----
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
