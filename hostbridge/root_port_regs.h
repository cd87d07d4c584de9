// The processor's PCIe root-port complex: the three root ports 0:1.0-0:1.2 sharing
// sixteen lanes, the lane and bundle (lane pair) registers in 0:1.0's configuration
// space, and the link-error counter device 0:7.0 with its error routing.
//
// Lane numbering: the PHY's lane and bundle registers (0xA00 + 0x10n, 0x900 + 0x20b,
// 0x90C, 0x914, 0x918, 0x91C, 0xE04) are indexed by the physical lane n; the
// coefficient port 0x384 and a port's lane equalization controls 0xDA0.. are indexed
// by the register lane, which is 15 - n while the lanes are reversed (0xD0C bit 20).
// Each port owns fixed physical lanes: function 0 from lane 0, function 1 from lane
// 8, function 2 from lane 12 (mirrored under reversal), whether or not a port before
// it is present.
#pragma once

#include "memory/core/reg_field.h"
#include "pi/uefi_base.h"

constexpr UINT8 kRootPortBus = 0;
constexpr UINT8 kRootPortDevice = 1;
constexpr UINT8 kRootPortFunctions = 3;
constexpr UINT8 kRootPortLanes = 16;
constexpr UINT8 kRootPortBundles = 8;
constexpr UINT32 kRootPortConfigWindow = 0xF0008000;  // 0:1.0; + function << 12
constexpr UINT32 kRootPortFunctionShift = 12;
constexpr UINT8 kRootPortExpressCap = 0xA0;
// First physical lane of each function (unreversed) and its register lane.
constexpr UINT8 kRootPortFirstLane[kRootPortFunctions] = {0, 8, 12};

// ---- PCI header and the PCI Express capability (offsets from the capability) ----
constexpr UINT32 kPciCapPointer = 0x34;
constexpr UINT8 kPciCapIdExpress = 0x10;
constexpr UINT8 kPciCapListEnd = 0xFF;
constexpr UINT8 kPciCapPointerMask = 0xFC;
constexpr UINT32 kPciBusNumbers = 0x18;  // primary, secondary, subordinate, latency
constexpr UINT32 kPciBusNumbersSecondarySubordinate = 0x00FFFF00;
constexpr UINT32 kPciBusNumbersScan = 0x00010100;  // secondary 1, subordinate 1
constexpr UINT32 kCapLinkCaps = 0x0C;
constexpr UINT32 kCapLinkControl = 0x10;
constexpr UINT32 kCapLinkStatus = 0x12;
constexpr UINT32 kCapSlotStatus = 0x1A;
constexpr UINT32 kCapLinkControl2 = 0x30;
constexpr UINT32 kCapLinkStatus2 = 0x32;
constexpr RegField kLinkCapsSpeed{0, 4};
constexpr RegField kLinkCapsWidth{4, 6};
constexpr UINT32 kLinkCapsKeep = 0xFFFFFC00;
constexpr UINT16 kLinkControlDisable = 1u << 4;
constexpr UINT16 kLinkControlRetrainBit = 1u << 5;
constexpr RegField kLinkStatusSpeed{0, 4};
constexpr RegField kLinkStatusWidth{4, 6};
constexpr UINT16 kLinkStatusTrainingBit = 1u << 11;
constexpr UINT16 kSlotStatusPresence = 1u << 6;
constexpr RegField kLinkControl2Target{0, 4};
constexpr UINT16 kLinkStatus2EqComplete = 1u << 1;

