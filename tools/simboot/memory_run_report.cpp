/*
 * Turns what a simulated memory-initialization boot left behind into printed text: the boot path
 * it chose, its step-table runs row by row with modelled times, and the memory map read back from
 * the host bridge. A snapshot object hooks the platform's checkpoint callback and keeps a byte
 * copy of the run's context for the reports that follow the boot. The step report walks the trace
 * events in order, gathers rows by pass in nested maps, and prints and empties them at each
 * table-done event. Attach has to come before the boot, or no checkpoint reaches the snapshot.
 */
#include "tools/simboot/memory_run_report.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "memory/core/step_engine.h"
#include "memory_run_trace.h"
#include "sim/describe.h"
#include "tools/simboot/names.h"

namespace simboot {

namespace {

const char* PathName(uint32_t path) {
  switch (path) {
    case FullBoot:
      return "full boot";
    case WarmBoot:
      return "warm boot";
    case S3Resume:
      return "S3 resume";
    case FastBoot:
      return "fast boot";
  }
  return "unknown path";
}

std::string OutcomeText(const sim::MemoryRunEvent& e) {
  switch (e.b) {
    case StepRowRan:
      return "ran, status " + StepStatusText(e.c);
    case StepRowNoFunction:
      return "skipped (no step)";
    case StepRowSkippedAttempts:
      return "skipped (attempts used)";
    case StepRowSkippedPath:
      return "skipped (path)";
    case StepRowSkippedPass:
      return "skipped (pass)";
    case StepRowSkippedSwitch:
      return "skipped (switch)";
    case StepRowSkippedVeto:
      return "skipped (veto)";
  }
  return "?";
}

// A row's event with the modelled time its step took (from the event before it).
struct TimedRow {
  sim::MemoryRunEvent event;
  uint64_t tookPs;
};

// One millisecond is 1e9 ps, so 2,500,000,000 ps prints as "2.500 ms".
std::string Millis(uint64_t ps) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ps) / 1e9);
  return text;
}

// The low byte of the key is the pass number and the bits above it mark a redo: 0x102 prints "pass
// 2 (redone)". The loop goes over the whole step table instead of the map, so that rows without an
// event still show up as "not reached".
void PrintPass(uint32_t passKey, const std::map<uint32_t, TimedRow>& rows) {
  std::printf("    pass %u%s:\n", passKey & 0xFF, (passKey >> 8) != 0 ? " (redone)" : "");
  for (uint32_t row = 0; row < kStepTableRows; ++row) {
    auto it = rows.find(row);
    std::string what = it == rows.end() ? "not reached" : OutcomeText(it->second.event);
    if (it != rows.end() && it->second.event.b == StepRowRan) what += ", " + Millis(it->second.tookPs);
    std::printf("      row %2u 0x%04X %-32s %s\n", row, kStepTable[row].ProgressCode,
                StepRowName(row), what.c_str());
  }
}

}  // namespace

// The callback captures `this`, so the snapshot must stay alive and in place as long as the
// platform can still call it. Clearing both members first makes Context() return null until this
// boot delivers a valid context, even though the buffer may still hold an earlier boot's bytes.
void RunSnapshot::Attach(sim::Harness& harness) {
  taken_ = false;
  live_ = nullptr;
  harness.platform().memoryOps->onCheckpoint = [this](const void* context, uint16_t) {
    if (context == nullptr) return;
    live_ = context;
    Refresh();
  };
}

void RunSnapshot::Refresh() {
  if (live_ == nullptr) return;
  std::memcpy(context_.get(), live_, sizeof(MemoryInitContext));
  // Checked on every copy: one without the signature makes Context() return null again, even if an
  // earlier copy was good.
  taken_ = context_->Signature == kMemoryInitContextSignature;
}

