/*
 * Turns requests for electrical settings into register fields for data lanes, DRAM mode registers
 * and the shared comp loop. SetIoParameter picks a writer by parameter, while the comp settings go
 * through SetCompTarget, which writes a target, triggers a comp update and reads back the
 * resulting code. The conversion functions turn ohms or delay cells into such targets, and
 * ProgramCommandCompOffsets evens out channels that wanted different ones. Most new register
 * values are built from stored images rather than from the hardware. A write made without update
 * therefore lasts until the next write built from the same image, which brings the stored setting
 * back.
 */
#include "memory/training/io_param.h"

#include "memory/core/config_copy_fields.h"
#include "memory/core/dram_commands.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_utils.h"
#include "memory/training/command_timing.h"
#include "memory/training/comp_regs.h"
#include "memory/training/data_lane_map.h"
#include "memory/training/margin_table.h"
#include "memory/training/training_registers.h"

namespace {

// ---- mode-register fields of the DRAM termination and driver settings ----
constexpr RegField kDdr4RttNom{8, 3};
constexpr RegField kDdr4RttPark{6, 3};
constexpr RegField kDdr4RttWr{9, 3};
constexpr INT32 kDdr4RttWrMax = 4;
constexpr UINT16 kDdr4DriverMask = 0xFFF9;
constexpr UINT16 kDdr3RttNomMask = 0xFDBB;
// The DDR3 field is not contiguous: its bits are 2, 6 and 9, the ones kDdr3RttNomMask clears. The
// codes are therefore stored already in place, and index 3, for example, is 0x44, bits 2 and 6.
constexpr UINT16 kDdr3RttNomCodes[] = {0x00, 0x04, 0x40, 0x44, 0x200, 0x204};
constexpr RegField kDdr3RttWr{9, 2};
constexpr INT32 kDdr3RttWrMax = 2;
constexpr UINT16 kDdr3DriverMask = 0xFFDD;
constexpr UINT16 kDriverCodes[] = {0, 2};  // DDR3 and DDR4 output driver
constexpr RegField kLpddrTermination{0, 2};
constexpr RegField kLpddrDriver{0, 4};
constexpr UINT8 kLpddrDriverCodes[] = {1, 2, 3};
constexpr UINT8 kLpddrMr3 = 3, kLpddrMr11 = 11;
constexpr UINT8 kMr1 = 1, kMr2 = 2, kMr5 = 5;

// ---- comp targets and codes by CompType ----
struct CompTypeLayout {
  UINT32 targetReg;  // kMcCompControlA or kMcCompControlB
  RegField target;
  UINT32 codeReg;
  RegField code;
};
// Indexed directly by CompType, so the rows must stay in the order of the enum. DqOdtRangeSelect
// has no row: its value equals the row count, which is how SetCompTarget tells it apart.
constexpr CompTypeLayout kCompTypes[] = {
    {kMcCompControlA, kCompTargetDqOdt, kMcCompDqOdtCodes, kCompDqOdtCodeA},
    {kMcCompControlA, kCompTargetDqDrive, kMcCompDqCodes, kCompDqDriveCodeA},
    {kMcCompControlA, kCompTargetCommandDrive, kMcCompCommandCodes, kCompGroupDriveCodeA},
    {kMcCompControlA, kCompTargetControlDrive, kMcCompControlCodes, kCompGroupDriveCodeA},
    {kMcCompControlA, kCompTargetClockDrive, kMcCompClockCodes, kCompClockDriveCodeA},
    {kMcCompControlB, kCompTargetDqSlew, kMcCompDqCodes, kCompDqSlewCode},
    {kMcCompControlB, kCompTargetCommandSlew, kMcCompCommandCodes, kCompGroupSlewCode},
    {kMcCompControlB, kCompTargetControlSlew, kMcCompControlCodes, kCompGroupSlewCode},
    {kMcCompControlB, kCompTargetClockSlew, kMcCompClockCodes, kCompClockSlewCode},
};
constexpr UINT8 kCompTypeCount = sizeof(kCompTypes) / sizeof(kCompTypes[0]);
// Both bounds are inclusive: codes 16 and 48 still keep the current ODT range.
constexpr UINT8 kOdtCodeLow = 16, kOdtCodeHigh = 48;

// Impedance conversion of CompType 0-4.
constexpr INT32 kCompLegs[kImpedanceCompTypes] = {96, 64, 64, 64, 64};
// Selects the entry of CompReferenceOhms for each type; command and control drive share entry 2,
// DQ and clock drive share entry 1.
constexpr UINT8 kCompReferenceIndex[kImpedanceCompTypes] = {0, 1, 2, 2, 1};
constexpr INT32 kCompDivider[kImpedanceCompTypes] = {2, 2, 5, 5, 3};
// Minimum delay per slew cell, by slew type (DQ, command, control, clock).
constexpr UINT32 kSlewMinCellPs[4] = {46, 70, 70, 46};
constexpr UINT8 kSlewFieldMax = 14;
constexpr UINT8 kSlewFullModeMaxCells = 16;
constexpr UINT32 kSlewCellPs = 70;  // GetSlewCellSetting's cell delay

// ---- code registers of ReadCompCode ----
struct CodeLayout {
  UINT8 param;
  UINT32 reg;
  RegField first, second;
};
// A setting with a single code names the same field twice, so ReadCompCode returns the same value
// whichever code is asked for.
constexpr CodeLayout kCodeLayouts[] = {
    {DqDriveUpDown, kMcCompDqCodes, kCompDqDriveCodeA, kCompDqDriveCodeB},
    {TxRankEqualization, kMcCompDqCodes, kCompDqDriveCodeA, kCompDqDriveCodeB},
    {DqSlewRate, kMcCompDqCodes, kCompDqSlewCode, kCompDqSlewCode},
    {DqCompThird, kMcCompDqCodes, kCompDqThirdCode, kCompDqThirdCode},
    {DqOdtUpDown, kMcCompDqOdtCodes, kCompDqOdtCodeA, kCompDqOdtCodeB},
    {DqDriveUpCoarse, kMcCompDqCodes, kCompDqDriveCoarseUp, kCompDqDriveCoarseUp},
    {DqDriveDownCoarse, kMcCompDqCodes, kCompDqDriveCoarseDown, kCompDqDriveCoarseDown},
    {CommandSlewRate, kMcCompCommandCodes, kCompGroupSlewCode, kCompGroupSlewCode},
    {CommandDriveStrength, kMcCompCommandCodes, kCompGroupDriveCodeA, kCompGroupDriveCodeB},
};
constexpr UINT8 kCodeMidpoint = 32;

// ---- per-lane comp offsets ----
struct OffsetLayout {
  UINT8 param;
  // The limits apply to the value before scaling.
  INT32 low, high;
  RegField a, b;  // b.width 0: one field
  INT32 scale;
};
constexpr RegField kNoField{0, 0};
// The coarse rows write the same field as the fine ones in steps of four: 7 is stored as 28 and -8
// as -32. A fine and a coarse setting for the same direction therefore overwrite each other
// instead of adding up.
constexpr OffsetLayout kOffsetLayouts[] = {
    {DqDriveUpDown, -32, 31, kOffDriveUp, kOffDriveDown, 1},
    {DqSlewRate, kSlewControlOff, 15, kOffSlew, kNoField, 1},
    {DqCompThird, -16, 15, kOffCompThird, kNoField, 1},
    {DqOdtUpDown, -16, 15, kOffOdtUp, kOffOdtDown, 1},
    {DqDriveUp, -32, 31, kOffDriveUp, kNoField, 1},
    {DqDriveDown, -32, 31, kOffDriveDown, kNoField, 1},
    {DqDriveUpCoarse, -8, 7, kOffDriveUp, kNoField, 4},
    {DqDriveDownCoarse, -8, 7, kOffDriveDown, kNoField, 4},
    {DqOdtUp, -16, 15, kOffOdtUp, kNoField, 1},
    {DqOdtDown, -16, 15, kOffOdtDown, kNoField, 1},
};

// A null result tells SetIoParameter that the parameter is not a per-lane comp offset and must be
// handled by its switch.
const OffsetLayout* FindOffsetLayout(UINT8 param) {
  for (const OffsetLayout& l : kOffsetLayouts) {
    if (l.param == param) return &l;
  }
  return nullptr;
}

bool ClassA(const MemoryInitContext* ctx) {
  return ctx->Inputs.ProcessorClassA != 0;
}
RegisterShadow& Shadow(MemoryInitContext* ctx) {
  return *ctx->RegisterShadowPtr;
}
// The shift binds tighter than the final AND, so this tests the rank's bit in the two masks
// combined: a selected rank that is not present is passed over.
bool RankSelected(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT8 rank) {
  return ((ChannelRecord(ctx, channel).RankPresentMask & rankMask) >> rank & 1) != 0;
}
UINT32 ClampIndex(INT32 index, INT32 largest) {
  return static_cast<UINT32>(ClampInt(index, 0, largest));
}

void WriteCompOffsets(MemoryInitContext* ctx, UINT8 channel, UINT8 byte, const OffsetLayout& l,
                      INT16 value, UINT8 update) {
  ChannelOutputRecord& rec = ChannelRecord(ctx, channel);
  const INT32 v = ClampInt(value, l.low, l.high);
  UINT32 image = rec.CompOffsetImage[byte];
  // The slew on/off bit sits in a different lane register from the offset itself, so this
  // parameter can change two registers. Turning slew control off leaves the old offset in the
  // image.
  if (l.param == DqSlewRate) {
    ShadowChannelBlock& block = Shadow(ctx).ChannelBlocks[channel];
    UINT32 control = block.ByteIoImagesB[byte];
    // The off value is also the lower clamp limit, so anything below it means off too: -40 is
    // clamped to -17.
    if (v == kSlewControlOff) {
      control |= kLaneSlewOff;
    } else {
      control &= ~kLaneSlewOff;
      image = kOffSlew.Put(image, static_cast<UINT32>(v));
    }
    WriteMcReg32(ctx, GetDataLaneRegAddr70(channel, byte), control);
    if (update) block.ByteIoImagesB[byte] = control;
  } else {
    // A negative offset is passed as two's complement, for example -3 as 0xFFFFFFFD. Where the
    // layout has a second field, up and down receive the same offset.
    const UINT32 field = static_cast<UINT32>(v * l.scale);
    image = l.a.Put(image, field);
    if (l.b.width != 0) image = l.b.Put(image, field);
  }
  WriteMcReg32(ctx, GetDataLaneRegAddr68(channel, byte), image);
  if (update) rec.CompOffsetImage[byte] = image;
  // The reload request comes after the offset write so that it picks up the new value. The bit is
  // added only to the written value, not to the stored image, so later writes from that image do
  // not repeat the request.
  WriteMcReg32(ctx, kMcDdrIoMode, Shadow(ctx).DdrIoModeImage | kDdrIoModeCompOffsetsReload);
}

void WriteRankEqualization(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT8 byte,
                           UINT8 param, INT16 value, UINT8 update) {
  ChannelOutputRecord& rec = ChannelRecord(ctx, channel);
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!RankSelected(ctx, channel, rankMask, r)) continue;
    if (param == TxRankEqualization) {
      INT32 level = value;
      // Class A parts use a steeper scale: 4 becomes 5, 5 becomes 7, and 11 becomes 16, which the
      // clamp below cuts to 15. Zero stays 0, because -1 / 2 truncates to 0.
      if (ClassA(ctx)) level = value + (value - 1) / 2;
      const UINT8 field = static_cast<UINT8>(kTxRankEqBase | ClampInt(level, 0, 15));
      WriteTxRankRegisterAndUpdate(ctx, channel, r, byte, TxFieldRankField, field);
      if (update) rec.WriteRankField[r][byte] = field;
    } else {
      // Bit 0 switches the equalization on and the bits above it hold the value less one: 1 gives
      // 1, 16 gives 31, and zero or a negative value gives 0.
      const UINT8 field =
          value <= 0 ? 0 : static_cast<UINT8>(1 | ((ClampInt(value, 1, 16) - 1) << 1));
      WriteRxRankRegisterAndUpdate(ctx, channel, r, byte, RxFieldRankField, field);
      if (update) rec.ReadRankField[r][byte] = field;
    }
  }
}

