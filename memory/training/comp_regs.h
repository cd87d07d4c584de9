// Register map of the compensation loop and of the per-lane and command-block
// settings the electrical setters move: the shared comp targets (MC 0x3A14, 0x3A18),
// the codes the loop derives from them (MC 0x3A00-0x3A10), the per-lane comp offsets
// (data-lane register 0x68) with the equalization and slew bits beside them, and the
// command-block comp offsets and group mode. The update request bit is in
// memory/core/mc_regs.h (MC 0x5F08), comp control C in memory/training/data_lane_map.h.
#pragma once

#include "memory/core/reg_field.h"

// ---- code registers (read only to the module) ----
constexpr UINT32 kMcCompDqCodes = 0x3A00;
constexpr RegField kCompDqDriveCodeA{0, 6};
constexpr RegField kCompDqDriveCodeB{9, 6};
constexpr RegField kCompDqSlewCode{20, 5};
constexpr RegField kCompDqThirdCode{26, 6};
constexpr RegField kCompDqDriveCoarseUp{2, 4};    // drive-up code in steps of 4
constexpr RegField kCompDqDriveCoarseDown{11, 4};  // drive-down code in steps of 4
constexpr UINT32 kMcCompDqOdtCodes = 0x3A04;
constexpr RegField kCompDqOdtCodeA{0, 6};
constexpr RegField kCompDqOdtCodeB{26, 6};
constexpr UINT32 kMcCompCommandCodes = 0x3A08;
constexpr UINT32 kMcCompControlCodes = 0x3A0C;
constexpr RegField kCompGroupSlewCode{0, 6};  // command and control
constexpr RegField kCompGroupDriveCodeA{12, 6};
constexpr RegField kCompGroupDriveCodeB{18, 6};
constexpr UINT32 kMcCompClockCodes = 0x3A10;
constexpr RegField kCompClockSlewCode{0, 5};
constexpr RegField kCompClockDriveCodeA{11, 6};
constexpr RegField kCompClockDriveCodeB{17, 6};

// ---- comp control A, MC 0x3A14: termination range, code difference, targets 0-4 ----
constexpr UINT32 kMcCompControlA = 0x3A14;
constexpr UINT32 kCompOdtRangeSelect = Bit(3);
constexpr RegField kCompOdtCodeDifference{4, 6};
constexpr UINT32 kCompOdtDifferenceEnable = Bit(10);
constexpr RegField kCompTargetDqDrive{11, 4};
constexpr RegField kCompTargetDqOdt{15, 5};
constexpr RegField kCompTargetCommandDrive{20, 4};
constexpr RegField kCompTargetControlDrive{24, 4};
constexpr RegField kCompTargetClockDrive{28, 4};
// ---- comp control B, MC 0x3A18: slew targets (bit 4 full mode, bits 0-3 cells - 1) ----
constexpr UINT32 kMcCompControlB = 0x3A18;
constexpr RegField kCompTargetDqSlew{0, 5};
constexpr RegField kCompTargetCommandSlew{5, 5};
constexpr RegField kCompTargetControlSlew{10, 5};
constexpr RegField kCompTargetClockSlew{15, 5};
constexpr UINT8 kSlewFullMode = 0x10;
constexpr RegField kSlewCells{0, 4};  // cells - 1
// ---- comp control C, MC 0x3A28: the channel's average read equalization B ----
constexpr RegField kCompAverageRxEqB{17, 3};

// ---- data-lane register 0x68: signed per-lane comp offsets ----
constexpr RegField kOffDriveUp{0, 6};
constexpr RegField kOffDriveDown{6, 6};
constexpr RegField kOffOdtUp{12, 5};
constexpr RegField kOffOdtDown{17, 5};
constexpr RegField kOffCompThird{22, 5};
constexpr RegField kOffSlew{27, 5};
// ---- data-lane registers 0x6C, 0x70, 0x80 ----
constexpr RegField kLaneRxEqA{10, 4};      // 0x6C
constexpr RegField kLaneRxEqB{26, 3};      // 0x70
constexpr UINT32 kLaneSlewOff = Bit(31);   // 0x70: slew control off
constexpr UINT32 kCtlOdtRangeSelect = Bit(26);  // 0x80, channel image
// The write-side rank field of equalization: 0x30 | level.
constexpr UINT8 kTxRankEqBase = 0x30;

// ---- DDR I/O mode, MC 0x2008: written after every comp-offset change ----
// Bit 5 re-reads the lane comp offsets and bit 23 applies them to the drivers at the
// next comp update; the image itself keeps neither.
constexpr UINT32 kDdrIoModeCompOffsetsReload = Bit(5) | Bit(23);

// ---- command blocks (+ kCommandBlockStride x channel) ----
constexpr UINT32 kMcCommandCompOffsetsA = 0x1404;
constexpr UINT32 kMcCommandCompOffsetsB = 0x1A04;
constexpr RegField kCmdOffsetSlew{0, 5};
constexpr RegField kCmdOffsetDriveUp{9, 4};
constexpr RegField kCmdOffsetDriveDown{13, 4};
constexpr UINT32 kMcCommandGroupModeA = 0x140C;
constexpr UINT32 kMcCommandGroupModeB = 0x1A0C;
constexpr RegField kCmdGroupMode{13, 2};
