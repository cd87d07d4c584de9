// The system memory map: installed memory sized from the DIMM records, laid out in
// MB below and above 4 GB (usable memory, the PCI MMIO hole, graphics stolen memory
// and its translation table, SMRAM, the reserved range, requested regions, the two
// protected carve-outs, the remap window), recorded in the outputs and programmed
// into the host bridge's range registers and the carve-out registers.
#pragma once

#include "memory/core/mc_access.h"
#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// ---- host bridge 0:0.0 range registers (byte addresses; 64-bit ones low dword first) ----
constexpr UINT32 kHbGraphicsControl = 0x50;
constexpr UINT32 kHbRegionControl = 0x5C;
constexpr UINT32 kHbMgmtBase = 0x70;  // 64-bit
constexpr UINT32 kHbMgmtMask = 0x78;  // 64-bit
constexpr UINT32 kHbSmramControl = 0x88;
constexpr UINT32 kHbRemapBase = 0x90;         // 64-bit
constexpr UINT32 kHbRemapLimit = 0x98;        // 64-bit
constexpr UINT32 kHbTopOfMemory = 0xA0;       // 64-bit
constexpr UINT32 kHbTopOfUpperMemory = 0xA8;  // 64-bit
constexpr UINT32 kHbGraphicsBase = 0xB0;
constexpr UINT32 kHbGttBase = 0xB4;
constexpr UINT32 kHbSmramBase = 0xB8;
constexpr UINT32 kHbTopOfLowMemory = 0xBC;

constexpr UINT32 kRegionControlEnable = Bit(2);
constexpr UINT32 kRegionControlSizeShift = 4;  // bits 4-11, MB
constexpr UINT32 kRegionControlSizeMask = 0xFFu << kRegionControlSizeShift;
constexpr UINT32 kMgmtMaskEnable = Bit(11);
constexpr UINT32 kMgmtMaskMbField = 0x7FFFF;    // the mask in MB, placed at bit 20
constexpr UINT32 kSmramControlEnable = Bit(3);  // byte 0x88
constexpr UINT32 kGraphicsControlBit2 = Bit(2);
constexpr UINT32 kGraphicsControlGttShift = 6;  // bits 6-7
constexpr UINT32 kGraphicsControlGttMask = 0x3u << kGraphicsControlGttShift;
constexpr UINT32 kGraphicsControlStolenShift = 8;  // bits 8-15
constexpr UINT32 kGraphicsControlStolenMask = 0xFFu << kGraphicsControlStolenShift;
constexpr UINT32 kMbShift = 20;

// ---- carve-out registers in the secondary MMIO window ----
constexpr UINT32 kCarveOut1Base = 0x10;
constexpr UINT32 kCarveOut1BaseHigh = 0x14;
constexpr UINT32 kCarveOut1Range = 0x18;
constexpr UINT32 kCarveOut2Base = 0x20;
constexpr UINT32 kCarveOut2Control = 0x24;
constexpr UINT32 kCarveOut2Range = 0x28;
constexpr UINT32 kCarveOut2ControlBit2 = Bit(2);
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
