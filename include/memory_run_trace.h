// The development trace of a memory-initialization run: what the step engine did
// with each row of its table and which boot path the run chose. A workstation run
// shows it on the console; the firmware image drops it.
#pragma once

#include "pi/uefi_base.h"

enum MemoryRunEventKind : UINT32 {
  // a: row, b: StepRowOutcome, c: the step's status (0 unless it ran);
  // d: pass index | run of the pass << 8 (a redone pass is run 1)
  MemoryRunEventRow = 1,
  // a: initial BootPath, b: decided BootPath, c: boot mode, d: saved data accepted
  MemoryRunEventBootPath = 2,
  // a: the step table's status, b: BootPath it ran with, c: run of the loop (0 first)
  MemoryRunEventTableDone = 3,
};

enum StepRowOutcome : UINT32 {
  StepRowRan = 0,
  StepRowNoFunction = 2,
  StepRowSkippedAttempts = 3,
  StepRowSkippedPath = 4,
  StepRowSkippedPass = 5,
  StepRowSkippedSwitch = 6,  // the module's own rule for the row's switch
  StepRowSkippedVeto = 7,    // the platform's veto callback
};
