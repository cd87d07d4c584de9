// The memory-initialization context: the one record every memory step and engine
// receives. It lives on the memory-initialization callback's stack for one run; the
// register shadow and the platform callback table sit beside it in the same frame.
// Every record is packed and keeps the size the run stamps into it, so a clear of the
// stamped size never reaches past the record. Packed members are unaligned: read and
// write them by value, never through a reference or pointer.
#pragma once

#include <cstddef>

#include "memory_callbacks.h"
#include "memory_stored_formats.h"
#include "pi/pei_services.h"
#include "pi/uefi_base.h"

// ---- enumerations ----
enum MemoryType : UINT32 { Ddr4 = 0, Ddr3 = 1, Lpddr3 = 2, MemoryTypeUnknown = 3 };
enum BootPath : UINT32 { FullBoot = 0, WarmBoot = 1, S3Resume = 2, FastBoot = 3 };
enum MemoryProfile : UINT8 {
  ProfileStandardSpd = 0,
  ProfileUserDefined = 1,
  ProfileOptional1 = 2,
  ProfileOptional2 = 3,
};
enum PassMode : UINT8 { SinglePass = 0, FirstPassOnly = 1, SecondPassOnly = 2, TwoPasses = 3 };
enum OutputStatus : UINT32 {
  StatusNotExamined = 0,
  StatusRejected = 1,
  StatusPresent = 2,
  StatusNotPresent = 3,
};

constexpr unsigned kChannelCount = 2;
constexpr unsigned kDimmsPerChannel = 2;
constexpr unsigned kRanksPerChannel = 4;
constexpr unsigned kBitsPerLane = 8;

#pragma pack(push, 1)

// ---- outputs ----

struct PerBitResultCell {
  UINT8 MarginLow;
  UINT8 Setting;  // 4 bits used
  UINT8 MarginHigh;
};
static_assert(sizeof(PerBitResultCell) == 3);

struct SpdTimebase {
  UINT32 MediumFs;
  UINT32 FineFs;
};

// The system memory map in MB.
struct MemoryMapInfo {
  UINT32 UsableMb;
  UINT32 TopOfLowMemoryMb;
  UINT32 GraphicsBaseMb;
  UINT32 GttBaseMb;
  UINT32 GraphicsControl;
  UINT32 SmramBaseMb;
  UINT8 RemapEnable;
  UINT32 RemapBaseMb;
  UINT32 RemapLimitMb;
  UINT32 TopOfUpperMemoryMb;
  UINT32 TotalMb;
  UINT32 MgmtBaseMb;
  UINT32 MgmtSizeMb;
  UINT32 CarveOut1BaseMb;
  UINT32 CarveOut1SizeMb;
  UINT32 CarveOut2BaseMb;
  UINT32 CarveOut2SizeMb;
  UINT32 RegionRequestMb;
  UINT32 DoneReportValue;
  UINT32 ReservedRangeBaseMb;
  UINT32 RegionTopAddress;
};
static_assert(sizeof(MemoryMapInfo) == 81);

// Measured low and high margins, slot outermost and byte lane innermost.
struct MarginCell {
  UINT32 Low;
  UINT32 High;
};
constexpr unsigned kMarginTableSlots = 8;
struct MarginTable {
  MarginCell Cells[kMarginTableSlots][kRanksPerChannel][kChannelCount][kByteLaneCount];
};
static_assert(sizeof(MarginTable) == 4608);

typedef PerBitResultCell PerBitResults[kRanksPerChannel][kByteLaneCount][kBitsPerLane];

