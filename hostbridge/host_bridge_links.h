// Whether the processor has PCIe links (the chipset link's training and the
// processor root ports depend on it).
#pragma once

#include "pi/uefi_base.h"

// The processor has PCIe links: its signature is the second or fourth listed one and
// the host bridge is not a variant without them.
BOOLEAN HostBridgeHasPcieLinks(UINT32 processorSignature);
