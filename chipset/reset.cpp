/*
 * Turns reset requests from two installed PPIs into a write to the reset port or a soft-off
 * sequence. Cold and warm requests on the chipset PPI pass through Reset2PpiResetSystem, so both
 * interfaces share one path to ResetThroughPort; shutdown and global requests go to PowerOffSystem
 * and GlobalResetSystem. Listeners run before any of these touches the hardware, since code after
 * the final write may not run.
 */
#include "chipset/reset.h"

#include "chipset/mgmt_global_reset.h"
#include "chipset/pm_bases.h"
#include "chipset/pm_regs.h"
#include "chipset/reset_regs.h"
#include "pi/ppi_guids.h"
#include "platform/platform.h"

const GlobalResetData kGlobalResetData = {
    {u'O', u'R', u'U', u'_', u'R', u'E', u'S', u'E', u'T', 0}, kGlobalResetDataGuid};

namespace {

// Both sizes hold only with 4-byte pointers: flags, GUID pointer and interface pointer make 12,
// and one function pointer makes 4.
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(sizeof(EFI_PEI_RESET2_PPI) == 4);

// One descriptor and the one-member interface, each in its own pool block, then installed.
template <typename Ppi, typename Member>
EFI_STATUS InstallOneResetPpi(const EFI_GUID* guid, Member member) {
  auto* descriptor =
      static_cast<EFI_PEI_PPI_DESCRIPTOR*>(AllocateZeroPool(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  if (descriptor == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* interface = static_cast<Ppi*>(AllocateZeroPool(sizeof(Ppi)));
  if (interface == nullptr) return EFI_OUT_OF_RESOURCES;
  *interface = Ppi{member};
  // The terminate flag makes this single descriptor a complete list. The descriptor keeps the guid
  // pointer itself, so the GUID must outlive the installation.
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = guid;
  descriptor->Ppi = interface;
  return PeiInstallPpi(descriptor);
}

void ResetThroughPort(UINT32 listenerType, UINT8 control) {
  NotifyResetListeners(listenerType);
  IoWrite8(kResetControlPort, control);
}

}  // namespace

EFI_STATUS InstallResetPpis() {
  // The chipset PPI's own install status is not looked at; only running out of pool
  // stops before the second.
  const EFI_STATUS first =
      InstallOneResetPpi<ChipsetResetPpi>(&kChipsetResetPpiGuid, &ChipsetResetPpiReset);
  if (first == EFI_OUT_OF_RESOURCES) return first;
  return InstallOneResetPpi<EFI_PEI_RESET2_PPI>(&kPeiReset2PpiGuid, &Reset2PpiResetSystem);
}

EFI_STATUS NotifyResetListeners(UINT32 resetType) {
  // Instances are located by rising index until a lookup fails, which is the normal end. A
  // listener's own status is dropped, so one that fails cannot keep the later ones from hearing of
  // the reset.
  for (UINTN instance = 0;; ++instance) {
    VOID* ppi = nullptr;
    if (EFI_ERROR(PeiLocatePpi(&kResetNotifyPpiGuid, instance, nullptr, &ppi))) break;
    const auto* listener = static_cast<const ResetNotifyPpi*>(ppi);
    if (listener != nullptr && listener->OnReset != nullptr) (void)listener->OnReset(resetType);
  }
  return EFI_SUCCESS;
}

// Only the last 16 bytes are compared: with dataSize 36 the GUID is taken from offset 20, and
// whatever precedes it is ignored. The size check keeps that subtraction from pointing before the
// buffer.
BOOLEAN IsGlobalResetData(UINTN dataSize, const VOID* data) {
  if (data == nullptr || dataSize < sizeof(EFI_GUID)) return kFalse;
  const UINT8* guid = static_cast<const UINT8*>(data) + dataSize - sizeof(EFI_GUID);
  return CompareMem(guid, &kGlobalResetDataGuid, sizeof(EFI_GUID)) == 0 ? kTrue : kFalse;
}

VOID EFIAPI Reset2PpiResetSystem(EFI_RESET_TYPE resetType, EFI_STATUS, UINTN dataSize,
                                 VOID* resetData) {
  switch (resetType) {
    case EfiResetCold:
      ResetThroughPort(kChipsetResetCold, kResetControlColdReset);
      break;
    case EfiResetWarm:
      ResetThroughPort(kChipsetResetWarm, kResetControlWarmReset);
      break;
    case EfiResetShutdown:
      PowerOffSystem();
      break;
    case EfiResetPlatformSpecific:
      // Platform-specific data without the global-reset GUID leads to no reset and no listener
      // call.
      if (IsGlobalResetData(dataSize, resetData)) GlobalResetSystem();
      break;
    default:
      break;
  }
}

EFI_STATUS EFIAPI ChipsetResetPpiReset(const ChipsetResetPpi*, UINT32 resetType) {
  switch (resetType) {
    case kChipsetResetCold:
    case kChipsetResetWarm:
      // The number is passed on unchanged, so the chipset cold and warm values must equal
      // EfiResetCold and EfiResetWarm. EFI_SUCCESS then means that the type was recognised, not
      // that the hardware acted.
      Reset2PpiResetSystem(resetType, EFI_SUCCESS, 0, nullptr);
      return EFI_SUCCESS;
    case kChipsetResetShutdown:
      PowerOffSystem();
      return EFI_SUCCESS;
    case kChipsetResetGlobal: {
      GlobalResetData data;
      CopyMem(&data, &kGlobalResetData, sizeof(data));
      if (IsGlobalResetData(sizeof(data), &data)) GlobalResetSystem();
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

void PowerOffSystem() {
  NotifyResetListeners(kChipsetResetShutdown);
  UINT16 base = 0;
  if (EFI_ERROR(GetAcpiIoBase(&base)) || base == 0) return;  // no PM1 block to sleep through
  IoWrite32(static_cast<UINT16>(base + kAcpiSoftOffClear), 0);
  // PM1 status bits clear when written as 1; a power-button event left pending could wake the
  // platform again.
  IoWrite16(static_cast<UINT16>(base + kAcpiPm1Status), kPm1StatusPowerButton);
  const UINT16 control = static_cast<UINT16>(base + kAcpiPm1Control);
  UINT32 value = IoRead32(control);
  value = kPm1ControlSleepType.Put(value & ~kPm1ControlSleepEnable, kSleepTypeSoftOff);
  // The sleep type is written first with the enable bit clear; the second write repeats it with
  // the bit set, which starts the transition.
  IoWrite32(control, value);
  IoWrite32(control, value | kPm1ControlSleepEnable);
}

void GlobalResetSystem() {
  NotifyResetListeners(kChipsetResetGlobal);
  // The AND mask keeps every bit and only the enable is added. It has to be in place before the
  // port write below.
  PciAndThenOr32(0, kPmDevice, kPmFunction, kPmResetControlReg, 0xFFFFFFFF, kPmGlobalResetEnable);
  // Only the presence of the PPI matters, so no pointer is fetched. The request's result is
  // ignored and the port write follows either way.
  if (!EFI_ERROR(PeiLocatePpi(&kInitDoneMessageSentPpiGuid, 0, nullptr, nullptr))) {
    (void)MgmtRequestGlobalReset();
  }
  IoWrite8(kResetControlPort, kResetControlColdReset);
}
