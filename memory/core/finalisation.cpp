/*
 * Takes the trained memory controller into normal operation: it copies mode registers into the
 * controller, applies the last I/O, FIFO and latency settings, sequences the mode requests between
 * passes, sends the rail values by mailbox and locks the memory map. The steps share the context,
 * above all the register shadow, whose images are changed first and then written out, so later
 * steps build on earlier ones. The pass index and pass mode decide which work is put off to the
 * second of two passes. CompleteMemoryInit comes last, because it locks registers and writes the
 * completion marker.
 */
#include "memory/core/finalisation.h"

#include "frame/stages_not_built.h"
#include "hostbridge/host_bridge_regs.h"
#include "memory/core/capability_steps.h"
#include "memory/core/config_copy_fields.h"
#include "memory/core/controller_config.h"
#include "memory/core/dram_commands.h"
#include "memory/core/dram_power.h"
#include "memory/core/mc_access.h"
#include "memory/core/mc_regs.h"
#include "memory/core/mem_utils.h"
#include "memory/core/platform_callbacks.h"
#include "memory/core/policy_copy.h"
#include "memory/core/step_engine.h"
#include "memory/core/test_engine_regs.h"
#include "memory/core/timing_registers.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/turnaround_optimization.h"
#include "platform/platform.h"

// Searched by the value of mode register 5. The code is stored low byte first, so 0xCE00 puts 0x00
// and then 0xCE into the SPD image.
const LpddrVendor kLpddrVendorTable[4] = {
    {0x01, 0xCE00, "Samsung"},
    {0x03, 0xFE02, "Elpida"},
    {0x06, 0xAD00, "Hynix"},
    {0xFF, 0x2C00, "Micron"},
};

