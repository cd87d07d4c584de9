// Reference voltages: the controller's reference-voltage generator (write reference of
// DDR3/LPDDR3, command reference) and the DDR4 DRAM VrefDQ in MR6, per rank or per
// device, on one signed offset scale; the range choice; and the initial host read
// reference and DRAM VrefDQ computed from the termination impedances.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"
#include "memory/training/data_lane_map.h"

constexpr UINT16 kNoTermination = 0xFFFF;

// The DDR4 VrefDQ setting as MR6 and the per-device images hold it, and the offsets
// each range reaches on the one signed scale.
constexpr UINT8 kVrefDqRange2Bit = 1u << 6;
constexpr UINT8 kVrefDqFieldBits = 0x7F;
constexpr INT32 kVrefDqRange1High = 36;
constexpr INT32 kVrefDqRange2Low = -36, kVrefDqRange2High = 14;

// MR6 VrefDQ bits (bit 6 range 2, bits 5:0 value) for a signed offset in the
// channel's range setting.
UINT8 EncodeVrefDqValue(MemoryInitContext* ctx, INT8 offset, UINT8 channel);
INT8 DecodeVrefDqValue(UINT8 bits);
StepStatus WriteVrefDqRank(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, INT8 offset,
                           UINT8 save);
// Published service.
void EFIAPI SetVrefOffset(MemoryInitContext* ctx, UINT8 sel, UINT8 updateShadow, INT32 offset,
                          UINT8 rankMask, UINT16 byteMask, UINT8 perDevice, UINT8 noWait);
// Step: one VrefDQ range per channel when the devices of a rank use both.
void ComputeHostReadVref(MemoryInitContext* ctx, UINT8 channel, UINT32 reserved,
                         UINT16 parallelOhms, UINT32 reserved2);
void SetHostReadVrefFromTermination(MemoryInitContext* ctx, UINT8 fromOdtTable, UINT32 reserved);
void SetVrefDqFromImpedances(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT32 reserved,
                             UINT16 hostOhms, UINT16 rttWrOhms, UINT16 terminationOhms);
void SetDramVrefFromTermination(MemoryInitContext* ctx);
UINT16 GetEffectiveTerminationOhms(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 forHost,
                                   UINT8 fromOdtTable);

StepStatus AverageDeviceVrefDq(MemoryInitContext* ctx, UINT8 rankMask);
