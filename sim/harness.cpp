/*
 * Builds a simulated platform for one boot, runs the platform steps against it and carries
 * hardware state into the next boot. Prepare makes a new machine and PEI core out of board_ and
 * surviving_; Boot runs the steps on the temporary-RAM stack, turns a thrown BootEnded into a
 * BootResult, and then has KeepWhatSurvives copy registers, straps and saved data back into
 * surviving_. During a boot the module's hardware accesses arrive through the HostBackend
 * overrides, which forward them to the current platform_ and so need Prepare to have run.
 * BootSequence chains boots by following each reset with the boot it starts.
 */
#include "sim/harness.h"

#include "memory_run_trace.h"

#include <cstring>
#include <exception>
#include <functional>

#include "config_block_guids.h"
#include "memory_init_hobs.h"
#include "memory_stored_formats.h"
#include "pi/ppi_guids.h"
#include "sec_platform_information.h"
#include "secure_launch_hob.h"
#include "sim/describe.h"

namespace sim {

namespace {
constexpr uint8_t kPmMemoryValid = 0x80;  // 0:31.2+0xA2 bit 7
}  // namespace

const char* PlatformStepName(PlatformStep step) {
  switch (step) {
    case PlatformStep::SetBootModeAndInstallMasterBootModePpi: return "boot mode";
    case PlatformStep::DispatchModule: return "module entry";
    case PlatformStep::InstallPolicy: return "policy";
    case PlatformStep::InstallSiliconInitSkipPpi: return "silicon-init skip PPI";
    case PlatformStep::InstallSecureLaunchDonePpi: return "secure-launch done PPI";
    case PlatformStep::InstallTpmInitializedPpi: return "TPM-initialized PPI";
    case PlatformStep::InstallTpmInitializationDonePpi: return "TPM-initialization-done PPI";
  }
  return "?";
}

const char* BootKindName(BootKind kind) {
  switch (kind) {
    case BootKind::Cold: return "cold";
    case BootKind::Warm: return "warm";
    case BootKind::S3: return "s3";
    case BootKind::Fast: return "fast";
  }
  return "?";
}

// Matches against BootKindName, so the accepted spellings cannot drift from the printed ones. The
// match is case-sensitive, and out is left untouched when the result is false.
bool ParseBootKind(const std::string& text, BootKind& out) {
  for (BootKind k : {BootKind::Cold, BootKind::Warm, BootKind::S3, BootKind::Fast}) {
    if (text == BootKindName(k)) {
      out = k;
      return true;
    }
  }
  return false;
}

const char* BootEndName(BootResult::End end) {
  switch (end) {
    case BootResult::End::Completed: return "completed";
    case BootResult::End::Reset: return "reset";
    case BootResult::End::DeadLoop: return "dead loop";
    case BootResult::End::Shutdown: return "shutdown";
    case BootResult::End::CodeModule: return "in the code module";
    case BootResult::End::WatchdogExpired: return "watchdog expired";
    case BootResult::End::Fault: return "fault";
  }
  return "?";
}

Harness::Harness(Board board) : board_(std::move(board)) {}

// Undoes only registrations that still point at this harness, so one that has since been replaced
// by another harness's is left in place. platform_ is null when Prepare never ran.
Harness::~Harness() {
  if (platform_ && ActiveMemoryOps() == platform_->memoryOps.get()) SetActiveMemoryOps(nullptr);
  if (platform_host::GetHostBackend() == this) platform_host::SetHostBackend(previousBackend_);
}

// Warm and cold share one boot mode; the difference reaches the platform through
// surviving_.warmStart instead.
EFI_BOOT_MODE Harness::BootModeOf(BootKind kind) const {
  switch (kind) {
    case BootKind::S3: return BOOT_ON_S3_RESUME;
    case BootKind::Fast: return BOOT_ASSUMING_NO_CONFIGURATION_CHANGES;
    case BootKind::Cold:
    case BootKind::Warm: return BOOT_WITH_FULL_CONFIGURATION;
  }
  return BOOT_WITH_FULL_CONFIGURATION;
}

void Harness::Prepare(const BootOptions& options) {
  options_ = options;
  // A fresh boot runs the image from flash again: its data section is as loaded.
  platform_host::RestoreXipCaches();
  // The core goes first: it was built over the old platform's machine and was given raw pointers
  // to the descriptors cleared next.
  core_.reset();
  ownDescriptors_.clear();
  memoryRunEvents_.clear();
  // DRAM holds what the system left in it up to the reset or the sleep, not only what
  // the last boot wrote.
  if (platform_) {
    // Must be read before BuildPlatform's result replaces platform_. On the first boot there is no
    // platform, and surviving_ keeps what it was given.
    surviving_.dramContents = platform_->dramStore->GetContents();
    surviving_.dramRanks = platform_->dram->ranks;
  }
  surviving_.warmStart = options.kind == BootKind::Warm;
  surviving_.s3Resume = options.kind == BootKind::S3;
  platform_ = BuildPlatform(board_, surviving_);
  // The assignment above destroyed the previous platform and its memory ops, so the registered
  // pointer is replaced before anything can call through it.
  SetActiveMemoryOps(platform_->memoryOps.get());
  platform_->machine.xipStoresDropped = options.xipStoresDropped;
  // The core starts in full-configuration mode whatever the kind; the requested mode arrives only
  // when InstallMasterBootModePpi runs as a step.
  core_ = std::make_unique<PeiCore>(platform_->machine, board_.temporaryRamBytes,
                                    BOOT_WITH_FULL_CONFIGURATION);
  // onCoreEvent is looked up at each event, so a test may set or change it after Prepare.
  core_->onEvent = [this](const PeiCore::Event& e) {
    if (onCoreEvent) onCoreEvent(e);
  };
  // The policy points at data the platform keeps for this boot.
  PolicyBuilder policy = board_.policy;
  PublishMemoryCallbackData(*platform_->memoryOps, policy);
  HandBackSavedData(policy);
  // Serialized only after both patches are in; later changes to the policy object would not reach
  // the module.
  policyBytes_ = policy.Build();
  if (board_.processor.secPlatformInfoPresent) InstallSecPlatformInformationPpi();
  // Without this test a second Prepare would record the harness as its own predecessor, and the
  // destructor would then reinstall a destroyed backend.
  if (platform_host::GetHostBackend() != this) {
    previousBackend_ = platform_host::SetHostBackend(this);
  }
  prepared_ = true;
}

// After an explicit Prepare, pass the same kind here: the platform was already built with that
// call's warm-start and S3 flags, while the order, the boot mode and the XIP setting come from
// these options.
BootResult Harness::Boot(const BootOptions& options) {
  if (!prepared_) Prepare(options);
  options_ = options;
  platform_->machine.xipStoresDropped = options.xipStoresDropped;
  // Cleared before the run, so the next Boot builds a new platform even if this one throws.
  prepared_ = false;
  BootResult result;
  if (beforeBoot) beforeBoot(*this);
  // The boot runs on the stack in the temporary RAM, as the module would; nothing may
  // unwind out of it, so whatever ends the boot is caught there.
  std::exception_ptr escaped;
  const std::function<void()> steps = [&] {
    try {
      // A step that ends the boot by throwing skips its own dispatch point and the remaining
      // steps. If the list runs out, result.end keeps its default, Completed.
      for (PlatformStep step : options_.order) {
        if (step == PlatformStep::DispatchModule) {
          // entryStatus stays EFI_NOT_STARTED when the entry point throws instead of returning.
          result.entryStatus = ModuleEntryPoint(nullptr, core_->Services());
        } else {
          RunStep(step);
        }
        core_->DispatchPoint();
      }
    } catch (const BootEnded& ended) {
      switch (ended.reason) {
        case BootEnded::Reason::Reset: result.end = BootResult::End::Reset; break;
        case BootEnded::Reason::DeadLoop: result.end = BootResult::End::DeadLoop; break;
        case BootEnded::Reason::Shutdown: result.end = BootResult::End::Shutdown; break;
        case BootEnded::Reason::CodeModule: result.end = BootResult::End::CodeModule; break;
        case BootEnded::Reason::WatchdogExpired: result.end = BootResult::End::WatchdogExpired; break;
        case BootEnded::Reason::Fault: result.end = BootResult::End::Fault; break;
      }
      result.resetKind = ended.resetKind;
      result.detail = ended.detail;
    } catch (...) {
      // Anything else, such as an exception from a test hook, is parked here and thrown again once
      // execution is back on the normal stack.
      escaped = std::current_exception();
    }
  };
  TemporaryRam& ram = core_->Ram();
  // Painting has to come before the run and the peak reading after it, since the depth is found
  // from the paint that was overwritten.
  ram.PaintStack();
  ram.RunOnStack(steps);
  // Leaves before anything is kept: surviving_ and its boot number stay as they were, and
  // afterBoot does not run.
  if (escaped) std::rethrow_exception(escaped);
  result.peakStackBytes = ram.StackPeakBytes();
  result.modelledTimePs = platform_->machine.Clock().NowPs();
  KeepWhatSurvives(result);
  // Runs after KeepWhatSurvives so that the hook's edits to surviving_ are not overwritten, and
  // before the increment so that it still sees this boot's number.
  if (afterBoot) afterBoot(*this);
  ++surviving_.bootNumber;
  return result;
}

// Points the policy at the record kept from an earlier boot. The policy holds the buffer's raw
// address, so savedDataBuffer_ must not be resized or reassigned until the boot is over.
void Harness::HandBackSavedData(PolicyBuilder& policy) {
  savedDataBuffer_ = surviving_.savedData;
  // The platform keeps the record in a store of the record's size at least; a
  // shorter blob leaves the rest of it zero.
  if (!savedDataBuffer_.empty() && savedDataBuffer_.size() < kSavedDataSize) {
    savedDataBuffer_.resize(kSavedDataSize, 0);
  }
  PolicyBlock* hostBridge = policy.Find(kHostBridgeMiscConfigBlockGuid);
  // A pointer the board's policy already sets takes precedence. With no saved data, or no
  // host-bridge block, the policy is left unchanged.
  if (!savedDataBuffer_.empty() && hostBridge != nullptr &&
      hostBridge->Get(kHostBridgeMiscSavedDataPtrOffset, 4) == 0) {
    hostBridge->Set32(kHostBridgeMiscSavedDataPtrOffset,
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(savedDataBuffer_.data())));
  }
}

