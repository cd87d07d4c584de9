// simboot: boots the module on a simulated board and prints, as a serial console
// would, what it does.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <sstream>

#include "config_block_guids.h"
#include "cpu/processor_identity.h"
#include "chipset/io_hub_identity.h"
#include "platform/common/policy_lookup.h"
#include "host_bridge_policy.h"
#include "hostbridge/host_bridge_early.h"
#include <fstream>
#include <iterator>
#include <memory>

#include "chipset/time_base.h"
#include "launch_record.h"
#include "memory/core/mem_clock.h"
#include "memory/core/platform_callbacks.h"
#include "memory/core/refresh_timing.h"
#include "memory/core/timing_registers.h"
#include "sim/board.h"
#include "sim/describe.h"
#include "sim/harness.h"
#include "tools/simboot/margin_search_report.h"
#include "tools/simboot/centring_report.h"
#include "tools/simboot/receive_enable_report.h"
#include "tools/simboot/write_leveling_report.h"
#include "memory/core/memory_inputs.h"
#include "sim/spd_builder.h"
#include "memory_run_trace.h"
#include "tools/simboot/dram_report.h"
#include "tools/simboot/rank_margin_report.h"
#include "tools/simboot/memory_run_report.h"
#include "tools/simboot/names.h"
#include "tools/simboot/spd_report.h"
#include "tsc_frequency_hob.h"

