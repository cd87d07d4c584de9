// The fault matrix: every fault the platform can hand the module, on every boot path,
// ends in a defined way. A row is a fault; a column is a boot path (cold, warm, fast
// and S3 as the first boot, and each of them after a clean cold boot that saved its
// record). Each cell states how the boot ends, whether permanent memory was installed,
// the last progress code and error status code, the memory table's status, the DIMMs
// the memory information reports present, and the path the next boot (a clean fast
// boot on the mended board) decides. Every boot ends inside the harness's bounds: a
// hang is the test's failure, not the CI's time-out. No failure is reported as
// success: a boot with memory installed ran its table to success.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "config_block_guids.h"
#include "memory/core/crc32.h"
#include "memory/core/memory_context.h"
#include "memory_result_hobs.h"
#include "memory_run_trace.h"
#include "memory_stored_formats.h"
#include "sim/describe.h"
#include "sim/devices/dram_timing_rules.h"
#include "sim/harness.h"
#include "sim/spd_builder.h"

namespace {

using End = sim::BootResult::End;
using sim::BootKind;

enum class Column { Cold, Warm, Fast, S3, ColdThenWarm, ColdThenFast, ColdThenS3 };
constexpr Column kColumns[] = {Column::Cold,         Column::Warm,         Column::Fast,
                               Column::S3,           Column::ColdThenWarm, Column::ColdThenFast,
                               Column::ColdThenS3};
const char* ColumnName(Column c) {
  switch (c) {
    case Column::Cold: return "Cold";
    case Column::Warm: return "Warm";
    case Column::Fast: return "Fast";
    case Column::S3: return "S3";
    case Column::ColdThenWarm: return "ColdThenWarm";
    case Column::ColdThenFast: return "ColdThenFast";
    case Column::ColdThenS3: return "ColdThenS3";
  }
  return "?";
}
BootKind KindOf(Column c) {
  switch (c) {
    case Column::Cold: return BootKind::Cold;
    case Column::Warm:
    case Column::ColdThenWarm: return BootKind::Warm;
    case Column::Fast:
    case Column::ColdThenFast: return BootKind::Fast;
    case Column::S3:
    case Column::ColdThenS3: return BootKind::S3;
  }
  return BootKind::Cold;
}
bool AfterCold(Column c) {
  return c == Column::ColdThenWarm || c == Column::ColdThenFast || c == Column::ColdThenS3;
}

constexpr uint32_t kFirstTrainingRow = 10;  // rows 10-52 of the step table train
constexpr uint32_t kNoTable = 0xFFFFFFFF;  // the memory table never finished a run
constexpr int kNoInfo = -1;                // no memory information HOB
constexpr uint32_t kFull = 0, kWarm = 1, kS3 = 2, kFastPath = 3, kNoPath = 99;

struct Outcome {
  End end;
  bool memory;            // permanent memory installed
  uint16_t progress;      // last progress code on the port
  uint32_t error;         // last error-type status code (0: none)
  uint32_t table;         // the last memory table run's status
  int dimms;              // bit 2 x channel + slot: reported present
  uint32_t next;          // path the next clean fast boot decides
};
bool operator==(const Outcome& a, const Outcome& b) {
  return a.end == b.end && a.memory == b.memory && a.progress == b.progress && a.error == b.error &&
         a.table == b.table && a.dimms == b.dimms && a.next == b.next;
}
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{End::" << sim::BootEndName(o.end) << ", " << (o.memory ? "true" : "false")
            << ", " << sim::Hex(o.progress, 4) << ", " << sim::Hex(o.error, 8) << ", "
            << (o.table == kNoTable ? std::string("kNoTable") : sim::Hex(o.table, 8)) << ", "
            << (o.dimms == kNoInfo ? std::string("kNoInfo") : sim::Hex(o.dimms, 2)) << ", "
            << (o.next == kFull ? "kFull" : o.next == kFastPath ? "kFastPath" : o.next == kWarm ? "kWarm" : o.next == kS3 ? "kS3" : "kNoPath") << "}";
}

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

uint32_t DecidedPath(const sim::Harness& h) {
  for (const auto& e : h.memoryRunEvents())
    if (e.kind == MemoryRunEventBootPath) return e.b;
  return kNoPath;
}

// What one boot left: everything but the next boot's decision.
Outcome Observe(sim::Harness& h, const sim::BootResult& r) {
  Outcome o{r.end, !h.core().memoryInstalls.empty(), 0, 0, kNoTable, kNoInfo, kNoPath};
  const auto& codes = h.platform().progress->codes;
  if (!codes.empty()) o.progress = codes.back().value;
  for (const auto& s : h.core().statusCodes)
    if ((s.type & 0xFF) == 2) o.error = s.value;
  for (const auto& e : h.memoryRunEvents())
    if (e.kind == MemoryRunEventTableDone) o.table = e.a;
  if (const MemoryInfoHobData* info = MemoryInfo(h)) {
    o.dimms = 0;
    for (unsigned ch = 0; ch < 2; ++ch)
      for (unsigned d = 0; d < 2; ++d)
        if (info->Channels[ch].Dimms[d].Status == StatusPresent) o.dimms |= 1 << (2 * ch + d);
  }
  return o;
}

// ---- the faults ----

struct Fault {
  const char* name;
  // Changes the board (before the platform of the faulty boot is built).
  std::function<void(sim::Board&)> board;
  // Changes the hardware once it is built, before the boot runs.
  std::function<void(sim::Harness&)> hardware;
  // Changes the record the platform hands back (columns after a cold boot only).
  std::function<void(std::vector<uint8_t>&)> saved;
};

std::vector<uint8_t> Ddr4(unsigned ranks) { return sim::BuildSpdImage(sim::Ddr4Udimm2400Params(ranks)); }
void SlotImage(sim::Board& b, unsigned ch, unsigned d, std::vector<uint8_t> image) {
  sim::PlaceDimm(b, ch, d, std::move(image), "fault");
}
void Reseal(std::vector<uint8_t>& blob) {
  blob.resize(kSavedDataSize);
  const UINT32 crc = ComputeCrc32(blob.data() + kSavedDataCrcStart, kSavedDataSize - kSavedDataCrcStart);
  std::memcpy(blob.data() + offsetof(SavedData, Crc32), &crc, sizeof crc);
}

// Every lane's receive-enable window and read and write eyes wider than any setting
// reaches, so that data moves cleanly without training.
void OpenEveryDataEye(sim::Harness& h) {
  sim::DramEyes& eyes = *h.platform().dramEyes;
  for (unsigned ch = 0; ch < sim::kSimChannels; ++ch)
    for (unsigned r = 0; r < sim::kSimRanks; ++r)
      for (unsigned b = 0; b < sim::kSimLanes; ++b) {
        sim::LaneEye& lane = eyes.Lane(ch, r, b);
        lane.rcvEnHalf = 4096;
        for (auto& e : lane.read) e.tHalf = 256, e.vHalf = 512;
        for (auto& e : lane.write) e.tHalf = 256, e.vHalf = 512;
      }
}

const std::vector<Fault>& Faults() {
  static const std::vector<Fault> faults = {
      {"None", {}, {}, {}},
      // SPD contents (slot 0 of channel 0 of the default board).
      {"SpdBlank", [](sim::Board& b) { SlotImage(b, 0, 0, std::vector<uint8_t>(512, 0xFF)); }, {}, {}},
      // Only the base block (bytes 0-127, with its CRC) came back; the rest reads 0xFF.
      {"SpdTruncated",
       [](sim::Board& b) {
         std::vector<uint8_t> image = Ddr4(2);
         for (size_t i = 128; i < image.size(); ++i) image[i] = 0xFF;
         SlotImage(b, 0, 0, image);
       },
       {}, {}},
      {"SpdBadCrc",
       [](sim::Board& b) {
         std::vector<uint8_t> image = Ddr4(2);
         image[20] ^= 0x01;
         SlotImage(b, 0, 0, image);
       },
       {}, {}},
      {"SpdUnknownType",
       [](sim::Board& b) {
         std::vector<uint8_t> image = Ddr4(2);
         image[2] = 0x55;
         SlotImage(b, 0, 0, image);
       },
       {}, {}},
      {"SpdMixedTypes", [](sim::Board& b) { SlotImage(b, 0, 1, sim::Ddr3Udimm1600()); }, {}, {}},
      {"EverySlotEmpty",
       [](sim::Board& b) {
         for (unsigned ch = 0; ch < 2; ++ch)
           for (unsigned d = 0; d < 2; ++d) sim::LeaveSlotEmpty(b, ch, d);
       },
       {}, {}},
      // The bus.
      {"SmbusNackOneSlot", {},
       [](sim::Harness& h) { h.platform().spdEeproms->nack.insert(sim::SpdSmbusAddress(0, 0) >> 1); },
       {}},
      {"SmbusBusError", {}, [](sim::Harness& h) { h.platform().smbus->busErrorStarts = 1u << 30; }, {}},
      // The previous boot's record.
      {"SavedBitFlipped", {}, {}, [](std::vector<uint8_t>& s) { s[0x200] ^= 0x04; }},
      {"SavedWrongSize", {}, {}, [](std::vector<uint8_t>& s) { s.resize(s.size() / 2); }},
      {"SavedWrongVersion", {}, {},
       [](std::vector<uint8_t>& s) {
         s[0x1170] ^= 0x01;
         Reseal(s);
       }},
      {"DimmChanged",
       [](sim::Board& b) {
         sim::SpdParams p = sim::Ddr4Udimm2400Params(1);
         p.serialNumber = 0xBEEF;
         SlotImage(b, 0, 1, sim::BuildSpdImage(p));
       },
       {}, {}},
      {"DimmMoved",
       [](sim::Board& b) {
         const std::vector<uint8_t> a = sim::BoardSpdImage(b, 0, 0);
         const std::vector<uint8_t> c = sim::BoardSpdImage(b, 1, 0);
         SlotImage(b, 0, 0, c);
         SlotImage(b, 1, 0, a);
       },
       {}, {}},
      // Handshakes that never clear.
      {"ClockChangeNeverEnds", [](sim::Board& b) { b.memoryController.clockChangePs = sim::kNever; }, {}, {}},
      {"IoResetStuck", [](sim::Board& b) { b.ddrIo.resetStuck = true; }, {}, {}},
      {"VrefNeverReady", [](sim::Board& b) { b.ddrIo.vrefNeverReady = true; }, {}, {}},
      // With the training steps on, each of their thousands of test runs would wait out
      // the stuck engine: the cell keeps them off. Untrained settings miss the seeded
      // eyes, so the cell opens every eye wider than any untrained setting reaches and
      // lets every write land in its clock: the engine's own waits, bounded, are what
      // the cell looks at. The saved data then holds a policy other than the clean
      // board's, so the next clean fast boot takes the full path.
      {"TestEngineNeverDone",
       [](sim::Board& b) {
         b.testEngine.doneNever = true;
         b.policy.Block(kMemoryConfigBlockGuid).Set32(0x3C, 0).Set8(0xE0, 0);
         b.dramEyes.modelWriteCycles = false;
       },
       OpenEveryDataEye, {}},
      {"CommandListNeverDone", [](sim::Board& b) { b.dram.commandNeverDone = {true, true}; }, {}, {}},
      {"SelfRefreshExitNeverEnds",
       [](sim::Board& b) { b.memoryController.selfRefreshExitPs = sim::kNever; }, {}, {}},
      {"MailboxNeverReady",
       [](sim::Board& b) {
         for (auto& m : b.processor.mailbox) m.busyReads = sim::MailboxSettings::kNeverReady;
       },
       {}, {}},
      {"MgmtSilent", [](sim::Board& b) { b.mgmt.window.controllerReady = false; }, {}, {}},
      {"MgmtAbsent", [](sim::Board& b) { b.mgmt.present = false; }, {}, {}},
      // Eyes. The read-reference sweep on the predefined pattern is the first row to read
      // the lane back (a full boot: status 1 at its row); a restored fast path meets it in
      // the low memory test.
      {"LaneFailsEverywhere", {},
       [](sim::Harness& h) {
         for (unsigned r = 0; r < sim::kSimRanks; ++r) h.platform().dramEyes->Lane(0, r, 3).alwaysFail = true;
       },
       {}},
      // The platform resets the machine while the memory table runs its training rows.
      {"ResetDuringTraining", {},
       [](sim::Harness& h) {
         h.onMemoryRunEvent = [](const sim::MemoryRunEvent& e) {
           if (e.kind == MemoryRunEventRow && e.a >= kFirstTrainingRow)
             throw sim::BootEnded(sim::BootEnded::Reason::Reset, sim::BootEnded::ResetKind::Warm,
                                  "reset in training");
         };
       },
       {}},
      // Eyes narrower than one step: a full boot's first centring sweep finds no lane
      // with a window and fails its row; a restored boot keeps the settings the clean
      // boot trained on the wider eyes, which eyes this narrow do not hold, and fails its
      // low memory test (an S3 resume runs none).
      {"EyesTooNarrow", {},
       [](sim::Harness& h) {
         for (unsigned ch = 0; ch < sim::kSimChannels; ++ch)
           for (unsigned r = 0; r < sim::kSimRanks; ++r)
             for (unsigned b = 0; b < sim::kSimLanes; ++b) {
               sim::LaneEye& lane = h.platform().dramEyes->Lane(ch, r, b);
               for (auto& e : lane.read) e.tHalf = 0.1, e.vHalf = 0.1;
               for (auto& e : lane.write) e.tHalf = 0.1, e.vHalf = 0.1;
             }
       },
       {}},
  };
  return faults;
}

// ---- a cell ----

Outcome RunCell(const Fault& fault, Column column) {
  const sim::Board clean = sim::DefaultBoard();
  sim::Harness h(clean);
  if (AfterCold(column)) {
    const sim::BootResult first = h.Boot({.kind = BootKind::Cold});
    EXPECT_EQ(first.end, End::Completed) << first.detail;
    if (fault.saved) fault.saved(h.surviving().savedData);
  }
  if (fault.board) fault.board(h.board());
  // A warm reset or a resume keeps the DIMMs in place, in self-refresh: a board fault
  // that appears then changes what their SPD EEPROMs answer, not the DRAM behind them.
  if (fault.board && (column == Column::ColdThenWarm || column == Column::ColdThenS3)) {
    h.board().dram = clean.dram;
  }
  h.beforeBoot = [&](sim::Harness& hh) {
    if (fault.hardware) fault.hardware(hh);
  };
  const sim::BootResult r = h.Boot({.kind = KindOf(column)});
  Outcome o = Observe(h, r);
  // A failure is never reported as success.
  if (o.memory) {
    EXPECT_EQ(o.table, 0u) << "memory installed after a failed table";
  }
  // The next boot: the fault mended (the board as a DIMM change left it), a fast boot.
  h.beforeBoot = nullptr;
  h.onMemoryRunEvent = nullptr;
  if (!fault.board || std::string(fault.name).rfind("Dimm", 0) != 0) h.board() = clean;
  const sim::BootResult next = h.Boot({.kind = BootKind::Fast});
  EXPECT_NE(next.end, End::Fault) << next.detail;
  o.next = DecidedPath(h);
  return o;
}

struct Cell {
  const char* fault;
  Column column;
  Outcome expected;
};

const std::vector<Cell>& Expected();

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, EndsAsStated) {
  const Cell& cell = GetParam();
  const Fault* fault = nullptr;
  for (const Fault& f : Faults())
    if (std::string(f.name) == cell.fault) fault = &f;
  ASSERT_NE(fault, nullptr) << cell.fault;
  const Outcome got = RunCell(*fault, cell.column);
  EXPECT_EQ(got, cell.expected) << "{\"" << cell.fault << "\", Column::" << ColumnName(cell.column)
                                << ", " << got << "},";
}

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
  return std::string(info.param.fault) + "_" + ColumnName(info.param.column);
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(Expected()), CellName);

