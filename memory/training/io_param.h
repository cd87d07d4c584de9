// The electrical settings of the DRAM interface and their one setter, and the
// compensation (comp) loop behind the driver, termination and slew settings: the
// shared comp targets, the codes the loop derives from them, the conversion of an
// impedance or a slew delay into a target, and the reconciliation of per-channel
// command comp choices.
#pragma once

#include "memory/core/memory_context.h"

enum IoParam : UINT8 {
  DqDriveUpDown = 0,
  DqSlewRate = 1,
  DqCompThird = 2,
  TxRankEqualization = 3,
  DqOdtUpDown = 4,
  RxRankEqualization = 5,
  RxEqualizationA = 6,
  RxEqualizationB = 7,
  DimmRttWrNom = 8,
  DimmRttWr = 9,
  DimmRttNom = 10,
  OtherDimmRttNom = 11,
  DimmRttPark = 12,
  OtherDimmRttPark = 13,
  DramDriveStrength = 17,
  DqDriveUp = 18,
  DqDriveDown = 19,
  DqDriveUpCoarse = 20,
  DqDriveDownCoarse = 21,
  DqOdtUp = 22,
  DqOdtDown = 23,
  CommandSlewRate = 28,
  CommandDriveStrength = 31,
  CommandGroupMode = 32,
};

enum CompType : UINT8 {
  DqOdtComp = 0,
  DqDriveComp = 1,
  CommandDriveComp = 2,
  ControlDriveComp = 3,
  ClockDriveComp = 4,
  DqSlewComp = 5,
  CommandSlewComp = 6,
  ControlSlewComp = 7,
  ClockSlewComp = 8,
  DqOdtRangeSelect = 9,
};
constexpr UINT8 kImpedanceCompTypes = 5;  // CompType 0-4 take a target in ohms

// DqSlewRate value that turns the lane's slew control off.
constexpr INT16 kSlewControlOff = -17;

// Applies one setting to a byte lane (per-byte identifiers), to the present ranks of
// rankMask (per-rank identifiers) or to the channel. With update the images (register
// shadow, channel record, stored mode registers) follow; without, only the hardware
// changes.
void SetIoParameter(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT8 byte, UINT8 param,
                    INT16 value, UINT8 update);
// Writes one comp target, lets the loop settle and returns the resulting code.
UINT8 SetCompTarget(MemoryInitContext* ctx, UINT8 type, INT8 value, UINT8 recheck, UINT8 update);
// The code in use for a setting: the first (which 0), the second (1), or for which 2
// the larger of the two when the first is above 32 and the smaller otherwise.
UINT8 ReadCompCode(MemoryInitContext* ctx, UINT8 param, UINT8 which);
// 0, or 1 (nothing written) for a type that takes no impedance or a reference and
// impedance that are both 0.
UINT32 SetCompTargetFromOhms(MemoryInitContext* ctx, UINT8 compType, UINT16 ohms);
// 0, or 1 (nothing written) for a type that is not a slew type or a delay of 0.
UINT32 SetSlewRateComp(MemoryInitContext* ctx, UINT8 compType, UINT8 cellDelayPs);
// The slew target encoding of a number of delay cells.
UINT8 GetSlewCellSetting(MemoryInitContext* ctx, UINT8 cells);
// After a command comp sweep: one shared target (the rounded average of the channels'
// chosen targets) and per-channel offsets that bring each channel to its wanted code.
UINT8 ProgramCommandCompOffsets(MemoryInitContext* ctx, UINT8 chMask, const INT32 targets[2],
                                const UINT8 codes[2], UINT8 param);

// Signed division rounded to the nearest integer, halves away from zero.
constexpr INT32 RoundedQuotient(INT32 num, INT32 den) {
  const bool negative = (num < 0) != (den < 0);
  const UINT32 n = static_cast<UINT32>(num < 0 ? -num : num);
  const UINT32 d = static_cast<UINT32>(den < 0 ? -den : den);
  const INT32 q = static_cast<INT32>((2 * n + d) / (2 * d));
  return negative ? -q : q;
}
