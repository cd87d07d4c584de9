/*
 * Programs the memory controller's test engine and runs tests on it. The setup functions write
 * address range, loop count, subsequences and error handling per channel, mostly through
 * SetupMemoryTest; RunMemoryTest then starts the engine step by step, waits for the channels and
 * returns a mask of failing ones. A setup must come before a run, because the run changes selected
 * registers and takes the rest, including the stop-on-error mode, as it finds them. Pattern
 * loading is separate and fills the pattern rows and seeds of every present channel. The preset
 * setups also leave a pattern id and loop shift in the outputs.
 */
#include "memory/core/dram_commands.h"
#include "memory/core/test_engine.h"

#include "frame/stages_not_built.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/core/test_engine_regs.h"
#include "memory/training/ddr_io.h"

// ---- presets: start, end (rank, bank, row, column), order, increments, wraps ----
const TestRangeRecord TestRangeBasic = {
    {0, 0, 0, 0}, {0, 0, 0, 1023}, {0}, {32, 0, 0, 0}, {1, 0, 0, 1}};
const TestRangeRecord TestRangeCmdDdr4 = {
    {0, 0, 0, 0}, {0, 15, 16383, 1023}, {0}, {32, 3, 3, 0}, {1, 1, 73, 53}};
const TestRangeRecord TestRangeCmdOther = {
    {0, 0, 0, 0}, {0, 7, 2047, 1023}, {0}, {32, 3, 3, 0}, {1, 1, 73, 53}};
const TestRangeRecord TestRangeReadDdr3 = {
    {0, 0, 0, 0}, {0, 0, 0, 1023}, {0}, {32, 0, 0, 0}, {1, 0, 0, 1}};
const TestRangeRecord TestRangeReadDdr4 = {
    {0, 0, 0, 0}, {0, 1, 0, 0}, {0}, {0, 0, 0, 0}, {0, 1, 0, 0}};
// Start and end are the same address, so this range covers a single spot in bank 4.
const TestRangeRecord TestRangeReadLpddr3 = {
    {0, 4, 0, 0}, {0, 4, 0, 0}, {0}, {0, 0, 0, 0}, {0, 0, 0, 0}};

namespace {

// Each limit and flag pair feeds EncodeTestCount: the limit is the largest count stored as it is,
// and the flag marks that form.
constexpr UINT32 kLineCountLimit = 127, kLineCountFlag = 0x80;
constexpr UINT32 kSizeLimit = 63, kSizeFlag = 0x40;
constexpr UINT32 kIncrementLimit = 31, kIncrementFlag = 0x80;
constexpr UINT32 kThirdIncrementLimit = 15, kThirdIncrementFlag = 0x20;
constexpr UINT32 kPatternRowSelect = 0x10000;
constexpr UINT32 kPatternWriteEnable = 0x08000000;
constexpr UINT32 kPatternIndexMax = 0xFFF;
constexpr UINT32 kCmdBufferStart = 16;
constexpr UINT32 kCmdPatternControlValue = 0x30000222;
constexpr UINT32 kCmdPatternControl2Value = 0x06010102;
constexpr UINT32 kCmdLfsrSeeds[3] = {0x00096EA1, 0x00CABEEF, 0x0053DEAD};
constexpr UINT32 kDataLfsrControlValue = 0x0A010102;
constexpr UINT32 kDefaultSeeds[3] = {0x00A10CA1, 0x00EF0D08, 0x00AD0A1E};
constexpr UINT32 kDefaultPatterns[9] = {0x86186186, 0x18618618, 0x30C30C30, 0xA28A28A2, 0x8A28A28A,
                                        0x14514514, 0x28A28A28, 0x92492492, 0x24924924};
constexpr UINT32 kSubsequenceTimingBit = 0x80000;
constexpr UINT32 kSubsequenceOptionsBase = 0x8690;
constexpr UINT32 kSubsequenceOptionsLong = 1u << 16;
constexpr UINT32 kErrorControlBase = 0xFFFF0001;
constexpr UINT32 kRankTestControl = 0x10001000;
constexpr UINT32 kRankTestOptions = 0x8392;
constexpr UINT32 kRankTestSize = 64;
constexpr UINT32 kRankTestWord0Flag = 0x400000;
constexpr UINT32 kRankTestWord1Flag = 0x08000000;
constexpr UINT8 kCommandControlValue = 4;
constexpr UINT8 kOrderLines = 4;
constexpr UINT32 kBankNibbleShift = 48 - 32;  // bits 48-51, in the high dword

bool Present(MemoryInitContext* ctx, UINT8 ch) {
  return IsChannelPresent(&ctx->Outputs, ch) != 0;
}
UINT32 ChannelReg(UINT32 reg, UINT8 ch) {
  return reg + kMcChannelStride * ch;
}
UINT32 EightStride(UINT32 reg, UINT8 ch) {
  return reg + kTeEightByteStride * ch;
}
UINT32 FourStride(UINT32 reg, UINT8 ch) {
  return reg + kTeFourByteStride * ch;
}
UINT32 SubsequenceReg(UINT8 ch, UINT8 j) {
  return kTeSubsequenceBase + kTeSubsequenceChannelStride * ch + 4u * j;
}
void Write64(MemoryInitContext* ctx, UINT32 reg, UINT64 value) {
  WriteMcReg64(ctx, reg, static_cast<UINT32>(value), static_cast<UINT32>(value >> 32));
}
UINT32 Lower(UINT32 a, UINT32 b) {
  return a < b ? a : b;
}
UINT32 RotateLeft1(UINT32 x) {
  return (x << 1) | (x >> 31);
}

void WritePatternRow(MemoryInitContext* ctx, UINT32 word0, UINT32 word1, UINT32 row, UINT32 index) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!Present(ctx, ch)) continue;
    WriteMcReg32(ctx, ChannelReg(kTePatternData0, ch), word0);
    WriteMcReg32(ctx, ChannelReg(kTePatternData1, ch), word1);
    WriteMcReg32(ctx, ChannelReg(kTePatternRow, ch), kPatternRowSelect | row);
    // The address write carries the write-enable bit, so it follows the data and row writes it
    // applies to. An index above 4095 is held at 4095 instead of spilling into other bits.
    WriteMcReg32(ctx, ChannelReg(kTePatternAddress, ch),
                 Lower(index, kPatternIndexMax) | kPatternWriteEnable);
  }
}
void EndPatternRows(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (Present(ctx, ch)) WriteMcReg32(ctx, ChannelReg(kTePatternRow, ch), 0);
  }
}

