// The module's one path to the DRAM devices: mode-register and ZQ-calibration
// commands through the controller's command/address buffer (run by the test-pattern
// engine), rank address mirroring of DDR3/DDR4 DIMMs, the LPDDR3 mode-register command
// register, and the controller's all-channel command with self-refresh held off.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"

// ---- command/address buffer and test engine (per channel at + 0x400 x ch) ----
constexpr UINT32 kMcCmdSequence = 0x419C;
constexpr UINT32 kMcCmdListControl = 0x41C0;
constexpr UINT32 kMcCmdEntry = 0x41C8;  // 64-bit, one write per entry
constexpr UINT32 kMcCmdArm = 0x41D0;
constexpr UINT32 kMcTestControl = 0x48A8;  // + 8 x ch
constexpr UINT32 kMcTestControlStride = 8;
constexpr UINT32 kMcTestStart = 0x48B8;  // + 4 x ch
constexpr UINT32 kMcTestStartStride = 4;
constexpr UINT32 kMcTestStatus = 0x4804;
constexpr UINT32 kMcLpddrCommand = 0x4214;
constexpr UINT32 kMcLpddrReadResult = 0x4218;
constexpr UINT32 kMcLpddrHold = 0x401C;
constexpr UINT32 kMcGlobalCommand = 0x43D0;             // per channel
constexpr UINT32 kMcGlobalCommandAllChannels = 0x4FD0;  // all-channel copy of 0x43D0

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
inline constexpr UINT32 TestDoneBit(UINT32 ch) {
  return 1u << (16 + ch);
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

// Command pin codes {ACT_n, RAS_n, CAS_n, WE_n}.
constexpr UINT8 kCmdModeRegisterSet = 0x0;
constexpr UINT8 kCmdZqCalibration = 0x6;
constexpr UINT8 kDdr4CmdModeRegisterSet = 0x8;
constexpr UINT8 kDdr4CmdZqCalibration = 0xE;
constexpr UINT16 kAddressA10 = 1u << 10;

// LPDDR3 command register fields.
constexpr UINT32 kLpddrBusy = 1u << 31;
constexpr UINT32 kLpddrKeptBits = 0x7FF00000;     // bits 30:20
constexpr UINT32 kLpddrRawKeptBits = 0x60000000;  // bits 30:29 (28:20 carry the mask)
constexpr UINT32 kLpddrOpShift = 18;
constexpr UINT32 kLpddrOpRead = 0;
constexpr UINT32 kLpddrOpWrite = 1;
constexpr UINT32 kLpddrOpWriteFlagged = 3;
constexpr UINT32 kLpddrOpRaw = 2;
constexpr UINT32 kLpddrRankShift = 16;
constexpr UINT32 kLpddrDataShift = 8;
constexpr UINT32 kLpddrReadMarker = 0x01;
constexpr UINT32 kLpddrRawFormBits = 0x6;  // bits 2:1
constexpr UINT32 kLpddrRawMaskShift = 20;
constexpr UINT32 kLpddrHoldBit = 1u << 15;
constexpr UINT32 kGlobalCommandBusy = 1u << 0;
constexpr UINT8 kLpddrMrZqCalibration = 10;

enum ZqKind : UINT8 { ZqInitial = 0, ZqLong = 1, ZqShort = 2, ZqReset = 3 };

// bank << 24 | the 16-bit address as the mirrored rank of `dimm` sees it.
UINT32 MirrorRankAddress(MemoryInitContext* ctx, const DimmOutputRecord* dimm, UINT8 bank,
                         UINT16 address);
// One command to the selected present ranks; values[d] is the address for DIMM d.
StepStatus SendDramCommand(MemoryInitContext* ctx, UINT8 ch, UINT8 rankMask, UINT8 command,
                           UINT8 bank, const UINT16 values[2], UINT8 sequencerField);
// The same command addressed to the DRAM devices of the byte lanes in deviceMask only
// (the ranks must be in per-DRAM addressability mode to tell them apart).
StepStatus SendDramCommandToDevices(MemoryInitContext* ctx, UINT8 ch, UINT8 rankMask, UINT8 command,
                                    UINT8 bank, const UINT16 values[2], UINT16 deviceMask);
StepStatus WriteModeRegister(MemoryInitContext* ctx, UINT8 ch, UINT8 rankMask, UINT8 mrIndex,
                             const UINT16 values[2]);
StepStatus WriteModeRegisterValue(MemoryInitContext* ctx, UINT8 ch, UINT8 rankMask, UINT8 mrIndex,
                                  UINT16 value);
// DDR4 per-DRAM addressability: enters the mode on the rank (MR3 bit 4), writes
// `value` into mode register mrIndex of the devices in deviceMask, and leaves it.
StepStatus WriteModeRegisterPerDevice(MemoryInitContext* ctx, UINT8 ch, UINT8 rank, UINT8 mrIndex,
                                      UINT16 value, UINT16 deviceMask);
StepStatus RunZqCalibration(MemoryInitContext* ctx, UINT8 channelMask, UINT8 kind);
StepStatus WriteLpddrModeRegister(MemoryInitContext* ctx, UINT8 ch, UINT8 rank, UINT8 mrAddress,
                                  UINT8 data, UINT8 flag, UINT8 hold);
StepStatus ReadLpddrModeRegister(MemoryInitContext* ctx, UINT8 ch, UINT8 rank, UINT8 mrAddress,
                                 UINT8 out[4]);
StepStatus SendLpddrCommand(MemoryInitContext* ctx, UINT8 ch, UINT8 rank, UINT16 commandWord,
                            UINT8 unused, UINT16 mask);
StepStatus IssueGlobalMcCommand(MemoryInitContext* ctx);

// Helpers of the DRAM code.
inline ChannelOutputRecord& ChannelOut(MemoryInitContext* ctx, UINT32 ch) {
  return ctx->Outputs.Controller.Channels[ch];
}
inline UINT8 RankPresent(MemoryInitContext* ctx, UINT32 ch) {
  return ctx->Outputs.Controller.Channels[ch].RankPresentMask;
}
bool DramChannelPresent(MemoryInitContext* ctx, UINT32 ch);
inline UINT32 PerChannel(UINT32 offset, UINT32 ch) {
  return offset + 0x400 * ch;
}
