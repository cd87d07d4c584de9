/*
 * Numbers the buses below the hub root ports for the time of a walk, adds up the memory BAR sizes
 * of the devices found there and looks for the first VGA display. PciSizeHubRootPortDevices drives
 * this part; on request it has the display's expansion ROM mapped through the bridges above it and
 * its images read. The ROM search steers by the bus numbers held in the bridges, so it has to run
 * after the numbering and before the clean-up that zeroes them.
 */
#include "hostbridge/pci_walk.h"

#include "chipset/io_hub_identity.h"
#include "cpu/processor_identity.h"
#include "hostbridge/host_bridge_links.h"
#include "hostbridge/pci_config_regs.h"
#include "hub/root_ports.h"
#include "platform/platform.h"

namespace {

// Bridges directly below a hub root port whose bus range is left out of sizing.
constexpr UINT16 kSkippedBridgeVendorId = 0xC0DE;
constexpr UINT16 kSkippedBridgeDeviceIds[] = {0x1E20, 0x1E21, 0x1E22, 0x1E23,
                                              0x1E24, 0x1E25, 0x1E26};

// The processor's root ports, tried first when a display's ROM is mapped.
constexpr UINT32 kProcessorRootPortDevice = 1;
constexpr UINT32 kProcessorRootPortFunctions[] = {0, 1, 2};

bool IsPresent(UINT32 bus, UINT32 device, UINT32 function) {
  return PciRead16(bus, device, function, kPciConfigVendorId) != kPciVendorAbsent;
}

UINT16 ClassCodeOf(UINT32 bus, UINT32 device, UINT32 function) {
  return PciRead16(bus, device, function, kPciClassCodeReg);
}

bool IsMultiFunction(UINT32 bus, UINT32 device) {
  return (PciRead8(bus, device, 0, kPciHeaderTypeReg) & kPciHeaderMultiFunction) != 0;
}

bool IsPresentBridge(UINT32 bus, UINT32 device, UINT32 function) {
  return IsPresent(bus, device, function) &&
         ClassCodeOf(bus, device, function) == kPciClassPciBridge;
}

// A configuration write to register 0 of (bus, 0, 0): the device there latches its
// bus number from it.
void LetBusCapture(UINT8 bus) {
  // The vendor id is read-only, so the written 0 changes nothing. The bridge above must already
  // route this bus, which is why SetBusNumbers comes first.
  PciWrite16(bus, 0, 0, kPciConfigVendorId, 0);
}

void SetBusNumbers(UINT32 bus, UINT32 device, UINT32 function, UINT8 primary, UINT8 secondary,
                   UINT8 subordinate) {
  PciWrite8(bus, device, function, kPciPrimaryBusReg, primary);
  PciWrite8(bus, device, function, kPciSecondaryBusReg, secondary);
  PciWrite8(bus, device, function, kPciSubordinateBusReg, subordinate);
}

bool IsSkippedBridge(UINT8 bus) {
  if (PciRead16(bus, 0, 0, kPciConfigVendorId) != kSkippedBridgeVendorId) return false;
  const UINT16 id = PciRead16(bus, 0, 0, kPciConfigDeviceId);
  for (UINT16 listed : kSkippedBridgeDeviceIds) {
    if (id == listed) return true;
  }
  return false;
}

// Functions of a present device to visit: 0-7 on a multi-function device, else 0.
UINT32 LastFunctionOf(UINT32 bus, UINT32 device) {
  // Function 0 decides, because a single-function device may answer on the other function numbers
  // too and would then be counted several times.
  return IsMultiFunction(bus, device) ? kPciMaxFunction : 0;
}

// The return value is the ROM verdict and means something only when *found is 1; with *found 0 the
// target was not reached through this port.
BOOLEAN CheckRomBehindPort(UINT32 device, UINT32 function, UINT32 romAddress, UINT32 windowLimit,
                           UINT32 targetBus, UINT32 targetDevice, UINT32 targetFunction,
                           UINT8* found) {
  *found = 0;
  if (!IsPresent(0, device, function)) return kFalse;
  const UINT8 secondary = PciRead8(0, device, function, kPciSecondaryBusReg);
  const UINT8 subordinate = PciRead8(0, device, function, kPciSubordinateBusReg);
  // A secondary bus of 0 marks a port without bus numbers. Otherwise the target must lie in the
  // port's range: 2-4 takes bus 3 and rejects bus 5.
  if (secondary == 0 || targetBus < secondary || targetBus > subordinate) return kFalse;
  return PciCheckRomBehindBridge(0, device, function, romAddress, windowLimit, secondary,
                                 subordinate, targetBus, targetDevice, targetFunction, found);
}

}  // namespace

