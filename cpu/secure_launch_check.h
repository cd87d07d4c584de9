// The secure-launch check before memory is trusted: the record later modules read,
// the capability and TPM checks, and the decision to enter the authenticated code
// module (function 0 before memory initialization, function 7 from a hook inside it)
// or to ask for a global reset first.
#pragma once

#include "pi/pei_services.h"
#include "secure_launch_hob.h"

struct SecureLaunchRecord {
  UINT32 ModuleAddress;
  UINT32 ModuleSize;  // bytes
  UINT32 SecondAddress;
  UINT32 ApicBase;    // MSR 0x1B as found
  SecureLaunchHob* Hob;
};

// The notification on the TPM-initialization-done PPI; always 0.
EFI_STATUS EFIAPI SecureLaunchRunPreMemoryCheck(const EFI_PEI_SERVICES** peiServices,
                                                EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, VOID* ppi);
// EFI_UNSUPPORTED or the preparation's failure; does not return when it launches.
EFI_STATUS SecureLaunchRunMemoryHook();
EFI_STATUS EFIAPI SecureLaunchUpdateHobAtEndOfPei(const EFI_PEI_SERVICES** peiServices,
                                                  EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, VOID* ppi);

// Finds the record, or builds it from the policy: EFI_NOT_FOUND without the policy or
// one of its two blocks (or one too short), EFI_OUT_OF_RESOURCES without room for it.
EFI_STATUS SecureLaunchBuildHob(SecureLaunchRecord* record);
// Validates the code module and the addresses; EFI_UNSUPPORTED (launch disabled in the
// record) when anything is missing or wrong.
EFI_STATUS SecureLaunchPrepare(SecureLaunchRecord* record);
BOOLEAN SecureLaunchIsProcessorCapable();
// Halts the platform when the TPM never reports valid access.
BOOLEAN SecureLaunchIsTpmEstablished();
EFI_STATUS SecureLaunchLocateTpmInitializedPpi(SecureLaunchRecord* record);
[[noreturn]] void SecureLaunchRequestGlobalReset();
EFI_STATUS SecureLaunchHandlePrepareFailure(SecureLaunchRecord* record);
// Returns only when it entered nothing (no policy, or a function other than 0 and 7).
EFI_STATUS SecureLaunchEnterModule(SecureLaunchRecord* record, UINT32 function);
