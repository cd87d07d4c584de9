// The steps of memory initialization in run order. Masks: 0x3F every path and pass,
// 0x31 full boot only, 0x32 fast boot only, 0x3E every path but full boot, 0x33
// full and fast, 0x3C warm and S3, 0x21 full boot in the second pass only, 0x27
// full, fast and warm in the second pass only.
#include "memory/core/controller_config.h"
#include "memory/training/vref_range.h"
#include "memory/training/vref_setters.h"
#include "memory/training/command_early.h"
#include "memory/training/command_late.h"
#include "memory/training/read_centering.h"
#include "memory/training/read_vref_centering.h"
#include "memory/training/write_centering.h"
#include "memory/training/write_vref_centering.h"
#include "memory/training/turnaround_optimization.h"
#include "memory/training/receive_enable.h"
#include "memory/training/power_model.h"
#include "memory/training/command_vref.h"
#include "memory/training/sense_amp_calibration.h"
#include "memory/training/margin_report.h"
#include "memory/training/final_margin_check.h"
#include "memory/training/write_leveling.h"
#include "memory/training/electrical_optimization.h"
#include "memory/training/comp_recentre.h"
#include "memory/training/termination_optimization.h"
#include "memory/core/mode_registers.h"
#include "memory/core/dram_init.h"
#include "memory/core/spd_decode.h"
#include "memory/core/memory_map.h"
#include "memory/core/memory_test_steps.h"
#include "memory/core/saved_data.h"
#include "memory/core/finalisation.h"
#include "memory/core/capability_steps.h"
#include "memory/core/step_engine.h"

namespace {
// Stands in the switch column for a row that no policy switch governs, here row 53 alone.
// RowSelection asks about a switch while its number is below this value, so 0 to 76 go to the
// module's rule and the platform's veto, and 77 goes to neither. Such a row still has to pass the
// attempt, boot path and pass checks: row 53 has mask 0x31 and runs on full boot only. A new
// switch number must stay below the limit, or its rule and the veto would silently stop being
// asked.
constexpr UINT32 kNone = kStepSwitchNone;
// RowSelection drops a row once the retry counter has reached its limit. The engine sets the
// counter to 0 at the start of each pass and adds one per requested repeat, and it gives up after
// the second request, so the counter gets no further than 2 and a limit of 255 drops nothing. Row
// 49 is the contrast: its limit of 1 lets CheckFinalMargins run at counter 0, and on the repeat
// the test 1 >= 1 leaves it out, so the check cannot ask for another repeat.
constexpr UINT8 kAny = 255;  // attempt limit that the retry counter never reaches
}  // namespace

