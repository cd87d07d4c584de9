// Register map of the memory controller: every offset (in the controller's register
// window) and field of the controller proper that the module uses. Per-channel
// registers of 0x4000-0x43FF have one copy per channel at kMcChannelStride, and a
// broadcast copy at 0x4C00-0x4FFF writes both channels. The test-pattern engine
// (memory/core/test_engine_regs.h) and the DDR I/O (memory/training/data_lane_map.h)
// have maps of their own.
#pragma once

#include "memory/core/reg_field.h"

// ---- channel copies ----
constexpr UINT32 kMcChannelStride = 0x400;
constexpr UINT32 kMcChannelBroadcast = 0x4C00;  // write copy to both channels of 0x4000-0x43FF
constexpr UINT32 kMcChannelRegMask = 0x3FF;
// The broadcast copy of a per-channel register.
constexpr UINT32 McBroadcast(UINT32 channelReg) {
  return kMcChannelBroadcast + (channelReg & kMcChannelRegMask);
}

// ---- per-channel DRAM timings (+ kMcChannelStride x ch) ----
constexpr UINT32 kMcDramTimingA = 0x4000;  // tRCD/tRP, tRAS, tRTP, write to precharge
constexpr UINT32 kMcDramTimingB = 0x4004;  // tFAW, tRRD
constexpr UINT32 kMcPowerDownTiming = 0x4008;
constexpr RegField kPowerDownExitTxp{4, 4};  // tXP in clocks, 5..15
constexpr UINT32 kMcTurnaroundRR = 0x400C;  // read to read (same-rank and rank-to-rank)
constexpr UINT32 kMcTurnaroundRW = 0x4010;  // read to write
constexpr UINT32 kMcTurnaroundWR = 0x4014;  // write to read
constexpr UINT32 kMcTurnaroundWW = 0x4018;  // write to write
// Fields of the four turnaround registers: same rank (the write-to-read one 7 bits
// wide), same rank in another bank group, another rank, another DIMM.
constexpr RegField kTurnaroundSameRank{0, 6};
constexpr RegField kTurnaroundSameRankWide{0, 7};
constexpr RegField kTurnaroundSameRankOtherGroup{8, 6};
constexpr RegField kTurnaroundOtherRank{16, 6};
constexpr RegField kTurnaroundOtherDimm{24, 6};
constexpr UINT32 kTurnaroundFixed = Bit(10);  // 0x400C and 0x4018
constexpr UINT32 kMcLatencyTiming = 0x4070;  // CL, CWL and the latencies derived from them
constexpr RegField kLatencyControlLow{0, 3};
constexpr RegField kLatencyControlHigh{8, 3};
constexpr UINT32 kLongWriteLatencyField = 7;  // 0x4070 bits 25:21 from here up
constexpr UINT32 kMcWriteLatencyMode = 0x4278;
// Its write-cycle field of rank r (whole clocks the rank's write path adds, 0..2),
// and the enable the hardware keeps in bit 31.
constexpr RegField WriteCycleField(unsigned rank) {
  return RegField{static_cast<UINT8>(2 * rank), 2};
}
constexpr UINT32 kWriteCycleEnable = Bit(31);
constexpr UINT32 kWriteCycleFieldMax = 2;

// ---- per-channel scheduler configuration, MC 0x401C + 0x400 x ch ----
constexpr UINT32 kMcChannelScheduler = 0x401C;
constexpr RegField kChannelSchedulerCommandRate{2, 2};  // N - 1; 3 = 1N in the mode of bits 4-6
constexpr RegField kChannelSchedulerOneNMode{4, 3};
constexpr UINT32 kChannelSchedulerMirrorShift = 8;  // bit 8 + slot
constexpr UINT32 kChannelSchedulerX8Shift = 10;     // bit 10 + slot
constexpr UINT32 kChannelSchedulerGroupShift = 12;  // bits 12-14
constexpr UINT32 kChannelSchedulerGroupMask = 0x7000;
constexpr UINT32 kLpddrHoldBit = 1u << 15;          // LPDDR3 commands held off
constexpr UINT32 kChannelSchedulerClearBits = 0x03000000;  // bits 24-25
constexpr UINT32 kChannelSchedulerOdtMatrix = 1u << 27;
constexpr UINT32 kChannelSchedulerFirstOfTwoPasses = 1u << 28;
constexpr UINT32 kChannelSchedulerBit23 = 1u << 23;  // cleared while margins are reported

