// The electrical optimization steps of full boot: each tunes one group of the data
// lanes' electrical settings with one sweep of the sweep-and-optimize engine (write
// drive with transmit equalization, drive up/down balance, host termination, write
// slew, read equalization per rank and per lane, the DRAM output driver), some then
// re-centre the timings and reference voltages the new settings moved.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// The shared body of the two write-drive sweeps: with centering, the sweep with the
// power row and loop exponent 13, then the write reference and write timing are
// re-centred and the timing centring's status is returned; without, the sweep with
// loop exponent 16 and no power row, and 0.
StepStatus OptimizeWriteDriveAndEqualization(MemoryInitContext* ctx, UINT8 withCentering);

StepStatus OptimizeWriteDriveWithOffset(MemoryInitContext* ctx);
StepStatus OptimizeWriteDrive(MemoryInitContext* ctx);
StepStatus OptimizeWriteDriveUpDown(MemoryInitContext* ctx);
StepStatus OptimizeHostOdt(MemoryInitContext* ctx);
StepStatus OptimizeWriteSlewRate(MemoryInitContext* ctx);
StepStatus OptimizeReadRankEqualization(MemoryInitContext* ctx);
StepStatus OptimizeReadEqualization(MemoryInitContext* ctx);
StepStatus OptimizeDramDriver(MemoryInitContext* ctx);

// The sweep limits of the host termination after the narrowing that keeps both
// termination codes (MC 0x3A04) inside 0..63 at every swept offset.
void GetHostOdtSweepLimits(MemoryInitContext* ctx, INT8* low, INT8* high);
// While the write drive is swept on DDR3/DDR4, the read-to-read same-rank fields of
// MC 0x400C run 8 above the image; saturating at the field's top.
UINT32 WidenedReadTurnaround(UINT32 image);
