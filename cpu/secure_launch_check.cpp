/*
 * Decides early in boot whether the authenticated code module has to run. Both launch paths start
 * with SecureLaunchPrepare, which finds or builds one HOB, validates the module and fills the
 * record that SecureLaunchEnterModule uses. The pre-memory path enters the module only when the
 * TPM reports establishment and the chipset reports secrets; otherwise it unlocks memory if no
 * secrets are reported and registers the end-of-PEI update. The memory-hook path goes by the
 * enable bit in the HOB instead. Because the HOB is shared, an enable bit cleared by the first
 * path is still clear for the second.
 */
#include "cpu/secure_launch_check.h"

#include "chipset/pm_bases.h"
#include "chipset/pm_regs.h"
#include "chipset/reset.h"
#include "chipset/time_base.h"
#include "chipset/tpm_crb_regs.h"
#include "config_block_guids.h"
#include "cpu/processor_regs.h"
#include "cpu/secure_launch_module.h"
#include "cpu/secure_launch_regs.h"
#include "host_bridge_hobs.h"
#include "host_bridge_policy.h"
#include "pi/ppi_guids.h"
#include "platform/common/policy_lookup.h"
#include "platform/platform.h"
#include "reset_ppis.h"

namespace {

constexpr UINT64 k4Gb = 0x100000000ull;

// The PEI core keeps pointers to installed descriptors, so these are file-level constants and not
// locals. Each is a list of one entry, closed by its terminate flag.
const EFI_PEI_PPI_DESCRIPTOR kBeginPpi = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kSecureLaunchBeginPpiGuid,
    nullptr};
const EFI_PEI_PPI_DESCRIPTOR kDonePpi = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kSecureLaunchDonePpiGuid,
    nullptr};
const EFI_PEI_NOTIFY_DESCRIPTOR kEndOfPeiNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &kEndOfPeiPhasePpiGuid, &SecureLaunchUpdateHobAtEndOfPei};

SecureLaunchHob* FindHob() {
  return static_cast<SecureLaunchHob*>(
      GetFirstGuidHobOfSize(&kSecureLaunchHobGuid, kSecureLaunchHobDataBytes));
}

UINT64 Read64(const ConfigBlockHeader* block, UINT32 low, UINT32 high) {
  return ConfigBlockRead32(block, low) | (static_cast<UINT64>(ConfigBlockRead32(block, high)) << 32);
}

bool ChipsetCapable() { return (SecureLaunchGetCapabilities() & kGetSecChipsetPresent) != 0; }

UINT32 Status() { return MmioRead32(kSecureLaunchStatus); }
bool SecretsMayBeInMemory() { return (Status() & kSecureLaunchStatusSecrets) != 0; }

// Memory is opened only while the chipset does not report secrets in it: with the
// flag set, only the code module may clear memory and the flag.
void UnlockMemoryUnlessSecrets() {
  if (!SecretsMayBeInMemory()) WriteMsr(kMsrSecureLaunchMemoryLock, 0);
}

// Needs no HOB: when building it failed, the pointer is null and there is no enable bit to clear.
void ClearLaunchEnabled(SecureLaunchRecord* record) {
  if (record->Hob != nullptr) record->Hob->AcpiBaseAndCapabilities &= ~kSecureLaunchEnabled;
}

// The result is true when bit 31 of the header word and bit 31 of the chipset register are
// opposite: 0 against 1 passes, 1 against 1 does not.
bool ModuleHeaderMatches(UINT32 module) {
  const UINT32 header = MmioRead32(module + kModuleHeaderMatch) & kSecureLaunchModuleMatchBit31;
  const UINT32 chipset = MmioRead32(kSecureLaunchModuleMatch) & kSecureLaunchModuleMatchBit31;
  return header != chipset;
}

