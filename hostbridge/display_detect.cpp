/*
 * Finds out whether a display controller sits behind one of the processor's root ports, then
 * decides whether the internal graphics device stays on. The port scan lends each occupied port
 * bus number 1, looks at what answers there, goes on through a bridge if it meets one, and takes
 * the numbers away again. The outcome travels in the caller's displayState, which the scan reads
 * and updates and the internal graphics step only reads. The scan therefore has to run first,
 * because the automatic graphics modes depend on what it found.
 */
#include "hostbridge/display_detect.h"

#include "chipset/time_base.h"
#include "cpu/processor_identity.h"
#include "host_bridge_policy.h"
#include "hostbridge/host_bridge_regs.h"
#include "hostbridge/internal_graphics_regs.h"
#include "hostbridge/pci_config_regs.h"
#include "hostbridge/pci_walk.h"
#include "pi/ppi_guids.h"
#include "platform/platform.h"
#include "spi_flash_ppi.h"

namespace {

struct ProcessorRootPort {
  UINT8 Bus, Device, Function;
  UINT16 EnableBit;  // its bit in 0:0.0+0x54
};
// Ports are scanned in table order, so an earlier entry wins when several qualify.
constexpr ProcessorRootPort kProcessorRootPorts[] = {
    {0, 1, 0, 0x0008}, {0, 1, 1, 0x0004}, {0, 1, 2, 0x0002}};
// The OR of the enable bits above: 0x08 | 0x04 | 0x02 = 0x0E. A new table entry needs its bit here
// too, or the scan skips it.
constexpr UINT32 kProcessorRootPortEnableMask = 0x0E;
constexpr UINT8 kScanBus = 1;
constexpr UINT8 kHostBridgeClassWithStraps = 2;
constexpr RegField kGraphicsMode{kGraphicsModeShift, 2};
constexpr RegField kGraphicsStolen{kGraphicsStolenShift, 8};
constexpr RegField kGraphicsPrimary{0, 3};
// Keeps bit 0 and bits 2-5; clears bit 1 and everything from bit 6 up.
constexpr UINT16 kGraphicsControlDisableKeep = 0x3D;
constexpr UINT16 kGraphicsControlVgaDisable = 1u << 1;

bool IsPresent(UINT32 bus, UINT32 device, UINT32 function) {
  return PciRead16(bus, device, function, kPciConfigVendorId) != kPciVendorAbsent;
}
bool IsDisplay(UINT32 bus, UINT32 device, UINT32 function) {
  const UINT16 classCode = PciRead16(bus, device, function, kPciClassCodeReg);
  return classCode == kPciClassVgaDisplay || classCode == kPciClassOldVgaDisplay;
}
bool IsBridge(UINT32 bus, UINT32 device, UINT32 function) {
  return PciRead16(bus, device, function, kPciClassCodeReg) == kPciClassPciBridge;
}
// Only adds bits; whatever the port's bridge control already holds stays set.
void SetBridgeControl(const ProcessorRootPort& port, UINT16 bits) {
  PciAndThenOr16(port.Bus, port.Device, port.Function, kPciBridgeControlReg, 0xFFFF, bits);
}
void SetScanBusNumbers(const ProcessorRootPort& port, UINT8 secondary, UINT8 subordinate) {
  PciWrite8(port.Bus, port.Device, port.Function, kPciSecondaryBusReg, secondary);
  PciWrite8(port.Bus, port.Device, port.Function, kPciSubordinateBusReg, subordinate);
}
UINT32 SizeOf(UINT32 bus, UINT32 device, UINT32 function) {
  UINT32 size = 0;
  PciSizeDeviceBars(bus, device, function, &size);
  return size;
}

UINT16 GraphicsControl() {
  return PciRead16(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction,
                   kHostBridgeGraphicsControlReg);
}
void SetGraphicsControl(UINT16 value) {
  PciWrite16(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction,
             kHostBridgeGraphicsControlReg, value);
}

// The delay depends on the CMOS flag, but the state check after it runs either way: a panel state
// of 0 leads to the control bit being set.
void WaitForPanelPower(UINT32 base) {
  IoWrite8(kUpperCmosIndexPort, kCmosPanelFlagIndex);
  if ((IoRead8(kUpperCmosDataPort) & kCmosPanelFlag) != 0) MicroSecondDelay(kPanelWaitMicroSeconds);
  if (kDisplayPanelStateField.Get(MmioRead32(base + kDisplayPanelState)) == 0) {
    MmioAndThenOr32(base + kDisplayPanelControl, 0xFFFFFFFF, kDisplayPanelControlBit3);
  }
}

// Copies strap bits 1-2 into a display register field: a strap byte of 0x05 gives (0x05 >> 1) & 3
// = 2. If the PPI is missing or the read fails, the register keeps its value.
void ApplyHubDisplayStrap(UINT32 base) {
  SpiFlashPpi* spi = nullptr;
  if (EFI_ERROR(PeiLocatePpi(&kSpiFlashPpiGuid, 0, nullptr, reinterpret_cast<VOID**>(&spi))) ||
      spi == nullptr || spi->ReadHubStraps == nullptr) {
    return;
  }
  UINT8 strap = 0;
  if (EFI_ERROR(spi->ReadHubStraps(spi, kHubStrapDisplayOffset, 1, &strap))) return;
  MmioAndThenOr32(base + kDisplayReg4F074, ~kDisplayReg4F074Field.Mask(),
                  kDisplayReg4F074Field.Put(0, (strap >> 1) & 3));
}

}  // namespace

