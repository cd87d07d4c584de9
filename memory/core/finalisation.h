// The steps that close a memory-initialization run: the mode-register copies in the
// controller, the controller's final settings before normal operation, the two-pass
// mode transition, the supply-rail mailbox writes, and the completion step that locks
// the memory map and leaves the completion marker the next boot's path decision reads.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// LPDDR3 mode register 5 manufacturer byte -> the JEDEC maker code stored in the SPD.
struct LpddrVendor {
  UINT8 Mr5Value;
  UINT16 JedecCode;
  const char* Maker;
};
extern const LpddrVendor kLpddrVendorTable[4];

StepStatus ProgramModeRegisterCopies(MemoryInitContext* ctx);
StepStatus FinalizeMemoryController(MemoryInitContext* ctx);
StepStatus PrepareNormalOperation(MemoryInitContext* ctx);
StepStatus ProgramRailsByMailbox(MemoryInitContext* ctx);
StepStatus SequenceModeTransition(MemoryInitContext* ctx);
StepStatus CompleteMemoryInit(MemoryInitContext* ctx);

// Parts of the finalisation, callable on their own.
void ReadLpddrVendorIds(MemoryInitContext* ctx);
void ApplyLaneControlBits(MemoryInitContext* ctx);
void ProgramReadFifoDepth(MemoryInitContext* ctx);
void ProgramRankReadLatencyCopy(MemoryInitContext* ctx);
StepStatus CycleModeControlBits(MemoryInitContext* ctx);
void LockMemoryMapRegisters(MemoryInitContext* ctx);
