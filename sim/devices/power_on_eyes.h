// The power-on knob's first half: while training is still partly missing, the eyes the
// test engine measures sit on the settings each rank's lanes hold when its DRAM first
// completes initialization, and a DDR4 device's write-reference centre on the first
// VrefDQ it takes after that (the value the mode-register programming derives from
// the termination), so that training steps find their windows around the untrained
// settings.
#pragma once

#include "sim/devices/ddr_io.h"
#include "sim/devices/dram_data_path.h"
#include "sim/devices/dram_devices.h"
#include "sim/devices/dram_eyes.h"

namespace sim {

// Chains onto the DRAM's callbacks; the objects must outlive the DRAM model.
void CentreEyesAtDramPowerUp(DramDevices& dram, DdrIo& io, DramEyes& eyes, DramDataPath& data);

}  // namespace sim