// Register position of command/address line g.
UINT32 CmdLinePosition(bool ddr4, UINT32 g) {
  // The lines fall into three runs with gaps between them. On DDR4, 0-16 stay in place, 17-20 go
  // to 24-27 and 21-24 go to 40-43; otherwise 16-18 go to 24-26 and 19-21 to 40-42. The last run
  // lies beyond bit 31, so callers need a 64-bit word.
  if (ddr4) {
    if (g >= 17 && g <= 20) return g + 7;
    if (g >= 21) return g + 19;
    return g;
  }
  if (g >= 16 && g <= 18) return g + 8;
  if (g >= 19) return g + 21;
  return g;
}

// Places an encoded count's value bits and flag bit into a register.
UINT32 PlaceCount(UINT32 encoded, UINT32 valueBits, UINT32 flag, unsigned valueAt,
                  unsigned flagAt) {
  const UINT32 value = encoded & ((1u << valueBits) - 1u);
  return (value << valueAt) | ((encoded & flag) ? (1u << flagAt) : 0u);
}

// Replaces the fields whose array is given and keeps the others from reg. The two-bit order
// entries run downwards from bits 7:6 for entry 0 to bits 1:0 for entry 3; the one-bit flags also
// put entry 0 at the top of their nibble.
UINT32 OrderBits(const UINT8* order, const UINT8* q, const UINT8* r, const UINT8* s, UINT32 reg) {
  if (order != nullptr) {
    reg &= ~0xFFu;
    for (unsigned i = 0; i < kOrderLines; ++i) reg |= (order[i] & 3u) << (6 - 2 * i);
  }
  auto flags = [&](const UINT8* t, unsigned top) {
    reg &= ~(0xFu << (top - 3));
    for (unsigned i = 0; i < kOrderLines; ++i) reg |= (t[i] & 1u) << (top - i);
  };
  if (q != nullptr) flags(q, 27);
  if (r != nullptr) flags(r, 31);
  if (s != nullptr) {
    flags(s, 23);
    // Giving s also clears bits 13-15, which no argument here can set.
    reg &= ~(0x7u << 13);
  }
  return reg;
}

// Fits four increments and four wraps into one 64-bit register and leaves a group untouched when
// its pointer is null. An increment of 3 is stored as 3 with its flag bit set, while 32 is over
// the limit of 31 and is stored as GetBitLength(31) with the flag clear.
UINT64 IncrementWrapBits(const UINT32* inc, const UINT16* wraps, UINT64 reg) {
  UINT32 low = static_cast<UINT32>(reg);
  UINT32 high = static_cast<UINT32>(reg >> 32);
  if (inc != nullptr) {
    high &= ~((0x1Fu << 24) | (1u << 31) | (0x1Fu << 12) | (1u << 19) | 0xFu | (1u << 5));
    low &= ~((0x1Fu << 12) | (1u << 19));
    high |= PlaceCount(EncodeTestCount(inc[0], kIncrementLimit, kIncrementFlag), 5, kIncrementFlag,
                       24, 31);
    high |= PlaceCount(EncodeTestCount(inc[1], kIncrementLimit, kIncrementFlag), 5, kIncrementFlag,
                       12, 19);
    high |= PlaceCount(EncodeTestCount(inc[2], kThirdIncrementLimit, kThirdIncrementFlag), 4,
                       kThirdIncrementFlag, 0, 5);
    low |= PlaceCount(EncodeTestCount(inc[3], kIncrementLimit, kIncrementFlag), 5, kIncrementFlag,
                      12, 19);
  }
  if (wraps != nullptr) {
    // The wrap fields are 3, 4, 12 and 8 bits wide and larger values lose their top bits: 1024
    // fits the third field, but 4096 would be stored as 0.
    high &= ~((0x7u << 20) | (0xFu << 6));
    low &= ~((0xFFFu << 20) | (0xFFu << 3));
    high |= ((wraps[0] & 7u) << 20) | ((wraps[1] & 0xFu) << 6);
    low |= ((wraps[2] & 0xFFFu) << 20) | ((wraps[3] & 0xFFu) << 3);
  }
  return (static_cast<UINT64>(high) << 32) | low;
}

