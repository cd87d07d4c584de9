#include "memory/core/memory_init.h"

#include "config_block_guids.h"
#include "platform/common/policy_lookup.h"
#include "cpu/secure_launch_module.h"
#include "chipset/time_base.h"
#include "host_bridge_hobs.h"
#include "host_bridge_policy.h"
#include "launch_record.h"
#include "memory/core/crc32.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_clock.h"
#include "memory/core/memory_inputs.h"
#include "memory/core/permanent_memory.h"
#include "memory/core/warm_trace.h"
#include "memory/core/platform_callbacks.h"
#include "memory/core/policy_copy.h"
#include "memory/core/saved_data.h"
#include "memory_init_hobs.h"
#include "memory_input_blocks.h"
#include "memory_run_trace.h"
#include "mgmt/mgmt_commands.h"
#include "pi/ppi_guids.h"
#include "platform/platform.h"

namespace {

// Policy fields read here (offsets from the block start).
constexpr UINT32 kMemoryConfigPoolSizeCode = 0x1C;
constexpr UINT32 kMemoryConfigProfile = 0x1D;
constexpr UINT32 kMemoryConfigUserTimingsFirst = 0x1E;
constexpr UINT32 kMemoryConfigUserTimingsLast = 0x31;
constexpr UINT32 kMemoryConfigUserRefresh = 0x32;  // 16-bit
constexpr UINT32 kMemoryConfigUserSetting = 0x34;  // 16-bit
constexpr UINT32 kMemoryConfigFeatureFlags = 0x40;
constexpr UINT32 kMemoryConfigFrequencyOption = 0x4E;  // 16-bit as the restart clears it
constexpr UINT32 kMemoryConfigResetOnFastBootTestFailure = 0xD2;
constexpr UINT32 kMemoryCallbackScrubRequest = 0x118;
constexpr UINT8 kScrubRequestBit = 1u << 0;


constexpr UINT32 kPoolHobHeaderBytes = 0x40;  // total HOB length is the pool size + 0x40
constexpr UINT32 kPoolAreaExtraBytes = 40;    // pool area handed to the pool set-up

// Management controller 0:22.0.
constexpr UINT32 kMgmtDevice = 22, kMgmtFunction = 0;
constexpr UINT32 kMgmtBar0 = 0x10;
constexpr UINT32 kMgmtStatus = 0x40;
constexpr UINT32 kMgmtMemoryRequest = 0x44;
constexpr UINT32 kMgmtModeShift = 16;
constexpr UINT32 kMgmtModeNoRequest = 2;
constexpr UINT32 kMgmtRequestValid = 1u << 16;
constexpr UINT32 kMgmtRequestMbMask = 0x7F;
constexpr UINT32 kMgmtRequestPolls = 5000;
constexpr UINT32 kMgmtMaxReportedMb = 64;
constexpr UINT32 kPciAbsent = 0xFFFFFFFF;


// Secure launch and the TPM.
constexpr UINT32 kCpuidSmxBit = 1u << 6;
constexpr UINT32 kSecureLaunchChipsetCapable = 1u << 0;
constexpr UINT32 kMsrSecureLaunchStatus = 0x2E7;
constexpr UINT32 kMsrSecureLaunchMemoryLock = 0x2E6;
constexpr UINT64 kSecureLaunchSecretsBits = (1u << 1) | (1u << 2);
constexpr UINT32 kTpmAccessLocality0 = 0xFED40000;
constexpr UINT8 kTpmAccessValid = 1u << 7;
constexpr UINT8 kTpmAccessEstablishment = 1u << 0;
constexpr UINT32 kTpmPolls = 750;

constexpr UINT16 kPort80 = 0x80;
constexpr UINT32 kLowMemoryBytes = 4096;
constexpr UINT32 kLowMemoryReadRounds = 20;
constexpr UINT32 kLowMemoryCheckReads = 10;

constexpr UINT8 kDoneStatusOk = 0;
constexpr UINT8 kDoneStatusNoMemory = 1;
constexpr UINT8 kDoneStatusContentsLost = 3;


UINT32 PoolSizeOf(UINT8 code) {
  switch (code) {
    case 2:
      return 1024;
    case 3:
      return 64448;
    default:
      return 1;
  }
}

struct RunBlocks {
  const ConfigBlockContainerHeader* policy = nullptr;
  ConfigBlockHeader* memoryConfig = nullptr;
  ConfigBlockHeader* hostBridge = nullptr;
  ConfigBlockHeader* memoryCallback = nullptr;
  ConfigBlockHeader* graphics = nullptr;
};

// Each block must hold every field the run reads or writes in it (the service exports
// go into the callback block): one that is too short counts as missing.
bool FindRunBlocks(RunBlocks& b) {
  b.policy = LocatePolicy();
  return b.policy != nullptr &&
         !EFI_ERROR(GetConfigBlockCovering(b.policy, &kMemoryConfigBlockGuid,
                                           kMemoryConfigMinLength, &b.memoryConfig)) &&
         !EFI_ERROR(GetConfigBlockCovering(b.policy, &kHostBridgeMiscConfigBlockGuid,
                                           kMemoryHostBridgeMiscMinLength, &b.hostBridge)) &&
         !EFI_ERROR(GetConfigBlockCovering(b.policy, &kMemoryCallbackConfigBlockGuid,
                                           kMemoryCallbackMinLength, &b.memoryCallback)) &&
         !EFI_ERROR(GetConfigBlockCovering(b.policy, &kGraphicsConfigBlockGuid,
                                           kMemoryGraphicsMinLength, &b.graphics));
}

// The run's state besides the context.
struct RunState {
  RunBlocks blocks;
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  UINT32 initialPath = FullBoot;
  UINT32 decidedPath = FullBoot;
  bool accepted = false;
  VOID* poolHob = nullptr;
};

bool ScrubRequested(const RunState& s) {
  return (ConfigBlockRead8(s.blocks.memoryCallback, kMemoryCallbackScrubRequest) &
          kScrubRequestBit) != 0;
}

void CreatePoolHob(MemoryInitContext* ctx, RunState& s) {
  const UINT32 poolSize =
      PoolSizeOf(ConfigBlockRead8(s.blocks.memoryConfig, kMemoryConfigPoolSizeCode));
  const UINT32 dataBytes = poolSize + kPoolHobHeaderBytes - sizeof(EFI_HOB_GUID_TYPE);
  VOID* hob = BuildGuidHob(&kMemoryInitPoolHobGuid, dataBytes);
  if (hob == nullptr) return;
  ZeroMem(hob, dataBytes);
  s.poolHob = static_cast<UINT8*>(hob) - sizeof(EFI_HOB_GUID_TYPE);
  InitMemoryPool(ctx, hob, poolSize + kPoolAreaExtraBytes);
}

// The previous boot's saved data counts when its CRC-32 matches; it is then copied
// whole into the context.
bool AcceptSavedData(MemoryInitContext* ctx, const RunState& s) {
  const UINT32 address = ConfigBlockRead32(s.blocks.hostBridge, kHostBridgeMiscSavedDataPtrOffset);
  if (address == 0 || s.bootMode == BOOT_WITH_DEFAULT_SETTINGS) return false;
  const UINT8* saved = reinterpret_cast<const UINT8*>(static_cast<UINTN>(address));
  UINT32 storedCrc = 0;
  CopyMem(&storedCrc, saved + offsetof(SavedData, Crc32), sizeof(storedCrc));
  if (ComputeCrc32(saved + kSavedDataCrcStart, kSavedDataSize - kSavedDataCrcStart) != storedCrc) {
    return false;
  }
  CopyMem(&ctx->Saved, saved, kSavedDataSize);
  return true;
}

bool CompletionMarkerSet(MemoryInitContext* ctx) {
  return ReadMcReg64(ctx, kMcCompletionMarker) != 0;
}

void StoreRegionRequests(MemoryInitContext* ctx) {
  const auto* hob = static_cast<const HostBridgeDataHob*>(
      GetFirstGuidHobOfSize(&kHostBridgeDataHobGuid, kHostBridgeDataHobRegionBytes));
  if (hob == nullptr) return;
  // Summed in 32 bits: two requests of up to 255 MB each.
  UINT32 sum = 0;
  for (const RegionRequest& request : hob->Regions) sum += request.SizeMb;
  if (sum != 0) ctx->Inputs.RegionRequestMb = sum;
}

UINT32 ReadMgmtReservedMb(MemoryInitContext* ctx) {
  // An absent or hidden controller reads all ones: it asks for nothing.
  if (PciCfgRead32(ctx, kMgmtDevice, kMgmtFunction, kMgmtBar0) == kPciAbsent) return 0;
  UINT32 request = PciCfgRead32(ctx, kMgmtDevice, kMgmtFunction, kMgmtMemoryRequest);
  const UINT32 mode =
      (PciCfgRead32(ctx, kMgmtDevice, kMgmtFunction, kMgmtStatus) >> kMgmtModeShift) & 0xF;
  if (mode == kMgmtModeNoRequest) return 0;
  for (UINT32 poll = 0; (request & kMgmtRequestValid) == 0; ++poll) {
    if (poll == kMgmtRequestPolls) return 0;
    MicroSecondDelay(1000);
    request = PciCfgRead32(ctx, kMgmtDevice, kMgmtFunction, kMgmtMemoryRequest);
  }
  return request & kMgmtRequestMbMask;
}

bool MgmtPresent(MemoryInitContext* ctx) {
  return PciCfgRead32(ctx, kMgmtDevice, kMgmtFunction, kMgmtBar0) != kPciAbsent;
}

UINT32 LoadInputs(MemoryInitContext* ctx, const RunState& s, UINT32 path) {
  return LoadMemoryInputs(s.bootMode, path, ctx, s.blocks.hostBridge, s.blocks.graphics,
                          s.blocks.memoryConfig, s.blocks.memoryCallback, s.blocks.policy);
}

// The platform's memory configuration back to the standard SPD profile, so that the
// full boot after a failed fast boot does not repeat a user or optional profile.
void ResetPlatformProfile(const RunState& s) {
  UINT8* block = reinterpret_cast<UINT8*>(s.blocks.memoryConfig);
  block[kMemoryConfigProfile] = ProfileStandardSpd;
  for (UINT32 o = kMemoryConfigUserTimingsFirst; o <= kMemoryConfigUserTimingsLast; ++o)
    block[o] = 0;
  constexpr UINT32 kCleared16[] = {kMemoryConfigUserRefresh, kMemoryConfigUserSetting,
                                   kMemoryConfigFrequencyOption};
  for (UINT32 o : kCleared16) {
    block[o] = 0;
    block[o + 1] = 0;
  }
  block[kPolicyCapabilityOption] = 0;
  const UINT32 flags = ConfigBlockRead32(s.blocks.memoryConfig, kMemoryConfigFeatureFlags);
  ConfigBlockWrite32(s.blocks.memoryConfig, kMemoryConfigFeatureFlags, flags & ~kFeatureHalfRatio);
}

// A fresh run of the table as a full boot: inputs loaded again for the full boot
// (the SPD images of SMBus DIMMs are read only on full and fast boots), outputs and
// register shadow cleared as for a first run. A fast boot the table itself sent back
// also drops a user or optional profile from the platform's block; the rerun after a
// failed low-memory test keeps the platform's choice.
void FallBackToFullBoot(MemoryInitContext* ctx, RunState& s, bool toStandardProfile) {
  if (toStandardProfile && ctx->Inputs.BootPath == FastBoot &&
      ctx->Inputs.Config.Profile != ProfileStandardSpd) {
    ResetPlatformProfile(s);
  }
  RegisterShadow* shadow = ctx->RegisterShadowPtr;
  const EFI_PEI_SERVICES** services = shadow->PeiServices;
  ZeroMem(&ctx->Outputs, kMemoryOutputsSize);
  ZeroMem(shadow, kRegisterShadowSize);
  ctx->Outputs.Size = kMemoryOutputsSize;
  shadow->Size = kRegisterShadowSize;
  shadow->PeiServices = services;
  ctx->Inputs.BootPath = LoadInputs(ctx, s, FullBoot);
  s.decidedPath = FullBoot;
}

// 0 when the destructive pattern test of physical 0-4095 passes.
bool TestLowMemoryDestructive() {
  for (UINT32 a = 0; a < kLowMemoryBytes; ++a) MmioWrite8(a, static_cast<UINT8>(a));
  for (UINT32 round = 0; round < kLowMemoryReadRounds; ++round) {
    for (UINT32 a = 0; a < kLowMemoryBytes; ++a) {
      if (MmioRead8(a) != static_cast<UINT8>(a)) return true;
    }
  }
  return false;
}

enum class LowMemoryResult { Pass, Fail, RetryAsFullBoot };

LowMemoryResult TestLowMemory(MemoryInitContext* ctx, const RunState& s) {
  switch (s.decidedPath) {
    case FullBoot:
    case FastBoot:
      if (!TestLowMemoryDestructive()) return LowMemoryResult::Pass;
      // The platform asked to retry a failed fast boot. A reset would bring back the
      // same saved data and the same fast-boot decision, so retrain in place.
      if (s.decidedPath == FastBoot &&
          ConfigBlockRead8(s.blocks.memoryConfig, kMemoryConfigResetOnFastBootTestFailure) != 0) {
        return LowMemoryResult::RetryAsFullBoot;
      }
      break;
    case WarmBoot:
      if (TestLowMemoryNonDestructive() == 0) return LowMemoryResult::Pass;
      break;
    default:
      return LowMemoryResult::Pass;
  }
  Callbacks(ctx).ReportCheckpoint(ctx, kCheckpointLowMemoryTestFailed);
  return LowMemoryResult::Fail;
}

enum class LoopEnd { Done, Failed, LowMemoryFailed };

// Runs the table until it succeeds, reacting to its status.
LoopEnd RunTableLoop(MemoryInitContext* ctx, RunState& s, const StepRecord* table, UINT32 rows) {
  for (UINT32 run = 0;; ++run) {
    if (ctx->Inputs.BootPath == FullBoot) WriteWarmTraceByte(ctx, 0x00);
    const StepStatus status = RunStepRecords(ctx, table, rows);
    NoteMemoryRunEvent(MemoryRunEventTableDone, status, ctx->Inputs.BootPath, run, 0);
    bool restart = false;
    bool toStandardProfile = true;
    if (status == StepSuccess) {
      const LowMemoryResult test = TestLowMemory(ctx, s);
      if (test == LowMemoryResult::Pass) return LoopEnd::Done;
      if (test == LowMemoryResult::Fail) return LoopEnd::LowMemoryFailed;
      restart = true;
      toStandardProfile = false;
    } else if (status == StepClockRatioUnusable) {
      UINT8 running = 0;
      ReadMemClockRatio(ctx, nullptr, &running, nullptr, nullptr);
      restart = running < ctx->Outputs.RequestedClockRatio;
    } else if (status == StepRestartFullBoot) {
      restart = true;
    } else if (status == StepNoUsableDimm) {
      MgmtReportMemoryInitDone(kDoneStatusNoMemory, ctx->Outputs.MemoryMap.DoneReportValue);
      Callbacks(ctx).ReportCheckpoint(ctx, kCheckpointNoUsableDimm);
      PeiReportStatusCode(EFI_ERROR_CODE, kMemoryInitErrorCode, 0, nullptr, nullptr);
    }
    // A full boot on an S3 resume would hand the resuming system retrained, empty
    // memory: the resume fails instead.
    if (!restart || run >= kMaxStepTableRestarts || s.bootMode == BOOT_ON_S3_RESUME) {
      return LoopEnd::Failed;
    }
    FallBackToFullBoot(ctx, s, toStandardProfile);
  }
}

void InitRunRecords(MemoryInitContext* ctx, RegisterShadow* shadow, PlatformCallbackTable* table,
                    const EFI_PEI_SERVICES** peiServices) {
  ZeroMem(ctx, sizeof(*ctx));
  ZeroMem(shadow, sizeof(*shadow));
  ZeroMem(table, sizeof(*table));
  ctx->Signature = kMemoryInitContextSignature;
  ctx->TotalSize = kMemoryInitContextSize;
  ctx->Saved.Size = kSavedDataSize;
  ctx->Outputs.Size = kMemoryOutputsSize;
  ctx->RegisterShadowPtr = shadow;
  ctx->Inputs.CallbackTablePtr = table;
  shadow->Size = kRegisterShadowSize;
  shadow->PeiServices = peiServices;
}

void PublishResults(MemoryInitContext* ctx, RunState& s) {
  if (s.bootMode == BOOT_ON_S3_RESUME) {
    WriteWarmTraceByte(ctx, kWarmTraceAfterResume);
    return;
  }
  // The HOB always holds the whole record: the size field of a handed-back blob is
  // not covered by its CRC and is not to be trusted.
  BuildGuidDataHob(&kMemorySavedDataHobGuid, &ctx->Saved, kSavedDataSize);
  BuildMemoryInfoHob(ctx);
  if (s.poolHob != nullptr) {
    FillMemoryInitSummary(ctx, s.poolHob);
    const UINT32 poolSize =
        PoolSizeOf(ConfigBlockRead8(s.blocks.memoryConfig, kMemoryConfigPoolSizeCode));
    ZeroMem(static_cast<UINT8*>(s.poolHob) + kPoolHobHeaderBytes, poolSize);
  }
}

}  // namespace

