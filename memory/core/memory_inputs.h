// Everything memory initialization takes from outside, gathered into the inputs
// section of the context: the copy of the memory configuration block, values of the
// host-bridge, graphics, processor-security, processor-mailbox and memory-callback
// blocks, the processor's identity and class, the channel and DIMM enables, each
// DIMM's SPD image (read over SMBus through the platform, or copied from a
// soldered-down image) and the user timing overrides.
#pragma once

#include "config_block.h"
#include "memory/core/memory_context.h"

// Fills ctx->Inputs for the given boot mode and path; returns the path (0-3; any
// other value is taken as FullBoot). The four blocks must be present; the processor
// security and mailbox blocks are looked up in `policy` and count as all zero when
// missing or too short for the field.
UINT32 LoadMemoryInputs(EFI_BOOT_MODE bootMode, UINT32 path, MemoryInitContext* ctx,
                        const ConfigBlockHeader* hostBridgeMisc, const ConfigBlockHeader* graphics,
                        const ConfigBlockHeader* memoryConfig,
                        const ConfigBlockHeader* memoryCallback,
                        const ConfigBlockContainerHeader* policy);

// Copies the user timings of the configuration block into every DIMM's overrides,
// only for the user-defined profile.
void ApplyTimingOverrides(MemoryInputs* inputs, const ConfigBlockHeader* memoryConfig);

// Sets ProcessorId, FamilyIndex and SteppingCode from the processor signature (stepping
// cleared) and stepping; returns 1 for a signature the module does not list, else 0.
UINT32 IdentifyProcessor(MemoryInitContext* ctx, UINT32 signature, UINT32 stepping);