// Both limits are inclusive slot numbers and must agree with what WriteSubsequences fills.
// Read-only starts at slot 1 because slot 0 holds the write of the default pair.
void SubsequenceLimits(UINT8 mode, UINT32& first, UINT32& last) {
  switch (mode) {
    case TestModeWriteRead:
      first = 0, last = 1;
      break;
    case TestModeReadOnly:
      first = 1, last = 1;
      break;
    case TestModeLongSequence:
      first = 0, last = 7;
      break;
    case TestModeMixedSequence:
      first = 0, last = 3;
      break;
    default:
      first = 0, last = 0;
      break;
  }
}

UINT32 WithOperation(UINT32 word, UINT32 op) {
  return kTeSubsequenceOperation.Put(word, op);
}

// f carries the line count and g the doubled count, which the combined read-write operations use.
// The long sequence fills 1 + 6 + 1 = 8 words, all that the array holds and exactly the slots 0-7
// that SubsequenceLimits names.
void WriteSubsequences(MemoryInitContext* ctx, UINT8 ch, UINT8 mode, UINT32 f, UINT32 g) {
  UINT32 words[8];
  UINT8 n = 0;
  switch (mode) {
    case TestModeDoubleReadWrite:
      words[n++] = WithOperation(g, kTeOpReadWriteB);
      break;
    case TestModeLongSequence:
      words[n++] = WithOperation(f, kTeOpWrite);
      for (int i = 0; i < 6; ++i) words[n++] = WithOperation(g, kTeOpReadWriteA);
      words[n++] = WithOperation(f, kTeOpRead);
      break;
    case TestModeMixedSequence:
      words[n++] = WithOperation(f, kTeOpWrite);
      words[n++] = WithOperation(g, kTeOpReadWriteA);
      words[n++] = WithOperation(f, kTeOpRead);
      words[n++] = WithOperation(g, kTeOpReadWriteB);
      break;
    default:
      words[n++] = WithOperation(f, kTeOpWrite);
      words[n++] = WithOperation(f, kTeOpRead);
      break;
  }
  for (UINT8 j = 0; j < n; ++j) WriteMcReg32(ctx, SubsequenceReg(ch, j), words[j]);
}

const TestRangeRecord& ReadRangeFor(const MemoryInitContext* ctx) {
  switch (ctx->Outputs.MemoryType) {
    case Lpddr3:
      return TestRangeReadLpddr3;
    case Ddr3:
      return TestRangeReadDdr3;
    default:
      return TestRangeReadDdr4;
  }
}

// Subtracts as signed numbers and keeps the result at 1 or more: exponent 10 less 7 gives 3, while
// 3 less 7 gives -4 and so 1.
UINT8 LoopShift(UINT8 loopExponent, int less) {
  const int shift = static_cast<int>(loopExponent) - less;
  return static_cast<UINT8>(shift < 1 ? 1 : shift);
}

// The counts must match the per-step tables of the kinds: kind 1 indexes arrays of four entries,
// and kind 2 walks seven victim positions. An unlisted kind runs once.
UINT32 StepCount(UINT8 kind) {
  switch (kind) {
    case 1:
      return 4;
    case 2:
      return 7;
    case 8:
    case 9:
    case 10:
      return 8;
    case 11:
      return 4;
    case 14:
      return 2;
    case 15:
      return 8;
    default:
      return 1;
  }
}

// Replaces bits 48-51, the low four bank bits as TestAddressRegister lays them out, and keeps the
// rank, row and column.
UINT64 WithBankNibbles(UINT64 address, UINT32 nibble) {
  const UINT64 mask = 0xFull << (32 + kBankNibbleShift);
  return (address & ~mask) | (static_cast<UINT64>(nibble & 0xF) << (32 + kBankNibbleShift));
}

void SetBankNibbles(MemoryInitContext* ctx, UINT8 ch, UINT32 startNibble, UINT32 endNibble) {
  const UINT32 startReg = EightStride(kTeStartAddress, ch);
  const UINT32 endReg = EightStride(kTeEndAddress, ch);
  Write64(ctx, startReg, WithBankNibbles(ReadMcReg64(ctx, startReg), startNibble));
  Write64(ctx, endReg, WithBankNibbles(ReadMcReg64(ctx, endReg), endNibble));
}

