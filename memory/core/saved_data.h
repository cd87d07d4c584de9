// The saved training result: capture at the end of a full boot, the staleness test
// and the fast-boot validation of a handed-back copy, and the restore of the
// outputs and the controller's registers on the fast, warm and S3 paths.
#pragma once

#include "config_block.h"
#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Copies the stamp of the run's processor family into out (nothing when out is null).
void GetVersionStamp(MemoryInitContext* ctx, UINT8* out);
// 1 when the saved data in ctx->Saved was made by another processor, stepping or
// build, or (except on an S3 resume) with another memory configuration block.
UINT32 IsSavedDataStale(MemoryInitContext* ctx, const ConfigBlockHeader* memoryConfigBlock,
                        UINT32 bootPath);

StepStatus ValidateFastBoot(MemoryInitContext* ctx);
StepStatus RestoreMemoryOutputs(MemoryInitContext* ctx);
StepStatus SaveMemoryContext(MemoryInitContext* ctx);
StepStatus RestoreControllerRegisters(MemoryInitContext* ctx);
// Writes list B from `values`; 1 when the list needs more than the saved count.
UINT32 RestoreRegisterListB(MemoryInitContext* ctx, const UINT32* values);

// The controller offsets of the saved lists in their stored order.
UINT32 SavedListAOffset(UINT32 index);
UINT32 SavedListBOffset(UINT32 index);
