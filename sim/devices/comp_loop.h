// The compensation loop of the DDR I/O: it turns the shared comp targets (MC 0x3A14,
// MC 0x3A18, two's-complement fields) into the codes of MC 0x3A00-0x3A10 (numbers of
// active driver or termination legs, or of slew delay cells). An update starts when
// software sets MC 0x5F08 bit 8; the controller window keeps the bit set for its busy
// time (MemoryControllerSettings::compUpdatePs, never for a stuck loop) and the codes
// are those of the targets in place when the update ends. Until an update ends the
// code registers keep their previous values (0 at power-on).
//
// Code law (deterministic, per type):
// - drive codes (DQ, command, control, clock): first = clamp(driveBase + driveGain x
//   target, 0, 63), second = clamp(first + secondCodeDelta, 0, 63); the third DQ code
//   follows the DQ drive target like the first;
// - termination codes: first = clamp(odtBase + odtGain x target + (range select ?
//   odtRangeStep : 0), 0, 63), second as for the drive codes. The range select (MC
//   0x3A14 bit 3) raises a code that fell low back into the loop's working range;
// - slew codes: fewer the more delay cells the target asks for (cells = field + 1 in
//   full mode, bit 4 set, twice that in half mode): clamp(slewBase - slewGain x cells,
//   0, 63) for the six-bit codes, half base and gain for the five-bit DQ and clock ones.
// - fixedCode: a code field that reads a fixed value whatever the target (-1: law).
#pragma once

#include <array>
#include <cstdint>

#include "sim/devices/memory_controller.h"

namespace sim {

enum CompCodeField : unsigned {
  CodeDqDriveA,    // 0x3A00 bits 0-5
  CodeDqDriveB,    // 0x3A00 bits 9-14
  CodeDqSlew,      // 0x3A00 bits 20-24
  CodeDqThird,     // 0x3A00 bits 26-31
  CodeDqOdtA,      // 0x3A04 bits 0-5
  CodeDqOdtB,      // 0x3A04 bits 26-31
  CodeCmdSlew,     // 0x3A08 bits 0-5
  CodeCmdDriveA,   // 0x3A08 bits 12-17
  CodeCmdDriveB,   // 0x3A08 bits 18-23
  CodeCtlSlew,     // 0x3A0C bits 0-5
  CodeCtlDriveA,   // 0x3A0C bits 12-17
  CodeCtlDriveB,   // 0x3A0C bits 18-23
  CodeClkSlew,     // 0x3A10 bits 0-4
  CodeClkDriveA,   // 0x3A10 bits 11-16
  CodeClkDriveB,   // 0x3A10 bits 17-22
  kCompCodeFieldCount,
};

struct CompLoopSettings {
  int driveBase = 32, driveGain = 2;
  int odtBase = 32, odtGain = 3, odtRangeStep = 24;
  int secondCodeDelta = 0;
  int slewBase = 66, slewGain = 6;
  std::array<int, kCompCodeFieldCount> fixedCode = [] {
    std::array<int, kCompCodeFieldCount> a{};
    a.fill(-1);
    return a;
  }();
};

class CompLoop : public McWindowPart {
 public:
  static constexpr uint32_t kCodeFirst = 0x3A00, kCodeLast = 0x3A13;
  static constexpr uint32_t kTargetsA = 0x3A14, kTargetsB = 0x3A18;
  static constexpr uint32_t kControl = 0x5F08;
  static constexpr uint32_t kUpdateBit = 1u << 8;

  CompLoop(MemoryControllerWindow& window, const CompLoopSettings& settings);

  void AfterWrite(uint64_t offset, unsigned width) override;
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;

  // The code a field holds now (what the module reads).
  unsigned Code(CompCodeField field) const;
  // Updates that ended (codes recomputed).
  unsigned updatesDone = 0;
  CompLoopSettings settings;

 private:
  void FinishIfDone();
  void Recompute();

  MemoryControllerWindow& window_;
  bool pending_ = false;
};

}  // namespace sim
