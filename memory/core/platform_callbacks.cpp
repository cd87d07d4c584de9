/*
 * Connects one memory-initialization run to the platform in both directions.
 * SetupPlatformCallbacks puts the addresses of module services into the callback block, loads port
 * numbers and the processor identity into the run's inputs, and fills the table behind
 * CallbackTablePtr. ReadSpdImage goes through that table, so it works only after the setup has
 * run, and it hands the platform the three SPD range lists defined here.
 */
#include "memory/core/platform_callbacks.h"

#include "cpu/processor_identity.h"
#include "cpu/reserved_range.h"
#include "cpu/secure_launch_check.h"
#include "memory/core/dram_power.h"
#include "memory/core/mem_utils.h"
#include "memory/training/command_timing.h"
#include "memory/training/margin_param.h"
#include "memory/training/vref_setters.h"
#include "memory/translate/address_translation.h"

namespace {

constexpr UINT32 kMemoryConfigPciIndexPortOffset = 0xB0;
constexpr UINT32 kMemoryConfigPciDataPortOffset = 0xB2;

template <typename Function>
UINT32 ServiceAddress(Function* function) {
  // The export fields are written as 32-bit values, so the pointer is narrowed; the full address
  // survives only for code located below 4 GB.
  return static_cast<UINT32>(reinterpret_cast<UINTN>(function));
}

void WriteModuleServiceExports(ConfigBlockHeader* block) {
  ConfigBlockWrite32(block, kExportSystemAddressToDimmAddressOffset,
                     ServiceAddress(&SystemAddressToDimmAddress));
  ConfigBlockWrite32(block, kExportDimmAddressToSystemAddressOffset,
                     ServiceAddress(&DimmAddressToSystemAddress));
  ConfigBlockWrite32(block, kExportIsChannelPresentOffset, ServiceAddress(&IsChannelPresent));
  ConfigBlockWrite32(block, kExportReturnSuccessStubOffset, ServiceAddress(&ReturnSuccessStub));
  ConfigBlockWrite32(block, kExportSetMarginParamOffsetOffset,
                     ServiceAddress(&SetMarginParamOffset));
  ConfigBlockWrite32(block, kExportSignExtendFieldOffset, ServiceAddress(&SignExtendField));
  ConfigBlockWrite32(block, kExportSetCommandGroupTimingOffset,
                     ServiceAddress(&SetCommandGroupTiming));
  ConfigBlockWrite32(block, kExportSetVrefOffsetOffset, ServiceAddress(&SetVrefOffset));
  ConfigBlockWrite32(block, kExportApplyThermalPolicyOffset, ServiceAddress(&ApplyThermalPolicy));
}

}  // namespace