namespace {

// FeatureFlags and StepEnables bits read here.
constexpr UINT32 kFeatureDataScrambler = Bit(3);
constexpr UINT32 kFeatureKeepSchedulerBit23 = Bit(11);
constexpr UINT32 kFeatureRankReadLatencyCopy = Bit(12);
constexpr UINT32 kFeatureMapLockThermalBit = Bit(19);
constexpr UINT32 kFeatureUserPower = Bit(20);
// A set bit turns the read FIFO timing off, except on LPDDR3, which programs it regardless.
constexpr unsigned kStepEnableReadFifoTimingOff = 25;
// Policy bytes (memory configuration block offsets).
constexpr UINT32 kPolicyRail0Setting = 0xBE;  // 16-bit
constexpr UINT32 kPolicyRail1Setting = 0xC0;  // 16-bit
constexpr UINT32 kPolicyRailsByMailbox = 0xC2;
constexpr UINT32 kPolicyMapLock = 0x37;
constexpr UINT32 kPolicyPowerDownMode = 0x8C;
// Switches the finalisation asks the platform about.
constexpr UINT32 kSwitchFinalisation = 71;
constexpr UINT32 kSwitchTurnaroundOverrides = 72;

// Mode-register copy control word.
constexpr UINT32 kCopyControlStart = 0x100000;
constexpr UINT32 kCopyControlLpddr = 0xF0000;
constexpr UINT32 kCopyControlRankMask = 0xF0;
constexpr UINT32 kCopyControlRankBits = 0xF;
// Drops bits 0 to 7, 10, 22 and 24 to 31, the places the DDR4 bits and the clock count then fill.
// The second channel thus replaces the count left by the first instead of merging with it.
constexpr UINT32 kCopyControlDdr4Keep = 0xBFFB00;
constexpr UINT32 kCopyControlDdr4Bits = 0x40047F;
constexpr UINT32 kCopyControlDdr4ClockShift = 24;
constexpr UINT32 kModeRegisterBits = 0x3FFF;
constexpr UINT32 kNanoseconds150InPs = 150000;
constexpr UINT32 kDeviceVrefBits = 0x7F;
constexpr unsigned kDevicesPerRank = 8;  // the ECC device's value is not copied

// Finalisation.
constexpr UINT32 kDdrIoModeFinalClear = Bit(23);
constexpr UINT32 kScramblerSeedFixed = 0x3E0001;  // enable and bits 17-21
constexpr UINT32 kSchedulerFinalClear = Bit(23);
constexpr UINT32 kLaneByteIoFinal = 0x40;
constexpr UINT32 kDdrIoFinalBit = Bit(28);
constexpr UINT32 kChannelControlLpddrFifo = Bit(30);
constexpr UINT8 kLaneBroadcast = 0xFF;
constexpr RegField kReadFifoField{13, 5};
constexpr RegField kReadFifoOffset{14, 4};
constexpr RegField kReadFifoFine{18, 3};
constexpr UINT32 kByteIoFifoExtra = Bit(31);
constexpr UINT32 kReadFifoMax = 31;
// This lower limit applies only outside the LPDDR FIFO mode; within it the field's current value
// is the floor.
constexpr UINT32 kReadFifoMin = 17;
constexpr UINT32 kReadFifoBase = 15;

// Rank read-latency copy in the secondary window.
constexpr UINT32 kSecondaryRankLatencyFirstPass = 0xC04;
constexpr UINT32 kSecondaryRankLatency = 0xC94;
constexpr RegField kLatencyCas{16, 5};
constexpr RegField kLatencyWrite{21, 5};
constexpr unsigned kTimingImageLatency = 2;  // the shadow's image of MC 0x4070

// Normal operation.
constexpr UINT32 kSchedulerRestoreRequest = 0x81;
// Clears bits 8 to 24 of the width map and keeps the others.
constexpr UINT32 kDimmWidthMapKeep = 0xFE0000FF;
constexpr UINT32 kTeControlNormal = 0x3000;
constexpr UINT32 kFinalControlValue = 0x8F;
constexpr UINT32 kCompControlFinalValue = 0x14;

// Mailbox commands.
constexpr UINT32 kMailboxForm = 1;
constexpr UINT32 kMailboxRail0 = 0x20;
constexpr UINT32 kMailboxRail1 = 0x120;
constexpr UINT32 kMailboxModeCycled = 0x122;

// False in the single-pass modes even at pass index 0, so steps guarded by it run there at once,
// while a two-pass run leaves them to the second pass.
bool FirstOfTwoPasses(const MemoryInitContext* ctx) {
  return ctx->Inputs.Config.PassMode == TwoPasses && ctx->RegisterShadowPtr->PassIndex == 0;
}
bool ChannelPresent(MemoryInitContext* ctx, UINT8 ch) {
  return IsChannelPresent(&ctx->Outputs, ch) != 0;
}
UINT32 ChannelReg(UINT32 offset, UINT8 ch) {
  return offset + kMcChannelStride * ch;
}
bool Feature(const MemoryInitContext* ctx, UINT32 bit) {
  return (ctx->Inputs.Config.FeatureFlags & bit) != 0;
}
ShadowChannelBlock& Block(MemoryInitContext* ctx, UINT8 ch) {
  return ctx->RegisterShadowPtr->ChannelBlocks[ch];
}
// Rank r of a channel uses image (r & 1) of DIMM (r >> 1).
ModeRegisterImage RankImage(MemoryInitContext* ctx, UINT8 ch, UINT8 r) {
  ModeRegisterImage image;
  // Rank 3, for example, reads image 1 of DIMM 1. The caller gets a copy, so changing it does not
  // alter the stored image.
  CopyMem(&image, &ctx->Outputs.Controller.Channels[ch].Dimms[r >> 1].ModeRegisters[r & 1],
          sizeof(image));
  return image;
}
// Each value is cut to 14 bits before packing, so stray upper bits of the low value cannot run
// into the high half.
UINT32 Pair14(UINT16 high, UINT16 low) {
  return (static_cast<UINT32>(high) & kModeRegisterBits) << 16 | (low & kModeRegisterBits);
}

// Waits until (MC reg & mask) reads `expected` or the deadline passes.
bool WaitUntil(MemoryInitContext* ctx, McDeadline& deadline, UINT32 reg, UINT32 mask, UINT32 expected,
               UINT32* last = nullptr) {
  // The register is read before the deadline is tested, so there is at least one read even if the
  // deadline has already passed. On failure the optional output still holds the latest value read.
  for (;;) {
    const UINT32 v = ReadMcReg32(ctx, reg);
    if (last != nullptr) *last = v;
    if ((v & mask) == expected) return true;
    if (McDeadlinePassed(ctx, deadline)) return false;
  }
}

// Works on ranks 0 and 1, both images of DIMM 0, without testing whether they are present.
// Registers j and j + 2 take the 16-bit pairs MR2:MR1 and MR11:MR3.
void ProgramLpddrCopies(MemoryInitContext* ctx, UINT8 ch, UINT32* w) {
  for (UINT8 j = 0; j < 2; ++j) {
    const ModeRegisterImage mr = RankImage(ctx, ch, j);
    WriteMcReg32(ctx, GetDataLaneRegAddr60(ch, j), static_cast<UINT32>(mr.MR2) << 16 | mr.MR1);
    WriteMcReg32(ctx, GetDataLaneRegAddr60(ch, j + 2), static_cast<UINT32>(mr.MR11) << 16 | mr.MR3);
    if (j == 0) {
      // Rank 0 alone supplies the packed copy, one byte per register with MR1 lowest and MR11
      // highest.
      WriteMcReg32(ctx, ChannelReg(kMcLpddrModeRegisterCopy, ch),
                   static_cast<UINT32>(mr.MR11 & 0xFF) << 24 | static_cast<UINT32>(mr.MR3 & 0xFF) << 16 |
                       static_cast<UINT32>(mr.MR2 & 0xFF) << 8 | (mr.MR1 & 0xFF));
      *w |= kCopyControlLpddr;
    }
  }
}

// Fills per-rank copies for all ranks, then takes the first present rank as the source of the
// channel's single copies. The control word is touched only for that rank, so a channel without
// ranks passes on the word it was given.
void ProgramDdrCopies(MemoryInitContext* ctx, UINT8 ch, UINT32* w) {
  const bool ddr4 = ctx->Outputs.MemoryType == Ddr4;
  const UINT8 present = ctx->Outputs.Controller.Channels[ch].RankPresentMask;
  bool firstSeen = false;
  UINT32 mr2Pair = 0, mr5Pair = 0;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    const ModeRegisterImage mr = RankImage(ctx, ch, r);
    WriteMcReg32(ctx, GetDataLaneRegAddr60(ch, r), static_cast<UINT32>(mr.MR1) << 16 | mr.MR0);
    // Even ranks use the low half and odd ranks the high half. The pair is written at the odd
    // rank, when both halves are fresh: ranks 0 and 1 go to index 4, ranks 2 and 3 to index 5,
    // with the DDR4 MR5 pairs at 6 and 7.
    const unsigned half = (r & 1) * 16;
    mr2Pair = (mr2Pair & ~(0xFFFFu << half)) | static_cast<UINT32>(mr.MR2) << half;
    mr5Pair = (mr5Pair & ~(0xFFFFu << half)) | static_cast<UINT32>(mr.MR5) << half;
    if (r & 1) {
      WriteMcReg32(ctx, GetDataLaneRegAddr60(ch, static_cast<UINT8>(4 + r / 2)), mr2Pair);
      if (ddr4) WriteMcReg32(ctx, GetDataLaneRegAddr60(ch, static_cast<UINT8>(6 + r / 2)), mr5Pair);
    }
    const bool rankPresent = ((present >> r) & 1) != 0;
    if (ddr4 && rankPresent) {
      // Packs one seven-bit value per byte, device 0 lowest. The shift goes through the callback
      // helper because it works on 64 bits.
      UINT64 devices = 0;
      for (unsigned d = 0; d < kDevicesPerRank; ++d) {
        devices |= CbLShiftU64(ctx, mr.VrefDqPerDevice[d] & kDeviceVrefBits, 8 * d);
      }
      WriteMcReg64(ctx, ChannelReg(kMcDeviceVrefCopy, ch) + 8 * r, static_cast<UINT32>(devices),
                   static_cast<UINT32>(devices >> 32));
    }
    // From here on only the first present rank counts; the registers below exist once per channel.
    if (!rankPresent || firstSeen) continue;
    firstSeen = true;
    *w = (*w & ~kCopyControlRankMask) | kCopyControlRankBits;
    WriteMcReg32(ctx, ChannelReg(kMcModeRegisterCopyA, ch), Pair14(mr.MR1, mr.MR0));
    WriteMcReg32(ctx, ChannelReg(kMcModeRegisterCopyB, ch), Pair14(mr.MR3, mr.MR2));
    if (ddr4) {
      const UINT32 tckPs = 2u * ctx->Outputs.HalfClockPs;
      // 150 ns in clocks, rounded up: a half clock of 469 ps makes a clock of 938 ps and n = 160.
      // A clock period of zero gives 0 instead of a division by zero.
      const UINT32 n = tckPs == 0 ? 0 : (tckPs + kNanoseconds150InPs - 1) / tckPs;
      *w = (*w & kCopyControlDdr4Keep) | kCopyControlDdr4Bits | n << kCopyControlDdr4ClockShift;
      WriteMcReg32(ctx, ChannelReg(kMcModeRegisterCopyC, ch), Pair14(mr.MR5, mr.MR4));
      WriteMcReg32(ctx, ChannelReg(kMcModeRegisterCopyD, ch), mr.MR6 & kModeRegisterBits);
    }
  }
}