// The address-order steps of kinds 8-11.
void ProgramOrderStep(MemoryInitContext* ctx, UINT8 ch, UINT8 kind, UINT32 s) {
  // The top byte of the control register gets the step number in both nibbles, so step 3 writes
  // 0x33 and leaves the other three bytes alone.
  WriteMcReg8(ctx, EightStride(kTeControl, ch) + 3, static_cast<UINT8>(0x11 * s));
  // The edge steps use an increment of 0 and the others 1. Kind 11 has four steps with edges at 0
  // and 2; the eight-step kinds have theirs at the first and last step.
  const bool edge = (kind == 11) ? (s == 0 || s == 2) : (s == 0 || s == 7);
  const UINT32 a = edge ? 0 : 1;
  const bool shifted = kind == 9 || kind == 10;
  // Kinds 9 and 10 raise the top increment by 5 and drop its flag: a middle step gives b = 6 with
  // c = 0, where kind 8 gives b = 1 with c = 1.
  const UINT32 b = shifted ? a + 5 : a;
  const UINT32 c = shifted ? 0 : 1;
  const UINT32 reg = EightStride(kTeAddressIncrement, ch);
  const UINT64 old = ReadMcReg64(ctx, reg);
  UINT32 low = static_cast<UINT32>(old);
  UINT32 high = static_cast<UINT32>(old >> 32);
  // Uses the field positions of IncrementWrapBits: a is the last increment with its flag at bit
  // 19, and bit 20 makes the third wrap 1. The other bits of the register are kept.
  low = (low & ~((0x1Fu << 12) | 0xFFF80000u)) | (a << 12) | (1u << 19) | (1u << 20);
  high = (high & ~((0x1Fu << 24) | (1u << 31) | 0x3Fu)) | (b << 24) | (c << 31) | (a + 7);
  WriteMcReg64(ctx, reg, low, high);
  if (kind == 10) {
    if (s == 0 || s == 7) {
      // The bank range follows the edge rule: the first and last steps cover 1 to 4, the middle
      // ones 5 to 12.
      SetBankNibbles(ctx, ch, 1, 4);
    } else {
      SetBankNibbles(ctx, ch, 5, 12);
    }
  } else if (kind == 11 && ctx->Outputs.MemoryType == Ddr4) {
    static constexpr UINT8 kStart[4] = {0, 4, 1, 5};
    static constexpr UINT8 kEnd[4] = {3, 11, 4, 12};
    SetBankNibbles(ctx, ch, kStart[s & 3], kEnd[s & 3]);
  }
}

constexpr unsigned kTurnaroundImage = 3;  // MC 0x400C in ShadowChannelBlock.TimingImages

struct SavedTurnaround {
  UINT32 image;
};

UINT32 SteppedTurnaround(UINT32 saved, UINT8 kind, UINT32 s) {
  // Kind 14 adds 0 and then 1. Kind 15 goes through 0 to 3 twice, as RunMemoryTest changes the
  // address increment between the two halves.
  const UINT32 t = kind == 14 ? s : (s & 3);
  // Every field is worked out from the saved image, not from the last value written, so the
  // offsets do not pile up from step to step.
  UINT32 v = kTurnaroundSameRank.Put(saved, kTurnaroundSameRank.Get(saved) + t);
  v = kTurnaroundSameRankOtherGroup.Put(v, kTurnaroundSameRankOtherGroup.Get(saved) + t);
  if (kind == 15) v = kTurnaroundOtherRank.Put(v, kTurnaroundOtherRank.Get(saved) + t);
  return v;
}

UINT8 StopModeSet(MemoryInitContext* ctx, UINT8 ch) {
  // Reads the mode back from the register, so it reflects the errorMode that the last setup stored
  // there; modes 1 and 3 count as stopping.
  const UINT32 mode = kTeErrorStopMode.Get(ReadMcReg32(ctx, ChannelReg(kTeErrorControl, ch)));
  return (mode == 1 || mode == 3) ? 1 : 0;
}

// Starts the engine and waits for every channel of chMask; the error bits of the
// last status read, with any channel that did not finish counted as failing.
UINT8 StartAndWait(MemoryInitContext* ctx, UINT8 chMask, UINT8 startValue) {
  WriteMcReg8(ctx, kTeStart, startValue);
  UINT32 done = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    // Waiting is limited to the requested channels. An empty mask leaves done at 0, and the first
    // status read then ends the wait.
    if ((chMask >> ch) & 1) done |= TeStatusDone(ch);
  }
  McDeadline deadline = StartMcDeadline(ctx, kTestRunTimeout);
  for (;;) {
    const UINT32 status = ReadMcReg32(ctx, kTeStatus);
    // Error bits of channels outside chMask may still be in this value; RunMemoryTest masks them
    // off.
    if ((status & done) == done) return static_cast<UINT8>(status & kTeStatusErrorMask);
    if (McDeadlinePassed(ctx, deadline)) {
      UINT8 unfinished = 0;
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        // A channel that timed out is reported as failing, so a hang cannot pass for a clean
        // result.
        if ((chMask >> ch) & 1 && (status & TeStatusDone(ch)) == 0) unfinished |= 1u << ch;
      }
      return static_cast<UINT8>((status & kTeStatusErrorMask) | unfinished);
    }
  }
}

}  // namespace

// Counts up to the limit are stored exactly and marked with the flag; larger ones become the bit
// length of n - 1 without it. With limit 127 and flag 0x80, 64 gives 0xC0 and 128 gives
// GetBitLength(127). As n is above the limit in the second case, n - 1 cannot wrap below zero.
UINT32 EncodeTestCount(UINT32 n, UINT32 limit, UINT32 flag) {
  return n <= limit ? (n | flag) : GetBitLength(n - 1);
}

// Drops the low three column bits and puts the row at bit 24, the bank at 48 and the rank at 56.
// Rank 0, bank 15, row 16383, column 1023 becomes 0x000F003FFF0003F8, with the column cut to 1016.
UINT64 TestAddressRegister(const TestAddress& a) {
  const UINT64 column = a.Column & 0xFF8u;
  const UINT64 row = static_cast<UINT64>(a.Row) << 24;
  const UINT64 rankBank = static_cast<UINT64>((a.Rank * 256u + a.Bank) & 0xFFFFu) << 48;
  return column | row | rankBank;
}

