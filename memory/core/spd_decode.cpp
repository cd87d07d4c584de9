/*
 * Turns the raw SPD image of each enabled or disabled slot into a DIMM record, then combines the
 * records into run-wide outputs: memory type, profile mask, ECC state, rank masks and channel
 * status. ProcessSpdData drives this in two passes. The first sends each slot through
 * DecodeDimmSpd, which runs an ordered table of field decoders that write to one shared record and
 * stop at the first failure. The timing calculators run between the passes, and the second pass
 * builds the channel and controller state from the slots still marked present. Later decoders read
 * fields stored by earlier ones, so the table order is part of the contract.
 */
#include "memory/core/spd_decode.h"

#include "frame/stages_not_built.h"
#include "memory/core/capability_steps.h"
#include "memory/core/mem_utils.h"
#include "memory/core/timing_calc.h"

namespace {

// ---- SPD byte addresses ----
constexpr unsigned kSpdBytesUsed = 0;  // DDR3 layout bit 7: the CRC leaves out 117-125
constexpr UINT8 kSpdCrcCoversIdentityless = 1u << 7;
constexpr unsigned kSpdBaseBlockCrc = 126;  // 16 bits, low byte first
constexpr UINT32 kSpdBaseBlockCrcCoverage = 126;
constexpr UINT32 kSpdDdr3ShortCrcCoverage = 117;
constexpr unsigned kSpdModuleType = 3;
constexpr unsigned kSpdDensityBanks = 4;
constexpr unsigned kSpdAddressing = 5;
constexpr unsigned kSpdDdr3Voltage = 6;
constexpr unsigned kSpdDdr3Organisation = 7;
constexpr unsigned kSpdDdr3BusWidth = 8;
constexpr unsigned kSpdDdr3ThermalRefresh = 31;
constexpr unsigned kSpdDdr3MaxActivate = 41;
constexpr unsigned kSpdDdr3RawCard = 62;
constexpr unsigned kSpdDdr3AddressMap = 63;
constexpr unsigned kSpdDdr3ProfileBlock = 176;
constexpr unsigned kSpdDdr4MaxActivate = 7;
constexpr unsigned kSpdDdr4Organisation = 12;
constexpr unsigned kSpdDdr4BusWidth = 13;
constexpr unsigned kSpdDdr4Timebases = 17;  // bits 3-2 medium, 1-0 fine; only code 0 defined
constexpr UINT8 kSpdDdr4TimebaseCodes = 0x0F;
constexpr unsigned kSpdDdr4ThermalSensor = 14;
constexpr unsigned kSpdDdr4RawCard = 130;
constexpr unsigned kSpdDdr4AddressMap = 131;
constexpr unsigned kSpdDdr4ModuleMaker = 320;
constexpr unsigned kSpdDdr4ManufactureYear = 323;
constexpr unsigned kSpdDdr4ManufactureWeek = 324;
constexpr unsigned kSpdDdr4ErratumBMarker = 344;
constexpr unsigned kSpdDdr4DramMaker = 350;
constexpr unsigned kSpdDdr4ProfileBlock = 384;

// Bytes 117 to 127, so the identity range also takes in the two base-block CRC bytes at 126 and
// 127. The DDR4 range is bytes 320 to 328.
constexpr unsigned kDdr3IdentityStart = 117;
constexpr unsigned kDdr3IdentityLength = 11;
constexpr unsigned kDdr4IdentityStart = 320;
constexpr unsigned kDdr4IdentityLength = 9;

// Optional memory-profile block: two identification bytes, enables, revision.
constexpr UINT8 kProfileBlockId0 = 0x0C;
constexpr UINT8 kProfileBlockId1 = 0x4A;
constexpr UINT8 kDdr3ProfileRevisionMask = 0xFE;
constexpr UINT8 kDdr3ProfileRevision = 0x12;  // 0x12 or 0x13
constexpr UINT8 kDdr4ProfileRevision = 0x20;
constexpr UINT8 kProfileEnableBits = 0x3;

constexpr UINT8 kDdr3Operable135V = 1u << 1;

// JEDEC maker codes (continuation byte with parity, then the code).
constexpr UINT8 kMakerBank = 0x80;
constexpr UINT8 kMakerA = 0xAD;
constexpr UINT8 kMakerB = 0x2C;
constexpr UINT16 kErratumAFirstGoodDate = 0x1512;  // BCD year 15, week 12
constexpr UINT8 kErratumBDensityCode = 4;          // 4 Gb dies
constexpr UINT8 kErratumBWidthCode = 1;            // x8
constexpr UINT8 kErratumBMarker = 0x41;

// Both limits are inclusive and apply to one DIMM, not to the whole system.
constexpr UINT32 kMinCapacityMb = 1024;
constexpr UINT32 kMaxCapacityMb = 32768;
constexpr UINT8 kThreeQuarterDensityCode = 5;

// Extracts bits high to low, both inclusive, shifted down to bit 0. Bits(0x99, 5, 3) shifts to
// 0x13 and masks with 7, giving 3.
constexpr UINT8 Bits(UINT8 value, unsigned high, unsigned low) {
  return static_cast<UINT8>((value >> low) & ((1u << (high - low + 1)) - 1u));
}

bool IsOneOf(UINT8 value, const UINT8* list, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    if (list[i] == value) return true;
  }
  return false;
}

