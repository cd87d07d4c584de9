/*
 * Finds a read reference per byte lane and an offset setting per receiver while the lanes sample
 * their own inputs in feedback. CalibrateSenseAmpOffsets prepares termination and lanes, then runs
 * two sweeps, each followed by the step that stores its result. The sweeps collect into one
 * Calibration record, and the store steps turn it into channel record fields, rank registers and
 * shadow images. The order matters: the receiver sweep has to run with the stored reference
 * already in place. Test values go to the registers while the shadow images keep the normal ones,
 * so RestoreLanes can end the test by writing the images back.
 */
#include "memory/training/sense_amp_calibration.h"

#include "frame/stages_not_built.h"
#include "memory/core/dram_commands.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/core/mode_registers.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/ddr_io.h"
#include "memory/training/io_param.h"
#include "memory/training/margin_param.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"
#include "memory/training/vref_setters.h"

namespace {

constexpr UINT8 kDqOdtComp = 0;
constexpr UINT8 kMr5 = 5;
// Offsets tried by the read-reference sweep, both ends included, which makes 63 steps of two
// samples each.
constexpr INT32 kVrefSweepLow = -31, kVrefSweepHigh = 31;
constexpr UINT32 kAllNibbles15 = 0xFFFFFFFF;
// One nibble per receiver. Multiplied by k = 1..15 it puts k in all eight nibbles without a carry:
// times 15 gives 0xFFFFFFFF.
constexpr UINT32 kAllNibbles1 = 0x11111111;
constexpr UINT8 kSettingMax = 15;
constexpr UINT32 kSampleSettleTicks = kTimerTicksPerUs;  // 1 us
constexpr UINT8 kNinthReceiver = 8;
constexpr UINT8 kReceivers = 9;
constexpr UINT8 kLpddrNinthReceiverBoost = 8;

bool InMask(UINT32 mask, UINT8 bit) {
  return ((mask >> bit) & 1) != 0;
}
// Held to kByteLaneCount because the result bounds loops over arrays of that size.
UINT8 LaneCount(const MemoryInitContext* ctx) {
  const UINT8 n = ctx->Outputs.ByteLaneCount;
  return n < kByteLaneCount ? n : kByteLaneCount;
}
bool Present(MemoryInitContext* ctx, UINT8 ch) {
  return IsChannelPresent(&ctx->Outputs, ch) != 0;
}
// An empty mask also gives 0, so callers check that the channel is present first.
UINT8 LowestRank(UINT8 mask) {
  for (UINT8 r = 0; r < kRanksPerChannel; ++r)
    if (InMask(mask, r)) return r;
  return 0;
}
ShadowChannelBlock& Shadow(MemoryInitContext* ctx, UINT8 ch) {
  return ctx->RegisterShadowPtr->ChannelBlocks[ch];
}

// Working state of one run, per channel and byte lane.
struct Calibration {
  // Largest gain in ones seen so far, with the first and last offset that reached it. Lower values
  // may lie between the two: a best of 5 at -4 and again at 6 gives first -4 and last 6.
  INT32 bestDiff[kChannelCount][kByteLaneCount];
  INT32 first[kChannelCount][kByteLaneCount];
  INT32 last[kChannelCount][kByteLaneCount];
  UINT8 firstZero[kChannelCount][kByteLaneCount][kReceivers];  // 0: never sampled 0
  UINT8 lastOne[kChannelCount][kByteLaneCount][kReceivers];    // 0: never sampled 1
};

// One sample pulse on every lane of the channel, for its lowest present rank.
void SamplePulse(MemoryInitContext* ctx, UINT8 ch) {
  // The rank goes into a copy of the control image. The shadow stays as it was, and RestoreLanes
  // later writes it back over the whole channel.
  const UINT8 rank = LowestRank(ChannelRecord(ctx, ch).RankPresentMask);
  const UINT32 reg = GetDataLaneRegAddr80(ch, kWholeChannel);
  const UINT32 high = kCtlSelectedRank.Put(Shadow(ctx, ch).ChannelControlImage, rank) |
                      kCtlSamplePulse | kCtlReadSideSelect | kCtlResetOverride;
  WriteMcReg32(ctx, reg, high);
  WaitTimerTicks(ctx, kSampleSettleTicks);
  // Drops the pulse and the read-side select but keeps the reset override and the rank, so the
  // lanes can be read after the pulse.
  WriteMcReg32(ctx, reg, high & ~(kCtlSamplePulse | kCtlReadSideSelect));
}

// Bit i is the decision of receiver i, with the ninth receiver at bit 8. Meaningful after
// SamplePulse on the same channel, since this is a plain register read that triggers no sample.
UINT32 SampledReceivers(MemoryInitContext* ctx, UINT8 ch, UINT8 b) {
  return ReadMcReg32(ctx, GetDataLaneRegAddr60(ch, b)) & kLaneFeedbackReceivers;
}

// Callers change rec.ReadVref first and then call this for the present ranks. No field is
// overridden here, hence RxFieldNone with value 0.
void RewriteReadRankRegisters(MemoryInitContext* ctx, UINT8 ch, bool andSelect) {
  const UINT8 ranks = ChannelRecord(ctx, ch).RankPresentMask;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!InMask(ranks, r)) continue;
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      if (andSelect)
        WriteRxRankRegisterAndUpdate(ctx, ch, r, b, RxFieldNone, 0);
      else
        WriteRxRankRegister(ctx, ch, r, b, RxFieldNone, 0);
    }
  }
}