void WritePatternSeeds(MemoryInitContext* ctx, const UINT32 seeds[3]) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!Present(ctx, ch)) continue;
    for (UINT32 i = 0; i < 3; ++i) {
      WriteMcReg32(ctx, ChannelReg(kTeDataLfsrB + 4 * i, ch), seeds[i]);
      WriteMcReg32(ctx, ChannelReg(kTeDataLfsrA + 4 * i, ch), seeds[i]);
    }
  }
}

void ProgramBitPatterns(MemoryInitContext* ctx, UINT32 pattern, UINT32 select, UINT8 count,
                        UINT16 start) {
  static constexpr UINT8 kByteOf[4] = {0xAA, 0xC0, 0xCC, 0xF0};
  for (UINT32 n = 0; n < count; ++n) {
    UINT8 bytes[32];
    for (unsigned j = 0; j < 32; ++j) {
      const bool sel = (select >> j) & 1, pat = (pattern >> j) & 1;
      const unsigned k = sel ? (pat ? 1 : 0) : (pat ? 2 : 3);
      bytes[j] = kByteOf[k];
    }
    for (UINT32 row = 0; row < 8; ++row) {
      UINT32 word = 0;
      // Turns the table on its side: row r collects bit r of every line's byte, as the hardware
      // takes whole rows.
      for (unsigned j = 0; j < 32; ++j) word |= ((bytes[j] >> row) & 1u) << j;
      WritePatternRow(ctx, word, word, row, start + n);
    }
    // Rotating both masks together moves the same arrangement up by one line for the next entry.
    pattern = RotateLeft1(pattern);
    select = RotateLeft1(select);
  }
  EndPatternRows(ctx);
}

void ProgramPatternBuffer(MemoryInitContext* ctx, const UINT8* byteMap, const UINT8* indexList,
                          UINT8 period, UINT16 start) {
  const UINT32 p = period == 0 ? 1 : period;  // a period of 0 repeats the first entry
  for (UINT32 row = 0; row < 8; ++row) {
    UINT32 words[2] = {0, 0};
    for (unsigned i = 0; i < 2; ++i) {
      for (unsigned j = 0; j < 32; ++j) {
        const UINT8 entry = byteMap[indexList[(32 * i + j) % p]];
        words[i] |= ((entry >> row) & 1u) << j;
      }
    }
    WritePatternRow(ctx, words[0], words[1], row, start);
  }
  EndPatternRows(ctx);
}

void LoadTestPatterns(MemoryInitContext* ctx) {
  // Eight rotations of a mask that repeats every eight bits put each line of a byte in the
  // selected role once.
  ProgramBitPatterns(ctx, 0, 0x01010101, 8, 0);
  for (UINT32 i = 0; i < 9; ++i) {
    // Six entries for each of nine patterns follow the first eight, so the blocks start at 8, 14
    // and so on up to 56 and fill the indices to 61.
    ProgramBitPatterns(ctx, kDefaultPatterns[i], 0x41041041, 6, static_cast<UINT16>(8 + 6 * i));
  }
  WritePatternSeeds(ctx, kDefaultSeeds);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (Present(ctx, ch))
      WriteMcReg32(ctx, ChannelReg(kTeDataLfsrControl, ch), kDataLfsrControlValue);
  }
}

void ProgramCmdAddrPattern(MemoryInitContext* ctx, UINT8 channel, UINT8 period, UINT8 victim) {
  const bool ddr4 = ctx->Outputs.MemoryType == Ddr4;
  const UINT32 lines = ddr4 ? 25 : 22;
  const UINT32 p = period == 0 ? 1 : period;
  // All eight words go to the same data register, so the start position has to be set before the
  // first one.
  WriteMcReg32(ctx, ChannelReg(kTeCmdBufferPointer, channel), kCmdBufferStart);
  for (UINT32 i = 0; i < 8; ++i) {
    UINT64 word = 0;
    for (UINT32 g = 0; g < lines; ++g) {
      // Lines whose number modulo the period equals the victim carry 0,1,0,1 over the entries,
      // while the others change half as often with 0,0,1,1. A victim at or above the period
      // matches no line.
      const UINT32 bit = (g % p == victim) ? (i & 1) : ((i >> 1) & 1);
      word |= static_cast<UINT64>(bit) << CmdLinePosition(ddr4, g);
    }
    Write64(ctx, ChannelReg(kTeCmdBufferData, channel), word);
  }
  WriteMcReg32(ctx, ChannelReg(kTeCmdPatternControl, channel), kCmdPatternControlValue);
  WriteMcReg32(ctx, ChannelReg(kTeCmdPatternControl2, channel), kCmdPatternControl2Value);
  for (UINT32 i = 0; i < 3; ++i) {
    WriteMcReg32(ctx, ChannelReg(kTeCmdLfsr + 4 * i, channel), kCmdLfsrSeeds[i]);
  }
}

void DisableCmdAddrPattern(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (Present(ctx, ch)) WriteMcReg32(ctx, ChannelReg(kTeCmdPatternEnable, ch), 0);
  }
}

