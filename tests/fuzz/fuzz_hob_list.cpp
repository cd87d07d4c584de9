// GUID HOBs that other modules made are outside input to the module that reads them:
// their sizes and contents are whatever the maker wrote. The input is a list of HOBs,
// each given as a selector byte (which GUID, or another HOB type), a length byte and
// that many data bytes; they are created through the PEI core on a list that starts
// as the default board's is before the module runs. Then every reader of such HOBs
// runs: the GUID HOB walks, the TSC frequency, the memory-type information size, the
// requested regions of the host-bridge data HOB and the SMRAM map rebuild.
#include <cstdint>
#include <cstring>
#include <vector>

#include "chipset/time_base.h"
#include "config_block_guids.h"
#include "host_bridge_hobs.h"
#include "hub/hub_lane_tuning.h"
#include "memory/core/permanent_memory.h"
#include "memory_result_hobs.h"
#include "mgmt_interface.h"
#include "pi/hob.h"
#include "pi/ppi_guids.h"
#include "pi/smram_capsule.h"
#include "platform/platform.h"
#include "sim/harness.h"
#include "tests/fuzz/fuzz_state.h"
#include "smbus_device_map_hob.h"
#include "tsc_frequency_hob.h"

namespace {

const EFI_GUID* const kGuids[] = {
    &kTscFrequencyHobGuid,     &kMemoryTypeInformationGuid, &kSmmSmramMemoryGuid,
    &kHostBridgeDataHobGuid,   &kHostBridgeStatusHobGuid,  &kSavedRootPortDataHobGuid,
    &kLaneTableVersionHobGuid, &kSmbusDeviceMapHobGuid,    &kMemoryInfoHobGuid,
    &kAcpiVariableHobGuid,     &kMemorySavedDataHobGuid,   &kTpmHandshakeHobGuid,
};
constexpr unsigned kGuidCount = sizeof kGuids / sizeof kGuids[0];
const EFI_GUID kOtherGuid = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

struct State {
  sim::Harness harness{sim::DefaultBoard()};
  fuzz::BoardState board{harness};
  State() {
    harness.Prepare();
    board.Mark();
  }
};

volatile UINT64 sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* state = new State();
  state->board.Rewind();
  sim::PeiCore& core = state->harness.core();
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t selector = data[at];
    const size_t length = data[at + 1];
    at += 2;
    const size_t n = size - at < length ? size - at : length;
    VOID* hob = nullptr;
    if (selector >= 0xF0) {
      // Another HOB type, its body as given.
      const UINT16 type = static_cast<UINT16>(EFI_HOB_TYPE_HANDOFF + (selector & 7));
      if (EFI_ERROR(core.CreateHob(type, static_cast<UINT16>(sizeof(EFI_HOB_GENERIC_HEADER) + n),
                                   &hob)))
        break;
      std::memcpy(static_cast<UINT8*>(hob) + sizeof(EFI_HOB_GENERIC_HEADER), data + at, n);
    } else {
      const EFI_GUID* guid = selector % (kGuidCount + 1) == kGuidCount
                                 ? &kOtherGuid
                                 : kGuids[selector % (kGuidCount + 1)];
      if (EFI_ERROR(core.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION,
                                   static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + n), &hob)))
        break;
      auto* guidHob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
      guidHob->Name = *guid;
      // The bytes the rounding to 8 adds are the maker's too: zero here.
      std::memset(guidHob + 1, 0, guidHob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE));
      std::memcpy(guidHob + 1, data + at, n);
    }
    at += n;
  }

  for (const EFI_GUID* guid : kGuids) {
    for (VOID* hob = GetFirstGuidHob(guid); hob != nullptr; hob = GetNextGuidHob(guid, NextHob(hob))) {
      if (GetGuidHobDataSize(hob) > 0xFFF8) __builtin_trap();
    }
    if (VOID* hob = GetFirstGuidHobOfSize(guid, 16)) {
      if (GetGuidHobDataSize(hob) < 16) __builtin_trap();
    }
  }
  UINT64 bytes = 0;
  GetMemoryTypeInfoSize(&bytes);
  sink = bytes;
  sink = GetTscFrequency();
  UINT32 totalMb = 0, base = 0;
  if (size >= 8) {
    std::memcpy(&totalMb, data + size - 8, 4);
    std::memcpy(&base, data + size - 4, 4);
  }
  AssignRequestedRegions(totalMb & 0xFFFFF, base);
  RebuildMemoryMapHob();
  return 0;
}
