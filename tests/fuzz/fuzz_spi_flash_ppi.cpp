// The SPI flash PPI's arguments come from later modules. The input is a run of calls,
// nine bytes each: the call (read, write, erase, SFDP, JEDEC ID, status write and
// read, region, hub and processor straps), the region or component, a 32-bit offset,
// a 16-bit length and a byte for written data. Buffers hold exactly the length given,
// so a call that moves more than it was asked to is caught. The flash is the default
// board's, behind the PPI the module's entry installs.
#include <cstdint>
#include <cstring>
#include <memory>

#include "pi/ppi_guids.h"
#include "sim/harness.h"
#include "tests/fuzz/fuzz_state.h"
#include "spi_flash_ppi.h"

namespace {

struct State {
  sim::Harness harness{sim::DefaultBoard()};
  fuzz::BoardState board{harness};
  SpiFlashPpi* ppi = nullptr;
  State() {
    // The power-management hold set, as the platform leaves it before the module runs.
    harness.beforeBoot = [](sim::Harness& h) { h.platform().acpi->Poke(0x30, 4, 0x00000101); };
    const sim::BootResult r = harness.Boot(
        {.order = {sim::PlatformStep::SetBootModeAndInstallMasterBootModePpi,
                   sim::PlatformStep::DispatchModule}});
    if (r.end != sim::BootResult::End::Completed) __builtin_trap();
    VOID* interface = nullptr;
    if (EFI_ERROR(harness.core().LocatePpi(&kSpiFlashPpiGuid, 0, nullptr, &interface)))
      __builtin_trap();
    ppi = static_cast<SpiFlashPpi*>(interface);
    board.Mark();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* state = new State();
  state->board.Rewind();
  SpiFlashPpi* ppi = state->ppi;
  for (size_t at = 0; at + 9 <= size; at += 9) {
    const uint8_t* c = data + at;
    UINT32 offset = 0;
    std::memcpy(&offset, c + 2, 4);
    const UINT32 length = static_cast<UINT32>(c[6] | (c[7] << 8));
    const unsigned call = c[0] % 10;
    // A strap read of length 0 asks for the area's 16-bit length, stored in the buffer.
    const UINT32 bytes = length != 0 ? length : (call >= 8 ? 2 : 0);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]);
    std::memset(buffer.get(), c[8], bytes);
    const UINT32 region = c[1] % 8;
    switch (call) {
      case 0: ppi->Read(ppi, region, offset, length, buffer.get()); break;
      case 1: ppi->Write(ppi, region, offset, length, buffer.get()); break;
      case 2: ppi->Erase(ppi, region, offset, length); break;
      case 3: ppi->ReadSfdp(ppi, c[1], offset, length, buffer.get()); break;
      case 4: ppi->ReadJedecId(ppi, c[1], length, buffer.get()); break;
      case 5: ppi->WriteStatus(ppi, length, buffer.get()); break;
      case 6: ppi->ReadStatus(ppi, length, buffer.get()); break;
      case 7: {
        UINT32 base = 0, bytes = 0;
        ppi->GetRegion(ppi, region, (c[8] & 1) ? nullptr : &base, (c[8] & 2) ? nullptr : &bytes);
        break;
      }
      case 8: ppi->ReadHubStraps(ppi, offset, length, buffer.get()); break;
      case 9: ppi->ReadProcessorStraps(ppi, offset, length, buffer.get()); break;
    }
  }
  return 0;
}