// Null arguments leave their part of the registers alone, which lets SetupRankTest change the end
// address and increments by themselves. The start and end each have their own register; order and
// flags share one, as do increments and wraps.
void ProgramTestAddressRange(MemoryInitContext* ctx, UINT8 ch, const TestAddress* start,
                             const TestAddress* end, const UINT8* order, const UINT32* increments,
                             const UINT16* wraps, const UINT8* q, const UINT8* r, const UINT8* s) {
  if (start != nullptr) Write64(ctx, EightStride(kTeStartAddress, ch), TestAddressRegister(*start));
  if (end != nullptr) Write64(ctx, EightStride(kTeEndAddress, ch), TestAddressRegister(*end));
  if (order != nullptr || q != nullptr || r != nullptr || s != nullptr) {
    const UINT32 reg = FourStride(kTeAddressOrder, ch);
    const bool whole = order != nullptr && q != nullptr && r != nullptr && s != nullptr;
    // With all four parts given nothing old survives, so the read is skipped; otherwise the
    // current value is read to keep the parts not given.
    const UINT32 base = whole ? 0 : ReadMcReg32(ctx, reg);
    WriteMcReg32(ctx, reg, OrderBits(order, q, r, s, base));
  }
  if (increments != nullptr || wraps != nullptr) {
    const UINT32 reg = EightStride(kTeAddressIncrement, ch);
    const bool whole = increments != nullptr && wraps != nullptr;
    const UINT64 base = whole ? 0 : ReadMcReg64(ctx, reg);
    Write64(ctx, reg, IncrementWrapBits(increments, wraps, base));
  }
}

// Programs every channel of chMask for one test and switches the others off. Channel presence is
// not checked here, so the mask must name present channels. The status returned is that of the
// closing ZQ calibration.
StepStatus SetupMemoryTest(MemoryInitContext* ctx, UINT8 chMask, UINT8 mode, UINT16 lines,
                           UINT8 loopExponent, const TestRangeRecord* range, UINT8 errorMode,
                           TestSubsequenceRecord* subsequence, UINT8 cmdPattern, UINT8 /*unused*/,
                           UINT32 timingWord) {
  const UINT32 m = GetBitLength(static_cast<UINT32>(lines) - 1);
  // The loop count shrinks as the lines per loop grow. With m = 7, exponent 10 becomes 10 - 7 + 1
  // = 4, which gives 1 << 3 = 8 loops. The two sequence modes take one loop whatever the exponent.
  INT32 exponent = static_cast<INT32>(loopExponent) - static_cast<INT32>(m) + 1;
  if (exponent < 1 || mode == TestModeLongSequence || mode == TestModeMixedSequence) exponent = 1;
  if (exponent > 32) exponent = 32;  // the loop count register holds 32 bits
  const UINT32 loops = 1u << (exponent - 1);
  const UINT32 lineField = EncodeTestCount(lines, kLineCountLimit, kLineCountFlag);
  const UINT32 doubleField = EncodeTestCount(2u * lines, kLineCountLimit, kLineCountFlag);
  // The encoded size is written back to the caller's record, so a record serves for one call: size
  // 4 becomes 0x44, and a second call would take that as 68 and encode it again. The presets build
  // a new record each time.
  subsequence->Size =
      static_cast<UINT16>(EncodeTestCount(subsequence->Size, kSizeLimit, kSizeFlag));
  // The timing value, held to 255 at most, goes above the low byte, which stays free for the line
  // count that f and g add.
  const UINT32 word = ((Lower(timingWord, 255) & 0x3FFF) | kSubsequenceTimingBit) << 8;
  const UINT32 f = word | lineField;
  const UINT32 g = word | (doubleField & 0xFF);
  static constexpr UINT8 kZero[4] = {0, 0, 0, 0};

  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (((chMask >> ch) & 1) == 0) {
      WriteMcReg32(ctx, EightStride(kTeControl, ch), 0);
      continue;
    }
    WriteMcReg32(ctx, ChannelReg(kTeCmdPatternEnable, ch), cmdPattern & 1u);
    // Victim 8 can never equal g % 7, so there is no victim here and all lines carry the slower
    // pattern. RunMemoryTest kind 2 later puts a real victim in.
    if (cmdPattern & 1) ProgramCmdAddrPattern(ctx, ch, 7, 8);
    UINT32 first, last;
    SubsequenceLimits(mode, first, last);
    WriteMcReg32(ctx, FourStride(kTeLoopCount, ch), loops);
    const UINT32 control = kTeControlLast.Put(kTeControlFirst.Put(kTeControlFixed, first), last) |
                           (mode == TestModeWriteReadMode6 ? kTeControlMode6 : 0);
    WriteMcReg64(ctx, EightStride(kTeControl, ch), control, kTeControlHigh);
    WriteMcReg8(ctx, FourStride(kTeCommandControl, ch), kCommandControlValue);
    WriteSubsequences(ctx, ch, mode, f, g);
    // Passing zero flags instead of null makes both shared registers complete, so no setting of an
    // earlier test stays behind.
    ProgramTestAddressRange(ctx, ch, &range->Start, &range->End, range->Order, range->Increment,
                            range->Wrap, kZero, kZero, kZero);
    WriteMcReg32(ctx, ChannelReg(kTeSubsequenceSize, ch),
                 (subsequence->FieldC & 0x3F) << 16 | (subsequence->FieldB & 0x3F) << 8 |
                     (subsequence->Size & 0x7F));
    UINT32 options =
        kSubsequenceOptionsBase | ((subsequence->Kind == 2 || subsequence->Kind == 4) ? 0u : 2u);
    if (mode == TestModeLongSequence || mode == TestModeMixedSequence) {
      options |= kSubsequenceOptionsLong | (Lower(m + 1, 7) << 24);
    }
    WriteMcReg32(ctx, ChannelReg(kTeSubsequenceOptions, ch), options);
    WriteMcReg32(ctx, ChannelReg(kTeOptions2, ch), 0);
    WriteMcReg32(ctx, ChannelReg(kTeErrorControl, ch),
                 kErrorControlBase | kTeErrorStopMode.Put(0, errorMode & 3u));
    WriteMcReg64(ctx, ChannelReg(kTeErrorControl3, ch), 0, 0);
    WriteMcReg8(ctx, ChannelReg(kTeErrorControl2, ch), 0);
  }
  return RunZqCalibration(ctx, chMask, kZqShort);
}