// The module's size comes from flash: it must be non-zero, end below 4 GB, and fit the
// variable ranges the processor has, or the cache set-up could not cover it.
bool ModuleSizeUsable(UINT32 module, UINT32 sizeDwords) {
  // Compared in dwords so that the later multiplication by 4 cannot wrap. For a module at
  // 0xFFFE0000 the limit is 0x20000 / 4 = 0x8000 dwords. The caller has already checked that the
  // module lies below 4 GB.
  if (sizeDwords == 0 || sizeDwords > (k4Gb - module) / 4) return false;
  const UINT32 pairs = kMtrrCapVariableCount.Get(static_cast<UINT32>(ReadMsr(kMsrMtrrCap)));
  // Uses the same chunking as the cache set-up, so the count is the number of range pairs that
  // set-up will need.
  return SecureLaunchCountCoverPairs(module, sizeDwords * 4) <= pairs;
}

// Software-enables the local APIC by writing its spurious-interrupt vector register, which is an
// MSR in x2APIC mode and memory-mapped otherwise. The base MSR is recorded as it was found.
void EnableLocalApic(SecureLaunchRecord* record) {
  const UINT32 apicBase = static_cast<UINT32>(ReadMsr(kMsrApicBase));
  record->ApicBase = apicBase;
  if ((apicBase & kApicBaseX2ApicMode) == kApicBaseX2ApicMode) {
    WriteMsr(kMsrX2ApicSpuriousVector, kApicSpuriousEnabledVectorFF);
  } else {
    MmioWrite32((apicBase & kApicBaseMask) + kApicSpuriousVector, kApicSpuriousEnabledVectorFF);
  }
}

[[noreturn]] void Halt() {
  DisableInterrupts();
  CpuDeadLoop();
}

}  // namespace

BOOLEAN SecureLaunchIsProcessorCapable() {
  return (Cpuid(kCpuidFeatureLeaf).Ecx & kCpuidEcxSecureLaunch) != 0 ? kTrue : kFalse;
}

EFI_STATUS SecureLaunchBuildHob(SecureLaunchRecord* record) {
  record->Hob = FindHob();
  // An existing HOB is used as it is and not refreshed from the policy, so changes made by an
  // earlier run survive.
  if (record->Hob != nullptr) return EFI_SUCCESS;
  const ConfigBlockContainerHeader* policy = LocatePolicy();
  ConfigBlockHeader* security = nullptr;
  ConfigBlockHeader* launch = nullptr;
  // Both blocks are located before the HOB is created, because a HOB cannot be taken back and a
  // failure must not leave an empty one for later modules to find.
  if (policy == nullptr ||
      EFI_ERROR(GetConfigBlockCovering(policy, &kProcessorSecurityConfigBlockGuid,
                                       kProcessorSecurityMinLength, &security)) ||
      EFI_ERROR(GetConfigBlockCovering(policy, &kSecureLaunchConfigBlockGuid,
                                       kSecureLaunchRecordMinLength, &launch))) {
    return EFI_NOT_FOUND;
  }
  VOID* data = BuildGuidHob(&kSecureLaunchHobGuid, kSecureLaunchHobDataBytes);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  ZeroMem(data, kSecureLaunchHobDataBytes);
  // BuildGuidHob returns the data behind the GUID header, while SecureLaunchHob includes that
  // header, so the pointer is moved back by its size.
  auto* hob = reinterpret_cast<SecureLaunchHob*>(static_cast<UINT8*>(data) - sizeof(EFI_HOB_GUID_TYPE));
  hob->Setting1C = ConfigBlockRead32(launch, kSecureLaunchSetting1C);
  hob->Setting20 = ConfigBlockRead32(launch, kSecureLaunchSetting20);
  hob->RegionBase = Read64(launch, kSecureLaunchRegionBaseLow, kSecureLaunchRegionBaseHigh);
  hob->Setting24 = ConfigBlockRead32(launch, kSecureLaunchSetting24);
  hob->ModuleAddress = Read64(launch, kSecureLaunchModuleAddressLow, kSecureLaunchModuleAddressHigh);
  // A provisional value from the policy; SecureLaunchPrepare replaces it with the byte size from
  // the module's header.
  hob->ModuleSize = ConfigBlockRead32(launch, kSecureLaunchSetting50);
  hob->Setting54 = ConfigBlockRead32(launch, kSecureLaunchSetting54);
  hob->Setting38 = ConfigBlockRead32(launch, kSecureLaunchSetting38);
  hob->Setting3C = ConfigBlockRead32(launch, kSecureLaunchSetting3C);
  hob->Setting30 = ConfigBlockRead32(launch, kSecureLaunchSetting30);
  hob->Setting34 = ConfigBlockRead32(launch, kSecureLaunchSetting34);
  hob->SecondAddress = Read64(launch, kSecureLaunchSecondAddressLow, kSecureLaunchSecondAddressHigh);
  UINT16 acpiBase = 0;
  GetAcpiIoBase(&acpiBase);
  const UINT32 flags = ConfigBlockRead32(security, kProcessorSecurityFlags);
  // One word holds both parts: the masked ACPI base, and the capability and policy flags ORed in
  // around it.
  UINT32 word = acpiBase & kSecureLaunchAcpiBaseMask;
  if (ChipsetCapable()) word |= kSecureLaunchChipsetCapable;
  if (flags & kProcessorSecurityFlagSecureLaunch) word |= kSecureLaunchEnabled;
  if (flags & kProcessorSecurityFlagBit7) word |= kSecureLaunchSecurityBit7;
  if (flags & kProcessorSecurityFlagBit8) word |= kSecureLaunchSecurityBit8;
  if (SecureLaunchIsProcessorCapable()) word |= kSecureLaunchProcessorCapable;
  hob->AcpiBaseAndCapabilities = word;
  record->Hob = hob;
  return EFI_SUCCESS;
}