// The receive-enable delay's whole clocks, largest over the present ranks and lanes.
UINT32 LargestReceiveEnableClocks(MemoryInitContext* ctx, UINT8 ch) {
  // A delay unit is 1/64 clock, so a delay of 200 counts as 3 whole clocks. A channel without
  // present ranks yields 0.
  const ChannelOutputRecord& channel = ctx->Outputs.Controller.Channels[ch];
  UINT32 m = 0;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (((channel.RankPresentMask >> r) & 1) == 0) continue;
    for (UINT8 b = 0; b < ctx->Outputs.ByteLaneCount && b < kByteLaneCount; ++b) {
      const UINT32 clocks = static_cast<UINT32>(channel.ReceiveEnableDelay[r][b]) >> 6;
      if (clocks > m) m = clocks;
    }
  }
  return m;
}

}  // namespace

StepStatus ProgramModeRegisterCopies(MemoryInitContext* ctx) {
  // The word is carried from channel 0 into channel 1, so bits set for the first channel remain
  // unless the second replaces them.
  UINT32 w = kCopyControlStart;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (ctx->Outputs.MemoryType == Lpddr3) {
      ProgramLpddrCopies(ctx, ch, &w);
    } else {
      ProgramDdrCopies(ctx, ch, &w);
    }
    // The copies themselves are written in every pass mode; the control word is needed only when a
    // second pass follows.
    if (ctx->Inputs.Config.PassMode == TwoPasses) {
      WriteMcReg32(ctx, ChannelReg(kMcModeRegisterCopyControl, ch), w);
    }
  }
  return StepSuccess;
}