StepStatus SetupCmdPatternWriteReadTest(MemoryInitContext* ctx, UINT8 chMask, UINT8 loopExponent,
                                        UINT8 errorMode) {
  TestSubsequenceRecord sub = {4, 0, 9, 2};
  const TestRangeRecord& range =
      ctx->Outputs.MemoryType == Ddr4 ? TestRangeCmdDdr4 : TestRangeCmdOther;
  const StepStatus status = SetupMemoryTest(ctx, chMask, TestModeWriteRead, kPresetTestLines,
                                            loopExponent, &range, errorMode, &sub, 1, 0, 0);
  ctx->Outputs.TestPatternId = 2;
  // The shift follows the loop exponent with a floor of 1: exponent 10 gives 6 here, but 3 in the
  // basic preset, which subtracts 7.
  ctx->Outputs.TestLoopShift = LoopShift(loopExponent, 4);
  return status;
}

StepStatus SetupBasicWriteReadTest(MemoryInitContext* ctx, UINT8 chMask, UINT8 loopExponent,
                                   UINT8 errorMode) {
  TestSubsequenceRecord sub = {4, 0, 7, 0};
  const StepStatus status =
      SetupMemoryTest(ctx, chMask, TestModeWriteRead, kPresetTestLines, loopExponent,
                      &TestRangeBasic, errorMode, &sub, 0, 0, 0);
  ctx->Outputs.TestPatternId = 0;
  ctx->Outputs.TestLoopShift = LoopShift(loopExponent, 7);
  return status;
}

StepStatus SetupReadTest(MemoryInitContext* ctx, UINT8 chMask) {
  TestSubsequenceRecord sub = {1, 0, 3, 0};
  const StepStatus status = SetupMemoryTest(ctx, chMask, TestModeReadOnly, kPresetTestLines, 10,
                                            &ReadRangeFor(ctx), 0, &sub, 0, 0, 0);
  ctx->Outputs.TestPatternId = 0;
  ctx->Outputs.TestLoopShift = 1;
  return status;
}

// Prepares the range for one rank and is meant to be called rank after rank with the same range
// and firstCall flag. The first call programs the shared settings and clears the flag, even when
// the rank turns out to be absent; each call then sizes the end address to the rank's DIMM.
void SetupRankTest(MemoryInitContext* ctx, TestRangeRecord* range, UINT8 rank, UINT8 /*unused*/,
                   UINT8* firstCall) {
  if (*firstCall) {
    range->Wrap[3] = 32;
    range->Wrap[2] = 1024;
    range->Increment[2] = 3;
    range->End.Column = 24;
    range->Start.Bank = 1;
    range->End.Bank = 1;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!Present(ctx, ch)) continue;
      ProgramTestAddressRange(ctx, ch, &range->Start, nullptr, range->Order, range->Increment,
                              range->Wrap, nullptr, nullptr, nullptr);
      const UINT32 controlReg = EightStride(kTeControl, ch);
      // This bit is carried over because the register is rewritten whole, and losing it would drop
      // a rank list already in use.
      const UINT32 keep = ReadMcReg32(ctx, controlReg) & kTeControlRankListInUse;
      WriteMcReg64(ctx, controlReg, kRankTestControl | keep, kTeControlHigh);
      WriteMcReg32(ctx, FourStride(kTeLoopCount, ch), 1);
      WriteMcReg32(ctx, ChannelReg(kTeSubsequenceSize, ch), kRankTestSize);
      WriteMcReg32(ctx, ChannelReg(kTeSubsequenceOptions, ch), kRankTestOptions);
    }
    *firstCall = 0;
  }
  if (rank >= kRanksPerChannel || ((ctx->Outputs.RanksPresentMask >> rank) & 1) == 0) return;
  const UINT32 columnsPerGroup = 8u * range->Wrap[3];
  if (columnsPerGroup == 0) return;  // no wrap programmed yet: nothing to size
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!Present(ctx, ch)) continue;
    // Two ranks share a DIMM, so ranks 0 and 1 use entry 0, and 2 and 3 use entry 1.
    const DimmOutputRecord& dimm = ctx->Outputs.Controller.Channels[ch].Dimms[rank / 2];
    const UINT32 rows = dimm.Rows;
    const UINT32 columns = dimm.Columns;
    range->End.Row = static_cast<UINT16>(rows - 1);
    // With a wrap of 32 a group is 8 * 32 = 256 columns. A DIMM with 1024 columns then ends at
    // column 768, has 4 groups and gets an increment of 3.
    range->End.Column = static_cast<UINT16>(columns - columnsPerGroup);
    const UINT32 groups = columns / columnsPerGroup;
    range->Increment[2] = groups - 1;
    // The wraps are passed as null, so the values programmed by the first call are read back and
    // kept.
    ProgramTestAddressRange(ctx, ch, nullptr, &range->End, nullptr, range->Increment, nullptr,
                            nullptr, nullptr, nullptr);
    // The length grows with the area: 4 groups and 32768 rows give 4 * 32 - 1 = 127 as the input
    // of the bit length.
    const UINT32 e = GetBitLength(groups * (rows >> 10) - 1) & 0x7F;
    WriteMcReg32(ctx, SubsequenceReg(ch, 0), e | kRankTestWord0Flag);
    WriteMcReg32(ctx, SubsequenceReg(ch, 1), e | kRankTestWord1Flag);
  }
}