constexpr UINT8 kDdr3ModuleTypes[] = {2, 3, 8};
constexpr UINT8 kDdr4ModuleTypes[] = {2, 3, 9};
constexpr UINT8 kLpddr3ModuleTypes[] = {2, 3, 7, 14};

// Stricter than SlotTypeSupported, because it checks the module code against the decoded memory
// type. DDR3 with module code 9 passes the slot test but fails here, so that slot ends as
// StatusRejected instead of StatusNotPresent.
bool ModuleTypeAccepted(UINT32 memoryType, UINT8 moduleType) {
  switch (memoryType) {
    case Ddr3:
      return IsOneOf(moduleType, kDdr3ModuleTypes, 3);
    case Ddr4:
      return IsOneOf(moduleType, kDdr4ModuleTypes, 3);
    case Lpddr3:
      return IsOneOf(moduleType, kLpddr3ModuleTypes, 4);
    default:
      return false;
  }
}

bool HasProfileBlockId(const UINT8* spd, unsigned start) {
  return spd[start] == kProfileBlockId0 && spd[start + 1] == kProfileBlockId1;
}

// Needs MemoryType to be decoded already. OptionalProfileRevision is written only when a block is
// accepted and otherwise keeps its old content, so OptionalProfiles, which is cleared first, is
// the field to test.
void DecodeOptionalProfiles(const UINT8* spd, DimmOutputRecord* dimm) {
  dimm->OptionalProfiles = 0;
  const UINT32 type = dimm->MemoryType;
  if (type == Ddr3 && HasProfileBlockId(spd, kSpdDdr3ProfileBlock)) {
    const UINT8 revision = spd[kSpdDdr3ProfileBlock + 3];
    if ((revision & kDdr3ProfileRevisionMask) == kDdr3ProfileRevision) {
      dimm->OptionalProfileRevision = revision;
      dimm->OptionalProfiles = spd[kSpdDdr3ProfileBlock + 2] & kProfileEnableBits;
    }
  } else if (type == Ddr4 && HasProfileBlockId(spd, kSpdDdr4ProfileBlock)) {
    if (spd[kSpdDdr4ProfileBlock + 3] == kDdr4ProfileRevision) {
      dimm->OptionalProfileRevision = kDdr4ProfileRevision;
      dimm->OptionalProfiles = spd[kSpdDdr4ProfileBlock + 2] & kProfileEnableBits;
    }
  }
}

// Coarse filter on raw SPD codes, applied before a decoder runs. Codes 7 and 14 need the plain
// LPDDR3 type byte; the LPDDR3 type that uses the DDR3 map does not qualify for them.
bool SlotTypeSupported(UINT8 dramType, UINT8 moduleType) {
  const bool knownType = dramType == kSpdTypeDdr3 || dramType == kSpdTypeDdr4 ||
                         dramType == kSpdTypeLpddr3 || dramType == kSpdTypeLpddr3Ddr3Map;
  if (!knownType) return false;
  if (moduleType == 2 || moduleType == 3 || moduleType == 8 || moduleType == 9) return true;
  return (moduleType == 7 || moduleType == 14) && dramType == kSpdTypeLpddr3;
}