// Row order is run order. A function may appear twice under different conditions:
// ResetDramAndWriteModeRegisters is row 8 on full boot but row 58 on fast boot, after
// RestoreControllerRegisters, and CenterCommandVref is row 24 under switch 39 and row 27 under 41.
// Progress codes therefore do not identify a row; rows 34 and 35 share 0xDD32 with different
// functions. The run trace notes the row index, so inserting a row renumbers the later ones, and
// kStepTableRows must grow with it. With fewer entries than that count, the tail rows would have a
// null function and be skipped.
const StepRecord kStepTable[kStepTableRows] = {
    {ValidateFastBoot, 0xDD1B, 0, 0x32, kAny},                // 0
    {RestoreMemoryOutputs, 0xDD1C, 1, 0x3E, kAny},            // 1
    {ReconcileMailboxSettings, 0xDD1E, 4, 0x3F, kAny},        // 2
    {ProcessSpdData, 0xDD20, 3, 0x31, kAny},                  // 3
    {SetEccAndCarveOutOutputs, 0xDD21, 5, 0x3F, kAny},        // 4
    {CheckControllerCapabilities, 0xDD22, 6, 0x3F, kAny},     // 5
    {ConfigureMemoryController, 0xDD23, 7, 0x3F, kAny},       // 6
    {ProgramMemoryMap, 0xDD24, 8, 0x3F, kAny},                // 7
    {ResetDramAndWriteModeRegisters, 0xDD26, 9, 0x31, kAny},  // 8
    {SetDdr4ByteDefaults, 0xDD27, 10, 0x33, kAny},            // 9
    {CalibrateSenseAmpOffsets, 0xDD29, 14, 0x31, kAny},       // 10
    {SweepReadVrefWithMpr, 0xDD4C, 24, 0x31, kAny},           // 11
    {TrainCommandEarly, 0xDD28, 12, 0x31, kAny},              // 12
    {InitLpddrModeRegisters, 0xDD25, 13, 0x31, kAny},         // 13
    {TrainReceiveEnable, 0xDD2B, 16, 0x31, kAny},             // 14
    {CenterReadTimingWithMprStep, 0xDD2A, 15, 0x31, kAny},    // 15
    {SelectLpddrWriteLatencySet, 0xDD2D, 18, 0x31, kAny},     // 16
    {TrainWriteLeveling, 0xDD2C, 17, 0x31, kAny},             // 17
    {SweepWriteVrefStep, 0xDD31, 21, 0x31, kAny},             // 18
    {OptimizeWriteDriveWithOffset, 0xDD11, 22, 0x31, kAny},   // 19
    {CenterWriteTiming, 0xDD2E, 19, 0x31, kAny},              // 20
    {CenterWriteVref, 0xDD4B, 20, 0x31, kAny},                // 21
    {SweepReadVref, 0xDD34, 23, 0x31, kAny},                  // 22
    {CenterReadTiming, 0xDD2F, 25, 0x31, kAny},               // 23
    {CenterCommandVref, 0xDD3A, 39, 0x31, kAny},              // 24
    {ApplyCommandRate, 0xDD3D, 61, 0x31, kAny},               // 25
    {TrainCommandLate, 0xDD3E, 45, 0x31, kAny},               // 26
    {CenterCommandVref, 0xDD3A, 41, 0x31, kAny},              // 27
    {OptimizeCommandDriveStrength, 0xDD4F, 42, 0x31, kAny},   // 28
    {OptimizeCommandSlewRate, 0xDD4E, 40, 0x31, kAny},        // 29
    {ShiftCommandTimingFinal, 0xDD53, 46, 0x31, kAny},        // 30
    {ReportPowerSavings, 0xDD49, 36, 0x31, kAny},             // 31
    {OptimizeDramDriver, 0xDD46, 27, 0x31, kAny},             // 32
    {OptimizeDimmOdt, 0xDD30, 28, 0x31, kAny},                // 33
    {OptimizeWriteDrive, 0xDD32, 29, 0x31, kAny},             // 34
    {OptimizeWriteDriveUpDown, 0xDD32, 30, 0x31, kAny},       // 35
    {OptimizeHostOdt, 0xDD35, 32, 0x31, kAny},                // 36
    {OptimizeWriteSlewRate, 0xDD45, 31, 0x31, kAny},          // 37
    {OptimizeReadRankEqualization, 0xDD36, 33, 0x31, kAny},   // 38
    {OptimizeReadEqualization, 0xDD37, 34, 0x31, kAny},       // 39
    {RecenterCompTargets, 0xDD41, 35, 0x31, kAny},            // 40
    {ApplyDimmDateWorkaround, 0xDD4D, 62, 0x31, kAny},        // 41
    {OptimizeRoundTripLatency, 0xDD3F, 47, 0x31, kAny},       // 42
    {OptimizeTurnaroundTimings, 0xDD40, 48, 0x31, kAny},      // 43
    {CenterWriteVrefAtTimingPoints, 0xDD3B, 43, 0x31, kAny},  // 44
    {CenterReadVref, 0xDD3C, 44, 0x31, kAny},                 // 45
    {CenterWriteTimingAtVrefPoints, 0xDD38, 37, 0x31, kAny},  // 46
    {CenterReadTimingAtVrefPoints, 0xDD39, 38, 0x31, kAny},   // 47
    {CenterReceiveEnable, 0xDD47, 50, 0x31, kAny},            // 48
    {CheckFinalMargins, 0xDD58, 74, 0x31, 1},                 // 49
    {ReportRankMargins, 0xDD44, 52, 0x31, kAny},              // 50
    {ReportPowerSavings, 0xDD49, 36, 0x31, kAny},             // 51
    {SelectVrefDqRange, 0xDD73, 49, 0x31, kAny},              // 52
    {ProgramModeRegisterCopies, 0xDD48, kNone, 0x31, kAny},   // 53
    {ConfigureRowHammerMitigation, 0xDD51, 64, 0x31, kAny},   // 54
    {FinalizeMemoryController, 0xDD50, 63, 0x31, kAny},       // 55
    {SaveMemoryContext, 0xDD42, 51, 0x31, kAny},              // 56
    {RestoreControllerRegisters, 0xDD43, 54, 0x3E, kAny},     // 57
    {ResetDramAndWriteModeRegisters, 0xDD26, 9, 0x32, kAny},  // 58
    {SetPerRankIoControl, 0xDD70, 56, 0x3C, kAny},            // 59
    {PrepareNormalOperation, 0xDD71, 57, 0x3E, kAny},         // 60
    {CheckRankGeometryAndTest, 0xDD5B, 59, 0x21, kAny},       // 61
    {ScrubMemory, 0xDD5C, 60, 0x33, kAny},                    // 62
    {ProgramRailsByMailbox, 0xDD61, 66, 0x3F, kAny},          // 63
    {SequenceModeTransition, 0xDD5A, 65, 0x3F, kAny},         // 64
    {RunSecureLaunchHookStep, 0xDD60, 58, 0x27, kAny},        // 65
    {CompleteMemoryInit, 0xDD5D, 67, 0x3F, kAny},             // 66
};
