// The memory controller's per-channel DRAM timing registers: core timings, power-down
// timings and the four turnaround registers, programmed from the selected profile's
// worst-case TimingSet. The core and turnaround registers are also kept as images in
// the channel's block of the register shadow, which training edits field by field.
#pragma once

#include "memory/core/mc_regs.h"
#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// ---- registers of channel ch, at offset + kMcChannelStride x ch ----

// Positions of the images in ShadowChannelBlock.TimingImages.
enum TimingImageIndex : UINT8 {
  TimingImageDramA = 0,
  TimingImageDramB = 1,
  TimingImageLatency = 2,
  TimingImageTurnaroundFirst = 3,  // 0x400C, 0x4010, 0x4014, 0x4018 follow in order
};
constexpr unsigned kTurnaroundRegisterCount = 4;
constexpr unsigned kTurnaroundFieldCount = 16;
// Field 8 (write to read, same rank, bits 6:0 of 0x4014) is the one 7-bit field.
constexpr unsigned kWideTurnaroundField = 8;
constexpr UINT32 kTurnaroundFieldMax = 54;
constexpr UINT32 kWideTurnaroundFieldMax = 86;

// Block offset of the user's turnaround overrides in the memory configuration copy:
// 16 bytes, one a field, 0 = keep the computed value.
constexpr UINT32 kPolicyTurnaroundOverrides = 0xE4;

// TimingParam selectors of the timing-field setter used here.
constexpr UINT8 kTimingParamRankToRankReadRead = 0;
constexpr UINT8 kTimingParamDimmToDimmReadRead = 1;
constexpr UINT8 kTimingParamRankToRankWriteWrite = 2;
constexpr UINT8 kTimingParamDimmToDimmWriteWrite = 3;
constexpr UINT8 kTimingParamRankToRankReadWrite = 4;
constexpr UINT8 kTimingParamDimmToDimmReadWrite = 5;
constexpr UINT8 kTimingParamRankToRankWriteRead = 6;
constexpr UINT8 kTimingParamDimmToDimmWriteRead = 7;
constexpr UINT8 kTimingParamDimmSpacing = 8;
constexpr UINT8 kTimingParamSameRankWriteRead = 14;
constexpr UINT8 kTimingParamSameRankWriteReadOtherGroup = 15;
constexpr UINT8 kTimingParamSameRankReadWrite = 16;
constexpr UINT8 kTimingParamSameRankReadWriteOtherGroup = 17;

// Rank-pair turnaround groups.
constexpr UINT8 kRankPairGroupReadSide = 8;
constexpr UINT8 kRankPairGroupWriteSide = 9;

void ProgramChannelTimings(MemoryInitContext* ctx);
void ProgramDramTimingRegs(MemoryInitContext* ctx, UINT8 channel);
void ProgramTurnaroundTimings(MemoryInitContext* ctx, UINT8 channel);
void ProgramPowerDownTimings(MemoryInitContext* ctx, UINT8 channel);
void WriteTurnaroundRegs(MemoryInitContext* ctx, UINT8 channel);
// Exit-power-down delay in clocks at a data rate and command rate.
UINT32 GetTxpClocks(UINT32 memoryType, UINT32 dataRate, UINT32 commandRate);
void ProgramRankPairTurnarounds(MemoryInitContext* ctx, UINT8 channel, UINT8 group, UINT8 extra);
void SaveTurnaroundTimings(MemoryInitContext* ctx);
void ApplyTurnaroundOverrides(MemoryInitContext* ctx);

// Field i (0-15) of a channel's turnaround images: register i / 4, bits 8 x (i % 4) up.
UINT32 GetTurnaroundField(const ShadowChannelBlock& block, unsigned field);
// The profile's timings of a channel (the selected profile, standard when out of range).
TimingSet SelectedChannelTimings(const MemoryInitContext* ctx, UINT8 channel);
// ceil(x fs / tCK) with the clock period of `timings`; 0 while the period is unknown.
UINT32 ClocksForFs(const TimingSet& timings, UINT32 xFs);