DimmOutputRecord& DimmRecord(MemoryInitContext* ctx, UINT32 channel, UINT32 slot) {
  return ctx->Outputs.Controller.Channels[channel].Dimms[slot];
}
const UINT8* SpdOf(MemoryInitContext* ctx, UINT32 channel, UINT32 slot) {
  return ctx->Inputs.Controller.Channels[channel].Dimms[slot].SpdImage;
}

bool MakerIs(const UINT8* spd, unsigned at, UINT8 code) {
  return spd[at] == kMakerBank && spd[at + 1] == code;
}

// Two refresh quirks of DDR4 parts, told apart by maker, date and die.
void CheckDramMakerErrata(MemoryInitContext* ctx, const UINT8* spd) {
  MemoryOutputs& out = ctx->Outputs;
  // The first match latches: once either flag is set, later DIMMs are not examined. The caller
  // must therefore clear both flags before it walks the slots.
  if (out.MemoryType != Ddr4 || out.DramMakerErratumA != 0 || out.DramMakerErratumB != 0) return;
  // Year and week are BCD bytes, so the joined value sorts by date as a plain integer: year 14
  // week 52 is 0x1452, which is below 0x1512.
  const UINT16 date =
      static_cast<UINT16>((spd[kSpdDdr4ManufactureYear] << 8) | spd[kSpdDdr4ManufactureWeek]);
  // The maker may appear as DRAM maker or as module maker. A maker A part with a later date falls
  // through to the second test, which can still match on the other maker field.
  if ((MakerIs(spd, kSpdDdr4DramMaker, kMakerA) || MakerIs(spd, kSpdDdr4ModuleMaker, kMakerA)) &&
      date < kErratumAFirstGoodDate) {
    out.DramMakerErratumA = 1;
  } else if ((MakerIs(spd, kSpdDdr4DramMaker, kMakerB) ||
              MakerIs(spd, kSpdDdr4ModuleMaker, kMakerB)) &&
             Bits(spd[kSpdDensityBanks], 3, 0) == kErratumBDensityCode &&
             Bits(spd[kSpdDdr4Organisation], 2, 0) == kErratumBWidthCode &&
             spd[kSpdDdr4ErratumBMarker] == kErratumBMarker) {
    out.DramMakerErratumB = 1;
  }
}

// Checks the board's lane maps. The group pairs 0/1 and 4/5 must together cover all eight bits,
// for example 0x0F with 0xF0; overlap is allowed. Entry 6 must repeat entry 4, and entry 3 must
// repeat entry 5.
bool LaneMapsValid(const ChannelInputRecord& channel) {
  const UINT8* group = channel.LaneGroupMap;
  if ((group[0] | group[1]) != 0xFF || (group[4] | group[5]) != 0xFF) return false;
  if (group[6] != group[4] || group[3] != group[5]) return false;
  // Eight entries can fill eight bits only if they are a permutation of 0 to 7. With
  // 0,1,2,3,4,5,6,6 the mask ends at 0x7F and the map is refused. The range test also keeps the
  // shift count valid.
  UINT32 covered = 0;
  for (unsigned i = 0; i < 8; ++i) {
    if (channel.ByteLaneMap[i] < 8) covered |= 1u << channel.ByteLaneMap[i];
  }
  return covered == 0xFF;
}

}  // namespace

// Die capacity in megabytes, indexed by the SPD density code; code 4 gives 512 MB, a 4 Gb die. The
// values do not rise steadily after code 7, so codes cannot be compared to rank sizes.
const UINT32 SpdDensityTable[13] = {32,   64,   128,  256, 512, 1024, 2048,
                                    4096, 1536, 3072, 384, 768, 2304};

