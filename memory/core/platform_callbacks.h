// Binding of the platform callback table for one memory-initialization run, the
// module services published into the memory callback configuration block, and the
// call-site helpers through which memory code uses the table's 64-bit arithmetic and
// SPD reader.
#pragma once

#include "config_block.h"
#include "memory/core/memory_context.h"

// Writes the module's services into the callback block, takes the PCI port numbers
// and the processor identity, and fills the run's table: the block's 44 operations
// (copied by the block's own CopyMem, since the table is not usable yet) and the
// module's own two. The table is the one ctx->Inputs.CallbackTablePtr points to.
void SetupPlatformCallbacks(MemoryInitContext* ctx, const ConfigBlockHeader* memoryConfigBlock,
                            ConfigBlockHeader* memoryCallbackBlock);

// Slot 0xB4: runs the secure-launch memory hook and returns its status.
EFI_STATUS EFIAPI CallSecureLaunchMemoryHook();
// Published service that does nothing; callers pass whatever arguments they like.
UINT32 EFIAPI ReturnSuccessStub(...);

// SPD read ranges handed to the platform's ReadSpd, one list per EEPROM layout.
extern const SpdReadRange kSpdRangesDdr3[12];
extern const SpdReadRange kSpdRangesDdr4[13];
extern const SpdReadRange kSpdRangesLpddr3[13];
// Asks the platform for one DIMM's SPD bytes; they land at their own offsets.
void ReadSpdImage(MemoryInitContext* ctx, BootPath path, UINT8 smbusAddress,
                  UINT8 (&image)[kSpdImageBytes]);

// ---- 64-bit arithmetic through the platform's table ----
inline UINT64 CbMultU64x32(MemoryInitContext* ctx, UINT64 value, UINT32 multiplier) {
  return Callbacks(ctx).MultU64x32(static_cast<UINT32>(value), static_cast<UINT32>(value >> 32),
                                   multiplier);
}
inline UINT64 CbDivU64x64(MemoryInitContext* ctx, UINT64 dividend, UINT64 divisor,
                          UINT64* remainder = nullptr) {
  return Callbacks(ctx).DivU64x64Remainder(
      static_cast<UINT32>(dividend), static_cast<UINT32>(dividend >> 32),
      static_cast<UINT32>(divisor), static_cast<UINT32>(divisor >> 32), remainder);
}
inline UINT64 CbLShiftU64(MemoryInitContext* ctx, UINT64 value, UINT32 count) {
  return Callbacks(ctx).LShiftU64(static_cast<UINT32>(value), static_cast<UINT32>(value >> 32),
                                  count);
}
inline UINT64 CbRShiftU64(MemoryInitContext* ctx, UINT64 value, UINT32 count) {
  return Callbacks(ctx).RShiftU64(static_cast<UINT32>(value), static_cast<UINT32>(value >> 32),
                                  count);
}
