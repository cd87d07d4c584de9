/*
 * Puts SPD image files into the simulated board before a boot and afterwards prints what the run
 * decoded from each slot. The first half parses CHANNEL.DIMM=FILE arguments, reads and checks each
 * file, and hands its bytes to the board even when a check complains. The second half works from
 * the context copy and the trace events: slot by slot the decoded geometry and the SPD's own
 * timings, then why the SPD step stopped, then the timing sets of the available profiles. Files
 * have to be installed before the boot for the run to decode them.
 */
#include "host_bridge_policy.h"
#include "tools/simboot/spd_report.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <iterator>
#include <memory>

#include "config_block_guids.h"
#include "platform/common/policy_lookup.h"
#include "memory/core/mem_clock.h"
#include "memory/core/platform_callbacks.h"
#include "memory/core/spd_decode.h"
#include "memory/core/timing_calc.h"
#include "memory/core/step_status.h"
#include "memory_run_trace.h"
#include "sim/spd_builder.h"
#include "tools/simboot/names.h"

namespace simboot {

namespace {

constexpr size_t kHostBridgeMiscSpdAddressOffset = 0x1C;  // one byte per slot, 2 x ch + DIMM

// Channel 1 DIMM 0 is slot 2, so its address byte lies at 0x1C + 2 = 0x1E.
unsigned SlotIndex(unsigned channel, unsigned dimm) {
  return 2 * channel + dimm;
}

// Low byte first: 0x34 at 126 and 0x12 at 127 give 0x1234. Both bytes must lie inside the vector,
// as nothing is checked here.
uint16_t Stored16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// What the module would find wrong with the file as an EEPROM image.
std::vector<std::string> ImageFaults(const std::vector<uint8_t>& raw) {
  // Faults are gathered and not fatal: a file with a wrong size and a bad CRC reports both. An
  // unknown type ends the search, since the type decides which bytes each CRC covers.
  std::vector<std::string> faults;
  if (raw.size() != 256 && raw.size() != 512) {
    faults.push_back("size " + std::to_string(raw.size()) +
                     " bytes (an SPD EEPROM holds 256 or 512)");
  }
  if (raw.size() < 3) return faults;
  const uint8_t type = raw[2];
  const bool ddr3Layout = type == 0x0B || type == 0xF1;
  const bool ddr4Layout = type == 0x0C || type == 0x0F;
  if (!ddr3Layout && !ddr4Layout) {
    char text[80];
    std::snprintf(text, sizeof(text), "unknown DRAM type 0x%02X in byte 2", type);
    faults.push_back(text);
    return faults;
  }
  // A working copy of exactly 512 bytes keeps the fixed offsets below in range for a short file;
  // the missing bytes count as zero in the CRC.
  std::vector<uint8_t> b = raw;
  b.resize(512, 0);
  // Bit 7 of byte 0 in the DDR3 layout shortens the CRC to bytes 0-116, that is 117 bytes;
  // otherwise it covers 126.
  const size_t last = ddr3Layout && (b[0] & 0x80) != 0 ? 116 : 125;
  const uint16_t crc = sim::SpdCrc16(b.data(), last + 1);
  if (crc != Stored16(b, 126)) {
    char text[96];
    std::snprintf(text, sizeof(text), "bad CRC over bytes 0-%zu (stored 0x%04X, computed 0x%04X)",
                  last, Stored16(b, 126), crc);
    faults.push_back(text);
  }
  // The second block has its own CRC at 254. A file shorter than 256 bytes skips this check, which
  // would otherwise judge padding.
  if (ddr4Layout && raw.size() >= 256) {
    const uint16_t module = sim::SpdCrc16(b.data() + 128, 126);
    if (module != Stored16(b, 254)) {
      char text[96];
      std::snprintf(text, sizeof(text),
                    "bad CRC over bytes 128-253 (stored 0x%04X, computed 0x%04X)", Stored16(b, 254),
                    module);
      faults.push_back(text);
    }
  }
  return faults;
}

// The whole file, or false with the reason: only a regular file of at most a few
// EEPROMs' size is taken (a directory, a device or a missing file is not).
bool ReadSpdFile(const std::string& path, std::vector<uint8_t>& raw, std::string& why) {
  constexpr std::uintmax_t kLargestFile = 4096;
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    why = "no such file";
    return false;
  }
  if (!std::filesystem::is_regular_file(st)) {
    why = "not a regular file";
    return false;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // The size is bounded before the buffer is sized from it.
  if (ec || size > kLargestFile) {
    why = ec ? ec.message() : "larger than " + std::to_string(kLargestFile) + " bytes";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    why = "cannot be opened";
    return false;
  }
  raw.resize(static_cast<size_t>(size));
  // An empty file is not an error here: it skips the read, returns true with no bytes, and
  // ImageFaults then reports its size of 0.
  const size_t got = raw.empty() ? 0 : std::fread(raw.data(), 1, raw.size(), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || got != raw.size()) {
    why = "read error";
    return false;
  }
  return true;
}

// A board whose memory is soldered down hands its SPD images over in memory.
bool IsMemoryDownBoard(const sim::Board& board) {
  return !board.memoryCallbacks.memoryDownSpd.empty();
}

sim::PolicyBlock& HostBridgeBlock(sim::Board& board) {
  return board.policy.Block(kHostBridgeMiscConfigBlockGuid);
}

uint8_t SlotAddress(sim::Board& board, unsigned channel, unsigned dimm) {
  sim::PolicyBlock& block = HostBridgeBlock(board);
  const size_t at = kHostBridgeMiscSpdAddressOffset + SlotIndex(channel, dimm);
  // A block too short to hold the slot's byte gives 0, which InstallSpdFiles treats like a slot
  // without an SPD address.
  return at < block.Bytes().size() ? static_cast<uint8_t>(block.Get(at, 1)) : 0;
}

const char* StatusName(UINT32 status) {
  switch (status) {
    case StatusPresent:
      return "present";
    case StatusRejected:
      return "rejected";
    case StatusNotPresent:
      return "not present";
    default:
      return "not examined";
  }
}

double Ns(uint64_t fs) {
  return static_cast<double>(fs) / 1e6;
}

int8_t Signed(uint8_t v) {
  return static_cast<int8_t>(v);
}

// The DIMM's own SPD figures, read from its bytes with the timebases they give.
void PrintSpdFigures(const UINT8* spd) {
  const bool ddr3Layout = spd[2] == 0x0B || spd[2] == 0xF1;
  // These are the fixed timebases of the DDR4 layout, 125 ps and 1 ps; the DDR3 layout replaces
  // them from its own bytes.
  SpdTimebase base{125000, 1000};
  if (ddr3Layout) {
    // Bytes 10 and 11 form a fraction of a nanosecond: 1/8 gives 125000 fs. The nibbles of byte 9
    // form a fraction of a picosecond: 0x52 gives 5 x 1000 / 2 = 2500 fs. A zero divisor gives a
    // zero timebase instead of a division by zero.
    base.MediumFs = spd[11] == 0 ? 0 : spd[10] * 1000000u / spd[11];
    base.FineFs = (spd[9] & 0xF) == 0 ? 0 : (spd[9] >> 4) * 1000u / (spd[9] & 0xF);
  }
  // A coarse count plus a signed correction: 7 x 125000 fs with a fine byte of 0xD6, or -42, is
  // 875000 - 42000 = 833000 fs, printed as 0.833 ns.
  auto time = [&](unsigned n, unsigned fine) {
    return static_cast<int64_t>(spd[n]) * base.MediumFs +
           static_cast<int64_t>(Signed(spd[fine])) * base.FineFs;
  };
  std::string cas;
  if (ddr3Layout) {
    // Bit 0 means CL 4 in this layout, so a mask of 0xFE lists 5 to 11.
    const unsigned mask = (spd[14] | spd[15] << 8) & 0x7FFF;
    for (unsigned i = 0; i < 15; ++i) {
      if ((mask >> i) & 1) cas += " " + std::to_string(i + 4);
    }
  } else {
    // Bit 0 means CL 7 in DDR4, so the 18 bits read reach CL 24. For type 0x0F the bare bit
    // numbers are printed. Byte 23 is widened first, because shifting a promoted int by 24 could
    // reach its sign bit.
    const uint32_t mask = spd[20] | spd[21] << 8 | spd[22] << 16 | uint32_t{spd[23]} << 24;
    for (unsigned i = 0; i < 18; ++i) {
      if ((mask >> i) & 1) cas += " " + std::to_string(spd[2] == 0x0F ? i : i + 7);
    }
    if (spd[2] == 0x0F) cas = " mask bits" + cas;
  }
  const int64_t tck = ddr3Layout ? time(12, 34) : time(18, 125);
  const int64_t taa = ddr3Layout ? time(16, 35) : time(24, 123);
  const int64_t trcd = ddr3Layout ? time(18, 36) : spd[2] == 0x0F ? time(26, 122) : time(25, 122);
  const int64_t trp = ddr3Layout ? time(20, 37) : spd[2] == 0x0F ? time(28, 120) : time(26, 121);
  std::printf("      tCKmin %.3f ns; CAS latencies%s; tAA %.3f, tRCD %.3f, tRP %.3f ns\n", Ns(tck),
              cas.c_str(), Ns(taa), Ns(trcd), Ns(trp));
}

void PrintTimingSet(const char* name, const TimingSet& t) {
  std::printf(
      "    %s: tCK %u fs, %uN, CL %u, CWL %u, tRCD/tRP %u, tRAS %u, tRFC %u/%u/%u, tREFI %u, "
      "tFAW %u, tRRD %u (L %u, S %u), tRTP %u, tWR %u, tWTR %u (L %u, S %u), tRPab %u\n",
      name, t.TckFs, t.CommandRate, t.CL, t.CWL, t.tRCD_tRP, t.tRAS, t.tRFC, t.tRFC2, t.tRFC4,
      t.tREFI, t.tFAW, t.tRRD, t.tRRD_L, t.tRRD_S, t.tRTP, t.tWR, t.tWTR, t.tWTR_L, t.tWTR_S,
      t.tRPab);
}

}  // namespace

bool ParseSpdOverride(const std::string& text, SpdOverride& out, std::string& error) {
  const size_t eq = text.find('=');
  // An '=' at position 3 proves that characters 0 to 2 exist, so this test has to stay first; a
  // missing '=' gives npos and fails it too. The path is all that follows, further '=' included.
  // `out` is written only on success.
  if (eq != 3 || text[1] != '.' || (text[0] != '0' && text[0] != '1') ||
      (text[2] != '0' && text[2] != '1') || eq + 1 >= text.size()) {
    error = "'" + text + "': expected CHANNEL.DIMM=FILE, channel and DIMM 0 or 1 (e.g. 0.1=a.bin)";
    return false;
  }
  out.channel = static_cast<unsigned>(text[0] - '0');
  out.dimm = static_cast<unsigned>(text[2] - '0');
  out.path = text.substr(eq + 1);
  return true;
}

bool InstallSpdFiles(sim::Board& board, const std::vector<SpdOverride>& files) {
  for (const SpdOverride& f : files) {
    std::vector<uint8_t> raw;
    std::string why;
    // The first unreadable file ends the loop, and the files before it have already been placed on
    // the board.
    if (!ReadSpdFile(f.path, raw, why)) {
      std::fprintf(stderr, "simboot: cannot read SPD file %s: %s\n", f.path.c_str(), why.c_str());
      return false;
    }
    for (const std::string& fault : ImageFaults(raw)) {
      std::printf("warning: SPD file %s (channel %u DIMM %u): %s; its bytes are used as they are\n",
                  f.path.c_str(), f.channel, f.dimm, fault.c_str());
    }
    // The file's module goes where a preset's would, with the DRAM devices behind
    // the slot fitted to what its SPD describes; a soldered-down position takes the
    // image through the memory callback block as the board's own parts do.
    const std::string description = "SPD from " + f.path;
    // Both conditions are needed: a slot without an address on a board with no memory-down images
    // still goes through PlaceDimm.
    if (SlotAddress(board, f.channel, f.dimm) == 0 && IsMemoryDownBoard(board)) {
      sim::PlaceMemoryDown(board, f.channel, f.dimm, raw, description);
    } else {
      sim::PlaceDimm(board, f.channel, f.dimm, raw, description);
    }
  }
  return true;
}

namespace {

// The status the SPD step ended with in the last table run that ran it (0: it passed
// or did not run).
uint32_t SpdStepStatus(const std::vector<sim::MemoryRunEvent>& events) {
  uint32_t status = 0;
  for (const sim::MemoryRunEvent& e : events) {
    if (e.kind == MemoryRunEventRow && e.b == StepRowRan &&
        std::strcmp(StepRowName(e.a), "ProcessSpdData") == 0) {
      // Assigned on every match, so a later table run in which the step passed clears an earlier
      // failure.
      status = e.c;
    }
  }
  return status;
}

const char* SpdStopReason(uint32_t status) {
  switch (status) {
    case StepModuleUnsupported:
      return "a registered module (module type 1) stops the step at once";
    case StepNoUsableDimm:
      return "no usable DIMM remained after every slot was decoded";
    case StepMixedMemoryTypes:
      return "the DIMMs are not all of one memory type";
    case StepDramTypeUnsupported:
      return "the memory type is not one the controller supports";
  }
  return "a decoder or the timing calculation refused the population";
}

}  // namespace

void PrintSpdDecoding(MemoryInitContext* ctx, const std::vector<sim::MemoryRunEvent>& events) {
  if (ctx == nullptr) {
    std::printf("SPD decoding: memory initialization did not run\n");
    return;
  }
  const MemoryOutputs& out = ctx->Outputs;
  std::printf("SPD decoding as the run did it:\n");
  for (unsigned ch = 0; ch < kChannelCount; ++ch) {
    for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
      const DimmOutputRecord& dimm = out.Controller.Channels[ch].Dimms[d];
      const UINT8* spd = ctx->Inputs.Controller.Channels[ch].Dimms[d].SpdImage;
      // A present slot is reported even when its type byte is zero. This test comes before the
      // not-examined one, so an empty slot reads "no SPD" even if the step ended before reaching
      // it.
      if (spd[2] == 0 && dimm.Status != StatusPresent) {
        std::printf("  channel %u DIMM %u: no SPD\n", ch, d);
        continue;
      }
      const UINT32 module = spd[3] & 0x0F;
      if (dimm.Status == StatusNotExamined) {
        std::printf("  channel %u DIMM %u: not examined (the step ended before this slot)\n", ch,
                    d);
        continue;
      }
      std::printf("  channel %u DIMM %u: %s; SPD type 0x%02X (%s), module type %u (%s)", ch, d,
                  StatusName(dimm.Status), spd[2], DramTypeName(spd[2]), module,
                  ModuleTypeName(spd[2], static_cast<uint8_t>(module)));
      if (dimm.Status == StatusNotPresent) {
        std::printf(": refused, %s\n", module == 1
                                           ? "registered modules stop the SPD step"
                                           : "DRAM or module type not supported; slot left out");
        continue;
      }
      // Density codes of 13 and above are not looked up and print as 0 Mb. The factor 8 below
      // turns the table's megabytes into megabits: 512 gives 4096 Mb dies.
      const UINT32 die = dimm.DensityCode < 13 ? SpdDensityTable[dimm.DensityCode] : 0;
      std::printf(
          "\n      %u rank(s), x%u, %u Mb dies, %u MB, %u x %u banks, %u rows, %u columns%s%s\n",
          dimm.Ranks, dimm.DeviceWidth, die * 8, dimm.CapacityMb, dimm.BankGroups,
          dimm.BanksPerGroup, dimm.Rows, dimm.Columns, dimm.EccPresent ? ", ECC" : "",
          dimm.Status == StatusRejected ? " (a field was refused, or the slot is disabled)" : "");
      PrintSpdFigures(spd);
    }
  }
  const uint32_t status = SpdStepStatus(events);
  if (status != 0) {
    // The slots are examined channel by channel, DIMM 0 first: the step stopped at
    // the last one examined.
    int lastCh = -1, lastDimm = -1;
    for (unsigned ch = 0; ch < kChannelCount; ++ch) {
      for (unsigned d = 0; d < kDimmsPerChannel; ++d) {
        if (out.Controller.Channels[ch].Dimms[d].Status != StatusNotExamined) {
          lastCh = static_cast<int>(ch);
          lastDimm = static_cast<int>(d);
        }
      }
    }
    std::printf("  the SPD step stopped with status %s: %s", StepStatusText(status).c_str(),
                SpdStopReason(status));
    // Only this status is tied to one slot, because the step stops on the module itself; the other
    // reasons concern the whole population, so no position is printed for them.
    if (lastCh >= 0 && status == StepModuleUnsupported) {
      std::printf(" (channel %d DIMM %d)", lastCh, lastDimm);
    }
    std::printf("\n");
  }
  if (out.Controller.Status != StatusPresent) return;
  static const char* const kProfileNames[kMemoryProfileCount] = {"standard", "user", "optional 1",
                                                                 "optional 2"};
  std::printf("  selected profile %u: %u MT/s, tCK %u fs, %s reference family, half ratio %u\n",
              ctx->Inputs.Config.Profile, out.DataRate, out.TckFs,
              out.RefClockType == kRefClock100Family ? "100 MHz" : "133 MHz", out.HalfRatio);
  for (unsigned j = 0; j < kMemoryProfileCount; ++j) {
    if (!IsProfileAvailable(ctx, j)) continue;
    // Channel 1 stands in when channel 0 has no clock period for the profile, so timings held only
    // by channel 1 are still shown.
    const TimingSet t = out.Controller.Channels[0].Timings[j].TckFs != 0
                            ? out.Controller.Channels[0].Timings[j]
                            : out.Controller.Channels[1].Timings[j];
    // Profile 0 is looked up with reference clock type 0, the others with the type the run chose.
    const UINT32 rate = SelectDataRateForTck(ctx, j == 0 ? 0 : out.RefClockType, t.TckFs, nullptr,
                                             nullptr, nullptr);
    char name[48];
    std::snprintf(name, sizeof(name), "profile %u (%s), %u MT/s, %u mV", j, kProfileNames[j], rate,
                  out.ProfileVoltageMv[j]);
    PrintTimingSet(name, t);
  }
}

}  // namespace simboot
