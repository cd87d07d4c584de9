// LPDDR3 command-address training. In the DRAM's CA training mode (entered with MR41
// or MR48, left with MR42) the device returns the levels it samples on its CA pins on
// some of its DQ pins, which the byte lanes' feedback register shows. The training
// finds a command and control delay at which every rank returns the pattern, learns
// which DQ bit returns which CA bit, centres each rank's control delay and the two
// clock sub-fields, centres the command delays of each CA half, and programs the
// learned CA-to-DQ map into the controller.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// One entry of a CA pattern list: the CA word of the rising edge, the second word (the
// falling edge) and whether the entry selects the rank.
struct CaPatternEntry {
  UINT32 CaWord;
  UINT32 SecondWord;
  UINT32 Select;
};
struct CaPatternLoad {
  UINT8 Rank;
  const CaPatternEntry* List;
  UINT8 Count;
  UINT32 A, B, C;
};

enum CaTrainingModeKind : UINT8 {
  CaTrainingEnterFirst = 0,  // MR41
  CaTrainingEnterSecond = 1,  // MR48
  CaTrainingExit = 2,         // MR42
};

// Controls of the two-run pattern test: the second run drives the complement.
constexpr UINT32 kCaControlFirstRun = 0x300000, kCaControlSecondRun = 0x700000;
constexpr UINT32 kCaControlB = 0x400000;

StepStatus TrainLpddrCa(MemoryInitContext* ctx);
StepStatus SetCaTrainingMode(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask, UINT8 kind);
void SetCaPatternControls(MemoryInitContext* ctx, UINT8 ch, UINT32 a, UINT32 b, UINT32 c);
void LoadCaPattern(CaPatternLoad load, MemoryInitContext* ctx, UINT8 ch);
void UnpackCmdFields(UINT32 caWord, UINT32 secondWord, UINT32* address, UINT32* bank,
                     UINT32* command);
// The 64-bit sequencer entry of one pattern-list element for `rank`.
UINT64 CaSequencerEntry(const CaPatternEntry& entry, UINT8 rank);
void PulseTestEngine(MemoryInitContext* ctx, UINT8 chMask);
void EnableLaneFeedbackMode(MemoryInitContext* ctx);
void RestoreLaneControl(MemoryInitContext* ctx);
// A lane whose DRAM returns no CA levels (the second byte of a 32-bit device pair).
bool CaLaneWithoutFeedback(MemoryInitContext* ctx, UINT8 ch, UINT8 lane);
// The two-run test of every present rank; *passedRanks receives the ranks on which
// every lane returned the pattern. A mode-register failure is returned as the status.
StepStatus RunCaPatternTest(MemoryInitContext* ctx, UINT8* passedRanks);
StepStatus FindCaStartPoint(MemoryInitContext* ctx);
StepStatus DiscoverCaToDqMap(MemoryInitContext* ctx);
UINT8 RecordCaToDqBits(MemoryInitContext* ctx, UINT8 ch, const UINT8 samples[8], UINT8 phase);
UINT32 RotateLeft24(UINT32 x);
StepStatus CenterControlTiming(MemoryInitContext* ctx);
// Edge arrays: 72 bytes [channel][rank][lane] at channel x 36 + rank x 9 + lane.
constexpr UINT32 kCaEdgeCount = 72;
constexpr UINT32 CaEdgeIndex(UINT8 ch, UINT8 rank, UINT8 lane) {
  return ch * 36u + rank * 9u + lane;
}
StepStatus FindControlEdges(MemoryInitContext* ctx, UINT8 rank, INT32 from, INT32 to, INT32 step,
                            UINT8 edges[kCaEdgeCount]);
void ComputeControlCenters(MemoryInitContext* ctx, const UINT8 lowEdges[kCaEdgeCount],
                           const UINT8 highEdges[kCaEdgeCount], INT32 rankCentres[8],
                           INT32 halfClocks[4]);
StepStatus CenterCaPerHalf(MemoryInitContext* ctx);
StepStatus FindCaEdges(MemoryInitContext* ctx, UINT8 rank, INT32 from, INT32 to, INT32 step,
                       UINT8 edges[kCaEdgeCount]);
void ComputeCaCenters(MemoryInitContext* ctx, const UINT8 lowEdges[kCaEdgeCount],
                      const UINT8 highEdges[kCaEdgeCount], INT32 centres[4]);
void ProgramCaToDqMap(MemoryInitContext* ctx);
StepStatus MeasureLpddrCommandMargin(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask);
void FindClockShiftLimit(MemoryInitContext* ctx, UINT8 chMask, UINT8 rankMask, INT32 limit,
                         INT32 step, INT32 out[2]);