namespace {

using sim::Hex;

// Writes console lines stamped with the machine's modelled time, not host time. The harness
// pointer must be set before Line is called. The clock counts picoseconds, so 2,500,000 ps prints
// as 2.500 us.
struct Console {
  sim::Harness* harness = nullptr;
  void Line(const std::string& text) const {
    const double us = harness->machine().Clock().NowPs() / 1e6;
    std::printf("[%12.3f us] %s\n", us, text.c_str());
  }
};

// Names a PEI descriptor by its notify bits: 0x20 is the notify-callback flag and 0x40 the
// notify-dispatch flag. Other bits are ignored, so 0x80000020 still reads as "callback", and a
// descriptor with neither bit is a plain PPI.
std::string FlagsText(uint32_t flags) {
  if (flags & 0x20) return "callback";
  if (flags & 0x40) return "dispatch";
  return "PPI";
}

// Finds the launch record around a notify descriptor and prints it; for a descriptor that is not
// part of one it prints nothing. It is called when a notification is armed and again when it runs,
// so the two lines show how flags and Done changed between them.
void PrintLaunchRecord(const Console& console, uintptr_t descriptor, const char* what) {
  // Only a descriptor inside pool can be embedded in a launch record.
  if (!console.harness->core().InTemporaryRam(descriptor - 4, sizeof(MemoryInitLaunchRecord)))
    return;
  // The descriptor sits 4 bytes into the record, right after the signature, so stepping back 4
  // gives the record's start. The range test above must come first because the signature is read
  // through this pointer.
  const auto* record = reinterpret_cast<const MemoryInitLaunchRecord*>(descriptor - 4);
  if (record->Signature != kMemoryInitLaunchSignature) return;
  // The signature is four characters without a terminator; the fifth byte holds the zero that lets
  // it be printed as a string.
  char sig[5];
  std::memcpy(sig, &record->Signature, 4);
  sig[4] = 0;
  console.Line(
      std::string("launch record ") + what + " at " + Hex(reinterpret_cast<uintptr_t>(record), 8) +
      ": \"" + sig + "\", flags " + Hex(record->NotifyDescriptor.Flags, 8) + ", trigger " +
      sim::GuidName(*record->NotifyDescriptor.Guid) + ", Done " + std::to_string(record->Done));
}

// Prints what the boot left in the PEI core and the machine: HOBs, PPIs, placeholders reached, how
// the boot ended, and its cost in modelled time, register accesses and stack.
void PrintSummary(sim::Harness& h, const sim::BootResult& r) {
  std::printf("HOBs:\n");
  for (const auto* hob : sim::ListHobs(h.core().HobList())) {
    // Pool HOBs are left out of the list; the console has already shown each pool allocation as it
    // happened.
    if (hob->HobType == EFI_HOB_TYPE_MEMORY_POOL) continue;
    std::printf("  %s\n", sim::DescribeHob(hob).c_str());
  }
  std::printf("PPIs installed:\n");
  for (const auto& e : h.core().Ppis()) {
    std::printf("  %s\n", sim::GuidName(*e.descriptor->Guid).c_str());
  }
  // Each placeholder once, in the order first reached, with the number of calls.
  std::vector<std::pair<std::string, unsigned>> notBuilt;
  // A linear search keeps the order of first arrival, which a map sorted by name would lose. The
  // names A, B, A give "A: 2 calls" and then "B: 1 call".
  for (const auto& name : h.machine().stagesNotBuilt) {
    auto it = std::find_if(notBuilt.begin(), notBuilt.end(),
                           [&](const auto& e) { return e.first == name; });
    if (it == notBuilt.end()) {
      notBuilt.emplace_back(name, 1);
    } else {
      ++it->second;
    }
  }
  if (!notBuilt.empty()) {
    std::printf("%zu placeholder%s reached (not built, called and did nothing):\n",
                notBuilt.size(), notBuilt.size() == 1 ? "" : "s");
    for (const auto& [name, count] : notBuilt) {
      std::printf("  %s: %u call%s\n", name.c_str(), count, count == 1 ? "" : "s");
    }
  }
  std::string end;
  if (r.end == sim::BootResult::End::Completed) {
    end = "the module returned to the PEI core (entry status " + Hex(r.entryStatus) + ")";
    // Returning to the core is not enough for a finished boot: without an InstallPeiMemory call
    // the end line says so, even when the entry status is a success.
    if (h.core().memoryInstalls.empty()) {
      end += "; no permanent memory installed: memory initialization is not complete";
    }
  } else {
    end = std::string(sim::BootEndName(r.end)) + ": " + r.detail;
  }
  std::printf("boot ended: %s\n", end.c_str());
  // Picoseconds divided by 1e9 are milliseconds, unlike the console stamps, which are in
  // microseconds.
  std::printf("modelled boot time %.3f ms; %llu register accesses:", r.modelledTimePs / 1e9,
              static_cast<unsigned long long>(h.machine().TotalAccesses()));
  for (const auto& [region, count] : h.machine().RegionCounts()) {
    std::printf(" %s %llu;", region.c_str(), static_cast<unsigned long long>(count));
  }
  sim::TemporaryRam& ram = h.core().Ram();
  std::printf(" peak stack %zu bytes (%.1f KB) of the %zu KB stack in temporary RAM at %s%s",
              r.peakStackBytes, r.peakStackBytes / 1024.0, ram.StackBytes() / 1024,
              Hex(ram.Base(), 8).c_str(), ram.AtFixedAddress() ? "" : " (a host address)");
  std::printf("\n");
}

// Walks the HOB list for a GUID extension HOB that carries the time-base GUID.
bool HasFrequencyHob(sim::Harness& h) {
  for (const auto* hob : sim::ListHobs(h.core().HobList())) {
    const auto* guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
    // The type test has to stay first: Name exists in GUID extension HOBs, and the short-circuit
    // keeps memcmp from reading it in a HOB of another, possibly shorter, type.
    if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        std::memcmp(&guidHob->Name, &kTscFrequencyHobGuid, sizeof(EFI_GUID)) == 0) {
      return true;
    }
  }
  return false;
}

