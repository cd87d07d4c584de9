/*
 * Turns a pad id into register addresses in the hub's private-register window, then reads the
 * pad's owner or sets its output level there. The hub series picks one of two group tables; the
 * id's group field indexes that table and its pad field is checked against the group's pad count.
 * GpioSetOutput is the checked path: validity first, then ownership, then the write.
 * GpioWriteOutputBit checks neither series tag nor owner and stops only for a group or pad outside
 * the table.
 */
#include "chipset/gpio.h"

#include "chipset/gpio_regs.h"
#include "chipset/io_hub_identity.h"
#include "chipset/private_reg.h"
#include "platform/platform.h"

namespace {

// Row order is the group index of a pad id. Within a port the runs follow each other without a
// gap: 24 pads take 24 / 8 = 3 ownership dwords (0x20 to 0x2C) and 24 x 8 = 0xC0 configuration
// bytes (0x400 to 0x4C0).
constexpr GpioGroupEntry kSeries1Groups[kGpioSeries1GroupCount] = {
    {kGpioCommunityPort0, 0x20, 0x400, 24}, {kGpioCommunityPort0, 0x2C, 0x4C0, 24},
    {kGpioCommunityPort1, 0x20, 0x400, 24}, {kGpioCommunityPort1, 0x2C, 0x4C0, 24},
    {kGpioCommunityPort1, 0x38, 0x580, 13}, {kGpioCommunityPort1, 0x40, 0x5E8, 24},
    {kGpioCommunityPort1, 0x4C, 0x6A8, 24}, {kGpioCommunityPort1, 0x58, 0x768, 24},
    {kGpioCommunityPort2, 0x20, 0x400, 11}, {kGpioCommunityPort3, 0x20, 0x400, 12},
};

// Ownership runs start 0x10 apart here although 24 pads fill only 0xC bytes, so the offsets cannot
// be computed from the pad counts.
constexpr GpioGroupEntry kSeries2Groups[kGpioSeries2GroupCount] = {
    {kGpioCommunityPort0, 0x20, 0x400, 24}, {kGpioCommunityPort0, 0x30, 0x4C0, 24},
    {kGpioCommunityPort1, 0x20, 0x400, 24}, {kGpioCommunityPort1, 0x30, 0x4C0, 24},
    {kGpioCommunityPort1, 0x40, 0x580, 24}, {kGpioCommunityPort2, 0x20, 0x400, 24},
    {kGpioCommunityPort2, 0x30, 0x4C0, 8},  {kGpioCommunityPort3, 0x20, 0x400, 12},
};

// The pad's group when the group and pad numbers lie inside this series' table,
// else nullptr.
const GpioGroupEntry* GroupOf(GpioPadId pad) {
  UINT32 count = 0;
  const GpioGroupEntry* table = GpioGetGroupTable(&count);
  const UINT32 group = kGpioPadIdGroup.Get(pad);
  if (group >= count || kGpioPadIdPad.Get(pad) >= table[group].PadCount) return nullptr;
  return &table[group];
}

UINT32 OwnershipAddress(const GpioGroupEntry& group, UINT32 padNumber) {
  // Pad 13 of a group at 0x20: 0x20 + 4 x (13 / 8) = 0x24.
  const UINT32 offset =
      group.OwnershipOffset + kGpioOwnershipDwordBytes * (padNumber / kGpioPadsPerOwnershipDword);
  return PrivateRegAddress(group.Port, static_cast<UINT16>(offset));
}

UINT32 PadConfigAddress(const GpioGroupEntry& group, UINT32 padNumber) {
  // Pad 5 of a group at 0x4C0: 0x4C0 + 8 x 5 = 0x4E8.
  const UINT32 offset =
      (group.PadConfigOffset + kGpioPadConfigBytesPerPad * padNumber) & kGpioPadConfigOffsetMask;
  return PrivateRegAddress(group.Port, static_cast<UINT16>(offset));
}

}  // namespace

