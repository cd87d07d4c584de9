// Memory-initialization records kept across boots. The training results leave the
// module in the saved-data HOB and come back on the next boot through the host-bridge
// policy block, so these layouts are fixed byte for byte: packed, with every offset
// checked. Several members are unaligned (for example DimmOutputRecord.MemoryType at
// 197): read and write them by value, never through a reference or pointer.
#pragma once

#include <cstddef>

#include "pi/uefi_base.h"

#pragma pack(push, 1)

// One set of DRAM timings for one memory profile: the clock period and clock counts.
struct TimingSet {
  UINT32 TckFs;
  UINT16 CommandRate;  // 1 = 1N, 2 = 2N (3 also occurs)
  UINT16 CL;
  UINT16 CWL;
  UINT16 tFAW;
  UINT16 tRAS;
  UINT16 tRCD_tRP;  // the larger of tRCD and tRP
  UINT16 tREFI;
  UINT16 tRFC;
  UINT16 tRFC2;
  UINT16 tRFC4;
  UINT16 tRPab;
  UINT16 tRRD;
  UINT16 tRRD_L;
  UINT16 tRRD_S;
  UINT16 tRTP;
  UINT16 tWR;
  UINT16 tWTR;
  UINT16 tWTR_L;
  UINT16 tWTR_S;
};
static_assert(sizeof(TimingSet) == 42);
static_assert(offsetof(TimingSet, TckFs) == 0);
static_assert(offsetof(TimingSet, CommandRate) == 4);
static_assert(offsetof(TimingSet, CL) == 6);
static_assert(offsetof(TimingSet, CWL) == 8);
static_assert(offsetof(TimingSet, tFAW) == 10);
static_assert(offsetof(TimingSet, tRAS) == 12);
static_assert(offsetof(TimingSet, tRCD_tRP) == 14);
static_assert(offsetof(TimingSet, tREFI) == 16);
static_assert(offsetof(TimingSet, tRFC) == 18);
static_assert(offsetof(TimingSet, tRFC2) == 20);
static_assert(offsetof(TimingSet, tRFC4) == 22);
static_assert(offsetof(TimingSet, tRPab) == 24);
static_assert(offsetof(TimingSet, tRRD) == 26);
static_assert(offsetof(TimingSet, tRRD_L) == 28);
static_assert(offsetof(TimingSet, tRRD_S) == 30);
static_assert(offsetof(TimingSet, tRTP) == 32);
static_assert(offsetof(TimingSet, tWR) == 34);
static_assert(offsetof(TimingSet, tWTR) == 36);
static_assert(offsetof(TimingSet, tWTR_L) == 38);
static_assert(offsetof(TimingSet, tWTR_S) == 40);

constexpr unsigned kMemoryProfileCount = 4;
constexpr unsigned kByteLaneCount = 9;  // lane 8 is the ECC lane

// The mode-register values last written to one rank.
struct ModeRegisterImage {
  UINT16 MR0;
  UINT16 MR1;
  UINT16 MR2;
  UINT16 MR3;
  UINT16 MR4;
  UINT16 MR5;
  UINT16 MR6;
  UINT16 MR11;                            // LPDDR3
  UINT8 VrefDqPerDevice[kByteLaneCount];  // DDR4 per-device write reference values
  UINT8 Reserved25[9];
};
static_assert(sizeof(ModeRegisterImage) == 34);
static_assert(offsetof(ModeRegisterImage, MR0) == 0);
static_assert(offsetof(ModeRegisterImage, MR6) == 12);
static_assert(offsetof(ModeRegisterImage, MR11) == 14);
static_assert(offsetof(ModeRegisterImage, VrefDqPerDevice) == 16);
static_assert(offsetof(ModeRegisterImage, Reserved25) == 25);

