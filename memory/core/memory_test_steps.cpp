/*
 * Checks DIMM geometry against die density, tests the first rank of each slot, and fills memory
 * with zeros, using the memory controller's test engine. Both the test and the scrub select a rank
 * on the channels, program the engine and pass the resulting channel mask to RunTestAndWait, which
 * starts the engine and polls its status. Registers changed for a pass, ECC checking in one case
 * and refresh postponing in the other, are saved per channel and put back even when a pass fails.
 * The check step records a failure in the outputs and carries on, while the scrub step returns it.
 */
#include "memory/core/memory_test_steps.h"

#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mem_utils.h"
#include "memory/core/test_engine.h"
#include "memory/core/test_engine_regs.h"
#include "memory/training/ddr_io.h"
#include "memory/training/training_registers.h"
#include "platform/platform.h"

// Indexed by DensityCode. The first eight entries are powers of two; the ones from index 8 on are
// those that AddressedDensityMbit rounds up.
const UINT16 kDensityMbitTable[13] = {256,   512,   1024,  2048, 4096, 8192, 16384,
                                      32768, 12288, 24576, 3072, 6144, 18432};

namespace {

constexpr UINT8 kTeStartClearAndRun = kTeStartClearErrors | kTeStartRun;
constexpr UINT32 kTeControlIdle = 0x3000;
constexpr UINT32 kEccSettleTicks = 96;
constexpr UINT32 kScrubSubsequenceLines = 64;
constexpr UINT32 kScrubSubsequenceWrite = 0x400000;

bool ChannelPresent(MemoryInitContext* ctx, UINT8 ch) {
  return IsChannelPresent(&ctx->Outputs, ch) != 0;
}

UINT32 ChannelReg(UINT32 offset, UINT8 ch) {
  return offset + kMcChannelStride * ch;
}

void IdleTestControl(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (ChannelPresent(ctx, ch)) WriteMcReg32(ctx, kTeControl + kTeEightByteStride * ch, kTeControlIdle);
  }
}

// The die density the SPD geometry addresses. A die of 3, 6, 12, 18 or 24 Gb is
// addressed like the next power of two (its rows are a power of two; part of the
// array is not populated), so it is compared with that.
UINT32 AddressedDensityMbit(UINT8 code) {
  // The index is not checked here; GeometryConsistent rejects codes beyond the table first. Code 8
  // reads 12288 and yields 16384.
  UINT32 mbit = kDensityMbitTable[code];
  UINT32 power = 1;
  while (power < mbit) power <<= 1;
  return power;
}

bool GeometryConsistent(MemoryInitContext* ctx) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    const ChannelOutputRecord& channel = ctx->Outputs.Controller.Channels[ch];
    for (UINT8 d = 0; d < kDimmsPerChannel; ++d) {
      // Each DIMM owns two rank bits, so bit 2 * d is its first rank; a slot without that rank is
      // not checked.
      if (((channel.RankPresentMask >> (2 * d)) & 1) == 0) continue;
      const DimmOutputRecord& dimm = channel.Dimms[d];
      const UINT8 code = dimm.DensityCode;
      if (code >= sizeof(kDensityMbitTable) / sizeof(kDensityMbitTable[0])) return false;
      // Shifting before the remaining factors are applied keeps the product within 32 bits. With
      // 1024 columns and 65536 rows this is 64; times width 8, 4 bank groups and 4 banks it is
      // 8192 Mbit, which matches code 5.
      const UINT32 cells = (static_cast<UINT32>(dimm.Columns) * dimm.Rows) >> 20;
      const UINT32 mbit = cells * dimm.DeviceWidth * dimm.BankGroups * dimm.BanksPerGroup;
      if (mbit != AddressedDensityMbit(code)) return false;
    }
  }
  return true;
}

// Merges what SetTestEngineRanks returns for the channels; callers use the result as the set of
// channels to start and wait for.
UINT8 SelectRankOnBothChannels(MemoryInitContext* ctx, UINT8 rank) {
  UINT8 chMask = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    chMask |= SetTestEngineRanks(ctx, ch, static_cast<UINT8>(1u << rank));
  }
  return chMask;
}

