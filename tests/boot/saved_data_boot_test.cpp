// Boots in sequence through the harness: a full boot saves its training result, the
// platform hands it back, and the next boot restores it instead of training, unless
// the record, the processor, the policy or the DIMMs no longer fit it.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "config_block_guids.h"
#include "memory/core/crc32.h"
#include "memory/core/step_engine.h"
#include "memory_result_hobs.h"
#include "memory_run_trace.h"
#include "memory_stored_formats.h"
#include "sim/devices/dram_timing_rules.h"
#include "sim/describe.h"
#include "sim/harness.h"
#include "tests/case_names.h"
#include "sim/spd_builder.h"
#include "tests/boot/run_simboot.h"

namespace {

// Each test boots a simulated board, usually twice, and judges the second boot by its event trace,
// which LogOf condenses into a BootLog. The harness carries the link between boots: the record one
// boot leaves in surviving().savedData is what the next is handed, so a test changes that record,
// the board or DRAM between two Boot calls. Most fixture tests therefore start with
// ColdBootAndKeepTheRecord, because the later path decisions depend on a good record being there.
// Path 1, the warm boot, has no constant here and appears as a plain 1.
constexpr uint32_t kFullBoot = 0, kS3Resume = 2, kFastBoot = 3;

// One pass through the step table. A boot that retrains in place has two of these, a fast run
// followed by a full run, so tests check the number of runs as well as the status of each.
struct TableRun {
  uint32_t status, path;
};

struct BootLog {
  // 99 lies outside the path numbers in use, 0 to 3, so it marks a boot that logged no path
  // decision.
  uint32_t initial = 99, decided = 99;
  bool accepted = false;
  std::vector<TableRun> runs;
  std::vector<uint32_t> rowsRan;
};

// The meaning of an event's a, b and d depends on its kind, so each kind is unpacked in its own
// branch. Rows whose outcome is not StepRowRan are dropped, which leaves rowsRan holding the rows
// that really executed, in order.
BootLog LogOf(const sim::Harness& h) {
  BootLog log;
  for (const auto& e : h.memoryRunEvents()) {
    // Only the first decision is kept: once decided is no longer 99, a later decision event
    // matches no branch. A retrain therefore shows up in runs and not in decided.
    if (e.kind == MemoryRunEventBootPath && log.decided == 99) {
      log.initial = e.a, log.decided = e.b, log.accepted = e.d != 0;
    } else if (e.kind == MemoryRunEventTableDone) {
      log.runs.push_back({e.a, e.b});
    } else if (e.kind == MemoryRunEventRow && e.b == StepRowRan) {
      log.rowsRan.push_back(e.a);
    }
  }
  return log;
}

// Recomputes the checksum after a deliberate edit, so the record gets past the CRC check and it is
// the edited field that turns it down. The blob must hold at least kSavedDataSize bytes, and the
// edit must come first.
void Reseal(std::vector<uint8_t>& blob) {
  const UINT32 crc = ComputeCrc32(blob.data() + kSavedDataCrcStart, kSavedDataSize - kSavedDataCrcStart);
  std::memcpy(blob.data() + offsetof(SavedData, Crc32), &crc, sizeof crc);
}

// Returns the first GUID HOB with the memory-info name, or null when there is none. The payload
// starts directly after the GUID header, hence g + 1, and the pointer refers into the HOB list
// itself, not to a copy.
const MemoryInfoHobData* MemoryInfo(sim::Harness& h) {
  for (const auto* hob : sim::ListHobs(h.core().HobList())) {
    const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
    if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        std::memcmp(&g->Name, &kMemoryInfoHobGuid, sizeof(EFI_GUID)) == 0) {
      return reinterpret_cast<const MemoryInfoHobData*>(g + 1);
    }
  }
  return nullptr;
}

bool LowMemoryTestFailed(sim::Harness& h) {
  // The whole list is searched because the failure code need not be the last checkpoint the boot
  // posted.
  for (uint16_t code : h.platform().memoryOps->checkpoints) {
    if (code == 0xD5) return true;
  }
  return false;
}