// What decoding found for one DIMM; the container only, each field's decode lives
// with the SPD decoder.
struct DimmOutputRecord {
  UINT32 Status;  // OutputStatus
  TimingSet Timings[kMemoryProfileCount];
  UINT32 ProfileVoltageMv[kMemoryProfileCount];
  UINT8 EccPresent;
  UINT8 Reserved189;
  UINT8 AddressMirror;
  UINT8 DoubleRefresh;
  UINT8 AutoSelfRefresh;
  UINT8 PartialArraySelfRefresh;
  UINT8 ThermalSensor;
  UINT8 ExtendedTemperatureRange;
  UINT8 ExtendedTemperatureRefresh;
  UINT32 MemoryType;
  UINT32 ModuleType;
  UINT32 LaneCount;
  UINT32 CapacityMb;
  UINT32 Rows;
  UINT16 Columns;
  UINT16 ModuleIdCrc;
  UINT8 Ranks;
  UINT8 BanksPerGroup;
  UINT8 BankGroups;
  UINT8 PrimaryBusWidth;
  UINT8 DeviceWidth;
  UINT8 DeviceWidthCode;
  UINT8 DensityCode;
  UINT8 MaxActivateClass;
  UINT8 RawCard;
  UINT8 RawCardRevision;
  UINT8 OptionalProfiles;
  UINT8 OptionalProfileRevision;
  ModeRegisterImage ModeRegisters[2];  // rank 0, rank 1 of the DIMM
};
static_assert(sizeof(DimmOutputRecord) == 301);
static_assert(offsetof(DimmOutputRecord, Status) == 0);
static_assert(offsetof(DimmOutputRecord, Timings) == 4);
static_assert(offsetof(DimmOutputRecord, ProfileVoltageMv) == 172);
static_assert(offsetof(DimmOutputRecord, EccPresent) == 188);
static_assert(offsetof(DimmOutputRecord, Reserved189) == 189);
static_assert(offsetof(DimmOutputRecord, AddressMirror) == 190);
static_assert(offsetof(DimmOutputRecord, DoubleRefresh) == 191);
static_assert(offsetof(DimmOutputRecord, AutoSelfRefresh) == 192);
static_assert(offsetof(DimmOutputRecord, PartialArraySelfRefresh) == 193);
static_assert(offsetof(DimmOutputRecord, ThermalSensor) == 194);
static_assert(offsetof(DimmOutputRecord, ExtendedTemperatureRange) == 195);
static_assert(offsetof(DimmOutputRecord, ExtendedTemperatureRefresh) == 196);
static_assert(offsetof(DimmOutputRecord, MemoryType) == 197);
static_assert(offsetof(DimmOutputRecord, ModuleType) == 201);
static_assert(offsetof(DimmOutputRecord, LaneCount) == 205);
static_assert(offsetof(DimmOutputRecord, CapacityMb) == 209);
static_assert(offsetof(DimmOutputRecord, Rows) == 213);
static_assert(offsetof(DimmOutputRecord, Columns) == 217);
static_assert(offsetof(DimmOutputRecord, ModuleIdCrc) == 219);
static_assert(offsetof(DimmOutputRecord, Ranks) == 221);
static_assert(offsetof(DimmOutputRecord, BanksPerGroup) == 222);
static_assert(offsetof(DimmOutputRecord, BankGroups) == 223);
static_assert(offsetof(DimmOutputRecord, PrimaryBusWidth) == 224);
static_assert(offsetof(DimmOutputRecord, DeviceWidth) == 225);
static_assert(offsetof(DimmOutputRecord, DeviceWidthCode) == 226);
static_assert(offsetof(DimmOutputRecord, DensityCode) == 227);
static_assert(offsetof(DimmOutputRecord, MaxActivateClass) == 228);
static_assert(offsetof(DimmOutputRecord, RawCard) == 229);
static_assert(offsetof(DimmOutputRecord, RawCardRevision) == 230);
static_assert(offsetof(DimmOutputRecord, OptionalProfiles) == 231);
static_assert(offsetof(DimmOutputRecord, OptionalProfileRevision) == 232);
static_assert(offsetof(DimmOutputRecord, ModeRegisters) == 233);

// ---- the saved section of the memory-initialization context ----

// Identity bytes of one DIMM, taken from its SPD image.
struct SavedDimmIdentity {
  UINT8 DramType;      // SPD byte 2
  UINT8 ModuleType;    // SPD byte 3
  UINT8 BusWidth;      // SPD byte 13 (DDR4 layout) or byte 8 (DDR3 layout)
  UINT8 ModuleId[29];  // SPD 320-348 (DDR4 layout) or 117-145 (DDR3 layout)
};
static_assert(sizeof(SavedDimmIdentity) == 32);
static_assert(offsetof(SavedDimmIdentity, ModuleId) == 3);

struct SavedChannelRecord {
  UINT32 Status;
  UINT32 DimmCount;
  UINT8 RankPresentMask;
  TimingSet Timings[kMemoryProfileCount];
  DimmOutputRecord Dimms[2];
  SavedDimmIdentity DimmIdentity[2];
};
static_assert(sizeof(SavedChannelRecord) == 843);
static_assert(offsetof(SavedChannelRecord, DimmCount) == 4);
static_assert(offsetof(SavedChannelRecord, RankPresentMask) == 8);
static_assert(offsetof(SavedChannelRecord, Timings) == 9);
static_assert(offsetof(SavedChannelRecord, Dimms) == 177);
static_assert(offsetof(SavedChannelRecord, DimmIdentity) == 779);