UINT32 DecideBootPath(const BootPathFacts& f) {
  if (f.InitialPath == FullBoot) {
    return (f.Accepted && f.FastBootAllowed && !f.CompletionMarker && !f.Stale) ? FastBoot
                                                                                : FullBoot;
  }
  if (!f.Accepted || f.Stale) return FullBoot;
  if (f.InitialPath == WarmBoot && f.ScrubRequested) return FastBoot;
  if (f.BootMode == BOOT_ON_FLASH_UPDATE || f.InitialPath == S3Resume) return f.InitialPath;
  if (f.CompletionMarker) return WarmBoot;
  return f.FastBootAllowed ? FastBoot : FullBoot;
}

EFI_STATUS EFIAPI StartMemoryInit(const EFI_PEI_SERVICES** peiServices,
                                  EFI_PEI_NOTIFY_DESCRIPTOR* notifyDescriptor, VOID*) {
  UINT8* descriptor = reinterpret_cast<UINT8*>(notifyDescriptor);
  UINT8* done = descriptor + kLaunchDescriptorToDone;
  if (*done == 1) return EFI_SUCCESS;
  // The trigger may have been the secure-launch check: memory waits for the boot mode.
  if (EFI_ERROR(PeiLocatePpi(&kMasterBootModePpiGuid, 0, nullptr, nullptr))) return EFI_NOT_READY;
  *done = 1;
  UINT32 mainArgument = 0;
  CopyMem(&mainArgument, descriptor + kLaunchDescriptorToMainArgument, sizeof(mainArgument));
  const EFI_STATUS status = RunMemoryInit(mainArgument, peiServices);
  if (EFI_ERROR(status)) {
    PeiReportStatusCode(EFI_ERROR_CODE, kMemoryInitErrorCode, 0, nullptr, nullptr);
  }
  return status;
}