// Numbers the buses below one root port, adds up the BAR sizes of function 0 of each device there
// and tells whether a display controller is among them. The bus numbers are gone again on return,
// so the caller can't reach those devices afterwards. *legacyOnly is written only when checkRom is
// set and a display is found.
BOOLEAN DisplayScanBehindBridge(UINT32 bridgeBus, UINT32 bridgeDevice, UINT32 bridgeFunction,
                                UINT32* mmioTotal, UINT32 romAddress, UINT32 windowLimit,
                                UINT8 checkRom, UINT8* legacyOnly) {
  PciWrite8(bridgeBus, bridgeDevice, bridgeFunction, kPciSecondaryBusReg, kScanBus);
  PciWrite8(bridgeBus, bridgeDevice, bridgeFunction, kPciSubordinateBusReg, kPciMaxBus);
  // The vendor ID is read-only, so the value written doesn't matter. A PCI Express device learns
  // its bus number from the configuration writes it receives, and this write supplies it before
  // the scan.
  PciWrite16(kScanBus, 0, 0, kPciConfigVendorId, 0);
  const UINT8 highest = PciAssignBridgeBusNumbers(kScanBus);
  bool found = false;
  for (UINT32 bus = kScanBus; bus <= highest; ++bus) {
    for (UINT32 device = 0; device <= kPciMaxDevice; ++device) {
      if (!IsPresent(bus, device, 0)) continue;
      *mmioTotal += SizeOf(bus, device, 0);
      if (!IsDisplay(bus, device, 0)) continue;
      found = true;
      if (checkRom != 0) {
        *legacyOnly = PciScanDisplayOptionRom(romAddress, windowLimit, bus, device, 0) ? 1 : 0;
      }
    }
  }
  // Highest bus first: a bridge can be reached only while the bridges above it still hold their
  // numbers, so clearing bus 1 first would cut off the rest.
  for (UINT32 bus = highest; bus >= kScanBus; --bus) {
    for (UINT32 device = 0; device <= kPciMaxDevice; ++device) {
      if (IsPresent(bus, device, 0) && IsBridge(bus, device, 0))
        PciWrite32(bus, device, 0, kPciPrimaryBusReg, 0);
    }
  }
  // This 32-bit write also covers the secondary and subordinate numbers set at the start.
  PciWrite32(bridgeBus, bridgeDevice, bridgeFunction, kPciPrimaryBusReg, 0);
  return found ? kTrue : kFalse;
}