// What the module's own hub identity and time base report on this board, asked
// after the boot through the module's functions.
void PrintHubAndTimeBase(sim::Harness& h) {
  const auto& id = h.board().hubBridge;
  std::printf(
      "I/O hub 0:31.0 %04X:%04X rev %02X: series %u, sub-family %u, stepping class %u, %s; "
      "%u root ports, %u secondary lane ports\n",
      id.vendorId, id.deviceId, id.revision, GetIoHubSeries(), GetIoHubSubFamily(),
      GetIoHubSteppingClass(), IsSupportedIoHub() ? "supported" : "not supported",
      GetIoHubRootPortCount(), GetSecondaryLanePortCount());
  // Looked up before GetTscFrequency is called, so the answer describes what the boot itself left
  // and cannot be changed by that call.
  const bool published = HasFrequencyHob(h);
  const unsigned long long hz = GetTscFrequency();
  std::printf("time base: %llu Hz %s\n", hz,
              published
                  ? "(from the time-base HOB)"
                  : "(measured against the PM timer after the boot; no stage asked during it)");
}

// A closed window prints as "closed" and its base is not shown, so an address in this line means
// that the window is being decoded.
std::string WindowText(const char* name, const sim::WindowDecoder& window) {
  return std::string(name) + " " + (window.Open() ? Hex(window.Base(), 8) : "closed");
}

// The processor and host bridge as the module's identity functions classify them,
// and the windows the host bridge decodes at the end of the boot.
void PrintProcessorAndHostBridge(sim::Harness& h) {
  const uint32_t signature = GetCpuSignature();
  // Number 0 means the signature is not in the list; the class is asked for and printed just for
  // listed parts.
  const unsigned listed = GetListedSignatureNumber(signature);
  const std::string part =
      listed == 0 ? "not a listed part"
                  : "listed part " + std::to_string(listed) +
                        (IsProcessorClassA(signature) ? ", class A" : ", class B");
  std::printf("processor: signature %s stepping %u, %s; host bridge %04X:%04X class %u, %s\n",
              Hex(signature, 8).c_str(), GetCpuStepping(), part.c_str(),
              h.board().hostBridge.vendorId, h.board().hostBridge.deviceId, GetHostBridgeClass(),
              HostBridgeHasPcieLinks(signature) ? "with PCIe links" : "without PCIe links");
  sim::HostBridgeFunction& hb = *h.platform().hostBridge;
  // This figure comes from the policy block, not from a host bridge register. It stays "not set"
  // when the policy has no such block, and misc is read only after the lookup succeeded.
  std::string mmio = "not set";
  ConfigBlockHeader* misc = nullptr;
  const auto* policy = reinterpret_cast<const ConfigBlockContainerHeader*>(h.policyBytes().data());
  if (!EFI_ERROR(GetConfigBlock(policy, &kHostBridgeMiscConfigBlockGuid, &misc))) {
    mmio = Hex(ConfigBlockRead16(misc, kHostBridgeMiscPciMmioSizeMb), 3) + " MB";
  }
  std::printf("host-bridge windows: %s, %s, %s, %s, %s; PCI MMIO below 4 GB %s\n",
              WindowText("MC", hb.McDecoder()).c_str(),
              WindowText("link", hb.LinkDecoder()).c_str(),
              WindowText("third", hb.ThirdDecoder()).c_str(),
              WindowText("misc", hb.Mc().MiscDecoder()).c_str(),
              WindowText("secondary", hb.Mc().SecondaryDecoder()).c_str(), mmio.c_str());
}

