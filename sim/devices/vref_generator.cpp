/*
 * Models the settling of the outputs with two hooks on the controller window. The write hook takes
 * the requests and notes when each output is due, and the read hook calls Update, which raises the
 * ready bits whose time has come.
 */
#include "sim/devices/vref_generator.h"

namespace sim {

namespace {
// Output k: enable bit, ready bit (outputs for the fields at bits 14, 7 and 0).
constexpr unsigned kEnable[3] = {23, 22, 21};
constexpr unsigned kReady[3] = {30, 31, 29};
}  // namespace

VrefGenerator::VrefGenerator(Machine& machine, MemoryControllerWindow& mc,
                             const VrefGeneratorSettings& s)
    : settings(s), machine_(machine), mc_(mc) {
  uint32_t readyBits = 0;
  for (unsigned k = 0; k < 3; ++k) readyBits |= 1u << kReady[k];
  mc_.SetReadOnly(kRegister, 4, readyBits);
  mc_.Poke(kRegister, 4, readyBits);
  mc_.writeHooks.push_back([this](uint32_t offset, unsigned width) {
    if (offset > kRegister || kRegister >= offset + width) return;
    uint64_t v = mc_.Peek(kRegister, 4);
    for (unsigned k = 0; k < 3; ++k) {
      if ((v & (1u << kEnable[k])) == 0) continue;
      v &= ~(1ull << kReady[k]);
      // A new request restarts the wait: taken at 5,000,000 ps with the default settling time, the
      // output is due at 7,000,000 ps.
      readyAtPs_[k] = settings.neverReady ? kNever : machine_.Clock().NowPs() + settings.settlePs;
      v &= ~(1ull << kEnable[k]);  // the request is taken
    }
    mc_.Poke(kRegister, 4, v);
  });
  mc_.readHooks.push_back([this](uint32_t offset, unsigned) {
    if (offset != kRegister) return;
    ++reads;
    Update();
  });
}

void VrefGenerator::Update() {
  const uint64_t now = machine_.Clock().NowPs();
  uint64_t v = mc_.Peek(kRegister, 4);
  for (unsigned k = 0; k < 3; ++k) {
    // Due times start at 0, so an output that was never moved stays ready, while kNever holds its
    // bit low.
    if (readyAtPs_[k] != kNever && now >= readyAtPs_[k]) v |= 1ull << kReady[k];
  }
  mc_.Poke(kRegister, 4, v);
}

}  // namespace sim
