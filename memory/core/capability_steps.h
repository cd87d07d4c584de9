// The steps that hold the memory configuration to what the silicon allows and the
// policy asks: the processor-mailbox settings that need a reset, ECC and carve-out
// outputs, the controller capability check, the frequency limits used while the SPD
// data is processed, the random test addresses, and the row-hammer mitigation. The
// capability words are fuse-set registers of the host bridge (PCI 0:0.0).
#pragma once

#include "hostbridge/host_bridge_regs.h"
#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Processor mailbox commands of the memory settings that take effect at reset.
constexpr UINT32 kMailboxFormMemory = 1;
constexpr UINT32 kMailboxReadMemorySettings = 0x29;
constexpr UINT32 kMailboxWriteMemorySettings = 0x2A;

// Draws of one random test address before the selection gives up on it.
constexpr UINT32 kTestAddressDrawLimit = 64;

UINT32 ReadHostBridgeCapability(MemoryInitContext* ctx, UINT32 reg);

StepStatus ReconcileMailboxSettings(MemoryInitContext* ctx);
StepStatus SetEccAndCarveOutOutputs(MemoryInitContext* ctx);
StepStatus CheckControllerCapabilities(MemoryInitContext* ctx);
// Called while the SPD data is processed: the fastest data rate the silicon, the
// DIMMs' profile and the policy allow, and its clock period.
StepStatus ApplyFrequencyLimits(MemoryInitContext* ctx);
void SelectTestAddresses(MemoryInitContext* ctx);
void ProgramTestAddresses(MemoryInitContext* ctx);
StepStatus ConfigureRowHammerMitigation(MemoryInitContext* ctx);