void ReadLpddrVendorIds(MemoryInitContext* ctx) {
  // Other boot paths leave the SPD image as it is.
  if (ctx->Inputs.BootPath != FullBoot || ctx->Outputs.MemoryType != Lpddr3) return;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    const UINT8 present = ctx->Outputs.Controller.Channels[ch].RankPresentMask;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (((present >> r) & 1) == 0) continue;
      UINT8 reply[4] = {0, 0, 0, 0};
      // A failed read leaves the reply zero, which no maker has.
      ReadLpddrModeRegister(ctx, ch, r, 5, reply);
      const LpddrVendor* vendor = nullptr;
      for (const LpddrVendor& v : kLpddrVendorTable) {
        // The vendor value is taken from the last of the four reply bytes.
        if (v.Mr5Value == reply[3]) {
          vendor = &v;
          break;
        }
      }
      // In the first of two passes the register is read but the SPD image is not changed; the
      // second pass fills it in. An unknown vendor also leaves the image alone.
      if (vendor == nullptr || FirstOfTwoPasses(ctx)) continue;
      UINT8* spd = ctx->Inputs.Controller.Channels[ch].Dimms[r >> 1].SpdImage;
      // Byte 2 of an SPD image gives the memory type and with it the layout: type 0xF1 keeps the
      // two maker codes at 117 and 148, otherwise they are at 320 and 350. Both ranks of a DIMM
      // write the same image, so the later rank's result stays.
      const bool ddr3Layout = spd[2] == 0xF1;
      const UINT32 maker = ddr3Layout ? 117 : 320;
      const UINT32 dramMaker = ddr3Layout ? 148 : 350;
      const UINT32 fields[2] = {maker, dramMaker};
      for (UINT32 at : fields) {
        spd[at] = static_cast<UINT8>(vendor->JedecCode & 0xFF);
        spd[at + 1] = static_cast<UINT8>(vendor->JedecCode >> 8);
      }
    }
  }
}

void ApplyLaneControlBits(MemoryInitContext* ctx) {
  if (!Feature(ctx, kFeatureLaneControl)) return;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    ShadowChannelBlock& block = Block(ctx, ch);
    for (UINT8 b = 0; b < ctx->Outputs.ByteLaneCount && b < kByteLaneCount; ++b) {
      // The bit goes into the shadow image first. ProgramReadFifoDepth reads these images later,
      // and a write that bypassed them would leave them out of step with the hardware.
      block.ByteIoImagesA[b] = block.ByteIoImagesA[b] | kLaneByteIoFinal;
      WriteMcReg32(ctx, GetDataLaneRegAddr6C(ch, b), block.ByteIoImagesA[b]);
    }
    const UINT32 stride = kCommandBlockStride * ch;
    if (ctx->Outputs.MemoryType == Lpddr3) {
      // The command-block registers are changed by read-modify-write, so their other bits survive.
      AndThenOrMcReg32(ctx, kMcClockControl + stride, ~0u, kDdrIoFinalBit);
    }
    constexpr UINT32 kFinalBitRegs[3] = {kMcCommandControlA, kMcControlControl,
                                         kMcCommandControlB};
    for (UINT32 reg : kFinalBitRegs) {
      AndThenOrMcReg32(ctx, reg + stride, ~0u, kDdrIoFinalBit);
    }
  }
}