// Has to run first, since the following decoders pick their byte offsets from the type stored
// here. Returning false makes DecodeDimmSpd reject the slot.
bool DecodeSpdDramType(MemoryInitContext*, const UINT8* spd, DimmOutputRecord* dimm) {
  switch (spd[kSpdDramTypeByte]) {
    case kSpdTypeDdr3:
      dimm->MemoryType = Ddr3;
      break;
    case kSpdTypeDdr4:
      dimm->MemoryType = Ddr4;
      break;
    // Both LPDDR3 type bytes become one memory type. Code that needs to tell the two layouts apart
    // must go back to the SPD byte.
    case kSpdTypeLpddr3:
    case kSpdTypeLpddr3Ddr3Map:
      dimm->MemoryType = Lpddr3;
      break;
    default:
      dimm->MemoryType = MemoryTypeUnknown;
      dimm->ModuleType = 0;
      return false;
  }
  const UINT8 moduleType = Bits(spd[kSpdModuleType], 3, 0);
  dimm->ModuleType = moduleType;
  // DDR3 modules that do not declare 1.35 V operation are refused, whatever their other fields
  // say.
  if (dimm->MemoryType == Ddr3 && (spd[kSpdDdr3Voltage] & kDdr3Operable135V) == 0) return false;
  if (!ModuleTypeAccepted(dimm->MemoryType, moduleType)) return false;
  DecodeOptionalProfiles(spd, dimm);
  return true;
}

// The width is 4 shifted left by the code: 0 to 3 give x4, x8, x16 and x32. Reserved codes store
// 0, which DecodeSpdCapacity tests before dividing.
bool DecodeSpdDeviceWidth(MemoryInitContext*, const UINT8* spd, DimmOutputRecord* dimm) {
  const UINT8 code =
      Bits(spd[UsesDdr3Layout(*dimm, spd) ? kSpdDdr3Organisation : kSpdDdr4Organisation], 2, 0);
  if (code > 3) {
    dimm->DeviceWidth = 0;
    return false;
  }
  dimm->DeviceWidthCode = code;
  dimm->DeviceWidth = static_cast<UINT8>(4u << code);
  return true;
}

bool DecodeSpdBusWidth(MemoryInitContext*, const UINT8* spd, DimmOutputRecord* dimm) {
  const UINT8 code =
      Bits(spd[UsesDdr3Layout(*dimm, spd) ? kSpdDdr3BusWidth : kSpdDdr4BusWidth], 2, 0);
  dimm->PrimaryBusWidth = code == 3 ? 64 : 0;
  return code == 3;
}

bool DecodeSpdRanks(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm) {
  UINT8 ranks = static_cast<UINT8>(
      Bits(spd[UsesDdr3Layout(*dimm, spd) ? kSpdDdr3Organisation : kSpdDdr4Organisation], 5, 3) +
      1);
  // Forcing one rank comes before the limit check, so with this flag a module with more than two
  // ranks is accepted and its capacity is counted for a single rank.
  if ((ctx->Inputs.Config.FeatureFlags & kFeatureSingleRankOnly) != 0) ranks = 1;
  if (ranks > 2) {
    dimm->Ranks = 0;
    return false;
  }
  dimm->Ranks = ranks;
  return true;
}

bool DecodeSpdDensityBanks(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm) {
  const UINT8 b = spd[kSpdDensityBanks];
  dimm->DensityCode = Bits(b, 3, 0);
  if (UsesDdr3Layout(*dimm, spd)) {
    if (Bits(b, 6, 4) != 0) return false;
    dimm->BanksPerGroup = 8;
    dimm->BankGroups = 1;
    // This goes to the run-wide outputs, not to the DIMM record. DecodeSpdCapacity reads it, so
    // this decoder must stay ahead of that one.
    if (spd[kSpdDramTypeByte] == kSpdTypeLpddr3Ddr3Map) {
      ctx->Outputs.ThreeQuarterDensity = Bits(b, 7, 7);
    }
    return true;
  }
  // Bank bits 0 or 1 mean 4 or 8 banks per group, and the group count is 1 shifted left by bits
  // 7-6. Byte 0x85 gives density code 5, 4 banks per group and 4 groups.
  const UINT8 c = Bits(b, 5, 4);
  if (c > 1) return false;
  dimm->BanksPerGroup = static_cast<UINT8>(4u << c);
  const UINT8 g = Bits(b, 7, 6);
  // DDR4 must have at least two bank groups; LPDDR3 in this layout may have one.
  if (dimm->MemoryType == Ddr4 && g == 0) return false;
  dimm->BankGroups = static_cast<UINT8>(1u << g);
  return true;
}

