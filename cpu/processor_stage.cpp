/*
 * Applies the processor policy early in the boot and later settles one mailbox setting and a reset
 * asked for by the management controller. ProcessorInit registers two notifications, turns on SSE,
 * sends the optional mailbox commands and hands the policy to the strap step, with a progress code
 * before each stage. The self-test record is made in RecordBistCallback, when the boot mode is
 * ready. ApplyProcessorMailboxSettings is a separate entry that ends in
 * ApplyControllerResetRequest, so a call to it may never return.
 */
#include "cpu/processor_stage.h"

#include "chipset/pm_bases.h"
#include "chipset/pm_regs.h"
#include "chipset/progress_code.h"
#include "cpu/processor_identity.h"
#include "cpu/processor_mailbox.h"
#include "cpu/processor_regs.h"
#include "cpu/processor_straps.h"
#include "cpu/secure_launch_check.h"
#include "mgmt/mgmt_commands.h"
#include "pi/ppi_guids.h"
#include "platform/common/policy_lookup.h"
#include "platform/platform.h"
#include "sec_platform_information.h"
#include "watchdog_ppi.h"

const EFI_PEI_NOTIFY_DESCRIPTOR kBootModeReadyNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &kMasterBootModePpiGuid, &RecordBistCallback};
const EFI_PEI_NOTIFY_DESCRIPTOR kTpmInitDoneNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &kTpmInitializationDonePpiGuid, &SecureLaunchRunPreMemoryCheck};

void ProcessorInit(const VOID* policy) {
  const auto* container = static_cast<const ConfigBlockContainerHeader*>(policy);
  PostProgressCode(kProgressProcessorStart);
  ConfigBlockHeader* processor = nullptr;
  // Without the block (or with one too short for its flags) there is no setting to
  // apply; the notifications and SSE do not depend on it.
  if (container == nullptr ||
      EFI_ERROR(GetConfigBlockCovering(container, &kProcessorConfigBlockGuid,
                                       kProcessorFlagsMinLength, &processor))) {
    // Null is the mark tested below, whatever the failed lookup left in the pointer.
    processor = nullptr;
  }
  // If the boot-mode PPI is already installed, the PEI core can run the callback before this call
  // returns, so it must not depend on later steps such as SSE.
  PeiNotifyPpi(&kBootModeReadyNotify);
  PostProgressCode(kProgressProcessorSse);
  EnableSse();
  PostProgressCode(kProgressProcessorTpmNotify);
  PeiNotifyPpi(&kTpmInitDoneNotify);
  PostProgressCode(kProgressProcessorMailbox);
  if (processor != nullptr) {
    // Both bits may be set: flags 0x3000 send command 0x36 and then 0x24. The results are dropped,
    // so a busy mailbox delays this step but does not stop the stage.
    const UINT32 flags = ConfigBlockRead32(processor, kProcessorFlagsOffset);
    if ((flags & kProcessorFlagMailbox36) != 0) {
      ProcessorMailboxWrite(kMailboxFormMsrPair, kMailboxCommand36, 0, nullptr);
    }
    if ((flags & kProcessorFlagMailbox24) != 0) {
      ProcessorMailboxWrite(kMailboxFormMsrPair, kMailboxCommand24, 1, nullptr);
    }
  }
  PostProgressCode(kProgressProcessorStraps);
  // This runs without a processor block too, and receives the policy pointer exactly as the caller
  // gave it, null included.
  ConfigureProcessorStraps(policy);
  PostProgressCode(kProgressProcessorDone1);
  PostProgressCode(kProgressProcessorDone2);
}

UINT32 EnableSse() {
  // CPUID is asked first because setting a CR4 bit the processor does not support raises a
  // general-protection fault.
  if ((Cpuid(kCpuidFeatureLeaf).Edx & kCpuidEdxSse) == 0) return 1;
  WriteCr0(ReadCr0() | kCr0MonitorCoprocessor);
  WriteCr4(ReadCr4() | kCr4FxsaveEnable | kCr4SimdExceptions);
  return 0;
}

UINT8 GetInitialApicId() {
  // The id is the top byte of EBX: 0x02100800 gives 2. Ids above 255 do not fit this field.
  return static_cast<UINT8>(kCpuidInitialApicId.Get(Cpuid(kCpuidFeatureLeaf).Ebx));
}