// Sets the five-bit FIFO field of each lane. In LPDDR FIFO mode the field comes from the channel's
// largest receive-enable delay; otherwise it comes from the lane's own offset and fine fields.
// FinalizeMemoryController must set the mode bit in the shadow before this call, or LPDDR3 could
// take the other branch.
void ProgramReadFifoDepth(MemoryInitContext* ctx) {
  const UINT32 half = ctx->Outputs.HalfClockPs;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    ShadowChannelBlock& block = Block(ctx, ch);
    const UINT32 m = LargestReceiveEnableClocks(ctx, ch);
    // 64 ps rounded up to half clocks, which is 1 for a half clock of 64 ps or longer. With 3
    // whole clocks of receive-enable delay the depth is then 2 + 3 + 15 = 20, or 21 with the extra
    // bit.
    const UINT32 t = (ctx->Outputs.MemoryType == Lpddr3 && half != 0) ? (half + 63) / half : 1;
    UINT32 depth = 2 * t + m + kReadFifoBase;
    if ((block.ByteIoImagesA[0] & kByteIoFifoExtra) != 0) ++depth;
    const bool lpddrFifo = (block.ChannelControlImage & kChannelControlLpddrFifo) != 0;
    for (UINT8 b = 0; b < ctx->Outputs.ByteLaneCount && b < kByteLaneCount; ++b) {
      const UINT32 a = block.ByteIoImagesA[b];
      const UINT32 current = kReadFifoField.Get(block.ByteIoImagesB[b]);
      UINT32 field;
      if (lpddrFifo) {
        const UINT32 cap = depth < kReadFifoMax ? depth : kReadFifoMax;
        // The depth is held to 31, the most five bits can carry, and the field is never lowered
        // below its current value.
        field = cap > current ? cap : current;
      } else {
        const INT32 s = static_cast<INT8>(
            SignExtendField(static_cast<UINT8>(kReadFifoOffset.Get(a)), 4, 8));
        const INT32 f = static_cast<INT32>(kReadFifoFine.Get(a));
        // The offset is a signed four-bit number. An offset field of 0xE is -2, and with a fine
        // value of 3 the sum is 15, which is raised to the minimum of 17.
        INT32 y = s + 14 + f;
        if (y > static_cast<INT32>(kReadFifoMax)) y = kReadFifoMax;
        field = y > static_cast<INT32>(kReadFifoMin) ? static_cast<UINT32>(y) : kReadFifoMin;
      }
      block.ByteIoImagesB[b] = kReadFifoField.Put(block.ByteIoImagesB[b], field);
      WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b), block.ByteIoImagesB[b]);
    }
  }
}

// Computes one byte per present rank of channel 0 and writes the four bytes as one word into the
// secondary window; absent ranks get 0. The inputs are four live registers and one shadow image,
// so it has to run once these hold their final values.
void ProgramRankReadLatencyCopy(MemoryInitContext* ctx) {
  if (!Feature(ctx, kFeatureRankReadLatencyCopy)) return;
  const UINT32 R = ReadMcReg32(ctx, kMcRoundTripLatency);
  const UINT32 I = ReadMcReg32(ctx, kMcWriteLatencyMode);
  const UINT32 D = ReadMcReg32(ctx, kMcChannelScheduler);
  const UINT32 E = ReadMcReg32(ctx, kMcRankReadOptions);
  const UINT32 T = Block(ctx, 0).TimingImages[kTimingImageLatency];
  const INT32 C = static_cast<INT32>(kLatencyCas.Get(T));
  const INT32 K = static_cast<INT32>(kLatencyWrite.Get(T));
  // The modulo turns a field value of 3 into 0, so the result is 0 to 2.
  const INT32 g = static_cast<INT32>(((D >> 2) & 3) % 3);
  const INT32 i = static_cast<INT32>(I >> 31);
  const INT32 h = (ctx->Outputs.MemoryType == Ddr3 && g + K - i == 5) ? 1 : 0;
  const UINT32 half = ctx->Outputs.HalfClockPs;
  // 2.5 ns in half clocks, rounded up: 4 for a half clock of 625 ps. It counts only on LPDDR3 and
  // is 0 elsewhere or without a clock.
  const INT32 l = (ctx->Outputs.MemoryType == Lpddr3 && half != 0)
                      ? static_cast<INT32>((half + 2499) / half)
                      : 0;
  // The three-bit field counts only when the two bits below it read 2; any other selection means
  // 1.
  const INT32 X = ((E >> 24) & 3) == 2 ? static_cast<INT32>((E >> 26) & 7) : 1;
  const UINT8 present = ctx->Outputs.Controller.Channels[0].RankPresentMask;
  UINT32 word = 0;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (((present >> r) & 1) == 0) continue;
    // With X = 1, C = 11, a round-trip byte of 40 and the other terms 0, the result is 2 * (4 - 4
    // - 11) + 4 + 40 = 22. The arithmetic is signed because the bracket can be negative; only the
    // low eight bits are stored.
    const INT32 v = 2 * (4 * X - 4 - h - l - g - C + i) + 4 + static_cast<INT32>((R >> (8 * r)) & 0x7F) -
                    static_cast<INT32>((I >> (2 * r)) & 3) - static_cast<INT32>(D >> 29);
    word |= (static_cast<UINT32>(v) & 0xFF) << (8 * r);
  }
  // The two passes have separate target registers, so the second does not overwrite the first
  // pass's word.
  const UINT32 offset = ctx->RegisterShadowPtr->PassIndex == 1 ? kSecondaryRankLatency
                                                              : kSecondaryRankLatencyFirstPass;
  Callbacks(ctx).MmioWrite32(ctx->Inputs.SecondaryMmioBase + offset, word);
}