// Runs all steps of a kind on the channels of chMask: each step changes its registers on every
// channel, resets the DDR IO, then starts the channels together. The result holds the failing
// channels from the last step that ran.
UINT8 RunMemoryTest(MemoryInitContext* ctx, UINT8 chMask, UINT8 kind, const UINT8* stepData,
                    UINT8 first, UINT8 ioOverride) {
  const UINT32 steps = StepCount(kind);
  SavedTurnaround saved[kChannelCount] = {};
  const bool turnaroundKind = kind == 14 || kind == 15;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (((chMask >> ch) & 1) == 0) continue;
    if (turnaroundKind) {
      // The image comes from the register shadow, and both the steps and the final restore rely on
      // it.
      saved[ch].image = ctx->RegisterShadowPtr->ChannelBlocks[ch].TimingImages[kTurnaroundImage];
    }
    if (kind == 6 || kind == 7) SetBankNibbles(ctx, ch, 5, 12);
  }
  UINT8 errors = 0;
  for (UINT32 s = 0; s < steps; ++s) {
    UINT8 stopOnError = 0;
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (((chMask >> ch) & 1) == 0) continue;
      stopOnError |= StopModeSet(ctx, ch);
      switch (kind) {
        case 1: {
          static constexpr UINT8 kSize[4] = {25, 25, 19, 10};
          static constexpr UINT8 kSecond[4] = {0, 0, 10, 10};
          static constexpr UINT8 kThird[4] = {9, 9, 63, 63};
          WriteMcReg32(ctx, ChannelReg(kTeSubsequenceSize, ch),
                       static_cast<UINT32>(kThird[s]) << 16 | static_cast<UINT32>(kSecond[s]) << 8 |
                           EncodeTestCount(kSize[s], kSizeLimit, kSizeFlag));
          const UINT8 exponent = stepData != nullptr ? stepData[s] : 0;
          // Without step data the exponent is 0, which gives one loop. Exponents of 32 and up
          // write 0, because shifting a 32-bit value that far is undefined.
          WriteMcReg32(ctx, FourStride(kTeLoopCount, ch), exponent < 32 ? 1u << exponent : 0);
          break;
        }
        case 2:
          // The step number is the victim, so seven steps give every position of the period-7
          // pattern its turn.
          ProgramCmdAddrPattern(ctx, ch, 7, static_cast<UINT8>(s));
          break;
        case 8:
        case 9:
        case 10:
        case 11:
          ProgramOrderStep(ctx, ch, kind, s);
          break;
        case 14:
        case 15: {
          const UINT32 reg = ChannelReg(kMcTurnaroundRR, ch);
          WriteMcReg32(ctx, reg, SteppedTurnaround(saved[ch].image, kind, s));
          if (kind == 15) {
            const UINT32 incReg = EightStride(kTeAddressIncrement, ch);
            const UINT64 old = ReadMcReg64(ctx, incReg);
            UINT32 high = static_cast<UINT32>(old >> 32) & ~((0x1Fu << 24) | (1u << 31));
            // The flag stays set throughout, while the increment is 31 in the first four steps and
            // 0 in the last four. Each timing offset is thereby tested with both increments.
            high |= (s < 4 ? (0x1Fu << 24) : 0u) | (1u << 31);
            WriteMcReg64(ctx, incReg, static_cast<UINT32>(old), high);
          }
          break;
        }
        default:
          break;
      }
    }
    if (ioOverride != 0) {
      ResetDdrIoWithOverrides(ctx, ioOverride);
    } else {
      ResetDdrIo(ctx);
    }
    // Old errors are cleared at most once, on the first step and when the caller asks for it;
    // later steps just start the engine.
    const UINT8 start = (first && s == 0) ? (kTeStartClearErrors | kTeStartRun) : kTeStartRun;
    errors = StartAndWait(ctx, chMask, start);
    // Stop at the first failing step; the turnaround images are still restored below.
    if ((errors & chMask) != 0 && stopOnError) break;
  }
  if (turnaroundKind) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      // Runs after an early stop as well, so the stepped timings do not outlast the test.
      if ((chMask >> ch) & 1)
        WriteMcReg32(ctx, ChannelReg(kMcTurnaroundRR, ch), saved[ch].image);
    }
  }
  return static_cast<UINT8>(errors & chMask);
}