StepStatus RunRankTests(MemoryInitContext* ctx) {
  TestRangeRecord range;
  ZeroMem(&range, sizeof(range));
  // Lives across the loop together with the range record, so SetupRankTest can tell the first pass
  // from later ones.
  UINT8 firstCall = 1;
  const bool ecc = ctx->Outputs.EccEnabled == 1;
  UINT32 savedEcc[kChannelCount] = {};
  if (ecc) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!ChannelPresent(ctx, ch)) continue;
      const UINT32 reg = kMcDimmDecodeControl + kMcDimmDecodeStride * ch;
      savedEcc[ch] = ReadMcReg32(ctx, reg);
      // ECC checking is off while the test patterns run; the whole register value is kept so that
      // the restore below brings back its other bits too.
      WriteMcReg32(ctx, reg, savedEcc[ch] & ~kDimmDecodeEccChecking);
    }
  }
  StepStatus result = StepSuccess;
  // Steps over the odd ranks, so only the first rank of each slot is tested, and the loop ends at
  // the first failure.
  for (UINT8 r = 0; r < kRanksPerChannel && result == StepSuccess; r += 2) {
    if (((ctx->Outputs.RanksPresentMask >> r) & 1) == 0) continue;
    SetupRankTest(ctx, &range, r, 0, &firstCall);
    result = RunTestAndWait(ctx, SelectRankOnBothChannels(ctx, r));
  }
  if (ecc) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (ChannelPresent(ctx, ch)) {
        WriteMcReg32(ctx, kMcDimmDecodeControl + kMcDimmDecodeStride * ch, savedEcc[ch]);
      }
    }
    WaitTimerTicks(ctx, kEccSettleTicks);
    IdleTestControl(ctx);
  }
  return result;
}

bool ScrubRequested(MemoryInitContext* ctx) {
  // Any one of the three conditions is enough. The marker also makes ScrubMemory leave the test
  // control registers as programmed.
  return ctx->Outputs.EccEnabled == 1 || (ctx->Inputs.PlatformFlags & 1u) != 0 ||
         ctx->Outputs.ScrubMarker == kScrubMarkerKeepTestControl;
}

// Programs one channel to write every location of DIMM d's rank once.
void ProgramFullRankRange(MemoryInitContext* ctx, UINT8 ch, const DimmOutputRecord& dimm) {
  const UINT32 rows = dimm.Rows;
  const UINT32 columns = dimm.Columns;
  const UINT32 banks = static_cast<UINT32>(dimm.BanksPerGroup) * dimm.BankGroups;
  const UINT32 columnGroups = columns / 8;
  TestAddress start = {};
  TestAddress end = {0, static_cast<UINT16>(banks - 1), static_cast<UINT16>(rows - 1),
                     static_cast<UINT16>(columns - 8)};
  const UINT8 order[4] = {0, 0, 0, 0};
  // The bank advances after all rows of a bank are written and the row after all its column
  // groups. With 65536 rows and 1024 columns these are 8388608 and 128 bursts of eight columns.
  const UINT32 increments[4] = {0, rows * columnGroups, columnGroups, 0};
  const UINT16 wraps[4] = {0, 1, 1, 1};
  const UINT8 zeros[4] = {0, 0, 0, 0};
  ProgramTestAddressRange(ctx, ch, &start, &end, order, increments, wraps, zeros, zeros, zeros);
  // The burst count per row is stored as a power of two: 128 column groups give 7.
  WriteMcReg32(ctx, kTeSubsequenceBase + kTeSubsequenceChannelStride * ch,
               ((GetBitLength(columnGroups) - 1) & 0x7F) | kScrubSubsequenceWrite);
  // One loop covers one row of one bank, so 16 banks of 65536 rows take 1048576 loops.
  WriteMcReg32(ctx, kTeLoopCount + kTeFourByteStride * ch, banks * rows);
}

// The largest rank of slot d over the channels of the mask, in MB.
UINT32 RankSizeMb(MemoryInitContext* ctx, UINT8 chMask, UINT8 d) {
  UINT32 largest = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (((chMask >> ch) & 1) == 0) continue;
    const DimmOutputRecord& dimm = ctx->Outputs.Controller.Channels[ch].Dimms[d];
    // A rank count of 0 is taken as 1 to avoid dividing by zero.
    const UINT32 ranks = dimm.Ranks == 0 ? 1 : dimm.Ranks;
    const UINT32 mb = dimm.CapacityMb / ranks;
    if (mb > largest) largest = mb;
  }
  return largest;
}

}  // namespace

