// The warm-reset trace of the power-management function 0:31.2 (whether the DRAM was
// left in self-refresh with valid contents), reached through the platform's PCI
// index and data ports, and the plain PCI configuration read it is made of.
#pragma once

#include "memory/core/memory_context.h"

constexpr UINT8 kWarmTraceAfterResume = 0x80;

UINT32 PciCfgRead32(MemoryInitContext* ctx, UINT32 device, UINT32 function, UINT32 reg);
void WriteWarmTraceByte(MemoryInitContext* ctx, UINT8 value);
// 1 when the trace says the DRAM kept its contents through the reset.
UINT32 DetectWarmReset(MemoryInitContext* ctx);