// Bus width over device width gives the dies per rank, multiplied by die size and ranks. Density
// code 5 with x8 devices and two ranks gives 64 * 1024 / 8 * 2 = 16384 MB. Needs the width, bus,
// rank and density decoders to have run.
bool DecodeSpdCapacity(MemoryInitContext* ctx, const UINT8*, DimmOutputRecord* dimm) {
  dimm->CapacityMb = 0;
  const UINT8 code = dimm->DensityCode;
  // Guards the division below and the index into the 13-entry table.
  if (dimm->DeviceWidth == 0 || code >= 13) return false;
  const UINT32 capacity =
      dimm->PrimaryBusWidth * SpdDensityTable[code] / dimm->DeviceWidth * dimm->Ranks;
  if (capacity < kMinCapacityMb || capacity > kMaxCapacityMb) return false;
  if (ctx->Outputs.ThreeQuarterDensity != 0 && code != kThreeQuarterDensityCode) return false;
  dimm->CapacityMb = capacity;
  return true;
}

// Code 0 means 4096 rows and each step doubles it, so code 3 gives 32768 and code 5 gives 131072.
// Codes 6 and 7 store 0 and reject the DIMM.
bool DecodeSpdRows(MemoryInitContext*, const UINT8* spd, DimmOutputRecord* dimm) {
  const UINT8 code = Bits(spd[kSpdAddressing], 5, 3);
  dimm->Rows = code <= 5 ? 4096u << code : 0;
  return code <= 5;
}

bool DecodeSpdColumns(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm) {
  const UINT8 code = Bits(spd[kSpdAddressing], 2, 0);
  UINT16 columns = 0;
  if (code == 1) columns = 1024;
  if (code == 2) columns = 2048;
  // 4096 columns are accepted only when ProcessorClassA is set; otherwise the count stays 0 and
  // the DIMM is rejected.
  if (code == 3 && ctx->Inputs.ProcessorClassA != 0) columns = 4096;
  dimm->Columns = columns;
  return columns != 0;
}

// Absence of ECC is not an error, so this cannot reject a DIMM; ProcessSpdData later combines the
// flags.
bool DecodeSpdEcc(MemoryInitContext*, const UINT8* spd, DimmOutputRecord* dimm) {
  const UINT8 b = spd[UsesDdr3Layout(*dimm, spd) ? kSpdDdr3BusWidth : kSpdDdr4BusWidth];
  dimm->EccPresent = Bits(b, 4, 3) == 1 ? 1 : 0;
  return true;
}

bool DecodeSpdAddressMirror(MemoryInitContext*, const UINT8* spd, DimmOutputRecord* dimm) {
  if (UsesDdr3Layout(*dimm, spd)) {
    dimm->AddressMirror = Bits(spd[kSpdDdr3AddressMap], 0, 0);
  } else {
    dimm->AddressMirror = dimm->MemoryType == Ddr4 ? Bits(spd[kSpdDdr4AddressMap], 0, 0) : 0;
  }
  return true;
}

bool DecodeSpdThermalRefresh(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm) {
  const UINT32 flags = ctx->Inputs.Config.FeatureFlags;
  if (UsesDdr3Layout(*dimm, spd)) {
    const UINT8 b = spd[kSpdDdr3ThermalRefresh];
    dimm->PartialArraySelfRefresh = Bits(b, 7, 7);
    dimm->ThermalSensor = Bits(b, 3, 3);
    dimm->AutoSelfRefresh = (flags & kFeatureAutoSelfRefresh) != 0 ? Bits(b, 2, 2) : 0;
    dimm->ExtendedTemperatureRefresh = Bits(b, 1, 1);
    dimm->ExtendedTemperatureRange = Bits(b, 0, 0);
  } else {
    // In this layout the sensor bit is taken for LPDDR3 only; DDR4 reports 0. The refresh fields
    // are cleared so that nothing from an earlier decode remains.
    dimm->ThermalSensor = dimm->MemoryType == Lpddr3 ? Bits(spd[kSpdDdr4ThermalSensor], 7, 7) : 0;
    dimm->PartialArraySelfRefresh = 0;
    dimm->AutoSelfRefresh = 0;
    dimm->ExtendedTemperatureRefresh = 0;
    dimm->ExtendedTemperatureRange = 0;
  }
  // Applies to a DIMM with the extended temperature range but no usable auto self-refresh.
  // AutoSelfRefresh is also 0 when its feature flag is off, so turning that feature off can turn
  // double refresh on. Outside the DDR3 layout the result is 0.
  dimm->DoubleRefresh = (dimm->AutoSelfRefresh == 0 && dimm->ExtendedTemperatureRange == 1 &&
                         (flags & kFeatureDoubleRefresh) != 0)
                            ? 1
                            : 0;
  return true;
}

