// DRAM mode registers: the DDR3 (MR0-MR3) and DDR4 (MR0-MR6) values computed from the
// channel's timings and the on-die termination of its DIMM population, sent to every
// present rank and kept in the ranks' images so that a re-initialization sends the
// same values again; and the LPDDR3 write-latency set choice.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// On-die termination of one slot in ohms: 0 off, 255 high impedance. DDR3 and LPDDR3
// entries have no park value (0).
struct OdtEntry {
  UINT8 RttWr;
  UINT8 RttNom;
  UINT8 RttPark;
};

constexpr UINT16 kMrDllReset = 1u << 8;
constexpr UINT16 kMrOutputDisable = 1u << 12;
constexpr UINT16 kDdr4Mr1DllEnable = 1u << 0;
constexpr UINT16 kDdr4Mr6VrefTraining = 1u << 7;

StepStatus ProgramDdr3Mr0(MemoryInitContext* ctx);
StepStatus ProgramDdr3Mr1(MemoryInitContext* ctx, UINT8 outputDisable);
StepStatus ProgramDdr3Mr2(MemoryInitContext* ctx);
StepStatus ProgramDdr3Mr3(MemoryInitContext* ctx);
StepStatus ProgramDdr4Mr0(MemoryInitContext* ctx);
StepStatus ProgramDdr4Mr1(MemoryInitContext* ctx, UINT8 outputDisable);
StepStatus ProgramDdr4Mr2(MemoryInitContext* ctx);
StepStatus ProgramDdr4Mr3(MemoryInitContext* ctx, UINT8 writeCommandLatencyCode);
StepStatus ProgramDdr4Mr4(MemoryInitContext* ctx);
StepStatus ProgramDdr4Mr5(MemoryInitContext* ctx);
StepStatus ProgramDdr4Mr6(MemoryInitContext* ctx, UINT8 tccdlCode, UINT8 initDone);

// The ODT entry of the channel's population for `slot`, or null when none exists.
const OdtEntry* GetOdtSettings(MemoryInitContext* ctx, UINT8 ch, UINT8 slot);
const OdtEntry* GetDdr4OdtEntry(MemoryInitContext* ctx, UINT8 slot, UINT8 index);
const OdtEntry* GetDdr3OdtEntry(MemoryInitContext* ctx, UINT8 slot, UINT8 index);

// Each returns `mrValue` with only its termination field replaced.
UINT16 EncodeDdr4RttWr(UINT16 ohms, UINT16 mrValue);
UINT16 EncodeDdr4RttNom(UINT16 ohms, UINT16 mrValue);
UINT16 EncodeDdr4RttPark(UINT16 ohms, UINT16 mrValue);
UINT16 EncodeDdr3RttNom(UINT16 ohms, UINT16 mrValue);

// Mode register n (0-6) of a rank image.
UINT16 GetImageMr(const ModeRegisterImage* image, UINT8 n);
void SetImageMr(ModeRegisterImage* image, UINT8 n, UINT16 value);
