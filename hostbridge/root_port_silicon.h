// This processor's root-port complex: lane recipe and capabilities, lane bundles,
// equalization with the policy presets, width limits, port disabling and the
// memory-controller settings that follow the ports in use; the 22 slots of the
// silicon table.
#pragma once

#include "hostbridge/root_port_records.h"

// The device id of 0:2.0 on which the bundle workaround is needed.
constexpr UINT16 kBundleWorkaroundGraphicsId = 0x0C2A;

void RootPortFillSiliconSlots(RootPortSiliconOps* out);
