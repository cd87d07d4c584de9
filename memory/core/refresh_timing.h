// The memory controller's per-channel refresh, ZQ-calibration and self-refresh
// timings, and its copy of mode register 2, which the controller sends to the DRAM
// again around self-refresh. Every value is recomputed from the selected profile's
// TimingSet; nothing is cached.
#pragma once

#include "memory/core/memory_context.h"

// ---- registers of channel ch, at offset + kMcChannelStride x ch ----
constexpr UINT32 kMcRefreshControl = 0x4238;  // bits 31:25 refresh watermark, 24:8 kept
constexpr UINT32 kMcRefreshTiming = 0x423C;   // tRFC << 16 | tREFI
constexpr UINT32 kMcZqLongTiming = 0x4240;    // self-refresh exit, tZQoper, tMOD
constexpr UINT32 kMcRefreshMode = 0x4244;
constexpr UINT32 kMcZqShortTiming = 0x4248;   // base | tZQCS << 10
constexpr UINT32 kMcSelfRefreshMr2 = 0x424C;  // MR2 copy, double-refresh flags per DIMM

void ProgramRefreshTimings(MemoryInitContext* ctx);
void ProgramRefreshInterval(MemoryInitContext* ctx, UINT8 channel);
void ProgramZqLongAndExitTimings(MemoryInitContext* ctx, UINT8 channel);
void ProgramZqShortTiming(MemoryInitContext* ctx, UINT8 channel);
// Long ZQ calibration time in clocks at a data rate (LPDDR3 from the clock period).
UINT32 GetTzqoperClocks(const MemoryInitContext* ctx, UINT32 dataRate);
// Mode-register-set to other command delay: the larger of 12 clocks and 15 ns.
UINT32 GetTmodClocks(UINT32 dataRate);
void ProgramSelfRefreshMr2(MemoryInitContext* ctx, UINT8 channel, UINT8 dimm, UINT16 mr2);
