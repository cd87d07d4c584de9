/*
 * Fills the run's input record from the policy blocks, the host-bridge registers and the DIMMs'
 * SPD images, and turns a processor signature and stepping into a family index and stepping code.
 * IdentifyProcessor has to run before LoadMemoryInputs, which derives the processor class from the
 * recorded ProcessorId and picks the supply voltage, step switches and pass mode by it.
 * LoadMemoryInputs first copies the memory configuration block into the context and then adjusts
 * only that copy, so the platform's own block stays as it was. Channels and slots follow, and the
 * user timings come last because loading a DIMM clears its overrides.
 */
#include "memory/core/memory_inputs.h"

#include <bit>

#include "config_block_guids.h"
#include "cpu/processor_identity.h"
#include "host_bridge_policy.h"
#include "hostbridge/host_bridge_regs.h"
#include "platform/common/policy_lookup.h"
#include "memory/core/platform_callbacks.h"
#include "memory/core/spd_decode.h"
#include "memory_input_blocks.h"

namespace {

// ---- processor identity ----

constexpr UINT32 kSteppingCodeIsStepping = 0xFF;
// As an upper bound it leaves a row open-ended, since no 32-bit stepping lies above it.
constexpr UINT32 kAnyStepping = 0xFFFFFFFF;

// Family index and stepping code by listed signature and stepping; the first row
// that matches holds.
struct SteppingRow {
  // Compared with the result of GetListedSignatureNumber. That function's 0 means an unlisted
  // signature and is handled before the table is searched.
  UINT8 Number;
  // Both bounds are inclusive.
  UINT32 FirstStepping;
  UINT32 LastStepping;
  UINT8 FamilyIndex;
  UINT8 SteppingCode;  // kSteppingCodeIsStepping: the stepping itself
};
// Order matters because ranges overlap. Signature number 1 with stepping 8 must meet its 8-8 row
// before the open row from 4, or it would get code 12 instead of 8. Together the rows cover every
// stepping of numbers 1 to 4.
constexpr SteppingRow kSteppingRows[] = {
    {1, 1, 2, 0, kSteppingCodeIsStepping},
    {1, 0, 0, 0, 3},
    {1, 3, 3, 0, 3},
    {1, 8, 8, 1, 8},
    {1, 4, kAnyStepping, 1, 12},
    {2, 0, 3, 0, kSteppingCodeIsStepping},
    {2, 8, 8, 1, 8},
    {2, 4, kAnyStepping, 1, 13},
    {3, 9, 11, 1, kSteppingCodeIsStepping},
    {3, 0, kAnyStepping, 1, 12},
    {4, 9, 12, 1, kSteppingCodeIsStepping},
    {4, 0, kAnyStepping, 1, 13},
};

// ---- policy values ----

constexpr UINT32 kPciExpressBase = 0xF0000000;
constexpr UINT32 kTimerBase = 0xFED00000;

// I/O supply voltages the link block's strap tells.
constexpr UINT16 kIoSupplyLowMv = 850;
constexpr UINT16 kIoSupplyNominalMv = 950;

constexpr UINT32 kReferenceClockMinimumHz = 90000000;
constexpr UINT32 kReferenceClockDefaultHz = 100000000;
constexpr UINT32 kHzPerMHz = 1000000;

// The stolen-size code sits in bits 5 to 12 of its 32-bit field.
constexpr UINT32 kStolenCodeShift = 5;
constexpr UINT32 kStolenCodeMask = 0xFF;
constexpr UINT32 kStolenCodeFineFirst = 0xF0;
constexpr UINT32 kStolenCoarseMbPerCode = 32;
constexpr UINT32 kStolenFineMbPerCode = 4;
// Keeps the shift count within 0 to 31, where shifting a 32-bit one is defined.
constexpr UINT32 kGttCodeMask = 31;
constexpr UINT32 kMbShift = 20;

constexpr UINT32 kStepEnableWriteDriveUpDown = 1u << 31;
constexpr UINT32 kStepEnableClassB = 1u << 13;
constexpr UINT32 kPolicyFlagBit2 = 1u << 2;
constexpr UINT32 kFeatureFlagCarveOutPlatform = 1u << 19;
constexpr UINT32 kPlatformFlagScrubRequest = 1u << 0;
constexpr UINT32 kPlatformFlagMailboxOption = 1u << 1;

constexpr UINT8 kDimmDisableDimm0 = 1u << 0;
constexpr UINT8 kDimmDisableDimm1 = 1u << 1;

// User timings of the configuration block and the override entry each fills.
struct UserTimingField {
  UINT16 BlockOffset;
  UINT8 Entry;
};
// Each entry is read as 16 bits. The last one ends at offset 0xFF, so the configuration block has
// to be at least 0x100 bytes long.
constexpr UserTimingField kUserTimingFields[] = {
    {0x1E, OverrideCl},    {0x20, OverrideTrcdTrp}, {0x22, OverrideTras},  {0x24, OverrideTwr},
    {0x26, OverrideTrfc},  {0x28, OverrideTrrd},    {0x2A, OverrideTwtr},  {0x2C, OverrideTrtp},
    {0x2E, OverrideTfaw},  {0x30, OverrideCwl},     {0x32, OverrideTrefi}, {0xF8, OverrideTrrdL},
    {0xFA, OverrideTrrdS}, {0xFC, OverrideTwtrL},   {0xFE, OverrideTwtrS},
};
static_assert(sizeof(kUserTimingFields) / sizeof(kUserTimingFields[0]) == 15);

// Fields of an optional block: 0 when the block is missing or ends before the field.
bool HasField(const ConfigBlockHeader* block, UINT32 offset, UINT32 width) {
  // The whole field must fit: a 4-byte field at offset 8 needs a BlockLength of 12, and 11 is too
  // short.
  return block != nullptr && block->BlockLength >= offset + width;
}
UINT32 OptionalRead32(const ConfigBlockHeader* block, UINT32 offset) {
  return HasField(block, offset, 4) ? ConfigBlockRead32(block, offset) : 0;
}
UINT8 OptionalRead8(const ConfigBlockHeader* block, UINT32 offset) {
  return HasField(block, offset, 1) ? ConfigBlockRead8(block, offset) : 0;
}

// A block that runs past the end of the container is not read at all.
const ConfigBlockHeader* FindOptionalBlock(const ConfigBlockContainerHeader* policy,
                                           const EFI_GUID& guid) {
  ConfigBlockHeader* block = nullptr;
  // Only the header is asked for here. Whether a given field lies inside the block is left to
  // HasField at each read.
  if (policy == nullptr ||
      GetConfigBlockCovering(policy, &guid, sizeof(ConfigBlockHeader), &block) != EFI_SUCCESS) {
    return nullptr;
  }
  return block;
}

// A 32-bit pointer field of the callback block; nullptr when the platform left it 0.
const UINT8* BlockPointer(const ConfigBlockHeader* block, UINT32 offset) {
  // The stored value is a 32-bit address, widened to pointer size. Callers test the result for
  // null before they use it.
  return reinterpret_cast<const UINT8*>(static_cast<UINTN>(ConfigBlockRead32(block, offset)));
}

// Codes below 0xF0 count 32 MB each; 0xF0 and up give 4, 8, ... MB.
UINT32 StolenSizeMb(UINT32 code) {
  // Code 2 gives 64 MB and code 0 gives none. In the fine range 0xFE gives (254 - 240 + 1) * 4 =
  // 60 MB.
  if (code < kStolenCodeFineFirst) return code * kStolenCoarseMbPerCode;
  return (code - kStolenCodeFineFirst + 1) * kStolenFineMbPerCode;
}

// Rounds down to whole MHz, so 133330000 becomes 133000000. An unset clock of 0 falls below the
// minimum and becomes 100 MHz.
UINT32 NormalizeReferenceClock(UINT32 hz) {
  if (hz < kReferenceClockMinimumHz) return kReferenceClockDefaultHz;
  return hz / kHzPerMHz * kHzPerMHz;
}

UINT32 ReadHostBridgeConfig32(MemoryInitContext* ctx, UINT32 reg) {
  PlatformCallbackTable& cb = Callbacks(ctx);
  // Uses Inputs.PciExpressBase, so LoadMemoryInputs must have stored that base before this is
  // called.
  return cb.MmioRead32(ctx->Inputs.PciExpressBase + cb.GetPciExpressOffset(0, 0, 0, reg));
}

// Only class A consults the strap; other processors get 950 mV without a register access.
UINT16 IoSupplyMv(MemoryInitContext* ctx, bool classA) {
  if (!classA) return kIoSupplyNominalMv;
  // The enable bit shares the register with the base address and must be masked off, or the status
  // read would go to a shifted address.
  const UINT32 linkBase = ReadHostBridgeConfig32(ctx, kHostBridgeLinkBarLow) & ~kHostBridgeBarEnable;
  const UINT32 status = Callbacks(ctx).MmioRead32(linkBase + kLinkIoSupplyStatus);
  // Nothing above the strap bit is masked, so 850 mV needs the strap and all higher bits to be 0.
  return (status >> kIoSupplyStrapShift) == 0 ? kIoSupplyLowMv : kIoSupplyNominalMv;
}

void CopyElectricalSettings(MemoryInitContext* ctx, const ConfigBlockHeader* memoryCallback) {
  MemoryInputs& in = ctx->Inputs;
  const UINT8* settings = BlockPointer(memoryCallback, kMemoryCallbackElectricalPtrOffset);
  if (settings == nullptr) return;  // none supplied: the values stay 0
  // The platform supplies one byte run holding the reference values first and the targets right
  // behind them. The assertion keeps the two copies exactly as long as that run.
  static_assert(sizeof(in.CompReferenceOhms) + sizeof(in.CompTargetOhms) ==
                kElectricalSettingsBytes);
  Callbacks(ctx).CopyMem(in.CompReferenceOhms, settings, sizeof(in.CompReferenceOhms));
  Callbacks(ctx).CopyMem(in.CompTargetOhms, settings + sizeof(in.CompReferenceOhms),
                         sizeof(in.CompTargetOhms));
}

// A mask of 1 leaves slot 1 enabled, a DimmCount of 1 and the channel on; a mask of 3 turns the
// channel off. The states are written afresh on each load, so a slot refused earlier as
// DimmSpdCorrupt is tried again.
void SetChannelEnables(ChannelInputRecord& channel, UINT8 dimmDisable) {
  const bool dimm0Off = (dimmDisable & kDimmDisableDimm0) != 0;
  const bool dimm1Off = (dimmDisable & kDimmDisableDimm1) != 0;
  channel.Dimms[0].State = dimm0Off ? DimmDisabled : DimmEnabled;
  channel.Dimms[1].State = dimm1Off ? DimmDisabled : DimmEnabled;
  channel.DimmCount = (dimm0Off ? 0 : 1) + (dimm1Off ? 0 : 1);
  channel.State = channel.DimmCount != 0 ? ChannelEnabled : ChannelDisabled;
}

// Both tables hold one map per channel back to back, so channel 1 starts one map length in. The
// pointers are independent: a table that is not supplied leaves its map in the record untouched.
void CopyLaneMaps(MemoryInitContext* ctx, const ConfigBlockHeader* memoryCallback, UINT32 ch) {
  ChannelInputRecord& channel = ctx->Inputs.Controller.Channels[ch];
  const UINT8* groups = BlockPointer(memoryCallback, kMemoryCallbackLaneGroupMapsPtrOffset);
  const UINT8* lanes = BlockPointer(memoryCallback, kMemoryCallbackByteLaneMapsPtrOffset);
  static_assert(sizeof(channel.LaneGroupMap) == kLaneGroupMapBytes);
  static_assert(sizeof(channel.ByteLaneMap) == kByteLaneMapBytes);
  if (groups != nullptr) {
    Callbacks(ctx).CopyMem(channel.LaneGroupMap, groups + ch * kLaneGroupMapBytes,
                           kLaneGroupMapBytes);
  }
  if (lanes != nullptr) {
    Callbacks(ctx).CopyMem(channel.ByteLaneMap, lanes + ch * kByteLaneMapBytes, kByteLaneMapBytes);
  }
}

// The SMBus address picks the image's source: non-zero means the module's own EEPROM, zero means
// an image supplied by the platform in the callback block.
void LoadDimm(MemoryInitContext* ctx, UINT32 path, const ConfigBlockHeader* hostBridgeMisc,
              const ConfigBlockHeader* memoryCallback, UINT32 ch, UINT32 slot) {
  DimmInputRecord& dimm = ctx->Inputs.Controller.Channels[ch].Dimms[slot];
  // Addresses and platform images share this numbering. With two slots per channel, channel 1 slot
  // 0 is index 2.
  const UINT32 index = kDimmsPerChannel * ch + slot;
  const UINT8 address = ConfigBlockRead8(hostBridgeMisc, kHostBridgeMiscSpdAddressOffset + index);
  dimm.SmbusAddress = address;
  dimm.SpdTag[0] = 'S';
  dimm.SpdTag[1] = 'P';
  dimm.SpdTag[2] = 'D';
  // Clearing first makes a slot that is not read show zeros rather than bytes of an earlier load.
  Callbacks(ctx).SetMem(dimm.SpdImage, kSpdImageBytes, 0);
  // A fresh record: user overrides are filled again below for the user profile only.
  Callbacks(ctx).SetMem(dimm.TimingOverrides, sizeof(dimm.TimingOverrides), 0);
  dimm.DimmId = static_cast<UINT8>(slot | ch << kDimmIdChannelShift |
                                   (address != 0 ? kDimmIdHasSmbusAddress : 0));
  // Disabled slots pass too, so their image is loaded like that of an enabled one.
  if (dimm.State != DimmEnabled && dimm.State != DimmDisabled) return;
  if (address != 0) {
    // Results of a DIMM on SMBus come from the saved data on the other paths.
    if (path == FullBoot || path == FastBoot) {
      ReadSpdImage(ctx, static_cast<BootPath>(path), address, dimm.SpdImage);
      // A module's EEPROM carries a CRC over its base block. A mismatch (a truncated or
      // corrupted read) would decode as some other module with timings it does not
      // allow: the DIMM is refused and its slot left empty, the others go on.
      // Soldered-down images are the platform's and often carry no CRC.
      if (!SpdBaseBlockCrcMatches(dimm.SpdImage)) {
        Callbacks(ctx).SetMem(dimm.SpdImage, kSpdImageBytes, 0);
        dimm.State = DimmSpdCorrupt;
      }
    }
    return;
  }
  const UINT8* images = BlockPointer(memoryCallback, kMemoryCallbackSpdImagesPtrOffset);
  if (images == nullptr) return;  // no soldered-down image: the slot stays empty
  // Unlike the SMBus read, this copy happens on every boot path. The source advances by
  // kSpdImageBytesPerDimm while the copied length is kSpdImageBytes, so the two constants must not
  // be swapped.
  Callbacks(ctx).CopyMem(dimm.SpdImage, images + index * kSpdImageBytesPerDimm, kSpdImageBytes);
}

}  // namespace