// The timing registers as the run programmed them, per channel and DIMM next to what
// the DIMM's SPD requires at the running clock.
void PrintTimingRegisters(sim::Harness& h) {
  sim::DramTimingRules& rules = *h.platform().timingRules;
  // A period of 0 marks a clock that never started. There is then nothing to compare the registers
  // with, so the function ends here. Periods are in femtoseconds: 1,250,000 fs prints as 1250.0
  // ps.
  const uint64_t tck = rules.ClockPeriodFs();
  if (tck == 0) {
    std::printf("timing registers: the memory clock was not started\n");
    return;
  }
  std::printf("timing registers as the run programmed them, DRAM clock %.1f ps\n", tck / 1000.0);
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (unsigned d = 0; d < 2; ++d) {
      // A null result means there are no SPD minimums for this DIMM position, and the position
      // gets no line.
      const sim::SpdTimingMinimums* m = rules.Minimums(ch, d);
      if (m == nullptr) continue;
      std::printf("  channel %u DIMM %u (%s, SPD tCKmin %.1f ps), programmed / SPD minimum:", ch, d,
                  sim::DramKindName(m->kind), m->tckMinFs / 1000.0);
      // Check returns the results for the whole channel, so each DIMM's line picks out its own
      // entries by the dimm field.
      for (const sim::TimingCheck& c : rules.Check(ch)) {
        if (c.dimm != d) continue;
        // The separator tells the kind of limit: "11/10" is a programmed 11 against a minimum of
        // 10, while "11<=12" is a value that must not exceed 12.
        std::printf(" %s %u%s%u%s", c.name.c_str(), c.programmed, c.upperLimit ? "<=" : "/",
                    c.limit, c.violated ? " VIOLATED" : "");
      }
      std::printf("\n");
    }
  }
  const auto violations = rules.Violations();
  std::printf("  %zu timing violation%s\n", violations.size(), violations.size() == 1 ? "" : "s");
}

// The module's size by the usual SPD rule: bus width x die capacity / device width x
// ranks; 0 when the bytes do not describe one.
unsigned ModuleSizeMb(const UINT8* spd) {
  // Die capacity in megabytes, not megabits, indexed by the low four bits of SPD byte 4. The order
  // follows the SPD codes and is not ascending, so entries must keep their positions.
  static const unsigned kDieMb[] = {32,   64,   128,  256, 512, 1024, 2048,
                                    4096, 1536, 3072, 384, 768, 2304};
  // The memory type in byte 2 decides where organization and bus width are stored: bytes 7 and 8
  // for these two types, bytes 12 and 13 for the rest.
  const bool ddr3Layout = spd[2] == 0x0B || spd[2] == 0xF1;
  const uint8_t org = ddr3Layout ? spd[7] : spd[12];
  const uint8_t bus = ddr3Layout ? spd[8] : spd[13];
  const unsigned density = spd[4] & 0x0F;
  // Density codes past the table and bus codes above 3 (64 bits) give 0 instead of a wrong size.
  // Masking with 7 drops the bus extension bits, so ECC lanes do not add to the capacity.
  if (density >= std::size(kDieMb) || (bus & 7) > 3) return 0;
  // Both fields are coded: width code 0 is x4, 1 is x8 and 2 is x16, and the rank field holds the
  // number of ranks minus one.
  const unsigned width = 4u << (org & 7);
  const unsigned ranks = ((org >> 3) & 7) + 1;
  // Multiplying before dividing keeps the integer arithmetic exact.
  return (8u << (bus & 7)) * kDieMb[density] / width * ranks;
}

// The array order must match the numeric values of the boot path; a value past the end prints "?"
// and does not index the array.
const char* PathName(UINT32 path) {
  static const char* const kNames[] = {"full-boot", "warm-boot", "S3-resume", "fast-boot"};
  return path < std::size(kNames) ? kNames[path] : "?";
}

