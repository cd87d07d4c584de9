// Reverse translation: a DRAM location (channel, DIMM slot, rank of the DIMM, bank
// group, bank, row, column) back to the system address that reaches it, undoing the
// address map, the rank and DIMM split, the channel split with its hash, and the
// remap window.
#pragma once

#include "memory/translate/decode_snapshot.h"
#include "memory/translate/forward_translation.h"

// 1 with *systemAddress written, or 0 for a field out of range for the DIMM there, a
// location no system address reaches (the memory the hole hides with remap off), or
// a population no address map serves. A location is only accepted when translating
// the address forward gives it back.
UINT8 EncodeDimmAddress(const AddressDecodeServices* services, const DecodedLocation& location,
                        const DecodeSnapshot* snapshot, const UINT64* overrides,
                        UINT64* systemAddress);
