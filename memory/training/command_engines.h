// The command-bus engines: the pass/fail edge search and centring of one command
// timing group, the clock sweep with the data delays following, the shift of every
// command timing of a channel, and the centring of all command groups. They measure
// with the command/address write-read pattern of the test-pattern engine, which
// fails a whole channel when a command is sampled wrongly; the DRAM is initialized
// again after such a failure, since it may have taken a garbled command.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// Smallest acceptable window of a centred command group (LPDDR3: its groups other
// than the clock).
constexpr INT32 kCommandWindowMin = 18, kCommandWindowMinLpddr = 12;
// The command reference voltage offsets every edge point is tested at.
constexpr INT32 kCommandEdgeVrefOffset = 8;

// Moves the command reference voltage of both channels' domains to `offset`.
void ApplyCommandVref(MemoryInitContext* ctx, INT32 offset);

// Binary search per channel of chMask between from[ch] and to[ch]: downward it leaves
// the lowest passing delay in to[], upward the highest passing delay in from[].
StepStatus FindCommandEdge(MemoryInitContext* ctx, UINT8 group, UINT8 chMask, UINT8 rankMask,
                           UINT8 subMask, INT32 from[2], INT32 to[2], UINT8 upward);
// Centres `group` between its edges, one start value per channel; StepCommandMarginTooSmall
// when a window is narrower than its minimum (the centre is set all the same).
StepStatus CenterCommandGroup(MemoryInitContext* ctx, UINT8 group, UINT8 rankMask, UINT8 subMask,
                              const INT32* start, UINT8 save);
// Sweeps the clock of the ranks of rankMask by offsets lo[ch]..hi[ch] from each rank's
// stored clock (data delays following) and books the widest passing run in the
// command-timing margin cells (tenths of a step, as |start| and |end|). With `final`
// the clock moves to the middle of that run. Only the clock group (0) is swept.
StepStatus SweepCommandMargin(MemoryInitContext* ctx, UINT8 group, UINT8 chMask, UINT8 rankMask,
                              UINT8 subMask, const INT8 lo[2], const INT8 hi[2], UINT8 step,
                              const INT8* vrefOffsets, UINT8 direct, UINT8 final);
// Moves every command, control and clock delay of the channel by delta (saved).
void ShiftCommandTiming(MemoryInitContext* ctx, UINT8 ch, INT32 delta);
// Centres the command groups of all present ranks.
StepStatus TrainCommandGroups(MemoryInitContext* ctx, UINT8 chMask, UINT8 loopExponent,
                              UINT8 setPattern, UINT8 save);