// Depth first: each bridge's whole subtree is numbered before the next bridge on the same bus. If
// bus 1 holds two bridges and the first has one more below it, the first gets 2, the inner one 3
// and the second 4, and the call returns 4. Without a bridge it returns the bus itself.
UINT8 PciAssignBridgeBusNumbers(UINT8 bus) {
  UINT8 next = bus;
  UINT8 highest = 0;
  for (UINT32 device = 0; device <= kPciMaxDevice; ++device) {
    if (!IsPresentBridge(bus, device, 0)) continue;
    // An 8-bit bus number cannot go past 255; wrapping to bus 0 would walk the
    // hierarchy again from the top.
    if (next == kPciMaxBus) break;
    const UINT8 secondary = static_cast<UINT8>(next + 1);
    // The subordinate number stays at 255 during the recursion, since a bridge forwards
    // configuration cycles only for buses within its range and the depth below is not known yet.
    // It is narrowed to the real value afterwards.
    SetBusNumbers(bus, device, 0, bus, secondary, kPciMaxBus);
    LetBusCapture(secondary);
    next = highest = PciAssignBridgeBusNumbers(secondary);
    PciWrite8(bus, device, 0, kPciSubordinateBusReg, highest);
  }
  return highest != 0 ? highest : bus;
}

void PciSizeDeviceBars(UINT32 bus, UINT32 device, UINT32 function, UINT32* total) {
  *total = 0;
  if (PciRead8(bus, device, function, kPciBaseClassReg) == kPciBaseClassBridge) return;
  for (UINT32 reg = kPciFirstBarReg; reg <= kPciLastBarReg; reg += 4) {
    const UINT32 saved = PciRead32(bus, device, function, reg);
    // Address bits below the BAR's size are hardwired to 0, so writing all ones and reading back
    // shows the size. The saved value goes back at once, before any test can skip the rest of the
    // loop body.
    PciWrite32(bus, device, function, reg, 0);
    PciWrite32(bus, device, function, reg, 0xFFFFFFFF);
    const UINT32 probed = PciRead32(bus, device, function, reg);
    PciWrite32(bus, device, function, reg, saved);
    // An unimplemented BAR reads the same both times, and I/O BARs take no MMIO space. For a
    // memory BAR, a probe of 0xFFF00008 masks to 0xFFF00000, whose two's complement is 0x00100000,
    // or 1 MB.
    if (probed == saved || (saved & kPciBarIoSpace) != 0) continue;
    *total += ~(probed & kPciBarMemoryAddressMask) + 1;
    // The upper half of a 64-bit BAR is not a BAR of its own.
    if (kPciBarMemoryType.Get(saved) == kPciBarMemoryType64) reg += 4;
  }
}

// Follows the chain of images and remembers which kinds it met. The ROM must already be mapped and
// decoding at the address. A malformed image ends the walk, but the images accepted before it
// still count.
BOOLEAN PciIsLegacyOnlyRom(UINT32 romLength, UINT32 address) {
  UINT32 offset = 0;
  UINT64 consumed = 0;
  bool legacy = false, efi = false, first = true;
  UINT8 indicator = 0;
  do {
    const UINT32 image = address + offset;
    if (MmioRead16(image) != kRomImageSignature) {
      if (first) return kFalse;
      // Not an image start: look again one 512-byte step further.
      offset += kRomUnitBytes;
      consumed += kRomUnitBytes;
      // This jumps to the loop condition, so the search through a gap still ends at romLength.
      continue;
    }
    first = false;
    const UINT16 data = MmioRead16(image + kRomImageDataOffset);
    // The data structure must be dword aligned and inside the ROM. The 0x18 bytes added to its
    // offset also leave room for the fields read from it, the last of which is at 0x15.
    if (data == 0 || (data & 3) != 0 || consumed + kRomImageDataOffset + data > romLength) break;
    const UINT32 structure = image + data;
    if (MmioRead32(structure) != kRomDataSignature) break;
    const UINT16 units = MmioRead16(structure + kRomDataImageLength);
    // An image of length 0 would be read again and again: the chain ends there.
    if (units == 0) break;
    // The length is checked before the image is classified, so one that runs past the ROM is not
    // counted. A length of 0x80 units is 65536 bytes.
    consumed += static_cast<UINT64>(kRomUnitBytes) * units;
    if (consumed > romLength) break;
    indicator = MmioRead8(structure + kRomDataIndicator);
    const UINT8 codeType = MmioRead8(structure + kRomDataCodeType);
    if (codeType == kRomCodeTypeLegacy) {
      legacy = true;
    } else if (codeType == kRomCodeTypeEfi) {
      const UINT16 machine = MmioRead16(image + kRomImageMachineType);
      // EFI images for other machine types count neither as EFI nor as legacy.
      if (machine == kRomMachineX64 || machine == kRomMachineEbc) efi = true;
    }
    offset += kRomUnitBytes * units;
  } while ((indicator & kRomIndicatorLastImage) == 0 && offset < romLength);
  return legacy && !efi ? kTrue : kFalse;
}

