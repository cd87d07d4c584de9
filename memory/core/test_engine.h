// Programming of the controller's test-pattern engine: the data-pattern buffer and
// its LFSR seeds, the command/address pattern, the address range, the subsequence
// list and loop count, and the runs. Per-lane error results are read by the margin
// engines; a run returns the per-channel error bits.
#pragma once

#include <cstddef>

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

#pragma pack(push, 1)
struct TestAddress {
  UINT16 Rank;
  UINT16 Bank;
  UINT16 Row;
  UINT16 Column;
};
static_assert(sizeof(TestAddress) == 8);

struct TestRangeRecord {
  TestAddress Start;
  TestAddress End;
  UINT8 Order[4];
  UINT32 Increment[4];
  UINT16 Wrap[4];
};
static_assert(sizeof(TestRangeRecord) == 44);
static_assert(offsetof(TestRangeRecord, Start) == 0);
static_assert(offsetof(TestRangeRecord, End) == 8);
static_assert(offsetof(TestRangeRecord, Order) == 16);
static_assert(offsetof(TestRangeRecord, Increment) == 20);
static_assert(offsetof(TestRangeRecord, Wrap) == 36);

struct TestSubsequenceRecord {
  UINT16 Size;  // cache lines; SetupMemoryTest replaces it by its encoded form
  UINT32 FieldB;
  UINT32 FieldC;
  UINT8 Kind;
};
#pragma pack(pop)

extern const TestRangeRecord TestRangeBasic;
extern const TestRangeRecord TestRangeCmdDdr4;
extern const TestRangeRecord TestRangeCmdOther;
extern const TestRangeRecord TestRangeReadDdr3;
extern const TestRangeRecord TestRangeReadDdr4;
extern const TestRangeRecord TestRangeReadLpddr3;

// Test modes of SetupMemoryTest (which subsequences run).
enum TestMode : UINT8 {
  TestModeWriteRead = 0,
  TestModeReadOnly = 2,
  TestModeDoubleReadWrite = 3,
  TestModeLongSequence = 4,
  TestModeMixedSequence = 5,
  TestModeWriteReadMode6 = 6,
};
constexpr UINT16 kPresetTestLines = 128;
constexpr UINT8 kZqShort = 2;

// n | flag for n up to the limit, else the power-of-two exponent of n.
UINT32 EncodeTestCount(UINT32 n, UINT32 limit, UINT32 flag);
UINT64 TestAddressRegister(const TestAddress& address);

void LoadTestPatterns(MemoryInitContext* ctx);
void WritePatternSeeds(MemoryInitContext* ctx, const UINT32 seeds[3]);
void ProgramBitPatterns(MemoryInitContext* ctx, UINT32 pattern, UINT32 select, UINT8 count,
                        UINT16 start);
void ProgramPatternBuffer(MemoryInitContext* ctx, const UINT8* byteMap, const UINT8* indexList,
                          UINT8 period, UINT16 start);
void ProgramCmdAddrPattern(MemoryInitContext* ctx, UINT8 channel, UINT8 period, UINT8 victim);
void DisableCmdAddrPattern(MemoryInitContext* ctx);
// Every pointer may be null: that part of the programming is skipped.
void ProgramTestAddressRange(MemoryInitContext* ctx, UINT8 channel, const TestAddress* start,
                             const TestAddress* end, const UINT8* order, const UINT32* increments,
                             const UINT16* wraps, const UINT8* q, const UINT8* r, const UINT8* s);
StepStatus SetupMemoryTest(MemoryInitContext* ctx, UINT8 chMask, UINT8 mode, UINT16 lines,
                           UINT8 loopExponent, const TestRangeRecord* range, UINT8 errorMode,
                           TestSubsequenceRecord* subsequence, UINT8 cmdPattern, UINT8 unused,
                           UINT32 timingWord);
StepStatus SetupCmdPatternWriteReadTest(MemoryInitContext* ctx, UINT8 chMask, UINT8 loopExponent,
                                        UINT8 errorMode);
StepStatus SetupBasicWriteReadTest(MemoryInitContext* ctx, UINT8 chMask, UINT8 loopExponent,
                                   UINT8 errorMode);
StepStatus SetupReadTest(MemoryInitContext* ctx, UINT8 chMask);
void SetupRankTest(MemoryInitContext* ctx, TestRangeRecord* range, UINT8 rank, UINT8 unused,
                   UINT8* firstCall);
// Bit ch set when channel ch reported an error (or never finished its run).
UINT8 RunMemoryTest(MemoryInitContext* ctx, UINT8 chMask, UINT8 kind, const UINT8* stepData,
                    UINT8 first, UINT8 ioOverride);

// Time-stamp units a run may take before its channels count as failed.
constexpr UINT64 kTestRunTimeout = 1000000;
