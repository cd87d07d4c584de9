// The I/O power estimate of the electrical optimizers: impedance models that turn
// mode-register fields, comp codes and comp offsets into ohms, the per-rank and
// per-lane estimate built from two tables of fitted quadratic models, the system
// average, and the step that reports the power training saved. Power values are
// unitless integers; only comparisons and ratios are used.
#pragma once

#include <cstddef>

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"
#include "memory/training/dram_termination.h"

#pragma pack(push, 1)
struct PowerEstimate {
  UINT16 ReadPower;
  UINT16 WritePower;
  UINT16 WeightedPower;
};
static_assert(sizeof(PowerEstimate) == 6);

constexpr UINT32 kPowerModelInputs = 6;
struct PowerModelInput {
  INT32 Mean;
  INT32 Linear;
  INT32 Quadratic;
  INT32 Cross[kPowerModelInputs];  // Cross[j] of input i = Cross[i] of input j
};
struct PowerModelRecord {
  // Bits 0-15 data rate in MT/s, 16-17 MemoryType, 18-25 impedance in ohms.
  UINT32 Key;
  INT32 Constant;
  PowerModelInput Inputs[kPowerModelInputs];
};
static_assert(sizeof(PowerModelRecord) == 224);
static_assert(offsetof(PowerModelRecord, Inputs) == 8);
#pragma pack(pop)

constexpr UINT32 kWritePowerModelRecords = 23;
constexpr UINT32 kReadPowerModelRecords = 6;
// The built-in tables: every key and mean, and the coefficients of the records
// whose fit is known; the other records' coefficients are zero, so their model adds
// nothing (see MemoryInputs.PowerModelTables for a platform's own fit).
extern const PowerModelRecord WritePowerModelTable[kWritePowerModelRecords];
extern const PowerModelRecord ReadPowerModelTable[kReadPowerModelRecords];

// A platform's complete tables (kWritePowerModelRecords and kReadPowerModelRecords
// records, in the built-in key order), named by MemoryInputs.PowerModelTables.
struct PowerModelTables {
  const PowerModelRecord* Write;
  const PowerModelRecord* Read;
};

constexpr UINT32 PowerModelKey(UINT32 dataRate, UINT32 memoryType, UINT32 ohms) {
  return (((ohms & 0xFF) << 2 | (memoryType & 3)) << 16) | (dataRate & 0xFFFF);
}

// One point of a sweep: the settings that differ from the current ones.
struct PowerKey {
  UINT8 Channel;
  UINT8 Rank;
  UINT8 Byte;
  const UINT8* Params;  // IoParam list (may be null when Count is 0)
  const INT8* Values;
  UINT8 Count;
  UINT8 CompCode;  // the comp code the swept impedances are taken at
};

UINT16 GetHostImpedanceOhms(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 byte,
                            UINT8 kind, UINT8 useValue, INT16 value, UINT8 useGivenComp,
                            INT8 compTarget, UINT8 compCode);
// Adds the estimate of one lane of one rank into `estimate` (the caller clears it).
UINT32 EstimateRankPower(const PowerKey& key, MemoryInitContext* ctx, PowerEstimate& estimate);
INT32 EvaluatePowerModel(const PowerModelRecord* record, const UINT16* inputs, UINT32 n);
const PowerModelRecord* FindPowerModelRecord(UINT32 key, const VOID** cache,
                                             const PowerModelRecord* table, UINT32 count);
// estimates[4 x channel + rank]
void EstimateSystemPower(MemoryInitContext* ctx, PowerEstimate estimates[8]);
StepStatus ReportPowerSavings(MemoryInitContext* ctx);
