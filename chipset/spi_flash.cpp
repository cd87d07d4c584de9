/*
 * Runs flash reads, writes, erases and status or identifier cycles through the SPI controller, and
 * reports region bounds. SpiFlashInitPpi must run first: it fills the instance with the flash
 * geometry and strap locations that later calls rely on. The transfer functions check their own
 * arguments and meet in SpiFlashRunTransaction, which saves the hold and write-control state, lets
 * RunCycles do the work and then restores it. RunCycles checks the range, splits it with NextChunk
 * and, for each chunk, fills or empties the data window around a start and a WaitCycle. The waits
 * are timed with the power-management timer, so no transaction starts without its I/O base.
 */
#include "chipset/spi_flash.h"

#include "chipset/pm_bases.h"
#include "chipset/pm_regs.h"
#include "chipset/spi_flash_regs.h"
#include "platform/platform.h"

namespace {

// Steps back from the embedded interface to the structure around it: with Ppi at offset 8, a This
// of 0x1008 gives an instance at 0x1000. This must therefore point at the Ppi member itself; a
// copy of the interface elsewhere would lead to unrelated memory.
SpiFlashInstance* InstanceOf(SpiFlashPpi* This) {
  return reinterpret_cast<SpiFlashInstance*>(reinterpret_cast<UINT8*>(This) -
                                             offsetof(SpiFlashInstance, Ppi));
}

// Read from configuration space at each use instead of being kept in the instance, so a window
// that is moved after start-up is still found.
UINT32 RegisterBase(const SpiFlashInstance* instance) {
  return MmioRead32(instance->SpiConfigAddress + kSpiBarReg) & kSpiBarMask;
}

// The ACPI I/O base as the hub has it now: the policy phase may move it after the
// instance was filled. The base captured at start-up serves when the hub cannot
// tell; 0 means no power-management block to hold or time with.
UINT16 CurrentPmBase(const SpiFlashInstance* instance) {
  UINT16 base = 0;
  if (!EFI_ERROR(GetAcpiIoBase(&base)) && base != 0) return base;
  return instance->PmIoBase;
}

// The index register selects what the data register shows, so the write must come first and
// nothing may change the index in between. Section 1, dword 0 is index 0x400.
UINT32 ReadDescriptorDword(UINT32 bar, UINT32 dword) {
  MmioWrite32(bar + kSpiDescriptorIndex,
              kSpiDescriptorIndexField.Put(MmioRead32(bar + kSpiDescriptorIndex), dword));
  return MmioRead32(bar + kSpiDescriptorData);
}

// About 10 microseconds on the power-management timer (the 24-bit count may wrap).
// FALSE when the timer does not run, so that no poll of a wait can last for ever.
bool DelayPmTicks(UINT16 pmBase, UINT32 ticks) {
  const UINT16 port = static_cast<UINT16>(pmBase + kAcpiPmTimer);
  const UINT32 start = IoRead32(port) & kAcpiPmTimerMask;
  UINT32 previous = start;
  UINT32 unchanged = 0;
  for (;;) {
    const UINT32 now = IoRead32(port) & kAcpiPmTimerMask;
    // The masked subtraction keeps the elapsed count right across a wrap: from 0xFFFFF0 to
    // 0x000014 it gives 0x24, which is the 36 ticks of one poll delay.
    if (((now - start) & kAcpiPmTimerMask) >= ticks) return true;
    if (now == previous) {
      if (++unchanged >= kSpiPmTimerStoppedReads) return false;
    } else {
      unchanged = 0;
    }
    previous = now;
  }
}

// Before a transaction (mode 0) the controller only has to be idle. After a cycle
// start (mode 1) the cycle must also have ended: a controller that has not yet
// raised "in progress" at the first poll has not run the cycle, and its data
// window does not hold the result yet.
bool WaitCycle(UINT32 bar, UINT16 pmBase, UINT32 mode) {
  // A mode 0 wait also clears done and error flags left by an earlier cycle, so the mode 1 wait
  // that follows cannot take them for its own. The error is judged from the status read before the
  // clear, and in mode 0 an old error does not fail the wait.
  for (UINT32 poll = 0; poll < kSpiCyclePolls; ++poll) {
    const UINT32 status = MmioRead32(bar + kSpiStatusControl);
    const bool ended = (status & kSpiCycleStatusClear) != 0;
    if ((status & kSpiCycleInProgress) == 0 && (mode == 0 || ended)) {
      MmioWrite32(bar + kSpiStatusControl, kSpiCycleStatusClear);
      return !(mode == 1 && (status & kSpiCycleError) != 0);
    }
    if (!DelayPmTicks(pmBase, kSpiPollDelayPmTicks)) return false;
  }
  return false;
}

// Status-register writes do not count here, so SpiFlashRunTransaction leaves the write-control
// register untouched for them.
bool IsWriteOrErase(UINT32 kind) {
  return kind == SpiFlashKindWrite || kind == SpiFlashKindErase;
}

bool MovesData(UINT32 kind) {
  return kind != SpiFlashKindErase;
}

// offset + length within size, without the sum wrapping.
bool FitsWithin(UINT32 offset, UINT32 length, UINT32 size) {
  return offset <= size && length <= size - offset;
}

// An erase also falls to the default, but NextChunk replaces that value with the 4 KB or 64 KB
// erase type before it is used.
UINT32 CycleTypeOf(UINT32 kind) {
  switch (kind) {
    case SpiFlashKindWrite:
      return kSpiCycleWrite;
    case SpiFlashKindReadSfdp:
      return kSpiCycleReadSfdp;
    case SpiFlashKindReadJedecId:
      return kSpiCycleReadJedecId;
    case SpiFlashKindWriteStatus:
      return kSpiCycleWriteStatus;
    case SpiFlashKindReadStatus:
      return kSpiCycleReadStatus;
    default:
      return kSpiCycleRead;
  }
}

// Bytes of the next cycle and, for an erase, its cycle type.
UINT32 NextChunk(const SpiFlashInstance* instance, UINT32 kind, UINT32 addr, UINT32 length,
                 UINT32* cycleType) {
  *cycleType = CycleTypeOf(kind);
  if (kind == SpiFlashKindErase) {
    // The capability word of the component the address lies in; with a single
    // component that is component 0's.
    const bool inComponent0 = instance->ComponentCountField == 0 || addr < instance->Component0Size;
    const UINT32 capability = instance->ComponentCapability[inComponent0 ? 0 : 1];
    // Both the address and all of the remaining length must be multiples of 64 KB. Erasing 0x20000
    // bytes at 0x10000 takes two 64 KB cycles if the component supports them, but 0x11000 bytes
    // there take seventeen 4 KB cycles: after the first, the address is no longer aligned.
    if (length >= kSpiErase64K && (length % kSpiErase64K) == 0 && (addr % kSpiErase64K) == 0 &&
        (capability & kSpiCapability64KErase) != 0) {
      *cycleType = kSpiCycleErase64K;
      return kSpiErase64K;
    }
    *cycleType = kSpiCycleErase4K;
    // RunCycles has already required 4 KB multiples, so taking this from the remaining length
    // cannot go below zero.
    return kSpiErase4K;
  }
  // These kinds are not split. Their entry points limit the length to the 64-byte data window, so
  // a single cycle can carry it.
  if (kind == SpiFlashKindReadJedecId || kind == SpiFlashKindWriteStatus ||
      kind == SpiFlashKindReadStatus) {
    return length;
  }
  // A chunk stays within its 256-byte page and the 64-byte window, and from 8 bytes up is rounded
  // down to a multiple of 8. For 100 bytes at 0x10F5, 11 are left in the page, so the chunks are
  // 8, 3, 64, 24 and 1.
  UINT32 n = kSpiPageBytes - (addr % kSpiPageBytes);
  if (length < n) n = length;
  if (n >= kSpiDataWindowBytes) return kSpiDataWindowBytes;
  if (n >= 8) return n & ~7u;
  return n;
}

// Multiples of 8 go out as 32-bit words, other counts byte by byte so that nothing past the end of
// the buffer is read. CopyMem through a local word lets the buffer have any alignment.
void CopyToWindow(UINT32 bar, const UINT8* buffer, UINT32 n) {
  if (n % 8 == 0) {
    for (UINT32 i = 0; i < n; i += 4) {
      UINT32 word = 0;
      CopyMem(&word, buffer + i, 4);
      MmioWrite32(bar + kSpiDataWindow + i, word);
    }
    return;
  }
  for (UINT32 i = 0; i < n; ++i) MmioWrite8(bar + kSpiDataWindow + i, buffer[i]);
}

// The counterpart of CopyToWindow, with the same choice of width: a 3-byte identifier is read as
// bytes and does not write past the caller's buffer.
void CopyFromWindow(UINT32 bar, UINT8* buffer, UINT32 n) {
  if (n % 8 == 0) {
    for (UINT32 i = 0; i < n; i += 4) {
      const UINT32 word = MmioRead32(bar + kSpiDataWindow + i);
      CopyMem(buffer + i, &word, 4);
    }
    return;
  }
  for (UINT32 i = 0; i < n; ++i) buffer[i] = MmioRead8(bar + kSpiDataWindow + i);
}

EFI_STATUS RegionBounds(SpiFlashInstance* instance, UINT32 bar, UINT32 region, UINT32* base,
                        UINT32* size) {
  // This case never touches the register window, which lets SpiFlashGetRegion pass a base of 0 for
  // it.
  if (region == kSpiFlashRegionWholeFlash) {
    *base = 0;
    *size = instance->TotalFlashSize;
    return EFI_SUCCESS;
  }
  if (region >= kSpiFlashRegionCount) return EFI_INVALID_PARAMETER;
  const UINT32 value = MmioRead32(bar + kSpiRegion0 + 4 * region);
  if (value == kSpiRegionUnused) return EFI_DEVICE_ERROR;
  // The limit names the last 4 KB block and is inclusive, so one more granule is added to the
  // size. A register value of 0x03FF0100 gives base 0x100000 and size 0x300000.
  const UINT32 baseField = kSpiRegionBase.Get(value);
  const UINT32 limitField = kSpiRegionLimit.Get(value);
  // A limit below the base is how an unused region reads on many descriptors; it
  // has no size (taken as is, the size would wrap to almost 4 GB).
  if (limitField < baseField) return EFI_DEVICE_ERROR;
  *base = baseField * kSpiRegionGranule;
  *size = (limitField - baseField) * kSpiRegionGranule + kSpiRegionGranule;
  return EFI_SUCCESS;
}

// The cycles of one transaction, once the controller set-up is made.
EFI_STATUS RunCycles(SpiFlashInstance* instance, UINT32 bar, UINT16 pmBase, UINT32 region,
                     UINT32 kind, UINT32 offset, UINT32 length, UINT8* buffer) {
  // The controller must be idle before the address, window and control registers are touched for a
  // new cycle.
  if (!WaitCycle(bar, pmBase, 0)) return EFI_DEVICE_ERROR;
  UINT32 base = 0, size = 0;
  const EFI_STATUS status = RegionBounds(instance, bar, region, &base, &size);
  if (EFI_ERROR(status)) return status;
  if (!FitsWithin(offset, length, size)) return EFI_INVALID_PARAMETER;
  UINT32 addr = base + offset;
  if (kind == SpiFlashKindErase && ((length % kSpiErase4K) != 0 || (addr % kSpiErase4K) != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // A length of 0 passes the checks and returns success without starting a cycle.
  while (length > 0) {
    UINT32 cycleType = 0;
    const UINT32 n = NextChunk(instance, kind, addr, length, &cycleType);
    // Data to be written has to be in the window before the cycle starts, while data that was read
    // is copied out only after the wait below has confirmed the end.
    if (kind == SpiFlashKindWrite || kind == SpiFlashKindWriteStatus) CopyToWindow(bar, buffer, n);
    MmioWrite32(bar + kSpiFlashAddress, addr & kSpiFlashAddressMask);
    const UINT32 control = MmioRead32(bar + kSpiStatusControl) & kSpiCycleStartKeepMask;
    // The count field holds bytes minus one, so a full 64-byte window is stored as 63 and fits in
    // six bits. The loop condition keeps n from being 0 here.
    MmioWrite32(bar + kSpiStatusControl,
                kSpiCycleByteCount.Put(control, n - 1) | cycleType | kSpiCycleGo);
    // A failure stops the loop at once; chunks already written or erased stay as they are, so an
    // error does not mean the flash is unchanged.
    if (!WaitCycle(bar, pmBase, 1)) return EFI_DEVICE_ERROR;
    if (MovesData(kind) && kind != SpiFlashKindWrite && kind != SpiFlashKindWriteStatus) {
      CopyFromWindow(bar, buffer, n);
    }
    addr += n;
    // An erase comes with a null buffer, so its pointer is not advanced.
    if (MovesData(kind)) buffer += n;
    length -= n;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadStraps(SpiFlashPpi* This, UINT16 strapBase, UINT16 strapLength, UINT32 offset,
                      UINT32 length, UINT8* buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Length 0 asks for the size of the strap area: the answer is stored as a 16-bit value, so the
  // buffer needs room for two bytes even though the length is 0.
  if (length == 0) {
    CopyMem(buffer, &strapLength, sizeof(strapLength));
    return EFI_SUCCESS;
  }
  if (!FitsWithin(offset, length, strapLength)) return EFI_INVALID_PARAMETER;
  return SpiFlashRunTransaction(This, 0, SpiFlashKindRead, strapBase + offset, length, buffer);
}

// Component 1 lies behind component 0 in the flash's address space.
bool ComponentOffset(const SpiFlashInstance* instance, UINT8 component, UINT32* offset) {
  // The count field is one less than the number of components, so with a value of 0 only component
  // 0 is accepted.
  if (component > instance->ComponentCountField) return false;
  *offset = component == 1 ? instance->Component0Size : 0;
  return true;
}

}  // namespace

EFI_STATUS SpiFlashInitPpi(VOID* memory) {
  if (memory == nullptr) return EFI_INVALID_PARAMETER;
  auto* instance = static_cast<SpiFlashInstance*>(memory);
  instance->Signature = kSpiFlashSignature;
  instance->Zero = 0;
  instance->Ppi.Revision = kSpiFlashPpiRevision;
  instance->Ppi.Read = &SpiFlashRead;
  instance->Ppi.Write = &SpiFlashWrite;
  instance->Ppi.Erase = &SpiFlashErase;
  instance->Ppi.ReadSfdp = &SpiFlashReadSfdp;
  instance->Ppi.ReadJedecId = &SpiFlashReadJedecId;
  instance->Ppi.WriteStatus = &SpiFlashWriteStatus;
  instance->Ppi.ReadStatus = &SpiFlashReadStatus;
  instance->Ppi.GetRegion = &SpiFlashGetRegion;
  instance->Ppi.ReadHubStraps = &SpiFlashReadHubStraps;
  instance->Ppi.ReadProcessorStraps = &SpiFlashReadProcessorStraps;
  instance->SpiConfigAddress = kSpiConfigAddress;
  UINT16 pmBase = 0;
  // Failure here does not fail the set-up. The 0 is only a fallback, since CurrentPmBase asks
  // again at each transaction.
  if (EFI_ERROR(GetAcpiIoBase(&pmBase))) pmBase = 0;
  instance->PmIoBase = pmBase;

  // RegisterBase reads through SpiConfigAddress, so that member has to be filled first.
  const UINT32 bar = RegisterBase(instance);
  instance->ComponentCapability[0] = MmioRead32(bar + kSpiComponent0Capability);
  instance->ComponentCapability[1] = MmioRead32(bar + kSpiComponent1Capability);
  instance->ComponentCountField = static_cast<UINT8>(
      kSpiDescriptorComponentCount.Get(ReadDescriptorDword(bar, kSpiDescriptorComponentCountDword)));
  const UINT32 densities = ReadDescriptorDword(bar, kSpiDescriptorDensityDword);
  // Each density step doubles the size: a field of 5 gives 512 KB << 5, or 16 MB. The second
  // component's density counts only when the descriptor reports more than one component.
  const UINT32 size0 = kSpiComponentSizeUnit << kSpiDescriptorDensity0.Get(densities);
  const UINT32 size1 = kSpiComponentSizeUnit << kSpiDescriptorDensity1.Get(densities);
  instance->Component0Size = instance->ComponentCountField > 0 ? size0 : 0;
  instance->TotalFlashSize = instance->ComponentCountField > 0 ? size0 + size1 : size0;
  const UINT32 hubStraps = ReadDescriptorDword(bar, kSpiDescriptorHubStrapDword);
  // Base and length have different units: a base field of 0x10 means offset 0x100, and a length
  // field of 0x20 means 0x80 bytes. The largest field, 255, still fits in 16 bits after scaling.
  instance->HubStrapBase =
      static_cast<UINT16>(kSpiDescriptorHubStrapBase.Get(hubStraps) * kSpiStrapBaseUnit);
  instance->HubStrapLength =
      static_cast<UINT16>(kSpiDescriptorHubStrapLength.Get(hubStraps) * kSpiStrapLengthUnit);
  const UINT32 processorStraps = ReadDescriptorDword(bar, kSpiDescriptorProcessorStrapDword);
  instance->ProcessorStrapBase = static_cast<UINT16>(
      kSpiDescriptorProcessorStrapBase.Get(processorStraps) * kSpiStrapBaseUnit);
  instance->ProcessorStrapLength = static_cast<UINT16>(
      kSpiDescriptorProcessorStrapLength.Get(processorStraps) * kSpiStrapLengthUnit);
  return EFI_SUCCESS;
}

// From the point where the hold bit is cleared there is a single way out, so denied, failed and
// successful transactions all pass the restoring code at the end. An early return added in between
// would leave the hold bit or write enable changed.
EFI_STATUS SpiFlashRunTransaction(SpiFlashPpi* This, UINT32 region, UINT32 kind, UINT32 offset,
                                  UINT32 length, UINT8* buffer) {
  if (This == nullptr || kind > SpiFlashKindReadStatus) return EFI_INVALID_PARAMETER;
  if (MovesData(kind) && length > 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  SpiFlashInstance* instance = InstanceOf(This);
  // The base is looked up once and used for the whole transaction, so the hold value is written
  // back to the port it was read from.
  const UINT16 pmBase = CurrentPmBase(instance);
  if (pmBase == 0) return EFI_DEVICE_ERROR;  // no timer to bound the waits with
  const UINT16 holdPort = static_cast<UINT16>(pmBase + kAcpiSpiHold);
  const UINT32 configBase = instance->SpiConfigAddress;
  const UINT32 hold = IoRead32(holdPort);
  IoWrite32(holdPort, hold & ~kAcpiSpiHoldBit);
  // Saved before the write path changes the field, because the restoring step below puts this
  // value back.
  const UINT32 savedReadConfig = kSpiReadConfig.Get(MmioRead8(configBase + kSpiWriteControlReg));

  EFI_STATUS status = EFI_SUCCESS;
  const bool writes = IsWriteOrErase(kind);
  if (writes && (MmioRead8(configBase + kSpiWriteControlReg) & kSpiWriteDenied) != 0) {
    status = EFI_ACCESS_DENIED;
  } else {
    if (writes) {
      MmioAndThenOr8(configBase + kSpiWriteControlReg, 0xFF, kSpiWriteEnable);
      MmioAndThenOr8(configBase + kSpiWriteControlReg,
                     static_cast<UINT8>(~kSpiReadConfig.Mask()),
                     static_cast<UINT8>(kSpiReadConfig.Put(0, kSpiReadConfigDuringWrite)));
    }
    status = RunCycles(instance, RegisterBase(instance), pmBase, region, kind, offset, length,
                       buffer);
  }
  // Write enable is cleared whatever it was before, and the read configuration returns to its
  // saved value. Reads changed neither, so they skip this.
  if (writes) {
    MmioAndThenOr8(configBase + kSpiWriteControlReg,
                   static_cast<UINT8>(~(kSpiWriteEnable | kSpiReadConfig.Mask())),
                   static_cast<UINT8>(kSpiReadConfig.Put(0, savedReadConfig)));
  }
  IoWrite32(holdPort, hold);
  return status;
}

BOOLEAN SpiFlashWaitCycleDone(SpiFlashPpi* This, UINT32 registerBase, UINT32 mode) {
  if (This == nullptr) return kFalse;
  const UINT16 pmBase = CurrentPmBase(InstanceOf(This));
  if (pmBase == 0) return kFalse;
  return WaitCycle(registerBase, pmBase, mode) ? kTrue : kFalse;
}

EFI_STATUS EFIAPI SpiFlashRead(SpiFlashPpi* This, UINT32 region, UINT32 offset, UINT32 length,
                               UINT8* buffer) {
  return SpiFlashRunTransaction(This, region, SpiFlashKindRead, offset, length, buffer);
}

EFI_STATUS EFIAPI SpiFlashWrite(SpiFlashPpi* This, UINT32 region, UINT32 offset, UINT32 length,
                                const UINT8* buffer) {
  // The cast only suits the shared signature: for a write, RunCycles passes the buffer to
  // CopyToWindow, which takes it as const.
  return SpiFlashRunTransaction(This, region, SpiFlashKindWrite, offset, length,
                                const_cast<UINT8*>(buffer));
}

EFI_STATUS EFIAPI SpiFlashErase(SpiFlashPpi* This, UINT32 region, UINT32 offset, UINT32 length) {
  return SpiFlashRunTransaction(This, region, SpiFlashKindErase, offset, length, nullptr);
}

EFI_STATUS EFIAPI SpiFlashReadSfdp(SpiFlashPpi* This, UINT8 component, UINT32 offset,
                                   UINT32 length, UINT8* buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 componentOffset = 0;
  if (!ComponentOffset(InstanceOf(This), component, &componentOffset)) return EFI_INVALID_PARAMETER;
  // Guards the sum passed on below. RunCycles then checks that sum against the total flash size,
  // not against the end of the chosen component.
  if (offset > 0xFFFFFFFFu - componentOffset) return EFI_INVALID_PARAMETER;
  return SpiFlashRunTransaction(This, kSpiFlashRegionWholeFlash, SpiFlashKindReadSfdp,
                                offset + componentOffset, length, buffer);
}

EFI_STATUS EFIAPI SpiFlashReadJedecId(SpiFlashPpi* This, UINT8 component, UINT32 length,
                                      UINT8* buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 componentOffset = 0;
  if (!ComponentOffset(InstanceOf(This), component, &componentOffset)) return EFI_INVALID_PARAMETER;
  // One cycle carries the whole identifier: at most the data window.
  if (length > kSpiDataWindowBytes) return EFI_INVALID_PARAMETER;
  return SpiFlashRunTransaction(This, kSpiFlashRegionWholeFlash, SpiFlashKindReadJedecId,
                                componentOffset, length, buffer);
}

EFI_STATUS EFIAPI SpiFlashWriteStatus(SpiFlashPpi* This, UINT32 length, const UINT8* buffer) {
  if (This == nullptr || length > kSpiDataWindowBytes) return EFI_INVALID_PARAMETER;
  // With the configuration locked, the request is refused before the hold bit or any cycle
  // register is touched.
  if ((MmioRead32(RegisterBase(InstanceOf(This)) + kSpiStatusControl) & kSpiConfigLocked) != 0) {
    return EFI_ACCESS_DENIED;
  }
  return SpiFlashRunTransaction(This, kSpiFlashRegionWholeFlash, SpiFlashKindWriteStatus, 0, length,
                                const_cast<UINT8*>(buffer));
}

EFI_STATUS EFIAPI SpiFlashReadStatus(SpiFlashPpi* This, UINT32 length, UINT8* buffer) {
  // This and the buffer are checked in SpiFlashRunTransaction before either is used.
  if (length > kSpiDataWindowBytes) return EFI_INVALID_PARAMETER;
  return SpiFlashRunTransaction(This, kSpiFlashRegionWholeFlash, SpiFlashKindReadStatus, 0, length,
                                buffer);
}

EFI_STATUS EFIAPI SpiFlashGetRegion(SpiFlashPpi* This, UINT32 region, UINT32* base, UINT32* size) {
  if (This == nullptr || base == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  // Only reads registers or the stored size, so it starts no cycle, needs no timer and leaves the
  // hold bit alone.
  SpiFlashInstance* instance = InstanceOf(This);
  const UINT32 bar = region == kSpiFlashRegionWholeFlash ? 0 : RegisterBase(instance);
  return RegionBounds(instance, bar, region, base, size);
}

EFI_STATUS EFIAPI SpiFlashReadHubStraps(SpiFlashPpi* This, UINT32 offset, UINT32 length,
                                        UINT8* buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  const SpiFlashInstance* instance = InstanceOf(This);
  // Base and length come from the descriptor values captured by SpiFlashInitPpi; the offset is
  // relative to the strap area, and ReadStraps keeps the request inside it.
  return ReadStraps(This, instance->HubStrapBase, instance->HubStrapLength, offset, length, buffer);
}

EFI_STATUS EFIAPI SpiFlashReadProcessorStraps(SpiFlashPpi* This, UINT32 offset, UINT32 length,
                                              UINT8* buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  const SpiFlashInstance* instance = InstanceOf(This);
  // Same path as the hub straps, with the processor area's own base and length as the bounds.
  return ReadStraps(This, instance->ProcessorStrapBase, instance->ProcessorStrapLength, offset,
                    length, buffer);
}
