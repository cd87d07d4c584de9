// The DRAM's own impedances in ohms, decoded from the mode-register images the module
// keeps per rank (termination while writing, nominal and parked termination of this DIMM
// or the other one, output driver), or from a given table index while a sweep tries one.
// 0xFFFF: termination off.
#pragma once

#include "memory/core/memory_context.h"

UINT16 GetDramTerminationOhms(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 setting,
                              UINT8 useIndex, UINT8 index);