// *mmioTotal is only added to, so the caller must initialize it. *displayState is read as well as
// written: a display directly on a port doesn't claim the VGA cycles if an earlier scan has
// already recorded a hub port or processor port.
void DisplayDetectBehindRootPorts(INT32* displayState, UINT8 primarySelection, UINT32* mmioTotal,
                                  UINT32 romAddress, UINT32 windowLimit, UINT8 checkRom,
                                  UINT8* legacyOnly) {
  const UINT32 enables = PciRead32(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction,
                                   kHostBridgeDeviceEnables) &
                         kProcessorRootPortEnableMask;
  const bool internal = IsPresent(kGraphicsBus, kGraphicsDevice, kGraphicsFunction);
  const ProcessorRootPort* chosen = nullptr;
  for (const ProcessorRootPort& port : kProcessorRootPorts) {
    if ((enables & port.EnableBit) == 0) continue;
    if ((PciRead16(port.Bus, port.Device, port.Function, kPciSlotStatusReg) &
         kPciSlotStatusPresence) == 0) {
      continue;
    }
    // With secondary and subordinate both 1, configuration cycles reach bus 1 and nothing deeper,
    // which is enough to look at the device on the port itself.
    SetScanBusNumbers(port, kScanBus, kScanBus);
    PciWrite16(kScanBus, 0, 0, kPciConfigVendorId, 0);
    if (IsPresent(kScanBus, 0, 0)) {
      // Higher functions are tried only when function 0 declares itself multi-function; a
      // single-function device may answer to every function number and would then be counted
      // several times.
      const UINT32 last =
          (PciRead8(kScanBus, 0, 0, kPciHeaderTypeReg) & kPciHeaderMultiFunction) != 0
              ? kPciMaxFunction
              : 0;
      for (UINT32 function = 0; function <= last; ++function) {
        if (IsPresent(kScanBus, 0, function)) *mmioTotal += SizeOf(kScanBus, 0, function);
      }
      if (IsDisplay(kScanBus, 0, 0)) {
        // Selection 0 with an internal device present keeps the internal graphics primary. The
        // add-in display's MMIO has been counted by then, but its port gets no VGA cycles.
        const bool internalIsPrimary = internal && primarySelection == 0;
        if (!internalIsPrimary && *displayState != kDisplayStateHubPort &&
            *displayState != kDisplayStateProcessorPort) {
          SetBridgeControl(port, kPciBridgeControlVga | kPciBridgeControlVga16);
          *displayState = kDisplayStateProcessorPort;
          chosen = &port;
          if (checkRom != 0) {
            *legacyOnly =
                PciScanDisplayOptionRom(romAddress, windowLimit, kScanBus, 0, 0) ? 1 : 0;
          }
        }
      } else if (IsBridge(kScanBus, 0, 0)) {
        if (DisplayScanBehindBridge(port.Bus, port.Device, port.Function, mmioTotal, romAddress,
                                    windowLimit, checkRom, legacyOnly) &&
            *displayState != kDisplayStateProcessorPort) {
          *displayState = kDisplayStateProcessorPort;
          SetBridgeControl(port, kPciBridgeControlVga | kPciBridgeControlVga16);
          chosen = &port;
        }
      }
    }
    // Takes bus 1 away from this port so that the next one can use the same number without a
    // conflict.
    SetScanBusNumbers(port, 0, 0);
  }
  if (chosen == nullptr) return;
  // By the PCI bridge rules the ISA bit stops a port from forwarding the upper 768 bytes of each 1
  // KB block in the first 64 KB of I/O space. The other ports get it only once one port has been
  // given the VGA cycles.
  for (const ProcessorRootPort& port : kProcessorRootPorts) {
    if (&port != chosen && IsPresent(port.Bus, port.Device, port.Function))
      SetBridgeControl(port, kPciBridgeControlIsa);
  }
}

// Clears the sizes in the policy block as well as in the control register, so that later readers
// of the policy see no memory wanted for graphics.
void InternalGraphicsDisable(ConfigBlockHeader* block) {
  SetGraphicsControl(static_cast<UINT16>((GraphicsControl() & kGraphicsControlDisableKeep) |
                                         kGraphicsControlVgaDisable));
  ConfigBlockWrite32(block, kGraphicsFlags,
                     kGraphicsStolen.Put(ConfigBlockRead32(block, kGraphicsFlags), 0));
  ConfigBlockWrite16(block, kGraphicsGttSizeCode, 0);
  PciAndThenOr32(kHostBridgeBus, kHostBridgeDevice, kHostBridgeFunction, kHostBridgeDeviceEnables,
                 ~kDeviceEnablesGraphics, 0);
}