EFI_STATUS SecureLaunchPrepare(SecureLaunchRecord* record) {
  // Without a HOB there is nothing to clear or fill in, so this returns before record->Hob is
  // used.
  if (EFI_ERROR(SecureLaunchBuildHob(record))) return EFI_UNSUPPORTED;
  SecureLaunchHob* hob = record->Hob;
  const UINT64 module = hob->ModuleAddress;
  const UINT64 second = hob->SecondAddress;
  // Both addresses go into 32-bit registers of the chipset.
  bool usable = module != 0 && module < k4Gb && (module & (kModuleAlignment - 1)) == 0 &&
                second != 0 && second < k4Gb;
  UINT32 sizeDwords = 0;
  // The module's memory is read only after its address passed the range and alignment tests, and
  // the size only after the header test.
  if (usable) usable = ModuleHeaderMatches(static_cast<UINT32>(module));
  if (usable) {
    sizeDwords = MmioRead32(static_cast<UINT32>(module) + kModuleHeaderSizeDwords);
    usable = ModuleSizeUsable(static_cast<UINT32>(module), sizeDwords);
  }
  if (!usable) {
    // Clearing the enable bit in the shared HOB also makes SecureLaunchRunMemoryHook refuse the
    // launch.
    ClearLaunchEnabled(record);
    return EFI_UNSUPPORTED;
  }
  EnableLocalApic(record);
  record->ModuleAddress = static_cast<UINT32>(module);
  // The header counts dwords, the record bytes. ModuleSizeUsable has already bounded the value, so
  // the product fits 32 bits.
  record->ModuleSize = sizeDwords * 4;
  record->SecondAddress = static_cast<UINT32>(second);
  hob->ModuleAddress = record->ModuleAddress;
  hob->ModuleSize = record->ModuleSize;
  return EFI_SUCCESS;
}

