// The DDR I/O data-lane register map. Each channel (0, 1) and byte lane (0..8, lane 8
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
constexpr UINT32 kMcVrefGenerator = 0x84;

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
// Training control 0x80.
constexpr RegField kCtlRankSelect{20, 4};  // bit 20 read side, 21 write side, 22-23 rank
constexpr UINT32 kCtlReadSideSelect = 1u << 20;
constexpr UINT32 kCtlWriteSideSelect = 1u << 21;
constexpr RegField kCtlSelectedRank{22, 2};
constexpr UINT32 kCtlResetOverride = 1u << 24;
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

UINT32 GetDataLaneRegAddr60(UINT8 channel, UINT8 byte);
UINT32 GetDataLaneRegAddr68(UINT8 channel, UINT8 byte);
UINT32 GetDataLaneRegAddr6C(UINT8 channel, UINT8 byte);
UINT32 GetDataLaneRegAddr70(UINT8 channel, UINT8 byte);
UINT32 GetDataLaneRegAddr7C(UINT8 channel, UINT8 byte);
UINT32 GetDataLaneRegAddr80(UINT8 channel, UINT8 byte);