// Codes 0 and 8 are stored unchanged, while 1 to 6 are mirrored to 7 to 2, so code 6 becomes 2.
// Code 7 and codes above 8 reject the DIMM.
bool DecodeSpdMaxActivateCount(MemoryInitContext*, const UINT8* spd, DimmOutputRecord* dimm) {
  const UINT8 code =
      Bits(spd[UsesDdr3Layout(*dimm, spd) ? kSpdDdr3MaxActivate : kSpdDdr4MaxActivate], 3, 0);
  if (code == 0 || code == 8) {
    dimm->MaxActivateClass = code;
    return true;
  }
  if (code <= 6) {
    dimm->MaxActivateClass = static_cast<UINT8>(8 - code);
    return true;
  }
  dimm->MaxActivateClass = 0;
  return false;
}

bool DecodeSpdRawCard(MemoryInitContext*, const UINT8* spd, DimmOutputRecord* dimm) {
  const UINT8 b = spd[UsesDdr3Layout(*dimm, spd) ? kSpdDdr3RawCard : kSpdDdr4RawCard];
  // Bit 7 extends the five-bit card number as bit 5. Byte 0xA3 gives card 3 + 32 = 35 and revision
  // 1.
  dimm->RawCard = static_cast<UINT8>(Bits(b, 4, 0) | (Bits(b, 7, 7) << 5));
  dimm->RawCardRevision = Bits(b, 6, 5);
  return true;
}

// The DDR4 layout defines one medium (125 ps) and one fine (1 ps) timebase, code 0
// each; with a reserved code every timing would decode to 0, so the DIMM is unusable.
bool DecodeSpdTimebases(MemoryInitContext*, const UINT8* spd, DimmOutputRecord* dimm) {
  return UsesDdr3Layout(*dimm, spd) || (spd[kSpdDdr4Timebases] & kSpdDdr4TimebaseCodes) == 0;
}

// Keep the type decoder first and the capacity decoder after width, bus, ranks and density. Too
// few entries for the declared count would leave null pointers that DecodeDimmSpd would call.
const SpdFieldDecoder kSpdFieldDecoders[kSpdFieldDecoderCount] = {
    DecodeSpdDramType,      DecodeSpdDeviceWidth,    DecodeSpdBusWidth,
    DecodeSpdRanks,         DecodeSpdDensityBanks,   DecodeSpdCapacity,
    DecodeSpdRows,          DecodeSpdColumns,        DecodeSpdEcc,
    DecodeSpdAddressMirror, DecodeSpdThermalRefresh, DecodeSpdMaxActivateCount,
    DecodeSpdRawCard,       DecodeSpdTimebases,
};

// Returns a pointer into the SPD image held in ctx, not a copy. An unknown type gives null with
// length 0, which ComputeCrc16 accepts because it then reads nothing and yields 0.
const UINT8* GetModuleIdBytes(MemoryInitContext* ctx, UINT32, UINT32 channel, UINT32 slot,
                              UINT32* length) {
  const UINT8* spd = SpdOf(ctx, channel, slot);
  switch (spd[kSpdDramTypeByte]) {
    case kSpdTypeDdr3:
    case kSpdTypeLpddr3Ddr3Map:
      *length = kDdr3IdentityLength;
      return spd + kDdr3IdentityStart;
    case kSpdTypeDdr4:
    case kSpdTypeLpddr3:
      *length = kDdr4IdentityLength;
      return spd + kDdr4IdentityStart;
    default:
      *length = 0;
      return nullptr;
  }
}