// Called in pairs: true sends MR5 with the park termination field encoded as 0, false sends the
// stored MR5 again. The change is made on a local copy, so the record still holds the value for
// the second call.
void SendMr5(MemoryInitContext* ctx, bool parkOff) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!Present(ctx, ch)) continue;
    const UINT8 ranks = ChannelRecord(ctx, ch).RankPresentMask;
    for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
      if (!InMask(ranks, r)) continue;
      const UINT16 stored = RankModeRegisters(ctx, ch, r).MR5;
      WriteModeRegisterValue(ctx, ch, static_cast<UINT8>(1u << r), kMr5,
                             parkOff ? EncodeDdr4RttPark(0, stored) : stored);
    }
  }
}

void SetReadVrefOffset(MemoryInitContext* ctx, INT32 v) {
  SetMarginParamOffset(ctx, ReadVref, v, 0, 1, 0, 0, 0, 0, 1, 0, RankSelFromArgument);
}

// Read-reference sweep: per byte lane the offsets where the count of receivers that
// change their decision between per-bit settings 15 and 1 is largest.
void SweepReadReference(MemoryInitContext* ctx, Calibration& w) {
  // Nine receivers cannot give a difference below -9, so the first offset tried always replaces
  // this start value and sets first and last.
  for (UINT8 ch = 0; ch < kChannelCount; ++ch)
    for (UINT8 b = 0; b < kByteLaneCount; ++b) w.bestDiff[ch][b] = kVrefSweepLow;
  // Ones counted at setting 15, kept until the second pass at the same offset subtracts them.
  UINT8 c1[kChannelCount][kByteLaneCount] = {};
  for (INT32 v = kVrefSweepLow; v <= kVrefSweepHigh; ++v) {
    SetReadVrefOffset(ctx, v);
    for (UINT8 pass = 0; pass < 2; ++pass) {
      const UINT32 pattern = pass == 0 ? kAllNibbles15 : kAllNibbles1;
      WritePerBitRegisterBroadcast(ctx, kAllRanks, pattern);
      for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
        if (!Present(ctx, ch)) continue;
        SamplePulse(ctx, ch);
        for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
          const UINT8 count = CountSetBits(SampledReceivers(ctx, ch, b));
          if (pattern == kAllNibbles15) {
            c1[ch][b] = count;
            continue;
          }
          // A higher setting turns decisions from 1 to 0, so setting 1 gives the larger count.
          // With 2 ones at setting 15 and 8 at setting 1, d is 6: six receivers have their
          // threshold within reach at this offset.
          const INT32 d = static_cast<INT32>(count) - c1[ch][b];
          if (d > w.bestDiff[ch][b]) {
            w.bestDiff[ch][b] = d;
            w.first[ch][b] = w.last[ch][b] = v;
          } else if (d == w.bestDiff[ch][b]) {
            // A tie moves only the end of the range, so the midpoint taken later is centred on the
            // best offsets rather than on the first one.
            w.last[ch][b] = v;
          }
        }
      }
    }
  }
  // Takes the test offset away before the result is stored as a reference of its own.
  SetReadVrefOffset(ctx, 0);
}

