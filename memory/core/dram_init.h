// DRAM reset and initialization: the DDR I/O reset, the DRAM reset signal and supply,
// and the JEDEC power-up sequence of mode-register writes and ZQ calibration for
// DDR3, DDR4 and LPDDR3; the warm-boot per-rank I/O settings.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

constexpr UINT32 kMcReadyStatus = 0x5084;
constexpr UINT32 kMcReadyBit = 1u << 16;
constexpr UINT32 kMcDramResetControl = 0x4D90;  // written 0xF around the reset pulse
constexpr UINT32 kMcDramInitWindow = 0x4D94;    // 0xF while the sequence runs, then 0
constexpr UINT32 kMcRankEnable = 0x4190;        // per channel, bits 19:16 = ranks driven
constexpr UINT32 kMcRankEnableShift = 16;
constexpr UINT32 kModeControlDramOutputsOn = 1u << 22;  // in MC 0x5030
constexpr UINT32 kMcRankIoControl = 0x4254;             // per channel
constexpr UINT32 kRankIoControlEnable = 1u << 4;
constexpr UINT32 kMcLpddrRankIo = 0x4224;      // per channel, a byte per rank
constexpr UINT32 kMcDdr4RankIo = 0x4228;       // per channel, a byte per rank
constexpr UINT32 kDdrIoClockControl = 0x1C20;  // DDR I/O, + 0x100 x ch
constexpr UINT32 kDdrIoClockStride = 0x100;

// Steps of the step table.
StepStatus ResetDramAndWriteModeRegisters(MemoryInitContext* ctx);
StepStatus InitLpddrModeRegisters(MemoryInitContext* ctx);
StepStatus SetPerRankIoControl(MemoryInitContext* ctx);

void PulseDramResetPin(MemoryInitContext* ctx);
StepStatus ResetLpddrWithMr63(MemoryInitContext* ctx);
StepStatus WaitMcReady(MemoryInitContext* ctx);
// 1 when the supply was changed; adds the settle time to *delayUs in every case.
UINT8 RequestDimmVoltage(MemoryInitContext* ctx, UINT32 wantedMv, UINT32* delayUs);
