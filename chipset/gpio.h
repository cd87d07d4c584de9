// GPIO pads of the I/O hub: the pad identifier, the group tables of the two hub
// series, the validity and ownership checks and the output-level write.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

// GpioPadId: bits 24-31 the hub-series tag, bits 16-23 the group index in that
// series' table, bits 0-15 the pad number within the group.
typedef UINT32 GpioPadId;
constexpr RegField kGpioPadIdSeriesTag{24, 8};
constexpr RegField kGpioPadIdGroup{16, 8};
constexpr RegField kGpioPadIdPad{0, 16};

constexpr GpioPadId GpioPadIdOf(UINT8 seriesTag, UINT8 group, UINT16 pad) {
  return (static_cast<UINT32>(seriesTag) << 24) | (static_cast<UINT32>(group) << 16) | pad;
}

// One pad group. The further register offsets of a group are not used here.
struct GpioGroupEntry {
  UINT8 Port;
  UINT32 OwnershipOffset;
  UINT16 PadConfigOffset;
  UINT32 PadCount;
};

constexpr UINT32 kGpioSeries1GroupCount = 10;
constexpr UINT32 kGpioSeries2GroupCount = 8;
// Only the low byte (the group index) is compared with a pad id's group field.
constexpr UINT32 kGpioSeries1FirstGroupId = 0x100;
constexpr UINT32 kGpioSeries1LastGroupId = 0x109;
constexpr UINT32 kGpioSeries2FirstGroupId = 0x200;
constexpr UINT32 kGpioSeries2LastGroupId = 0x207;

const GpioGroupEntry* GpioGetGroupTable(UINT32* groupCount);
UINT32 GpioGetFirstGroupId();
UINT32 GpioGetLastGroupId();
BOOLEAN GpioIsValidPad(GpioPadId pad);
EFI_STATUS GpioGetPadOwner(GpioPadId pad, UINT32* owner);
BOOLEAN GpioIsHostOwned(GpioPadId pad);
void GpioWriteOutputBit(GpioPadId pad, UINT32 value);
// 0 or 1 on a valid, host-owned pad; EFI_INVALID_PARAMETER (before any register is
// read) for other values or an invalid pad, EFI_UNSUPPORTED for a pad that another
// agent owns (nothing is written).
EFI_STATUS GpioSetOutput(GpioPadId pad, UINT32 value);
