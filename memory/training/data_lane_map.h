// The DDR I/O register map: the data lanes, and the global, command, clock, control and
// compensation registers. Each channel (0, 1) and byte lane (0..8, lane 8
// the ECC lane) has a block of 0x100 bytes; each channel has a broadcast copy that
// writes every lane of the channel, and one all-channel copy writes every lane of
// both channels. The reference-voltage generator is one register of the controller,
// found at the lane-register offset 0x84 of channel 0, lane 0.
#pragma once

#include "memory/core/reg_field.h"

constexpr UINT32 kDataLaneBlockBytes = 0x100;
constexpr UINT32 kDataLaneChannelBroadcastBase = 0x3000;
constexpr UINT32 kDataLaneAllChannelBase = 0x3600;
// A byte argument at or above this names the whole channel (callers pass 0xFF).
constexpr UINT8 kDataLaneCount = 9;
constexpr UINT8 kWholeChannel = 0xFF;

// Register offsets within a lane block (rank r registers at +4r).
constexpr UINT32 kLaneRxRank = 0x00;
constexpr UINT32 kLaneRxBitDeskew = 0x10;
constexpr UINT32 kLaneTxRank = 0x20;
constexpr UINT32 kLaneTxBitDeskew = 0x30;
constexpr UINT32 kLaneCalibration = 0x44;
constexpr UINT32 kLaneRxBitVref = 0x50;
constexpr UINT32 kLaneFeedback = 0x60;
constexpr UINT32 kLaneCompOffsets = 0x68;
constexpr UINT32 kLaneReadFifo = 0x6C;
constexpr UINT32 kLaneControl = 0x70;
constexpr UINT32 kLaneParamOffsets = 0x7C;
constexpr UINT32 kLaneTrainingControl = 0x80;
constexpr UINT32 kLaneDeskewControl = 0x48;
constexpr UINT32 kLaneLatencyControl = 0x64;
constexpr UINT32 kMcVrefGenerator = 0x84;
// The generator's 7-bit signed offsets, one per select (0-3), with the bit that
// enables each and the bit that reports it settled.
struct VrefGeneratorField {
  UINT8 shift, enableBit, readyBit;
};
constexpr VrefGeneratorField kVrefGeneratorFields[4] = {
    {14, 23, 30}, {7, 22, 31}, {0, 21, 29}, {7, 22, 31}};

// Read-side rank register 0x00 + 4r.
constexpr RegField kRxReceiveEnable{0, 9};
constexpr RegField kRxStrobeA{9, 6};
constexpr RegField kRxRankField{15, 5};
constexpr RegField kRxStrobeB{20, 6};
constexpr RegField kRxReadRef{26, 6};
// Write-side rank register 0x20 + 4r (bits 18-19 and 26-31 are written as 0).
constexpr RegField kTxDq{0, 9};
constexpr RegField kTxDqs{9, 9};
constexpr RegField kTxRankField{20, 6};
// Parameter offsets 0x7C, each signed.
constexpr RegField kOffReceiveEnable{0, 6};
constexpr RegField kOffReadTiming{6, 6};
constexpr RegField kOffWriteTiming{12, 6};
constexpr RegField kOffWriteStrobe{18, 6};
constexpr RegField kOffReadVref{24, 7};
// Read FIFO 0x6C: the read-latency field (bit 7 cleared with it) and the two read-FIFO
// fields, each kept twice.
constexpr RegField kFifoReadLatency{8, 2};
constexpr UINT32 kFifoReadLatencyBit7 = 1u << 7;
constexpr RegField kFifoFirstA{14, 4};  // signed
constexpr RegField kFifoFirstB{21, 4};
constexpr RegField kFifoSecondA{18, 3};
constexpr RegField kFifoSecondB{25, 3};
// Training control 0x80.
constexpr RegField kCtlRankSelect{20, 4};  // bit 20 read side, 21 write side, 22-23 rank
constexpr UINT32 kCtlReadSideSelect = 1u << 20;
constexpr UINT32 kCtlWriteSideSelect = 1u << 21;
constexpr RegField kCtlSelectedRank{22, 2};
constexpr UINT32 kCtlResetOverride = 1u << 24;
// Receive-enable training: 0x80 bits 2 and 24 with lane register 0x70 bit 6.
constexpr UINT32 kCtlReceiveEnableTraining = (1u << 2) | kCtlResetOverride;
constexpr UINT32 kLaneControlReceiveEnableTraining = 1u << 6;
// Pattern-feedback sampling (the lane compares read data with the DRAM's predefined
// pattern and reports the match in register 0x60).
constexpr UINT32 kCtlFeedbackSample = 1u << 0;
constexpr UINT32 kCtlFeedbackClear = 1u << 29;
constexpr UINT32 kCtlFeedbackLpddr3 = 1u << 30;
constexpr UINT32 kLaneControlFeedbackClear = 0x3u << 7;
constexpr UINT32 kLaneControlFeedbackSet = 0x3u << 5;
constexpr UINT32 kLaneFeedbackMatch = 1;
// LPDDR3 command-address training: register 0x80 bit 3 routes the DQ levels the DRAM
// returns into the low 8 bits of register 0x60.
constexpr UINT32 kCtlCaFeedback = 1u << 3;
constexpr UINT32 kLaneCaSampleMask = 0xFF;
// Sense-amplifier sampling mode: register 0x70 bits 5-6 set, bits 21, 22 and 25
// clear; the ninth receiver's offset setting in bits 9-12. A sample pulse is a
// register-0x80 write with bits 3, 20 and 24 set; the nine receivers' outputs are
// then in register 0x60 bits 0-8.
constexpr UINT32 kLaneControlSamplingKeep = 0xFD9FFFFF;
constexpr UINT32 kLaneControlSamplingKeepNoRx = 0xFD9FE07F;  // also clears bits 7-12
constexpr RegField kLaneControlNinthReceiver{9, 4};
constexpr UINT32 kCtlSamplePulse = 1u << 3;
constexpr UINT32 kLaneFeedbackReceivers = 0x1FF;