EFI_STATUS RunMemoryInit(UINT32 mainArgument, const EFI_PEI_SERVICES** peiServices) {
  return RunMemoryInitWithTable(mainArgument, peiServices, kStepTable, kStepTableRows);
}

EFI_STATUS RunMemoryInitWithTable(UINT32, const EFI_PEI_SERVICES** peiServices,
                                  const StepRecord* table, UINT32 rows) {
  MemoryInitContext context;
  RegisterShadow shadow;
  PlatformCallbackTable callbacks;
  MemoryInitContext* ctx = &context;
  InitRunRecords(ctx, &shadow, &callbacks, peiServices);

  RunState s;
  if (!FindRunBlocks(s.blocks)) return EFI_INVALID_PARAMETER;
  SetupPlatformCallbacks(ctx, s.blocks.memoryConfig, s.blocks.memoryCallback);
  PeiGetBootMode(&s.bootMode);
  if (s.bootMode != BOOT_ON_S3_RESUME) CreatePoolHob(ctx, s);
  Callbacks(ctx).ReportCheckpoint(ctx, kCheckpointMemoryInitStart);
  UnlockSecureLaunchMemory(ctx);

  s.initialPath = s.bootMode == BOOT_ON_S3_RESUME ? S3Resume
                  : DetectWarmReset(ctx) != 0     ? WarmBoot
                                                  : FullBoot;
  IdentifyProcessor(ctx, ctx->Inputs.CpuSignature, ctx->Inputs.CpuStepping);
  s.accepted = AcceptSavedData(ctx, s);
  if (s.bootMode == BOOT_ON_S3_RESUME && !s.accepted) return EFI_NOT_FOUND;
  if (s.initialPath == FullBoot) {
    UINT8 resetRequested = 0;
    MgmtCheckResetRequest(&resetRequested);
    if (resetRequested == 1) s.accepted = false;
  }
  ctx->Inputs.McMmioBase =
      ConfigBlockRead32(s.blocks.hostBridge, kHostBridgeMiscMcWindowBase);

  // The decision runs before the inputs are loaded: its switches come from the blocks.
  BootPathFacts facts{};
  facts.BootMode = s.bootMode;
  facts.InitialPath = s.initialPath;
  facts.Accepted = s.accepted;
  facts.Stale = s.accepted && IsSavedDataStale(ctx, s.blocks.memoryConfig, s.initialPath) != 0;
  facts.FastBootAllowed = (ConfigBlockRead32(s.blocks.memoryConfig, kMemoryConfigFeatureFlags) &
                           kFeatureFastBootAllowed) != 0;
  facts.ScrubRequested = ScrubRequested(s);
  facts.CompletionMarker = s.accepted && s.initialPath != S3Resume && CompletionMarkerSet(ctx);
  s.decidedPath = DecideBootPath(facts);
  NoteMemoryRunEvent(MemoryRunEventBootPath, s.initialPath, s.decidedPath, s.bootMode, s.accepted);
  if (s.decidedPath == FullBoot) ZeroMem(&ctx->Saved, kSavedDataSize);
  // Saved data that no longer fits cannot resume the system: retraining would hand it
  // empty memory as if it were its own.
  if (s.bootMode == BOOT_ON_S3_RESUME && s.decidedPath != S3Resume) return EFI_NOT_FOUND;

  StoreRegionRequests(ctx);
  ctx->Inputs.BootPath = LoadInputs(ctx, s, s.decidedPath);
  ctx->Inputs.MgmtReservedMb = ReadMgmtReservedMb(ctx);

  const LoopEnd end = RunTableLoop(ctx, s, table, rows);
  if (end == LoopEnd::Failed) return MarkProgressFailure(ctx);
  if (end == LoopEnd::LowMemoryFailed) return EFI_DEVICE_ERROR;

  const bool contentsLost =
      s.initialPath == WarmBoot && (s.decidedPath == FullBoot || facts.ScrubRequested);
  if (ctx->Inputs.MgmtReservedMb <= kMgmtMaxReportedMb && MgmtPresent(ctx)) {
    MgmtReportMemoryInitDone(contentsLost ? kDoneStatusContentsLost : kDoneStatusOk,
                             ctx->Outputs.MemoryMap.DoneReportValue);
  }
  if ((s.decidedPath == FullBoot || s.decidedPath == FastBoot) &&
      s.bootMode == BOOT_ON_FLASH_UPDATE) {
    PeiSetBootMode(BOOT_WITH_FULL_CONFIGURATION);
    s.bootMode = BOOT_WITH_FULL_CONFIGURATION;
  }
  PublishResults(ctx, s);
  const EFI_STATUS status =
      InstallPermanentMemory(ctx, peiServices, s.bootMode, s.blocks.hostBridge);
  Callbacks(ctx).ReportCheckpoint(ctx, kCheckpointMemoryInitEnd);
  return status;
}

