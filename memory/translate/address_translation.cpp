/*
 * Wraps the two translation cores as firmware calls that keep no state between them. Each call
 * fills a fresh service table, takes a register snapshot through it and hands both to
 * DecodeSystemAddress or EncodeDimmAddress, then copies the fields between the public and internal
 * location structures. A failed snapshot ends the call before the core runs.
 */
#include "memory/translate/address_translation.h"

#include "memory/translate/decode_snapshot.h"
#include "memory/translate/forward_translation.h"
#include "memory/translate/reverse_translation.h"

namespace {

// The services never steer single addresses elsewhere.
const UINT64 kNoOverrides[kDecodeOverrideCount] = {0, 0, 0, 0};

}  // namespace

EFI_STATUS EFIAPI SystemAddressToDimmAddress(UINT32 addressLow, UINT32 addressHigh,
                                             DimmAddress* out) {
  if (out == nullptr) return EFI_UNSUPPORTED;
  AddressDecodeServices services;
  FillAddressDecodeServices(&services);
  DecodeSnapshot snapshot;
  if (!TakeDecodeSnapshot(&services, &snapshot)) return EFI_UNSUPPORTED;

  const UINT64 address = static_cast<UINT64>(addressHigh) << 32 | addressLow;
  DecodedLocation location;
  UINT8 valid = 0;
  // The core clears location before its first check, so the copy below yields zeros, not stack
  // contents, when the address is rejected.
  const UINT8 ok =
      DecodeSystemAddress(&services, &valid, address, &snapshot, kNoOverrides, &location);
  out->Socket = 0;
  out->Channel = location.Channel;
  out->Dimm = location.Dimm;
  out->Rank = location.Rank;
  out->BankGroup = location.BankGroup;
  out->Bank = location.Bank;
  out->Column = location.Column;
  out->Row = location.Row;
  return ok && valid ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DimmAddressToSystemAddress(const DimmAddress* in, UINT64* systemAddress) {
  if (in == nullptr || systemAddress == nullptr) return EFI_UNSUPPORTED;
  AddressDecodeServices services;
  FillAddressDecodeServices(&services);
  DecodeSnapshot snapshot;
  if (!TakeDecodeSnapshot(&services, &snapshot)) return EFI_UNSUPPORTED;

  DecodedLocation location;
  location.Channel = in->Channel;
  location.Dimm = in->Dimm;
  location.Rank = in->Rank;
  location.BankGroup = in->BankGroup;
  location.Bank = in->Bank;
  location.Column = in->Column;
  location.Row = in->Row;
  // The result goes to a local first, so the caller's variable keeps its old value when encoding
  // fails.
  UINT64 system = 0;
  if (!EncodeDimmAddress(&services, location, &snapshot, kNoOverrides, &system)) {
    return EFI_UNSUPPORTED;
  }
  *systemAddress = system;
  return EFI_SUCCESS;
}