struct ChannelOutputRecord {
  UINT32 Status;      // OutputStatus
  UINT32 DecodeRole;  // 0 the larger channel of the address decode, 1 the other
  TimingSet Timings[kMemoryProfileCount];
  SpdTimebase SpdTimebases[kDimmsPerChannel][kMemoryProfileCount];
  UINT32 SizeMb;
  UINT32 DimmCount;
  UINT32 ByteOffsetImage[kByteLaneCount];
  UINT32 CompOffsetImage[kByteLaneCount];
  INT32 CommandDelays[6];
  UINT16 WriteDqsDelay[kRanksPerChannel][kByteLaneCount];
  UINT16 WriteDqDelay[kRanksPerChannel][kByteLaneCount];
  UINT16 ReceiveEnableDelay[kRanksPerChannel][kByteLaneCount];
  UINT8 ClockGroupDelay[kRanksPerChannel];
  UINT8 ControlGroupDelay[2][kRanksPerChannel];
  UINT8 WriteRankField[kRanksPerChannel][kByteLaneCount];
  UINT8 CommandMargins[kRanksPerChannel][4];
  PerBitResults ReadBitResults;
  PerBitResults WriteBitResults;
  PerBitResults ReadVrefBitResults;
  PerBitResults WriteVrefBitResults;
  UINT8 ReceiveEnableMargins[kRanksPerChannel][2];
  UINT8 WriteLevelingMargins[kRanksPerChannel][2];
  UINT8 IoLatency[kRanksPerChannel];
  UINT8 RoundTripLatency[kRanksPerChannel];
  UINT32 IoLatencyBase;
  INT8 ReadVref[kByteLaneCount];
  UINT8 ReadStrobeDelayA[kRanksPerChannel][kByteLaneCount];
  UINT8 ReadStrobeDelayB[kRanksPerChannel][kByteLaneCount];
  UINT8 RankPresentMask;  // two bits per DIMM slot: 1 one rank, 3 two ranks
  UINT8 RankEnableBits;
  DimmOutputRecord Dimms[kDimmsPerChannel];
  UINT8 TurnaroundCopy[16];
  UINT8 ReadRankField[kRanksPerChannel][kByteLaneCount];  // 5-bit read-side rank field
};
static_assert(sizeof(ChannelOutputRecord) == 4845);

struct ControllerOutputRecord {
  UINT32 Status;  // OutputStatus
  UINT16 HostBridgeDeviceId;
  UINT8 HostBridgeRevision;
  UINT8 PopulatedChannelCount;
  ChannelOutputRecord Channels[kChannelCount];
};
static_assert(sizeof(ControllerOutputRecord) == 9698);

constexpr UINT16 kScrubMarkerKeepTestControl = 0xDD7F;

struct MemoryOutputs {
  UINT32 Size;  // kMemoryOutputsSize, restored whenever the section is cleared
  UINT8 VersionStamp[4];
  UINT16 ScrubMarker;
  UINT32 MaxDataRate;
  UINT32 DataRate;
  UINT32 MinTckFs;
  UINT32 TckFs;
  UINT32 RefClockType;  // 0: 133 MHz reference family, 1: 100 MHz family
  UINT8 RequestedClockRatio;
  MemoryMapInfo MemoryMap;
  UINT32 GraphicsStolenMb;
  UINT32 GttStolenMb;
  UINT32 ProfileVoltageMv[kMemoryProfileCount];
  UINT8 CarveOutEnable;
  UINT8 CarveOut2Size;
  UINT8 CarveOut1Size;
  UINT8 DimmVoltageSet;
  UINT8 EccEnabled;
  UINT8 ReplayModeRegisters;
  UINT8 CaTrainingDone;
  UINT8 WriteLatencySetChecked;
  UINT8 DramInitDone;
  UINT32 OptionalProfileTckFs[2];
  UINT8 ProfileMask;
  UINT8 RefClock100Allowed;
  UINT8 AllDimmsAutoSelfRefresh;
  UINT32 MemoryType;
  UINT32 GeometryError;
  UINT32 ChannelSizeLimitMb;
  UINT8 ByteLaneCount;
  UINT16 HalfClockPs;
  UINT8 TestPatternId;
  UINT8 TestLoopShift;
  UINT8 RanksPresentMask;
  UINT8 ChannelsPresentMask;
  UINT8 PassRedone;
  MarginTable Margins;
  UINT32 McWriteCount;
  UINT32 McReadCount;
  UINT8 TestAddressCount;
  UINT64 TestAddresses[4];
  UINT8 WriteLatencySetB;
  UINT8 ThreeQuarterDensity;
  ControllerOutputRecord Controller;
  UINT8 DramMakerErratumA;
  UINT8 DramMakerErratumB;
  UINT8 HalfRatio;
  UINT8 HighRateFlag;
  UINT8 ExtendedRatioAllowed;
  UINT8 PartNumbersDiffer;
  // Per rank, channel and byte: the write-reference window found lies entirely above
  // offset 0 ([0]) or entirely below it ([1]) (references outside DDR4).
  UINT8 WriteVrefWindowFlags[kRanksPerChannel][kChannelCount][kByteLaneCount][2];
  // The section is 14877 bytes; these are the bytes the field list leaves over.
  UINT8 Reserved[189];
  // The power report: the first estimate of a pass is the baseline, the second the
  // trained one (average read estimate, average write estimate, 0).
  UINT8 PowerBaselineTaken;
  UINT16 BaselinePower[3];
  UINT16 TrainedPower[3];
};
constexpr UINT32 kMemoryOutputsSize = 14877;
static_assert(sizeof(MemoryOutputs) == kMemoryOutputsSize);
static_assert(offsetof(MemoryOutputs, Reserved) == 14675);

