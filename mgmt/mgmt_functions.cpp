/*
 * Puts the controller's PCI functions into the state the policy asks for and publishes the message
 * interface. Configuration places the temporary windows first, because the idle handshake reaches
 * its register through them, and then switches the functions: 0, 1 and 4 through the fabric's
 * segment-1 table and the idle handshake, 2 and 3 through a private fabric register. Installation
 * is a separate entry that checks function 0, readies its host side and installs the PPI.
 */
#include "mgmt/mgmt_functions.h"

#include "chipset/io_hub_identity.h"
#include "chipset/private_reg.h"
#include "chipset/progress_code.h"
#include "chipset/time_base.h"
#include "hub/fabric.h"
#include "mgmt/mgmt_device.h"
#include "mgmt/mgmt_regs.h"
#include "mgmt/mgmt_transport.h"
#include "pi/ppi_guids.h"
#include "platform/platform.h"

namespace {

// With 5000 polls of 1 ms, one idle wait takes about 5 s at most.
constexpr UINT32 kIdlePollDelayUs = 1000;

const EFI_PEI_PPI_DESCRIPTOR kManagementMessagePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kManagementMessagePpiGuid,
    const_cast<ManagementMessagePpi*>(&kManagementMessagePpiTable)};

// Fabric index of the segment-1 table for each message function.
constexpr UINT8 FabricIndex(UINT32 function) {
  // Function 4 gets index 3, and so would any other number, so callers check IsMessageFunction
  // first.
  return function == 0 ? 1 : (function == 1 ? 2 : 3);
}

BOOLEAN IsMessageFunction(UINT32 function) {
  return (function == 0 || function == 1 || function == 4) ? kTrue : kFalse;
}

UINT16 FabricRegister(UINT32 function) {
  const bool series2 = GetIoHubSeries() == kIoHubSeries2;
  if (function == 2) return series2 ? kMgmtFabricFunction2Series2 : kMgmtFabricFunction2;
  return series2 ? kMgmtFabricFunction3Series2 : kMgmtFabricFunction3;
}

void SetOtherFunctionEnabled(UINT32 function, UINT8 enable) {
  // For function 3 on series 2 this is 0xB00 + 0x1C = 0xB1C.
  const UINT16 reg = static_cast<UINT16>(FabricRegister(function) + kMgmtFabricControl);
  if (enable) {
    PrivateRegAndThenOr32(kMgmtFabricPort, reg, ~kMgmtFabricFunctionDisabled, 0);
    return;
  }
  // The power state is written while the function is still enabled; the disable bit follows.
  PciWrite32(kMgmtBus, kMgmtDevice, function, kMgmtPciPmControl, kMgmtPmControlD3);
  PrivateRegAndThenOr32(kMgmtFabricPort, reg, 0xFFFFFFFF, kMgmtFabricFunctionDisabled);
}

// Polls the idle register while it shows busy, at most kMgmtIdleBusyPolls delays;
// returns the last value read.
UINT32 WaitIdleNotBusy(UINT32 address, UINT32 value) {
  // The caller passes a value it has already read, so a register that is not busy costs no delay.
  for (UINT32 poll = 0; (value & kMgmtIdleBusy) && poll < kMgmtIdleBusyPolls; ++poll) {
    MicroSecondDelay(kIdlePollDelayUs);
    value = MmioRead32(address);
  }
  return value;
}

UINT32 FlagsOr0(const ConfigBlockHeader* block) {
  return ConfigBlockRead32(block, kMgmtBlockFlags);
}

}  // namespace

void MgmtSetTemporaryBar(UINT32 function, UINT32 base) {
  if (!IsMessageFunction(function) || !MgmtFunctionPresent(function)) return;
  // Decode is off while the two BAR halves change, so the function never answers at a half-written
  // address. The dword write also covers the PCI status half, where writing 0 leaves the
  // write-one-to-clear bits alone.
  PciWrite32(kMgmtBus, kMgmtDevice, function, kMgmtPciCommand, 0);
  PciWrite32(kMgmtBus, kMgmtDevice, function, kMgmtPciBar0, base | kMgmtBarIndicatorMemory);
  // MgmtReadWindowBase accepts only a base below 4 GB, so the upper half must be 0.
  PciWrite32(kMgmtBus, kMgmtDevice, function, kMgmtPciBar0High, 0);
  PciWrite32(kMgmtBus, kMgmtDevice, function, kMgmtPciCommand, kMgmtCommandDecodeOnly);
}

void MgmtEnterIdleState(UINT32 function) {
  if (!MgmtFunctionPresent(function)) return;
  if (PciRead32(kMgmtBus, kMgmtDevice, function, kMgmtPciHostControl) != 0) return;
  UINT32 base = 0;
  const BOOLEAN barSet = MgmtReadWindowBase(function, &base);
  // The idle register sits in the window, so decode has to be on for the request below. Decode is
  // dropped again at the end, but bus mastering stays set.
  PciAndThenOr8(kMgmtBus, kMgmtDevice, function, kMgmtPciCommand, 0xFF,
                kMgmtCommandMemoryDecode | kMgmtCommandBusMaster);
  if (barSet) MmioAndThenOr32(base + kMgmtIdleControl, 0xFFFFFFFF, kMgmtIdleRequest);
  PciAndThenOr8(kMgmtBus, kMgmtDevice, function, kMgmtPciCommand,
                static_cast<UINT8>(~kMgmtCommandMemoryDecode), 0);
}

