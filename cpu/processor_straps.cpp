/*
 * Brings settings that only take effect at a reset into line with the processor policy.
 * ConfigureProcessorStraps reads the strap word once into a local copy, lets the helpers edit that
 * copy while it collects reset requests in r, and writes the word back in a single set, because a
 * set also locks the strap. The platform-control bits and the feature-control register are
 * compared afterwards and add their own requests. If no request is left at the end, the strap is
 * locked and boot goes on.
 */
#include "cpu/processor_straps.h"

#include "chipset/pm_bases.h"
#include "chipset/pm_regs.h"
#include "chipset/progress_code.h"
#include "chipset/spi_flash_regs.h"
#include "cpu/processor_identity.h"
#include "cpu/processor_regs.h"
#include "cpu/processor_reset.h"
#include "cpu/processor_stage.h"
#include "pi/ppi_guids.h"
#include "platform/common/policy_lookup.h"
#include "platform/platform.h"
#include "spi_flash_ppi.h"

namespace {

// The low bits of the register are masked off because a PCI base address register keeps attribute
// flags there, not address bits.
UINT32 SpiBase() {
  return PciRead32(0, kSpiDevice, kSpiFunction, kSpiBarReg) & kSpiBarMask;
}

constexpr UINT8 kStrapFlashBytes = 2;
constexpr UINT8 kHostBridgeClass0 = 0, kHostBridgeClass2 = 2;

// Copies one flag bit into one strap bit; 1 when the strap changed.
UINT32 CopyBit(UINT16* strap, UINT16 strapBit, BOOLEAN wanted) {
  const BOOLEAN now = (*strap & strapBit) != 0;
  if (now == wanted) return 0;
  *strap = static_cast<UINT16>(wanted ? (*strap | strapBit) : (*strap & ~strapBit));
  return 1;
}

}  // namespace