// The inputs as the run loaded them.
void PrintMemoryInputs(const MemoryInitContext* run) {
  if (run == nullptr) {
    std::printf("memory inputs: memory initialization did not run\n");
    return;
  }
  const MemoryInputs& in = run->Inputs;
  std::printf("memory inputs as loaded by the run (%s path): %u channel(s) enabled\n",
              PathName(in.BootPath), static_cast<unsigned>(in.Controller.EnabledChannelCount));
  for (unsigned ch = 0; ch < kChannelCount; ++ch) {
    for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
      const DimmInputRecord& dimm = in.Controller.Channels[ch].Dimms[d];
      const UINT8* spd = dimm.SpdImage;
      // A zero memory type byte is taken as an empty slot. This is separate from State, so a DIMM
      // refused for its CRC still counts as present and has its bytes shown.
      const bool present = spd[2] != 0;
      // SMBus address 0 stands for memory soldered to the board, whose SPD is not read from an
      // EEPROM on the bus.
      std::string where = dimm.SmbusAddress != 0 ? "SMBus " + Hex(dimm.SmbusAddress, 2)
                                                 : std::string("memory-down");
      const char* state = dimm.State == DimmEnabled    ? "enabled"
                          : dimm.State == DimmSpdCorrupt ? "SPD CRC mismatch, refused"
                                                         : "disabled";
      std::printf("  channel %u DIMM %u (id %s, %s, %s): ", ch, d, Hex(dimm.DimmId, 2).c_str(),
                  where.c_str(), state);
      if (!present) {
        std::printf("not present (no SPD)\n");
        continue;
      }
      std::printf("present, memory type byte %s (%s), module type %X (%s), %u MB\n",
                  Hex(spd[2], 2).c_str(), simboot::DramTypeName(spd[2]), spd[3] & 0x0F,
                  simboot::ModuleTypeName(spd[2], spd[3] & 0x0F), ModuleSizeMb(spd));
    }
  }
}

// What the DRAM eye model sees on each present rank after the boot: the settings the
// DDR I/O applies, as ranges over the byte lanes and bits.
void PrintDramInterfaceSettings(sim::Harness& h) {
  const sim::DdrIo& io = *h.platform().ddrIo;
  // Equal ends print as one number: 5 and 5 give "5", 3 and 7 give "3..7".
  auto range = [](int lo, int hi) {
    return lo == hi ? std::to_string(lo) : std::to_string(lo) + ".." + std::to_string(hi);
  };
  std::printf(
      "DRAM interface as the model sees it (receive enable, read strobe, read ref, "
      "write DQ-DQS, write ref):\n");
  for (unsigned ch = 0; ch < sim::kSimChannels; ++ch) {
    // The ranks come from the board description and not from the run's outputs, so they are listed
    // even when the run found none of them.
    const uint8_t ranks = sim::BoardRankMask(h.board(), ch);
    for (unsigned r = 0; r < sim::kSimRanks; ++r) {
      if (((ranks >> r) & 1) == 0) continue;
      // The starting values lie far outside the settings on the opposite side, so the first value
      // replaces both ends. With readT values 3, 7 and 5, lo[1] ends at 3 and hi[1] at 7.
      int lo[5] = {1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20},
          hi[5] = {-(1 << 20), -(1 << 20), -(1 << 20), -(1 << 20), -(1 << 20)};
      for (unsigned b = 0; b < sim::kSimLanes; ++b) {
        const sim::LaneSettings s = io.Settings(ch, r, b);
        for (unsigned k = 0; k < sim::kSimBits; ++k) {
          // The order here fixes the meaning of index 0 to 4 in lo and hi and must match the
          // heading and the print below. Receive enable is one value per lane; repeating it for
          // each bit does not change its range.
          const int v[5] = {s.receiveEnable, s.readT[k], s.readV[k], s.writeT[k], s.writeV[k]};
          for (int i = 0; i < 5; ++i) lo[i] = std::min(lo[i], v[i]), hi[i] = std::max(hi[i], v[i]);
        }
      }
      std::printf("  channel %u rank %u: %s, %s, %s, %s, %s\n", ch, r, range(lo[0], hi[0]).c_str(),
                  range(lo[1], hi[1]).c_str(), range(lo[2], hi[2]).c_str(),
                  range(lo[3], hi[3]).c_str(), range(lo[4], hi[4]).c_str());
    }
  }
}

}  // namespace