// The timeout is in the units of ReadTimeStamp. An empty channel mask makes the done mask 0, so
// the first status read ends the wait with StepSuccess.
StepStatus RunTestAndWait(MemoryInitContext* ctx, UINT8 chMask, UINT64 timeout) {
  ResetDdrIo(ctx);
  const UINT64 t0 = Callbacks(ctx).ReadTimeStamp(ctx);
  WriteMcReg8(ctx, kTeStart, kTeStartClearAndRun);
  // Done bits start at bit 16, one per channel: mask 1 waits for 0x10000 and mask 3 for 0x30000,
  // so both channels must finish.
  const UINT32 doneMask = static_cast<UINT32>(chMask & 3u) << 16;
  UINT32 status = 0;
  bool timedOut = false;
  for (;;) {
    status = ReadMcReg32(ctx, kTeStatus);
    if ((status & doneMask) == doneMask) break;
    if (Callbacks(ctx).ReadTimeStamp(ctx) >= t0 + timeout) {
      timedOut = true;
      break;
    }
  }
  // Tested before the timeout, so a pass that both reports an error and runs out of time returns
  // StepTestEngineError.
  if ((status & kTeStatusErrorMask & chMask) != 0) return StepTestEngineError;
  return timedOut ? StepTimeout : StepSuccess;
}

StepStatus CheckRankGeometryAndTest(MemoryInitContext* ctx) {
  // A geometry that does not add up, or a rank that fails its pass, is recorded for
  // the platform; the run goes on with the memory it has.
  if (!GeometryConsistent(ctx) || RunRankTests(ctx) != StepSuccess) {
    // An inconsistent geometry short-circuits the condition, so the rank tests are not run in that
    // case.
    ctx->Outputs.GeometryError = 1;
  }
  return StepSuccess;
}

StepStatus ScrubMemory(MemoryInitContext* ctx) {
  if (!ScrubRequested(ctx)) return StepSuccess;
  // The AND mask of all ones keeps the existing bits; only the scrub enable is added.
  AndThenOrMcReg32(ctx, kMcModeControl, ~0u, kModeControlScrubEnable);
  // Zero data: every check bit is computed from a known value.
  const UINT8 zeroMap[1] = {0};
  const UINT8 indexList[1] = {0};
  ProgramPatternBuffer(ctx, zeroMap, indexList, 1, 0);

  UINT32 savedPostpone[kChannelCount] = {};
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    WriteMcReg64(ctx, kTeControl + kTeEightByteStride * ch, kTeControlFixed, kTeControlHigh);
    WriteMcReg32(ctx, ChannelReg(kTeSubsequenceSize, ch), kScrubSubsequenceLines);
    savedPostpone[ch] = ReadMcReg32(ctx, ChannelReg(kMcRefreshPostpone, ch));
    WriteMcReg32(ctx, ChannelReg(kMcRefreshPostpone, ch), savedPostpone[ch] | kRefreshPostponeAll);
  }

  StepStatus result = StepSuccess;
  // Unlike the rank test this visits odd ranks too, since every present rank has to be written.
  for (UINT8 r = 0; r < kRanksPerChannel && result == StepSuccess; ++r) {
    if (((ctx->Outputs.RanksPresentMask >> r) & 1) == 0) continue;
    const UINT8 d = r / 2;
    const UINT8 chMask = SelectRankOnBothChannels(ctx, r);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      // A channel without this rank is left out of the mask, so its DIMM record is not used for
      // programming.
      if ((chMask >> ch) & 1) {
        ProgramFullRankRange(ctx, ch, ctx->Outputs.Controller.Channels[ch].Dimms[d]);
      }
    }
    // A whole rank takes far longer than one rank-test pass: the bound grows with it.
    const UINT64 timeout = kTestEngineTimeout + kScrubTimeoutPerMb * RankSizeMb(ctx, chMask, d);
    result = RunTestAndWait(ctx, chMask, timeout);
  }
  if (ctx->Outputs.ScrubMarker != kScrubMarkerKeepTestControl) IdleTestControl(ctx);
  if (result != StepSuccess) Callbacks(ctx).ReportCheckpoint(ctx, kCheckpointScrubFailed);
  // Runs after a failed scrub as well, so the refresh setting does not stay changed.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (ChannelPresent(ctx, ch)) {
      WriteMcReg32(ctx, ChannelReg(kMcRefreshPostpone, ch), savedPostpone[ch]);
    }
  }
  return result;
}

StepStatus RunSecureLaunchHookStep(MemoryInitContext* ctx) {
  // The hook reports its own failures; it may also not return.
  Callbacks(ctx).RunSecureLaunchMemoryHook();
  // Reached only when the hook returns; the status says nothing about how the hook fared.
  return StepSuccess;
}
