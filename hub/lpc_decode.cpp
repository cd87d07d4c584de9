#include "hub/lpc_decode.h"

#include "chipset/link_decode_regs.h"
#include "chipset/pm_bases.h"
#include "chipset/private_reg.h"
#include "hub/lpc_regs.h"
#include "platform/platform.h"

const FixedIoRange kFixedIoRanges[kFixedIoRangeCount] = {
    {0x00, 0x20}, {0x44, 0x08}, {0x54, 0x0C}, {0x68, 0x08}, {0x80, 0x10}, {0xC0, 0x40}};

namespace {

struct Range {
  UINT32 Start;
  UINT32 Length;
};

bool FixedRangesHoldPort80() {
  for (const FixedIoRange& r : kFixedIoRanges) {
    if (r.Base <= kPort80RangeStart && r.Base + r.Length >= kPort80RangeEnd) return true;
  }
  return false;
}

bool Overlaps(const Range& r) {
  const UINT32 end = r.Start + r.Length;
  return (r.Start <= kPort80RangeStart && end > kPort80RangeStart) ||
         (r.Start < kPort80RangeEnd && end >= kPort80RangeEnd);
}

// The range register forwards a port when the port matches the base in every address
// bit the mask does not name: only a power-of-two block at a multiple of its size
// decodes exactly [start, start + length).
bool IsDecodableBlock(const Range& r) {
  return r.Length >= 4 && r.Length <= kLpcDecodeMaxLength && (r.Length & (r.Length - 1)) == 0 &&
         (r.Start & (r.Length - 1)) == 0;
}

UINT32 RangeRegisterValue(const Range& r) {
  return kLpcDecodeAddressMask.Put(0, ((r.Length - 1) & 0xFC) >> 2) | r.Start | kLpcDecodeEnable;
}

// Picks the slot and the range to write; EFI_ALREADY_STARTED when the ports are
// already decoded.
EFI_STATUS ChooseSlot(const UINT32* decoded, UINTN* slot, Range* range) {
  for (UINTN j = 0; j < kLpcGenericDecodeCount; ++j) {
    const Range r{kLpcRangeBase.Get(decoded[j]), kLpcRangeLength.Get(decoded[j])};
    if (r.Start == 0 || !Overlaps(r)) continue;
    if (r.Start <= kPort80RangeStart && r.Start + r.Length >= kPort80RangeEnd) {
      return EFI_ALREADY_STARTED;
    }
    const UINT32 start = r.Start < kPort80RangeStart ? r.Start : kPort80RangeStart;
    const UINT32 end =
        r.Start + r.Length > kPort80RangeEnd ? r.Start + r.Length : kPort80RangeEnd;
    const Range widened{start, end - start};
    if (IsDecodableBlock(widened)) {
      *slot = j;
      *range = widened;
      return EFI_SUCCESS;
    }
    // A widened range the register cannot express would leave ports undecoded: the
    // diagnostic ports get a slot of their own instead.
    break;
  }
  for (UINTN j = 0; j < kLpcGenericDecodeCount; ++j) {
    if (kLpcRangeBase.Get(decoded[j]) != 0) continue;
    *slot = j;
    *range = Range{kPort80RangeStart, kPort80RangeEnd - kPort80RangeStart};
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

}  // namespace

EFI_STATUS GetLpcDecodeRanges(UINT32* out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < kLpcGenericDecodeCount; ++i) {
    const UINT32 reg = PciRead32(0, kLpcDevice, kLpcFunction,
                                 kLpcGenericDecode0 + 4 * static_cast<UINT32>(i));
    const UINT32 length = kLpcDecodeAddressMask.Get(reg) * 4 + 4;
    out[i] = kLpcRangeBase.Put(0, reg & kLpcDecodeBaseMask) | kLpcRangeLength.Put(0, length) |
             ((reg & kLpcDecodeEnable) != 0 ? kLpcRangeEnabled : 0);
  }
  return EFI_SUCCESS;
}

EFI_STATUS IoHubAddPort80Decode() {
  if (!FixedRangesHoldPort80()) return EFI_INVALID_PARAMETER;
  UINT32 decoded[kLpcGenericDecodeCount] = {};
  EFI_STATUS status = GetLpcDecodeRanges(decoded);
  if (EFI_ERROR(status)) return status;
  UINTN slot = 0;
  Range range{};
  status = ChooseSlot(decoded, &slot, &range);
  if (status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;
  if (IsHubDecodeLocked()) return EFI_UNSUPPORTED;
  const UINT32 value = RangeRegisterValue(range);
  PciWrite32(0, kLpcDevice, kLpcFunction, kLpcGenericDecode0 + 4 * static_cast<UINT32>(slot), value);
  PrivateRegWrite(kLinkDecodePort, static_cast<UINT16>(kLinkLpcDecodeCopy0 + 4 * slot), 4, value);
  return EFI_SUCCESS;
}
