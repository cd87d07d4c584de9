// Delays of the command, control and clock signal groups of a channel, with the
// channel record's copies; a clock move takes the data delays of the ranks it moves
// along so that data timing stays aligned to the clock.
#pragma once

#include "memory/core/memory_context.h"

enum CommandTimingGroup : UINT8 {
  ClockGroup = 0,
  CommandGroupA = 1,
  CommandGroupB = 2,
  CommandGroupC = 3,
  ControlGroup = 4,
};

// Slots of ChannelOutputRecord.CommandDelays.
constexpr unsigned kCommandDelayGroupC = 0;  // [0], [1]: 0x1208
constexpr unsigned kCommandDelayGroupB = 2;  // [2], [3]: 0x1A08
constexpr unsigned kCommandDelayGroupA = 4;  // [4], [5]: 0x1408

// ClockGroup: value is a signed change of the stored delay (wraps modulo 128); other
// groups: value is the new delay (clamped to 0..127). Published service.
void EFIAPI SetCommandGroupTiming(MemoryInitContext* ctx, UINT8 channel, UINT8 group,
                                  UINT8 rankMask, UINT8 subMask, INT32 value, UINT8 save);
void GetCommandTimingMax(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT32 reserved,
                         UINT16* maximum);
void GetRankDataTimingRange(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT16* minimum,
                            UINT16* maximum);
void ShiftRankDataTimings(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT16 byteMask,
                          INT8 delta, UINT8 save);
UINT8 FindOtherDimm(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask);