void WriteRxEqualizationB(MemoryInitContext* ctx, UINT8 channel, UINT8 byte, INT16 value,
                          UINT8 update) {
  ShadowChannelBlock& block = Shadow(ctx).ChannelBlocks[channel];
  const UINT32 image = kLaneRxEqB.Put(block.ByteIoImagesB[byte],
                                      static_cast<UINT32>(ClampInt(value, 0, 7)));
  WriteMcReg32(ctx, GetDataLaneRegAddr70(channel, byte), image);
  if (!update) return;
  // The image must be stored before the sum below, which reads the images of all lanes and has to
  // include the new value. A trial write without update leaves the average alone.
  block.ByteIoImagesB[byte] = image;
  const UINT8 lanes = ctx->Outputs.ByteLaneCount;
  // Guards the division by the lane count.
  if (lanes == 0) return;
  UINT32 sum = 0;
  for (UINT8 b = 0; b < lanes && b < kByteLaneCount; ++b) sum += kLaneRxEqB.Get(block.ByteIoImagesB[b]);
  // The average is rounded down: seven lanes at 3 and one at 4 give 25 / 8 = 3. It covers the
  // lanes of this channel only, so the last channel written decides the field.
  WriteMcReg32(ctx, kMcCompControlC, kCompAverageRxEqB.Put(ReadMcReg32(ctx, kMcCompControlC), sum / lanes));
}

