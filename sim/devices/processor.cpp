/*
 * Simulates the boot processor for firmware running on the simulated machine. Construction copies
 * the settings, builds three mailbox engines and registers CPUID leaves and MSR handlers with the
 * Machine; firmware accesses then arrive through those handlers. ConnectSecureLaunch adds the
 * APIC, memory-type and cache-mode MSRs, and has to run before GetSec can accept a launch, since
 * it supplies the module data and the space GetSec consults. A mailbox has no timer of its own: it
 * moves from busy to done inside a command read. Processor faults and accepted launches leave by a
 * thrown BootEnded, not by a return value.
 */
#include "sim/devices/processor.h"

#include <cstdio>

namespace sim {

namespace {
constexpr uint32_t kCompletionMask = 0xFF;
constexpr uint32_t kUnstableCommandBit = 1u << 8;  // outside the completion byte
constexpr uint32_t kUnstableDataBit = 1u << 0;
constexpr uint64_t kSingleFormDataMask = 0x7FFFFFFF;  // bit 63 belongs to the engine
constexpr uint64_t kSingleFormBusyBit = 1ull << 63;
constexpr uint32_t kEdxSse = 1u << 26;
constexpr uint32_t kEcxVirtualization = 1u << 5;
constexpr uint32_t kMsrCoreRatio = 0x194;
constexpr uint32_t kMsrFeatureControl = 0x3A;
constexpr uint64_t kMtrrCapReservedRange = 1ull << 12;
constexpr uint64_t kPlatformInfoSecondaryWindow = 1ull << 57;

std::string Hex(uint64_t v) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(v));
  return buffer;
}
}  // namespace

// ---- mailbox engine ----
ProcessorMailbox::ProcessorMailbox(Machine& machine, unsigned form,
                                   const MailboxSettings& mailboxSettings)
    : settings(mailboxSettings), machine_(machine), form_(form) {
  // Only the run bit is set, so the command number is 0 and a reply is looked up under 0 when this
  // run completes. Start is called directly, so no entry appears in requests.
  if (settings.busyAtPowerOn) {
    command_ = kRunBit;
    Start();
  }
}

void ProcessorMailbox::Start() {
  busy_ = true;
  readsWhileBusy_ = 0;
  doneAtPs_ = machine_.Clock().NowPs() + settings.busyNs * 1000;
}

void ProcessorMailbox::Complete() {
  busy_ = false;
  // The number has to be taken before the next statement overwrites the low byte. With completion
  // code 0, command 0x80000105 becomes 0x00000100 and the reply is looked up under 5; bits 8 to 30
  // survive.
  const uint8_t number = static_cast<uint8_t>(command_ & kCompletionMask);
  command_ = (command_ & ~(kRunBit | kCompletionMask)) | settings.completionCode;
  auto reply = settings.replies.find(number);
  if (reply != settings.replies.end()) data_ = reply->second;
}

// Both the read count and the virtual time must be satisfied. With busyReads 2 and busyNs 0, two
// reads return the run bit and the third completes the command and returns its result. Nothing
// else calls Complete, so the passing of time alone does not free the engine: writes stay ignored
// until a command read has found it due.
uint32_t ProcessorMailbox::ReadCommand() {
  if (busy_) {
    const bool due = settings.busyReads != MailboxSettings::kNeverReady &&
                     readsWhileBusy_ >= settings.busyReads && machine_.Clock().NowPs() >= doneAtPs_;
    if (!due) {
      ++readsWhileBusy_;
      ++busyReadsSeen;
      return command_ | kRunBit;
    }
    Complete();
  }
  if (!settings.commandUnstable) return command_;
  commandToggle_ = !commandToggle_;
  return command_ ^ (commandToggle_ ? kUnstableCommandBit : 0);
}

uint32_t ProcessorMailbox::ReadData() {
  if (busy_ || !settings.dataUnstable) return data_;
  dataToggle_ = !dataToggle_;
  return data_ ^ (dataToggle_ ? kUnstableDataBit : 0);
}