// ---- per-port registers (each port's own configuration space) ----
constexpr UINT32 kPortLinkActive = 0x11A;  // 16 bits; bit 1 clear: link up
constexpr UINT16 kPortLinkActiveDown = 1u << 1;
constexpr UINT32 kPortReg208 = 0x208;
constexpr UINT32 kPortReg208Keep = 0x3FFFFFFF;
constexpr UINT32 kPortReg208Value = 0x40000000;
constexpr UINT32 kPortEqStatus = 0x214;
constexpr RegField kPortEqState{16, 4};
constexpr UINT32 kPortEqSettled = 7;
constexpr UINT32 kPortLaneEnable = 0x224;
constexpr RegField kPortLaneEnableMask{0, 5};
constexpr UINT32 kPortLaneEnableAll = 0x1F;
constexpr UINT32 kPortTimingControl = 0x22C;
constexpr UINT32 kPortTimingControlValue = 0x2020;  // low 16 bits
constexpr UINT32 kPortReg258 = 0x258;
constexpr UINT32 kPortReg258Bit29 = 1u << 29;
constexpr UINT32 kPortReg25C = 0x25C;
constexpr UINT32 kPortReg25CBit9 = 1u << 9;
constexpr UINT32 kPortRefreshRegs[] = {0x308, 0x314, 0x32C, 0x330};  // read and written back
constexpr UINT32 kPortRegC20 = 0xC20;
constexpr UINT32 kPortRegC20Off = 0x30;  // bits 4-5
constexpr UINT32 kPortRegC24 = 0xC24;
constexpr UINT32 kPortRegC24Bit16 = 1u << 16;
constexpr UINT32 kPortRegCD4 = 0xCD4;
constexpr UINT32 kPortRegCD4Keep = 0xC0FFFFFF;
constexpr UINT32 kPortRegCD4Value = 0x40000000;
constexpr UINT32 kPortRegD20 = 0xD20;
constexpr UINT32 kPortRegD20Bit30 = 1u << 30;
constexpr UINT32 kPortRegD2C = 0xD2C;
constexpr UINT32 kPortRegD2CBit31 = 1u << 31;
constexpr UINT32 kPortRegD2CFinalClear = 0x38000000;  // bits 27-29
constexpr UINT32 kPortEqRetrain = 0xD98;
constexpr UINT32 kPortEqRetrainArm = 1u << 0;
constexpr UINT32 kPortLanePresets = 0xDA0;  // + 4j: register lanes 2j and 2j+1
constexpr UINT32 kPortLanePresetsKeep = 0x80F080F0;
constexpr RegField kLanePresetSet1Even{0, 4};
constexpr RegField kLanePresetSet2Even{8, 4};
constexpr RegField kLanePresetHintEven{12, 3};
constexpr RegField kLanePresetSet1Odd{16, 4};
constexpr RegField kLanePresetSet2Odd{24, 4};
constexpr RegField kLanePresetHintOdd{28, 3};
constexpr UINT32 kPortEqControl = 0xDD8;
constexpr UINT32 kPortEqControlBit1 = 1u << 1;
constexpr UINT32 kPortEqControlBit14 = 1u << 14;
constexpr UINT32 kPortEqControlBit15 = 1u << 15;

// ---- complex registers (0:1.0's configuration space) ----
constexpr UINT32 kComplexCoefficientPort = 0x384;
constexpr UINT32 kCoefficientPortReadFullSwing = 0x02840000;
constexpr UINT32 kCoefficientPortLoad = 0x40000;
constexpr UINT32 kCoefficientPortLaneShift = 19;
constexpr UINT32 kCoefficientPortMainShift = 12;
constexpr UINT32 kCoefficientPortPreShift = 6;
constexpr RegField kCoefficientPortFullSwing{6, 6};
constexpr UINT8 kCoefficientMax = 63;
constexpr UINT32 kComplexReg444 = 0x444;  // of 0:1.0, 0:1.1 and 0:1.2
constexpr UINT32 kComplexReg444SingleLaneAnd = ~0x200u;
constexpr UINT32 kComplexReg444SingleLaneOr = 0x500;
constexpr UINT32 kComplexSweepMode = 1u << 13;  // 0:1.0+0x444
constexpr UINT32 kComplexDisableState = 0x464;
constexpr UINT32 kDisableStateFieldMask = 0x3F;  // bits 8f..8f+5
constexpr UINT32 kDisableStateFunctionShift = 8;
constexpr UINT32 kComplexReg490 = 0x490;
constexpr UINT32 kComplexReg490Bit28 = 1u << 28;
constexpr UINT32 kComplexBifurcation = 0x504;
constexpr RegField kBifurcationField{16, 2};
constexpr UINT32 kComplexLaneControl = 0xD0C;
constexpr RegField kLaneControlSingleLane{16, 4};
constexpr UINT32 kLaneControlReversed = 1u << 20;

