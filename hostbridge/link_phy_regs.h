// The electrical recipe of a PCIe-style PHY: the processor-to-chipset link (four lanes,
// registers in the link block) and the processor root-port complex (sixteen lanes,
// registers in the configuration space of 0:1.0). Bundle registers (two lanes each)
// repeat every 0x20, lane registers every 0x10.
#pragma once

#include "pi/uefi_base.h"

enum class PhyRowScope : UINT8 { Bundle, Lane, Once };
struct PhyRecipeRow {
  UINT16 Offset;
  PhyRowScope Scope;
  UINT32 AndMask;
  UINT32 OrValue;
};

constexpr UINT32 kPhyBundleStride = 0x20;
constexpr UINT32 kPhyLaneStride = 0x10;
constexpr UINT32 kPhyBundleValueReg = 0x910;  // bits 6-9 take the per-bundle value
constexpr UINT32 kPhyBundleValueShift = 6;
constexpr UINT32 kPhyBundleValueMask = 0xFu << kPhyBundleValueShift;
constexpr UINT8 kPhyBundleValueLimit = 16;
constexpr UINT32 kPhyEqControl = 0xDD8;

constexpr PhyRecipeRow kPhyRecipeFourLane[] = {
    {0x904, PhyRowScope::Bundle, 0xE000F3FF, 0x060A0C00},
    {0x908, PhyRowScope::Bundle, 0x3F400001, 0x40810228},
    {0x90C, PhyRowScope::Bundle, 0xC21FF81F, 0x10600140},
    {0x910, PhyRowScope::Bundle, 0xFFFFCBFF, 0x00000800},
    {0x910, PhyRowScope::Bundle, 0x01FFFFFF, 0x80000000},
    {0xC04, PhyRowScope::Once, 0xBFFF3FFF, 0x20010000},
    {0xC08, PhyRowScope::Once, 0xFFFBFC4F, 0x000B8040},
    {0xA00, PhyRowScope::Lane, 0xFFFFFFEA, 0x0000000A},
    {0xA04, PhyRowScope::Lane, 0xFFFFF60F, 0x000008C0},
    {0x70C, PhyRowScope::Lane, 0xFF8000FF, 0x00508800},
    {0x808, PhyRowScope::Lane, 0xFFFF883F, 0x00000280},
    {0x91C, PhyRowScope::Bundle, 0x8478193F, 0x19808000},
    {0x25C, PhyRowScope::Once, 0xFFFFA7FF, 0x00002000},
    {0xDD8, PhyRowScope::Once, 0xFFFFFFFE, 0x00000001},
    {0xDD8, PhyRowScope::Once, 0xFFFFFFFF, 0x00000002},
};
constexpr PhyRecipeRow kPhyRecipeSixteenLane[] = {
    {0x904, PhyRowScope::Bundle, 0xFE3FFFFF, 0x00000000},
    {0x908, PhyRowScope::Bundle, 0x3FC00001, 0x40060854},
    {0x90C, PhyRowScope::Bundle, 0xC21FF81F, 0x10600100},
    {0x910, PhyRowScope::Bundle, 0xFFFFCBFF, 0x00000800},
    {0x910, PhyRowScope::Bundle, 0x01FFFC3F, 0x60000000},
    {0xA00, PhyRowScope::Lane, 0xFFFFFFEA, 0x0000000A},
    {0xA04, PhyRowScope::Lane, 0xFFFFF7FF, 0x00000800},
    {0x70C, PhyRowScope::Lane, 0xFF8000FF, 0x00500000},
    {0x808, PhyRowScope::Lane, 0xFFFF8FFF, 0x00003000},
    {0x91C, PhyRowScope::Bundle, 0x8479993F, 0x19000000},
};
// Sixteen-lane form: 0xDD8 of each of the three root ports, then fixed values on 0:1.0.
constexpr UINT32 kPhyRootPortEqAnd = 0x000FFFFE;
constexpr UINT32 kPhyRootPortEqOr = 0xF9400001;
struct PhyFixedValue {
  UINT16 Offset;
  UINT32 Value;
};
constexpr PhyFixedValue kPhySixteenLaneFixed[] = {
    {0xDC0, 0x32012B00}, {0xDC4, 0x003B000C}, {0xDC8, 0x00F802B4}, {0xDCC, 0x34280D88},
    {0xDD0, 0x09369200}, {0xDD4, 0x00C8C26C}, {0xDDC, 0x00016A00},
};
// Four-lane form: a fixed coefficient load per lane through the coefficient port.
constexpr UINT32 kPhyFourLaneCoefficients = 0x000560C7;
constexpr UINT32 kPhyCoefficientPortClear = 0x001C0000;  // bits 18-20

// Processor classes 1 and 3: three runs of writes to the PHY's message MSR, one per
// bundle, address << 32 | data.
constexpr UINT32 kMsrPhyMessage = 0x791;
constexpr UINT32 kPhyMessageBundleStride = 0x20;
struct PhyMessageRun {
  UINT32 FourLaneAddress, SixteenLaneAddress;
  UINT32 FourLaneData, SixteenLaneData, SixteenLaneDataNotAlternate;
};
constexpr PhyMessageRun kPhyMessageRuns[] = {
    {0xA00, 0x200, 0x02010000, 0x02048000, 0x02048000},
    {0xA10, 0x210, 0x01805576, 0x01805576, 0x01805576},
    {0xA04, 0x204, 0x00040002, 0x00040002, 0x0004000A},
};

// 0:1.0's configuration space in the memory-mapped configuration window, and the
// three root ports whose 0xDD8 the sixteen-lane form sets.
constexpr UINT32 kRootPortComplexBase = 0xF0008000;
constexpr UINT32 kRootPortConfigBases[] = {0xF0008000, 0xF0009000, 0xF000A000};