void WriteRxEqualizationA(MemoryInitContext* ctx, UINT8 channel, UINT8 byte, INT16 value,
                          UINT8 update) {
  ShadowChannelBlock& block = Shadow(ctx).ChannelBlocks[channel];
  const UINT32 image = kLaneRxEqA.Put(block.ByteIoImagesA[byte],
                                      static_cast<UINT32>(ClampInt(value, 0, 15)));
  WriteMcReg32(ctx, GetDataLaneRegAddr6C(channel, byte), image);
  if (update) block.ByteIoImagesA[byte] = image;
}

// Works on the hardware registers directly and keeps no image, so the update argument of
// SetIoParameter has no effect on this setting. Just the low two bits of the value count: 5 acts
// as 1.
void WriteCommandGroupMode(MemoryInitContext* ctx, UINT8 channel, INT16 value) {
  const UINT32 block = kCommandBlockStride * channel;
  const UINT32 mode = static_cast<UINT32>(value) & 3;
  const UINT32 regs[2] = {kMcCommandGroupModeA, kMcCommandGroupModeB};
  for (UINT32 reg : regs) {
    WriteMcReg32(ctx, reg + block, kCmdGroupMode.Put(ReadMcReg32(ctx, reg + block), mode));
  }
}

// One DDR3/DDR4 mode register of one rank with a field replaced.
void WriteRankModeRegister(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 mr,
                           UINT16 value, UINT8 update) {
  // This call takes a mask of ranks, while the LPDDR one below takes the rank number.
  WriteModeRegisterValue(ctx, channel, static_cast<UINT8>(1u << rank), mr, value);
  if (!update) return;
  ModeRegisterImage& image = RankModeRegisters(ctx, channel, rank);
  // Stored values exist here for MR1, MR2 and MR5 only; a caller that writes another register must
  // add its image, or later changes will be built from an outdated value.
  if (mr == kMr1) image.MR1 = value;
  if (mr == kMr2) image.MR2 = value;
  if (mr == kMr5) image.MR5 = value;
}