// Bundles (b = 0..7) and lanes (n = 0..15), physical.
constexpr UINT32 kBundleStride = 0x20;
constexpr UINT32 kLaneStride = 0x10;
constexpr UINT32 kBundleOffsetA = 0x900;  // field A bits 10-17, field C bit 28
constexpr RegField kBundleOffsetAField{10, 8};
constexpr RegField kBundleOffsetCField{28, 1};
constexpr UINT32 kBundleOffsetB = 0x90C;  // field B bits 11-16
constexpr RegField kBundleOffsetBField{11, 6};
constexpr UINT32 kBundleAnalogAccess = 0x914;
constexpr UINT32 kBundleReg918 = 0x918;
constexpr UINT32 kBundleReg918Clear = 0x0C;  // bits 2-3
constexpr UINT32 kBundlePower = 0x91C;
constexpr UINT32 kBundlePowerOff = 1u << 31;
constexpr UINT32 kBundleWorkaround = 0xE04;
constexpr UINT32 kBundleWorkaroundBit17 = 1u << 17;
constexpr UINT32 kLaneControl = 0xA00;
constexpr UINT32 kLaneDeselect = 1u << 9;
constexpr UINT32 kLaneOffsetEnable = 1u << 10;

// Analog codes of a lane through its bundle's 0x914: internal registers 49 and 50.
constexpr UINT8 kAnalogCodeRegister1 = 49;
constexpr UINT8 kAnalogCodeRegister2 = 50;
constexpr UINT32 kAnalogReadKeep = 0x7FFE;
constexpr UINT32 kAnalogReadCommand = 0x68008000;
constexpr UINT32 kAnalogRegisterShift = 21;
constexpr UINT32 kAnalogOddLane = 0x100000;
constexpr UINT32 kAnalogEvenLane = 0x80000;
constexpr RegField kAnalogReadBack{1, 14};
constexpr UINT32 kAnalogWriteCode1 = 0x3B100000;
constexpr UINT32 kAnalogWriteCode2 = 0x3B200000;
constexpr UINT32 kAnalogCodeMask = 0xFFF;
constexpr RegField kAnalogCodeFine{0, 4};    // weight 15, 0-12
constexpr RegField kAnalogCodeMiddle{4, 3};  // weight 40, 0-4
constexpr RegField kAnalogCodeCoarse{7, 4};  // weight 80, 0-8
constexpr UINT32 kAnalogCodePositive = 1u << 11;
constexpr UINT32 kAnalogFineWeight = 15, kAnalogMiddleWeight = 40, kAnalogCoarseWeight = 80;
constexpr UINT32 kAnalogFineMax = 12, kAnalogMiddleMax = 4, kAnalogCoarseMax = 8;

// ---- host bridge 0:0.0 ----
constexpr UINT32 kHbDeviceEnables = 0x54;
constexpr UINT32 kHbEnableRootPort0 = 1u << 3;  // bit 3 - f for 0:1.f
constexpr UINT32 kHbEnableErrorCounter = 1u << 14;
constexpr UINT32 kHbCapabilityB = 0xE8;
constexpr UINT32 kHbSpeed3NotAllowed = 1u << 20;
constexpr UINT32 kHbMcBar = 0x48;
constexpr UINT32 kHbLinkBarLow = 0x68;
constexpr UINT32 kHbLinkBarHigh = 0x6C;
constexpr UINT32 kHbPciExpressBar = 0x60;
constexpr UINT32 kHbPciExpressBarFlags = 0x7;
constexpr UINT32 kHbBarEnableBit = 1u << 0;

// MC window settings that follow the ports in use.
constexpr UINT32 kMcAllPortsOff = 0x5DA8;
constexpr UINT32 kMcAllPortsOffBit3 = 1u << 3;
struct McRegisterValue {
  UINT16 Offset;
  UINT32 SetA, SetB;
};
constexpr McRegisterValue kMcPortSettings[] = {
    {0x7400, 0x08241251, 0x08241051}, {0x7404, 0x08241251, 0x08241051},
    {0x7408, 0x0220A412, 0x02208412}, {0x740C, 0x10, 0x10},
    {0x7410, 0x6D6, 0x758},           {0x7414, 0x00339DC7, 0x003039C8},
    {0x7418, 0x00301080, 0x00301080}, {0x741C, 0x00339DC7, 0x003039C7},
    {0x7454, 0x00601080, 0x00601080}, {0x7458, 0x041C7388, 0x0400E388},
};
struct RegisterValue {
  UINT16 Offset;
  UINT32 Value;
};
constexpr RegisterValue kMcPortSettingsCommon[] = {{0x745C, 0x200}, {0x7460, 0x4100}, {0x746C, 0x48A}};

// Hub PHY control: private port 0xE9 offset 0x8108 bit 10.
constexpr UINT8 kHubPhyPort = 0xE9;
constexpr UINT16 kHubPhyControl = 0x8108;
constexpr UINT32 kHubPhyControlBit10 = 1u << 10;

