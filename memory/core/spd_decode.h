// SPD decoding: turns each slot's SPD image into its DIMM output record, keeps one
// DRAM type for the system, and derives the channel and controller summaries.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/spd_layout.h"
#include "memory/core/step_status.h"

// Module types (SPD byte 3 bits 3:0) the decoder treats specially.
constexpr UINT8 kModuleTypeRegistered = 1;

extern const UINT32 SpdDensityTable[13];


// Field decoders, in table order; each returns true when the field is accepted.
typedef bool (*SpdFieldDecoder)(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
constexpr unsigned kSpdFieldDecoderCount = 14;
extern const SpdFieldDecoder kSpdFieldDecoders[kSpdFieldDecoderCount];

bool DecodeSpdDramType(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
bool DecodeSpdDeviceWidth(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
bool DecodeSpdBusWidth(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
bool DecodeSpdRanks(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
bool DecodeSpdDensityBanks(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
bool DecodeSpdCapacity(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
bool DecodeSpdRows(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
bool DecodeSpdColumns(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
bool DecodeSpdEcc(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
bool DecodeSpdAddressMirror(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
bool DecodeSpdThermalRefresh(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
bool DecodeSpdMaxActivateCount(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);
bool DecodeSpdRawCard(MemoryInitContext* ctx, const UINT8* spd, DimmOutputRecord* dimm);

// Decodes one slot into its DIMM output record: 0, StepNoUsableDimm (slot left out)
// or StepModuleUnsupported (registered module).
StepStatus DecodeDimmSpd(MemoryInitContext* ctx, UINT32 controller, UINT32 channel, UINT32 slot);

// The module-identity bytes inside the slot's SPD image and their count; null and 0
// for an SPD type without them.
const UINT8* GetModuleIdBytes(MemoryInitContext* ctx, UINT32 controller, UINT32 channel,
                              UINT32 slot, UINT32* length);
// CRC-16, polynomial 0x1021, initial value 0, most significant bit first.
bool ComputeCrc16(const UINT8* bytes, UINT32 length, UINT16* crc);
// True when the CRC at bytes 126-127 matches the base block it covers (bytes 0-125,
// or 0-116 for a DDR3-layout image with byte 0 bit 7 set), or when the DRAM type byte
// names no known layout (the decoder refuses such an image on its own).
bool SpdBaseBlockCrcMatches(const UINT8* spd);

StepStatus CheckLpddrLaneMaps(MemoryInitContext* ctx);

// The step: decodes every slot, applies the frequency limits, computes the timings of
// every profile and summarises the channels.
StepStatus ProcessSpdData(MemoryInitContext* ctx);
