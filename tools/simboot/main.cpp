// simboot: boots the module on a simulated board and prints, as a serial console
// would, what it does.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "config_block_guids.h"
#include "frame/io_hub_identity.h"
#include "frame/policy_lookup.h"
#include "memory/core/dram_init.h"
#include "memory/core/platform_callbacks.h"
#include "frame/time_base.h"
#include "launch_record.h"
#include "sim/board.h"
#include "sim/describe.h"
#include "sim/harness.h"
#include "tsc_frequency_hob.h"

namespace {

using sim::Hex;

struct Console {
  sim::Harness* harness = nullptr;
  void Line(const std::string& text) const {
    const double us = harness->machine().Clock().NowPs() / 1e6;
    std::printf("[%12.3f us] %s\n", us, text.c_str());
  }
};

std::string FlagsText(uint32_t flags) {
  if (flags & 0x20) return "callback";
  if (flags & 0x40) return "dispatch";
  return "PPI";
}

void PrintLaunchRecord(const Console& console, uintptr_t descriptor, const char* what) {
  // Only a descriptor inside pool can be embedded in a launch record.
  if (!console.harness->core().InTemporaryRam(descriptor - 4, sizeof(MemoryInitLaunchRecord))) return;
  const auto* record = reinterpret_cast<const MemoryInitLaunchRecord*>(descriptor - 4);
  if (record->Signature != kMemoryInitLaunchSignature) return;
  char sig[5];
  std::memcpy(sig, &record->Signature, 4);
  sig[4] = 0;
  console.Line(std::string("launch record ") + what + " at " + Hex(reinterpret_cast<uintptr_t>(record), 8) +
               ": \"" + sig + "\", flags " + Hex(record->NotifyDescriptor.Flags, 8) + ", trigger " +
               sim::GuidName(*record->NotifyDescriptor.Guid) + ", Done " +
               std::to_string(record->Done));
}

void PrintSummary(sim::Harness& h, const sim::BootResult& r) {
  std::printf("HOBs:\n");
  for (const auto* hob : sim::ListHobs(h.core().HobList())) {
    if (hob->HobType == EFI_HOB_TYPE_MEMORY_POOL) continue;
    std::printf("  %s\n", sim::DescribeHob(hob).c_str());
  }
  std::printf("PPIs installed:\n");
  for (const auto& e : h.core().Ppis()) {
    std::printf("  %s\n", sim::GuidName(*e.descriptor->Guid).c_str());
  }
  const auto& notBuilt = h.machine().stagesNotBuilt;
  if (!notBuilt.empty()) {
    std::printf("stages not built yet (called, did nothing):");
    for (const auto& s : notBuilt) std::printf(" %s", s.c_str());
    std::printf("\n");
  }
  std::string end;
  if (r.end == sim::BootResult::End::Completed) {
    end = "the module returned to the PEI core (entry status " + Hex(r.entryStatus) + ")";
    if (h.core().memoryInstalls.empty()) {
      end += "; no permanent memory installed: the built part of the module stops before "
             "memory initialization";
    }
  } else {
    end = std::string(sim::BootEndName(r.end)) + ": " + r.detail;
  }
  std::printf("boot ended: %s\n", end.c_str());
  std::printf("modelled boot time %.3f ms; %llu register accesses:", r.modelledTimePs / 1e9,
              static_cast<unsigned long long>(h.machine().TotalAccesses()));
  for (const auto& [region, count] : h.machine().RegionCounts()) {
    std::printf(" %s %llu;", region.c_str(), static_cast<unsigned long long>(count));
  }
  std::printf("\n");
}

bool HasFrequencyHob(sim::Harness& h) {
  for (const auto* hob : sim::ListHobs(h.core().HobList())) {
    const auto* guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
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
  const bool published = HasFrequencyHob(h);
  const unsigned long long hz = GetTscFrequency();
  std::printf("time base: %llu Hz %s\n", hz,
              published
                  ? "(from the time-base HOB)"
                  : "(measured against the PM timer after the boot; no stage asked during it)");
}

// No memory-initialization run exists yet: after the boot, a context is built as the
// run would leave it after SPD decoding (population from the board, DDR4-2400 timings)
// and the DRAM initialization sequence runs on it; then what every rank holds.
void PrintDramAfterInit(sim::Harness& h) {
  const sim::DramSettings& dram = h.board().dram;
  auto ctx = std::make_unique<MemoryInitContext>();
  auto shadow = std::make_unique<RegisterShadow>();
  auto table = std::make_unique<PlatformCallbackTable>();
  ctx->Signature = kMemoryInitContextSignature;
  ctx->TotalSize = kMemoryInitContextSize;
  ctx->Outputs.Size = kMemoryOutputsSize;
  ctx->RegisterShadowPtr = shadow.get();
  ctx->Inputs.CallbackTablePtr = table.get();
  auto* container = reinterpret_cast<ConfigBlockContainerHeader*>(h.policyBytes().data());
  ConfigBlockHeader *memoryConfig = nullptr, *callbacks = nullptr, *hostBridge = nullptr;
  GetConfigBlock(container, &kMemoryConfigBlockGuid, &memoryConfig);
  GetConfigBlock(container, &kMemoryCallbackConfigBlockGuid, &callbacks);
  GetConfigBlock(container, &kHostBridgeMiscConfigBlockGuid, &hostBridge);
  if (memoryConfig == nullptr || callbacks == nullptr || hostBridge == nullptr) return;
  SetupPlatformCallbacks(ctx.get(), memoryConfig, callbacks);
  ctx->Inputs.McMmioBase = ConfigBlockRead32(hostBridge, kHostBridgeMiscMcWindowBaseOffset);
  ctx->Inputs.TimerBase = 0xFED00000;
  ctx->Inputs.PciExpressBase = 0xF0000000;
  ctx->Inputs.PlatformType = 1;
  ctx->Inputs.CompTargetOhms[0] = ctx->Inputs.CompTargetOhms[1] = 48;
  MemoryOutputs& o = ctx->Outputs;
  o.MemoryType = static_cast<UINT32>(dram.type);
  o.DataRate = dram.type == sim::DramType::Ddr4 ? 2400 : 1600;
  o.ByteLaneCount = 8;
  o.Controller.Status = StatusPresent;
  for (unsigned ch = 0; ch < 2; ++ch) {
    ChannelOutputRecord& c = o.Controller.Channels[ch];
    for (unsigned d = 0; d < 2; ++d) {
      const sim::DramDimmSettings& slot = dram.dimms[ch][d];
      c.Dimms[d].Ranks = static_cast<UINT8>(slot.ranks);
      c.Dimms[d].AddressMirror = slot.addressMirror ? 1 : 0;
      c.Dimms[d].DeviceWidth = static_cast<UINT8>(slot.deviceWidth);
      if (slot.ranks == 0) continue;
      c.Dimms[d].Status = StatusPresent;
      c.RankPresentMask |= static_cast<UINT8>((slot.ranks == 2 ? 3 : 1) << (2 * d));
      c.DimmCount = c.DimmCount + 1;
    }
    c.Status = c.DimmCount != 0 ? StatusPresent : StatusNotPresent;
    TimingSet& t = c.Timings[0];
    t.CL = dram.type == sim::DramType::Ddr3 ? 11 : 16;
    t.CWL = dram.type == sim::DramType::Ddr3 ? 8 : 12;
    t.tWR = dram.type == sim::DramType::Ddr3 ? 12 : 18;
    t.tRTP = t.tWR / 2;
  }
  // The boot did not start the memory clock; the controller is taken as ready.
  sim::MemoryControllerWindow& mc = *h.platform().memoryController;
  mc.Poke(sim::MemoryControllerWindow::kReadyStatus, 4, 1u << 16);
  const StepStatus status = ResetDramAndWriteModeRegisters(ctx.get());
  std::printf(
      "DRAM after the initialization sequence (run after the boot on a context holding the "
      "board's population, %s at %u MT/s): status %u\n",
      dram.type == sim::DramType::Ddr4 ? "DDR4" : dram.type == sim::DramType::Ddr3 ? "DDR3" : "LPDDR3",
      static_cast<unsigned>(o.DataRate), static_cast<unsigned>(status));
  sim::DramDevices& devices = *h.platform().dram;
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (unsigned r = 0; r < 4; ++r) {
      const sim::DramRank& rank = devices.Rank(ch, r);
      if (!rank.present) continue;
      std::string line = "  channel " + std::to_string(ch) + " rank " + std::to_string(r) + ": " +
                         (rank.initialized ? "initialized" : "NOT initialized");
      for (unsigned m = 0; m < 7; ++m) line += " MR" + std::to_string(m) + "=" + Hex(rank.mr[m], 4);
      line += " VrefDQ=" + Hex(rank.vrefDq[0], 2);
      if (!rank.violations.empty()) line += " (" + rank.violations.front() + ")";
      std::printf("%s\n", line.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Boot the module on a simulated board"};
  std::string boardName = "default";
  std::string boots = "cold";
  uint32_t seed = 1;
  app.add_option("--board", boardName, "board to boot (" + [] {
    std::string s;
    for (const auto& n : sim::BoardNames()) s += (s.empty() ? "" : ", ") + n;
    return s;
  }() + ")");
  app.add_option("--boots", boots, "comma-separated boots in order: cold, warm, s3, fast");
  app.add_option("--seed", seed, "seed of the board's hidden variations");
  CLI11_PARSE(app, argc, argv);

  sim::Board board;
  if (!sim::FindBoard(boardName, board)) {
    std::fprintf(stderr, "simboot: no board named '%s'\n", boardName.c_str());
    return 2;
  }
  std::vector<sim::BootKind> kinds;
  std::stringstream list(boots);
  for (std::string item; std::getline(list, item, ',');) {
    sim::BootKind k;
    if (!sim::ParseBootKind(item, k)) {
      std::fprintf(stderr, "simboot: unknown boot kind '%s' (cold, warm, s3, fast)\n", item.c_str());
      return 2;
    }
    kinds.push_back(k);
  }

  sim::Harness harness(board);
  Console console{&harness};
  std::map<uintptr_t, bool> launchRecords;
  harness.onCoreEvent = [&](const sim::PeiCore::Event& e) {
    using K = sim::PeiCore::EventKind;
    switch (e.kind) {
      case K::PpiInstalled: console.Line("PPI installed: " + sim::GuidName(e.guid)); break;
      case K::PpiReinstalled: console.Line("PPI reinstalled: " + sim::GuidName(e.guid)); break;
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
      case K::PoolAllocated: console.Line("pool: " + std::to_string(e.value) + " bytes"); break;
      case K::StatusCode:
        console.Line("status code type " + Hex(e.flags, 8) + " value " + Hex(e.value, 8));
        break;
      case K::MemoryInstalled:
        console.Line("InstallPeiMemory at " + Hex(e.address, 8) + ", " + std::to_string(e.value) + " MB");
        break;
      case K::ResetRequested: console.Line("ResetSystem2 type " + std::to_string(e.value)); break;
    }
  };
  harness.onStageNotBuilt = [&](const std::string& name) { console.Line("not built: " + name); };

  std::printf("board %s: %s; seed %u\n", board.name.c_str(), board.summary.c_str(), seed);
  for (const auto& slot : board.dimmSlots) {
    std::printf("  channel %u DIMM %u: %s\n", slot.channel, slot.dimm,
                slot.populated ? slot.description.c_str() : "empty");
  }
  int bootNumber = 0;
  for (sim::BootKind kind : kinds) {
    std::printf("== boot %d: %s\n", ++bootNumber, sim::BootKindName(kind));
    sim::BootOptions options;
    options.kind = kind;
    harness.Prepare(options);
    harness.platform().progress->onCode = [&](uint16_t code) {
      console.Line("progress " + Hex(code, 4));
    };
    sim::BootResult result = harness.Boot(options);
    PrintSummary(harness, result);
    PrintHubAndTimeBase(harness);
    PrintDramAfterInit(harness);
  }
  return 0;
}