// Puts the test engine back to its normal setting and waits until self-refresh is no longer
// active. A two-pass warm boot or S3 resume also needs a global command, sent with changed
// scheduler words and a reduced width map that are put back afterwards.
StepStatus PrepareNormalOperation(MemoryInitContext* ctx) {
  UINT32 savedWidthMap[kChannelCount];
  Callbacks(ctx).SetMem(savedWidthMap, sizeof(savedWidthMap), 0);
  const UINT32 path = ctx->Inputs.BootPath;
  const bool restore =
      ctx->Inputs.Config.PassMode == TwoPasses && (path == WarmBoot || path == S3Resume);
  UINT32 scheduler[kChannelCount] = {};
  if (restore) {
    // Each channel keeps its own scheduler word: the broadcast request reaches both.
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      scheduler[ch] = ReadMcReg32(ctx, ChannelReg(kMcSchedulerStarvationChannel, ch));
    }
    WriteMcReg32(ctx, kMcSchedulerStarvation, scheduler[0] | kSchedulerRestoreRequest);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      const UINT32 reg = ChannelReg(kMcDimmWidthMap, ch);
      // Saved before the bits are cleared, because the clearing removes data that cannot be
      // derived again here.
      savedWidthMap[ch] = ReadMcReg32(ctx, reg);
      WriteMcReg32(ctx, reg, savedWidthMap[ch] & kDimmWidthMapKeep);
    }
  }
  WriteMcReg32(ctx, kTeControl, kTeControlNormal);
  WriteMcReg32(ctx, kTeControl + kTeEightByteStride, kTeControlNormal);
  McDeadline deadline = StartMcDeadline(ctx);
  if (!WaitUntil(ctx, deadline, kMcSelfRefreshStatus, kSelfRefreshStatusActive, 0)) {
    return StepFailed;
  }
  if (restore) {
    // Issued only after self-refresh has ended and while the temporary settings still stand; the
    // two loops below then restore them.
    IssueGlobalMcCommand(ctx);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      WriteMcReg32(ctx, ChannelReg(kMcSchedulerStarvationChannel, ch), scheduler[ch]);
    }
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      WriteMcReg32(ctx, ChannelReg(kMcDimmWidthMap, ch), savedWidthMap[ch]);
    }
  }
  ProgramPowerDownMode(ctx);
  return StepSuccess;
}

// The order matters: lane bits and scheduler come first, then the exit from self-refresh, then the
// FIFO and latency settings, which read what the earlier steps left in the shadow and the
// registers. Self-refresh is enabled again only after these.
StepStatus FinalizeMemoryController(MemoryInitContext* ctx) {
  PlatformCallbackTable& cb = Callbacks(ctx);
  IsStepSkipped(ctx, kSwitchFinalisation);
  ReadLpddrVendorIds(ctx);
  ApplyLaneControlBits(ctx);
  RegisterShadow& shadow = *ctx->RegisterShadowPtr;
  shadow.DdrIoModeImage = shadow.DdrIoModeImage & ~kDdrIoModeFinalClear;
  WriteMcReg32(ctx, kMcDdrIoMode, shadow.DdrIoModeImage);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!ChannelPresent(ctx, ch)) continue;
    if (Feature(ctx, kFeatureDataScrambler)) {
      // Stays 0 if the callback supplies nothing. The lower 16 random bits go to bits 1 to 16,
      // between the fixed enable bit and fixed bits 17 to 21, and each channel draws its own seed.
      UINT32 v = 0;
      cb.GetRandom32(&v);
      WriteMcReg32(ctx, kMcDdrIoControlA + 4 * ch, ((v & 0xFFFF) << 1) | kScramblerSeedFixed);
    }
    // With the feature set nothing is cleared, and the read-modify-write puts the same value back.
    const UINT32 clear = Feature(ctx, kFeatureKeepSchedulerBit23) ? 0 : kSchedulerFinalClear;
    AndThenOrMcReg32(ctx, ChannelReg(kMcChannelScheduler, ch), ~clear, 0);
    if (ctx->Outputs.EccEnabled == 1) {
      AndThenOrMcReg32(ctx, kMcDimmDecodeControl + kMcDimmDecodeStride * ch, ~0u,
                       kDimmDecodeEccChecking);
    }
  }
  // A controller that does not leave self-refresh here is retried by the rows after.
  PrepareNormalOperation(ctx);
  if (!StepEnabled(ctx, kStepEnableReadFifoTimingOff) || ctx->Outputs.MemoryType == Lpddr3) {
    ProgramReadFifoTiming(ctx);
  }
  if (ctx->Outputs.MemoryType == Lpddr3) {
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!ChannelPresent(ctx, ch)) continue;
      ShadowChannelBlock& block = Block(ctx, ch);
      // ProgramReadFifoDepth below chooses its branch by this bit in the shadow, so the image must
      // be updated before that call.
      block.ChannelControlImage = block.ChannelControlImage | kChannelControlLpddrFifo;
      WriteMcReg32(ctx, GetDataLaneRegAddr80(ch, kLaneBroadcast), block.ChannelControlImage);
    }
  }
  ProgramReadLatencyField(ctx);
  ProgramReadFifoDepth(ctx);
  ProgramRankReadLatencyCopy(ctx);
  EnableSelfRefresh(ctx);
  IsStepSkipped(ctx, kSwitchTurnaroundOverrides);
  SaveTurnaroundTimings(ctx);
  // With user power set the policy supplies the coefficients through ApplyThermalPolicy, and table
  // values written here would replace them.
  if (!Feature(ctx, kFeatureUserPower)) ProgramDramPowerCoefficients(ctx);
  SelectTestAddresses(ctx);
  return StepSuccess;
}