// Lends the device temporary BARs from the policy, enables or disables it, and withdraws the BARs
// in both cases. If the policy holds no MMIO base, it returns early and leaves the device as it
// was.
EFI_STATUS InternalGraphicsInit(ConfigBlockHeader* block, INT32* displayState, UINT32* mmioSize) {
  *mmioSize = 0;
  // If the boot mode can't be read, this default counts as a normal boot and the panel wait is not
  // skipped.
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiGetBootMode(&bootMode);
  if (!IsPresent(kGraphicsBus, kGraphicsDevice, kGraphicsFunction)) {
    InternalGraphicsDisable(block);
    return EFI_SUCCESS;
  }
  const UINT32 mmioBase = ConfigBlockRead32(block, kGraphicsMmioBase);
  if (mmioBase == 0) return EFI_SUCCESS;

  PciWrite32(kGraphicsBus, kGraphicsDevice, kGraphicsFunction, kGraphicsRegisterBar,
             mmioBase & kGraphicsRegisterBarBase);
  PciWrite32(kGraphicsBus, kGraphicsDevice, kGraphicsFunction, kGraphicsApertureBar,
             ConfigBlockRead32(block, kGraphicsApertureBase));
  const UINT32 base =
      PciRead32(kGraphicsBus, kGraphicsDevice, kGraphicsFunction, kGraphicsRegisterBar) &
      ~kGraphicsBarFlags;
  PciAndThenOr16(kGraphicsBus, kGraphicsDevice, kGraphicsFunction, kGraphicsCommandReg, 0xFFFF,
                 kGraphicsCommandDecode);

  const UINT32 flags = ConfigBlockRead32(block, kGraphicsFlags);
  const UINT32 mode = kGraphicsMode.Get(flags);
  const UINT32 primary = kGraphicsPrimary.Get(flags);
  bool enable = false;
  // Mode 1 enables regardless of other displays and mode 0 leaves the device off. Higher modes
  // look at the scan: with mode 2 and another display found, primary 1 turns the device off, while
  // primary 0 keeps it on.
  if (mode == 1) {
    enable = true;
  } else if (mode >= 2) {
    enable = !(*displayState != kDisplayStateNone && primary != 0);
  }

  if (!enable) {
    InternalGraphicsDisable(block);
  } else {
    UINT16 control = static_cast<UINT16>((GraphicsControl() & 0x00FF) |
                                         (kGraphicsStolen.Get(flags) << kGraphicsControlStolenShift));
    const UINT16 gtt = ConfigBlockRead16(block, kGraphicsGttSizeCode);
    if (gtt != 0) {
      control = static_cast<UINT16>((control & ~kGraphicsControlGttMask) |
                                    ((gtt & 3u) << kGraphicsControlGttShift));
    }
    SetGraphicsControl(control);
    PciAndThenOr8(kGraphicsBus, kGraphicsDevice, kGraphicsFunction, kGraphicsControl62,
                  kGraphicsControl62EnableKeep, kGraphicsControl62Enable);
    // This can be true only in mode 1, since the higher modes have already turned the device off
    // under the same conditions. The device then runs with its VGA side disabled.
    const bool vgaElsewhere = primary != 0 && *displayState != kDisplayStateNone;
    SetGraphicsControl(static_cast<UINT16>((GraphicsControl() & ~kGraphicsControlVgaDisable) |
                                           (vgaElsewhere ? kGraphicsControlVgaDisable : 0)));
    if ((flags & kGraphicsPanelWait) != 0 && bootMode != BOOT_ON_S3_RESUME) {
      WaitForPanelPower(base);
    }
    MmioAndThenOr32(base + kDisplayReg12482C, kDisplayReg12482CKeep, kDisplayReg12482CValue);
    MmioAndThenOr32(base + kDisplayReg1300B4, kDisplayReg1300B4Keep, kDisplayReg1300B4Value);
    const UINT32 platformInfo = static_cast<UINT32>(ReadMsr(kMsrPlatformInfoLow));
    const UINT32 old = MmioRead32(base + kDisplayRegD00);
    // The old value is ORed in before masking, so bits already set within the kept range survive.
    MmioWrite32(base + kDisplayRegD00,
                (((platformInfo << 3) | old) & kDisplayRegD00Keep) | kDisplayRegD00Set);
    if (GetHostBridgeClass() == kHostBridgeClassWithStraps) ApplyHubDisplayStrap(base);
  }

  // Decode goes off before the BARs are zeroed; otherwise the device would claim addresses from 0
  // up.
  PciAndThenOr16(kGraphicsBus, kGraphicsDevice, kGraphicsFunction, kGraphicsCommandReg,
                 static_cast<UINT16>(~kGraphicsCommandDecode), 0);
  PciWrite32(kGraphicsBus, kGraphicsDevice, kGraphicsFunction, kGraphicsRegisterBar, 0);
  // Bits 0-6 take the policy's value; bit 7 is kept.
  PciAndThenOr8(kGraphicsBus, kGraphicsDevice, kGraphicsFunction, kGraphicsControl62,
                kGraphicsControl62Keep,
                static_cast<UINT8>((flags >> kGraphicsReg62Shift) & kGraphicsControl62Value));
  PciWrite32(kGraphicsBus, kGraphicsDevice, kGraphicsFunction, kGraphicsApertureBar, 0);
  // Sizing a BAR means writing ones to it, so this waits until decode is off.
  if (enable) PciSizeDeviceBars(kGraphicsBus, kGraphicsDevice, kGraphicsFunction, mmioSize);
  return EFI_SUCCESS;
}