// Every fault has a cell in every column where it applies: a record fault needs the
// record of a cold boot before it.
TEST(FaultMatrixTable, EveryFaultHasEveryColumn) {
  for (const Fault& f : Faults()) {
    for (Column c : kColumns) {
      if (f.saved && !AfterCold(c)) continue;
      bool found = false;
      for (const Cell& cell : Expected()) found |= std::string(cell.fault) == f.name && cell.column == c;
      EXPECT_TRUE(found) << f.name << " " << ColumnName(c);
    }
  }
}

// ---- resources: the k-th pool allocation or HOB creation of a cold boot fails ----

enum class Resource { Pool, Hob };
struct ResourceCase {
  Resource resource;
  int block;  // k = 8 x block + 1 .. 8 x block + 8
};
constexpr int kBlocks = 8;  // up to k = 64; a cold boot reaches fewer of either

// How many allocations and HOB creations a clean cold boot asks for (a pool allocation
// is a HOB of its own, so it counts for both).
struct Reach {
  int pools = 0, hobs = 0;
};
const Reach& ColdBootReach() {
  static const Reach reach = [] {
    Reach r;
    sim::Harness h(sim::DefaultBoard());
    h.onCoreEvent = [&](const sim::PeiCore::Event& e) {
      if (e.kind == sim::PeiCore::EventKind::PoolAllocated) ++r.pools, ++r.hobs;
      if (e.kind == sim::PeiCore::EventKind::HobCreated) ++r.hobs;
    };
    h.Boot();
    return r;
  }();
  return reach;
}

