// Centering engines: a parameter swept over its whole range and each byte lane set to
// the middle of its longest passing run; a two-dimensional search that steps a second
// parameter and re-centres the first at each point; and the wide-eye timing shift.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Minimum acceptable eye width in steps.
UINT8 GetMinEyeWidth(MemoryInitContext* ctx, UINT8 useProfile);
// param: ReadTiming, WriteTiming, ReceiveEnable, ReadVref, WriteVref or CommandVref;
// loops: the test's loop exponent.
StepStatus CenterParamByOffsetSweep(MemoryInitContext* ctx, UINT8 chMask, UINT8 param,
                                    UINT8 resetPerBit, UINT8 loops, UINT32 reserved,
                                    UINT8 useProfile);
// mode 0 re-centres the primary with CenterParamByOffsetSweep, mode 1 with the read
// centring on the DRAM's predefined pattern. start must be below end.
StepStatus SweepSecondaryRecenterPrimary(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask,
                                         UINT8 primary, UINT8 secondary, INT8 start, INT8 end,
                                         UINT8 step, UINT32 reserved, UINT8 mode, UINT32 reserved2);
// side 1 read, 2 write; 1 when a byte lane was shifted.
UINT8 ApplyWideEyeTimingShift(MemoryInitContext* ctx, MarginTable* table, UINT8 side);