void WriteLpddrRankModeRegister(MemoryInitContext* ctx, UINT8 channel, UINT8 rank, UINT8 mr,
                                UINT16 value, UINT8 update) {
  WriteLpddrModeRegister(ctx, channel, rank, mr, static_cast<UINT8>(value), 0, 0);
  if (!update) return;
  ModeRegisterImage& image = RankModeRegisters(ctx, channel, rank);
  if (mr == kLpddrMr3) image.MR3 = value;
  if (mr == kLpddrMr11) image.MR11 = value;
}

// The value is an index, not a register code, and is clamped to the nearest entry: LPDDR3 takes 0
// to 2 for codes 1 to 3, DDR3 and DDR4 take 0 or 1. The other bits of the mode register come from
// the rank's stored image.
void WriteDramDriveStrength(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, INT16 value,
                            UINT8 update) {
  const UINT32 type = ctx->Outputs.MemoryType;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!RankSelected(ctx, channel, rankMask, r)) continue;
    const ModeRegisterImage& image = RankModeRegisters(ctx, channel, r);
    if (type == Lpddr3) {
      const UINT16 mr3 = static_cast<UINT16>(
          kLpddrDriver.Put(image.MR3, kLpddrDriverCodes[ClampIndex(value, 2)]));
      WriteLpddrRankModeRegister(ctx, channel, r, kLpddrMr3, mr3, update);
    } else {
      const UINT16 mask = type == Ddr3 ? kDdr3DriverMask : kDdr4DriverMask;
      const UINT16 mr1 = static_cast<UINT16>((image.MR1 & mask) | kDriverCodes[ClampIndex(value, 1)]);
      WriteRankModeRegister(ctx, channel, r, kMr1, mr1, update);
    }
  }
}

