// The SMBus2 PPI's arguments come from whichever module calls it. The input is a run
// of calls, six bytes each: the slave address, the command, the operation (any value,
// the defined ones and beyond), the PEC flag, the buffer length the caller passes and
// a byte that fills the buffer. The buffer holds exactly the length the caller said,
// so a transfer that writes or reads past it is caught. The bus is the default board's,
// with its SPD EEPROMs and the ARP devices, behind the controller as its start leaves it;
// the ARP calls run too, with the address and UDID taken from the same bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "chipset/smbus.h"
#include "config_block_guids.h"
#include "pi/ppi_guids.h"
#include "sim/harness.h"
#include "tests/fuzz/fuzz_state.h"

namespace {

struct State {
  sim::Harness harness{sim::DefaultBoard()};
  fuzz::BoardState board{harness};
  EFI_PEI_SMBUS2_PPI* ppi = nullptr;
  State() {
    harness.Prepare();
    const auto* policy =
        reinterpret_cast<const ConfigBlockContainerHeader*>(harness.policyBytes().data());
    if (EFI_ERROR(SmbusInitController(policy))) __builtin_trap();
    VOID* interface = nullptr;
    if (EFI_ERROR(harness.core().LocatePpi(&kSmbus2PpiGuid, 0, nullptr, &interface))) __builtin_trap();
    ppi = static_cast<EFI_PEI_SMBUS2_PPI*>(interface);
    board.Mark();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* state = new State();
  state->board.Rewind();
  EFI_PEI_SMBUS2_PPI* ppi = state->ppi;
  for (size_t at = 0; at + 6 <= size; at += 6) {
    const uint8_t* c = data + at;
    const UINTN given = c[4];
    // A zero-length buffer is a valid pointer to nothing.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[given == 0 ? 1 : given]);
    std::memset(buffer.get(), c[5], given == 0 ? 1 : given);
    UINTN length = given;
    const auto op = static_cast<EFI_SMBUS_OPERATION>(c[2] % 16);
    if (c[3] & 0x80) {
      // The same bytes for the ARP calls.
      EFI_SMBUS_UDID udid{};
      std::memcpy(&udid, c, sizeof udid < 6 ? sizeof udid : 6);
      EFI_SMBUS_DEVICE_ADDRESS address{c[0]};
      ppi->ArpDevice(ppi, (c[3] & 1) != 0, (c[3] & 2) ? &udid : nullptr,
                     (c[3] & 4) ? &address : nullptr);
      UINTN mapLength = 0;
      EFI_SMBUS_DEVICE_MAP* map = nullptr;
      if (!EFI_ERROR(ppi->GetArpMap(ppi, &mapLength, &map)) && mapLength != 0 && map == nullptr)
        __builtin_trap();
      continue;
    }
    const EFI_STATUS status =
        ppi->Execute(ppi, EFI_SMBUS_DEVICE_ADDRESS{c[0]}, c[1], op, (c[3] & 1) != 0,
                     (c[3] & 2) ? nullptr : &length, buffer.get());
    // A length handed back never claims more than the caller's buffer holds.
    if (!EFI_ERROR(status) && (c[3] & 2) == 0 && length > given && given != 0) __builtin_trap();
  }
  return 0;
}
