// The boot processor as the module sees it: CPUID leaves, the MSRs with behaviour
// (capabilities, platform information, the reserved-range pair with its lock) and
// the processor mailbox, whose three access forms reach three mailbox engines.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "sim/devices/secure_launch.h"
#include "sim/machine.h"

namespace sim {

// One mailbox engine. A command written with bit 31 set starts it; the busy bit then
// reads set for `busyReads` further reads of the command register and at least
// `busyNs` of virtual time, after which the command's low byte holds the completion
// code and the data register the reply for that command (the written data when the
// command has no reply). A write while busy is ignored, as the hardware does.
struct MailboxSettings {
  static constexpr uint32_t kNeverReady = std::numeric_limits<uint32_t>::max();
  uint32_t busyReads = 0;
  uint64_t busyNs = 0;
  uint8_t completionCode = 0;
  std::map<uint8_t, uint32_t> replies = {};  // by command number (low byte)
  // A mailbox that never settles: after completion each read of the register
  // returns a different value than the previous read.
  bool commandUnstable = false;
  bool dataUnstable = false;
  // Earlier code left a command running (finishing by the rules above).
  bool busyAtPowerOn = false;
};

class ProcessorMailbox {
 public:
  static constexpr uint32_t kRunBit = 1u << 31;
  ProcessorMailbox(Machine& machine, unsigned form, const MailboxSettings& settings);

  uint32_t ReadCommand();
  uint32_t ReadData();
  void WriteCommand(uint32_t value);
  void WriteData(uint32_t value);
  bool Busy() const { return busy_; }

  struct Request {
    unsigned form;
    uint32_t command;  // as written, run bit included
    uint32_t data;
    uint64_t timePs;
  };
  std::vector<Request> requests;  // every command started
  uint32_t busyReadsSeen = 0;     // reads that found the engine busy
  uint32_t ignoredWrites = 0;     // writes that came while busy
  MailboxSettings settings;

 private:
  void Start();
  void Complete();

  Machine& machine_;
  unsigned form_;
  uint32_t command_ = 0;
  uint32_t data_ = 0;
  bool busy_ = false;
  uint32_t readsWhileBusy_ = 0;
  uint64_t doneAtPs_ = 0;
  bool commandToggle_ = false;
  bool dataToggle_ = false;
};

struct ProcessorSettings {
  uint32_t signature = 0x0C0D0E20;  // family and model (second listed part)
  uint8_t stepping = 3;
  uint32_t maxBasicLeaf = 0x0B;
  uint32_t maxExtendedLeaf = 0x80000008;
  uint8_t physicalAddressBits = 39;
  bool sse = true;
  // CPUID(1).EBX: bits 24-31 the boot processor's initial APIC id, bits 16-23 the
  // addressable logical processor ids of the package.
  uint8_t initialApicId = 0;
  uint8_t addressableIds = 1;
  // CPUID(1).ECX bit 5; CPUID 0xB sub-leaf 0 EBX: logical processors per core (one
  // when the strap turns threading off).
  bool virtualization = false;
  uint16_t threadsPerCore = 2;
  // MSR 0x194 (core-ratio override, kept through a warm reset) and MSR 0x3A (feature
  // control) as earlier code left them; a set lock (bit 0) makes 0x3A read-only.
  uint64_t coreRatioMsrPreset = 0;
  uint64_t featureControlPreset = 0;
  // Control registers as the earlier boot phase leaves them (protected mode, no SSE).
  uint32_t cr0AtPowerOn = 0x00000033;
  uint32_t cr4AtPowerOn = 0;
  // The SEC platform-information PPI: whether SEC handed it over, the status its
  // call returns, the self-test result it reports (0: passed) and the record size it
  // claims to have written (in bytes).
  bool secPlatformInfoPresent = true;
  uint32_t secPlatformInfoStatus = 0;
  uint32_t selfTestResult = 0;
  uint32_t secPlatformInfoSize = 4;
  uint8_t variableMtrrCount = 10;
  bool reservedRangeSupported = true;
  // The reserved-range pair as earlier code left it (a set lock bit 10 holds it).
  uint64_t reservedRangeBasePreset = 0;
  uint64_t reservedRangeMaskPreset = 0;
  // A write to the locked pair raises #GP instead of being ignored.
  bool faultOnLockedReservedRangeWrite = false;
  // MSR 0xCE bit 57: the processor has the secondary MC window.
  bool secondaryWindowSupported = false;
  MailboxSettings mailbox[3];  // forms 1 (MC window), 2 (MSR 0x150), 3 (MSRs 0x607/0x608)
};

class ProcessorModel {
 public:
  static constexpr uint32_t kMsrMtrrCap = 0xFE;
  static constexpr uint32_t kMsrPlatformInfo = 0xCE;
  static constexpr uint32_t kMsrReservedRangeBase = 0x2F4;
  static constexpr uint32_t kMsrReservedRangeMask = 0x2F5;
  static constexpr uint64_t kReservedRangeLock = 1ull << 10;
  static constexpr uint32_t kMsrMailboxSingle = 0x150;
  static constexpr uint32_t kMsrMailboxCommand = 0x607;
  static constexpr uint32_t kMsrMailboxData = 0x608;