void WriteDramTermination(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT8 param,
                          INT16 value, UINT8 update) {
  if (param == OtherDimmRttNom || param == OtherDimmRttPark) {
    // Ranks 0 and 1 belong to DIMM 0 and ranks 2 and 3 to DIMM 1. A mask that touches rank 0 or 1
    // counts as DIMM 0 even if it also holds higher ranks.
    const UINT8 own = (rankMask & 0x3) != 0 ? 0 : 1;
    const UINT8 other = FindOtherDimm(ctx, channel, rankMask);
    // A channel with one DIMM has no other DIMM: its own ranks keep their setting.
    if (other == own) return;
    // The request is turned into an ordinary one for the other DIMM, so the loop below needs no
    // special case: DIMM 1 gives the mask 3 << 2 = 0xC.
    rankMask = static_cast<UINT8>(3u << (2 * other));
    param = param == OtherDimmRttNom ? DimmRttNom : DimmRttPark;
  }
  const UINT32 type = ctx->Outputs.MemoryType;
  for (UINT8 r = 0; r < kRanksPerChannel; ++r) {
    if (!RankSelected(ctx, channel, rankMask, r)) continue;
    const ModeRegisterImage& image = RankModeRegisters(ctx, channel, r);
    if (type == Lpddr3) {
      // On LPDDR3 only DimmRttWr is carried out; the other termination parameters write nothing.
      if (param != DimmRttWr) continue;
      const UINT16 mr11 =
          static_cast<UINT16>(kLpddrTermination.Put(image.MR11, ClampIndex(value, 3)));
      WriteLpddrRankModeRegister(ctx, channel, r, kLpddrMr11, mr11, update);
      continue;
    }
    const bool ddr3 = type == Ddr3;
    if (param == DimmRttWr || param == DimmRttWrNom) {
      // DimmRttWrNom packs two indexes into one value: 0x21 means write termination 2 and nominal
      // termination 1. Both mode registers are then written, MR2 first.
      const INT32 index = param == DimmRttWrNom ? (value >> 4) & 0xF : value;
      const UINT16 mr2 = static_cast<UINT16>(
          ddr3 ? kDdr3RttWr.Put(image.MR2, ClampIndex(index, kDdr3RttWrMax))
               : kDdr4RttWr.Put(image.MR2, ClampIndex(index, kDdr4RttWrMax)));
      WriteRankModeRegister(ctx, channel, r, kMr2, mr2, update);
    }
    // Masking comes before the clamp, so a negative value ends at the top and not at 0: -1 becomes
    // 15, which is clamped to 5 on DDR3 and 7 on DDR4. DimmRttWr skips the mask, and there a
    // negative value gives 0.
    const INT32 index = value & 0xF;
    if (param == DimmRttNom || param == DimmRttWrNom) {
      const UINT16 mr1 = static_cast<UINT16>(
          ddr3 ? (image.MR1 & kDdr3RttNomMask) | kDdr3RttNomCodes[ClampIndex(index, 5)]
               : kDdr4RttNom.Put(image.MR1, ClampIndex(index, 7)));
      WriteRankModeRegister(ctx, channel, r, kMr1, mr1, update);
    }
    // DDR3 has no park termination, so the request is dropped for it.
    if (param == DimmRttPark && !ddr3) {
      const UINT16 mr5 = static_cast<UINT16>(kDdr4RttPark.Put(image.MR5, ClampIndex(index, 7)));
      WriteRankModeRegister(ctx, channel, r, kMr5, mr5, update);
    }
  }
}

// Bit 26 of every present channel's register-0x80 image = the range bit.
void WriteOdtRangeToLanes(MemoryInitContext* ctx, UINT32 rangeBit, bool store) {
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (!IsChannelPresent(&ctx->Outputs, ch)) continue;
    ShadowChannelBlock& block = Shadow(ctx).ChannelBlocks[ch];
    const UINT32 image =
        rangeBit ? block.ChannelControlImage | kCtlOdtRangeSelect
                 : block.ChannelControlImage & ~kCtlOdtRangeSelect;
    WriteMcReg32(ctx, DataLaneRegAddr(ch, kWholeChannel, kLaneTrainingControl), image);
    if (store) block.ChannelControlImage = image;
  }
}

}  // namespace