// ---- link-error counter 0:7.0 ----
constexpr UINT32 kCounterDevice = 7;
constexpr UINT32 kCounterCommand = 0x04;  // 16 bits
constexpr UINT16 kCounterMemoryDecode = 1u << 1;
constexpr UINT32 kCounterBarLow = 0x10;
constexpr UINT32 kCounterBarHigh = 0x14;
constexpr UINT32 kCounterBarKeep = 0xFFF;  // bits 0-11 kept when the BAR is cleared
constexpr UINT32 kCounterBase = 0xFED85000;
constexpr UINT32 kCounterBlockStride = 0x10;
constexpr UINT32 kCounterControl = 0x0, kCounterEvent = 0x4, kCounterMask = 0x8,
                 kCounterCount = 0xC;
constexpr UINT32 kCounterControlClear = 0x40000;
constexpr UINT32 kCounterMaskValue = 0xFF000000;
constexpr UINT32 kCounterEventBase = 0xA100;    // + block
constexpr UINT32 kCounterControlStart = 0x22100;  // + block
constexpr UINT32 kCounterControlArm = 0x110000;   // block 0, before the blocks start
constexpr UINT32 kCounterBlocks = 4;

// Error routing for the counter, written in this order while the counter runs and
// zeroed in the same order afterwards.
enum class RoutingWindow : UINT8 { Mc, Link, Port0, Port1, Port2, Misc };
struct RoutingRegister {
  RoutingWindow Window;
  UINT16 Offset;
  UINT32 Value;
};
constexpr RoutingRegister kErrorRouting[] = {
    {RoutingWindow::Mc, 0x6430, 3},          {RoutingWindow::Mc, 0x643C, 0},
    {RoutingWindow::Mc, 0x6434, 0x76543210}, {RoutingWindow::Mc, 0x7168, 7},
    {RoutingWindow::Mc, 0x7198, 0x2B},       {RoutingWindow::Mc, 0x7180, 0x76543210},
    {RoutingWindow::Mc, 0x7170, 7},          {RoutingWindow::Mc, 0x7194, 0},
    {RoutingWindow::Mc, 0x7184, 0x76543210}, {RoutingWindow::Link, 0xC40, 0xB},
    {RoutingWindow::Link, 0xCB0, 0},         {RoutingWindow::Link, 0xC44, 0x76540210},
    {RoutingWindow::Mc, 0x718C, 0xB},        {RoutingWindow::Mc, 0x719C, 0},
    {RoutingWindow::Mc, 0x7188, 0x76543210}, {RoutingWindow::Port0, 0xC70, 3},
    {RoutingWindow::Port0, 0xC7C, 0},        {RoutingWindow::Port0, 0xC40, 7},
    {RoutingWindow::Port0, 0xCB0, 0x29},     {RoutingWindow::Port0, 0xC44, 0x76543210},
    {RoutingWindow::Port1, 0xC40, 7},        {RoutingWindow::Port1, 0xCB0, 0x29},
    {RoutingWindow::Port1, 0xC44, 0x76543200}, {RoutingWindow::Port2, 0xC40, 0xB},
    {RoutingWindow::Port2, 0xCB0, 0},        {RoutingWindow::Port2, 0xC44, 0x76543010},
    {RoutingWindow::Misc, 0xA04, 2},         {RoutingWindow::Mc, 0x6438, 0x014A0000},
};

// Receiver offset steps 1-24 as {A, B, C}; step 0 clears the fields and the enable.
struct OffsetStep {
  UINT8 A, B, C;
};
constexpr UINT8 kOffsetStepCount = 24;
constexpr OffsetStep kOffsetSteps[kOffsetStepCount] = {
    {40, 1, 0},   {60, 2, 0},   {68, 3, 0},   {104, 4, 0},  {123, 5, 0},  {144, 7, 0},
    {168, 8, 0},  {187, 8, 0},  {213, 11, 0}, {221, 12, 0}, {238, 11, 0}, {134, 15, 1},
    {147, 17, 1}, {153, 14, 1}, {168, 17, 1}, {177, 16, 1}, {191, 20, 1}, {198, 19, 1},
    {205, 20, 1}, {216, 22, 1}, {227, 24, 1}, {243, 29, 1}, {246, 24, 1}, {248, 23, 1},
};
