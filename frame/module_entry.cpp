/*
 * Runs the module's start-up work in two phases. The entry point does the chipset work that needs
 * no policy (watchdog check, reset and flash PPIs, interrupt masking) and registers a
 * notification. When the policy PPI appears, the callback runs the I/O hub, processor and host
 * bridge stages in a fixed order and then registers memory initialization, which waits for a
 * further PPI. Control passes through the PPI database rather than through direct calls, so the
 * descriptors given to it must outlive the function that registers them; here they are constants
 * or pool allocations.
 */
#include "frame/module_entry.h"

#include "chipset/pm_bases.h"
#include "chipset/pm_regs.h"
#include "chipset/reset.h"
#include "chipset/spi_flash.h"
#include "chipset/spi_flash_regs.h"
#include "chipset/watchdog.h"
#include "config_block_guids.h"
#include "cpu/processor_stage.h"
#include "platform/common/policy_lookup.h"
#include "frame/stages_not_built.h"
#include "hostbridge/host_bridge_early.h"
#include "hub/io_hub_early.h"
#include "hub/io_hub_policy.h"
#include "launch_record.h"
#include "memory/core/memory_init.h"
#include "memory_input_blocks.h"
#include "mgmt/mgmt_functions.h"
#include "pi/ppi_guids.h"
#include "platform/platform.h"

namespace {

// Legacy interrupt controllers' mask registers.
constexpr UINT16 kPicMasterMask = 0x21;
constexpr UINT16 kPicSlaveMask = 0xA1;


// A dispatch-level notification: the PEI core runs the callback from its dispatcher, not inside
// the call that installs the policy.
const EFI_PEI_NOTIFY_DESCRIPTOR kPolicyReadyNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &kPolicyPpiGuid, &PolicyReadyCallback};

const ResetNotifyPpi kOwnResetNotify = {&WatchdogOnReset};
const EFI_PEI_PPI_DESCRIPTOR kOwnResetNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kResetNotifyPpiGuid,
    const_cast<ResetNotifyPpi*>(&kOwnResetNotify)};

// A watchdog that was left armed by the previous boot (bit 22) outside a wake from
// sleep means that boot hung: let the watchdog reset the platform.
void CheckWatchdogAtEntry() {
  const UINT16 port = WatchdogGetRegisterPort();
  if (port == 0) return;  // no ACPI I/O base, so no watchdog register to look at
  const UINT32 value = IoRead32(port);
  // Tested before the armed bit, so a platform that is still armed but has either status bit set
  // is disarmed, marked as fired and boots on instead of reaching the dead loop below.
  if (value & (kWatchdogStatusBit24 | kWatchdogStatusBit25)) {
    IoWrite32(port, (value & ~kWatchdogAlarmArmed) | kWatchdogFired | kWatchdogStatusBit24 |
                        kWatchdogStatusBit25);
  } else if ((value & kWatchdogAlarmArmed) == 0 || IsWakeFromSleep()) {
    IoWrite32(port, (value & ~kWatchdogFired) | kWatchdogStatusBit24 | kWatchdogStatusBit25);
  } else {
    // The watchdog must be started before the loop, since its expiry is the way out of it.
    WatchdogStart(1);
    CpuDeadLoop();
  }
  (void)IoRead32(port);
}