// Calls itself once per bridge level until the secondary bus is the target's, opening windows on
// the way down and closing them on the way back. *found is written only on the target's bus, so
// the caller must set it to 0 beforehand.
BOOLEAN PciCheckRomBehindBridge(UINT32 bridgeBus, UINT32 bridgeDevice, UINT32 bridgeFunction,
                                UINT32 romAddress, UINT32 windowLimit, UINT8 secondaryBus,
                                UINT8 subordinateBus, UINT32 targetBus, UINT32 targetDevice,
                                UINT32 targetFunction, UINT8* found) {
  // Open the bridge's memory window over [ROM address, window limit].
  PciWrite32(bridgeBus, bridgeDevice, bridgeFunction, kPciMemoryWindowReg,
             (romAddress >> 16) | (windowLimit & kPciWindowLimitMask));
  // Decode goes on only after the window is set. ROM address 0xE0000000 with limit 0xE00F0000
  // gives the register value 0xE00FE000, a window of 1 MB.
  PciAndThenOr16(bridgeBus, bridgeDevice, bridgeFunction, kPciCommandReg, 0xFFFF,
                 kPciCommandMemory);
  BOOLEAN result = kFalse;
  if (secondaryBus == targetBus) {
    if (!IsPresent(targetBus, targetDevice, targetFunction)) {
      *found = 0;
    } else {
      *found = 1;
      // Bit 0 of the probe value is clear, so the ROM does not decode while its BAR holds the size
      // pattern.
      PciWrite32(targetBus, targetDevice, targetFunction, kPciRomBarReg, kPciRomBarSizeProbe);
      const UINT32 mask =
          PciRead32(targetBus, targetDevice, targetFunction, kPciRomBarReg) & kPciRomBarAddressMask;
      // A mask of 0 means there is no ROM BAR, and a mask with every address bit set is also what
      // an all-ones read gives. Neither is mapped, and the result stays kFalse.
      if (mask != 0 && mask != kPciRomBarAddressMask) {
        PciWrite32(targetBus, targetDevice, targetFunction, kPciRomBarReg,
                   romAddress | kPciRomBarEnable);
        PciAndThenOr16(targetBus, targetDevice, targetFunction, kPciCommandReg, 0xFFFF,
                       kPciCommandMemory);
        // The mask turns into a length here: 0xFFFF0000 becomes 0x10000, 64 KB.
        result = PciIsLegacyOnlyRom(~mask + 1, romAddress);
        PciAndThenOr16(targetBus, targetDevice, targetFunction, kPciCommandReg,
                       static_cast<UINT16>(~kPciCommandMemory), 0);
      }
      // The size probe or the mapping must not stay behind.
      PciWrite32(targetBus, targetDevice, targetFunction, kPciRomBarReg, 0);
    }
  } else {
    bool entered = false;
    for (UINT32 device = 0; device <= kPciMaxDevice && !entered; ++device) {
      if (!IsPresent(secondaryBus, device, 0)) continue;
      const UINT32 last = LastFunctionOf(secondaryBus, device);
      for (UINT32 function = 0; function <= last && !entered; ++function) {
        if (!IsPresentBridge(secondaryBus, device, function)) continue;
        const UINT8 secondary = PciRead8(secondaryBus, device, function, kPciSecondaryBusReg);
        const UINT8 subordinate = PciRead8(secondaryBus, device, function, kPciSubordinateBusReg);
        // Bus numbers grow downwards; a bridge that claims otherwise would lead the
        // search in a circle.
        if (secondary <= secondaryBus || targetBus < secondary || targetBus > subordinate) continue;
        entered = true;
        // This bridge's window is still open during the call, as reads of the ROM must pass every
        // bridge above the target.
        result = PciCheckRomBehindBridge(secondaryBus, device, function, romAddress, windowLimit,
                                         secondary, subordinate, targetBus, targetDevice,
                                         targetFunction, found);
      }
    }
  }
  // Close the bridge again.
  PciAndThenOr16(bridgeBus, bridgeDevice, bridgeFunction, kPciCommandReg,
                 static_cast<UINT16>(~kPciCommandMemory), 0);
  PciWrite32(bridgeBus, bridgeDevice, bridgeFunction, kPciMemoryWindowReg, 0);
  (void)subordinateBus;
  return result;
}