// Both ends of a range count, as {2, 2} for a single byte shows. The ranges are neither sorted nor
// disjoint: 39-59 overlaps 3-41, and 64-125 overlaps the identity range 117-127.
const SpdReadRange kSpdRangesDdr3[12] = {
    {0, 1, kSpdRangeRead, {}},     {2, 2, kSpdRangeIdentity, {}},     {3, 41, kSpdRangeRead, {}},
    {60, 63, kSpdRangeRead, {}},   {117, 127, kSpdRangeIdentity, {}}, {128, 145, kSpdRangeRead, {}},
    {39, 59, kSpdRangeRead, {}},   {64, 125, kSpdRangeRead, {}},      {176, 179, kSpdRangeRead, {}},
    {180, 184, kSpdRangeRead, {}}, {185, 215, kSpdRangeRead, {}},     {220, 250, kSpdRangeRead, {}},
};
const SpdReadRange kSpdRangesDdr4[13] = {
    {0, 1, kSpdRangeRead, {}},     {2, 2, kSpdRangeIdentity, {}},     {3, 40, kSpdRangeRead, {}},
    {117, 131, kSpdRangeRead, {}}, {320, 328, kSpdRangeIdentity, {}}, {329, 348, kSpdRangeRead, {}},
    {32, 119, kSpdRangeRead, {}},  {126, 255, kSpdRangeRead, {}},     {349, 383, kSpdRangeRead, {}},
    {384, 387, kSpdRangeRead, {}}, {388, 389, kSpdRangeRead, {}},     {393, 431, kSpdRangeRead, {}},
    {440, 478, kSpdRangeRead, {}},
};
const SpdReadRange kSpdRangesLpddr3[13] = {
    {0, 1, kSpdRangeRead, {}},     {2, 2, kSpdRangeIdentity, {}},     {3, 32, kSpdRangeRead, {}},
    {120, 130, kSpdRangeRead, {}}, {320, 328, kSpdRangeIdentity, {}}, {329, 348, kSpdRangeRead, {}},
    {31, 121, kSpdRangeRead, {}},  {126, 255, kSpdRangeRead, {}},     {349, 383, kSpdRangeRead, {}},
    {384, 387, kSpdRangeRead, {}}, {388, 389, kSpdRangeRead, {}},     {393, 431, kSpdRangeRead, {}},
    {440, 478, kSpdRangeRead, {}},
};
// An entry takes 8 bytes: 12 x 8 = 96 and 13 x 8 = 104. These byte sizes are passed to the
// platform, so a change of the entry layout has to stop the build here.
static_assert(sizeof(kSpdRangesDdr3) == 96);
static_assert(sizeof(kSpdRangesDdr4) == 104);
static_assert(sizeof(kSpdRangesLpddr3) == 104);

void SetupPlatformCallbacks(MemoryInitContext* ctx, const ConfigBlockHeader* memoryConfigBlock,
                            ConfigBlockHeader* memoryCallbackBlock) {
  WriteModuleServiceExports(memoryCallbackBlock);

  ctx->Inputs.Config.PciIndexPort =
      ConfigBlockRead16(memoryConfigBlock, kMemoryConfigPciIndexPortOffset);
  ctx->Inputs.Config.PciDataPort =
      ConfigBlockRead16(memoryConfigBlock, kMemoryConfigPciDataPortOffset);

  ctx->Inputs.CpuSignature = GetCpuSignature();
  ctx->Inputs.CpuStepping = static_cast<UINT8>(GetCpuStepping());

  // The run's table is still empty, so the platform's own copy routine fills it.
  auto blockCopyMem = reinterpret_cast<MEMORY_CB_COPY_MEM>(
      static_cast<UINTN>(ConfigBlockRead32(memoryCallbackBlock, kMemoryCallbackCopyMemOffset)));
  // The pointer must already lead to the run's table, because the copy below writes through it.
  PlatformCallbackTable* table = ctx->Inputs.CallbackTablePtr;
  blockCopyMem(
      table, reinterpret_cast<const UINT8*>(memoryCallbackBlock) + kMemoryCallbackOperationsOffset,
      kPlatformOperationBytes);

  // Set after the bulk copy, so these two slots end up with the module's own functions whatever
  // the copy brought.
  table->ProgramReservedRange = &ProgramReservedRangeMsrs;
  table->RunSecureLaunchMemoryHook = &CallSecureLaunchMemoryHook;
}

EFI_STATUS EFIAPI CallSecureLaunchMemoryHook() {
  return SecureLaunchRunMemoryHook();
}

// Reads none of its arguments; the 0 it returns equals EFI_SUCCESS.
UINT32 EFIAPI ReturnSuccessStub(...) {
  return 0;
}

// All three lists go along in one call, with sizes in bytes and not entry counts. The
// array-reference parameter makes the compiler reject a buffer of any length other than
// kSpdImageBytes.
void ReadSpdImage(MemoryInitContext* ctx, BootPath path, UINT8 smbusAddress,
                  UINT8 (&image)[kSpdImageBytes]) {
  Callbacks(ctx).ReadSpd(path, smbusAddress, image, kSpdRangesDdr3, sizeof(kSpdRangesDdr3),
                         kSpdRangesDdr4, sizeof(kSpdRangesDdr4), kSpdRangesLpddr3,
                         sizeof(kSpdRangesLpddr3));
}
