// DRAM reset and initialization: the DDR I/O reset, the DRAM reset signal and supply,
// and the JEDEC power-up sequence of mode-register writes and ZQ calibration for
// DDR3, DDR4 and LPDDR3; the warm-boot per-rank I/O settings.
#pragma once

#include "memory/core/mc_regs.h"
#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Steps of the step table.
StepStatus ResetDramAndWriteModeRegisters(MemoryInitContext* ctx);
StepStatus InitLpddrModeRegisters(MemoryInitContext* ctx);
StepStatus SetPerRankIoControl(MemoryInitContext* ctx);
// LPDDR3 write-latency set B when every device offers it and the policy asks; the
// DRAM is initialized again when that raises a latency.
StepStatus SelectLpddrWriteLatencySet(MemoryInitContext* ctx);

void PulseDramResetPin(MemoryInitContext* ctx);
StepStatus ResetLpddrWithMr63(MemoryInitContext* ctx);
StepStatus WaitMcReady(MemoryInitContext* ctx);
// 1 when the supply was changed; adds the settle time to *delayUs in every case.
UINT8 RequestDimmVoltage(MemoryInitContext* ctx, UINT32 wantedMv, UINT32* delayUs);