// ---- register shadow ----

struct ShadowChannelBlock {
  UINT32 ChannelControlImage;            // data-lane register 0x80, channel broadcast
  UINT32 ByteIoImagesA[kByteLaneCount];  // data-lane register 0x6C per byte lane
  UINT32 ByteIoImagesB[kByteLaneCount];  // data-lane register 0x70 per byte lane
  // MC 0x4000, 0x4004, 0x4070, then the turnaround registers 0x400C-0x4018, then the
  // IO latency MC 0x4024.
  UINT32 TimingImages[8];
  UINT8 Ddr4VrefDqRange;
};
static_assert(sizeof(ShadowChannelBlock) == 109);

struct RegisterShadow {
  UINT32 Size;  // kRegisterShadowSize, restored whenever the shadow is cleared
  VOID* TargetTable;
  const VOID* PowerModelCache[2];
  UINT32 PassIndex;  // 0 first pass, 1 second pass
  const EFI_PEI_SERVICES** PeiServices;
  UINT32 CompControlAImage;   // MC 0x3A14
  UINT32 CompControlBImage;   // MC 0x3A18
  UINT32 CompControlCImage;   // MC 0x3A28
  UINT32 VrefGeneratorImage;  // MC 0x3684
  UINT32 DdrIoModeImage;      // MC 0x2008
  ShadowChannelBlock ChannelBlocks[kChannelCount];
  // The shadow is 271 bytes; these are the bytes the field list leaves over.
  UINT8 Reserved[9];
};
constexpr UINT32 kRegisterShadowSize = 271;
static_assert(sizeof(RegisterShadow) == kRegisterShadowSize);
static_assert(offsetof(RegisterShadow, Reserved) == 262);

// ---- inputs ----
// The first 256 bytes are a copy of the platform's memory configuration block, so
// a block offset is also the field's offset here. Only the fields the built steps
// read are named; the rest of the copy is kept as it came.

constexpr UINT32 kMemoryConfigCopySize = 256;