void ProcessorMailbox::WriteCommand(uint32_t value) {
  if (busy_) {
    ++ignoredWrites;
    return;
  }
  command_ = value;
  // A value without the run bit is just stored. With it, the request records the data register as
  // it stands, so data must be written before the command.
  if (value & kRunBit) {
    requests.push_back({form_, value, data_, machine_.Clock().NowPs()});
    Start();
  }
}

void ProcessorMailbox::WriteData(uint32_t value) {
  if (busy_) {
    ++ignoredWrites;
    return;
  }
  data_ = value;
}

// ---- processor ----
ProcessorModel::ProcessorModel(Machine& machine, const ProcessorSettings& settings)
    : machine_(machine),
      settings_(settings),
      reservedRangeBase_(settings.reservedRangeBasePreset),
      reservedRangeMask_(settings.reservedRangeMaskPreset),
      cr0_(settings.cr0AtPowerOn),
      cr4_(settings.cr4AtPowerOn),
      coreRatio_(settings.coreRatioMsrPreset),
      featureControl_(settings.featureControlPreset) {
  // Forms count from 1 and settings.mailbox from 0. The engines must exist before InstallMsrs,
  // which takes references to forms 2 and 3; unique_ptr keeps their addresses fixed.
  for (unsigned form = 1; form <= 3; ++form) {
    mailboxes_.push_back(
        std::make_unique<ProcessorMailbox>(machine, form, settings.mailbox[form - 1]));
  }
  InstallCpuid();
  InstallMsrs();
}

void ProcessorModel::InstallCpuid() {
  auto& leaves = machine_.cpuidLeaves;
  const uint32_t any = 0xFFFFFFFFu;
  leaves[{0, any}] = {settings_.maxBasicLeaf, 0, 0, 0};
  leaves[{1, any}] = {settings_.signature | settings_.stepping,
                      (uint32_t{settings_.initialApicId} << 24) |
                          (uint32_t{settings_.addressableIds} << 16),
                      settings_.virtualization ? kEcxVirtualization : 0u,
                      settings_.sse ? kEdxSse : 0};
  // Threads per core, as leaf 0xB sub-leaf 0 reports it.
  leaves[{0x0B, any}] = {1, settings_.threadsPerCore, 0x100, 0};
  leaves[{0x80000000, any}] = {settings_.maxExtendedLeaf, 0, 0, 0};
  // A leaf beyond the maximum answers with the highest basic leaf, as processors do.
  if (settings_.maxExtendedLeaf >= 0x80000008) {
    // The low byte is the physical width and the next one the linear width: 39 and 48 give 0x3027.
    leaves[{0x80000008, any}] = {settings_.physicalAddressBits | (48u << 8), 0, 0, 0};
  } else {
    leaves[{0x80000008, any}] = leaves[{settings_.maxBasicLeaf, any}];
  }
}

void ProcessorModel::GeneralProtection(const std::string& what) const {
  throw BootEnded(BootEnded::Reason::Fault, BootEnded::ResetKind::None, "#GP: " + what);
}

void ProcessorModel::WriteControlRegister(unsigned n, uint32_t value) {
  if (n != 0 && n != 4) GeneralProtection("write to CR" + std::to_string(n));
  controlWrites.push_back({n, value});
  (n == 0 ? cr0_ : cr4_) = value;
}

