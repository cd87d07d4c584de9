// The SPI flash PPI: flash cycles through the SPI controller's hardware sequencing
// (read, write and erase within a flash region, SFDP and JEDEC-ID reads per
// component, status-register access, region bounds and the descriptor's two strap
// areas), with the controller geometry captured once at start-up.
#pragma once

#include <cstddef>

#include "pi/uefi_base.h"
#include "spi_flash_ppi.h"

// The instance the PPI's interface lives in; every member reaches it from This.
struct SpiFlashInstance {
  UINT32 Signature;  // "OSPI"
  UINT32 Zero;
  SpiFlashPpi Ppi;
  UINT16 PmIoBase;
  UINT32 SpiConfigAddress;
  UINT32 ComponentCapability[2];
  UINT16 HubStrapBase;
  UINT16 HubStrapLength;
  UINT16 ProcessorStrapBase;
  UINT16 ProcessorStrapLength;
  UINT8 ComponentCountField;  // components - 1
  UINT32 Component0Size;      // 0 with one component
  UINT32 TotalFlashSize;
};
static_assert(offsetof(SpiFlashInstance, Ppi) == 8);
// It sits at +0x0C of the 104-byte PPI block.
static_assert(sizeof(SpiFlashInstance) <= 104 - 0x0C);

constexpr UINT32 kSpiFlashSignature = 'O' | 'S' << 8 | 'P' << 16 | 'I' << 24;

enum SpiFlashKind : UINT32 {
  SpiFlashKindRead = 0,
  SpiFlashKindWrite = 1,
  SpiFlashKindErase = 2,
  SpiFlashKindReadSfdp = 3,
  SpiFlashKindReadJedecId = 4,
  SpiFlashKindWriteStatus = 5,
  SpiFlashKindReadStatus = 6,
};

// Wait bound of one cycle: 600000 polls about 10 microseconds apart (about 6 s).
constexpr UINT32 kSpiCyclePolls = 600000;
constexpr UINT32 kSpiPollDelayPmTicks = 36;
// A power-management timer that shows the same count this many reads in a row is
// stopped (it ticks every 279 ns, faster than a port read).
constexpr UINT32 kSpiPmTimerStoppedReads = 1024;
constexpr UINT32 kSpiPageBytes = 256;
constexpr UINT32 kSpiErase4K = 0x1000;
constexpr UINT32 kSpiErase64K = 0x10000;

EFI_STATUS SpiFlashInitPpi(VOID* instance);

EFI_STATUS EFIAPI SpiFlashRead(SpiFlashPpi* This, UINT32 region, UINT32 offset, UINT32 length,
                               UINT8* buffer);
EFI_STATUS EFIAPI SpiFlashWrite(SpiFlashPpi* This, UINT32 region, UINT32 offset, UINT32 length,
                                const UINT8* buffer);
EFI_STATUS EFIAPI SpiFlashErase(SpiFlashPpi* This, UINT32 region, UINT32 offset, UINT32 length);
EFI_STATUS EFIAPI SpiFlashReadSfdp(SpiFlashPpi* This, UINT8 component, UINT32 offset,
                                   UINT32 length, UINT8* buffer);
EFI_STATUS EFIAPI SpiFlashReadJedecId(SpiFlashPpi* This, UINT8 component, UINT32 length,
                                      UINT8* buffer);
EFI_STATUS EFIAPI SpiFlashWriteStatus(SpiFlashPpi* This, UINT32 length, const UINT8* buffer);
EFI_STATUS EFIAPI SpiFlashReadStatus(SpiFlashPpi* This, UINT32 length, UINT8* buffer);
EFI_STATUS EFIAPI SpiFlashGetRegion(SpiFlashPpi* This, UINT32 region, UINT32* base, UINT32* size);
EFI_STATUS EFIAPI SpiFlashReadHubStraps(SpiFlashPpi* This, UINT32 offset, UINT32 length,
                                        UINT8* buffer);
EFI_STATUS EFIAPI SpiFlashReadProcessorStraps(SpiFlashPpi* This, UINT32 offset, UINT32 length,
                                              UINT8* buffer);

EFI_STATUS SpiFlashRunTransaction(SpiFlashPpi* This, UINT32 region, UINT32 kind, UINT32 offset,
                                  UINT32 length, UINT8* buffer);
// Mode 0: waits for the controller to be idle. Mode 1: waits for the cycle just
// started to end, FALSE when it ended in error.
BOOLEAN SpiFlashWaitCycleDone(SpiFlashPpi* This, UINT32 registerBase, UINT32 mode);