void SetIoParameter(MemoryInitContext* ctx, UINT8 channel, UINT8 rankMask, UINT8 byte, UINT8 param,
                    INT16 value, UINT8 update) {
  if (channel >= kChannelCount) return;
  // Comp offsets are looked up first, and the switch handles the rest. A byte number outside the
  // lanes is ignored silently; it does not stand for all lanes.
  if (const OffsetLayout* layout = FindOffsetLayout(param)) {
    if (byte < kByteLaneCount) WriteCompOffsets(ctx, channel, byte, *layout, value, update);
    return;
  }
  switch (param) {
    case TxRankEqualization:
    case RxRankEqualization:
      if (byte < kByteLaneCount) WriteRankEqualization(ctx, channel, rankMask, byte, param, value, update);
      return;
    case RxEqualizationB:
      if (byte < kByteLaneCount) WriteRxEqualizationB(ctx, channel, byte, value, update);
      return;
    case RxEqualizationA:
      if (byte < kByteLaneCount) WriteRxEqualizationA(ctx, channel, byte, value, update);
      return;
    // The value is a number of delay cells, not a register code. The two command comp settings
    // change the shared target, so they act on all channels whatever channel was passed.
    case CommandSlewRate:
      SetCompTarget(ctx, CommandSlewComp,
                    static_cast<INT8>(GetSlewCellSetting(ctx, static_cast<UINT8>(value))), 0, update);
      return;
    case CommandDriveStrength:
      SetCompTarget(ctx, CommandDriveComp, static_cast<INT8>(value), 0, update);
      return;
    case CommandGroupMode:
      WriteCommandGroupMode(ctx, channel, value);
      return;
    case DramDriveStrength:
      WriteDramDriveStrength(ctx, channel, rankMask, value, update);
      return;
    case DimmRttWrNom:
    case DimmRttWr:
    case DimmRttNom:
    case OtherDimmRttNom:
    case DimmRttPark:
    case OtherDimmRttPark:
      WriteDramTermination(ctx, channel, rankMask, param, value, update);
      return;
    default:
      return;
  }
}

// The target is written, the loop is triggered, and only then is the code read, so the returned
// code belongs to the new target. For the ODT types the difference between the two ODT codes is
// refreshed as well.
UINT8 SetCompTarget(MemoryInitContext* ctx, UINT8 type, INT8 value, UINT8 recheck, UINT8 update) {
  RegisterShadow& shadow = Shadow(ctx);
  UINT32 a = shadow.CompControlAImage;
  UINT32 b = shadow.CompControlBImage;
  const UINT32 field = static_cast<UINT32>(static_cast<INT32>(value));
  if (type < kCompTypeCount) {
    const CompTypeLayout& l = kCompTypes[type];
    if (l.targetReg == kMcCompControlA) {
      a = l.target.Put(a, field);
      // The stored difference belongs to the old codes, so its use is switched off until the loop
      // has settled on the new target and the difference is computed again below.
      if (type == DqOdtComp) a &= ~kCompOdtDifferenceEnable;
    } else {
      b = l.target.Put(b, field);
    }
  } else if (type == DqOdtRangeSelect) {
    WriteOdtRangeToLanes(ctx, field & 1, update != 0);
    a = (field & 1) ? a | kCompOdtRangeSelect : a & ~kCompOdtRangeSelect;
  }
  // Both registers are written even though at most one has changed. This also takes back any
  // earlier target that was written without update.
  WriteMcReg32(ctx, kMcCompControlA, a);
  WriteMcReg32(ctx, kMcCompControlB, b);
  if (update) {
    shadow.CompControlAImage = a;
    shadow.CompControlBImage = b;
  }
  TriggerCompUpdate(ctx);

  // With recheck, a code outside 16 to 48 switches the range and settles once more: 12 sets the
  // range bit, 50 clears it. There is no second check after that.
  if (type == DqOdtComp && recheck) {
    const UINT32 code = kCompDqOdtCodeA.Get(ReadMcReg32(ctx, kMcCompDqOdtCodes));
    if (code < kOdtCodeLow || code > kOdtCodeHigh) {
      a = code < kOdtCodeLow ? a | kCompOdtRangeSelect : a & ~kCompOdtRangeSelect;
      WriteOdtRangeToLanes(ctx, a & kCompOdtRangeSelect, true);
      WriteMcReg32(ctx, kMcCompControlA, a);
      // The range choice is kept even without update, because the lane images were stored with it
      // just above. Only that one bit is merged, so a trial target does not enter the image.
      shadow.CompControlAImage =
          (shadow.CompControlAImage & ~kCompOdtRangeSelect) | (a & kCompOdtRangeSelect);
      TriggerCompUpdate(ctx);
    }
  }

  if (type == DqOdtComp || type == DqOdtRangeSelect) {
    // The codes are read again because a range switch above may have changed them.
    const UINT32 codes = ReadMcReg32(ctx, kMcCompDqOdtCodes);
    const UINT32 code = kCompDqOdtCodeA.Get(codes);
    // The difference is the second code minus the first and may be negative: 20 - 24 wraps to the
    // two's complement form of -4 before it goes into the field.
    a = kCompOdtCodeDifference.Put(a, kCompDqOdtCodeB.Get(codes) - code) | kCompOdtDifferenceEnable;
    WriteMcReg32(ctx, kMcCompControlA, a);
    if (update) shadow.CompControlAImage = a;
    return static_cast<UINT8>(code);
  }
  if (type < kCompTypeCount) {
    const CompTypeLayout& l = kCompTypes[type];
    return static_cast<UINT8>(l.code.Get(ReadMcReg32(ctx, l.codeReg)));
  }
  return 0;
}

