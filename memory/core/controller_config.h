// Static configuration of the memory controller and its DDR I/O before training:
// rank enables, the power-on defaults of every trainable delay (in the registers and
// in the channel records that training later moves), the I/O mode, reference-voltage
// and compensation set-up, clock and command trims, the DDR4 on-die-termination
// matrix, and the calls that program timings, refresh, scheduler and address decode.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Per-lane trim pairs: a trim index 8*i + j selects TrimTable[i] + TrimTable[j].
constexpr INT16 TrimTable[8] = {0, -125, -62, -31, 250, 125, 62, 31};
// Read-FIFO spread factor of each byte lane, for register 0x70 bits 0-4.
constexpr UINT8 ByteFactor[kByteLaneCount] = {0, 4, 1, 5, 2, 6, 3, 7, 8};

// Policy switch of the clock change inside the controller configuration.
constexpr UINT32 kSwitchClockChange = 68;
// DDR4 MR2 dynamic on-die termination field (bits 9-11).
constexpr UINT16 kDdr4Mr2RttWrMask = 0x0E00;

// Step: on every path and pass, after SPD decoding and the frequency choice.
StepStatus ConfigureMemoryController(MemoryInitContext* ctx);
// Step: DDR4 write-rank defaults for ranks with dynamic termination, then the test
// engine's default patterns.
StepStatus SetDdr4ByteDefaults(MemoryInitContext* ctx);

// Host bridge 0:0.0 configuration register through the platform's index/data ports.
UINT32 ReadHostBridgeConfig(MemoryInitContext* ctx, UINT32 reg);
void ProgramOdtMatrix(MemoryInitContext* ctx);
void ProgramPowerDownMode(MemoryInitContext* ctx);
UINT8 SplitTrimValue(INT16 value);
StepStatus ProgramCompRatiosFromImpedance(MemoryInitContext* ctx);