// ---- round-trip and I/O latency (+ kMcChannelStride x ch) ----
constexpr UINT32 kMcRoundTripLatency = 0x4020;
constexpr UINT32 kMcIoLatency = 0x4024;
constexpr RegField kIoLatencyBase{16, 7};
constexpr UINT32 kIoLatencyFixedBits = 0x7u << 25;

// ---- per-channel scheduler control, MC 0x4028 + 0x400 x ch ----
constexpr UINT32 kMcSchedulerControl = 0x4028;
constexpr UINT32 kSchedulerControlBit31 = 1u << 31;
// LPDDR3 at the high data rate: set when the DRAM's data termination is left off.
constexpr UINT32 kSchedulerControlDramTerminationOff = 1u << 12;
// All-channel copy of the scheduler control; bit 6 routes reads to the DRAM's
// predefined (MPR) pattern.
constexpr UINT32 kMcSchedulerControlAllChannels = 0x4C28;
constexpr UINT32 kSchedulerMprReads = 1u << 6;
// Written through the broadcast copy only.
constexpr UINT32 kMcSchedulerStarvation = 0x4C2C;
constexpr UINT32 kMcSchedulerAging = 0x4C3C;
constexpr UINT32 kMcPowerDown = 0x4C40;
constexpr UINT32 kMcSchedulerQueueDepths = 0x4C68;  // 64-bit

// ---- ODT matrix (+ kMcChannelStride x ch) ----
constexpr UINT32 kMcOdtMatrix = 0x4080;

// ---- DRAM reset and initialization ----
constexpr UINT32 kMcRankEnable = 0x4190;  // per channel, bits 19:16 = ranks driven
// Per channel: bit 31 set while a rank returns its predefined (MPR) pattern.
constexpr UINT32 kMcMprControl = 0x4194;
constexpr UINT32 kMprControlActive = 1u << 31;
// While a rank is write-leveled: the ranks that terminate (bits 16-19) with the low
// nibble set on DDR3, and the LPDDR3 leveling value.
constexpr RegField kLevelingTerminationRanks{16, 4};
constexpr UINT32 kLevelingDdr3Base = 0xF;
constexpr UINT32 kLevelingLpddr3 = 0x10001;
constexpr UINT32 kMcRankEnableShift = 16;
constexpr UINT32 kMcRankIoControl = 0x4254;  // per channel, 8-bit: rank nibble, I/O enable
constexpr UINT32 kRankIoControlEnable = 1u << 4;
constexpr UINT32 kMcLpddrRankIo = 0x4224;  // per channel, a byte per rank
constexpr UINT32 kMcDdr4RankIo = 0x4228;   // per channel, a byte per rank
constexpr UINT32 kMcDramResetControl = 0x4D90;  // written 0xF around the reset pulse
constexpr UINT32 kMcDramInitWindow = 0x4D94;    // 0xF while the sequence runs, then 0

// ---- DIMM width map (+ kMcChannelStride x ch, not on DDR3) ----
constexpr UINT32 kMcDimmWidthMap = 0x4210;
constexpr UINT32 kDimmWidthMapDateRuleKeep = 0xFE0000FF;  // bits 8-24 cleared by the DIMM date rule

// ---- LPDDR3 mode-register command (+ kMcChannelStride x ch) ----
constexpr UINT32 kMcLpddrCommand = 0x4214;
constexpr UINT32 kMcLpddrReadResult = 0x4218;
// Which DQ bit of which byte lane returns each command-address bit (+ kMcChannelStride
// x ch): lanes of byte-lane map entries 0 and 2 in A, 4 and 6 in B.
constexpr UINT32 kMcCaToDqMapA = 0x4230, kMcCaToDqMapB = 0x4234;
constexpr RegField CaToDqBitField(unsigned i) {  // i = 0..5: three bits of each lane
  return RegField{static_cast<UINT8>(4 * i), 3};
}
constexpr RegField kCaToDqFirstLane{24, 3}, kCaToDqSecondLane{28, 3};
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

