/*
 * Reaches PCI configuration space by writing an address to the index port and then using the data
 * port, so the two accesses must stay together, and uses this to write and test the warm-reset
 * trace.
 */
#include "memory/core/warm_trace.h"

#include "memory/core/platform_callbacks.h"

namespace {

constexpr UINT32 kPmDevice = 31, kPmFunction = 2;
constexpr UINT32 kPmWarmTraceReg = 0xA0;
constexpr UINT32 kPmWarmTraceByteLane = 2;  // byte 0xA2
constexpr UINT32 kWarmTraceSelfRefresh = 1u << 21;
constexpr UINT32 kWarmTraceMemoryValid = 1u << 23;

}  // namespace

UINT32 PciCfgRead32(MemoryInitContext* ctx, UINT32 device, UINT32 function, UINT32 reg) {
  PlatformCallbackTable& cb = Callbacks(ctx);
  cb.IoWrite32(ctx->Inputs.Config.PciIndexPort, cb.GetPciCfgAddress(0, device, function, reg));
  return cb.IoRead32(ctx->Inputs.Config.PciDataPort);
}

void WriteWarmTraceByte(MemoryInitContext* ctx, UINT8 value) {
  PlatformCallbackTable& cb = Callbacks(ctx);
  cb.IoWrite32(ctx->Inputs.Config.PciIndexPort,
               cb.GetPciCfgAddress(0, kPmDevice, kPmFunction, kPmWarmTraceReg));
  // Adding the lane to the data port limits the write to byte 0xA2 of the dword at 0xA0.
  cb.IoWrite8(static_cast<UINT16>(ctx->Inputs.Config.PciDataPort + kPmWarmTraceByteLane), value);
}

UINT32 DetectWarmReset(MemoryInitContext* ctx) {
  const UINT32 trace = PciCfgRead32(ctx, kPmDevice, kPmFunction, kPmWarmTraceReg);
  const UINT32 both = kWarmTraceSelfRefresh | kWarmTraceMemoryValid;
  // Both bits are required; one alone gives 0.
  return (trace & both) == both ? 1 : 0;
}