// In pass 0 raises the first request and waits for self-refresh; in a later pass raises the second
// request. The controller clears a request bit once it has taken it, so each wait looks for the
// bit to read 0.
StepStatus SequenceModeTransition(MemoryInitContext* ctx) {
  const UINT32 v = ReadMcReg32(ctx, kMcModeControl);
  if (ctx->RegisterShadowPtr->PassIndex == 0) {
    const UINT8 mode = PolicyCopy8(ctx, kPolicyPowerDownMode);
    // ProgramPowerDownMode takes its setting from the policy copy. The byte is zeroed just for
    // this call and put back, so that the later call in PrepareNormalOperation sees the real
    // setting.
    SetPolicyCopy8(ctx, kPolicyPowerDownMode, 0);
    ProgramPowerDownMode(ctx);
    SetPolicyCopy8(ctx, kPolicyPowerDownMode, mode);
    // The deadline starts with the request, not before the power-down programming.
    McDeadline deadline = StartMcDeadline(ctx);
    WriteMcReg32(ctx, kMcModeControl, v | kModeControlScrubEnable | kModeControlFirstRequest);
    if (!WaitUntil(ctx, deadline, kMcModeControl, kModeControlFirstRequest, 0)) return StepTimeout;
    // The request puts DRAM into self-refresh for the clock change of the second pass.
    McDeadline entryDeadline = StartMcDeadline(ctx);
    if (!WaitUntil(ctx, entryDeadline, kMcSelfRefreshStatus, kSelfRefreshStatusActive,
                   kSelfRefreshStatusActive)) {
      return StepTimeout;
    }
    return StepSuccess;
  }
  McDeadline deadline = StartMcDeadline(ctx);
  WriteMcReg32(ctx, kMcModeControl, v | kModeControlSecondRequest);
  if (!WaitUntil(ctx, deadline, kMcModeControl, kModeControlSecondRequest, 0)) return StepTimeout;
  return StepSuccess;
}

// Raises both requests one after the other within a single pass and then reports by mailbox. Both
// waits share one deadline, so a slow first request leaves less time for the second.
StepStatus CycleModeControlBits(MemoryInitContext* ctx) {
  const UINT32 v = ReadMcReg32(ctx, kMcModeControl);
  McDeadline deadline = StartMcDeadline(ctx);
  WriteMcReg32(ctx, kMcModeControl, v | kModeControlFirstRequest);
  UINT32 last = 0;
  if (!WaitUntil(ctx, deadline, kMcModeControl, kModeControlFirstRequest, 0, &last)) {
    return StepTimeout;
  }
  // Built on the last value read, in which the first request is already clear, rather than on the
  // value from before the request. This keeps bits the controller has changed since.
  WriteMcReg32(ctx, kMcModeControl, last | kModeControlSecondRequest);
  if (!WaitUntil(ctx, deadline, kMcModeControl, kModeControlSecondRequest, 0)) return StepTimeout;
  UINT32 status = 0;
  Callbacks(ctx).MailboxWrite(kMailboxForm, kMailboxModeCycled, 0, &status);
  return StepSuccess;
}