// Checks the arguments and builds the board, then runs the boots in order on one harness, with all
// reports after each boot. The exit status depends on the last boot alone.
int main(int argc, char** argv) {
  CLI::App app{"Boot the module on a simulated board.\nExit status: 0 when the last boot "
               "returned to the PEI core with a success status and permanent memory installed; "
               "1 when it ended without permanent memory, with an error status, a reset or a "
               "dead loop; 2 for a bad argument or an unreadable input file."};
  std::string boardName = "default";
  std::string boots = "cold";
  uint32_t seed = 1;
  app.add_option(
      "--board", boardName, "board to boot (" + [] {
        std::string s;
        for (const auto& n : sim::BoardNames()) s += (s.empty() ? "" : ", ") + n;
        return s;
      }() + ")");
  app.add_option("--boots", boots, "comma-separated boots in order: cold, warm, s3, fast");
  app.add_option("--seed", seed, "seed of the board's hidden variations");
  std::vector<std::string> spdFiles;
  app.add_option("--spd", spdFiles,
                 "SLOT=FILE (repeatable): put the SPD EEPROM image FILE in SLOT, written "
                 "CHANNEL.DIMM, e.g. 0.1 = channel 0 DIMM 1; a file of the wrong size, with a "
                 "bad CRC or an unknown DRAM type is reported and used as it stands");
  CLI11_PARSE(app, argc, argv);

  sim::Board board;
  if (!sim::FindBoard(boardName, board)) {
    std::fprintf(stderr, "simboot: no board named '%s'\n", boardName.c_str());
    return 2;
  }
  // Each override is parsed before the first one is installed, so a malformed argument ends the
  // program with the board untouched. The board must be complete before the harness is constructed
  // from it.
  std::vector<simboot::SpdOverride> overrides;
  for (const std::string& text : spdFiles) {
    simboot::SpdOverride o;
    std::string error;
    if (!simboot::ParseSpdOverride(text, o, error)) {
      std::fprintf(stderr, "simboot: --spd %s\n", error.c_str());
      return 2;
    }
    overrides.push_back(o);
  }
  if (!simboot::InstallSpdFiles(board, overrides)) return 2;
  std::vector<sim::BootKind> kinds;
  std::stringstream list(boots);
  // The whole list is checked before a boot starts, so "cold,foo" boots nothing. Repeats are kept:
  // "cold,cold" boots twice. An empty list gives no boots, and lastBootInstalledMemory then stays
  // false.
  for (std::string item; std::getline(list, item, ',');) {
    sim::BootKind k;
    if (!sim::ParseBootKind(item, k)) {
      std::fprintf(stderr, "simboot: unknown boot kind '%s' (cold, warm, s3, fast)\n",
                   item.c_str());
      return 2;
    }
    kinds.push_back(k);
  }

  board.eyeSeed = seed;
  sim::Harness harness(board);
  Console console{&harness};
  std::map<uintptr_t, bool> launchRecords;
  // Installed once and kept for all boots. Which fields of the event carry meaning depends on its
  // kind: address is a descriptor for notifications, a HOB for HobCreated and the memory base for
  // MemoryInstalled, where value is the size in MB.
  harness.onCoreEvent = [&](const sim::PeiCore::Event& e) {
    using K = sim::PeiCore::EventKind;
    switch (e.kind) {
      case K::PpiInstalled:
        console.Line("PPI installed: " + sim::GuidName(e.guid));
        break;
      case K::PpiReinstalled:
        console.Line("PPI reinstalled: " + sim::GuidName(e.guid));
        break;
      case K::NotifyRegistered:
        console.Line("notification armed (" + FlagsText(e.flags) + ") on " + sim::GuidName(e.guid));
        PrintLaunchRecord(console, e.address, "armed");
        break;
      case K::NotifyRun:
        console.Line("notification runs (" + FlagsText(e.flags) + ") for " + sim::GuidName(e.guid));
        PrintLaunchRecord(console, e.address, "triggered");
        break;
      case K::HobCreated: {
        const auto* hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(e.address);
        console.Line("HOB created: type " + std::to_string(hob->HobType) + ", " +
                     std::to_string(hob->HobLength) + " bytes");
        break;
      }
      case K::PoolAllocated:
        console.Line("pool: " + std::to_string(e.value) + " bytes");
        break;
      case K::StatusCode:
        console.Line("status code type " + Hex(e.flags, 8) + " value " + Hex(e.value, 8));
        break;
      case K::MemoryInstalled:
        console.Line("InstallPeiMemory at " + Hex(e.address, 8) + ", " + std::to_string(e.value) +
                     " MB");
        break;
      case K::ResetRequested:
        console.Line("ResetSystem2 type " + std::to_string(e.value));
        break;
    }
  };
  // A placeholder shows on the console the first time a boot reaches it; the boot's
  // summary counts every call.
  std::set<std::string> placeholdersSeen;
  harness.onStageNotBuilt = [&](const std::string& name) {
    // insert reports true just for a name not yet in the set, which limits the console to one line
    // per placeholder and boot.
    if (placeholdersSeen.insert(name).second) console.Line("not built: " + name);
  };
  simboot::RunSnapshot run;
  // Refreshing on each event leaves the snapshot at the last reported step, so the reports have a
  // context even when the boot ends in a reset or dead loop.
  harness.onMemoryRunEvent = [&run](const sim::MemoryRunEvent& e) {
    if (e.kind == MemoryRunEventBootPath) simboot::PrintMemoryBootPath(e);
    // The run is still going: what its last step decided is in its context now.
    run.Refresh();
  };

  std::printf("board %s: %s; seed %u\n", board.name.c_str(), board.summary.c_str(), seed);
  for (const auto& slot : board.dimmSlots) {
    std::printf("  channel %u DIMM %u: %s\n", slot.channel, slot.dimm,
                slot.populated ? slot.description.c_str() : "empty");
  }
  int bootNumber = 0;
  bool lastBootInstalledMemory = false;
  for (sim::BootKind kind : kinds) {
    std::printf("== boot %d: %s\n", ++bootNumber, sim::BootKindName(kind));
    sim::BootOptions options;
    options.kind = kind;
    harness.Prepare(options);
    // Cleared for each boot; otherwise a placeholder reached in the first boot would stay silent
    // on the console in the next.
    placeholdersSeen.clear();
    // The progress handler and the snapshot are bound between Prepare and Boot, so they are in
    // place when the boot issues its first code. A code without a known text prints as its number
    // alone.
    harness.platform().progress->onCode = [&](uint16_t code) {
      const std::string name = simboot::ProgressCodeText(code);
      console.Line("progress " + Hex(code, 4) + (name.empty() ? "" : " " + name));
    };
    run.Attach(harness);
    sim::BootResult result = harness.Boot(options);
    // All three conditions are needed: a reset or dead loop never returns, a return can carry an
    // error status, and a success status can come without permanent memory. Each boot overwrites
    // the result of the one before.
    lastBootInstalledMemory = result.end == sim::BootResult::End::Completed &&
                              !EFI_ERROR(result.entryStatus) &&
                              !harness.core().memoryInstalls.empty();
    // The reports read the harness and the snapshot as this boot left them, so they belong before
    // the next Prepare.
    simboot::PrintStepTableReport(harness.memoryRunEvents());
    PrintSummary(harness, result);
    simboot::PrintMemoryMap(harness);
    PrintProcessorAndHostBridge(harness);
    PrintHubAndTimeBase(harness);
    PrintTimingRegisters(harness);
    PrintMemoryInputs(run.Context());
    simboot::PrintSpdDecoding(run.Context(), harness.memoryRunEvents());
    PrintDramInterfaceSettings(harness);
    simboot::PrintCentredSettings(harness, run.Context());
    simboot::PrintWriteLeveling(harness, run.Context());
    simboot::PrintDramAfterInit(harness);
    simboot::PrintReceiveEnableResults(harness, run.Context());
    simboot::PrintRankMarginReport(harness, run.Context(), harness.memoryRunEvents());
  }
  // Kept after all boots because it drives the test engine itself, which adds register accesses
  // and modelled time that would otherwise show up in a boot's figures.
  simboot::PrintMarginSearchFigure(harness, run.Context());
  if (!lastBootInstalledMemory) {
    std::printf("simboot: the last boot ended without permanent memory or with an error; exit 1\n");
    return 1;
  }
  return 0;
}