// Reports whether the TPM says a measured launch was established. A command-response-buffer TPM
// and an absent TPM both count as not established.
BOOLEAN SecureLaunchIsTpmEstablished() {
  if ((MmioRead32(kTpmPlatformControl) & kTpmPlatformHandOver.Mask()) == kTpmPlatformHandOver.Mask()) {
    // A command-response-buffer TPM: its first register is not an access register.
    (void)MmioRead8(kTpmAccess);
    return kFalse;
  }
  for (UINT32 poll = 0; poll < kTpmValidPolls; ++poll) {
    const UINT8 access = MmioRead8(kTpmAccess);
    if (access == kTpmAccessAbsent) return kFalse;
    // The flag is active low: a clear bit means established. It has meaning only once the valid
    // bit is set, hence the polling.
    if (access & kTpmAccessValid) return (access & kTpmAccessNotEstablished) == 0 ? kTrue : kFalse;
    MicroSecondDelay(kTpmValidPollMicroSeconds);
  }
  // With no valid answer neither result could be trusted, so boot stops here instead of going on
  // with a guess.
  Halt();
}

// A missing PPI is also noted in the HOB flags, so that later readers of the HOB can tell.
EFI_STATUS SecureLaunchLocateTpmInitializedPpi(SecureLaunchRecord* record) {
  const EFI_STATUS status = PeiLocatePpi(&kTpmInitializedPpiGuid, 0, nullptr, nullptr);
  if (EFI_ERROR(status) && record->Hob != nullptr) {
    record->Hob->Flags |= kSecureLaunchFlagNoTpmInitializedPpi;
  }
  return status;
}

void SecureLaunchRequestGlobalReset() {
  GlobalResetData data;
  CopyMem(&data, &kGlobalResetData, sizeof(data));
  PeiResetSystem2(EfiResetPlatformSpecific, EFI_SUCCESS, sizeof(data), &data);
  // Reached only if the reset service returns; the function must not hand control back to its
  // caller.
  Halt();
}

// The pre-memory check ignores the result, so the effects are what matter. Memory is unlocked when
// the TPM reports no establishment and the chipset no secrets. A global reset is requested when
// establishment, secrets and the reset-needed bit come together.
EFI_STATUS SecureLaunchHandlePrepareFailure(SecureLaunchRecord*) {
  if (!SecureLaunchIsTpmEstablished()) {
    UnlockMemoryUnlessSecrets();
    return EFI_SUCCESS;
  }
  const UINT32 status = Status();
  if ((status & kSecureLaunchStatusSecrets) == 0) return EFI_UNSUPPORTED;
  if (status & kSecureLaunchStatusResetNeeded) SecureLaunchRequestGlobalReset();
  // Secrets may be in memory, but the module failed validation: it is not entered,
  // and memory stays locked.
  return EFI_UNSUPPORTED;
}

