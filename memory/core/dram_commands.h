// The module's one path to the DRAM devices: mode-register and ZQ-calibration
// commands through the controller's command/address buffer (run by the test-pattern
// engine), rank address mirroring of DDR3/DDR4 DIMMs, the LPDDR3 mode-register command
// register, and the controller's all-channel command with self-refresh held off.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_status.h"
#include "memory/core/test_engine_regs.h"

// Command pin codes {ACT_n, RAS_n, CAS_n, WE_n}.
constexpr UINT8 kCmdModeRegisterSet = 0x0;
constexpr UINT8 kCmdZqCalibration = 0x6;
constexpr UINT8 kDdr4CmdModeRegisterSet = 0x8;
constexpr UINT8 kDdr4CmdZqCalibration = 0xE;
constexpr UINT16 kAddressA10 = 1u << 10;

// LPDDR3 command register fields.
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