// Write-leveling feedback: register 0x70 bit 5 on and bit 6 off, bit 18 for the fast
// strobes (LPDDR3, DDR4 above 1333 MT/s); register 0x80 drives the strobes to the rank
// in bits 22-23; register 0x60 bits 0-8 count the clock sampled high.
constexpr UINT32 kLaneControlLevelingSet = 1u << 5;
constexpr UINT32 kLaneControlLevelingClear = 1u << 6;
constexpr UINT32 kLaneControlLevelingFast = 1u << 18;
constexpr UINT32 kCtlLevelingClear = (1u << 20) | (3u << 22);
constexpr UINT32 kCtlLevelingSet = (1u << 1) | (1u << 7) | (1u << 21);
constexpr RegField kLaneLevelingFeedback{0, 9};
constexpr UINT32 kLevelingFeedbackHigh = 16;
constexpr UINT32 kDdrIoModeLeveling = 1u << 23;
// Per-bit registers: bit k of the byte in nibble k.
constexpr UINT32 PerBitNibble(UINT32 image, unsigned bit) {
  return (image >> (4 * bit)) & 0xF;
}

constexpr UINT32 RankReg(UINT32 reg, UINT8 rank) {
  return reg + 4u * rank;
}

// One lane's copy for byte < 9, the channel-broadcast copy otherwise.
constexpr UINT32 DataLaneRegAddr(UINT8 channel, UINT16 byte, UINT32 reg) {
  return byte < kDataLaneCount
             ? (channel + 2u * byte) * kDataLaneBlockBytes + reg
             : kDataLaneChannelBroadcastBase + kDataLaneBlockBytes * channel + reg;
}
constexpr UINT32 AllChannelLaneRegAddr(UINT32 reg) {
  return kDataLaneAllChannelBase + reg;
}