EFI_STATUS MarkProgressFailure(MemoryInitContext* ctx) {
  PlatformCallbackTable& cb = Callbacks(ctx);
  cb.IoWrite8(kPort80, static_cast<UINT8>(cb.IoRead8(kPort80) | kProgressFailureBit));
  return EFI_DEVICE_ERROR;
}

void UnlockSecureLaunchMemory(MemoryInitContext* ctx) {
  if ((Cpuid(1).Ecx & kCpuidSmxBit) == 0) return;
  if ((SecureLaunchGetCapabilities() & kSecureLaunchChipsetCapable) == 0) return;
  PlatformCallbackTable& cb = Callbacks(ctx);
  if ((cb.ReadMsr(kMsrSecureLaunchStatus) & kSecureLaunchSecretsBits) != 0 &&
      ReadTpmEstablishment() == 0) {
    cb.WriteMsr(kMsrSecureLaunchMemoryLock, 0, 0);
  }
}

UINT32 ReadTpmEstablishment() {
  for (UINT32 poll = 0; poll < kTpmPolls; ++poll) {
    const UINT8 access = MmioRead8(kTpmAccessLocality0);
    if (access == 0xFF) return 0;  // no TPM
    if (access & kTpmAccessValid) return (access & kTpmAccessEstablishment) ? 0 : 1;
    MicroSecondDelay(1000);
  }
  return 0;
}

UINT32 TestLowMemoryNonDestructive() {
  for (UINT32 a = 0; a < kLowMemoryBytes; ++a) {
    const UINT8 saved = MmioRead8(a);
    const UINT8 pattern = static_cast<UINT8>(a);
    MmioWrite8(a, pattern);
    bool mismatch = false;
    for (UINT32 i = 0; i < kLowMemoryCheckReads; ++i) mismatch |= MmioRead8(a) != pattern;
    // The byte gets its own value back whatever the test found.
    MmioWrite8(a, saved);
    for (UINT32 i = 0; i < kLowMemoryCheckReads; ++i) mismatch |= MmioRead8(a) != saved;
    if (mismatch) return 1;
  }
  return 0;
}