// ---- refresh, ZQ and self-refresh timings (+ kMcChannelStride x ch) ----
constexpr UINT32 kMcRefreshControl = 0x4238;  // bits 31:25 refresh watermark, 24:8 kept
constexpr UINT32 kRefreshControlKeptMask = 0x01FFFF00;  // bits 24:8
constexpr unsigned kRefreshWatermarkShift = 25;
constexpr UINT32 kMcRefreshTiming = 0x423C;   // tRFC << 16 | tREFI
constexpr UINT32 kMcZqLongTiming = 0x4240;    // self-refresh exit, tZQoper, tMOD
constexpr UINT32 kMcRefreshMode = 0x4244;
constexpr UINT32 kMcZqShortTiming = 0x4248;   // base | tZQCS << 10
constexpr UINT32 kMcSelfRefreshMr2 = 0x424C;  // MR2 copy, double-refresh flags per DIMM
constexpr UINT32 kMr2CopyMask = 0x3FFF;       // bits 13:0
constexpr unsigned kDoubleRefreshShift = 14;  // + DIMM slot

// ---- row-hammer mitigation (+ kMcChannelStride x ch) ----
constexpr UINT32 kMcRowHammerSeed = 0x42B8;  // 64-bit
constexpr UINT32 kMcRowHammerControl = 0x42C0;
constexpr UINT32 kMcRowHammerExtra = 0x43FC;
constexpr UINT32 kMcRowHammerExtraBit = 1u << 8;

// ---- the all-channel command ----
constexpr UINT32 kMcGlobalCommand = 0x43D0;             // per channel
constexpr UINT32 kMcGlobalCommandAllChannels = 0x4FD0;  // all-channel copy of 0x43D0
constexpr UINT32 kGlobalCommandBusy = 1u << 0;

// ---- DDR4 bank map, MC 0x4980 + 8 x ch (64-bit) ----
constexpr UINT32 kMcBankMap = 0x4980;
constexpr UINT32 kBankMapStride = 8;
// The map the predefined-pattern reads use.
constexpr UINT32 kBankMapMprLow = 0x76543240, kBankMapMprHigh = 0x76543210;
// The maps of the turnaround sweeps: same-rank turnarounds, and the read-FIFO and
// latency sweeps on DIMMs of 16 banks or fewer.
constexpr UINT32 kBankMapTurnaroundLow = 0x21103210, kBankMapTurnaroundHigh = 0x332;
constexpr UINT32 kBankMapSixteenLow = 0x8440C840, kBankMapSixteenHigh = 0xCC8;
constexpr UINT32 kBankMapFewerLow = 0x4404040, kBankMapFewerHigh = 0x440;