void StoreReadReference(MemoryInitContext* ctx, const Calibration& w) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!Present(ctx, ch)) continue;
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      // Midpoint of the best range, with the half step cut off: first -7 and last 2 give -7 + 4 =
      // -3, which is stored as -2.
      const INT32 m = w.first[ch][b] + (w.last[ch][b] - w.first[ch][b]) / 2;
      // Half of the midpoint (the rank field counts two offset steps), halves away
      // from zero.
      rec.ReadVref[b] = static_cast<INT8>((m + (m > 0) - (m < 0)) / 2);
    }
    // Runs after the lanes of the channel have their new values, so that the following receiver
    // sweep samples at this reference.
    RewriteReadRankRegisters(ctx, ch, true);
  }
}

// Per-bit sweep: every receiver's offset setting k = 1..15 against its decision.
void SweepReceiverSettings(MemoryInitContext* ctx, Calibration& w) {
  const bool lp3 = ctx->Outputs.MemoryType == Lpddr3;
  for (UINT8 k = 1; k <= kSettingMax; ++k) {
    WritePerBitRegisterBroadcast(ctx, kAllRanks, kAllNibbles1 * k);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!Present(ctx, ch)) continue;
      ShadowChannelBlock& shadow = Shadow(ctx, ch);
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        // The per-bit word has room for eight receivers, so the ninth gets k through the lane
        // control register. That register is written whole, which is why the feedback bit has to
        // be set again with each k.
        const UINT32 control =
            kLaneControlNinthReceiver.Put(shadow.ByteIoImagesB[b] & kLaneControlSamplingKeepNoRx, k) |
            kLaneControlFeedbackSet;
        WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b), control);
        if (lp3)
          WriteMcReg32(ctx, GetDataLaneRegAddr6C(ch, b), shadow.ByteIoImagesA[b] & ~kReadFifoLpddrMask);
      }
      // One pulse serves the whole channel, so it comes after each lane has received k.
      SamplePulse(ctx, ch);
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
        const UINT32 sampled = SampledReceivers(ctx, ch, b);
        // Near its threshold a receiver may flip more than once, so both ends are recorded. Ones
        // at k = 1..5 and 7 with zeros at 6 and from 8 up give firstZero 6 and lastOne 7.
        for (UINT8 i = 0; i < kReceivers; ++i) {
          if (InMask(sampled, i))
            w.lastOne[ch][b][i] = k;
          else if (w.firstZero[ch][b][i] == 0)
            w.firstZero[ch][b][i] = k;
        }
      }
    }
  }
}

// Middle of the transition, in the range 0..15. A clean change with the last 1 at 6 and the first
// 0 at 7 gives 13 / 2 = 6. Settings start at 1, which leaves 0 free to mean that a decision was
// never seen.
UINT8 ReceiverSetting(const Calibration& w, UINT8 ch, UINT8 b, UINT8 i) {
  if (w.firstZero[ch][b][i] == 0) return kSettingMax;  // never sampled 0
  if (w.lastOne[ch][b][i] == 0) return 0;              // never sampled 1
  return static_cast<UINT8>((w.firstZero[ch][b][i] + w.lastOne[ch][b][i]) / 2);
}

void StoreReceiverSettings(MemoryInitContext* ctx, const Calibration& w) {
  const bool lp3 = ctx->Outputs.MemoryType == Lpddr3;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!Present(ctx, ch)) continue;
    ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
    ShadowChannelBlock& shadow = Shadow(ctx, ch);
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      UINT32 word = 0;
      for (UINT8 i = 0; i < kBitsPerLane; ++i) {
        const UINT8 s = ReceiverSetting(w, ch, b, i);
        word |= static_cast<UINT32>(s) << (4 * i);
        // The sweep samples through one rank, so its result is copied to all ranks, present or
        // not.
        for (UINT8 r = 0; r < kRanksPerChannel; ++r) rec.ReadVrefBitResults[r][b][i].Setting = s;
      }
      for (UINT8 r = 0; r < kRanksPerChannel; ++r) WritePerBitRegister(ctx, ch, r, b, word);
      // LPDDR3 raises the ninth setting by 8 and holds it at 15: 5 becomes 13, 9 becomes 15.
      UINT32 ninth = ReceiverSetting(w, ch, b, kNinthReceiver);
      if (lp3) ninth = ninth + kLpddrNinthReceiverBoost > kSettingMax ? kSettingMax
                                                                      : ninth + kLpddrNinthReceiverBoost;
      // Changes the image alone. The register still holds the last sweep value until RestoreLanes
      // writes the image.
      shadow.ByteIoImagesB[b] = kLaneControlNinthReceiver.Put(shadow.ByteIoImagesB[b], ninth);
    }
    for (UINT8 r = 0; r < kRanksPerChannel; ++r)
      if (InMask(rec.RankPresentMask, r)) SelectTrainingRank(ctx, ch, 1, r, RankSelFromArgument, 0, 1, 0);
  }
}