// ---- the DDR I/O's global, command, clock, control and compensation registers ----
// Command, clock and control blocks have one copy per channel at kCommandBlockStride.
constexpr UINT32 kMcDdrIoMode = 0x2008;
constexpr UINT32 kDdrIoModeSingleEnded = 1u << 10;  // when FeatureFlags bit 7 is clear
constexpr UINT32 kDdrIoModeLpddr = 1u << 11;
constexpr UINT32 kDdrIoModeLpddrByteShift = 12;  // bits 12-19: config byte 0x8E
constexpr UINT32 kDdrIoModeDdr4 = 1u << 20;
constexpr UINT32 kDdrIoModeLaneControl = 1u << 22;
constexpr UINT32 kMcDdrIoControlA = 0x2000;
constexpr UINT32 kMcDdrIoControlB = 0x2004;
constexpr UINT32 kMcClockRankEnable = 0x1800;    // +0x100*ch
constexpr UINT32 kMcControlRankEnable = 0x1C20;  // +0x100*ch
constexpr UINT32 kControlRankEnableBit4 = 1u << 4;  // set below the high data rates
constexpr UINT32 kControlRankEnableBit5 = 1u << 5;
constexpr UINT32 kMcCommandRankEnable = 0x1220;  // +0x100*ch
constexpr UINT32 kCommandBlockStride = 0x100;
constexpr UINT32 kClockRank1 = 1u << 1;
constexpr UINT32 kRankNibble = 0xF;
constexpr UINT32 kChannelControlHighVddShift = 19;
constexpr UINT32 kChannelControlResetA = 1u << 7, kChannelControlResetB = 1u << 6;
constexpr UINT32 kReadFifoDelayShift = 10;
constexpr UINT32 kReadFifoLpddrShift = 28, kReadFifoLpddrMask = 7u << 28;
constexpr UINT32 kLaneControlFifoMask = 0x1F;
constexpr UINT32 kLaneControlCompShift = 21;  // bits 21-22 = comp C bits 0-1
constexpr UINT32 kLaneControlCompBit1 = 1u << 25;
constexpr UINT32 kLaneControlEqShift = 26;  // bits 26-28 = comp C bits 17-19
constexpr UINT32 kLaneControlLaneOption = 1u << 19;
constexpr UINT32 kLaneControlDdr4 = 1u << 20;
constexpr UINT32 kLaneControlDdr4Defaults = 1u << 23;
constexpr UINT32 kLaneControlLowRate = 1u << 29;
constexpr UINT32 kMcCompControlC = 0x3A28;
constexpr UINT32 kCompControlCClassA = 1u << 1, kCompControlCDdr4 = 1u << 0;
constexpr UINT32 kCompControlCRatioLShift = 8, kCompControlCRatioLMask = 0xFu << 8;
constexpr UINT32 kCompControlCRatioUShift = 12, kCompControlCRatioUMask = 0x1Fu << 12;
constexpr UINT32 kMcCompVrefA = 0x3A24;
constexpr UINT32 kMcCompVrefB = 0x3678;
constexpr UINT32 kCompVrefRoundShift = 18;
constexpr UINT32 kMcCompReference = 0x3A1C;
constexpr UINT32 kMcCompDivider = 0x3A20;
constexpr UINT32 kCompDividerMask = 7u << 24;
constexpr UINT32 kMcClockTrim = 0x0074;
constexpr UINT32 kVrefGeneratorHighVddShift = 26;
constexpr UINT32 kMcCommandVrefA = 0x3724, kMcCommandVrefB = 0x3824, kMcCommandVrefC = 0x3914;
constexpr UINT32 kMcClockControl = 0x1810;
constexpr UINT32 kMcClockRankDelays = 0x180C;
constexpr UINT32 kMcClockRankDelaysAllChannels = 0x390C;  // written to both channels
constexpr UINT32 kMcClockFineTrim = 0x1808;
constexpr UINT32 kMcCommandControlA = 0x320C;
constexpr UINT32 kMcCommandControlB = 0x121C;
constexpr UINT32 kMcControlControl = 0x1C1C;
constexpr UINT32 kMcCommandDelayA = 0x3208, kMcCommandDelayB = 0x1208;
constexpr UINT32 kMcControlDelays = 0x3418;
constexpr UINT32 kMcCommandOffsetA = 0x3204, kMcCommandOffsetB = 0x3414;
constexpr UINT32 kCommandControlHighVddShift = 27;
constexpr UINT32 kMcTrimBoost = 0x3920;
// Group delays (+ kCommandBlockStride x ch), seven-bit fields 0..127: the clock per
// rank in kMcClockRankDelays (LPDDR3: one per command-address half), command group C
// (and B on DDR3/DDR4) in kMcCommandDelayB, group A and group B in two equal fields,
// the control group per rank, and on LPDDR3 four control fields mapped from ranks.
constexpr UINT32 kMcCommandGroupADelays = 0x1408;
constexpr UINT32 kMcCommandGroupBDelays = 0x1A08;
constexpr UINT32 kMcControlRankDelays = 0x1C18;
constexpr UINT32 kMcLpddrControlDelays = 0x1218;
constexpr UINT32 kGroupDelayMax = 127;
constexpr RegField GroupDelayField(unsigned index) {
  return RegField{static_cast<UINT8>(7 * index), 7};
}

UINT32 GetDataLaneRegAddr60(UINT8 channel, UINT8 byte);
UINT32 GetDataLaneRegAddr68(UINT8 channel, UINT8 byte);
UINT32 GetDataLaneRegAddr6C(UINT8 channel, UINT8 byte);
UINT32 GetDataLaneRegAddr70(UINT8 channel, UINT8 byte);
UINT32 GetDataLaneRegAddr7C(UINT8 channel, UINT8 byte);
UINT32 GetDataLaneRegAddr80(UINT8 channel, UINT8 byte);