void ProcessorModel::InstallMsrs() {
  machine_.ClaimMsr(
      kMsrMtrrCap,
      [this](uint32_t) {
        return uint64_t{settings_.variableMtrrCount} |
               (settings_.reservedRangeSupported ? kMtrrCapReservedRange : 0);
      },
      [this](uint32_t, uint64_t) { GeneralProtection("write to read-only MSR 0xFE"); });
  machine_.ClaimMsr(
      kMsrPlatformInfo,
      [this](uint32_t) {
        return settings_.secondaryWindowSupported ? kPlatformInfoSecondaryWindow : 0;
      },
      [this](uint32_t, uint64_t) { GeneralProtection("write to read-only MSR 0xCE"); });

  auto reservedRead = [this](uint32_t index) {
    if (!settings_.reservedRangeSupported) GeneralProtection("read of absent MSR " + Hex(index));
    return index == kMsrReservedRangeBase ? reservedRangeBase_ : reservedRangeMask_;
  };
  auto reservedWrite = [this](uint32_t index, uint64_t value) {
    if (!settings_.reservedRangeSupported) GeneralProtection("write to absent MSR " + Hex(index));
    // The lock is bit 10 of the mask register but guards both registers. The test looks at the
    // stored mask, so the write that sets the lock still goes through; the base therefore has to
    // be written first.
    if (ReservedRangeLocked()) {
      if (settings_.faultOnLockedReservedRangeWrite) {
        GeneralProtection("write to locked MSR " + Hex(index));
      }
      ++ignoredReservedRangeWrites;
      return;
    }
    (index == kMsrReservedRangeBase ? reservedRangeBase_ : reservedRangeMask_) = value;
  };
  machine_.ClaimMsr(kMsrReservedRangeBase, reservedRead, reservedWrite);
  machine_.ClaimMsr(kMsrReservedRangeMask, reservedRead, reservedWrite);

  machine_.ClaimMsr(
      kMsrCoreRatio, [this](uint32_t) { return coreRatio_; },
      [this](uint32_t, uint64_t value) { coreRatio_ = value; });
  machine_.ClaimMsr(
      kMsrFeatureControl, [this](uint32_t) { return featureControl_; },
      [this](uint32_t, uint64_t value) {
        // The test uses the old value, so the write that sets bit 0 succeeds and a later one
        // faults.
        if ((featureControl_ & 1) != 0) GeneralProtection("write to locked MSR 0x3A");
        featureControl_ = value;
      });

  ProcessorMailbox& single = Mailbox(2);
  machine_.ClaimMsr(
      kMsrMailboxSingle,
      [&single](uint32_t) {
        // The command is read first because that read may complete the engine and load the reply.
        // In the other order the result could show a clear busy bit beside the old data.
        const uint32_t command = single.ReadCommand();
        const uint64_t busy = (command & ProcessorMailbox::kRunBit) ? kSingleFormBusyBit : 0;
        // The run bit is repeated at bit 63, which is why only 31 data bits fit in the upper half.
        return busy | ((single.ReadData() & kSingleFormDataMask) << 32) | command;
      },
      [&single](uint32_t, uint64_t value) {
        // Data goes in before the command, since a command with the run bit starts the engine,
        // which then ignores data writes. While busy, one 64-bit write adds two to ignoredWrites.
        single.WriteData(static_cast<uint32_t>((value >> 32) & kSingleFormDataMask));
        single.WriteCommand(static_cast<uint32_t>(value));
      });
  ProcessorMailbox& pair = Mailbox(3);
  machine_.ClaimMsr(
      kMsrMailboxCommand, [&pair](uint32_t) { return uint64_t{pair.ReadCommand()}; },
      [&pair](uint32_t, uint64_t value) { pair.WriteCommand(static_cast<uint32_t>(value)); });
  machine_.ClaimMsr(
      kMsrMailboxData, [&pair](uint32_t) { return uint64_t{pair.ReadData()}; },
      [&pair](uint32_t, uint64_t value) { pair.WriteData(static_cast<uint32_t>(value)); });
}