// Has to follow StoreReceiverSettings, which puts the calibrated ninth setting into the images
// written here. Writing the plain images also ends the feedback mode.
void RestoreLanes(MemoryInitContext* ctx) {
  const bool lp3 = ctx->Outputs.MemoryType == Lpddr3;
  const bool classA = ctx->Inputs.ProcessorClassA != 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!classA && !Present(ctx, ch)) continue;
    ShadowChannelBlock& shadow = Shadow(ctx, ch);
    WriteMcReg32(ctx, GetDataLaneRegAddr80(ch, kWholeChannel), shadow.ChannelControlImage);
    for (UINT8 b = 0; b < LaneCount(ctx); ++b) {
      WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b), shadow.ByteIoImagesB[b]);
      if (lp3) WriteMcReg32(ctx, GetDataLaneRegAddr6C(ch, b), shadow.ByteIoImagesA[b]);
    }
    if (classA) {
      // This processor class keeps the read reference of the controller's own rule.
      ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
      // Cleared this late because the receiver sweep needed the swept reference. The per-bit
      // settings found with it are kept.
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) rec.ReadVref[b] = 0;
      RewriteReadRankRegisters(ctx, ch, true);
    }
  }
}

}  // namespace

StepStatus CalibrateSenseAmpOffsets(MemoryInitContext* ctx) {
  const bool ddr4 = ctx->Outputs.MemoryType == Ddr4;
  const bool classA = ctx->Inputs.ProcessorClassA != 0;
  RegisterShadow* shadow = ctx->RegisterShadowPtr;

  if (ddr4) {
    // The DRAM's park termination would load the inputs the receivers sample.
    SendMr5(ctx, true);
    for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
      if (!Present(ctx, ch)) continue;
      ChannelOutputRecord& rec = ChannelRecord(ctx, ch);
      // Starts the sweep from a zero stored reference, so the offset found stands on its own.
      for (UINT8 b = 0; b < LaneCount(ctx); ++b) rec.ReadVref[b] = 0;
      RewriteReadRankRegisters(ctx, ch, false);
      // Selects the same rank that SamplePulse will use.
      SelectTrainingRank(ctx, ch, 1, LowestRank(rec.RankPresentMask), RankSelFromArgument, 0, 1, 0);
    }
  }
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!Present(ctx, ch)) continue;
    for (UINT8 b = 0; b < LaneCount(ctx); ++b)
      WriteMcReg32(ctx, GetDataLaneRegAddr70(ch, b),
                   (Shadow(ctx, ch).ByteIoImagesB[b] & kLaneControlSamplingKeep) |
                       kLaneControlFeedbackSet);
  }
  const UINT16 odtOhms = ctx->Inputs.CompTargetOhms[0];
  if (classA || ddr4) {
    // The bits are cleared in the register and not in the image, so writing the image after the
    // calibration brings them back.
    WriteMcReg32(ctx, kMcCompControlC,
                 shadow->CompControlCImage & ~(kCompControlCClassA | kCompControlCDdr4));
    // Processor class A samples with twice the ODT target, for example 100 ohms in place of 50.
    // The plain target returns after the sweeps.
    SetCompTargetFromOhms(ctx, kDqOdtComp, static_cast<UINT16>(classA ? 2 * odtOhms : odtOhms));
  }

  // The zeros matter: firstZero and lastOne read 0 as never seen.
  Calibration w = {};
  SweepReadReference(ctx, w);
  StoreReadReference(ctx, w);
  SweepReceiverSettings(ctx, w);
  StoreReceiverSettings(ctx, w);
  RestoreLanes(ctx);

  if (classA || ddr4) {
    WriteMcReg32(ctx, kMcCompControlC, shadow->CompControlCImage);
    SetCompTargetFromOhms(ctx, kDqOdtComp, odtOhms);
  }
  // The park termination returns once the sampling is over, and the host read reference is then
  // set from the termination.
  if (ddr4) {
    SendMr5(ctx, false);
    SetHostReadVrefFromTermination(ctx, 1, 0);
  }
  // The sweeps report no failure of their own, so the status is that of the final reset.
  return ResetDdrIo(ctx);
}