UINT8 ReadCompCode(MemoryInitContext* ctx, UINT8 param, UINT8 which) {
  for (const CodeLayout& l : kCodeLayouts) {
    if (l.param != param) continue;
    const UINT32 image = ReadMcReg32(ctx, l.reg);
    const UINT32 first = l.first.Get(image);
    const UINT32 second = (param == DqOdtUpDown && ClassA(ctx)) ? 0 : l.second.Get(image);
    if (which == 0) return static_cast<UINT8>(first);
    if (which == 1) return static_cast<UINT8>(second);
    // Picks the code farther from 32 when both lie on the same side: 40 and 44 give 44, while 20
    // and 24 give 20. The first code alone decides which side applies.
    if (first > kCodeMidpoint) return static_cast<UINT8>(first > second ? first : second);
    return static_cast<UINT8>(first < second ? first : second);
  }
  return 0;
}

// The target is legs * (r1 - z) / (2 * (r1 + z)), where r1 is the reference divided by the
// divider. For DQ drive with a reference of 100 and divider 2, r1 is 50; asking for 40 ohms gives
// 640 / 180, rounded to 4. An impedance equal to r1 gives 0, and a higher one gives a negative
// target.
UINT32 SetCompTargetFromOhms(MemoryInitContext* ctx, UINT8 compType, UINT16 ohms) {
  if (compType >= kImpedanceCompTypes) return 1;
  INT32 divider = kCompDivider[compType];
  if (compType == DqOdtComp && ClassA(ctx)) divider = 1;
  if (compType == DqDriveComp) {
    const UINT32 listed = ListedProcessorNumber(ctx->Inputs.ProcessorId);
    if (listed == 2 || listed == 4) divider = 3;
  }
  const INT32 r1 =
      RoundedQuotient(ctx->Inputs.CompReferenceOhms[kCompReferenceIndex[compType]], divider);
  const INT32 z = ohms;
  // No reference and no impedance: there is no target to derive.
  if (r1 + z == 0) return 1;
  INT32 target = RoundedQuotient(kCompLegs[compType] * (r1 - z), 2 * (r1 + z));
  target = compType == DqOdtComp ? ClampInt(target, -16, 15) : ClampInt(target, -8, 7);
  // The recheck argument matters for DqOdtComp alone; the other types pass through it unchanged.
  SetCompTarget(ctx, compType, static_cast<INT8>(target), 1, 1);
  return 0;
}

// Chooses between full mode, where the field counts single cells, and a mode where it counts
// pairs. With a half clock of 625 ps and 50 ps cells there are 13 cells: DQ allows 46 ps cells and
// gets full mode with field 12, while command needs 70 ps, so 13 is halved to 6 and the field is
// 5.
UINT32 SetSlewRateComp(MemoryInitContext* ctx, UINT8 compType, UINT8 cellDelayPs) {
  if (compType < DqSlewComp || compType > ClockSlewComp || cellDelayPs == 0) return 1;
  const UINT32 delay = cellDelayPs;
  UINT32 cells = static_cast<UINT8>((ctx->Outputs.HalfClockPs + delay / 2) / delay);
  UINT8 mode = 0;
  if (cells <= kSlewFullModeMaxCells && delay >= kSlewMinCellPs[compType - DqSlewComp]) {
    mode = kSlewFullMode;
  } else {
    cells /= 2;
  }
  // A cell slower than the half clock still needs one cell: the fastest setting.
  if (cells == 0) cells = 1;
  // The field holds the count less one and stops at 14, so 15 and 16 cells give the same setting.
  const UINT32 field = cells - 1 > kSlewFieldMax ? kSlewFieldMax : cells - 1;
  SetCompTarget(ctx, compType, static_cast<INT8>(mode | field), 0, 1);
  return 0;
}

