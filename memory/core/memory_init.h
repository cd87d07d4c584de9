// The memory-initialization run: the notification that starts it once, the context
// on the run's own stack, the boot-path decision from the boot mode, the previous
// boot's saved data and the hardware's warm-reset trace, the step table with the
// reactions to its status, the low-memory test and the hand-over to the PEI core.
// This is where a memory StepStatus becomes the module's EFI_STATUS.
#pragma once

#include "memory/core/memory_context.h"
#include "memory/core/step_engine.h"
#include "pi/pei_services.h"

constexpr EFI_STATUS_CODE_VALUE kMemoryInitErrorCode = 0x00051009;
constexpr UINT16 kCheckpointMemoryInitStart = 0xDD00;
constexpr UINT16 kCheckpointNoUsableDimm = 0xDDFE;
constexpr UINT16 kCheckpointLowMemoryTestFailed = 0xD5;
constexpr UINT16 kCheckpointMemoryInitEnd = 0x55;
constexpr UINT8 kProgressFailureBit = 0x80;
// Runs of the step table after the first one before the run gives up.
constexpr UINT32 kMaxStepTableRestarts = 2;

// Notification function of the launch record.
EFI_STATUS EFIAPI StartMemoryInit(const EFI_PEI_SERVICES** peiServices,
                                  EFI_PEI_NOTIFY_DESCRIPTOR* notifyDescriptor, VOID* ppi);
EFI_STATUS RunMemoryInit(UINT32 mainArgument, const EFI_PEI_SERVICES** peiServices);
// The same run over any step table.
EFI_STATUS RunMemoryInitWithTable(UINT32 mainArgument, const EFI_PEI_SERVICES** peiServices,
                                  const StepRecord* table, UINT32 rows);

// Sets bit 7 of the last progress code on port 0x80; returns EFI_DEVICE_ERROR.
EFI_STATUS MarkProgressFailure(MemoryInitContext* ctx);
void UnlockSecureLaunchMemory(MemoryInitContext* ctx);
UINT32 ReadTpmEstablishment();
UINT32 TestLowMemoryNonDestructive();

// What the boot-path decision looks at.
struct BootPathFacts {
  EFI_BOOT_MODE BootMode;
  UINT32 InitialPath;     // BootPath before any decision
  bool Accepted;          // saved data restored into the context
  bool Stale;             // the accepted data no longer fits (asked only when accepted)
  bool FastBootAllowed;   // memory configuration block FeatureFlags bit 6
  bool ScrubRequested;    // memory callback block byte 0x118 bit 0
  bool CompletionMarker;  // controller register 0x5D10 non-zero
};
UINT32 DecideBootPath(const BootPathFacts& facts);
