// The internal graphics device 0:2.0 and the display-engine registers behind its
// register BAR, the upper CMOS bank the panel-power flag sits in, and the platform
// MSR whose low dword feeds one display-engine field.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT32 kGraphicsBus = 0, kGraphicsDevice = 2, kGraphicsFunction = 0;
constexpr UINT32 kGraphicsCommandReg = 0x04;  // 16 bits
constexpr UINT16 kGraphicsCommandDecode = 0x0006;  // memory decode and bus master
constexpr UINT32 kGraphicsRegisterBar = 0x10;
constexpr UINT32 kGraphicsRegisterBarBase = 0xFF000000;
constexpr UINT32 kGraphicsApertureBar = 0x18;
constexpr UINT32 kGraphicsBarFlags = 0x0000000F;
constexpr UINT32 kGraphicsControl62 = 0x62;  // 8 bits
constexpr UINT8 kGraphicsControl62EnableKeep = 0xE1;
constexpr UINT8 kGraphicsControl62Enable = 0x01;
constexpr UINT8 kGraphicsControl62Keep = 0x80;  // bits 0-6 take the policy value
constexpr UINT8 kGraphicsControl62Value = 0x7F;

// Display-engine registers (offsets from the register BAR).
constexpr UINT32 kDisplayPanelState = 0xC7200;
constexpr RegField kDisplayPanelStateField{27, 3};
constexpr UINT32 kDisplayPanelControl = 0xC7204;
constexpr UINT32 kDisplayPanelControlBit3 = 1u << 3;
constexpr UINT32 kDisplayReg12482C = 0x12482C;
constexpr UINT32 kDisplayReg12482CKeep = 0xFEFF;
constexpr UINT32 kDisplayReg12482CValue = 0x00B40100;
constexpr UINT32 kDisplayReg1300B4 = 0x1300B4;
constexpr UINT32 kDisplayReg1300B4Keep = 0xFFFE;
constexpr UINT32 kDisplayReg1300B4Value = 0x00B40001;
constexpr UINT32 kDisplayRegD00 = 0xD00;
constexpr UINT32 kDisplayRegD00Keep = 0xC0000000;
constexpr UINT32 kDisplayRegD00Set = 0x80000000;
constexpr UINT32 kDisplayReg4F074 = 0x4F074;
constexpr RegField kDisplayReg4F074Field{0, 2};

// Upper CMOS bank.
constexpr UINT16 kUpperCmosIndexPort = 0x72;
constexpr UINT16 kUpperCmosDataPort = 0x73;
constexpr UINT8 kCmosPanelFlagIndex = 0x7C;
constexpr UINT8 kCmosPanelFlag = 1u << 0;
constexpr UINT32 kPanelWaitMicroSeconds = 400000;

constexpr UINT32 kMsrPlatformInfoLow = 0xCE;
// The hub descriptor strap byte read on class-2 host bridges.
constexpr UINT32 kHubStrapDisplayOffset = 0xC4;
