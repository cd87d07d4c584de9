#include "cpu/processor_reset.h"

#include "platform/platform.h"

EFI_STATUS ResetSystemWarmCold(UINT32 resetCode) {
  if (resetCode == kProcessorResetWarm) {
    PeiResetSystem2(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  } else if (resetCode == kProcessorResetCold) {
    PeiResetSystem2(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  } else {
    return EFI_UNSUPPORTED;
  }
  // The reset service returned: the platform did not reset.
  CpuDeadLoop();
}
