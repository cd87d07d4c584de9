// The system memory map: installed memory sized from the DIMM records, laid out in
// MB below and above 4 GB (usable memory, the PCI MMIO hole, graphics stolen memory
// and its translation table, SMRAM, the reserved range, requested regions, the two
// protected carve-outs, the remap window), recorded in the outputs and programmed
// into the host bridge's range registers and the carve-out registers.
#pragma once

#include "hostbridge/host_bridge_regs.h"
#include "memory/core/mc_access.h"
#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

constexpr UINT32 kMbShift = 20;

// ---- carve-out registers in the secondary MMIO window ----
constexpr UINT32 kCarveOutAlignMb = 64;
constexpr UINT32 kCarveOutUnitMb = 8;

// ---- memory configuration copy fields ----
constexpr UINT32 kFeatureRemap = Bit(2);
constexpr UINT32 kFeatureReclaimBelow4G = Bit(12);
constexpr UINT32 kReservedRangeAlignMb = 128;
constexpr UINT32 kFourGbInMb = 4096;

UINT32 ReadFeatureFlags(const MemoryInitContext* ctx);

// Host-bridge configuration registers, through the platform's memory-mapped
// configuration access.
UINT32 HostBridgeRead32(MemoryInitContext* ctx, UINT32 reg);
void HostBridgeWrite32(MemoryInitContext* ctx, UINT32 reg, UINT32 value);
UINT64 HostBridgeRead64(MemoryInitContext* ctx, UINT32 reg);
void HostBridgeWrite64(MemoryInitContext* ctx, UINT32 reg, UINT64 value);

// Stolen-size code of the graphics control register for a size in MB.
UINT32 GraphicsStolenSizeCode(UINT32 stolenMb);

// Sums each present channel's present DIMMs into the channel sizes and TotalMb.
void ComputeMemorySize(MemoryInitContext* ctx);
// Step: lays out and programs the memory map. StepFailed for a reserved range of
// 2-31 MB, before any register is written.
StepStatus ProgramMemoryMap(MemoryInitContext* ctx);
void ProgramMemoryMapRegisters(MemoryInitContext* ctx, UINT32 pciExpressBase,
                               UINT32 secondaryMmioBase, const MemoryMapInfo& map);
// 1 when the address has no DRAM behind it: beyond 32 bits of MB, in the hole
// between the top of low memory and 4 GB, or at or above the top of upper memory.
UINT8 IsAddressOutsideDram(const MemoryInitContext* ctx, UINT64 address);