// Runs once per boot, in the only or the second pass, and only if the policy byte is exactly 1.
// Each rail's value grows with the number of DIMMs in both channels, the supply voltage and the
// rail's policy setting.
StepStatus ProgramRailsByMailbox(MemoryInitContext* ctx) {
  if (FirstOfTwoPasses(ctx) || PolicyCopy8(ctx, kPolicyRailsByMailbox) != 1) return StepSuccess;
  PlatformCallbackTable& cb = Callbacks(ctx);
  const UINT32 dimms = ctx->Outputs.Controller.Channels[0].DimmCount +
                       ctx->Outputs.Controller.Channels[1].DimmCount;
  const UINT32 supplyMv = ctx->Outputs.ProfileVoltageMv[ctx->Inputs.Config.Profile & 3];
  const UINT32 settings[2] = {PolicyCopy16(ctx, kPolicyRail0Setting),
                              PolicyCopy16(ctx, kPolicyRail1Setting)};
  const UINT32 commands[2] = {kMailboxRail0, kMailboxRail1};
  for (unsigned rail = 0; rail < 2; ++rail) {
    // Two DIMMs at 1350 mV with a setting of 1000 give 2700. The next line turns that into
    // thousands with eight fraction bits: 2700 * 256 / 1000 = 691, about 2.7 times 256.
    const UINT32 x = dimms * supplyMv * settings[rail] / 1000;
    const UINT16 value = static_cast<UINT16>(((x & 0xFFFF) * 256) / 1000);
    // Without a mailbox callback the rails are skipped and the step still succeeds.
    if (cb.MailboxWrite == nullptr) continue;
    UINT32 status = 0;
    cb.MailboxWrite(kMailboxForm, commands[rail], value, &status);
  }
  return StepSuccess;
}

// The final control value and the reserved range are written in any case; the locks follow only if
// the policy asks for them. Call it after the last change to the memory map, since the lock bits
// close these registers.
void LockMemoryMapRegisters(MemoryInitContext* ctx) {
  PlatformCallbackTable& cb = Callbacks(ctx);
  WriteMcReg32(ctx, kMcFinalControl, kFinalControlValue);
  const MemoryMapInfo& map = ctx->Outputs.MemoryMap;
  // Base and size are held in megabytes, and the shift by 20 turns them into bytes.
  cb.ProgramReservedRange(map.ReservedRangeBaseMb << 20, ctx->Inputs.ReservedRangeMb << 20);
  if (PolicyCopy8(ctx, kPolicyMapLock) == 0) return;
  auto address = [&](UINT32 reg) {
    return ctx->Inputs.PciExpressBase + cb.GetPciExpressOffset(0, 0, 0, reg);
  };
  // Reads before writing, so the lock bit is added without disturbing the address already in the
  // register.
  auto setBits = [&](UINT32 reg, UINT32 bits) {
    cb.MmioWrite32(address(reg), cb.MmioRead32(address(reg)) | bits);
  };
  constexpr UINT32 kLockedRegs[8] = {kHbTopOfMemory,   kHbTopOfLowMemory, kHbTopOfUpperMemory,
                                     kHbRemapBase,     kHbRemapLimit,     kHbRegionControl,
                                     kHbGraphicsBase,  kHbGttBase};
  for (UINT32 reg : kLockedRegs) {
    setBits(reg, kHbRegisterLock);
  }
  setBits(kHbMgmtMask, kHbMgmtMaskLock);
  // Written by itself because only the low 16 bits are kept; the upper half of the word goes out
  // as 0.
  cb.MmioWrite32(address(kHostBridgeGraphicsControlReg),
                 (cb.MmioRead32(address(kHostBridgeGraphicsControlReg)) | kHbRegisterLock) & 0xFFFF);
  // Only the lock bit is replaced, so the fields ApplyThermalPolicy has set in this register
  // remain.
  const UINT32 thermal = ReadMcReg32(ctx, kMcThermalControl) & ~kThermalControlMapLock;
  WriteMcReg32(ctx, kMcThermalControl,
               thermal | (Feature(ctx, kFeatureMapLockThermalBit) ? kThermalControlMapLock : 0));
}

// Does nothing in the first of two passes, because the second pass still has to reprogram the
// controller. Otherwise it sets the normal-mode bits, locks the map and waits for the controller
// to report that it is done.
StepStatus CompleteMemoryInit(MemoryInitContext* ctx) {
  if (FirstOfTwoPasses(ctx)) return StepSuccess;
  // A run that ends after its first pass has no second pass to raise the second request, so both
  // requests are cycled here.
  if (ctx->Inputs.Config.PassMode == FirstPassOnly) CycleModeControlBits(ctx);
  ProgramTestAddresses(ctx);
  AndThenOrMcReg32(ctx, kMcModeControl, ~0u, kModeControlNormalBits);
  LockMemoryMapRegisters(ctx);
  McDeadline deadline = StartMcDeadline(ctx);
  // On a timeout the function returns before the marker is written, so a failed run does not look
  // complete to the next boot.
  if (!WaitUntil(ctx, deadline, kMcModeControl, kModeControlDone, kModeControlDone)) {
    return StepFailed;
  }
  WriteMcReg32(ctx, kMcCompControl, kCompControlFinalValue);
  // The marker is the run's last controller write: the next boot trusts it.
  WriteMcReg64(ctx, kMcCompletionMarker, 1, 0);
  return StepSuccess;
}