class ResourceFaults : public ::testing::TestWithParam<ResourceCase> {};

TEST(ResourceFaultsReach, TheBlocksCoverEveryRequestOfAColdBoot) {
  EXPECT_GT(ColdBootReach().pools, 0);
  EXPECT_LE(ColdBootReach().pools, 8 * kBlocks);
  EXPECT_LE(ColdBootReach().hobs, 8 * kBlocks);
}

TEST_P(ResourceFaults, EveryRefusalEndsInADefinedWay) {
  const ResourceCase c = GetParam();
  const int reach = c.resource == Resource::Pool ? ColdBootReach().pools : ColdBootReach().hobs;
  if (8 * c.block + 1 > reach) GTEST_SKIP() << "past the " << reach << " requests of a cold boot";
  for (int k = 8 * c.block + 1; k <= 8 * c.block + 8 && k <= reach; ++k) {
    sim::Harness h(sim::DefaultBoard());
    h.beforeBoot = [&](sim::Harness& hh) {
      if (c.resource == Resource::Pool) hh.core().FailAllocation(k);
      else hh.core().FailCreateHob(k);
    };
    const sim::BootResult r = h.Boot();
    const Outcome o = Observe(h, r);
    SCOPED_TRACE("k = " + std::to_string(k) + " " + r.detail);
    // Ends, and in a way the platform can tell: never a decode fault.
    EXPECT_TRUE(r.end == End::Completed || r.end == End::DeadLoop) << sim::BootEndName(r.end);
    if (o.memory) EXPECT_EQ(o.table, 0u);
  }
}