// Get and set need a value pointer; lock ignores it, so callers pass nullptr. An unknown operation
// touches nothing and still returns EFI_SUCCESS.
EFI_STATUS AccessProcessorStrapSetting(UINT8 operation, UINT16* value) {
  const UINT32 base = SpiBase();
  switch (operation) {
    case kStrapGet: {
      if (value == nullptr) return EFI_INVALID_PARAMETER;
      // The controller's word counts only while its valid bit is set. Otherwise the strap is read
      // from flash through the SPI PPI.
      if ((MmioRead32(base + kSpiStrapValid) & kSpiStrapValidBit) != 0) {
        *value = MmioRead16(base + kSpiStrapWord);
        return EFI_SUCCESS;
      }
      VOID* interface = nullptr;
      if (EFI_ERROR(PeiLocatePpi(&kSpiFlashPpiGuid, 0, nullptr, &interface)) || interface == nullptr) {
        return EFI_UNSUPPORTED;
      }
      auto* spi = static_cast<SpiFlashPpi*>(interface);
      if (spi->ReadProcessorStraps == nullptr) return EFI_UNSUPPORTED;
      // The flash bytes are in little-endian order: 0x34, 0x12 become 0x1234. If the read fails,
      // *value keeps what the caller had in it.
      UINT8 bytes[kStrapFlashBytes] = {0, 0};
      if (EFI_ERROR(spi->ReadProcessorStraps(spi, 0, kStrapFlashBytes, bytes))) return EFI_UNSUPPORTED;
      *value = static_cast<UINT16>(bytes[0] | (bytes[1] << 8));
      return EFI_SUCCESS;
    }
    case kStrapSet: {
      if (value == nullptr) return EFI_INVALID_PARAMETER;
      // A locked controller drops the write; the reset it would ask for could then
      // never bring the new word, so the set is refused instead.
      if ((MmioRead8(base + kSpiStrapLock) & kSpiStrapLockBit) != 0) return EFI_DEVICE_ERROR;
      // The word is written before the valid bit, so the bit is not raised over an old word. The
      // all-ones AND mask keeps the other bits of that register.
      MmioWrite16(base + kSpiStrapWord, *value);
      MmioAndThenOr32(base + kSpiStrapValid, 0xFFFFFFFF, kSpiStrapValidBit);
      // Both the word and the valid bit must read back before the set counts as taken.
      const BOOLEAN taken = MmioRead16(base + kSpiStrapWord) == *value &&
                            (MmioRead32(base + kSpiStrapValid) & kSpiStrapValidBit) != 0;
      // The lock is set even when the read-back failed, so there is one attempt per boot and a
      // second set is refused with EFI_DEVICE_ERROR.
      MmioAndThenOr8(base + kSpiStrapLock, 0xFF, kSpiStrapLockBit);
      return taken ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    }
    case kStrapLock:
      MmioAndThenOr8(base + kSpiStrapLock, 0xFF, kSpiStrapLockBit);
      return EFI_SUCCESS;
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS AccessPlatformControlBits(UINT8 operation, UINT32* value) {
  if (value == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 pmMmio = 0;
  if (EFI_ERROR(GetPmMmioBase(&pmMmio))) return EFI_UNSUPPORTED;
  const UINT32 address = pmMmio + kPmMmioPlatformControl;
  const UINT32 now = MmioRead32(address);
  // All ones is what a read returns when no device answers, so it is not taken as register
  // content.
  if (now == 0xFFFFFFFF) return EFI_UNSUPPORTED;
  if (operation == kPlatformControlGet) {
    *value = kPmPlatformControlBits.Get(now);
    return EFI_SUCCESS;
  }
  if (operation == kPlatformControlSet) {
    // Only the two-bit field changes; the rest of the register is written back as read. A request
    // of 5 is cut to 1 by the mask.
    MmioWrite32(address, kPmPlatformControlBits.Put(now, *value & 3));
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// Returns 1 when the strap copy was flipped and has to be written, 0 when nothing needs a reset.
UINT32 SyncThreadingStrap(UINT16* strap, ConfigBlockHeader* processor) {
  UINT32 flags = ConfigBlockRead32(processor, kProcessorFlagsOffset);
  const BOOLEAN wanted = (flags & kProcessorFlagThreading) != 0;
  const BOOLEAN strappedOff = (*strap & kStrapThreadingOff) != 0;
  const UINT32 threads = kCpuidThreadsPerCore.Get(Cpuid(kCpuidTopologyLeaf, 0).Ebx);
  // One thread per core proves a part without threading only while the strap leaves
  // threading on: with threading strapped off every part reports one thread.
  if (threads < 2 && !strappedOff) {
    *strap = static_cast<UINT16>(*strap | kStrapThreadingOff);
    // The policy block itself is corrected, so later readers see threading off. The 0 returned
    // here asks for no write: the strap bit changed above reaches the controller only if another
    // setting causes a set.
    ConfigBlockWrite32(processor, kProcessorFlagsOffset, flags & ~kProcessorFlagThreading);
    return 0;
  }
  // The two values have opposite polarity, so equal means mismatch: wanted 1 with strapped off 1
  // flips the bit to turn threading on, and 0 with 0 flips it to turn threading off.
  if (wanted == strappedOff) {
    *strap = static_cast<UINT16>(*strap ^ kStrapThreadingOff);
    return 1;
  }
  return 0;
}

// Keeps the ratio in the strap and in the override MSR equal. A disabled override is stored as
// ratio 0, whatever ratio the policy holds.
UINT32 SetCoreRatioOverride(UINT16* strap, BOOLEAN enabled, UINT8 ratio) {
  const UINT32 target = enabled ? ratio : 0;
  // The strap holds six bits: a larger ratio could never read back equal and would
  // reset the platform on every boot, so it is not applied.
  if (target > kStrapCoreRatio.Mask() >> kStrapCoreRatio.low) return 0;
  // An equal strap ends the work here, so a boot after a successful change asks for no further
  // reset.
  if (kStrapCoreRatio.Get(*strap) == target) return 0;
  const UINT64 msr = ReadMsr(kMsrCoreRatioOverride);
  const UINT32 low = kCoreRatioField.Put(static_cast<UINT32>(msr), target) | kCoreRatioOverrideEnable;
  // The upper half of the MSR is put back unchanged; only the ratio field and the enable bit in
  // the lower half are touched.
  WriteMsr(kMsrCoreRatioOverride, (msr & 0xFFFFFFFF00000000ull) | low);
  *strap = static_cast<UINT16>(kStrapCoreRatio.Put(*strap, target));
  return 1;
}

// Finds out whether the feature-control register was locked with the opposite of the wanted
// setting. A locked register cannot be rewritten until a reset, hence the cold reset request.
UINT32 CheckFeatureControlSetting(BOOLEAN wanted) {
  if ((Cpuid(kCpuidFeatureLeaf).Ecx & kCpuidEcxVirtualization) == 0) return 0;
  const UINT32 control = static_cast<UINT32>(ReadMsr(kMsrFeatureControl));
  // While the register is unlocked it can still be written during this boot, so a difference needs
  // no reset.
  if ((control & kFeatureControlLock) == 0) return 0;
  const BOOLEAN now = (control & kFeatureControlSetting) != 0;
  return now != wanted ? kProcessorResetCold : 0;
}

EFI_STATUS ConfigureProcessorStraps(const VOID* policy) {
  PostProgressCode(kProgressStrapsStart);
  EFI_BOOT_MODE bootMode = 0;
  // On S3 resume the strap is only locked, with no comparison and no reset. If the boot mode
  // cannot be read, the full path is taken.
  if (!EFI_ERROR(PeiGetBootMode(&bootMode)) && bootMode == BOOT_ON_S3_RESUME) {
    AccessProcessorStrapSetting(kStrapLock, nullptr);
    return EFI_SUCCESS;
  }
  ConfigBlockHeader* processor = nullptr;
  const auto* container = static_cast<const ConfigBlockContainerHeader*>(policy);
  if (container == nullptr ||
      EFI_ERROR(GetConfigBlockCovering(container, &kProcessorConfigBlockGuid,
                                       kProcessorStrapsMinLength, &processor))) {
    // No policy to compare with: nothing is changed, the strap is locked as it is.
    AccessProcessorStrapSetting(kStrapLock, nullptr);
    PostProgressCode(kProgressStrapsDone);
    return EFI_SUCCESS;
  }
  UINT32 r = 0;
  UINT16 strap = 0;
  // If the strap cannot be read, all strap comparisons are skipped and r stays 0, but the checks
  // further down still run.
  if (!EFI_ERROR(AccessProcessorStrapSetting(kStrapGet, &strap))) {
    r = SyncThreadingStrap(&strap, processor);
    // Read after SyncThreadingStrap, which may have changed the flags in the block.
    const UINT32 flags = ConfigBlockRead32(processor, kProcessorFlagsOffset);
    const UINT32 option = kProcessorFlagCoreOption.Get(flags);
    if (kStrapCoreOption.Get(strap) != option) {
      strap = static_cast<UINT16>(kStrapCoreOption.Put(strap, option));
      r |= kProcessorResetCold;
    }
    if (CopyBit(&strap, kStrapOption5, (flags & kProcessorFlagOption5) != 0)) r |= kProcessorResetWarm;
    if (CopyBit(&strap, kStrapOption15, (flags & kProcessorFlagOption15) != 0)) r |= kProcessorResetCold;
    // The ratio is compared only when the override is already enabled in the MSR; otherwise the
    // strap's ratio field is left alone.
    if ((ReadMsr(kMsrCoreRatioOverride) & kCoreRatioOverrideEnable) != 0) {
      r |= SetCoreRatioOverride(&strap, (flags & kProcessorFlagRatioOverride) != 0,
                                ConfigBlockRead8(processor, kProcessorRatioOffset));
    }
    // Either of the two policy bits is enough to ask for this strap bit: field values 1, 2 and 3
    // set it, 0 clears it.
    r |= CopyBit(&strap, kStrapOption12, (flags & kProcessorFlagsOption12Mask) != 0);
    r |= CopyBit(&strap, kStrapOption13, (flags & kProcessorFlagOption13) != 0);
    // A failed set drops the warm and cold requests gathered so far. The two checks below can
    // still ask for a reset of their own.
    if (r != 0 && EFI_ERROR(AccessProcessorStrapSetting(kStrapSet, &strap))) r = 0;
  }
  const UINT32 flags = ConfigBlockRead32(processor, kProcessorFlagsOffset);
  const UINT32 wanted = kProcessorFlagPlatformControl.Get(flags);
  const UINT8 bridgeClass = GetHostBridgeClass();
  // On bridge classes 0 and 2 a policy value of 1 is not applied and the register stays as it is.
  // Values 0, 2 and 3 are compared on every class.
  if (!((bridgeClass == kHostBridgeClass0 || bridgeClass == kHostBridgeClass2) && wanted == 1)) {
    UINT32 current = 0;
    if (!EFI_ERROR(AccessPlatformControlBits(kPlatformControlGet, &current)) && current != wanted) {
      UINT32 value = wanted;
      // The assignment replaces the strap requests in r with a cold reset.
      if (!EFI_ERROR(AccessPlatformControlBits(kPlatformControlSet, &value))) r = kProcessorResetCold;
    }
  }
  const UINT32 f = CheckFeatureControlSetting((flags & kProcessorFlagFeatureControl) != 0);
  // Requests are merged first, so several changes cost one reset.
  if ((r | f) != 0) {
    PostProgressCode(kProgressStrapsReset);
    ResetSystemWarmCold(r | f);
  }
  AccessProcessorStrapSetting(kStrapLock, nullptr);
  PostProgressCode(kProgressStrapsDone);
  return EFI_SUCCESS;
}