// Reads the platform after the run and before the next Prepare replaces it. DRAM contents are not
// taken here but in Prepare.
void Harness::KeepWhatSurvives(const BootResult& result) {
  // Only an end of Reset keeps the mailbox settings; a watchdog expiry does not, although the
  // value itself is copied either way.
  surviving_.mailboxSettingsKept = result.end == BootResult::End::Reset &&
                                   board_.memoryCallbacks.mailboxSettingsSurviveReset;
  surviving_.mailboxMemorySettings = platform_->memoryOps->mailboxData;
  surviving_.watchdog = platform_->acpi->KeepWatchdog();
  surviving_.resetSettingsKept = true;
  surviving_.strapWord = platform_->spi->StrapWord();
  surviving_.strapValid = platform_->spi->StrapValid();
  surviving_.strapLocked = platform_->spi->StrapLocked();
  surviving_.pmPlatformControl = platform_->pmMmio->PlatformControl();
  surviving_.pmHubFunctionDone = platform_->pmMmio->HubFunctionDone();
  // A global reset is what the reset-needed flag waits for.
  surviving_.secureLaunchStatusKept = true;
  surviving_.secureLaunchStatus = platform_->secureLaunch->Status();
  // Warm and cold resets leave the flag set for the next boot to find.
  if (result.end == BootResult::End::Reset && result.resetKind == BootEnded::ResetKind::Global) {
    surviving_.secureLaunchStatus &= ~SecureLaunchSpace::kResetNeeded;
  }
  surviving_.coreRatioMsr = platform_->processor->CoreRatioMsr();
  surviving_.ddrIoClocks = platform_->ddrIo->Readings();
  surviving_.pmWarmTraceByte = static_cast<uint8_t>(platform_->powerManagement->Peek(0xA2, 1));
  surviving_.mcCompletionMarker =
      platform_->memoryController->Peek(MemoryControllerWindow::kCompletionMarker, 8);
  // A boot that installed memory hands it on; a later phase marks it valid in the
  // resume well, which a warm reset then reports.
  if (result.end == BootResult::End::Completed && !core_->memoryInstalls.empty()) {
    // Changes the kept copy, not the device: a byte of 0x05 becomes 0x85.
    surviving_.pmWarmTraceByte |= kPmMemoryValid;
  }
  // A later boot phase stores the saved-data HOB; a boot that built none leaves the
  // stored copy as it was.
  for (const auto* hob : ListHobs(core_->HobList())) {
    const auto* guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
    // The type is tested first because Name exists only in a GUID extension HOB; other HOB types
    // may be shorter than that header.
    if (hob->HobType != EFI_HOB_TYPE_GUID_EXTENSION ||
        std::memcmp(&guidHob->Name, &kMemorySavedDataHobGuid, sizeof(EFI_GUID)) != 0) {
      continue;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(guidHob + 1);
    // HobLength counts the 24-byte GUID HOB header, so a length of 536 stores 512 bytes, including
    // any padding that the length covers.
    surviving_.savedData.assign(data, data + hob->HobLength - sizeof(EFI_HOB_GUID_TYPE));
  }
}

// For kinds {Cold, S3} where the cold boot ends in a warm reset, the boots run are cold, warm, S3.
// That needs maxBoots of 3; with 2, the sequence stops before S3 and reports the bound. A dead
// loop, shutdown or fault ends only the current kind, and the next one still runs.
SequenceResult Harness::BootSequence(const std::vector<BootKind>& kinds, unsigned maxBoots) {
  SequenceResult sequence;
  for (BootKind kind : kinds) {
    bool byReset = false;
    for (;;) {
      // Tested before each boot, so a bound of 0 with a non-empty list runs nothing and still sets
      // the flag.
      if (sequence.boots.size() >= maxBoots) {
        sequence.restartBoundReached = true;
        return sequence;
      }
      BootOptions options;
      options.kind = kind;
      BootResult result = Boot(options);
      // The events are copied because the next boot's Prepare clears memoryRunEvents_.
      sequence.boots.push_back(SequenceBoot{kind, byReset, result, memoryRunEvents_});
      // The watchdog resets the board as a cold reset does.
      if (result.end != BootResult::End::Reset && result.end != BootResult::End::WatchdogExpired) {
        break;
      }
      // A reset loses the original kind: an S3 or fast boot that resets continues as warm or cold.
      // Every reset kind other than Warm counts as cold.
      kind = result.resetKind == BootEnded::ResetKind::Warm ? BootKind::Warm : BootKind::Cold;
      byReset = true;
    }
  }
  return sequence;
}

void Harness::RunStep(PlatformStep step) {
  switch (step) {
    case PlatformStep::SetBootModeAndInstallMasterBootModePpi: InstallMasterBootModePpi(); break;
    case PlatformStep::InstallPolicy: InstallPolicy(); break;
    case PlatformStep::InstallSiliconInitSkipPpi: InstallMarkerPpi(kSiliconInitSkipPpiGuid); break;
    case PlatformStep::InstallSecureLaunchDonePpi: InstallMarkerPpi(kSecureLaunchDonePpiGuid); break;
    case PlatformStep::InstallTpmInitializedPpi: InstallMarkerPpi(kTpmInitializedPpiGuid); break;
    case PlatformStep::InstallTpmInitializationDonePpi:
      InstallMarkerPpi(kTpmInitializationDonePpiGuid);
      break;
    // Boot handles this step itself because it needs the entry point's status.
    case PlatformStep::DispatchModule: break;
  }
}

// The PPI is the address of policyBytes_'s storage, so the bytes may be edited in place after this
// but the vector must not grow.
void Harness::InstallPolicy() {
  auto d = std::make_unique<EFI_PEI_PPI_DESCRIPTOR>(EFI_PEI_PPI_DESCRIPTOR{
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPolicyPpiGuid,
      policyBytes_.data()});
  core_->InstallPpi(d.get());
  // Moving the unique_ptr, or growing the vector, leaves the descriptor at the address the core
  // was given.
  ownDescriptors_.push_back(std::move(d));
}

void Harness::InstallMasterBootModePpi() {
  // The mode is set in both the core and the handoff HOB before the PPI announces it, so code that
  // reacts to the PPI finds the two in agreement.
  core_->bootMode = BootModeOf(options_.kind);
  static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(core_->HobList())->BootMode = core_->bootMode;
  InstallMarkerPpi(kMasterBootModePpiGuid);
}

namespace {
// The harness whose SEC platform-information PPI is called (the PPI gets no context).
Harness* g_secHarness = nullptr;

// As a PI SEC would: a record that does not fit is refused with its size.
EFI_STATUS EFIAPI SecPlatformInformation(const EFI_PEI_SERVICES**, UINT64* size, VOID* record) {
  // Settings are read at call time, so a test can change the board's processor settings after the
  // PPI is installed.
  const ProcessorSettings& p = g_secHarness->board().processor;
  if (size == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  if (p.secPlatformInfoStatus != 0) return p.secPlatformInfoStatus;
  // A caller can pass a size of 0 to learn the size needed and then call again, but record must be
  // non-null even for that first call.
  if (*size < p.secPlatformInfoSize) {
    *size = p.secPlatformInfoSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(record, &p.selfTestResult, sizeof(uint32_t));
  *size = p.secPlatformInfoSize;
  return EFI_SUCCESS;
}
const SecPlatformInformationPpi kSecPlatformInformation = {&SecPlatformInformation};
}  // namespace

void Harness::InstallSecPlatformInformationPpi() {
  // With several harnesses alive, the one that installed this PPI last answers the calls.
  g_secHarness = this;
  auto d = std::make_unique<EFI_PEI_PPI_DESCRIPTOR>(EFI_PEI_PPI_DESCRIPTOR{
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      &kSecPlatformInformationPpiGuid, const_cast<SecPlatformInformationPpi*>(&kSecPlatformInformation)});
  core_->InstallPpi(d.get());
  ownDescriptors_.push_back(std::move(d));
}

// Installs a PPI with no interface: its presence is the whole message. The descriptor keeps the
// address of guid, so the GUID must outlive the boot and not be a temporary.
void Harness::InstallMarkerPpi(const EFI_GUID& guid) {
  auto d = std::make_unique<EFI_PEI_PPI_DESCRIPTOR>(EFI_PEI_PPI_DESCRIPTOR{
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid, nullptr});
  core_->InstallPpi(d.get());
  ownDescriptors_.push_back(std::move(d));
}

// ---- HostBackend: the module's accesses land on this boot's machine ----
uint32_t Harness::IoRead(uint16_t port, unsigned width) {
  return static_cast<uint32_t>(platform_->machine.IoRead(port, width));
}
void Harness::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  platform_->machine.IoWrite(port, width, value);
}
uint64_t Harness::MmioRead(uint32_t address, unsigned width) {
  return platform_->machine.MmioRead(address, width);
}
void Harness::MmioWrite(uint32_t address, unsigned width, uint64_t value) {
  platform_->machine.MmioWrite(address, width, value);
}
uint64_t Harness::ReadMsr(uint32_t index) { return platform_->machine.ReadMsr(index); }
void Harness::WriteMsr(uint32_t index, uint64_t value) { platform_->machine.WriteMsr(index, value); }
void Harness::Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t out[4]) {
  platform_->machine.Cpuid(leaf, subLeaf, out);
}
uint32_t Harness::ReadControlRegister(unsigned n) {
  return platform_->processor->ReadControlRegister(n);
}
void Harness::WriteControlRegister(unsigned n, uint32_t value) {
  platform_->processor->WriteControlRegister(n, value);
}
uint32_t Harness::GetSec(uint32_t leaf, uint32_t ebx, uint32_t ecx, uint32_t esi) {
  // The interrupt flag lives on the machine rather than in the processor model, so it is passed
  // along with the registers.
  return platform_->processor->GetSec(leaf, ebx, ecx, esi, InterruptFlag());
}
void Harness::FlushCaches(bool writeBack) { platform_->processor->FlushCaches(writeBack); }
uint64_t Harness::ReadTimeStamp() { return platform_->machine.ReadTimeStamp(); }
void Harness::Pause() { platform_->machine.Pause(); }
void Harness::SetInterruptFlag(bool enabled) { platform_->machine.interruptsEnabled = enabled; }
bool Harness::InterruptFlag() { return platform_->machine.interruptsEnabled; }
// Boot catches this exception and reports it. When a test calls module code after Prepare alone,
// the exception reaches the test instead.
void Harness::DeadLoop() {
  // A running watchdog ends the wait: the time passes until it runs out.
  if (platform_->acpi->WatchdogCounting()) platform_->acpi->RunWatchdogOut();
  throw BootEnded(BootEnded::Reason::DeadLoop, BootEnded::ResetKind::None,
                  "the module halted in a dead loop");
}
uint32_t Harness::IdtBase() { return core_->IdtBase(); }
uint16_t Harness::IdtLimit() { return core_->IdtLimit(); }
bool Harness::XipStoresDropped() { return platform_->machine.xipStoresDropped; }
void Harness::NoteMemoryRunEvent(uint32_t kind, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  memoryRunEvents_.push_back(
      MemoryRunEvent{kind, a, b, c, d, platform_->machine.Clock().NowPs()});
  // The callback gets a reference into the vector, which the next event may reallocate, so it must
  // copy what it wants to keep.
  if (onMemoryRunEvent) onMemoryRunEvent(memoryRunEvents_.back());
}
void Harness::NoteStageNotBuilt(const char* stageName) {
  // Kept on the machine, so the list starts anew with each prepared platform.
  platform_->machine.stagesNotBuilt.emplace_back(stageName);
  if (onStageNotBuilt) onStageNotBuilt(stageName);
}

// Counts boot-path events of the current boot; the figure stays readable afterwards until the next
// Prepare clears the list.
size_t Harness::MemoryRunsStarted() const {
  size_t runs = 0;
  for (const auto& e : memoryRunEvents_) runs += e.kind == MemoryRunEventBootPath ? 1 : 0;
  return runs;
}

}  // namespace sim
