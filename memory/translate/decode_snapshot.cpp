#include "memory/translate/decode_snapshot.h"

#include "hostbridge/host_bridge_regs.h"
#include "memory/core/mc_regs.h"
#include "platform/platform.h"

namespace {

// A configuration dword of 0:0.0 through the index and data ports. The index port is
// put back as it was, so a caller that is between its own index write and data
// access is not disturbed.
UINT32 ReadHostBridgeConfig(const AddressDecodeServices* s, UINT32 reg) {
  const UINT32 savedIndex = s->IoRead32(kPciConfigIndexPort);
  s->IoWrite32(kPciConfigIndexPort, kPciConfigIndexEnable | (reg & ~3u));
  const UINT32 value = s->IoRead32(kPciConfigDataPort);
  s->IoWrite32(kPciConfigIndexPort, savedIndex);
  return value;
}

UINT64 ReadPair(const AddressDecodeServices* s, UINT32 address) {
  const UINT32 low = s->MmioRead32(address);
  const UINT32 high = s->MmioRead32(address + 4);
  return static_cast<UINT64>(high) << 32 | low;
}

}  // namespace

void FillAddressDecodeServices(AddressDecodeServices* services) {
  services->IoRead32 = &IoRead32;
  services->IoWrite32 = &IoWrite32;
  services->MmioRead32 = &MmioRead32;
  services->MmioRead64 = &MmioRead64;
  services->CopyMem = &CopyMem;
  services->SetMem = &SetMem;
  services->LShiftU64 = &LShiftU64;
  services->RShiftU64 = &RShiftU64;
  services->MultU64x32 = &MultU64x32;
  services->DivU64x64Remainder = &DivU64x64Remainder;
}

BOOLEAN TakeDecodeSnapshot(const AddressDecodeServices* s, DecodeSnapshot* snapshot) {
  const UINT32 mcBar = ReadHostBridgeConfig(s, kHostBridgeMcBarLow);
  if ((mcBar & kHostBridgeBarEnable) == 0) return kFalse;
  const UINT32 pcieBar = ReadHostBridgeConfig(s, kHostBridgePciExpressBarLow);
  if ((pcieBar & kHostBridgeBarEnable) == 0) return kFalse;
  // A window above 4 GB is out of reach of the 32-bit accesses; reading the low
  // dword alone would read whatever decodes there instead.
  if (ReadHostBridgeConfig(s, kHostBridgeMcBarHigh) != 0) return kFalse;
  if (ReadHostBridgeConfig(s, kHostBridgePciExpressBarHigh) != 0) return kFalse;

  snapshot->McBase = mcBar & ~kHostBridgeBarEnable;
  snapshot->PcieBase = pcieBar & ~kPciExpressBarFlagBits;
  const UINT32 hb = snapshot->PcieBase;  // bus 0, device 0, function 0
  snapshot->Tolud = s->MmioRead32(hb + kHbTopOfLowMemory);
  snapshot->RemapBase = ReadPair(s, hb + kHbRemapBase);
  snapshot->RemapLimit = ReadPair(s, hb + kHbRemapLimit);
  // The top of the DRAM that system addresses reach above 4 GB, remap window
  // included; the top-of-memory pair (0xA0) holds the installed total instead, which
  // lies below the window's end whenever remap is on.
  snapshot->Touud = ReadPair(s, hb + kHbTopOfUpperMemory);

  const UINT32 mc = snapshot->McBase;
  snapshot->ChannelHash = s->MmioRead32(mc + kMcChannelHash);
  snapshot->ChannelDecode = s->MmioRead32(mc + kMcChannelDecode);
  for (UINT32 ch = 0; ch < 2; ++ch) {
    snapshot->DimmControl[ch] = s->MmioRead32(mc + kMcDimmDecodeControl + 4 * ch);
    snapshot->DimmSizes[ch] = s->MmioRead32(mc + kMcDimmSizes + 4 * ch);
  }
  return kTrue;
}
