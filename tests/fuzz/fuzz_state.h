// What a fuzz target keeps between inputs: one simulated board, built once (building
// one takes milliseconds), brought back before each input to the state it had when
// the target was set up. The HOB list and pool go back to where they ended then, and
// the simulator's own records of what happened are dropped, so that an input runs
// the same whatever ran before it and the records do not grow without end.
#pragma once

#include "pi/hob.h"
#include "sim/harness.h"

namespace fuzz {

class BoardState {
 public:
  explicit BoardState(sim::Harness& harness) : harness_(harness) {}
  // The point inputs come back to: call once, after the target's set-up.
  void Mark() {
    harness_.machine().traceLimit = 0;  // counted, not recorded
    auto* phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(harness_.core().HobList());
    end_ = phit->EfiEndOfHobList;
    bottom_ = phit->EfiFreeMemoryBottom;
    Rewind();
  }
  void Rewind() {
    auto* phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(harness_.core().HobList());
    phit->EfiEndOfHobList = end_;
    phit->EfiFreeMemoryBottom = bottom_;
    auto* last = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<uintptr_t>(end_));
    last->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
    last->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
    last->Reserved = 0;
    sim::SimPlatform& p = harness_.platform();
    harness_.machine().ClearTrace();
    p.smbus->transactions.clear();
    p.smbus->lastByteMarks.clear();
    p.spi->cycles.clear();
    p.progress->codes.clear();
    p.memoryOps->spdReads.clear();
    p.memoryOps->checkpoints.clear();
    p.memoryOps->skipQueries.clear();
    p.memoryOps->mailboxCalls.clear();
    p.memoryOps->requestedDramMv.clear();
    p.memoryOps->dramResetLevels.clear();
    harness_.core().statusCodes.clear();
    harness_.core().memoryInstalls.clear();
    for (unsigned f : {0u, 1u, 4u}) {
      if (sim::MgmtWindow* w = p.mgmt->window(f)) w->received.clear();
    }
  }

 private:
  sim::Harness& harness_;
  EFI_PHYSICAL_ADDRESS end_ = 0, bottom_ = 0;
};

}  // namespace fuzz
