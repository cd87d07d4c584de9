// Runs boots of the module on a simulated board. The harness plays the platform's
// own modules: it sets the boot mode, installs the master-boot-mode PPI, dispatches
// the module, installs the policy, and drives a dispatch point after each step, in
// an order a test can change. A reset, shutdown or dead loop ends the boot; what
// survives a reset is carried into the next.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pi/pei_services.h"
#include "platform/host/host_backend.h"
#include "sim/board.h"
#include "sim/pei_core.h"
#include "sim/platform.h"

namespace sim {

enum class PlatformStep {
  SetBootModeAndInstallMasterBootModePpi,
  DispatchModule,
  InstallPolicy,
  InstallSiliconInitSkipPpi,
  InstallSecureLaunchDonePpi,
  // What the platform's TPM module installs: the TPM came up initialized, and its
  // initialization is over.
  InstallTpmInitializedPpi,
  InstallTpmInitializationDonePpi,
};
const char* PlatformStepName(PlatformStep step);

enum class BootKind { Cold, Warm, S3, Fast };
const char* BootKindName(BootKind kind);
bool ParseBootKind(const std::string& text, BootKind& out);

struct BootOptions {
  BootKind kind = BootKind::Cold;
  std::vector<PlatformStep> order = {PlatformStep::SetBootModeAndInstallMasterBootModePpi,
                                     PlatformStep::DispatchModule, PlatformStep::InstallPolicy};
  bool xipStoresDropped = false;
};

struct BootResult {
  enum class End { Completed, Reset, DeadLoop, Shutdown, WatchdogExpired, Fault, CodeModule };
  End end = End::Completed;
  BootEnded::ResetKind resetKind = BootEnded::ResetKind::None;
  std::string detail;
  EFI_STATUS entryStatus = EFI_NOT_STARTED;
  uint64_t modelledTimePs = 0;
  // The deepest the boot's stack in temporary RAM went, found by painting.
  size_t peakStackBytes = 0;
};
const char* BootEndName(BootResult::End end);

// One event of the module's memory-initialization development trace
// (include/memory_run_trace.h).
struct MemoryRunEvent {
  uint32_t kind, a, b, c, d;
  // The modelled time at which the module noted the event (a row's event follows its
  // step, so the time since the event before it is the step's share of the boot).
  uint64_t atPs = 0;
};

// A boot of a sequence: what was asked for (or what the previous boot's reset
// started), how it ended, and what memory initialization did.
struct SequenceBoot {
  BootKind kind;
  bool startedByReset;
  BootResult result;
  std::vector<MemoryRunEvent> memoryRun;
};
struct SequenceResult {
  std::vector<SequenceBoot> boots;
  // The resets went on past the bound: a path that keeps resetting.
  bool restartBoundReached = false;
};

class Harness : private platform_host::HostBackend {
 public:
  explicit Harness(Board board);
  ~Harness() override;

  // Builds the platform and PEI core of the next boot without running anything, so
  // a test can call module functions directly against the simulated machine.
  void Prepare(const BootOptions& options = {});
  // Prepare (unless already prepared for this boot), then run the steps.
  BootResult Boot(const BootOptions& options = {});
  // Boots each kind in turn; a boot that ends in a reset is followed by the boot the
  // reset starts (warm or cold) before the next kind. At most maxBoots boots run in
  // all; a sequence that would need more stops with restartBoundReached.
  SequenceResult BootSequence(const std::vector<BootKind>& kinds, unsigned maxBoots);

  Board& board() { return board_; }
  SimPlatform& platform() { return *platform_; }
  Machine& machine() { return platform_->machine; }
  PeiCore& core() { return *core_; }
  SurvivingState& surviving() { return surviving_; }
  // The policy container as installed this boot.
  std::vector<uint8_t>& policyBytes() { return policyBytes_; }

  // Runs after the platform is built and before the first step (adjust hardware).
  std::function<void(Harness&)> beforeBoot;
  // Runs at the end of each boot, after what survives it was kept (a later boot phase
  // acting on the surviving state).
  std::function<void(Harness&)> afterBoot;
  // Every PEI-core event, and every stage noted as not built.
  std::function<void(const PeiCore::Event&)> onCoreEvent;
  std::function<void(const std::string&)> onStageNotBuilt;
  std::function<void(const MemoryRunEvent&)> onMemoryRunEvent;
  // The memory-initialization trace of this boot.
  const std::vector<MemoryRunEvent>& memoryRunEvents() const { return memoryRunEvents_; }
  // How many memory-initialization runs decided a boot path this boot.
  size_t MemoryRunsStarted() const;

  // Installs the PPIs the platform's own modules install; also callable by tests.
  void InstallPolicy();
  void InstallMasterBootModePpi();
  void InstallMarkerPpi(const EFI_GUID& guid);
  // The SEC platform-information PPI as SEC hands it to the PEI core.
  void InstallSecPlatformInformationPpi();

 private:
  void RunStep(PlatformStep step);
  EFI_BOOT_MODE BootModeOf(BootKind kind) const;

  // HostBackend
  uint32_t IoRead(uint16_t port, unsigned width) override;
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override;
  uint64_t MmioRead(uint32_t address, unsigned width) override;
  void MmioWrite(uint32_t address, unsigned width, uint64_t value) override;
  uint64_t ReadMsr(uint32_t index) override;
  void WriteMsr(uint32_t index, uint64_t value) override;
  void Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t out[4]) override;
  uint32_t ReadControlRegister(unsigned n) override;
  void WriteControlRegister(unsigned n, uint32_t value) override;
  uint32_t GetSec(uint32_t leaf, uint32_t ebx, uint32_t ecx, uint32_t esi) override;
  void FlushCaches(bool writeBack) override;
  uint64_t ReadTimeStamp() override;
  void Pause() override;
  void SetInterruptFlag(bool enabled) override;
  bool InterruptFlag() override;
  [[noreturn]] void DeadLoop() override;
  uint32_t IdtBase() override;
  uint16_t IdtLimit() override;
  bool XipStoresDropped() override;
  void NoteStageNotBuilt(const char* stageName) override;
  void NoteMemoryRunEvent(uint32_t kind, uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
  void HandBackSavedData(PolicyBuilder& policy);
  void KeepWhatSurvives(const BootResult& result);

  Board board_;
  SurvivingState surviving_;
  std::unique_ptr<SimPlatform> platform_;
  std::unique_ptr<PeiCore> core_;
  std::vector<uint8_t> policyBytes_;
  BootOptions options_;
  bool prepared_ = false;
  platform_host::HostBackend* previousBackend_ = nullptr;
  // PPIs the harness installs live as long as the boot.
  std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR>> ownDescriptors_;
  std::vector<MemoryRunEvent> memoryRunEvents_;
  // The saved data the platform hands back this boot; the policy points here.
  std::vector<uint8_t> savedDataBuffer_;
};

}  // namespace sim
