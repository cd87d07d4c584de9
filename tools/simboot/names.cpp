/*
 * Turns numbers from SPD bytes, step statuses, step-table rows and progress codes into the words
 * simboot prints. The lookups are switches, an array index or linear searches over constant
 * tables, and each has a fallback for a value it does not know: a word, the bare number or an
 * empty string. The step names run parallel to the module's step table and are joined to it by row
 * number alone, so a change to the order or length of one has to be made in the other.
 */
#include "tools/simboot/names.h"

#include <iterator>

#include "hostbridge/host_bridge_early.h"
#include "memory/core/memory_init.h"
#include "memory/core/step_engine.h"
#include "memory/core/step_status.h"

namespace simboot {

namespace {

// Entry i names row i of kStepTable. Extra entries do not compile, but missing ones leave null
// pointers at the end, which ProgressCodeText would turn into a std::string. A few names occur
// twice, as CenterCommandVref does, so a name does not identify a row. The SPD report finds its
// step by comparing with "ProcessSpdData", so that spelling must change in both places.
constexpr const char* kStepNames[kStepTableRows] = {
    "ValidateFastBoot",
    "RestoreMemoryOutputs",
    "ReconcileMailboxSettings",
    "ProcessSpdData",
    "SetEccAndCarveOutOutputs",
    "CheckControllerCapabilities",
    "ConfigureMemoryController",
    "ProgramMemoryMap",
    "ResetDramAndWriteModeRegisters",
    "SetDdr4ByteDefaults",
    "CalibrateSenseAmpOffsets",
    "SweepReadVrefWithMpr",
    "TrainCommandEarly",
    "InitLpddrModeRegisters",
    "TrainReceiveEnable",
    "CenterReadTimingWithMprStep",
    "SelectLpddrWriteLatencySet",
    "TrainWriteLeveling",
    "SweepWriteVrefStep",
    "OptimizeWriteDriveWithOffset",
    "CenterWriteTiming",
    "CenterWriteVref",
    "SweepReadVref",
    "CenterReadTiming",
    "CenterCommandVref",
    "ApplyCommandRate",
    "TrainCommandLate",
    "CenterCommandVref",
    "OptimizeCommandDriveStrength",
    "OptimizeCommandSlewRate",
    "ShiftCommandTimingFinal",
    "ReportPowerSavings",
    "OptimizeDramDriver",
    "OptimizeDimmOdt",
    "OptimizeWriteDrive",
    "OptimizeWriteDriveUpDown",
    "OptimizeHostOdt",
    "OptimizeWriteSlewRate",
    "OptimizeReadRankEqualization",
    "OptimizeReadEqualization",
    "RecenterCompTargets",
    "ApplyDimmDateWorkaround",
    "OptimizeRoundTripLatency",
    "OptimizeTurnaroundTimings",
    "CenterWriteVrefAtTimingPoints",
    "CenterReadVref",
    "CenterWriteTimingAtVrefPoints",
    "CenterReadTimingAtVrefPoints",
    "CenterReceiveEnable",
    "CheckFinalMargins",
    "ReportRankMargins",
    "ReportPowerSavings",
    "SelectVrefDqRange",
    "ProgramModeRegisterCopies",
    "ConfigureRowHammerMitigation",
    "FinalizeMemoryController",
    "SaveMemoryContext",
    "RestoreControllerRegisters",
    "ResetDramAndWriteModeRegisters",
    "SetPerRankIoControl",
    "PrepareNormalOperation",
    "CheckRankGeometryAndTest",
    "ScrubMemory",
    "ProgramRailsByMailbox",
    "SequenceModeTransition",
    "RunSecureLaunchHookStep",
    "CompleteMemoryInit",
};

struct StatusName {
  uint32_t status;
  const char* name;
};
// Searched from the top by value, so the order is free as long as no value occurs twice. A status
// left out here still prints, as its bare number.
constexpr StatusName kStatusNames[] = {
    {StepSuccess, "StepSuccess"},
    {StepFailed, "StepFailed"},
    {StepBadRequest, "StepBadRequest"},
    {StepNoCasLatencyCode, "StepNoCasLatencyCode"},
    {StepNoPassingWindow, "StepNoPassingWindow"},
    {StepReceiveEnableFailed, "StepReceiveEnableFailed"},
    {StepWriteLevelingFailed, "StepWriteLevelingFailed"},
    {StepCenteringWindowTooSmall, "StepCenteringWindowTooSmall"},
    {StepCommandMarginTooSmall, "StepCommandMarginTooSmall"},
    {StepNoWriteRecoveryCode, "StepNoWriteRecoveryCode"},
    {StepDramTypeUnsupported, "StepDramTypeUnsupported"},
    {StepTimeout, "StepTimeout"},
    {StepTestEngineError, "StepTestEngineError"},
    {StepClockRatioUnusable, "StepClockRatioUnusable"},
    {StepNoUsableDimm, "StepNoUsableDimm"},
    {StepRestartFullBoot, "StepRestartFullBoot"},
    {StepRoundTripFailed, "StepRoundTripFailed"},
    {StepMixedMemoryTypes, "StepMixedMemoryTypes"},
    {StepRedoPass, "StepRedoPass"},
    {StepWriteRecoveryMismatch, "StepWriteRecoveryMismatch"},
    {StepModuleUnsupported, "StepModuleUnsupported"},
    {StepTurnaroundFailed, "StepTurnaroundFailed"},
};

struct CodeName {
  uint16_t code;
  const char* name;
};
// ProgressCodeText looks here before the step table, so a code present in both gets its name from
// this list.
constexpr CodeName kStageCodes[] = {
    {kHostBridgeProgressStart, "host bridge: start"},
    {kHostBridgeProgressWindows, "host bridge: register windows"},
    {kHostBridgeProgressHobs, "host bridge: HOBs"},
    {kHostBridgeProgressLinkTiming, "host bridge: link timing"},
    {kHostBridgeProgressLinkInit, "host bridge: chipset link"},
    {kHostBridgeProgressLinkStatus, "host bridge: link status"},
    {kHostBridgeProgressRootPortsStage, "host bridge: root-port stage"},
    {kHostBridgeProgressRootPorts, "host bridge: root ports"},
    {kHostBridgeProgressNoRootPorts, "host bridge: no root ports"},
    {kHostBridgeProgressVirtualChannels, "host bridge: virtual channels"},
    {kHostBridgeProgressPciWalk, "host bridge: PCI walk"},
    {kHostBridgeProgressDisplayDetect, "host bridge: display detection"},
    {kHostBridgeProgressGraphics, "host bridge: internal graphics"},
    {kHostBridgeProgressMailbox, "host bridge: processor mailbox"},
    {kHostBridgeProgressDone, "host bridge: done"},
    {kCheckpointMemoryInitStart, "memory init: start"},
    {kCheckpointMemoryInitEnd, "memory init: end"},
};

}  // namespace

const char* DramTypeName(uint8_t typeByte) {
  switch (typeByte) {
    case 0x00:
      return "none";
    case 0x0B:
      return "DDR3";
    case 0x0C:
      return "DDR4";
    case 0x0F:
      return "LPDDR3";
    case 0xF1:
      return "LPDDR3, DDR3 layout";
  }
  return "unknown";
}

// Expects only bits 3:0 of SPD byte 3: a caller passing a whole byte of 0x83 would get "other",
// where 0x3 gives "SO-DIMM". A type byte other than 0x0B and 0xF1 is read in the DDR4 layout,
// unknown types included.
const char* ModuleTypeName(uint8_t typeByte, uint8_t moduleType) {
  // Codes 4, 8, 9 and 11 mean different modules in the DDR3 and the DDR4 layouts.
  const bool ddr3Layout = typeByte == 0x0B || typeByte == 0xF1;
  switch (moduleType) {
    case 0x1:
      return "RDIMM";
    case 0x2:
      return "UDIMM";
    case 0x3:
      return "SO-DIMM";
    case 0x4:
      return ddr3Layout ? "Micro-DIMM" : "LRDIMM";
    case 0x5:
      return "Mini-RDIMM";
    case 0x6:
      return "Mini-UDIMM";
    case 0x7:
      return ddr3Layout ? "Mini-CDIMM" : "LPDIMM";
    case 0x8:
      return ddr3Layout ? "72-bit SO-UDIMM" : "72-bit SO-RDIMM";
    case 0x9:
      return ddr3Layout ? "72-bit SO-RDIMM" : "72-bit SO-UDIMM";
    case 0xA:
      return ddr3Layout ? "72-bit SO-CDIMM" : "other";
    case 0xB:
      return ddr3Layout ? "LRDIMM" : "other";
    case 0xC:
      return "16-bit SO-DIMM";
    case 0xD:
      return "32-bit SO-DIMM";
    case 0xE:
      return "soldered down";
  }
  return "other";
}

std::string StepStatusText(uint32_t status) {
  for (const StatusName& n : kStatusNames) {
    if (n.status == status) return std::to_string(status) + " (" + n.name + ")";
  }
  return std::to_string(status);
}

// The bound check lets callers pass a row straight from a trace event; a row past the table gives
// "?".
const char* StepRowName(uint32_t row) {
  return row < std::size(kStepNames) ? kStepNames[row] : "?";
}

std::string ProgressCodeText(uint16_t code) {
  for (const CodeName& n : kStageCodes) {
    if (n.code == code) return n.name;
  }
  // If rows share a code, the lowest row gives the name.
  for (uint32_t row = 0; row < kStepTableRows; ++row) {
    if (kStepTable[row].ProgressCode == code) return kStepNames[row];
  }
  // A failed run posts its last code again with the failure bit set in the low byte.
  const uint16_t plain = static_cast<uint16_t>(code & ~uint16_t{kProgressFailureBit});
  // Tried only after the exact searches, so a listed code that contains the bit itself keeps its
  // own name. The nested call gets a code with the bit cleared, so there plain equals code and the
  // recursion ends after one level.
  if (plain != code) {
    const std::string name = ProgressCodeText(plain);
    // An unknown code stays empty instead of becoming a lone " (failed)".
    if (!name.empty()) return name + " (failed)";
  }
  return "";
}

}  // namespace simboot