struct SavedDataBoots : ::testing::Test {
  SavedDataBoots() : harness(sim::DefaultBoard()) {}
  BootLog Boot(sim::BootKind kind) {
    // The trace read afterwards is that of this boot alone, which is why tests can expect exactly
    // one table run after a second boot.
    last = harness.Boot({.kind = kind});
    return LogOf(harness);
  }
  // The ASSERT macros need a function returning void, so the record reaches the test through the
  // member saved instead of a return value.
  void ColdBootAndKeepTheRecord() {
    const BootLog cold = Boot(sim::BootKind::Cold);
    ASSERT_EQ(cold.decided, kFullBoot);
    // The HOB's data may be padded to eight bytes; the record is its start.
    ASSERT_GE(harness.surviving().savedData.size(), kSavedDataSize);
    saved = harness.surviving().savedData;
    // Cutting the padding makes saved exactly one record long, so it can be compared byte for byte
    // and its last byte is at kSavedDataSize - 1.
    saved.resize(kSavedDataSize);
  }
  sim::Harness harness;
  sim::BootResult last;
  std::vector<uint8_t> saved;
};

TEST_F(SavedDataBoots, ColdBootSavesAndTheNextBootIsFastWithoutTraining) {
  ColdBootAndKeepTheRecord();
  UINT32 crc = 0;
  // The stored CRC sits at byte 4 and covers byte 8 to the end, so neither the size field at byte
  // 0 nor the CRC itself is part of the sum.
  std::memcpy(&crc, saved.data() + 4, 4);
  EXPECT_EQ(crc, ComputeCrc32(saved.data() + 8, kSavedDataSize - 8));
  const MemoryInfoHobData* info = MemoryInfo(harness);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ChannelCount, 2);  // from the saved controller record

  const BootLog fast = Boot(sim::BootKind::Fast);
  EXPECT_EQ(fast.decided, kFastBoot);
  ASSERT_EQ(fast.runs.size(), 1u);
  EXPECT_EQ(fast.runs[0].status, StepSuccess);
  for (uint32_t row : fast.rowsRan) {
    EXPECT_NE(kStepTable[row].RunMask & RunOnFastBoot, 0) << "row " << row;
    EXPECT_FALSE(row >= 10 && row <= 52) << "training row " << row << " ran";
  }
  // Rows 0, 1 and 57 are the validation and the two restores.
  EXPECT_EQ(fast.rowsRan.front(), 0u);
  EXPECT_NE(std::find(fast.rowsRan.begin(), fast.rowsRan.end(), 57u), fast.rowsRan.end());
  EXPECT_FALSE(LowMemoryTestFailed(harness));
  EXPECT_FALSE(harness.core().memoryInstalls.empty());
  // The HOB of the fast boot may be padded too, so it is cut to the record's length before the
  // comparison.
  std::vector<uint8_t> handedOn = harness.surviving().savedData;
  handedOn.resize(kSavedDataSize);
  EXPECT_EQ(handedOn, saved) << "the fast boot hands the record on";
}

// The saved record as the next boot is handed it, changed in one way; each change is its
// own test, since each is a whole boot that trains.
struct Corruption {
  const char* name;
  void (*mutate)(std::vector<uint8_t>&);
  uint32_t decided;
  // Separate from decided: a record can pass its integrity check and still not fit this machine,
  // which gives accepted true together with a full boot.
  bool accepted;
};

// GoogleTest finds this overload by the argument's namespace and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const Corruption& c, std::ostream* os) {
  *os << c.name;
}

// The edits without Reseal leave the CRC stale, so the record is refused outright. The last three
// reseal it, so it is accepted and then turned down for its contents. XOR edits change the byte
// whatever it held before.
const Corruption kCorruptions[] = {
    {"as saved", [](std::vector<uint8_t>&) {}, kFastBoot, true},
    {"a bit of the CRC", [](std::vector<uint8_t>& b) { b[4] ^= 0x01; }, kFullBoot, false},
    {"a bit of capability word A", [](std::vector<uint8_t>& b) { b[8] ^= 0x10; }, kFullBoot,
     false},
    {"a bit of register list B", [](std::vector<uint8_t>& b) { b[0x570 + 10] ^= 0x08; },
     kFullBoot, false},
    {"a bit of the controller record", [](std::vector<uint8_t>& b) { b[0x1178 + 100] ^= 0x40; },
     kFullBoot, false},
    {"the last bit", [](std::vector<uint8_t>& b) { b[kSavedDataSize - 1] ^= 0x80; }, kFullBoot,
     false},
    // The size field is outside the CRC and never compared.
    {"the size field", [](std::vector<uint8_t>& b) { b[0] ^= 0xFF; }, kFastBoot, true},
    {"a short record", [](std::vector<uint8_t>& b) { b.resize(6000); }, kFullBoot, false},
    {"another version stamp",
     [](std::vector<uint8_t>& b) {
       // All four stamp bytes, 0x1170 to 0x1173, are replaced; the memory configuration that the
       // last case edits begins right after them at 0x1174.
       const uint8_t other[4] = {0x09, 0x09, 0x09, 0x09};
       std::memcpy(b.data() + 0x1170, other, 4);
       Reseal(b);
     },
     kFullBoot, true},
    {"another processor",
     [](std::vector<uint8_t>& b) {
       b[0x1168] ^= 1;
       Reseal(b);
     },
     kFullBoot, true},
    {"another memory configuration",
     [](std::vector<uint8_t>& b) {
       b[0x1174] ^= 1;
       Reseal(b);
     },
     kFullBoot, true},
};