const GpioGroupEntry* GpioGetGroupTable(UINT32* groupCount) {
  const bool series2 = GetIoHubSeries() == kIoHubSeries2;
  if (groupCount != nullptr) *groupCount = series2 ? kGpioSeries2GroupCount : kGpioSeries1GroupCount;
  return series2 ? kSeries2Groups : kSeries1Groups;
}

UINT32 GpioGetFirstGroupId() {
  return GetIoHubSeries() == kIoHubSeries2 ? kGpioSeries2FirstGroupId : kGpioSeries1FirstGroupId;
}

UINT32 GpioGetLastGroupId() {
  return GetIoHubSeries() == kIoHubSeries2 ? kGpioSeries2LastGroupId : kGpioSeries1LastGroupId;
}

BOOLEAN GpioIsValidPad(GpioPadId pad) {
  const UINT8 series = GetIoHubSeries();
  const UINT32 tag = kGpioPadIdSeriesTag.Get(pad);
  // The same group and pad numbers lead to other registers in the other series' table, so the tag
  // must match the hub. An unknown series matches no tag, which makes every pad invalid.
  if (!((series == kIoHubSeries1 && tag == 1) || (series == kIoHubSeries2 && tag == 2))) {
    return kFalse;
  }
  UINT32 groupCount = 0;
  const GpioGroupEntry* table = GpioGetGroupTable(&groupCount);
  const UINT32 group = kGpioPadIdGroup.Get(pad);
  if (group >= groupCount) return kFalse;
  if (group < (GpioGetFirstGroupId() & 0xFF) || group > (GpioGetLastGroupId() & 0xFF)) return kFalse;
  return kGpioPadIdPad.Get(pad) < table[group].PadCount ? kTrue : kFalse;
}

EFI_STATUS GpioGetPadOwner(GpioPadId pad, UINT32* owner) {
  // The validity check covers the ranges GroupOf tests, so the dereference below gets an entry and
  // not nullptr.
  if (owner == nullptr || !GpioIsValidPad(pad)) return EFI_INVALID_PARAMETER;
  const UINT32 padNumber = kGpioPadIdPad.Get(pad);
  const UINT32 ownership = MmioRead32(OwnershipAddress(*GroupOf(pad), padNumber));
  // Pad 13 is nibble 13 % 8 = 5 of its dword, so the shift is 20 bits.
  const UINT32 nibble =
      ownership >> (kGpioOwnershipNibbleBits * (padNumber % kGpioPadsPerOwnershipDword));
  *owner = kGpioOwner.Get(nibble);
  return EFI_SUCCESS;
}

BOOLEAN GpioIsHostOwned(GpioPadId pad) {
  UINT32 owner = 0;
  // A pad whose owner cannot be determined counts as not host-owned, which keeps GpioSetOutput
  // from writing to it.
  if (EFI_ERROR(GpioGetPadOwner(pad, &owner))) return kFalse;
  return owner == kGpioOwnerHost ? kTrue : kFalse;
}

void GpioWriteOutputBit(GpioPadId pad, UINT32 value) {
  // Only the output level changes; the rest of the configuration dword stays.
  const GpioGroupEntry* group = GroupOf(pad);
  if (group == nullptr) return;  // no such pad: no register to write
  const UINT32 address = PadConfigAddress(*group, kGpioPadIdPad.Get(pad));
  MmioWrite32(address, kGpioPadConfigOutputLevel.Put(MmioRead32(address), value));
}

EFI_STATUS GpioSetOutput(GpioPadId pad, UINT32 value) {
  // The value is checked first: the pad check reads the hub identity.
  if (value > 1) return EFI_INVALID_PARAMETER;
  if (!GpioIsValidPad(pad)) return EFI_INVALID_PARAMETER;
  if (!GpioIsHostOwned(pad)) return EFI_UNSUPPORTED;
  GpioWriteOutputBit(pad, value);
  return EFI_SUCCESS;
}