void ProcessorModel::ConnectSecureLaunch(SecureLaunchSpace& space, const SecureLaunchSettings& s) {
  space_ = &space;
  launch_ = s;
  // Bits 10 and 11 together mean x2APIC mode: 0xFEE00900 becomes 0xFEE00D00. The handlers below
  // test the current value, so a write to MSR 0x1B opens or closes them.
  apicBase_ = 0xFEE00900 | (s.x2Apic ? 0xC00 : 0);
  if (s.processorCapable) machine_.cpuidLeaves[{1, 0xFFFFFFFFu}][2] |= 1u << 6;
  machine_.ClaimMsr(
      0x1B, [this](uint32_t) { return apicBase_; },
      [this](uint32_t, uint64_t value) { apicBase_ = value; });
  machine_.ClaimMsr(
      0x80F,
      [this](uint32_t) -> uint64_t {
        if ((apicBase_ & 0xC00) != 0xC00) GeneralProtection("read of MSR 0x80F outside x2APIC mode");
        return 0;
      },
      [this](uint32_t, uint64_t) {
        if ((apicBase_ & 0xC00) != 0xC00) GeneralProtection("write to MSR 0x80F outside x2APIC mode");
      });
  machine_.ClaimMsr(
      0x830,
      [this](uint32_t) -> uint64_t {
        if ((apicBase_ & 0xC00) != 0xC00) GeneralProtection("read of MSR 0x830 outside x2APIC mode");
        return 0;
      },
      [this](uint32_t, uint64_t value) {
        if ((apicBase_ & 0xC00) != 0xC00) GeneralProtection("write to MSR 0x830 outside x2APIC mode");
        // With no receiver attached the command is dropped. Only the low 32 bits are passed on.
        if (x2ApicCommand) x2ApicCommand(static_cast<uint32_t>(value));
      });
  machine_.ClaimMsr(
      0x2E6, [](uint32_t) { return uint64_t{0}; },
      [this](uint32_t, uint64_t value) { memoryLockWrites.push_back(value); });
  machine_.ClaimMsr(
      0x1F5, [this](uint32_t) { return uint64_t{launch_.cacheModeStatus}; },
      [this](uint32_t, uint64_t) { GeneralProtection("write to read-only MSR 0x1F5"); });
  machine_.ClaimMsr(
      0x2E0, [this](uint32_t) { return cacheMode_; },
      [this](uint32_t index, uint64_t value) {
        cacheMode_ = value;
        cacheModeWrites.push_back({index, value});
      });
  machine_.ClaimMsr(
      0x2FF, [this](uint32_t) { return mtrrDefault_; },
      [this](uint32_t, uint64_t value) { mtrrDefault_ = value; });
  const uint64_t addressMask = (uint64_t{1} << settings_.physicalAddressBits) - 1;
  // The 64 indexes are claimed up front and the count is tested on access: with 10 ranges 0x213 is
  // the last usable index, while 0x214 gives 0x14 / 2 = 10 and faults.
  for (uint32_t index = 0x200; index < 0x200 + 2 * 32; ++index) {
    machine_.ClaimMsr(
        index,
        [this](uint32_t i) {
          if ((i - 0x200) / 2 >= settings_.variableMtrrCount) GeneralProtection("read of MSR " + Hex(i));
          auto it = mtrrs_.find(i);
          return it == mtrrs_.end() ? uint64_t{0} : it->second;
        },
        [this, addressMask](uint32_t i, uint64_t value) {
          if ((i - 0x200) / 2 >= settings_.variableMtrrCount) GeneralProtection("write to MSR " + Hex(i));
          // Bits 12 and up name address bits; those beyond the width are reserved.
          if ((value & ~addressMask & ~uint64_t{0xFFF}) != 0) {
            GeneralProtection("reserved address bits in MSR " + Hex(i) + " = " + Hex(value));
          }
          mtrrs_[i] = value;
        });
  }
}

