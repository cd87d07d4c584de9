// Registers of the controller's test-pattern engine. Per-channel copies are at the
// stride given beside each; the rest are global.
#pragma once

#include "memory/core/reg_field.h"

constexpr UINT32 kTeStart = 0x4800;  // global
constexpr UINT8 kTeStartRun = 0x01;
constexpr UINT8 kTeStartStop = 0x02;
constexpr UINT8 kTeStartClearErrors = 0x04;
// Global: 2 while the engine runs one pulse of the command-address pattern.
constexpr UINT32 kTeCaPulseControl = 0x4D98;
constexpr UINT32 kTeCaPulseOn = 2;
constexpr UINT32 kTeStatus = 0x4804;  // global: bit ch error, bit 16+ch done
constexpr UINT32 TeStatusDone(UINT8 ch) {
  return 1u << (16 + ch);
}
constexpr UINT32 kTeStatusErrorMask = 0x3;

constexpr UINT32 kTeSubsequenceBase = 0x4808;  // +40 ch, +4 j (j 0..7)
constexpr UINT32 kTeSubsequenceChannelStride = 40;
constexpr RegField kTeSubsequenceOperation{22, 2};
constexpr UINT32 kTeOpRead = 0, kTeOpWrite = 1, kTeOpReadWriteA = 2, kTeOpReadWriteB = 3;

constexpr UINT32 kTeControl = 0x48A8;  // 64-bit, +8 ch
constexpr RegField kTeControlFirst{24, 3};
constexpr RegField kTeControlLast{28, 3};
constexpr UINT32 kTeControlMode6 = 1u << 5;
constexpr UINT32 kTeControlRankListInUse = 1u << 11;
constexpr UINT32 kTeControlFixed = 0x1800;
constexpr UINT32 kTeControlHigh = 2;
constexpr UINT32 kTeCommandControl = 0x48B8;  // 8-bit, +4 ch
constexpr UINT32 kTeStartAddress = 0x48D8;    // 64-bit, +8 ch
constexpr UINT32 kTeEndAddress = 0x48E8;      // 64-bit, +8 ch
constexpr UINT32 kTeRankIndex = 0x48F8;       // 64-bit, +8 ch
// Bits 56-58 of the start, end and rank-index registers, in the high dword.
constexpr RegField kTeAddressRankHigh{24, 3};
constexpr UINT32 kTeAddressOrder = 0x4908;      // +4 ch
constexpr UINT32 kTeAddressIncrement = 0x4910;  // 64-bit, +8 ch
constexpr UINT32 kTeRankList = 0x4930;          // +4 ch, 4-bit entries
constexpr UINT32 kTeRankCount = 0x48EF;         // 8-bit, +8 ch: entries - 1 (end bits 56-58)
constexpr UINT32 kTeLoopCount = 0x49A0;         // +4 ch
constexpr UINT32 kTeByteEnables = 0x4958;       // 8-bit, +4 ch
constexpr UINT32 kTeEightByteStride = 8;
constexpr UINT32 kTeFourByteStride = 4;

// Per-channel registers at +0x400 ch.
constexpr UINT32 kTeSubsequenceOptions = 0x4100;
constexpr UINT32 kTeDataLfsrA = 0x4108;  // +4 i
constexpr UINT32 kTeDataLfsrB = 0x4114;  // +4 i
constexpr UINT32 kTeDataLfsrControl = 0x4138;
constexpr UINT32 kTeOptions2 = 0x4144;
constexpr UINT32 kTeCmdPatternEnable = 0x4198;
constexpr UINT32 kTeCmdPatternControl = 0x41A0;
constexpr UINT32 kTeCmdLfsr = 0x41A4;  // +4 i
constexpr UINT32 kTeCmdPatternControl2 = 0x41BC;
constexpr UINT32 kTeCmdBufferPointer = 0x41C0;
constexpr UINT32 kTeCmdBufferData = 0x41C8;  // 64-bit
constexpr UINT32 kTeSubsequenceSize = 0x4200;
constexpr UINT32 kTePatternAddress = 0x4290;
constexpr UINT32 kTePatternRow = 0x4294;
constexpr UINT32 kTePatternData0 = 0x429C;
constexpr UINT32 kTePatternData1 = 0x42A0;
constexpr UINT32 kTeErrorCounter = 0x4300;  // +4 j, bits 0-22
constexpr UINT32 kTeErrorControl = 0x4330;  // bits 12-13 stop mode, byte 2 bit mask
constexpr RegField kTeErrorStopMode{12, 2};
constexpr UINT32 kTeErrorBitMask = 0x4332;   // 8-bit
constexpr UINT32 kTeErrorControl2 = 0x4334;  // 8-bit
constexpr UINT32 kTeErrorControl3 = 0x4338;  // 64-bit
constexpr UINT32 kTeBitErrors0 = 0x4340;     // lanes 0-3
constexpr UINT32 kTeBitErrors1 = 0x4344;     // lanes 4-7
constexpr UINT32 kTeBitErrors2 = 0x4348;     // lane 8
constexpr UINT32 kTeLaneErrors = 0x434C;     // bits 0-8
constexpr UINT32 kTeCounterSelect = 0x4360;  // +4 j: bit 8 on, bits 0-6 lane
constexpr UINT32 kTeCounterSelectOn = 1u << 8;
constexpr UINT32 kTeAllChannelCounterSelect = 0x4F60;
constexpr UINT32 kTeErrorCounterMask = 0x7FFFFF;

// ---- command/address buffer (per channel at + 0x400 x ch) and engine control fields ----
constexpr UINT32 kTeCmdSequence = 0x419C;
constexpr UINT32 kTeCmdArm = 0x41D0;

constexpr UINT32 kCmdListNew = 0x10;
constexpr UINT32 kCmdSequenceBase = 0x30000080;
constexpr UINT32 kCmdSequenceCountShift = 16;
constexpr UINT32 kCmdSequenceFieldMask = 0x7;
constexpr UINT32 kCmdSequenceDefault = 3;
constexpr UINT32 kTestControlCmdBuffer = 1u << 13;
constexpr UINT32 kTestControlSetup = 1u << 12;
constexpr UINT32 kTestControlPattern = 1u << 11;
constexpr UINT8 kTestStartIdle = 4;
constexpr UINT8 kTestStartRun = 5;
inline constexpr UINT32 TestErrorBit(UINT32 ch) {
  return 1u << ch;
}

// Command entry, high word: active-low chip selects, command pins, fixed bits, and the
// per-device form (devices addressed by byte lane, for per-DRAM addressability).
constexpr UINT32 kEntryChipSelectMask = 0xF;
constexpr UINT32 kEntryCommandShift = 8;
constexpr UINT32 kEntryFixedHigh = 0xFu << 24;
constexpr UINT32 kEntryPerDevice = 1u << 28;
constexpr UINT32 kEntryDeviceMaskShift = 12;  // bits 20:12, one per byte lane
constexpr UINT32 kEntryBankShift = 24;
constexpr UINT16 kAllDevices = 0x1FF;
