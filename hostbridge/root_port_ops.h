// The operation tables of the processor root ports: the generic PCIe link
// operations (capability registers, link waits, retraining, endpoint detection, lane
// presets) and the builders of both tables.
#pragma once

#include "config_block.h"
#include "hostbridge/root_port_records.h"
#include "pi/uefi_base.h"

// Fills the 30 slots; slot 0 (the silicon table) is left 0. Always 0.
EFI_STATUS RootPortBuildOps(RootPortOps* out);
// The silicon table with its register-window bases; EFI_UNSUPPORTED (nothing
// written) unless the host-bridge class is 1 or 3.
EFI_STATUS RootPortBuildSiliconOps(ConfigBlockHeader* policy, const ConfigBlockHeader* misc,
                                   RootPortSiliconOps* out);
// The offset of a function's PCI Express capability, or 0. The list walk stops at a
// null or all-ones pointer and after kCapabilityWalkLimit capabilities.
constexpr UINT32 kCapabilityWalkLimit = 48;
UINT8 PciFindExpressCapability(UINT8 bus, UINT8 device, UINT8 function);
EFI_STATUS RootPortPulseEndpointReset(RootPortOps* ops, PortRecord* port,
                                      const PresetSearchSettings* settings);
EFI_STATUS RootPortResetAndCheckLink(RootPortOps* ops, const PresetSearchSettings* settings,
                                     PortRecord* port, UINT8 speed, UINT8 width,
                                     UINT8* resetUsed);