// Works page by page, as different ranges may cover different pages. The base is rounded down to
// its page, and the first uncovered page settles the answer.
bool ProcessorModel::CoversWriteBack(uint64_t base, uint64_t size) const {
  if ((mtrrDefault_ & 0xCFF) != 0x800) return false;  // ranges on, default uncached
  const uint64_t addressMask = (uint64_t{1} << settings_.physicalAddressBits) - 1;
  for (uint64_t page = base & ~uint64_t{0xFFF}; page < base + size; page += 0x1000) {
    bool covered = false;
    for (unsigned i = 0; i < settings_.variableMtrrCount && !covered; ++i) {
      auto b = mtrrs_.find(0x200 + 2 * i);
      auto m = mtrrs_.find(0x201 + 2 * i);
      if (b == mtrrs_.end() || m == mtrrs_.end() || (m->second & 0x800) == 0) continue;
      const uint64_t mask = m->second & addressMask & ~uint64_t{0xFFF};
      // Type 6 is write-back. A page matches when it agrees with the base in the bits the mask
      // selects: with base 0xC0000006 and mask 0x7FFFFC0800, page 0xC003F000 matches and
      // 0xC0040000 does not.
      if ((b->second & 0xFF) == 6 && (page & mask) == (b->second & mask & ~uint64_t{0xFFF})) {
        covered = true;
      }
    }
    if (!covered) return false;
  }
  return true;
}

uint32_t ProcessorModel::GetSec(uint32_t leaf, uint32_t ebx, uint32_t ecx, uint32_t esi,
                                bool interruptsOn) {
  // The order of the tests decides which fault the firmware sees. Faults up to the creation of the
  // launch record throw without adding to launches; later refusals are recorded and return 0.
  if ((cr4_ & (1u << 14)) == 0) {
    throw BootEnded(BootEnded::Reason::Fault, BootEnded::ResetKind::None,
                    "#UD: GETSEC with CR4 bit 14 clear");
  }
  if (!launch_.processorCapable) {
    throw BootEnded(BootEnded::Reason::Fault, BootEnded::ResetKind::None,
                    "#UD: GETSEC on a processor without it");
  }
  if (leaf == 0) return ebx == 0 ? launch_.capabilities : 0;
  if (leaf != 2) GeneralProtection("GETSEC leaf " + Hex(leaf));
  if (interruptsOn) GeneralProtection("ENTERACCS with interrupts enabled");
  if ((cr0_ & (1u << 30)) != 0) GeneralProtection("ENTERACCS with the caches disabled");
  if (space_ != nullptr && space_->Aps() == SecureLaunchSpace::ApState::Running) {
    GeneralProtection("ENTERACCS while other processors run");
  }
  // From here on the first failing test gives the refusal, in the order of the chain. The size
  // arrives in bytes but is configured in dwords, so 0x8000 dwords match only an ecx of 0x20000.
  Launch l{ebx, ecx, esi, false, ""};
  // What the module itself checks before it does anything.
  if (launch_.moduleReturns) {
    l.refusal = "the module rejects the launch";
  } else if (launch_.moduleAddress == 0 || ebx != launch_.moduleAddress ||
             ecx != launch_.moduleSizeDwords * 4) {
    l.refusal = "no module of that size at that address";
  } else if (!CoversWriteBack(ebx, ecx)) {
    l.refusal = "the module is not covered by write-back ranges";
  } else if (space_ != nullptr && launch_.apCount > 0 && space_->CheckIns() != launch_.apCount) {
    l.refusal = "not every processor checked in";
  } else if (esi != 0 && esi != 7) {
    l.refusal = "unknown function " + Hex(esi);
  }
  if (!l.refusal.empty()) {
    launches.push_back(l);
    return 0;
  }
  l.accepted = true;
  // Recorded before either throw, since nothing after a throw runs.
  launches.push_back(l);
  if (esi == 0) {
    // Memory is cleared: no secrets left, and no global reset owed any more.
    space_->SetStatus(space_->Status() & ~(SecureLaunchSpace::kSecrets | SecureLaunchSpace::kResetNeeded));
    throw BootEnded(BootEnded::Reason::Reset, BootEnded::ResetKind::Cold,
                    "the code module cleared memory and reset the platform");
  }
  throw BootEnded(BootEnded::Reason::CodeModule, BootEnded::ResetKind::None,
                  "the code module took the boot over (function 7)");
}

}  // namespace sim
