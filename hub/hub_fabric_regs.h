// The hub's internal fabric as the private-register window shows it: the function
// -control registers of the three fabric segments (ports 0xBA, 0xBB, 0xBC), the hub
// root ports' fabric registers, device-number and lane-width registers on port 0xBA,
// the root-port controllers' own ports, and the sideband endpoints the early
// initialization talks to.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

// Fabric segments: one function-control register per function at base + 0x1C.
constexpr UINT8 kFabricSegment1Port = 0xBA;
constexpr UINT8 kFabricSegment2Port = 0xBB;
constexpr UINT8 kFabricSegment3Port = 0xBC;
constexpr UINT16 kFabricFunctionControl = 0x1C;
constexpr UINT32 kFabricFunctionDisabled = 1u << 8;
constexpr UINTN kFabricSegment1Count = 4;   // indices 1-4
constexpr UINTN kFabricSegment2Count = 4;   // indices 0-3
constexpr UINTN kFabricSegment3Count = 11;  // indices 0-10
constexpr UINT16 kFabricSegment1FixedSeries2 = 0x101C;
constexpr UINT16 kFabricSegment1FixedOther = 0x0C1C;

// Hub root ports' function-control registers on port 0xBA: first port's offset,
// 0x100 lower per port.
constexpr UINT16 kRootPortFabricFirstSeries2 = 0x2B3C;
constexpr UINT16 kRootPortFabricFirstSubFamily2 = 0x373C;
constexpr UINT16 kRootPortFabricFirstOther = 0x333C;
constexpr UINT16 kRootPortFabricStride = 0x100;

// Device-number registers on port 0xBA, one dword per root port.
constexpr UINT16 kRootPortDeviceIdsSeries2 = 0x4198;
constexpr UINT16 kRootPortDeviceIdsSubFamily2 = 0x4274;
constexpr UINT16 kRootPortDeviceIdsOther = 0x41C0;
constexpr RegField kRootPortIdDevice{4, 5};
constexpr RegField kRootPortIdFunction{1, 3};

// Lane-width blocks on port 0xBA; registers at block + 4 x index, width code in bits 0-4.
constexpr UINT16 kLaneWidthFirstBlockSeries2 = 0x41CC, kLaneWidthSecondBlockSeries2 = 0x45D0;
constexpr UINT16 kLaneWidthFirstBlockSubFamily2 = 0x42D8, kLaneWidthSecondBlockSubFamily2 = 0x4834;
constexpr UINT16 kLaneWidthFirstBlockOther = 0x4214, kLaneWidthSecondBlockOther = 0x46DC;
constexpr RegField kLaneWidthCode{0, 5};

// A root-port controller's own private port, dword 0: per port j the PCI function
// number in bits 4j..4j+2 and, in bits 16-19, one fused-off flag per port.
constexpr UINT16 kRootPortControllerStrapReg = 0x0000;
constexpr UINT8 kRootPortFunctionBits = 0x7;
constexpr UINT32 kRootPortFusedFirstBit = 16;
// Lane configuration: PCI configuration dword 0xFC of a controller's first port,
// bits 14-15, read over the sideband.
constexpr UINT16 kRootPortLaneConfigReg = 0xFC;
constexpr RegField kRootPortLaneConfig{14, 2};

// Functions disabled directly by the fused-off status.
constexpr UINT16 kSegment2FusedBit19Series2 = 0x61C, kSegment2FusedBit19Other = 0x21C;
constexpr UINT16 kSegment3AlwaysReg = 0x238;
constexpr UINT32 kSegment3AlwaysBit = 1u << 0;
constexpr UINT16 kSegment1FusedBit2Series2 = 0x31C;
constexpr UINT16 kSegment3FusedBit1 = 0x81C;
constexpr UINT16 kSegment1FusedBit0Series2 = 0x21C;
constexpr UINT16 kSegment3FusedBit0Other = 0x171C;
// Function 0:31.7's function disable in segment 3: bit 0 of 0x338 and bit 8 of 0x31C.
constexpr UINT16 kSegment3Function7Reg338 = 0x338;
constexpr UINT32 kSegment3Function7Reg338Bit0 = 1u << 0;
constexpr UINT16 kSegment3Function7Control = 0x31C;
// The last early default: bit 5 of one byte, on port 0xBA (series 2) or 0xBC.
constexpr UINT16 kFabricLateControlSeries2 = 0x403C;
constexpr UINT16 kFabricLateControlOther = 0x4020;
constexpr UINT8 kFabricLateControlBit5 = 1u << 5;

// Sideband endpoint of the series-1 hub's functions on device 25.
constexpr UINT8 kDevice25SidebandPort = 0xCB;
constexpr UINT8 kDevice25Function2Id = 0xCA;
constexpr UINT8 kDevice25Function1Id = 0xC9;
constexpr UINT16 kDevice25ConfigA0 = 0xA0;
constexpr UINT32 kDevice25ConfigA0Value = 0x00070000;
constexpr UINT16 kDevice25Config84 = 0x84;
constexpr UINT32 kDevice25Config84Value = 3;

// Sideband opcodes.
constexpr UINT32 kSidebandOpMemRead = 0, kSidebandOpMemWrite = 1;
constexpr UINT32 kSidebandOpConfigRead = 4, kSidebandOpConfigWrite = 5;
constexpr UINT32 kSidebandOpRead6 = 6, kSidebandOpWrite7 = 7, kSidebandOpWrite19 = 19;