BOOLEAN PciScanDisplayOptionRom(UINT32 romAddress, UINT32 windowLimit, UINT32 targetBus,
                                UINT32 targetDevice, UINT32 targetFunction) {
  UINT8 found = 0;
  if (HostBridgeHasPcieLinks(GetCpuSignature())) {
    for (UINT32 function : kProcessorRootPortFunctions) {
      const BOOLEAN result =
          CheckRomBehindPort(kProcessorRootPortDevice, function, romAddress, windowLimit,
                             targetBus, targetDevice, targetFunction, &found);
      // Testing *found rather than the result lets a kFalse verdict for the right device end the
      // search as well.
      if (found != 0) return result;
    }
  }
  const UINT8 ports = GetIoHubRootPortCount();
  for (UINT8 index = 0; index < ports; ++index) {
    UINT32 device = 0, function = 0;
    if (EFI_ERROR(HubRootPortGetDeviceFunction(index, &device, &function))) continue;
    const BOOLEAN result = CheckRomBehindPort(device, function, romAddress, windowLimit,
                                              targetBus, targetDevice, targetFunction, &found);
    if (found != 0) return result;
  }
  return kFalse;
}

// Sizes are added to *mmioTotal, so the caller supplies the starting value. *displayState is
// written only when a display is found, and *legacyOnly only if checkRom is set as well.
void PciSizeHubRootPortDevices(UINT32* mmioTotal, INT32* displayState, UINT32 romAddress,
                               UINT32 windowLimit, UINT8 checkRom, UINT8* legacyOnly) {
  const UINT8 ports = GetIoHubRootPortCount();
  // Bus assignment, port by port.
  UINT8 secondary = 1;
  UINT8 highest = 0;
  bool skipping = false;
  UINT8 skipFirst = 0, skipLast = 0;
  for (UINT8 index = 0; index < ports; ++index) {
    UINT32 device = 0, function = 0;
    if (EFI_ERROR(HubRootPortGetDeviceFunction(index, &device, &function))) continue;
    if (!IsPresent(0, device, function)) continue;
    // Every bus number is in use: the ports that follow stay unnumbered.
    if (secondary == 0) break;
    SetBusNumbers(0, device, function, 0, secondary, secondary);
    PciWrite8(0, device, function, kPciSubordinateBusReg, kPciMaxBus);
    LetBusCapture(secondary);
    // Ports take consecutive ranges: if the first port has one bridge below it, it covers buses
    // 1-2 and the next port starts at 3.
    highest = PciAssignBridgeBusNumbers(secondary);
    PciWrite8(0, device, function, kPciSubordinateBusReg, highest);
    if (IsSkippedBridge(secondary)) {
      skipping = true;
      skipFirst = secondary;
      skipLast = highest;
    }
    // After bus 255 this wraps to 0, which the check at the top of the loop takes as the end of
    // the numbers.
    secondary = static_cast<UINT8>(highest + 1);
  }

  // Sizing, and the first display controller.
  bool displayFound = false;
  for (UINT32 bus = 1; bus <= highest; ++bus) {
    // Devices in the skipped range add nothing to the total and are not considered as displays
    // either.
    if (skipping && bus >= skipFirst && bus <= skipLast) continue;
    for (UINT32 device = 0; device <= kPciMaxDevice; ++device) {
      if (!IsPresent(bus, device, 0)) continue;
      const UINT32 last = LastFunctionOf(bus, device);
      for (UINT32 function = 0; function <= last; ++function) {
        if (!IsPresent(bus, device, function)) continue;
        UINT32 size = 0;
        PciSizeDeviceBars(bus, device, function, &size);
        *mmioTotal += size;
        // The size is already added at this point, so later displays still count towards the total
        // but no longer change the display state.
        if (displayFound || ClassCodeOf(bus, device, function) != kPciClassVgaDisplay) continue;
        displayFound = true;
        *displayState = kDisplayStateHubPort;
        if (checkRom != 0) {
          *legacyOnly =
              PciScanDisplayOptionRom(romAddress, windowLimit, bus, device, function) ? 1 : 0;
        }
      }
    }
  }

  // Clean-up: the deepest buses first, so that every bridge is still reachable.
  for (UINT32 bus = highest; bus >= 1; --bus) {
    for (UINT32 device = 0; device <= kPciMaxDevice; ++device) {
      // The dword write clears the primary, secondary and subordinate numbers together. Function 0
      // is enough, because the numbering touched no other function on these buses.
      if (IsPresentBridge(bus, device, 0)) PciWrite32(bus, device, 0, kPciPrimaryBusReg, 0);
    }
  }
  for (UINT8 index = 0; index < ports; ++index) {
    UINT32 device = 0, function = 0;
    if (EFI_ERROR(HubRootPortGetDeviceFunction(index, &device, &function))) continue;
    // The root ports come last: once their numbers are gone, the buses below can no longer be
    // reached.
    if (IsPresent(0, device, function)) PciWrite32(0, device, function, kPciPrimaryBusReg, 0);
  }
}