void MgmtExitIdleState(UINT32 function) {
  if (!MgmtFunctionPresent(function)) return;
  UINT32 base = 0;
  if (!MgmtReadWindowBase(function, &base)) return;
  // The command byte is kept and written back at the end, so decode ends up as it was found.
  const UINT8 command = PciRead8(kMgmtBus, kMgmtDevice, function, kMgmtPciCommand);
  if ((command & kMgmtCommandMemoryDecode) == 0) {
    PciWrite8(kMgmtBus, kMgmtDevice, function, kMgmtPciCommand, command | kMgmtCommandMemoryDecode);
  }
  const UINT32 address = base + kMgmtIdleControl;
  UINT32 value = MmioRead32(address);
  // Without a pending idle request there is nothing to undo. Otherwise busy must clear before the
  // request is withdrawn, and a second wait lets the function finish leaving idle.
  if (value & kMgmtIdleRequest) {
    value = WaitIdleNotBusy(address, value);
    MmioWrite32(address, value & ~kMgmtIdleRequest);
    WaitIdleNotBusy(address, MmioRead32(address));
  }
  PciWrite8(kMgmtBus, kMgmtDevice, function, kMgmtPciCommand, command);
}

void MgmtSetFunctionEnabled(UINT32 function, UINT8 enable) {
  if (function == 2 || function == 3) {
    SetOtherFunctionEnabled(function, enable);
    return;
  }
  if (!IsMessageFunction(function)) return;
  if (enable) {
    // The two branches mirror each other: the fabric has to let the function through before its
    // idle register can be reached, and the idle request has to go out before the fabric shuts the
    // function off.
    FabricEnableSegment1Device(FabricIndex(function));
    MgmtExitIdleState(function);
  } else {
    MgmtEnterIdleState(function);
    FabricDisableSegment1Device(FabricIndex(function));
  }
}

EFI_STATUS MgmtConfigureFunctions() {
  VOID* policy = nullptr;
  const EFI_STATUS located = PeiLocatePpi(&kPolicyPpiGuid, 0, nullptr, &policy);
  if (EFI_ERROR(located)) return located;
  ConfigBlockHeader* block = nullptr;
  const EFI_STATUS found = MgmtGetConfigBlock(&block);
  if (EFI_ERROR(found)) return found;
  MgmtSetTemporaryBar(0, ConfigBlockRead32(block, kMgmtBlockFunction0Bar));
  MgmtSetTemporaryBar(1, ConfigBlockRead32(block, kMgmtBlockFunction1Bar));
  MgmtSetTemporaryBar(4, ConfigBlockRead32(block, kMgmtBlockFunction4Bar));
  const UINT32 flags = FlagsOr0(block);
  MgmtSetFunctionEnabled(0, 1);
  // Function 1 is decided by a new block lookup made after function 0 is on, and a failed lookup
  // leaves it off. Functions 2 and 3 use the flags read earlier.
  ConfigBlockHeader* fresh = nullptr;
  const BOOLEAN function1On =
      !EFI_ERROR(MgmtGetConfigBlock(&fresh)) && (FlagsOr0(fresh) & kMgmtFlagFunction1On) != 0;
  MgmtSetFunctionEnabled(1, function1On ? 1 : 0);
  MgmtSetFunctionEnabled(4, 1);
  MgmtSetFunctionEnabled(3, (flags & kMgmtFlagFunction3On) ? 1 : 0);
  MgmtSetFunctionEnabled(2, (flags & kMgmtFlagFunction2On) ? 1 : 0);
  return found;
}

EFI_STATUS MgmtInstallMessagePpi() {
  PostProgressCode(kProgressMgmtPpiStart);
  const UINT32 id = PciRead32(kMgmtBus, kMgmtDevice, kMgmtHostFunction, kMgmtPciId);
  // The error flag does not count in operating mode 0xF, where the PPI is still installed.
  const BOOLEAN failed = (MgmtReadStatus(kMgmtHostFunction) & kMgmtStatusErrorFlag) != 0 &&
                         MgmtGetDeviceState() != kMgmtDeviceModeF;
  if (id == 0 || id == 0xFFFFFFFF || failed) {
    PostProgressCode(kProgressMgmtPpiNoDevice);
    return EFI_DEVICE_ERROR;
  }
  // The result is not needed here: sends and blocking reads repeat the initialization when the
  // interface is not ready.
  MgmtMsgInitialize(kMgmtHostFunction);
  const EFI_STATUS status = PeiInstallPpi(&kManagementMessagePpiDescriptor);
  PostProgressCode(EFI_ERROR(status) ? kProgressMgmtPpiNotInstalled : kProgressMgmtPpiInstalled);
  return status;
}