struct MemoryConfigCopy {
  UINT8 Header[0x1C];
  UINT8 PoolSizeCode;  // 0x1C
  UINT8 Profile;       // 0x1D, MemoryProfile
  // User timings of the user-defined profile, in DRAM clocks; 0 = computed.
  UINT16 UserCl;       // 0x1E
  UINT16 UserTrcdTrp;  // 0x20
  UINT16 UserTras;     // 0x22
  UINT16 UserTwr;      // 0x24
  UINT16 UserTrfc;     // 0x26
  UINT16 UserTrrd;     // 0x28
  UINT16 UserTwtr;     // 0x2A
  UINT16 UserTrtp;     // 0x2C
  UINT16 UserTfaw;     // 0x2E
  UINT16 UserCwl;      // 0x30
  UINT16 UserTrefi;    // 0x32
  UINT16 UserSetting;  // 0x34
  UINT8 Block36[0x3C - 0x36];
  UINT32 StepEnables;       // 0x3C
  UINT32 FeatureFlags;      // 0x40
  UINT32 PolicyFlags;       // 0x44
  UINT32 ReferenceClockHz;  // 0x48
  UINT16 FrequencySetting;  // 0x4C
  UINT8 FrequencyOption;    // 0x4E
  UINT8 UserClockRatio;     // 0x4F, 0 = computed
  UINT8 CarveOutRequest;    // 0x50, 1 = carve-outs wanted
  UINT8 Block51[0x56 - 0x51];
  UINT8 DimmDisable[kChannelCount];  // 0x56: 0 none, 1 DIMM 0, 2 DIMM 1, 3 both
  UINT8 Block58[0x8C - 0x58];
  UINT8 PowerDownMode;  // 0x8C
  UINT8 Block8D[0xB0 - 0x8D];
  UINT16 PciIndexPort;  // 0xB0
  UINT16 PciDataPort;   // 0xB2
  UINT8 BlockB4[0xB5 - 0xB4];
  UINT8 CommandVrefMode;  // 0xB5
  UINT8 BlockB6[0xC3 - 0xB6];
  UINT8 RowHammerMode;  // 0xC3
  UINT8 BlockC4;
  UINT8 PassMode;  // 0xC5
  UINT8 BlockC6[0xD8 - 0xC6];
  UINT32 VoltageSettleTimeUs;  // 0xD8, DIMM supply settle time
  UINT8 BlockDC[0xF8 - 0xDC];
  UINT16 UserTrrdL;  // 0xF8
  UINT16 UserTrrdS;  // 0xFA
  UINT16 UserTwtrL;  // 0xFC
  UINT16 UserTwtrS;  // 0xFE
};
static_assert(sizeof(MemoryConfigCopy) == kMemoryConfigCopySize);
static_assert(offsetof(MemoryConfigCopy, PoolSizeCode) == 0x1C);
static_assert(offsetof(MemoryConfigCopy, Profile) == 0x1D);
static_assert(offsetof(MemoryConfigCopy, UserCl) == 0x1E);
static_assert(offsetof(MemoryConfigCopy, UserTrcdTrp) == 0x20);
static_assert(offsetof(MemoryConfigCopy, UserTras) == 0x22);
static_assert(offsetof(MemoryConfigCopy, UserTwr) == 0x24);
static_assert(offsetof(MemoryConfigCopy, UserTrfc) == 0x26);
static_assert(offsetof(MemoryConfigCopy, UserTrrd) == 0x28);
static_assert(offsetof(MemoryConfigCopy, UserTwtr) == 0x2A);
static_assert(offsetof(MemoryConfigCopy, UserTrtp) == 0x2C);
static_assert(offsetof(MemoryConfigCopy, UserTfaw) == 0x2E);
static_assert(offsetof(MemoryConfigCopy, UserCwl) == 0x30);
static_assert(offsetof(MemoryConfigCopy, UserTrefi) == 0x32);
static_assert(offsetof(MemoryConfigCopy, UserSetting) == 0x34);
static_assert(offsetof(MemoryConfigCopy, StepEnables) == 0x3C);
static_assert(offsetof(MemoryConfigCopy, FeatureFlags) == 0x40);
static_assert(offsetof(MemoryConfigCopy, PolicyFlags) == 0x44);
static_assert(offsetof(MemoryConfigCopy, ReferenceClockHz) == 0x48);
static_assert(offsetof(MemoryConfigCopy, FrequencySetting) == 0x4C);
static_assert(offsetof(MemoryConfigCopy, FrequencyOption) == 0x4E);
static_assert(offsetof(MemoryConfigCopy, UserClockRatio) == 0x4F);
static_assert(offsetof(MemoryConfigCopy, CarveOutRequest) == 0x50);
static_assert(offsetof(MemoryConfigCopy, DimmDisable) == 0x56);
static_assert(offsetof(MemoryConfigCopy, PciIndexPort) == 0xB0);
static_assert(offsetof(MemoryConfigCopy, PciDataPort) == 0xB2);
static_assert(offsetof(MemoryConfigCopy, PassMode) == 0xC5);
static_assert(offsetof(MemoryConfigCopy, PowerDownMode) == 0x8C);
static_assert(offsetof(MemoryConfigCopy, RowHammerMode) == 0xC3);
static_assert(offsetof(MemoryConfigCopy, VoltageSettleTimeUs) == 0xD8);
static_assert(offsetof(MemoryConfigCopy, UserTrrdL) == 0xF8);
static_assert(offsetof(MemoryConfigCopy, UserTwtrS) == 0xFE);