// Returns 0 for a listed signature and 1 for an unlisted one. Number 1 with stepping 2 matches the
// first row and keeps 2 as its code; stepping 5 falls through to the open row and gets family 1,
// code 12.
UINT32 IdentifyProcessor(MemoryInitContext* ctx, UINT32 signature, UINT32 stepping) {
  MemoryInputs& in = ctx->Inputs;
  // No table row uses 2, so this value remains only when no row was matched.
  in.FamilyIndex = 2;
  const UINT32 number = GetListedSignatureNumber(signature);
  if (number == 0) {
    in.ProcessorId = 0;
    in.SteppingCode = 0;
    return 1;
  }
  in.ProcessorId = signature;
  for (const SteppingRow& row : kSteppingRows) {
    if (row.Number != number || stepping < row.FirstStepping || stepping > row.LastStepping) {
      continue;
    }
    in.FamilyIndex = row.FamilyIndex;
    in.SteppingCode = row.SteppingCode == kSteppingCodeIsStepping ? stepping : row.SteppingCode;
    break;
  }
  return 0;
}

void ApplyTimingOverrides(MemoryInputs* inputs, const ConfigBlockHeader* memoryConfig) {
  // Tests the context's copy, not the platform's block: a boot with default settings has already
  // set the copy to the standard profile, so user timings are then ignored.
  if (inputs->Config.Profile != ProfileUserDefined) return;
  for (ChannelInputRecord& channel : inputs->Controller.Channels) {
    for (DimmInputRecord& dimm : channel.Dimms) {
      for (const UserTimingField& field : kUserTimingFields) {
        // Every DIMM of every channel gets the same values, and a 0 in the block is stored as 0.
        dimm.TimingOverrides[field.Entry] = ConfigBlockRead16(memoryConfig, field.BlockOffset);
      }
    }
  }
}

