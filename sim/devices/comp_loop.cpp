/*
 * Computes driver, termination and slew codes from two target registers and writes them back as
 * packed fields. A control write only marks an update as pending; the work is done by the first
 * read of a code or control register that finds the update bit cleared by the window. Recompute
 * then evaluates every field and stores them one by one through the kPlaces table.
 */
#include "sim/devices/comp_loop.h"

#include <algorithm>

namespace sim {

namespace {

struct FieldPlace {
  uint32_t reg;
  unsigned low, width;
};
// Indexed by CompCodeField, so the rows must keep the order of that enum; a swapped row would send
// a code to another field's bits.
constexpr FieldPlace kPlaces[kCompCodeFieldCount] = {
    {0x3A00, 0, 6},  {0x3A00, 9, 6},  {0x3A00, 20, 5}, {0x3A00, 26, 6}, {0x3A04, 0, 6},
    {0x3A04, 26, 6}, {0x3A08, 0, 6},  {0x3A08, 12, 6}, {0x3A08, 18, 6}, {0x3A0C, 0, 6},
    {0x3A0C, 12, 6}, {0x3A0C, 18, 6}, {0x3A10, 0, 5},  {0x3A10, 11, 6}, {0x3A10, 17, 6},
};

int SignedField(uint32_t v, unsigned low, unsigned width) {
  const int f = static_cast<int>((v >> low) & ((1u << width) - 1u));
  return f >= (1 << (width - 1)) ? f - (1 << width) : f;
}
unsigned Clamp63(int v) {
  return static_cast<unsigned>(std::clamp(v, 0, 63));
}
// One shared byte is enough, so byte accesses to the control or code registers also count.
bool Overlaps(uint64_t offset, unsigned width, uint32_t first, uint32_t last) {
  return offset <= last && first < offset + width;
}

}  // namespace

CompLoop::CompLoop(MemoryControllerWindow& window, const CompLoopSettings& s)
    : settings(s), window_(window) {}

void CompLoop::AfterWrite(uint64_t offset, unsigned width) {
  if (!Overlaps(offset, width, kControl, kControl + 3)) return;
  if ((window_.Peek(kControl, 4) & kUpdateBit) != 0) pending_ = true;
}

// The stored value was fetched before FinishIfDone could change the codes, so a code read has to
// look at the register again.
uint64_t CompLoop::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  const bool codes = Overlaps(offset, width, kCodeFirst, kCodeLast);
  if (!codes && !Overlaps(offset, width, kControl, kControl + 3)) return stored;
  FinishIfDone();
  return codes ? window_.Peek(offset, width) : stored;
}

void CompLoop::FinishIfDone() {
  if (!pending_ || (window_.Peek(kControl, 4) & kUpdateBit) != 0) return;
  // The flag is dropped first so that one update is computed and counted once, however many reads
  // follow.
  pending_ = false;
  Recompute();
  ++updatesDone;
}

unsigned CompLoop::Code(CompCodeField field) const {
  const FieldPlace& p = kPlaces[field];
  return static_cast<unsigned>((window_.Peek(p.reg, 4) >> p.low) & ((1u << p.width) - 1u));
}

void CompLoop::Recompute() {
  const uint32_t a = static_cast<uint32_t>(window_.Peek(kTargetsA, 4));
  const uint32_t b = static_cast<uint32_t>(window_.Peek(kTargetsB, 4));
  std::array<unsigned, kCompCodeFieldCount> code{};
  // With the default settings a target of -8 gives 16 and a target of 7 gives 46.
  auto drive = [&](unsigned low) {
    return Clamp63(settings.driveBase + settings.driveGain * SignedField(a, low, 4));
  };
  auto second = [&](unsigned first) { return Clamp63(static_cast<int>(first) + settings.secondCodeDelta); };
  // With the defaults, field 0x12 has bit 4 set and means 3 cells, giving 66 - 18 = 48. Field 0x02
  // means 6 cells, giving 30, or 15 for a five-bit code.
  auto slew = [&](unsigned low, bool fiveBits = false) {
    const uint32_t t = (b >> low) & 0x1F;
    const int cells = static_cast<int>((t & 0xF) + 1) * ((t & 0x10) != 0 ? 1 : 2);
    const int scale = fiveBits ? 2 : 1;
    return static_cast<unsigned>(
        std::clamp((settings.slewBase - settings.slewGain * cells) / scale, 0, fiveBits ? 31 : 63));
  };
  const bool range = (a & (1u << 3)) != 0;
  code[CodeDqDriveA] = drive(11);
  code[CodeDqDriveB] = second(code[CodeDqDriveA]);
  code[CodeDqThird] = drive(11);
  code[CodeDqSlew] = slew(0, true);
  // With the defaults, a target of -6 gives 32 - 18 = 14, and the range select raises it to 38.
  code[CodeDqOdtA] = Clamp63(settings.odtBase + settings.odtGain * SignedField(a, 15, 5) +
                             (range ? settings.odtRangeStep : 0));
  code[CodeDqOdtB] = second(code[CodeDqOdtA]);
  code[CodeCmdSlew] = slew(5);
  code[CodeCmdDriveA] = drive(20);
  code[CodeCmdDriveB] = second(code[CodeCmdDriveA]);
  code[CodeCtlSlew] = slew(10);
  code[CodeCtlDriveA] = drive(24);
  code[CodeCtlDriveB] = second(code[CodeCtlDriveA]);
  code[CodeClkSlew] = slew(15, true);
  code[CodeClkDriveA] = drive(28);
  code[CodeClkDriveB] = second(code[CodeClkDriveA]);
  for (unsigned f = 0; f < kCompCodeFieldCount; ++f) {
    const FieldPlace& p = kPlaces[f];
    const uint32_t mask = ((1u << p.width) - 1u) << p.low;
    // A fixed code replaces only its own field: the second code of a pair still derives from the
    // computed first one, not from the fixed value.
    const unsigned value = settings.fixedCode[f] >= 0 ? static_cast<unsigned>(settings.fixedCode[f])
                                                      : code[f];
    // Several fields share a register, so each pass reads it again and keeps the bits outside its
    // mask.
    const uint32_t reg = static_cast<uint32_t>(window_.Peek(p.reg, 4));
    window_.Poke(p.reg, 4, (reg & ~mask) | ((value << p.low) & mask));
  }
}

}  // namespace sim