EFI_STATUS EFIAPI RecordBistCallback(const EFI_PEI_SERVICES** peiServices,
                                     EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  EFI_BOOT_MODE bootMode = 0;
  // A resume from S3 makes no record. If the boot mode cannot be read, the boot is treated as a
  // normal one and the result is recorded.
  if (!EFI_ERROR(PeiGetBootMode(&bootMode)) && bootMode == BOOT_ON_S3_RESUME) return EFI_SUCCESS;
  VOID* interface = nullptr;
  EFI_STATUS status = PeiLocatePpi(&kSecPlatformInformationPpiGuid, 0, nullptr, &interface);
  // Without the SEC PPI there is no result to record, which is not an error; other lookup failures
  // are passed on.
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;
  if (interface == nullptr) return EFI_SUCCESS;
  auto* record = static_cast<ProcessorSelfTestRecord*>(AllocateZeroPool(sizeof(ProcessorSelfTestRecord)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  // The record has room for one 32-bit health word; SEC is told so, and a record it
  // claims to be larger is not taken.
  UINT64 size = sizeof(record->Result);
  status = static_cast<const SecPlatformInformationPpi*>(interface)->PlatformInformation(
      peiServices, &size, &record->Result);
  if (EFI_ERROR(status)) return status;
  if (size > sizeof(record->Result)) return EFI_BUFFER_TOO_SMALL;
  // A failed self-test is reported but does not end the callback: the HOB below still carries the
  // non-zero result to later consumers.
  if (record->Result != 0) ReportProcessorSelfTestError();
  record->ApicId = GetInitialApicId();
  BuildGuidDataHob(&kProcessorSelfTestHobGuid, record, sizeof(*record));
  return status;
}

EFI_STATUS ReportProcessorSelfTestError() {
  const EFI_STATUS status = PeiReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR,
                                                kStatusSelfTestError, 0, &kStatusCodeCallerId,
                                                nullptr);
  // While no status-code service is installed the report has nowhere to go, and that counts as
  // success.
  return status == kStatusNotAvailableYet ? EFI_SUCCESS : status;
}

EFI_STATUS ApplyProcessorMailboxSettings(ConfigBlockHeader* processorMailbox) {
  if (processorMailbox != nullptr &&
      processorMailbox->BlockLength >= kProcessorMailboxFlagsMinLength) {
    const UINT32 flags = ConfigBlockRead32(processorMailbox, kProcessorMailboxFlagsOffset);
    if ((flags & kProcessorMailboxFlagEnable) != 0) {
      // With flags 0x09 the enable bit is set and bit 3 asks for 1: a current value of 0 leads to
      // a write of 1, a current value of 1 to none. Only bit 0 of the reply is compared.
      const UINT32 wanted = (flags >> kProcessorMailboxFlagSettingShift) & 1;
      UINT32 current = 0;
      // A read that failed tells nothing about the setting: nothing is written then.
      if (!EFI_ERROR(ProcessorMailboxRead(kMailboxCommandReadSetting, &current, nullptr)) &&
          (current & 1) != wanted) {
        ProcessorMailboxWrite(kMailboxFormMcWindow, kMailboxCommandWriteSetting, wanted, nullptr);
      }
    }
  }
  // Reached with or without a usable block. The mailbox outcome is not reported; the status
  // returned is that of the reset request alone.
  return ApplyControllerResetRequest();
}

EFI_STATUS ApplyControllerResetRequest() {
  if (IsProcessorClassA(GetCpuSignature())) return EFI_SUCCESS;
  VOID* interface = nullptr;
  EFI_STATUS status = PeiLocatePpi(&kWatchdogPpiGuid, 0, nullptr, &interface);
  // The watchdog is a precondition: without its PPI the controller is not even asked, and no reset
  // is made.
  if (EFI_ERROR(status)) return status;
  if (interface == nullptr) return EFI_NOT_FOUND;
  const auto* watchdog = static_cast<const WatchdogPpi*>(interface);
  // After a watchdog reset the request is not acted on again (no reset loop).
  if (watchdog->CheckStatus()) return status;
  UINT8 needed = 0;
  status = MgmtQueryResetNeeded(&needed);
  // Only the value 1 asks for a reset. A failed query returns its error, and any other answer
  // returns success with nothing changed.
  if (EFI_ERROR(status) || needed != 1) return status;
  EFI_BOOT_MODE bootMode = 0;
  if (!EFI_ERROR(PeiGetBootMode(&bootMode)) && bootMode == BOOT_ON_S3_RESUME) {
    // The resume must see the bit after the reset; without the block the reset waits.
    UINT32 pmMmio = 0;
    status = GetPmMmioBase(&pmMmio);
    if (EFI_ERROR(status)) return status;
    // The AND mask 0xFFFF keeps all 16 bits, so the OR adds the one bit. This is done before the
    // watchdog starts, so the error return above leaves no countdown behind.
    MmioAndThenOr16(pmMmio + kPmMmioResetResumeControl, 0xFFFF, kPmMmioResetResumeBit);
  }
  watchdog->Start(kControllerResetWatchdogSeconds);
  // This must follow Start, which may set the alarm bit again; here that bit is cleared while the
  // watchdog stays enabled to cover the reset.
  watchdog->AllowKnownReset();
  PeiResetSystem2(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  CpuDeadLoop();
}