// Loads the chipset registers that the entry routines read back, then jumps. The entries take no
// arguments, so the module base and second address must be in place before either call.
EFI_STATUS SecureLaunchEnterModule(SecureLaunchRecord* record, UINT32 function) {
  if (LocatePolicy() == nullptr) return EFI_NOT_FOUND;
  UINT16 acpiBase = 0;
  if (!EFI_ERROR(GetAcpiIoBase(&acpiBase)) && acpiBase != 0) {
    const UINT16 control = static_cast<UINT16>(acpiBase + kAcpiPm1Control);
    // Sets the sleep-type field of the ACPI PM1 control register to 0 and keeps its other bits.
    IoWrite16(control, static_cast<UINT16>(kPm1ControlSleepType.Put(IoRead16(control), 0)));
  }
  // The check-in count restarts at 0, because the rendezvous compares it with the number of other
  // processors.
  MmioWrite32(kSecureLaunchCheckIn, 0);
  MmioWrite32(kSecureLaunchModuleBase, record->ModuleAddress);
  MmioWrite32(kSecureLaunchSecondAddress, record->SecondAddress);
  if (function == kSecureLaunchFunctionPreMemory) SecureLaunchFn0Entry();
  if (function == kSecureLaunchFunctionMemoryHook) SecureLaunchFn7Entry();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SecureLaunchRunPreMemoryCheck(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*,
                                                VOID*) {
  PeiInstallPpi(&kBeginPpi);
  // Zero-initialized so that Hob is null if preparation fails early; the helpers below test for
  // that.
  SecureLaunchRecord record{};
  const EFI_STATUS prepared = SecureLaunchPrepare(&record);
  // Runs even after a failed preparation, so the missing-PPI flag is recorded in the HOB whenever
  // there is one.
  const EFI_STATUS located = SecureLaunchLocateTpmInitializedPpi(&record);
  // On a platform without both capabilities none of the lock, reset or launch steps runs; only the
  // two PPIs mark the check as passed through.
  if (ChipsetCapable() && SecureLaunchIsProcessorCapable()) {
    if (EFI_ERROR(prepared) || EFI_ERROR(located)) {
      SecureLaunchHandlePrepareFailure(&record);
      ClearLaunchEnabled(&record);
    } else {
      (void)MmioRead32(kSecureLaunchId);
      if (SecureLaunchIsTpmEstablished() && SecretsMayBeInMemory()) {
        // The reset request does not return, so the module is entered only when no reset is needed
        // first.
        if (Status() & kSecureLaunchStatusResetNeeded) SecureLaunchRequestGlobalReset();
        SecureLaunchEnterModule(&record, kSecureLaunchFunctionPreMemory);
        // Reached only if SecureLaunchEnterModule found no policy. Secrets may still be in memory,
        // so boot does not continue.
        Halt();
      }
      UnlockMemoryUnlessSecrets();
      PeiNotifyPpi(&kEndOfPeiNotify);
    }
  }
  PeiInstallPpi(&kDonePpi);
  return EFI_SUCCESS;
}

EFI_STATUS SecureLaunchRunMemoryHook() {
  SecureLaunchRecord record{};
  const EFI_STATUS prepared = SecureLaunchPrepare(&record);
  if (EFI_ERROR(prepared)) return prepared;
  // Preparation succeeded, so Hob is not null here.
  const UINT32 word = record.Hob->AcpiBaseAndCapabilities;
  if ((word & kSecureLaunchEnabled) == 0 ||
      EFI_ERROR(PeiLocatePpi(&kTpmInitializedPpiGuid, 0, nullptr, nullptr)) || !ChipsetCapable() ||
      !SecureLaunchIsProcessorCapable()) {
    return EFI_UNSUPPORTED;
  }
  // The chipset's masked ID must be the memory-hook one, unless policy bit 8, copied into the HOB
  // word, lifts that condition.
  if ((MmioRead32(kSecureLaunchId) & kSecureLaunchIdMask) != kSecureLaunchIdMemoryHook &&
      (word & kSecureLaunchSecurityBit8) == 0) {
    return EFI_UNSUPPORTED;
  }
  SecureLaunchEnterModule(&record, kSecureLaunchFunctionMemoryHook);
  Halt();
}

EFI_STATUS EFIAPI SecureLaunchUpdateHobAtEndOfPei(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*,
                                                  VOID*) {
  SecureLaunchHob* hob = FindHob();
  if (hob == nullptr) return EFI_NOT_FOUND;
  // Cleared first, so the base taken from the policy does not remain when no matching region is
  // found.
  hob->RegionBase = 0;
  auto* data = static_cast<HostBridgeDataHob*>(
      GetFirstGuidHobOfSize(&kHostBridgeDataHobGuid, kHostBridgeDataHobRegionBytes));
  if (data == nullptr) return EFI_NOT_FOUND;
  for (const RegionRequest& region : data->Regions) {
    // The first region of this kind wins; later ones are not looked at.
    if (region.Kind == kRegionKindTopOfLowMemory) {
      hob->RegionBase = region.Base;
      break;
    }
  }
  return EFI_SUCCESS;
}