// Adding WithParamInterface to the existing fixture gives the parameterized test the same harness
// and helpers as the plain ones.
struct CorruptedRecordBoots : SavedDataBoots, ::testing::WithParamInterface<Corruption> {};

TEST_P(CorruptedRecordBoots, ACorruptedOrStaleRecordFallsBackToAFullBoot) {
  ColdBootAndKeepTheRecord();
  const Corruption& c = GetParam();
  std::vector<uint8_t> blob = saved;
  c.mutate(blob);
  // This has to happen between the two boots: the first boot stored its own record here, and the
  // next one reads whatever is left in its place.
  harness.surviving().savedData = blob;
  const BootLog log = Boot(sim::BootKind::Cold);
  EXPECT_EQ(log.decided, c.decided) << c.name;
  EXPECT_EQ(log.accepted, c.accepted) << c.name;
  ASSERT_FALSE(log.runs.empty()) << c.name;
  EXPECT_EQ(log.runs.back().status, StepSuccess) << c.name;
  EXPECT_FALSE(harness.core().memoryInstalls.empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(SavedDataBoots, CorruptedRecordBoots, ::testing::ValuesIn(kCorruptions),
                         testnames::ByName());

void SetSerial(sim::Board& board, unsigned ch, unsigned dimm, uint32_t serial) {
  sim::SpdParams p = sim::Ddr4Udimm2400Params(dimm == 0 ? 2 : 1);
  p.serialNumber = serial;
  sim::PlaceDimm(board, ch, dimm, sim::BuildSpdImage(p), "re-seated DIMM");
}

// Each case builds its own harness, since a change to the board would otherwise carry over into
// the next case. The path decision does not notice the DIMM change: fast boot is still chosen, its
// table run ends with StepRestartFullBoot, and a full run follows within the same boot.
TEST_F(SavedDataBoots, AChangedOrMovedDimmRetrainsInPlace) {
  struct Case {
    const char* name;
    void (*change)(sim::Board&);
  } cases[] = {
      {"another serial number", [](sim::Board& b) { SetSerial(b, 0, 1, 0xBEEF); }},
      {"two DIMMs swapped",
       [](sim::Board& b) {
         // Both images are copied out before either slot is written; otherwise the second read
         // could return the image just placed.
         const std::vector<uint8_t> a = sim::BoardSpdImage(b, 0, 0);
         const std::vector<uint8_t> c = sim::BoardSpdImage(b, 1, 0);
         sim::PlaceDimm(b, 0, 0, c, "moved");
         sim::PlaceDimm(b, 1, 0, a, "moved");
       }},
  };
  for (const Case& c : cases) {
    sim::Harness h(sim::DefaultBoard());
    h.Boot();
    c.change(h.board());
    h.Boot({.kind = sim::BootKind::Fast});
    const BootLog log = LogOf(h);
    EXPECT_EQ(log.decided, kFastBoot) << c.name;
    ASSERT_EQ(log.runs.size(), 2u) << c.name;
    EXPECT_EQ(log.runs[0].path, kFastBoot) << c.name;
    EXPECT_EQ(log.runs[0].status, StepRestartFullBoot) << c.name;
    EXPECT_EQ(log.runs[1].path, kFullBoot) << c.name;
    EXPECT_EQ(log.runs[1].status, StepSuccess) << c.name;
    EXPECT_FALSE(h.core().memoryInstalls.empty()) << c.name;
  }
}

TEST_F(SavedDataBoots, S3ResumeRestoresWithoutTouchingMemory) {
  ColdBootAndKeepTheRecord();
  // The system writes pages before it sleeps.
  const uint64_t pages[] = {0x00200000, 0x00201000, 0x08000000, 0x3FF00000};
  sim::Machine& m = harness.machine();
  for (uint64_t page : pages) {
    // The multiplier is odd, so every address gets a different 64-bit value, and none of these is
    // zero. Misplaced data and cleared data both show up as a mismatch.
    for (uint64_t o = 0; o < 4096; o += 8) m.MmioWrite(page + o, 8, (page + o) * 0x9E3779B97F4A7C15ull);
  }
  const BootLog s3 = Boot(sim::BootKind::S3);
  EXPECT_EQ(s3.decided, kS3Resume);
  ASSERT_EQ(s3.runs.size(), 1u);
  EXPECT_EQ(s3.runs[0].status, StepSuccess);
  for (uint32_t row : s3.rowsRan) EXPECT_FALSE(row >= 10 && row <= 52) << "training row " << row;
  // No write of the resume reached DRAM.
  sim::Machine& after = harness.machine();
  // The machine is fetched again after the boot, so the test's own page writes, made before it,
  // are not meant to count here.
  EXPECT_EQ(after.Count([](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::MmioWrite && r.region == std::string("dram");
  }),
            0u);
  for (uint64_t page : pages) {
    for (uint64_t o = 0; o < 4096; o += 8) {
      // ASSERT stops at the first wrong quadword and prints its address, instead of reporting up
      // to 2048 failures.
      ASSERT_EQ(after.MmioRead(page + o, 8), (page + o) * 0x9E3779B97F4A7C15ull)
          << std::hex << page + o;
    }
  }
  // A cold boot after it starts from empty DRAM.
  Boot(sim::BootKind::Cold);
  // This quadword held a nonzero pattern before, so reading zero shows that the cold boot dropped
  // the old contents.
  EXPECT_EQ(harness.machine().MmioRead(pages[0] + 8, 8), 0u);
}

TEST_F(SavedDataBoots, AWarmResetAfterACompletedRunKeepsTheWarmPathAndMemory) {
  ColdBootAndKeepTheRecord();
  EXPECT_EQ(harness.platform().memoryController->Peek(0x5D10, 8), 1u);  // completion marker
  const uint64_t page = 0x01000000;
  // The inverted address is nonzero throughout this page, so cleared memory cannot pass for
  // preserved memory.
  for (uint64_t o = 0; o < 4096; o += 8) harness.machine().MmioWrite(page + o, 8, ~(page + o));
  const BootLog warm = Boot(sim::BootKind::Warm);
  EXPECT_EQ(warm.initial, 1u);
  EXPECT_EQ(warm.decided, 1u);
  ASSERT_EQ(warm.runs.size(), 1u);
  EXPECT_EQ(warm.runs[0].status, StepSuccess);
  for (uint32_t row : warm.rowsRan) EXPECT_FALSE(row >= 10 && row <= 52) << "training row " << row;
  for (uint64_t o = 0; o < 4096; o += 8) {
    ASSERT_EQ(harness.machine().MmioRead(page + o, 8), ~(page + o)) << std::hex << page + o;
  }
  // A cold reset clears the marker: the next boot is fast, not warm.
  EXPECT_EQ(Boot(sim::BootKind::Cold).decided, kFastBoot);
}

// Runs the same board with two mode-register values: 0x03 must replace the maker bytes in the
// saved identity, while 0x05 must leave those of the SPD image.
TEST(LpddrVendor, TheMakerOfModeRegisterFiveReachesTheSavedIdentity) {
  for (uint8_t mr5 : {uint8_t{0x03}, uint8_t{0x05}}) {
    sim::Board board;
    ASSERT_TRUE(sim::FindBoard("lpddr3", board));
    board.dram.lpddrMr5 = mr5;
    sim::Harness h(board);
    h.Boot();
    ASSERT_GE(h.surviving().savedData.size(), kSavedDataSize);
    SavedData saved;
    std::memcpy(&saved, h.surviving().savedData.data(), sizeof saved);
    const SavedDimmIdentity& id = saved.Controller.Channels[0].DimmIdentity[0];
    // Soldered-down memory: the SPD image of channel 0 DIMM 0 is the first of the list.
    const std::vector<uint8_t>& image = board.memoryCallbacks.memoryDownSpd;
    ASSERT_GE(image.size(), 512u);
    if (mr5 == 0x03) {
      EXPECT_EQ(id.ModuleId[0], 0x02);
      EXPECT_EQ(id.ModuleId[1], 0xFE);
    } else {
      // No maker matches: the identity is the SPD's own.
      const size_t at = image[2] == 0xF1 ? 117 : 320;
      EXPECT_EQ(id.ModuleId[0], image[at]);
      EXPECT_EQ(id.ModuleId[1], image[at + 1]);
    }
  }
}

// A DRAM cell of the low test range that stays at 1 through every reset.
void StickLowMemoryBit(sim::Harness& h) {
  // Decoding the address through the platform puts the fault in the cell that backs 0x123 under
  // the current channel and rank mapping. The platform must already have booted, so tests call
  // this after their cold boot.
  const sim::DecodeResult r = h.platform().dramStore->Decode(0x123);
  ASSERT_EQ(r.outcome, sim::DecodeOutcome::Ok);
  sim::StuckDramBit bit;
  bit.channel = r.location.channel;
  bit.dimm = r.location.dimm;
  bit.rank = r.location.rank;
  bit.rankLine = r.location.rankLine;
  // 0x123 is 291, and 291 % 64 is 35, the byte within its 64-byte line.
  bit.byteOfLine = 0x123 % 64;
  bit.bit = 0;
  // The stuck value is the opposite of what the pattern writes: the low address byte is 0x23,
  // whose bit 0 is 1, so the cell is held at 0 and reads back as 0x22.
  bit.value = (0x123 & 1) == 0;  // the pattern writes the low address byte
  h.board().dramStore.stuckBits.push_back(bit);
}

TEST_F(SavedDataBoots, AFastBootThatFailsItsLowMemoryTestRetrainsOnceInPlace) {
  // This policy byte turns on the retry; WithoutTheRetryOptionTheFailedFastBootStops runs the same
  // sequence without it and gets a single table run.
  harness.board().policy.Block(kMemoryConfigBlockGuid).Set8(0xD2, 1);
  ColdBootAndKeepTheRecord();
  StickLowMemoryBit(harness);
  const BootLog log = Boot(sim::BootKind::Fast);
  EXPECT_EQ(log.decided, kFastBoot);
  // The fast run, then one full run in place; the full run finds the stuck cell again
  // (its training steps read the same low lines before its own low-memory test would)
  // and the boot stops there instead of looping.
  ASSERT_EQ(log.runs.size(), 2u);
  EXPECT_EQ(log.runs[0].path, kFastBoot);
  EXPECT_EQ(log.runs[1].path, kFullBoot);
  const std::vector<uint16_t>& codes = harness.platform().memoryOps->checkpoints;
  ASSERT_FALSE(codes.empty());
  // Either stop is accepted: the low-memory test's own code, or a last checkpoint from 0xDD00 to
  // 0xDDFF.
  EXPECT_TRUE(LowMemoryTestFailed(harness) || (codes.back() & 0xFF00) == 0xDD00)
      << std::hex << codes.back();
  EXPECT_TRUE(harness.core().memoryInstalls.empty());
  // Completed says only that the boot ran to its end, as it does here with no memory installed.
  EXPECT_EQ(last.end, sim::BootResult::End::Completed);
}

TEST_F(SavedDataBoots, WithoutTheRetryOptionTheFailedFastBootStops) {
  ColdBootAndKeepTheRecord();
  StickLowMemoryBit(harness);
  const BootLog log = Boot(sim::BootKind::Fast);
  ASSERT_EQ(log.runs.size(), 1u);
  EXPECT_TRUE(LowMemoryTestFailed(harness));
  EXPECT_TRUE(harness.core().memoryInstalls.empty());
}

TEST(SimbootBoots, EachBootShowsItsPathRowsTimeAndAccesses) {
  std::string out;
  ASSERT_EQ(boottest::RunSimboot("--boots cold,fast,warm,s3", out), 0) << out;
  const char* paths[] = {"decided full boot", "decided fast boot", "decided warm boot",
                         "decided S3 resume"};
  size_t at = 0;
  for (const char* path : paths) {
    // Each search begins where the previous path was found, so the four boots must be printed in
    // the order they were requested.
    at = out.find(path, at);
    ASSERT_NE(at, std::string::npos) << path << "\n" << out;
    const size_t rows = out.find(" rows ran, status 0", at);
    const size_t time = out.find("modelled boot time ", at);
    ASSERT_NE(rows, std::string::npos) << path;
    ASSERT_NE(time, std::string::npos) << path;
    EXPECT_NE(out.find("register accesses", time), std::string::npos) << path;
  }
}

}  // namespace
