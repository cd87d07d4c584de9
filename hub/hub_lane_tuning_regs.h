// Registers of the high-speed lane PHYs that the lane tuning writes, the hub root
// ports' link registers it toggles, and the lane-table version HOB.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

// Register offsets of a tuning record: bits 15-14 = 10 with bits 13-9 = g != 0 are
// register group g of one lane owner, filtered by ownership.
constexpr RegField kLaneRecordClass{14, 2};
constexpr UINT32 kLaneRecordClassPhyWide = 2;
constexpr RegField kLaneRecordGroup{9, 5};

// Per-lane block registers (offset from the lane's block).
constexpr UINT16 kLaneReg00 = 0x000;
constexpr UINT16 kLaneReg04 = 0x004;
constexpr UINT16 kLaneReg94 = 0x094;
constexpr UINT16 kLaneReg98 = 0x098;
constexpr UINT16 kLaneRegA0 = 0x0A0;
constexpr UINT16 kLaneRegDC = 0x0DC;
constexpr UINT16 kLaneReg13C = 0x13C;
constexpr UINT16 kLaneReg150 = 0x150;
constexpr UINT16 kLaneReg154 = 0x154;
constexpr UINT16 kLaneReg164 = 0x164;
constexpr UINT16 kLaneReg168 = 0x168;
constexpr UINT32 kLaneReg00Bit31 = Bit(31);
constexpr UINT32 kLaneReg13CBit29 = Bit(29);
constexpr UINT32 kLaneReg04Bits14To15 = 0xC000;
constexpr UINT32 kLaneRegDCBit25 = Bit(25);
constexpr UINT32 kLaneReg168Bit16 = Bit(16);
constexpr UINT8 kLaneSeries1FixupFirst = 14;
constexpr UINT8 kLaneSeries1FixupLast = 17;

// Sub-family 2 adjustment of PHY port 0xA8.
constexpr UINT8 kLaneSubFamily2Port = 0xA8;
constexpr UINT16 kLaneSubFamily2ReadReg = 0x0038;
constexpr UINT16 kLaneSubFamily2Reg = 0x8238;
constexpr UINT32 kLaneSubFamily2Value = 0x7A;

// Group setting of PHY port 0xE9.
constexpr UINT8 kLaneGroupPort = 0xE9;
constexpr UINT16 kLaneGroupReg = 0x8108;
constexpr UINT16 kLaneGroupLatchReg = 0x810C;
constexpr UINT32 kLaneGroupUpdate = Bit(10);
constexpr RegField kLaneGroupValue{16, 8};
constexpr UINT32 kLaneGroupLatch = Bit(0);

// Hub root-port configuration registers.
constexpr UINT32 kRootPortLinkControl = 0x50;  // byte
constexpr UINT8 kRootPortLinkDisable = 1u << 4;
constexpr UINT32 kRootPortLinkStatus = 0x52;  // 16 bits
constexpr UINT16 kRootPortLinkActive = 1u << 13;
constexpr UINT32 kRootPortLinkPasses = 100;
constexpr UINT32 kRootPortLinkPassUs = 1000;

// Policy blocks.
constexpr UINT32 kLaneTableCheckFlagsOffset = 0x1C;
constexpr UINT32 kLaneTableCheckEnable = Bit(0);
constexpr UINT32 kProcessorPcieSpeedOffset = 0x1C;
constexpr RegField kProcessorPcieMaxSpeed{2, 2};
constexpr UINT32 kProcessorPcieSpeedLimitOnMismatch = 1;
constexpr UINT32 kLaneEntriesOffset = 0x1C;
constexpr UINT32 kSecondaryLaneEntryBytes = 12;
constexpr UINT32 kRootPortLaneEntryBytes = 8;
constexpr UINT32 kRootPortLaneEntryCount = 24;
constexpr UINT32 kRootPortLaneGroupIndexOffset = 0xDC;
constexpr UINT8 kRootPortLaneGroupNone = 0xFF;
constexpr UINT8 kLaneGroupLastIndex = 20;
