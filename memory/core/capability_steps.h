// The steps that hold the memory configuration to what the silicon allows and the
// policy asks: the processor-mailbox settings that need a reset, ECC and carve-out
// outputs, the controller capability check, the frequency limits used while the SPD
// data is processed, the random test addresses, and the row-hammer mitigation. The
// capability words are fuse-set registers of the host bridge (PCI 0:0.0).
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Host-bridge capability registers and fields.
constexpr UINT32 kHostBridgeCapabilityA = 0xE4;
constexpr UINT32 kHostBridgeCapabilityB = 0xE8;
constexpr UINT32 kHostBridgeCapabilityC = 0xEC;
constexpr UINT32 kHostBridgeDeviceEnables = 0x54;

constexpr UINT32 kCapADdr3 = 1u << 0;
constexpr UINT32 kCapAExtendedRatios = 1u << 3;  // mailbox settings, 100 MHz ratios
constexpr UINT32 kCapAGraphicsDisabled = 1u << 11;
constexpr UINT32 kCapAOneChannel = 1u << 12;
constexpr UINT32 kCapAOneDimmPerChannel = 1u << 14;
constexpr UINT32 kCapACommandRate2N = 1u << 17;
constexpr UINT32 kCapAChannelSizeShift = 19;  // 2 bits
constexpr UINT32 kCapAEccForced = 1u << 24;
constexpr UINT32 kCapAEccForbidden = 1u << 25;
constexpr UINT32 kCapBLpddr3 = 1u << 2;
constexpr UINT32 kCapBDdr4 = 1u << 3;
constexpr UINT32 kCapBDdr3Code133Shift = 4;  // 3 bits
constexpr UINT32 kCapBCode100Shift = 21;     // 3 bits
constexpr UINT32 kCapCLpddr3Code133Shift = 14;
constexpr UINT32 kCapCDdr4Code133Shift = 17;
constexpr UINT32 kDeviceEnablesGraphics = 1u << 4;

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