// ---- channel decode, MC 0x5000 ----
constexpr UINT32 kMcChannelDecode = 0x5000;
constexpr UINT32 kChannelDecodeTypeMask = 0x3;  // bits 0-1: MemoryType
constexpr UINT32 kChannelDecodeChannel1Larger = 1u << 4;
constexpr UINT32 kChannelDecodeStacked = 1u << 8;
constexpr UINT32 kChannelDecodeSmallerSizeMbMask = 0x1FC00;  // MB of whole GB, 7 bits
constexpr UINT32 kChannelDecodeSmallerSizeShift = 2;         // MB bits 10-16 to bits 12-18
constexpr UINT32 kChannelDecodeStackedSizeShift = 24;        // bits 24-26
// ---- DIMM decode control MC 0x5004 + 4 x ch, DIMM sizes MC 0x500C + 4 x ch ----
constexpr UINT32 kMcDimmDecodeControl = 0x5004;
constexpr UINT32 kMcDimmSizes = 0x500C;
constexpr UINT32 kDimmDecodeDimm1Larger = 1u << 0;
constexpr UINT32 kDimmDecodeRankInterleave = 1u << 4;
constexpr UINT32 kDimmDecodeXorMaps = 1u << 8;
constexpr UINT32 kDimmDecodeEcc = 1u << 12;
constexpr UINT32 kDimmSizesBShift = 16;    // DIMM B fields: DIMM A fields << 16
constexpr UINT32 kDimmSizeGbMax = 63;      // bits 0-5
constexpr UINT32 kDimmWidthCodeShift = 8;  // bits 8-9
constexpr UINT32 kDimmTwoRanks = 1u << 10;
constexpr UINT32 kDimmDdr3Density5 = 1u << 11;
constexpr UINT32 kDimmWidthCodeX8 = 0, kDimmWidthCodeX16 = 1, kDimmWidthCodeX32 = 2;
// ---- scheduler policy ----
constexpr UINT32 kMcSchedulerPolicyA = 0x5018;
constexpr UINT32 kSchedulerPolicyAFieldMask = 0x1F;  // bits 0-4
// ---- pass control, MC 0x501C ----
constexpr UINT32 kMcPassControl = 0x501C;
constexpr UINT32 kPassControlSchedulerBits = 0x30;  // bits 4-5
constexpr UINT32 kPassControlSecondPassClock = Bit(30);
// ---- channel hash, MC 0x5024 ----
constexpr UINT32 kMcChannelHash = 0x5024;
constexpr UINT32 kChannelHashMaskShift = 6;  // bits 6-19
constexpr UINT32 kChannelHashMaskMax = 0x3FFF;
constexpr UINT32 kChannelHashLowBitShift = 24;  // bits 24-26
constexpr UINT32 kChannelHashLowBitMax = 7;
constexpr UINT32 kChannelHashEnable = 1u << 28;
// ---- mode control, MC 0x5030 ----
constexpr UINT32 kMcModeControl = 0x5030;
constexpr UINT32 kModeControlBit3 = Bit(3);
constexpr UINT32 kModeControlDramOutputsOn = 1u << 22;
constexpr UINT32 kMcDdrIoResetBit = 1u << 24;  // cleared by the I/O when done
constexpr UINT32 kMcModeControlB = 0x5034;
// ---- self-refresh ----
constexpr UINT32 kMcSelfRefreshControl = 0x5060;
constexpr UINT32 kSelfRefreshEnable = Bit(16);
constexpr UINT32 kSelfRefreshIdleCount = 0x200;
constexpr UINT32 kMcSelfRefreshStatus = 0x5074;
constexpr UINT32 kSelfRefreshStatusActive = Bit(8);
// ---- controller ready ----
constexpr UINT32 kMcReadyStatus = 0x5084;
constexpr UINT32 kMcReadyBit = 1u << 16;
// ---- test addresses, MC 0x50B0 (64-bit each) ----
constexpr UINT32 kMcTestAddressBase = 0x50B0;
constexpr UINT64 kTestAddressValid = 1ull << 63;
constexpr UINT64 kTestAddressRemapped = 1ull << 62;
constexpr UINT64 kTestAddressLineMask = 0x3F;
// ---- scheduler weights and policy B ----
constexpr UINT32 kMcSchedulerWeights = 0x5130;  // 64-bit
constexpr UINT32 kMcSchedulerPolicyB = 0x5138;

// ---- windows placed inside the MC window (64-bit pairs, bit 0 enables) ----
constexpr UINT32 kMcSecondaryWindowLow = 0x5408;
constexpr UINT32 kMcSecondaryWindowHigh = 0x540C;
constexpr UINT32 kMcMiscWindowLow = 0x5420;
constexpr UINT32 kMcMiscWindowHigh = 0x5424;

// ---- supply selection ----
constexpr UINT32 kMcSupplySelect = 0x58A4;

// ---- completion marker ----
constexpr UINT32 kMcCompletionMarker = 0x5D10;

// ---- processor mailbox ----
constexpr UINT32 kMcMailboxDataReg = 0x5DA0;
constexpr UINT32 kMcMailboxCommandReg = 0x5DA4;

// ---- memory clock request and compensation ----
constexpr UINT32 kMcClockRequest = 0x5E00;
constexpr UINT32 kMcClockStatus = 0x5E04;
constexpr UINT32 kMcCompControl = 0x5F08;
constexpr UINT32 kCompControlUpdateRequest = Bit(8);

// ---- fabric and arbiter ----
constexpr UINT32 kMcFabricControlReg = 0x6008;
constexpr UINT32 kMcFabricControlBits = 0x800000F8;
constexpr UINT32 kMcArbiterControlReg = 0x701C;
constexpr UINT32 kMcArbiterControlBit22 = 1u << 22;

// ---- carve-out registers of the secondary window (offsets in that window) ----
constexpr UINT32 kCarveOut1Base = 0x10;
constexpr UINT32 kCarveOut1BaseHigh = 0x14;
constexpr UINT32 kCarveOut1Range = 0x18;
constexpr UINT32 kCarveOut2Base = 0x20;
constexpr UINT32 kCarveOut2Control = 0x24;
constexpr UINT32 kCarveOut2Range = 0x28;
constexpr UINT32 kCarveOut2ControlBit2 = Bit(2);

