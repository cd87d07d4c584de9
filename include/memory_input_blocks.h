// Fields of the policy blocks that memory initialization takes its inputs from,
// besides the memory configuration block itself (whose first 256 bytes the module
// copies whole). Offsets count from the start of the block, header included.
#pragma once

#include "pi/uefi_base.h"

// HostBridgeMiscConfigBlock
constexpr UINT32 kHostBridgeMiscSpdAddressOffset = 0x1C;  // 4 bytes, index 2 x channel + DIMM;
                                                          // 0 = soldered-down memory
constexpr UINT32 kHostBridgeMiscSecondaryMmioBaseOffset = 0x34;
constexpr UINT32 kHostBridgeMiscSmramSizeOffset = 0x38;       // bytes
constexpr UINT32 kHostBridgeMiscSmramExtraSizeOffset = 0x40;  // bytes
constexpr UINT32 kHostBridgeMiscPlatformTypeOffset = 0x44;
constexpr UINT32 kHostBridgeMiscCarveOutFlagOffset = 0x50;
constexpr UINT32 kHostBridgeMiscMmioSizeOffset = 0x54;  // 16-bit, MB

// GraphicsConfigBlock
constexpr UINT32 kGraphicsStolenSizeOffset = 0x1C;  // 32-bit; bits 5-12 the stolen-size code
constexpr UINT32 kGraphicsGttSizeOffset = 0x24;     // GTT size code: 1 << code MB

// ProcessorSecurityConfigBlock
constexpr UINT32 kProcessorSecurityReservedRangeSizeOffset = 0x1C;  // 32-bit, bytes

// ProcessorMailboxConfigBlock
constexpr UINT32 kProcessorMailboxFlagsOffset = 0x1C;  // bit 0

// MemoryCallbackConfigBlock: 32-bit pointers to data the platform keeps.
constexpr UINT32 kMemoryCallbackSpdImagesPtrOffset = 0xF0;      // 512 bytes per soldered-down DIMM
constexpr UINT32 kMemoryCallbackLaneGroupMapsPtrOffset = 0xF4;  // 12 bytes per channel
constexpr UINT32 kMemoryCallbackByteLaneMapsPtrOffset = 0xF8;   // 8 bytes per channel
constexpr UINT32 kMemoryCallbackElectricalPtrOffset = 0xFC;     // 16 bytes
constexpr UINT32 kMemoryCallbackScrubRequestOffset = 0x118;     // bit 0

// The bytes of each block that memory initialization reads or writes, header included:
// a block shorter than this (or one that runs past the end of the container) is
// treated as missing.
constexpr UINT32 kMemoryConfigMinLength = 0x100;         // the 256 bytes copied whole
constexpr UINT32 kMemoryHostBridgeMiscMinLength = 0x6C;  // up to the S3 memory size at 0x68
constexpr UINT32 kMemoryCallbackMinLength = 0x119;       // up to the flags byte at 0x118
constexpr UINT32 kMemoryGraphicsMinLength = 0x25;        // up to the GTT size code at 0x24

constexpr UINT32 kSpdImageBytesPerDimm = 512;
constexpr UINT32 kLaneGroupMapBytes = 12;
constexpr UINT32 kByteLaneMapBytes = 8;
constexpr UINT32 kElectricalSettingsBytes = 16;  // 3 reference ohms, 5 target ohms, 16-bit each
