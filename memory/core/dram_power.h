// DRAM power coefficients and the thermal and power-limit settings of the
// controller: per-DIMM coefficients looked up in built-in tables by the DIMM's kind,
// the data rate and the supply, brought to one scale per system; and the policy's
// thermal settings copied into the controller.
#pragma once

#include <cstddef>

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

#pragma pack(push, 1)
struct DramPowerRecord {
  UINT32 Key;  // a DramPowerKey; 0 in the default records
  UINT8 Scale;
  UINT8 Coefficients[5];  // to MC 0x426C, 0x4270, 0x4268, 0x4264, 0x4260
  UINT8 ChannelValue;     // LPDDR3: with one populated channel
};
static_assert(sizeof(DramPowerRecord) == 11);
static_assert(offsetof(DramPowerRecord, Scale) == 4);
static_assert(offsetof(DramPowerRecord, ChannelValue) == 10);

struct LpddrPowerRecord {
  DramPowerRecord Base;
  UINT8 ChannelValueTwoChannels;
};
static_assert(sizeof(LpddrPowerRecord) == 12);
#pragma pack(pop)

constexpr unsigned kDdr3PowerTableRecords = 240;
// Record `index` of the level-0 DDR3 table.
const DramPowerRecord& Ddr3PowerRecord(unsigned index);

// The search key of one DIMM (supply, ECC, module type, width, ranks, DIMMs of the
// channel, data rate, density).
UINT32 BuildDramPowerKey(UINT32 supplyMv, UINT8 ecc, UINT32 moduleType, UINT8 widthCode,
                         UINT8 ranks, UINT32 dimmCount, UINT32 dataRate, UINT8 densityCode);
// A channel's value from the entries of its two DIMMs.
UINT8 MergeChannelPowerValue(UINT8 a, UINT8 b, UINT32 dimmCount);

StepStatus ProgramDramPowerCoefficients(MemoryInitContext* ctx);
// Published to the platform. Register access goes through the run's callback table,
// which lives only while memory initialization runs: call it from a platform
// callback during the run, not after it.
void EFIAPI ApplyThermalPolicy(MemoryInitContext* ctx);