// ---- memory test, scrub, DRAM power and thermal, finalisation ----
// DIMM decode control (+4 ch): the ECC checking bits.
constexpr UINT32 kDimmDecodeEccChecking = 0x3000;  // bits 12-13
constexpr UINT32 kMcDimmDecodeStride = 4;
// The per-channel copy of the scheduler starvation word (its broadcast: 0x4C2C).
constexpr UINT32 kMcSchedulerStarvationChannel = 0x402C;
constexpr UINT32 kMcRankReadOptions = 0x4030;  // per channel: bits 24-25 mode, 26-28 count
// Mode control MC 0x5030.
constexpr UINT32 kModeControlScrubEnable = Bit(3);
constexpr UINT32 kModeControlNormalBits = 0x89;  // bits 0, 3, 7
constexpr UINT32 kModeControlDone = Bit(5);
constexpr UINT32 kModeControlFirstRequest = Bit(11);
constexpr UINT32 kModeControlSecondRequest = Bit(12);
// Per channel (+ kMcChannelStride x ch).
constexpr UINT32 kMcRefreshPostpone = 0x403C;  // the scrub opens the low byte wide
constexpr UINT8 kRefreshPostponeAll = 0xFF;
constexpr UINT32 kMcChannelThermal = 0x4040;
constexpr RegField kChannelThermalSetting{16, 8};
constexpr UINT32 kChannelThermalFlag = Bit(24);
constexpr UINT32 kChannelThermalFields = 0x01FF0000;  // bits 24:16
// DRAM power coefficients, bits 7:0 DIMM 0, 15:8 DIMM 1 (+ kMcChannelStride x ch).
constexpr UINT32 kMcPowerCoeff4 = 0x4260;
constexpr UINT32 kMcPowerCoeff3 = 0x4264;
constexpr UINT32 kMcPowerCoeff2 = 0x4268;
constexpr UINT32 kMcPowerCoeff0 = 0x426C;
constexpr UINT32 kMcPowerCoeff1 = 0x4270;
// Thermal and power limits.
constexpr UINT32 kMcThermalControl = 0x5880;
constexpr UINT32 kThermalControlMapLock = Bit(5);
constexpr UINT32 kMcPowerScale = 0x5884;
constexpr UINT32 kMcChannelPowerValues = 0x5888;  // bits 7:0 channel 0, 15:8 channel 1
constexpr UINT32 kMcDimmThermalSetA = 0x5890;     // four words, +4 i
constexpr UINT32 kMcDimmThermalSetB = 0x58D0;     // four words, +4 i
constexpr UINT32 kMcPowerLimitLow = 0x58E0;
constexpr UINT32 kMcPowerLimitHigh = 0x58E4;
// Power saved by training: bytes 0-2 read, write and third ratio x 256, byte 3 write.
constexpr UINT32 kMcPowerSavings = 0x59B8;
constexpr RegField kPowerLimitValue{0, 15};
constexpr RegField kPowerLimitEnable{15, 1};
constexpr RegField kPowerLimitWindowLow{17, 5};
constexpr RegField kPowerLimitWindowHigh{22, 2};
constexpr UINT32 kPowerLimitHighFlag = Bit(31);
// Finalisation: the mode-register copies of the first present rank (+ kMcChannelStride x ch).
constexpr UINT32 kMcModeRegisterCopyA = 0x43A0;  // MR1 << 16 | MR0
constexpr UINT32 kMcModeRegisterCopyB = 0x43A4;  // MR3 << 16 | MR2
constexpr UINT32 kMcModeRegisterCopyC = 0x43A8;  // MR5 << 16 | MR4
constexpr UINT32 kMcModeRegisterCopyD = 0x43AC;  // MR6
constexpr UINT32 kMcDeviceVrefCopy = 0x43B8;     // 64-bit, +8 x rank
constexpr UINT32 kMcLpddrModeRegisterCopy = 0x43C8;
constexpr UINT32 kMcModeRegisterCopyControl = 0x43CC;
constexpr UINT32 kMcFinalControl = 0x50FC;
