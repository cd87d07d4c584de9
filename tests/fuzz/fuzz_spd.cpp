// SPD images from a DIMM's EEPROM are outside input: any bytes may come back over the
// bus. The input fills the slots in order (channel 0 slot 0, slot 1, channel 1 slot 0,
// slot 1), 512 bytes each, so one image of any length lands in the first slot and the
// slots the input does not reach read as empty. The images are decoded and, when the
// decoding accepts them, the timings are calculated from them.
#include <cstdint>
#include <cstring>
#include <memory>

#include "memory/core/spd_decode.h"
#include "memory/core/timing_calc.h"
#include "tests/fuzz/fuzz_state.h"
#include "tests/memory/spd_fixture.h"

namespace {

struct State {
  memtest::SpdFixture fixture;
  std::unique_ptr<MemoryInitContext> pristine = std::make_unique<MemoryInitContext>();
  std::unique_ptr<RegisterShadow> pristineShadow = std::make_unique<RegisterShadow>();
  fuzz::BoardState board{fixture.b.harness};
  State() {
    std::memcpy(pristine.get(), fixture.ctx(), sizeof(MemoryInitContext));
    std::memcpy(pristineShadow.get(), fixture.b.shadow.get(), sizeof(RegisterShadow));
    board.Mark();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* state = new State();
  memtest::SpdFixture& f = state->fixture;
  state->board.Rewind();
  std::memcpy(f.ctx(), state->pristine.get(), sizeof(MemoryInitContext));
  std::memcpy(f.b.shadow.get(), state->pristineShadow.get(), sizeof(RegisterShadow));
  size_t offset = 0;
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (unsigned slot = 0; slot < 2; ++slot) {
      UINT8* image = f.Spd(ch, slot);
      std::memset(image, 0, kSpdImageBytes);
      if (offset < size) {
        const size_t n = size - offset < kSpdImageBytes ? size - offset : kSpdImageBytes;
        std::memcpy(image, data + offset, n);
        offset += n;
      }
    }
  }
  if (ProcessSpdData(f.ctx()) != StepSuccess) return 0;
  // Accepted images describe memory the timing calculation can work with; a failure
  // there must be reported, never a success with a zero clock.
  if (RunTimingCalculators(f.ctx()) && f->Outputs.TckFs == 0) __builtin_trap();
  return 0;
}