// Bitwise CRC, high bit first, with polynomial 0x1021 and a start value of 0. The single byte 0x01
// gives 0x1021. Changing either constant would break comparison with the CRC stored in the SPD.
bool ComputeCrc16(const UINT8* bytes, UINT32 length, UINT16* crc) {
  UINT16 value = 0;
  for (UINT32 i = 0; i < length; ++i) {
    value = static_cast<UINT16>(value ^ (bytes[i] << 8));
    for (unsigned bit = 0; bit < 8; ++bit) {
      value = (value & 0x8000) != 0 ? static_cast<UINT16>((value << 1) ^ 0x1021)
                                    : static_cast<UINT16>(value << 1);
    }
  }
  *crc = value;
  return true;
}

bool SpdBaseBlockCrcMatches(const UINT8* spd) {
  UINT32 covered = kSpdBaseBlockCrcCoverage;
  switch (spd[kSpdDramTypeByte]) {
    case kSpdTypeDdr3:
    case kSpdTypeLpddr3Ddr3Map:
      if ((spd[kSpdBytesUsed] & kSpdCrcCoversIdentityless) != 0) covered = kSpdDdr3ShortCrcCoverage;
      break;
    case kSpdTypeDdr4:
    case kSpdTypeLpddr3:
      break;
    // An unknown type has no known layout to check, so it counts as a match; rejecting the type is
    // left to the decode path.
    default:
      return true;
  }
  UINT16 crc = 0;
  ComputeCrc16(spd, covered, &crc);
  return crc == (spd[kSpdBaseBlockCrc] | (spd[kSpdBaseBlockCrc + 1] << 8));
}

StepStatus DecodeDimmSpd(MemoryInitContext* ctx, UINT32 controller, UINT32 channel, UINT32 slot) {
  DimmOutputRecord& dimm = DimmRecord(ctx, channel, slot);
  const UINT8* spd = SpdOf(ctx, channel, slot);
  dimm.Status = StatusNotPresent;
  const UINT8 moduleType = Bits(spd[kSpdModuleType], 3, 0);
  // The slot stays StatusNotPresent here. The registered code gets its own status because
  // ProcessSpdData ends the whole run on it, whereas StepNoUsableDimm merely skips the slot.
  if (!SlotTypeSupported(spd[kSpdDramTypeByte], moduleType)) {
    return moduleType == kModuleTypeRegistered ? StepModuleUnsupported : StepNoUsableDimm;
  }
  for (SpdFieldDecoder decode : kSpdFieldDecoders) {
    // Fields belonging to decoders after the failing one are not written, so a rejected record is
    // only partly filled.
    if (!decode(ctx, spd, &dimm)) {
      dimm.Status = StatusRejected;
      return StepNoUsableDimm;
    }
  }
  dimm.Status = StatusPresent;
  UINT32 length = 0;
  const UINT8* identity = GetModuleIdBytes(ctx, controller, channel, slot, &length);
  UINT16 crc = 0;
  ComputeCrc16(identity, length, &crc);
  dimm.ModuleIdCrc = crc;
  // A disabled slot still returns StepSuccess. ProcessSpdData therefore counts it in DimmCount and
  // in the type and profile comparison, but its rejected status keeps it out of the rank mask.
  if (ctx->Inputs.Controller.Channels[channel].Dimms[slot].State == DimmDisabled) {
    dimm.Status = StatusRejected;
    // The fast-boot check counts a policy-disabled slot's identity as 0; keeping the
    // real CRC here would make every later fast boot fall back to a full boot.
    dimm.ModuleIdCrc = 0;
  }
  return StepSuccess;
}

// Call this once channel presence has been settled, because absent channels are skipped and their
// maps are not checked.
StepStatus CheckLpddrLaneMaps(MemoryInitContext* ctx) {
  if (ctx->Outputs.MemoryType != Lpddr3) return StepSuccess;
  for (UINT8 ch = 0; ch < kChannelCount; ++ch) {
    if (IsChannelPresent(&ctx->Outputs, ch) == 0) continue;
    if (!LaneMapsValid(ctx->Inputs.Controller.Channels[ch])) return StepBadRequest;
  }
  return StepSuccess;
}