struct SavedControllerRecord {
  UINT32 Status;
  UINT8 ChannelCount;
  SavedChannelRecord Channels[2];
};
static_assert(sizeof(SavedControllerRecord) == 1691);
static_assert(offsetof(SavedControllerRecord, ChannelCount) == 4);
static_assert(offsetof(SavedControllerRecord, Channels) == 5);

constexpr unsigned kSavedRegisterListACount = 344;
constexpr unsigned kSavedRegisterListBCount = 382;

// The CRC-protected training result: controller register values, the channel and
// DIMM results and the DIMMs' identity bytes.
struct SavedData {
  UINT32 Size;   // 6247; neither covered by the CRC nor compared
  UINT32 Crc32;  // over everything from CapabilityA to the end
  UINT32 CapabilityA;
  UINT32 CapabilityB;
  UINT32 RegisterListA[kSavedRegisterListACount];
  UINT32 RegisterListB[kSavedRegisterListBCount];
  UINT32 RegisterListB2[kSavedRegisterListBCount];
  UINT8 Reserved1160[4];
  UINT32 SteppingCode;
  UINT32 ProcessorId;
  UINT32 FamilyIndex;
  UINT8 VersionStamp[4];
  UINT32 PolicyCrc32;
  SavedControllerRecord Controller;
  UINT32 DataRate;
  UINT32 TckFs;
  UINT8 HalfRatioFirstPass;
  UINT8 HalfRatio;
  UINT32 RefClockType;
  UINT8 RequestedClockRatio;
  UINT32 ProfileVoltageMv[kMemoryProfileCount];
  UINT8 EccEnabled;
  UINT32 MemoryType;
  UINT32 OptionalProfileTckFs[2];
  UINT8 ProfileMask;
  UINT8 ThreeQuarterDensity;
  UINT8 DramMakerErratumA;
  UINT8 DramMakerErratumB;
  UINT8 CaTrainingDone;
  UINT8 TestAddressCount;
  UINT64 TestAddresses[4];
  UINT8 PartNumbersDiffer;
  UINT8 ExtendedRatioAllowed;
};
constexpr UINT32 kSavedDataSize = 6247;
constexpr UINT32 kSavedDataCrcStart = 0x0008;
static_assert(sizeof(SavedData) == kSavedDataSize);
static_assert(offsetof(SavedData, Crc32) == 0x0004);
static_assert(offsetof(SavedData, CapabilityA) == 0x0008);
static_assert(offsetof(SavedData, CapabilityB) == 0x000C);
static_assert(offsetof(SavedData, RegisterListA) == 0x0010);
static_assert(offsetof(SavedData, RegisterListB) == 0x0570);
static_assert(offsetof(SavedData, RegisterListB2) == 0x0B68);
static_assert(offsetof(SavedData, Reserved1160) == 0x1160);
static_assert(offsetof(SavedData, SteppingCode) == 0x1164);
static_assert(offsetof(SavedData, ProcessorId) == 0x1168);
static_assert(offsetof(SavedData, FamilyIndex) == 0x116C);
static_assert(offsetof(SavedData, VersionStamp) == 0x1170);
static_assert(offsetof(SavedData, PolicyCrc32) == 0x1174);
static_assert(offsetof(SavedData, Controller) == 0x1178);
static_assert(offsetof(SavedData, DataRate) == 0x1813);
static_assert(offsetof(SavedData, TckFs) == 0x1817);
static_assert(offsetof(SavedData, HalfRatioFirstPass) == 0x181B);
static_assert(offsetof(SavedData, HalfRatio) == 0x181C);
static_assert(offsetof(SavedData, RefClockType) == 0x181D);
static_assert(offsetof(SavedData, RequestedClockRatio) == 0x1821);
static_assert(offsetof(SavedData, ProfileVoltageMv) == 0x1822);
static_assert(offsetof(SavedData, EccEnabled) == 0x1832);
static_assert(offsetof(SavedData, MemoryType) == 0x1833);
static_assert(offsetof(SavedData, OptionalProfileTckFs) == 0x1837);
static_assert(offsetof(SavedData, ProfileMask) == 0x183F);
static_assert(offsetof(SavedData, ThreeQuarterDensity) == 0x1840);
static_assert(offsetof(SavedData, DramMakerErratumA) == 0x1841);
static_assert(offsetof(SavedData, DramMakerErratumB) == 0x1842);
static_assert(offsetof(SavedData, CaTrainingDone) == 0x1843);
static_assert(offsetof(SavedData, TestAddressCount) == 0x1844);
static_assert(offsetof(SavedData, TestAddresses) == 0x1845);
static_assert(offsetof(SavedData, PartNumbersDiffer) == 0x1865);
static_assert(offsetof(SavedData, ExtendedRatioAllowed) == 0x1866);

#pragma pack(pop)
