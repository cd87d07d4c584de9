// The memory controller's address maps: for each of 50 map ids, which bits of the
// address inside a rank carry the bank, bank-group, row and column bits, which bit
// selects the DIMM and the rank, and (with the rank-address XOR maps on) which
// address bits are XORed into the selectors. The controller picks the id from the
// population of the channel; the translation picks it the same way.
#pragma once

#include <cstddef>

#include "memory/translate/decode_snapshot.h"

constexpr UINT32 kAddressMapCount = 50;
constexpr UINT8 kNoBit = 0;  // a table byte of 0: the field has no address bit

// Bit positions are byte-address bits. The DIMM bit counts in the channel's address,
// the rank bit in the DIMM's address once the DIMM bit is taken out, and the bank,
// row and column bits in the rank's address once both selectors are taken out.
// The bank bytes list the bits of the bank index from the highest down (unused bytes
// last): on DDR4 the index is the bank group above the bank within the group (x8: 2
// group bits, x16: 1), on DDR3 and LPDDR3 it is the bank.
#pragma pack(push, 1)
struct AddressBitMapRecord {
  UINT8 Id;
  UINT8 RankBit;
  UINT8 DimmBit;
  UINT8 ExtraBit;        // an extra selector; no map of this controller uses one
  UINT8 BankBits[4];     // bank-index bits from the highest down
  UINT8 RowBits[16];     // row bits 15 down to 0
  UINT8 ColumnBits[11];  // column bits 10 down to 0
};
struct AddressXorMapRecord {
  UINT8 Id;
  UINT8 RankBit;
  UINT8 DimmBit;
  UINT8 ExtraBit;
  UINT8 BankBits[4];
};
#pragma pack(pop)
static_assert(sizeof(AddressBitMapRecord) == 35);
static_assert(offsetof(AddressBitMapRecord, BankBits) == 4);
static_assert(offsetof(AddressBitMapRecord, RowBits) == 8);
static_assert(offsetof(AddressBitMapRecord, ColumnBits) == 24);
static_assert(sizeof(AddressXorMapRecord) == 8);

extern const AddressBitMapRecord kAddressBitMap[kAddressMapCount];
extern const AddressXorMapRecord kAddressXorMap[kAddressMapCount];

// Copies the record whose id byte equals id; FALSE (out untouched) when none does.
BOOLEAN GetAddressBitMap(const AddressDecodeServices* services, AddressBitMapRecord* out,
                         UINT32 id);
BOOLEAN GetAddressXorMap(const AddressDecodeServices* services, AddressXorMapRecord* out,
                         UINT32 id);

// The inputs of the map choice for one channel.
struct AddressMapChoice {
  UINT32 MemoryType;      // 0 DDR4, 1 DDR3, 2 LPDDR3
  UINT32 DimmsPopulated;  // 0-2
  UINT32 RankCount;       // 1-2 for one DIMM, 2-4 for two
  BOOLEAN DimmATwoRanks;
  UINT32 HighDensityX8Dimms;  // DIMMs with the high-density flag and x8 devices
  BOOLEAN DimmAHighDensity;
  UINT32 DimmAWidth;  // 8, 16 or 32
  BOOLEAN EqualWidths;
  BOOLEAN RankInterleave;
  BOOLEAN FirstStage;  // TRUE for the first choice, FALSE for the single-DIMM reselection
};
// The map id 0-48 for a channel population.
UINT32 SelectAddressMapId(const AddressMapChoice& choice);
// The id for the DIMM that holds the line (its rank count, flag and width).
UINT32 AdjustAddressMapId(UINT32 id, BOOLEAN twoRanks, BOOLEAN highDensity, UINT32 width);
// TRUE when the id names a map of that memory type (0 is a map of DDR3 only: for the
// other types it is the choice for a population with no map).
BOOLEAN IsAddressMapOfType(UINT32 id, UINT32 memoryType);
// Column bits and bank-index bits the map carries.
UINT32 AddressMapColumnBits(const AddressBitMapRecord& map);
UINT32 AddressMapBankBits(const AddressBitMapRecord& map);