std::string ResourceName(const ::testing::TestParamInfo<ResourceCase>& info) {
  return std::string(info.param.resource == Resource::Pool ? "Pool" : "Hob") + "Block" +
         std::to_string(info.param.block);
}

std::vector<ResourceCase> ResourceCases() {
  std::vector<ResourceCase> cases;
  for (Resource r : {Resource::Pool, Resource::Hob})
    for (int b = 0; b < kBlocks; ++b) cases.push_back({r, b});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Refusals, ResourceFaults, ::testing::ValuesIn(ResourceCases()), ResourceName);

const std::vector<Cell>& Expected() {
  // {fault, column, {end, memory installed, last progress code, last error code, table
  //  status, DIMMs present, next boot's path}}
  static const std::vector<Cell> cells = {
      {"None", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"None", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"None", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"None", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"None", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"None", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"None", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"SpdBlank", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SpdBlank", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SpdBlank", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SpdBlank", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"SpdBlank", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SpdBlank", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SpdBlank", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      // Only the base block (bytes 0-127, with its CRC) came back; the rest reads 0xFF.
      {"SpdTruncated", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      // Only the base block (bytes 0-127, with its CRC) came back; the rest reads 0xFF.
      {"SpdTruncated", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      // Only the base block (bytes 0-127, with its CRC) came back; the rest reads 0xFF.
      {"SpdTruncated", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      // Only the base block (bytes 0-127, with its CRC) came back; the rest reads 0xFF.
      {"SpdTruncated", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      // Only the base block (bytes 0-127, with its CRC) came back; the rest reads 0xFF.
      {"SpdTruncated", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      // Only the base block (bytes 0-127, with its CRC) came back; the rest reads 0xFF.
      {"SpdTruncated", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      // Only the base block (bytes 0-127, with its CRC) came back; the rest reads 0xFF.
      {"SpdTruncated", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"SpdBadCrc", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SpdBadCrc", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SpdBadCrc", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SpdBadCrc", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"SpdBadCrc", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SpdBadCrc", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SpdBadCrc", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"SpdUnknownType", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SpdUnknownType", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SpdUnknownType", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SpdUnknownType", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"SpdUnknownType", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SpdUnknownType", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SpdUnknownType", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"SpdMixedTypes", Column::Cold, {End::Completed, false, 0xDDA0, 0x00051009, 0x0000001A, kNoInfo, kFull}},
      {"SpdMixedTypes", Column::Warm, {End::Completed, false, 0xDDA0, 0x00051009, 0x0000001A, kNoInfo, kFull}},
      {"SpdMixedTypes", Column::Fast, {End::Completed, false, 0xDDA0, 0x00051009, 0x0000001A, kNoInfo, kFull}},
      {"SpdMixedTypes", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"SpdMixedTypes", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SpdMixedTypes", Column::ColdThenFast, {End::Completed, false, 0xDDA0, 0x00051009, 0x0000001A, kNoInfo, kFastPath}},
      {"SpdMixedTypes", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"EverySlotEmpty", Column::Cold, {End::Completed, false, 0xDDFE, 0x00051009, 0x00000017, kNoInfo, kFull}},
      {"EverySlotEmpty", Column::Warm, {End::Completed, false, 0xDDFE, 0x00051009, 0x00000017, kNoInfo, kFull}},
      {"EverySlotEmpty", Column::Fast, {End::Completed, false, 0xDDFE, 0x00051009, 0x00000017, kNoInfo, kFull}},
      {"EverySlotEmpty", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"EverySlotEmpty", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"EverySlotEmpty", Column::ColdThenFast, {End::Completed, false, 0xDDFE, 0x00051009, 0x00000017, kNoInfo, kFastPath}},
      {"EverySlotEmpty", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"SmbusNackOneSlot", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SmbusNackOneSlot", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SmbusNackOneSlot", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SmbusNackOneSlot", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"SmbusNackOneSlot", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SmbusNackOneSlot", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0E, kFastPath}},
      {"SmbusNackOneSlot", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"SmbusBusError", Column::Cold, {End::Completed, false, 0xDDFE, 0x00051009, 0x00000017, kNoInfo, kFull}},
      {"SmbusBusError", Column::Warm, {End::Completed, false, 0xDDFE, 0x00051009, 0x00000017, kNoInfo, kFull}},
      {"SmbusBusError", Column::Fast, {End::Completed, false, 0xDDFE, 0x00051009, 0x00000017, kNoInfo, kFull}},
      {"SmbusBusError", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"SmbusBusError", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SmbusBusError", Column::ColdThenFast, {End::Completed, false, 0xDDFE, 0x00051009, 0x00000017, kNoInfo, kFastPath}},
      {"SmbusBusError", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"SavedBitFlipped", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SavedBitFlipped", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SavedBitFlipped", Column::ColdThenS3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"SavedWrongSize", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SavedWrongSize", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SavedWrongSize", Column::ColdThenS3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"SavedWrongVersion", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SavedWrongVersion", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SavedWrongVersion", Column::ColdThenS3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"DimmChanged", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"DimmChanged", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"DimmChanged", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"DimmChanged", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"DimmChanged", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"DimmChanged", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"DimmChanged", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"DimmMoved", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"DimmMoved", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"DimmMoved", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"DimmMoved", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"DimmMoved", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"DimmMoved", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"DimmMoved", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"ClockChangeNeverEnds", Column::Cold, {End::Completed, false, 0xDDA3, 0x00051009, 0x00000016, kNoInfo, kFull}},
      {"ClockChangeNeverEnds", Column::Warm, {End::Completed, false, 0xDDA3, 0x00051009, 0x00000016, kNoInfo, kFull}},
      {"ClockChangeNeverEnds", Column::Fast, {End::Completed, false, 0xDDA3, 0x00051009, 0x00000016, kNoInfo, kFull}},
      {"ClockChangeNeverEnds", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"ClockChangeNeverEnds", Column::ColdThenWarm, {End::Completed, false, 0xDDA3, 0x00051009, 0x00000016, kNoInfo, kFastPath}},
      {"ClockChangeNeverEnds", Column::ColdThenFast, {End::Completed, false, 0xDDA3, 0x00051009, 0x00000016, kNoInfo, kFastPath}},
      {"ClockChangeNeverEnds", Column::ColdThenS3, {End::Completed, false, 0xDDA3, 0x00051009, 0x00000016, kNoInfo, kFastPath}},
      {"IoResetStuck", Column::Cold, {End::Completed, false, 0xDDA6, 0x00051009, 0x00000012, kNoInfo, kFull}},
      {"IoResetStuck", Column::Warm, {End::Completed, false, 0xDDA6, 0x00051009, 0x00000012, kNoInfo, kFull}},
      {"IoResetStuck", Column::Fast, {End::Completed, false, 0xDDA6, 0x00051009, 0x00000012, kNoInfo, kFull}},
      {"IoResetStuck", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"IoResetStuck", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"IoResetStuck", Column::ColdThenFast, {End::Completed, false, 0xDDA6, 0x00051009, 0x00000012, kNoInfo, kFastPath}},
      {"IoResetStuck", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"VrefNeverReady", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"VrefNeverReady", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"VrefNeverReady", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"VrefNeverReady", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"VrefNeverReady", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"VrefNeverReady", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"VrefNeverReady", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"TestEngineNeverDone", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFull}},
      {"TestEngineNeverDone", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFull}},
      {"TestEngineNeverDone", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFull}},
      {"TestEngineNeverDone", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"TestEngineNeverDone", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFull}},
      {"TestEngineNeverDone", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFull}},
      {"TestEngineNeverDone", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"CommandListNeverDone", Column::Cold, {End::Completed, false, 0xDDA6, 0x00051009, 0x00000012, kNoInfo, kFull}},
      {"CommandListNeverDone", Column::Warm, {End::Completed, false, 0xDDA6, 0x00051009, 0x00000012, kNoInfo, kFull}},
      {"CommandListNeverDone", Column::Fast, {End::Completed, false, 0xDDA6, 0x00051009, 0x00000012, kNoInfo, kFull}},
      {"CommandListNeverDone", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"CommandListNeverDone", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"CommandListNeverDone", Column::ColdThenFast, {End::Completed, false, 0xDDA6, 0x00051009, 0x00000012, kNoInfo, kFastPath}},
      {"CommandListNeverDone", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"SelfRefreshExitNeverEnds", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SelfRefreshExitNeverEnds", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SelfRefreshExitNeverEnds", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"SelfRefreshExitNeverEnds", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"SelfRefreshExitNeverEnds", Column::ColdThenWarm, {End::Completed, false, 0xDDF1, 0x00051009, 0x00000001, kNoInfo, kFastPath}},
      {"SelfRefreshExitNeverEnds", Column::ColdThenFast, {End::Completed, false, 0xDDF1, 0x00051009, 0x00000001, kNoInfo, kFastPath}},
      {"SelfRefreshExitNeverEnds", Column::ColdThenS3, {End::Completed, false, 0xDDF1, 0x00051009, 0x00000001, kNoInfo, kFastPath}},
      {"MailboxNeverReady", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MailboxNeverReady", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MailboxNeverReady", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MailboxNeverReady", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"MailboxNeverReady", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MailboxNeverReady", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MailboxNeverReady", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"MgmtSilent", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MgmtSilent", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MgmtSilent", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MgmtSilent", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"MgmtSilent", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MgmtSilent", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MgmtSilent", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"MgmtAbsent", Column::Cold, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MgmtAbsent", Column::Warm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MgmtAbsent", Column::Fast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MgmtAbsent", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"MgmtAbsent", Column::ColdThenWarm, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MgmtAbsent", Column::ColdThenFast, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, 0x0F, kFastPath}},
      {"MgmtAbsent", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"LaneFailsEverywhere", Column::Cold, {End::Completed, false, 0xDDCC, 0x00051009, 0x00000001, kNoInfo, kFull}},
      {"LaneFailsEverywhere", Column::Warm, {End::Completed, false, 0xDDCC, 0x00051009, 0x00000001, kNoInfo, kFull}},
      {"LaneFailsEverywhere", Column::Fast, {End::Completed, false, 0xDDCC, 0x00051009, 0x00000001, kNoInfo, kFull}},
      {"LaneFailsEverywhere", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"LaneFailsEverywhere", Column::ColdThenWarm, {End::Completed, false, 0x00D5, 0x00051009, 0x00000000, kNoInfo, kFastPath}},
      {"LaneFailsEverywhere", Column::ColdThenFast, {End::Completed, false, 0x00D5, 0x00051009, 0x00000000, kNoInfo, kFastPath}},
      {"LaneFailsEverywhere", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
      {"ResetDuringTraining", Column::Cold, {End::Reset, false, 0xDD29, 0x00000000, kNoTable, kNoInfo, kFull}},
      {"ResetDuringTraining", Column::Warm, {End::Reset, false, 0xDD29, 0x00000000, kNoTable, kNoInfo, kFull}},
      {"ResetDuringTraining", Column::Fast, {End::Reset, false, 0xDD29, 0x00000000, kNoTable, kNoInfo, kFull}},
      {"ResetDuringTraining", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      {"ResetDuringTraining", Column::ColdThenWarm, {End::Reset, false, 0xDD24, 0x00000000, kNoTable, kNoInfo, kFastPath}},
      {"ResetDuringTraining", Column::ColdThenFast, {End::Reset, false, 0xDD27, 0x00000000, kNoTable, kNoInfo, kFastPath}},
      {"ResetDuringTraining", Column::ColdThenS3, {End::Reset, false, 0xDD24, 0x00000000, kNoTable, kNoInfo, kFastPath}},
      {"EyesTooNarrow", Column::Cold, {End::Completed, false, 0xDDCC, 0x00051009, 0x00000001, kNoInfo, kFull}},
      {"EyesTooNarrow", Column::Warm, {End::Completed, false, 0xDDCC, 0x00051009, 0x00000001, kNoInfo, kFull}},
      {"EyesTooNarrow", Column::Fast, {End::Completed, false, 0xDDCC, 0x00051009, 0x00000001, kNoInfo, kFull}},
      {"EyesTooNarrow", Column::S3, {End::Completed, false, 0xDD00, 0x00051009, kNoTable, kNoInfo, kFull}},
      // Restored without training, the settings of the earlier boot miss eyes that have
      // narrowed since: the low-memory test fails and no memory is installed.
      {"EyesTooNarrow", Column::ColdThenWarm, {End::Completed, false, 0x00D5, 0x00051009, 0x00000000, kNoInfo, kFastPath}},
      {"EyesTooNarrow", Column::ColdThenFast, {End::Completed, false, 0x00D5, 0x00051009, 0x00000000, kNoInfo, kFastPath}},
      {"EyesTooNarrow", Column::ColdThenS3, {End::Completed, true, 0x0055, 0x00000000, 0x00000000, kNoInfo, kFastPath}},
  };
  return cells;
}

}  // namespace