enum ChannelInputState : UINT32 { ChannelDisabled = 1, ChannelEnabled = 2 };
// DimmSpdCorrupt: the SPD read over SMBus failed its base-block CRC; the DIMM is
// refused and its slot counts as empty.
enum DimmInputState : UINT32 { DimmEnabled = 0, DimmDisabled = 1, DimmSpdCorrupt = 2 };

// TimingOverrides entries; 7-9 are never filled.
enum TimingOverrideIndex : UINT8 {
  OverrideCl = 0,
  OverrideCwl = 1,
  OverrideTfaw = 2,
  OverrideTras = 3,
  OverrideTrcdTrp = 4,
  OverrideTrefi = 5,
  OverrideTrfc = 6,
  OverrideTrfc2 = 7,
  OverrideTrfc4 = 8,
  OverrideTrrd = 10,
  OverrideTrrdL = 11,
  OverrideTrrdS = 12,
  OverrideTrtp = 13,
  OverrideTwr = 14,
  OverrideTwtr = 15,
  OverrideTwtrL = 16,
  OverrideTwtrS = 17,
  kTimingOverrideCount = 18,
  OverrideNone = 0xFF,  // a timing that no user value replaces
};

// DimmId: bits 0-3 DIMM, bits 4-6 channel, bit 7 the DIMM has an SMBus address.
constexpr UINT8 kDimmIdChannelShift = 4;
constexpr UINT8 kDimmIdHasSmbusAddress = 0x80;

// FeatureFlags bits read by SPD decoding and the timing calculation.
constexpr UINT32 kFeatureHalfRatios = 1u << 4;
constexpr UINT32 kFeatureAutoSelfRefresh = 1u << 27;
constexpr UINT32 kFeatureDoubleRefresh = 1u << 28;
constexpr UINT32 kFeatureSingleRankOnly = 1u << 31;


struct DimmInputRecord {
  UINT32 State;  // DimmInputState
  UINT8 SpdTag[3];
  UINT8 DimmId;  // bits 0-3 DIMM, bits 4-6 channel, bit 7 has an SMBus address
  UINT8 SpdImage[kSpdImageBytes];
  UINT16 TimingOverrides[kTimingOverrideCount];
  UINT8 SmbusAddress;
};
static_assert(sizeof(DimmInputRecord) == 557);

struct ChannelInputRecord {
  UINT32 State;  // ChannelInputState
  UINT32 DimmCount;
  DimmInputRecord Dimms[kDimmsPerChannel];
  UINT8 ByteLaneMap[8];
  UINT8 BitLaneMap[8][8];
  UINT8 LaneGroupMap[12];
};
static_assert(sizeof(ChannelInputRecord) == 1206);

