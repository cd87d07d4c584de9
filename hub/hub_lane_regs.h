// The hub's high-speed lanes: the lane-owner words of private port 0xCF and the PHY
// ports that serve the lanes.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

// Lane-owner words: one 4-bit owner code per lane, eight lanes per word, lanes 0-29.
constexpr UINT8 kLaneOwnerPort = 0xCF;
constexpr UINT16 kLaneOwnerWord0 = 0x250;  // lanes 0-7
constexpr UINT16 kLaneOwnerWord1 = 0x254;  // lanes 8-15
constexpr UINT16 kLaneOwnerWord2 = 0x258;  // lanes 16-23
constexpr UINT16 kLaneOwnerWord3 = 0x25C;  // lanes 24-29
constexpr UINT8 kLanesPerOwnerWord = 8;
constexpr UINT8 kLaneOwnerCodeBits = 4;
constexpr UINT32 kLaneOwnerCodeMask = 0xF;
// A control dword of the same port; the policy phase sets bit 31.
constexpr UINT16 kLaneOwnerPortControlReg = 0x20;
constexpr UINT32 kLaneOwnerPortControlBit31 = 1u << 31;

// Owner codes.
constexpr UINT8 kLaneOwnerHubRootPort = 0;
constexpr UINT8 kLaneOwnerSecondaryPort = 2;

// PHY ports in lane order.
constexpr UINT8 kLanePhyPort0 = 0xEA;
constexpr UINT8 kLanePhyPort1 = 0xE9;
constexpr UINT8 kLanePhyPort2 = 0xA9;
constexpr UINT8 kLanePhyPort3 = 0xA8;
constexpr UINT8 kLanePhyPort4 = 0xB0;

// Each lane's register block in its PHY port.
constexpr UINT16 kLaneRegisterBlockStride = 0x200;

// Lane counts of the hub classes.
constexpr UINT8 kSeries2LastLane = 15;
constexpr UINT8 kSeries1SubFamily1LastLane = 29;
constexpr UINT8 kLastLane = 33;
constexpr UINT8 kFirstLaneWithoutOwnerNibble = 30;