// May run more than once on the same context, as FallBackToFullBoot does when it reloads for a
// full boot. Returns the path actually used, which the caller stores as Inputs.BootPath.
UINT32 LoadMemoryInputs(EFI_BOOT_MODE bootMode, UINT32 path, MemoryInitContext* ctx,
                        const ConfigBlockHeader* hostBridgeMisc, const ConfigBlockHeader* graphics,
                        const ConfigBlockHeader* memoryConfig,
                        const ConfigBlockHeader* memoryCallback,
                        const ConfigBlockContainerHeader* policy) {
  // A value past FastBoot is treated as a full boot.
  if (path > FastBoot) path = FullBoot;
  MemoryInputs& in = ctx->Inputs;
  PlatformCallbackTable& cb = Callbacks(ctx);

  const ConfigBlockHeader* security = FindOptionalBlock(policy, kProcessorSecurityConfigBlockGuid);
  const ConfigBlockHeader* mailbox = FindOptionalBlock(policy, kProcessorMailboxConfigBlockGuid);

  // Has to precede every change to in.Config, because it overwrites the whole copied range. On a
  // reload it also picks up what ResetPlatformProfile changed in the block.
  cb.CopyMem(&in.Config, memoryConfig, kMemoryConfigCopySize);
  in.MemoryConfigBlockPtr = memoryConfig;
  in.MemoryConfigCopySize = kMemoryConfigCopySize;

  // Both bits are worked out anew, so a reload cannot keep one from the previous load; the other
  // bits are preserved. The result is stored further down, once the scrub request is known.
  UINT32 platformFlags =
      in.PlatformFlags & ~(kPlatformFlagScrubRequest | kPlatformFlagMailboxOption);
  if (OptionalRead8(mailbox, kProcessorMailboxFlagsOffset) & 1) {
    platformFlags |= kPlatformFlagMailboxOption;
  }

  if (bootMode == BOOT_WITH_DEFAULT_SETTINGS) {
    in.Config.Profile = ProfileStandardSpd;
    // The 16-bit clear takes the user clock ratio beside the frequency option with it.
    in.Config.FrequencyOption = 0;
    in.Config.UserClockRatio = 0;
    in.Config.UserSetting = 0;
  }

  in.McMmioBase = ConfigBlockRead32(hostBridgeMisc, kHostBridgeMiscMcWindowBase);
  // Must be set before IoSupplyMv below, which reaches configuration space through it.
  in.PciExpressBase = kPciExpressBase;
  in.SecondaryMmioBase = ConfigBlockRead32(hostBridgeMisc, kHostBridgeMiscSecondaryMmioBaseOffset);
  in.TimerBase = kTimerBase;
  in.MmioSizeMb = ConfigBlockRead16(hostBridgeMisc, kHostBridgeMiscMmioSizeOffset);
  in.MaxRateSetting = in.Config.FrequencySetting;
  const UINT32 smramBytes = ConfigBlockRead32(hostBridgeMisc, kHostBridgeMiscSmramSizeOffset);
  const UINT32 smramExtraBytes =
      ConfigBlockRead32(hostBridgeMisc, kHostBridgeMiscSmramExtraSizeOffset);
  // Summed in 64 bits so two large byte counts cannot wrap.
  const UINT64 smramTotalBytes = static_cast<UINT64>(smramBytes) + smramExtraBytes;
  // Rounds down to a power of two: 8 MB plus 4 MB gives 12 and is stored as 8. A total below 1 MB
  // gives 0.
  in.SmramSizeMb = std::bit_floor(static_cast<UINT32>(smramTotalBytes >> kMbShift));
  in.ReservedRangeMb =
      OptionalRead32(security, kProcessorSecurityReservedRangeSizeOffset) >> kMbShift;

  // The code is an exponent: 0 requests 1 MB and 3 requests 8 MB.
  in.GttRequestMb = 1u << (ConfigBlockRead8(graphics, kGraphicsGttSizeOffset) & kGttCodeMask);
  const UINT32 stolenCode =
      (ConfigBlockRead32(graphics, kGraphicsStolenSizeOffset) >> kStolenCodeShift) &
      kStolenCodeMask;
  in.GraphicsStolenRequestMb = StolenSizeMb(stolenCode);

  cb.ReadPlatformBytes(&in.PlatformBytes[0], &in.PlatformBytes[1], &in.PlatformBytes[2],
                       &in.PlatformBytes[3], &in.PlatformBytes[4], &in.PlatformBytes[5]);
  in.PlatformType = ConfigBlockRead8(hostBridgeMisc, kHostBridgeMiscPlatformTypeOffset);

  // The class comes from the identity IdentifyProcessor recorded, so the supply and
  // step switches below see it before the class fields are written.
  const bool classA = IsProcessorClassA(in.ProcessorId) != 0;
  in.IoSupplyMv = IoSupplyMv(ctx, classA);

  // Anything other than 1 becomes 0, so later code sees only these two values.
  in.Config.CarveOutRequest = in.Config.CarveOutRequest == 1 ? 1 : 0;

  // The platform's setting of both bits is dropped: bit 31 ends up clear, and bit 13 follows the
  // processor class alone.
  UINT32 stepEnables = in.Config.StepEnables & ~(kStepEnableWriteDriveUpDown | kStepEnableClassB);
  if (!classA) stepEnables |= kStepEnableClassB;
  in.Config.StepEnables = stepEnables;

  in.Config.ReferenceClockHz = NormalizeReferenceClock(in.Config.ReferenceClockHz);

  // Whole megabytes of the extra part alone, without the power-of-two rounding applied to the
  // total above.
  in.SmramExtraMb = smramExtraBytes >> kMbShift;
  in.Config.PolicyFlags = in.Config.PolicyFlags | kPolicyFlagBit2;
  // Bit 19 is decided by the host-bridge block; whatever the memory configuration block held there
  // is discarded.
  UINT32 featureFlags = in.Config.FeatureFlags & ~kFeatureFlagCarveOutPlatform;
  if (ConfigBlockRead8(hostBridgeMisc, kHostBridgeMiscCarveOutFlagOffset) != 0) {
    featureFlags |= kFeatureFlagCarveOutPlatform;
  }
  in.Config.FeatureFlags = featureFlags;
  in.ProcessorClassA = classA ? 1 : 0;
  in.ProcessorClassB = classA ? 0 : 1;
  if (ConfigBlockRead32(memoryCallback, kMemoryCallbackScrubRequestOffset) & 1) {
    platformFlags |= kPlatformFlagScrubRequest;
  }
  in.PlatformFlags = platformFlags;
  // Overrides the pass mode copied from the policy for every processor outside class A.
  if (!classA) in.Config.PassMode = SinglePass;
  in.FixedOptionA = 1;
  in.FixedOptionB = 1;

  CopyElectricalSettings(ctx, memoryCallback);

  ControllerInputRecord& controller = in.Controller;
  // Restarted here because a reload would otherwise add to the previous count.
  controller.EnabledChannelCount = 0;
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    ChannelInputRecord& channel = controller.Channels[ch];
    // Must come before LoadDimm, which checks the slot state set here and may change it to
    // DimmSpdCorrupt.
    SetChannelEnables(channel, in.Config.DimmDisable[ch]);
    if (channel.State == ChannelEnabled) ++controller.EnabledChannelCount;
    CopyLaneMaps(ctx, memoryCallback, ch);
    for (UINT32 slot = 0; slot < kDimmsPerChannel; ++slot) {
      LoadDimm(ctx, path, hostBridgeMisc, memoryCallback, ch, slot);
    }
  }

  // Must follow the loop above, since LoadDimm zeroes each DIMM's overrides.
  ApplyTimingOverrides(&in, memoryConfig);
  return path;
}