  ProcessorModel(Machine& machine, const ProcessorSettings& settings);
  ProcessorMailbox& Mailbox(unsigned form) { return *mailboxes_.at(form - 1); }
  uint64_t ReservedRangeBase() const { return reservedRangeBase_; }
  uint64_t ReservedRangeMask() const { return reservedRangeMask_; }
  bool ReservedRangeLocked() const { return (reservedRangeMask_ & kReservedRangeLock) != 0; }
  uint32_t ignoredReservedRangeWrites = 0;
  // CR0 and CR4: the values now and every write in order (register number, value).
  uint32_t ReadControlRegister(unsigned n) const { return n == 0 ? cr0_ : cr4_; }
  void WriteControlRegister(unsigned n, uint32_t value);
  struct ControlWrite {
    unsigned reg;
    uint32_t value;
  };
  std::vector<ControlWrite> controlWrites;
  const ProcessorSettings& Settings() const { return settings_; }
  uint64_t CoreRatioMsr() const { return coreRatio_; }

  // The secure launch: CPUID(1).ECX bit 6, GETSEC, the local-APIC base and x2APIC
  // SVR, the memory-type ranges (a pair beyond the count in MSR 0xFE, or an address bit
  // beyond the part's width, raises #GP), the cache-as-RAM control and the memory lock.
  void ConnectSecureLaunch(SecureLaunchSpace& space, const SecureLaunchSettings& settings);
  // GETSEC with CR4 bit 14 set (else #UD); `interruptsOn` as the processor has them.
  uint32_t GetSec(uint32_t leaf, uint32_t ebx, uint32_t ecx, uint32_t esi, bool interruptsOn);
  void FlushCaches(bool writeBack) { cacheFlushes.push_back(writeBack); }
  uint64_t ApicBaseMsr() const { return apicBase_; }
  // Where an interrupt command written to the x2APIC MSR 0x830 goes.
  std::function<void(uint32_t)> x2ApicCommand;
  std::vector<bool> cacheFlushes;  // true: write back and invalidate; false: invalidate only
  struct Launch {
    uint32_t base, sizeBytes, function;
    bool accepted;
    std::string refusal;  // why the module returned
  };
  std::vector<Launch> launches;
  std::vector<uint64_t> memoryLockWrites;  // MSR 0x2E6
  std::vector<std::pair<uint32_t, uint64_t>> cacheModeWrites;  // MSR 0x2E0
  // Whether the variable ranges and the default type make [base, base + size) write-back.
  bool CoversWriteBack(uint64_t base, uint64_t size) const;
  uint64_t FeatureControl() const { return featureControl_; }

 private:
  void InstallCpuid();
  void InstallMsrs();
  [[noreturn]] void GeneralProtection(const std::string& what) const;

  Machine& machine_;
  ProcessorSettings settings_;
  std::vector<std::unique_ptr<ProcessorMailbox>> mailboxes_;
  uint64_t reservedRangeBase_;
  uint64_t reservedRangeMask_;
  uint32_t cr0_;
  uint32_t cr4_;
  uint64_t coreRatio_;
  uint64_t featureControl_;
  SecureLaunchSpace* space_ = nullptr;
  SecureLaunchSettings launch_;
  uint64_t apicBase_ = 0xFEE00900;
  std::map<uint32_t, uint64_t> mtrrs_;
  uint64_t mtrrDefault_ = 0;
  uint64_t cacheMode_ = 0x3;
};

}  // namespace sim