void PrintMemoryMap(sim::Harness& harness) {
  sim::HostBridgeFunction& hb = *harness.platform().hostBridge;
  // Keeps bits 20 to 38, an address in 1 MB units, and drops the low flag bits such as the lock in
  // bit 0.
  constexpr uint64_t kAddress = 0x7FFFF00000ull;
  auto mb = [](uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; };
  const uint64_t tom = hb.Peek(sim::HostBridgeFunction::kTopOfMemory, 8) & kAddress;
  const uint64_t touud = hb.Peek(sim::HostBridgeFunction::kTopOfUpperMemory, 8) & kAddress;
  const uint64_t tolud = hb.Peek(sim::HostBridgeFunction::kTopOfLowMemory, 4) & kAddress;
  const uint64_t locks = hb.Peek(sim::HostBridgeFunction::kTopOfLowMemory, 4) & 1;
  if (tom == 0 && tolud == 0) {
    std::printf("memory map: not programmed\n");
    return;
  }
  std::printf("memory map (host bridge 0:0.0, as the module programmed it%s):\n",
              locks != 0 ? ", locked" : "");
  std::printf("  DRAM %s; top of low usable DRAM %s (%s); top of upper memory %s (%s)\n",
              mb(tom).c_str(), sim::Hex(tolud, 8).c_str(), mb(tolud).c_str(),
              sim::Hex(touud, 9).c_str(), mb(touud).c_str());
  const uint64_t remapBase = hb.Peek(sim::HostBridgeFunction::kRemapBase, 8) & kAddress;
  const uint64_t remapLimit = hb.Peek(sim::HostBridgeFunction::kRemapLimit, 8) & kAddress;
  // Adding 1 MB to the difference makes the limit inclusive: base 0x100000000 with limit
  // 0x17FF00000 gives 0x7FF00000 + 0x100000, or 2048 MB. A limit below the base gives 0 and not a
  // wrapped difference.
  if (remapBase != 0 || remapLimit != 0) {
    // The limit register holds the base of the last MB of the window.
    const uint64_t remapBytes = remapLimit >= remapBase ? remapLimit - remapBase + (1ull << 20) : 0;
    std::printf("  remap %s, %s (limit %s)\n", sim::Hex(remapBase, 9).c_str(),
                mb(remapBytes).c_str(), sim::Hex(remapLimit, 9).c_str());
  }
  // The three regions lie back to back below the top of low usable DRAM: graphics
  // stolen memory, its translation table below it, and SMRAM below that.
  const auto at = [&](uint32_t reg) { return hb.Peek(reg, 4) & 0xFFF00000ull; };
  const uint64_t graphics = at(sim::HostBridgeFunction::kGraphicsBase);
  const uint64_t gtt = at(sim::HostBridgeFunction::kGttBase);
  const uint64_t smram = at(sim::HostBridgeFunction::kSmramBase);
  // Each region ends where the one above it begins, so its size is the distance to that base. A
  // base above its top prints "?", since the unsigned subtraction would wrap.
  const auto region = [&](const char* name, uint64_t base, uint64_t top) {
    return std::string(name) + " " + sim::Hex(base, 8) + ", " + (top >= base ? mb(top - base) : "?");
  };
  std::printf("  %s; %s; %s\n", region("graphics stolen", graphics, tolud).c_str(),
              region("GTT", gtt, graphics).c_str(), region("SMRAM", smram, gtt).c_str());
  const sim::DramStore& store = *harness.platform().dramStore;
  std::printf("  DRAM store answers [0, %s); %zu pages touched, %zu decode faults\n",
              sim::Hex(store.LowTopBytes(), 8).c_str(), store.PagesAllocated(),
              store.Faults().size());
}

void PrintMemoryBootPath(const sim::MemoryRunEvent& e) {
  std::printf("memory boot path: initial %s, decided %s (boot mode 0x%02X, saved data %s)\n",
              PathName(e.a), PathName(e.b), e.c, e.d != 0 ? "accepted" : "not accepted");
}

// The modelled time of one table run and the steps that took most of it.
void PrintRunTime(const std::map<uint32_t, std::map<uint32_t, TimedRow>>& passes) {
  uint64_t total = 0;
  std::vector<std::pair<uint64_t, uint32_t>> steps;  // (time, row) over every pass
  for (const auto& [key, rows] : passes) {
    for (const auto& [row, timed] : rows) {
      if (timed.event.b != StepRowRan) continue;
      total += timed.tookPs;
      steps.emplace_back(timed.tookPs, row);
    }
  }
  // Largest first; a row that ran in two passes has two entries and may be listed twice.
  std::sort(steps.begin(), steps.end(),
            [](const auto& x, const auto& y) { return x.first > y.first; });
  std::printf("    modelled time of the run's steps: %s; the largest:", Millis(total).c_str());
  for (size_t i = 0; i < steps.size() && i < 6; ++i) {
    const double share = total == 0 ? 0.0 : 100.0 * static_cast<double>(steps[i].first) /
                                                 static_cast<double>(total);
    std::printf("%s %s %s (%.1f %%)", i == 0 ? "" : ",", StepRowName(steps[i].second),
                Millis(steps[i].first).c_str(), share);
  }
  std::printf("\n");
}

void PrintStepTableReport(const std::vector<sim::MemoryRunEvent>& events) {
  // Row events of one table run, by pass (and redo), until the run's end event; each
  // with the modelled time since the event before it, which is its step's time.
  std::map<uint32_t, std::map<uint32_t, TimedRow>> passes;
  unsigned run = 0;
  uint32_t rowsRan = 0;
  uint64_t lastPs = events.empty() ? 0 : events.front().atPs;
  for (const auto& e : events) {
    const uint64_t tookPs = e.atPs >= lastPs ? e.atPs - lastPs : 0;
    // Moved on for every kind of event, so a row is charged only from the event just before it,
    // whatever that was.
    lastPs = e.atPs;
    if (e.kind == MemoryRunEventRow) {
      // The pass keys sort as numbers, so redone passes print after the others. A second event for
      // the same row and key replaces the first here, while rowsRan counts both.
      passes[e.d][e.a] = TimedRow{e, tookPs};
      if (e.b == StepRowRan) ++rowsRan;
    } else if (e.kind == MemoryRunEventTableDone) {
      std::printf("step table run %u (%s): %u rows ran, %s\n", ++run, PathName(e.b), rowsRan,
                  ("status " + StepStatusText(e.a)).c_str());
      rowsRan = 0;
      for (const auto& [key, rows] : passes) PrintPass(key, rows);
      PrintRunTime(passes);
      passes.clear();
    }
  }
  // Rows still held here had no table-done event after them, so there is no status or path to
  // print.
  if (!passes.empty()) {
    std::printf("step table run %u: the boot ended inside it\n", ++run);
    for (const auto& [key, rows] : passes) PrintPass(key, rows);
  }
}

}  // namespace simboot
