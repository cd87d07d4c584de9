// The memory controller's per-channel refresh, ZQ-calibration and self-refresh
// timings, and its copy of mode register 2, which the controller sends to the DRAM
// again around self-refresh. Every value is recomputed from the selected profile's
// TimingSet; nothing is cached.
#pragma once

#include "memory/core/mc_regs.h"
#include "memory/core/memory_context.h"

// ---- registers of channel ch, at offset + kMcChannelStride x ch ----

void ProgramRefreshTimings(MemoryInitContext* ctx);
void ProgramRefreshInterval(MemoryInitContext* ctx, UINT8 channel);
void ProgramZqLongAndExitTimings(MemoryInitContext* ctx, UINT8 channel);
void ProgramZqShortTiming(MemoryInitContext* ctx, UINT8 channel);
// Long ZQ calibration time in clocks at a data rate (LPDDR3 from the clock period).
UINT32 GetTzqoperClocks(const MemoryInitContext* ctx, UINT32 dataRate);
// Mode-register-set to other command delay: the larger of 12 clocks and 15 ns.
UINT32 GetTmodClocks(UINT32 dataRate);
void ProgramSelfRefreshMr2(MemoryInitContext* ctx, UINT8 channel, UINT8 dimm, UINT16 mr2);
