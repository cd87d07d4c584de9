// SpiFlashPpi: flash access for later firmware modules through the SPI controller's
// hardware sequencing. Layout read by other modules (32-bit pointers).
#pragma once

#include <cstddef>

#include "pi/uefi_base.h"

// Regions 0-5 are the descriptor's flash regions (0 holds the descriptor with its
// strap areas); region 6 is the whole flash.
constexpr UINT32 kSpiFlashRegionCount = 6;
// Equal to kSpiFlashRegionCount, so a test of the form Region < kSpiFlashRegionCount accepts the
// descriptor regions alone and the whole-flash index needs a case of its own.
constexpr UINT32 kSpiFlashRegionWholeFlash = 6;
constexpr UINT32 kSpiFlashPpiRevision = 1;

// Declared ahead because the function types below take a pointer to the table that in turn holds
// them.
struct SpiFlashPpi;
typedef EFI_STATUS(EFIAPI* SPI_FLASH_READ)(SpiFlashPpi* This, UINT32 Region, UINT32 Offset,
                                           UINT32 Length, UINT8* Buffer);
typedef EFI_STATUS(EFIAPI* SPI_FLASH_WRITE)(SpiFlashPpi* This, UINT32 Region, UINT32 Offset,
                                            UINT32 Length, const UINT8* Buffer);
typedef EFI_STATUS(EFIAPI* SPI_FLASH_ERASE)(SpiFlashPpi* This, UINT32 Region, UINT32 Offset,
                                            UINT32 Length);
typedef EFI_STATUS(EFIAPI* SPI_FLASH_READ_SFDP)(SpiFlashPpi* This, UINT8 Component, UINT32 Offset,
                                                UINT32 Length, UINT8* Buffer);
typedef EFI_STATUS(EFIAPI* SPI_FLASH_READ_JEDEC_ID)(SpiFlashPpi* This, UINT8 Component,
                                                    UINT32 Length, UINT8* Buffer);
typedef EFI_STATUS(EFIAPI* SPI_FLASH_WRITE_STATUS)(SpiFlashPpi* This, UINT32 Length,
                                                   const UINT8* Buffer);
typedef EFI_STATUS(EFIAPI* SPI_FLASH_READ_STATUS)(SpiFlashPpi* This, UINT32 Length, UINT8* Buffer);
typedef EFI_STATUS(EFIAPI* SPI_FLASH_GET_REGION)(SpiFlashPpi* This, UINT32 Region, UINT32* Base,
                                                 UINT32* Size);
typedef EFI_STATUS(EFIAPI* SPI_FLASH_READ_STRAPS)(SpiFlashPpi* This, UINT32 Offset, UINT32 Length,
                                                  UINT8* Buffer);

// Other modules find a member by its byte offset, so reordering or inserting members changes which
// function they call.
struct SpiFlashPpi {
  UINT32 Revision;
  SPI_FLASH_READ Read;
  SPI_FLASH_WRITE Write;
  SPI_FLASH_ERASE Erase;
  SPI_FLASH_READ_SFDP ReadSfdp;
  SPI_FLASH_READ_JEDEC_ID ReadJedecId;
  SPI_FLASH_WRITE_STATUS WriteStatus;
  SPI_FLASH_READ_STATUS ReadStatus;
  SPI_FLASH_GET_REGION GetRegion;
  // Both strap readers have the same function type, so the compiler would accept them swapped in
  // an initializer; their position is what tells them apart.
  SPI_FLASH_READ_STRAPS ReadHubStraps;
  SPI_FLASH_READ_STRAPS ReadProcessorStraps;
};
// One 4-byte revision plus ten 4-byte pointers make 44 bytes, 0x2C. A build with 64-bit pointers
// stops here instead of producing a table that its readers would misinterpret.
static_assert(sizeof(SpiFlashPpi) == 0x2C);
static_assert(offsetof(SpiFlashPpi, Read) == 0x04);
static_assert(offsetof(SpiFlashPpi, Erase) == 0x0C);
static_assert(offsetof(SpiFlashPpi, ReadJedecId) == 0x14);
static_assert(offsetof(SpiFlashPpi, ReadStatus) == 0x1C);
static_assert(offsetof(SpiFlashPpi, GetRegion) == 0x20);
static_assert(offsetof(SpiFlashPpi, ReadProcessorStraps) == 0x28);