struct ControllerInputRecord {
  UINT8 EnabledChannelCount;
  ChannelInputRecord Channels[kChannelCount];
};
static_assert(sizeof(ControllerInputRecord) == 2413);

struct MemoryInputs {
  MemoryConfigCopy Config;
  UINT32 MaxRateSetting;
  UINT32 PlatformType;
  UINT32 SteppingCode;
  UINT32 ProcessorId;
  UINT32 FamilyIndex;
  UINT32 GraphicsStolenRequestMb;
  UINT32 GttRequestMb;
  UINT8 PlatformBytes[6];
  UINT8 StepRetryCounter;
  UINT32 BootPath;
  const VOID* MemoryConfigBlockPtr;
  UINT32 MemoryConfigCopySize;
  UINT32 PciExpressBase;
  UINT32 McMmioBase;
  UINT32 SecondaryMmioBase;
  UINT32 TimerBase;
  UINT32 MgmtReservedMb;
  UINT32 MmioSizeMb;
  UINT32 SmramSizeMb;
  UINT32 SmramExtraMb;
  UINT32 RegionRequestMb;
  UINT32 ReservedRangeMb;
  UINT16 IoSupplyMv;
  ControllerInputRecord Controller;
  VOID* MemoryPoolPtr;
  UINT32 MemoryPoolSize;
  UINT8 FixedOptionA;
  UINT8 FixedOptionB;
  UINT8 ByteLaneOption;
  UINT8 ProcessorClassA;
  UINT32 CpuSignature;
  UINT8 CpuStepping;
  UINT32 ProcessorClassB;
  PlatformCallbackTable* CallbackTablePtr;
  UINT16 CompReferenceOhms[3];
  UINT16 CompTargetOhms[5];
  UINT32 PlatformFlags;
  // User profile command rate and DRAM supply (0 = take the computed value).
  UINT8 UserCommandRate;
  UINT16 UserDramVoltageMv;
  // The context's stated size leaves the inputs 3155 bytes; these are the bytes the
  // field list leaves over.
  UINT8 Reserved[341];
  // The sweep engine's measured grid for the run: a PEI pool block taken by the first
  // sweep that outgrows the engine's stack grid, reused by every later one (pool is
  // never given back); null until then, or while the pool refuses it.
  VOID* SweepGrid;
  // A platform's own power-model tables (a PowerModelTables record); null: the
  // module's built-in tables.
  const VOID* PowerModelTables;
};
constexpr UINT32 kMemoryInputsSize = 3155;
static_assert(sizeof(MemoryInputs) == kMemoryInputsSize);
static_assert(offsetof(MemoryInputs, UserCommandRate) == 2803);
static_assert(offsetof(MemoryInputs, Reserved) == 2806);

// ---- the context ----

constexpr UINT32 kMemoryInitContextSignature = 0x444D4559;  // "YEMD" in memory order
constexpr UINT32 kMemoryInitContextSize = 24291;

struct MemoryInitContext {
  UINT32 Signature;
  UINT32 TotalSize;
  SavedData Saved;
  MemoryInputs Inputs;
  MemoryOutputs Outputs;
  RegisterShadow* RegisterShadowPtr;
};
static_assert(sizeof(MemoryInitContext) == kMemoryInitContextSize);
static_assert(offsetof(MemoryInitContext, Saved) == 8);
static_assert(offsetof(MemoryInitContext, Inputs) == 8 + kSavedDataSize);
static_assert(offsetof(MemoryInitContext, Outputs) == 8 + kSavedDataSize + kMemoryInputsSize);
static_assert(offsetof(MemoryInitContext, RegisterShadowPtr) == kMemoryInitContextSize - 4);

#pragma pack(pop)

// The memory code's view of the platform.
inline PlatformCallbackTable& Callbacks(MemoryInitContext* ctx) {
  return *ctx->Inputs.CallbackTablePtr;
}