void InstallSpiFlashPpi() {
  // The base address goes in before memory decoding is turned on, so the controller does not
  // answer at an old address.
  PciWrite32(0, kSpiDevice, kSpiFunction, kSpiBarReg, kSpiControllerBar);
  PciAndThenOr16(0, kSpiDevice, kSpiFunction, kSpiCommandReg, 0xFFFF, kSpiCommandMemoryDecode);
  // One allocation holds descriptor, instance and interface, and it is not freed because the PPI
  // database keeps pointing into it. If it fails, the controller stays decoded but no PPI is
  // published.
  auto* block = static_cast<UINT8*>(AllocateZeroPool(kSpiPpiBlockBytes));
  if (block == nullptr) return;
  SpiFlashInitPpi(block + kSpiPpiBlockInstanceOffset);
  auto* descriptor = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(block);
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = &kSpiFlashPpiGuid;
  descriptor->Ppi = block + kSpiPpiBlockInterfaceOffset;
  PeiInstallPpi(descriptor);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ModuleEntryPoint(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  EarlyChipsetSetup();
  PeiNotifyPpi(&kPolicyReadyNotify);
  return EFI_SUCCESS;
}

void EarlyChipsetSetup() {
  // Both HOBs describe the same private register window: the first reports it as uncached device
  // space, the second marks it as taken so that later phases do not hand it out.
  BuildResourceDescriptorHob(
      EFI_RESOURCE_MEMORY_MAPPED_IO,
      EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
          EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE,
      kPrivateRegWindowBase, kPrivateRegWindowLength);
  BuildMemoryAllocationHob(kPrivateRegWindowBase, kPrivateRegWindowLength, EfiMemoryMappedIO);
  CheckWatchdogAtEntry();
  PeiInstallPpi(&kOwnResetNotifyDescriptor);
  PeiInstallPpi(&kWatchdogPpiDescriptor);
  InstallResetPpis();
  InstallSpiFlashPpi();
  IoHubEarlyInit();
  // A set bit masks one input, so 0xFF silences all eight lines of each controller.
  IoWrite8(kPicMasterMask, 0xFF);
  IoWrite8(kPicSlaveMask, 0xFF);
}

// The order of the policy-phase stages. Each stage handles its own failures; none
// stops the dispatch.
EFI_STATUS EFIAPI PolicyReadyCallback(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  // With the skip PPI installed, none of the stages below runs, memory initialization included,
  // and the notification still reports success.
  if (!EFI_ERROR(PeiLocatePpi(&kSiliconInitSkipPpiGuid, 0, nullptr, nullptr))) return EFI_SUCCESS;
  const ConfigBlockContainerHeader* policy = LocatePolicy();
  if (!EFI_ERROR(MgmtConfigureFunctions())) MgmtInstallMessagePpi();
  IoHubInit(policy);
  ProcessorInit(policy);
  IoHubSetDefaultSleepType();
  HostBridgeEarlyInit();
  // Comes last, after the hub, processor and host bridge stages. Its status is dropped, so a
  // missing host bridge block does not show in the callback's result.
  LaunchMemoryInit();
  return EFI_SUCCESS;
}

EFI_STATUS LaunchMemoryInit() {
  const ConfigBlockContainerHeader* policy = LocatePolicy();
  ConfigBlockHeader* hostBridge = nullptr;
  // Memory initialization refuses to run without this block (or with one too short for
  // what it reads), so without it there is nothing to launch.
  if (policy == nullptr ||
      EFI_ERROR(GetConfigBlockCovering(policy, &kHostBridgeMiscConfigBlockGuid,
                                       kMemoryHostBridgeMiscMinLength, &hostBridge))) {
    return EFI_NOT_FOUND;
  }
  // The record comes from the pool because the notify descriptor inside it stays registered after
  // this function returns.
  auto* record = static_cast<MemoryInitLaunchRecord*>(AllocateZeroPool(sizeof(MemoryInitLaunchRecord)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  const bool waitForSecureLaunch =
      (ConfigBlockRead8(hostBridge, kHostBridgeMiscFlagsOffset) &
       kHostBridgeMiscFlagWaitForSecureLaunch) != 0;
  record->Signature = kMemoryInitLaunchSignature;
  record->NotifyDescriptor.Flags =
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  // Chooses the event that starts memory initialization: the end of the secure launch if the
  // policy flag asks for it, otherwise the boot mode becoming known.
  record->NotifyDescriptor.Guid =
      waitForSecureLaunch ? &kSecureLaunchDonePpiGuid : &kMasterBootModePpiGuid;
  record->NotifyDescriptor.Notify = &StartMemoryInit;
  record->MainArgument = 0;
  record->Done = 0;
  // Must follow the filling of the record: if the awaited PPI is already installed, this
  // callback-level notification can run StartMemoryInit before the call returns.
  return PeiNotifyPpi(&record->NotifyDescriptor);
}

EFI_STATUS EFIAPI WatchdogOnReset(EFI_RESET_TYPE) {
  WatchdogAllowKnownReset();
  return EFI_SUCCESS;
}

BOOLEAN IsWakeFromSleep() {
  UINT16 base = 0;
  if (EFI_ERROR(GetAcpiIoBase(&base))) return kFalse;  // no power-management block to ask
  // The wake status is checked first because the sleep type alone does not prove a wake; without
  // the status bit the answer is no, whatever the type field holds.
  if ((IoRead16(static_cast<UINT16>(base + kAcpiPm1Status)) & kPm1StatusWake) == 0) return kFalse;
  const UINT32 sleepType =
      kPm1ControlSleepType.Get(IoRead16(static_cast<UINT16>(base + kAcpiPm1Control)));
  return (sleepType == kSleepTypeS3 || sleepType == kSleepTypeS4) ? kTrue : kFalse;
}