UINT8 GetSlewCellSetting(MemoryInitContext* ctx, UINT8 cells) {
  if (cells == 0) cells = 1;  // no cell at all is the fastest setting, one cell
  // The number of 70 ps cells that fit in a half clock, rounded to nearest: 625 ps gives 660 / 70
  // = 9. Requests above that leave full mode.
  const UINT32 maxCells = (ctx->Outputs.HalfClockPs + kSlewCellPs / 2) / kSlewCellPs;
  if (cells <= kSlewFullModeMaxCells && cells <= maxCells) {
    return static_cast<UINT8>(kSlewFullMode | (cells - 1));
  }
  // Pairs are rounded up so that an odd count is not shortened: 9 and 10 cells both become 5
  // pairs, stored as 4.
  const UINT32 field = (cells + 1u) / 2 - 1;
  return static_cast<UINT8>(field > kSlewFieldMax ? kSlewFieldMax : field);
}

UINT8 ProgramCommandCompOffsets(MemoryInitContext* ctx, UINT8 chMask, const INT32 targets[2],
                                const UINT8 codes[2], UINT8 param) {
  INT32 sum = 0, n = 0;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (((chMask >> ch) & 1) == 0 || !IsChannelPresent(&ctx->Outputs, ch)) continue;
    sum += targets[ch];
    ++n;
  }
  // Targets 3 and 6 average to 4.5, which rounds to 5. Channels outside the mask or not present do
  // not count.
  const INT32 avg = n == 0 ? 0 : RoundedQuotient(sum, n);
  // One channel alone needs no offset, as the average is its own target. Nothing is written, and
  // the value returned is then that target, not a comp code as at the end.
  if (n <= 1) return static_cast<UINT8>(avg);
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    const UINT32 block = kCommandBlockStride * ch;
    UINT32 regA = ReadMcReg32(ctx, kMcCommandCompOffsetsA + block);
    UINT32 regB = ReadMcReg32(ctx, kMcCommandCompOffsetsB + block);
    if (param == CommandSlewRate) {
      // The same average is set on each turn of the loop; what is needed here is the code it
      // produces, since the offset must bridge the gap from that code to the one the channel
      // wants.
      const UINT8 code = SetCompTarget(
          ctx, CommandSlewComp, static_cast<INT8>(GetSlewCellSetting(ctx, static_cast<UINT8>(avg & 0xF))),
          0, 1);
      // A wanted code of 40 against a shared code of 36 gives an offset of 4. A gap beyond the
      // field is clamped, so the channel then only comes as near as the offset allows; the drive
      // offsets below have half this range.
      const UINT32 offset = static_cast<UINT32>(ClampInt(INT32{codes[ch]} - code, -16, 15));
      regA = kCmdOffsetSlew.Put(regA, offset);
      regB = kCmdOffsetSlew.Put(regB, offset);
    } else {
      const UINT8 code = SetCompTarget(ctx, CommandDriveComp, static_cast<INT8>(avg & 0xF), 0, 1);
      const UINT32 offset = static_cast<UINT32>(ClampInt(INT32{codes[ch]} - code, -8, 7));
      // The same offset goes to drive up and drive down in both registers, which shifts the two
      // directions equally.
      regA = kCmdOffsetDriveDown.Put(kCmdOffsetDriveUp.Put(regA, offset), offset);
      regB = kCmdOffsetDriveDown.Put(kCmdOffsetDriveUp.Put(regB, offset), offset);
    }
    WriteMcReg32(ctx, kMcCommandCompOffsetsA + block, regA);
    WriteMcReg32(ctx, kMcCommandCompOffsetsB + block, regB);
  }
  // The loop runs again after the offsets are written, so the code read next reflects them.
  TriggerCompUpdate(ctx);
  return ReadCompCode(ctx, param, 0);
}
