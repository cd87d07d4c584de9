/*
 * Turns one hub function off or on by changing bit 8 of its function-control register. A public
 * call checks its index if it takes one, finds the register offset for the segment and, in
 * segments 1 and 3, the hub series, and does one read-modify-write on the segment's private port.
 * Nothing is kept between calls, so the register itself holds the state.
 */
#include "hub/fabric.h"

#include "chipset/io_hub_identity.h"
#include "chipset/private_reg.h"
#include "hub/hub_fabric_regs.h"

namespace {

// Function bases per segment and index; a zero in segment 3 marks an index that the
// series does not have (segment 1 index 4 really sits at base 0).
constexpr UINT16 kSegment1BasesSeries2[kFabricSegment1Count] = {0xA00, 0x800, 0x700, 0};
constexpr UINT16 kSegment1BasesOther[kFabricSegment1Count] = {0x600, 0x400, 0x300, 0};
constexpr UINT16 kSegment2Bases[kFabricSegment2Count] = {0x500, 0x400, 0x300, 0x200};
constexpr UINT16 kSegment3BasesSeries2[kFabricSegment3Count] = {
    0x1300, 0x1200, 0x1100, 0x1000, 0x900, 0xE00, 0xB00, 0xA00, 0xD00, 0xC00, 0xF00};
constexpr UINT16 kSegment3BasesOther[kFabricSegment3Count] = {
    0x1100, 0x1000, 0xF00, 0xE00, 0, 0, 0xA00, 0x900, 0xC00, 0xB00, 0xD00};

bool IsSeries2() { return GetIoHubSeries() == kIoHubSeries2; }

// The index counts from 1, so entry index - 1 is read: index 2 on series 2 gives 0x800 + 0x1C =
// 0x81C. On a bad index the offset is left unwritten.
EFI_STATUS Segment1Offset(UINT8 index, UINT16* offset) {
  if (index < 1 || index > kFabricSegment1Count) return EFI_INVALID_PARAMETER;
  const UINT16* bases = IsSeries2() ? kSegment1BasesSeries2 : kSegment1BasesOther;
  *offset = static_cast<UINT16>(bases[index - 1] + kFabricFunctionControl);
  return EFI_SUCCESS;
}

}  // namespace

// The offset must already include the 0x1C. The all-ones AND mask keeps the register's other bits.
EFI_STATUS FabricDisableFunctionAt(UINT8 port, UINT16 offset) {
  return PrivateRegAndThenOr32(port, offset, 0xFFFFFFFF, kFabricFunctionDisabled);
}

EFI_STATUS FabricDisableSegment1Device(UINT8 index) {
  UINT16 offset = 0;
  const EFI_STATUS status = Segment1Offset(index, &offset);
  if (EFI_ERROR(status)) return status;
  return FabricDisableFunctionAt(kFabricSegment1Port, offset);
}

EFI_STATUS FabricEnableSegment1Device(UINT8 index) {
  UINT16 offset = 0;
  const EFI_STATUS status = Segment1Offset(index, &offset);
  if (EFI_ERROR(status)) return status;
  return PrivateRegAndThenOr32(kFabricSegment1Port, offset, ~kFabricFunctionDisabled, 0);
}

EFI_STATUS FabricDisableSegment1FixedDevice() {
  // Both fixed offsets already end in 0x1C, so nothing is added here.
  return FabricDisableFunctionAt(kFabricSegment1Port, IsSeries2() ? kFabricSegment1FixedSeries2
                                                                  : kFabricSegment1FixedOther);
}

EFI_STATUS FabricDisableSegment2Device(UINT8 index) {
  if (index >= kFabricSegment2Count) return EFI_INVALID_PARAMETER;
  return FabricDisableFunctionAt(kFabricSegment2Port,
                                 static_cast<UINT16>(kSegment2Bases[index] + kFabricFunctionControl));
}

EFI_STATUS FabricDisableSegment3Device(UINT8 index) {
  if (index >= kFabricSegment3Count) return EFI_INVALID_PARAMETER;
  const UINT16 base = (IsSeries2() ? kSegment3BasesSeries2 : kSegment3BasesOther)[index];
  // Must come before 0x1C is added: an absent index would otherwise write to offset 0x1C of port
  // 0xBC.
  if (base == 0) return EFI_INVALID_PARAMETER;
  return FabricDisableFunctionAt(kFabricSegment3Port,
                                 static_cast<UINT16>(base + kFabricFunctionControl));
}