StepStatus ProcessSpdData(MemoryInitContext* ctx) {
  MemoryOutputs& out = ctx->Outputs;
  out.MemoryType = MemoryTypeUnknown;
  out.HalfRatio = (ctx->Inputs.Config.FeatureFlags & kFeatureHalfRatios) != 0 ? 1 : 0;

  UINT32 decoded = 0;
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    ChannelOutputRecord& channel = out.Controller.Channels[ch];
    channel.DimmCount = 0;
    for (UINT32 slot = 0; slot < kDimmsPerChannel; ++slot) {
      const UINT32 state = ctx->Inputs.Controller.Channels[ch].Dimms[slot].State;
      // Without this the second pass could act on a status left in the record, since a corrupt
      // slot is not decoded.
      if (state == DimmSpdCorrupt) channel.Dimms[slot].Status = StatusNotPresent;
      if (state != DimmEnabled && state != DimmDisabled) continue;
      const StepStatus status = DecodeDimmSpd(ctx, 0, ch, slot);
      if (status == StepModuleUnsupported) return status;
      if (status != StepSuccess) continue;
      const DimmOutputRecord& dimm = channel.Dimms[slot];
      // The first decoded DIMM sets the reference for type and profiles.
      if (decoded == 0) {
        out.ProfileMask = dimm.OptionalProfiles;
        out.MemoryType = dimm.MemoryType;
      } else {
        // The masks must be identical; they are not intersected. Masks 3 and 1 give 0, and once
        // the mask is 0 no later DIMM can restore it.
        if (dimm.OptionalProfiles != out.ProfileMask) out.ProfileMask = 0;
        if (dimm.MemoryType != out.MemoryType) return StepMixedMemoryTypes;
      }
      ++decoded;
      channel.DimmCount = channel.DimmCount + 1;
    }
  }

  // Runs before the empty check, so it is also called with no decoded DIMM and an unknown memory
  // type.
  ApplyFrequencyLimits(ctx);
  if (decoded == 0) return StepNoUsableDimm;

  out.DramMakerErratumA = 0;
  out.DramMakerErratumB = 0;
  if (!RunTimingCalculators(ctx)) return StepNoUsableDimm;

  // Starts at 1 and is ANDed with each present DIMM, so a single module without ECC turns it off
  // for the system.
  out.EccEnabled = 1;
  ControllerOutputRecord& controller = out.Controller;
  controller.PopulatedChannelCount = 0;
  for (UINT32 ch = 0; ch < kChannelCount; ++ch) {
    ChannelOutputRecord& channel = controller.Channels[ch];
    UINT8 rankMask = 0;
    for (UINT32 slot = 0; slot < kDimmsPerChannel; ++slot) {
      const DimmOutputRecord& dimm = channel.Dimms[slot];
      const UINT32 status = dimm.Status;
      // Rejected slots are included, so a disabled DIMM can still set an erratum flag although it
      // adds no ranks.
      if (status == StatusPresent || status == StatusRejected) {
        CheckDramMakerErrata(ctx, SpdOf(ctx, ch, slot));
      }
      if (status != StatusPresent) continue;
      // Two bits per slot: a dual-rank DIMM in slot 0 and a single-rank one in slot 1 give 3 | (1
      // << 2) = 7.
      rankMask = static_cast<UINT8>(rankMask | ((dimm.Ranks == 2 ? 3u : 1u) << (2 * slot)));
      out.EccEnabled = out.EccEnabled & dimm.EccPresent;
    }
    channel.RankPresentMask = rankMask;
    // Both tests matter: a channel holding just a disabled DIMM has a count above 0 but an empty
    // rank mask, and must not count as populated.
    if (channel.DimmCount > 0 && rankMask != 0) {
      controller.PopulatedChannelCount = controller.PopulatedChannelCount + 1;
      channel.Status = StatusPresent;
    }
  }
  if (controller.PopulatedChannelCount == 0) return StepNoUsableDimm;
  controller.Status = StatusPresent;

  const StepStatus lanes = CheckLpddrLaneMaps(ctx);
  if (lanes != StepSuccess) return lanes;
  // A nonzero command Vref mode is accepted for DDR4 only; with another memory type the request is
  // refused.
  if (out.MemoryType != Ddr4 && ctx->Inputs.Config.CommandVrefMode != 0) return StepBadRequest;
  return StepSuccess;
}
