// simboot's report of a memory-initialization run: the boot path each boot chose and
// every row of the step table with what the engine did with it.
#pragma once

#include <memory>
#include <vector>

#include "memory/core/memory_context.h"
#include "sim/harness.h"

namespace simboot {

// The memory-initialization context as the run last handed it to the platform (at
// each checkpoint): what the run loaded, decoded and computed, kept for the reports
// after the boot. Its pointers are the run's and are not followed.
class RunSnapshot {
 public:
  // Follows this boot's checkpoints; call after Harness::Prepare.
  void Attach(sim::Harness& harness);
  MemoryInitContext* Context() const { return taken_ ? context_.get() : nullptr; }
  // Copies the context again from where the last checkpoint found it; call only while
  // the run is still going (from its trace events), so that what a failing step
  // decided after the last checkpoint is kept too.
  void Refresh();

 private:
  std::unique_ptr<MemoryInitContext> context_ = std::make_unique<MemoryInitContext>();
  bool taken_ = false;
  const void* live_ = nullptr;
};

// The memory map as the module programmed it into the host bridge, and the part of
// it the simulated DRAM answers.
void PrintMemoryMap(sim::Harness& harness);

void PrintMemoryBootPath(const sim::MemoryRunEvent& event);
void PrintStepTableReport(const std::vector<sim::MemoryRunEvent>& events);

}  // namespace simboot
