/*
 * Follows the programmed memory map into the hand-off block (HOB) list. BuildMemoryRangeList turns
 * the map into range records, and InstallPermanentMemory chooses a block below the top of low
 * DRAM, tests it if the boot mode asks for that, reports resource and SMRAM HOBs and installs the
 * block as permanent memory. ProgramMemoryMap must run first, since the ranges come from its map.
 * Further tests cover the SMRAM HOB rebuild, the memory pool with its summary and the
 * memory-information HOB. The order of HOBs is part of what is checked.
 */
#include "memory/core/permanent_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_bridge_hobs.h"
#include "memory_result_hobs.h"
#include "tests/memory/memory_map_fixture.h"
#include "tests/memory/packed_value.h"

namespace {

using memtest::MapContext;
using memtest::Val;

constexpr uint64_t kMb = 1ull << 20;

// The defaulted comparison covers all four fields, so whole lists can be compared at once, order
// included.
struct Resource {
  uint32_t type, attributes;
  uint64_t start, length;
  bool operator==(const Resource&) const = default;
};
// Lets a failed list comparison print readable entries. std::hex sticks to a stream, so decimal is
// restored for whatever is printed next.
std::ostream& operator<<(std::ostream& os, const Resource& r) {
  return os << "{" << r.type << ", 0x" << std::hex << r.attributes << ", 0x" << r.start << ", 0x"
            << r.length << std::dec << "}";
}

// Lists the resource descriptors in the order they were built. The search must restart from
// NextHob(h), because GetNextHob also considers the HOB it is given and would return the same one
// for ever.
std::vector<Resource> Resources() {
  std::vector<Resource> out;
  for (VOID* h = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GetHobList()); h != nullptr;
       h = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, NextHob(h))) {
    const auto* r = static_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
    out.push_back({r->ResourceType, r->ResourceAttribute, r->PhysicalStart, r->ResourceLength});
  }
  return out;
}

// Returns a pointer into the HOB list, not a copy, or null when no HOB carries the GUID. With
// several it is the first, which matters once a rebuild has retired an older one.
const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK* SmramHob() {
  VOID* hob = GetFirstGuidHob(&kSmmSmramMemoryGuid);
  return hob ? static_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK*>(GetGuidHobData(hob)) : nullptr;
}

// A dword of DRAM whose bit 0 reads back as 1 whatever was written.
class StuckBit : public sim::Device {
 public:
  const std::string& Name() const override { return name_; }
  // The offset is ignored, since the device is claimed over a single dword. A pattern with bit 0
  // set reads back correctly, so the fault shows only with a pattern that has it clear.
  uint64_t Read(uint64_t, unsigned) override { return value_ | 1; }
  void Write(uint64_t, unsigned, uint64_t v) override { value_ = uint32_t(v); }

 private:
  std::string name_ = "stuck-bit";
  uint32_t value_ = 0;
};

// Map A: two channels of 2 x 2048 MB, hole 1024, SMRAM 8 MB (2 MB of it left out of
// the descriptors), remap on: TOLM 3072, SMRAM 3064, TOUM 9216.
struct Installed : MapContext {
  Installed() {
    Dimms({2048, 2048}, {2048, 2048});
    get()->Inputs.SmramExtraMb = 2;
    EXPECT_EQ(ProgramMemoryMap(get()), StepSuccess);
    // The controller's address decode is not programmed here: the machine's plain
    // store stands for the DRAM below the top of low memory.
    harness.platform().dramStore->ClaimLowRange(0);
    PeiMemorySize(64 * kMb);
  }
  // The size is 64 bits wide but the block takes dwords, so it goes in as two halves, low half
  // first.
  void PeiMemorySize(uint64_t bytes) {
    ConfigBlockWrite32(callbackBlock, kMemoryCallbackPeiMemorySizeOffset, uint32_t(bytes));
    ConfigBlockWrite32(callbackBlock, kMemoryCallbackPeiMemorySizeOffset + 4,
                       uint32_t(bytes >> 32));
  }
  // BuildGuidDataHob copies the data into the HOB, so the local vector may end with this call.
  void MemoryTypeInfo(std::initializer_list<EFI_MEMORY_TYPE_INFORMATION> entries) {
    std::vector<EFI_MEMORY_TYPE_INFORMATION> v(entries);
    BuildGuidDataHob(&kMemoryTypeInformationGuid, v.data(), v.size() * sizeof(v[0]));
  }
  // ProgramMemoryMap has already run in the constructor. Whatever a test changes in the config
  // blocks must be in place before this call.
  EFI_STATUS Install(EFI_BOOT_MODE mode) {
    return InstallPermanentMemory(get(), harness.core().Services(), mode, hostBridge);
  }
  std::vector<sim::PeiCore::StatusCodeRecord> Codes() { return harness.core().statusCodes; }
};

TEST(MemoryRangeList, MapAGivesLowDramLegacyWindowDramAndSmram) {
  Installed m;
  MemoryRangeRecord records[16];
  // The count is the capacity on entry and the number of records used on return. A capacity of 15
  // is refused although this map fills only four, so callers must provide all 16.
  UINT32 count = 15;
  EXPECT_EQ(BuildMemoryRangeList(m.get(), records, &count), EFI_BUFFER_TOO_SMALL);
  count = 16;
  ASSERT_EQ(BuildMemoryRangeList(m.get(), records, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 4u);
  struct Expect {
    uint64_t base, cpu, size;
    uint32_t kind;
  } expect[] = {{0, 0, 0xA0000, RangeDram},
                {0xA0000, 0xA0000, 0x60000, RangeReserved},
                {0x100000, 0x100000, 0xBF800000 - 0x100000, RangeDram},
                {0xBF800000, 0xBF800000, 8 * kMb, RangeSmram}};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(Val(records[i].Base), expect[i].base) << i;
    EXPECT_EQ(Val(records[i].CpuBase), expect[i].cpu) << i;
    EXPECT_EQ(Val(records[i].Size), expect[i].size) << i;
    EXPECT_EQ(Val(records[i].Kind), expect[i].kind) << i;
  }
  // The build also has an effect on the hardware: bit 3 of this host-bridge register ends up set.
  EXPECT_EQ(m.Hb(0x88, 1) & 0x08, 0x08u);
}

TEST(MemoryRangeList, EveryRegionKindInOrder) {
  MapContext m;
  m.Dimms({4096, 4096}, {0, 0});
  m->Inputs.RegionRequestMb = 6;
  m->Inputs.ReservedRangeMb = 64;
  m->Outputs.GraphicsStolenMb = 32;
  m->Outputs.GttStolenMb = 2;
  m->Outputs.CarveOutEnable = 1;
  m->Outputs.CarveOut1Size = 1;
  m->Outputs.CarveOut2Size = 1;
  reinterpret_cast<uint8_t*>(&m->Inputs.Config)[kMemoryConfigLegacySmramOffset] = 0x02;
  // The host bridge asks for 4 MB below the top of low memory and 2 MB at a base.
  HostBridgeDataHob data{};
  data.Regions[0].Kind = 1;
  data.Regions[0].SizeMb = 4;
  data.Regions[1].Kind = 2;
  data.Regions[1].SizeMb = 2;
  // The first 24 bytes of the struct are the GUID HOB header. BuildGuidDataHob writes its own, so
  // only the part after it is passed as data.
  BuildGuidDataHob(&kHostBridgeDataHobGuid, reinterpret_cast<uint8_t*>(&data) + 24,
                   sizeof(data) - 24);
  ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);
  const MemoryMapInfo map = m.Map();
  // 3072 - 32 - 2 = 3038; SMRAM 3030, top 3030 - 6 - 64 = 2960, slack 16 -> reserved range
  // 2944, SMRAM 3014 aligned up to 3016 (shift +2). Carve-out 1 at (2944 - 8) down to
  // 64 MB = 2880, carve-out 2 at 2880 - 8 - 64 = 2808.
  ASSERT_EQ(Val(map.ReservedRangeBaseMb), 2944u);
  ASSERT_EQ(Val(map.SmramBaseMb), 3016u);
  MemoryRangeRecord records[16];
  UINT32 count = 16;
  ASSERT_EQ(BuildMemoryRangeList(m.get(), records, &count), EFI_SUCCESS);
  // The records come in build order, not sorted by address: the requested regions at 3010 MB
  // precede the gap at 3008. That gap exists because the reserved range ends at 2944 + 64 = 3008,
  // while SMRAM moved up by 2 MB and left 3010 as the base of the 6 MB of regions. The legacy
  // window is the one record whose CPU address differs from its base.
  struct Expect {
    uint64_t base, cpu, size;
    uint32_t kind;
  } expect[] = {
      {0, 0, 0xA0000, RangeDram},
      {0xA0000, 0xFEDA0000, 0x20000, RangeLegacySmramWindow},
      {0x100000, 0x100000, 2808 * kMb - 0x100000, RangeDram},
      {2808 * kMb, 2808 * kMb, 8 * kMb, RangeReserved},  // carve-out 2
      {2880 * kMb, 2880 * kMb, 8 * kMb, RangeReserved},  // carve-out 1
      {2944 * kMb, 2944 * kMb, 64 * kMb, RangeSecureReserved},
      {3010 * kMb, 3010 * kMb, 6 * kMb, RangeReserved},  // requested regions
      {3008 * kMb, 3008 * kMb, 2 * kMb, RangeDram},      // gap up to them
      {3016 * kMb, 3016 * kMb, 8 * kMb, RangeSmram},
      {(3038ull + 2 - 16) * kMb, (3038ull + 2 - 16) * kMb, 2 * kMb, RangeReserved},  // GTT
      {(3040ull + 2 - 16) * kMb, (3040ull + 2 - 16) * kMb, 32 * kMb, RangeReserved},
  };
  ASSERT_EQ(count, std::size(expect));
  for (unsigned i = 0; i < count; ++i) {
    EXPECT_EQ(Val(records[i].Base), expect[i].base) << i;
    EXPECT_EQ(Val(records[i].CpuBase), expect[i].cpu) << i;
    EXPECT_EQ(Val(records[i].Size), expect[i].size) << i;
    EXPECT_EQ(Val(records[i].Kind), expect[i].kind) << i;
  }
  const auto* hob = static_cast<HostBridgeDataHob*>(GetFirstGuidHob(&kHostBridgeDataHobGuid));
  // The requests are served downwards from SMRAM in list order: 4 MB at 3016 - 4 = 3012, then 2 MB
  // at 3010. The bases are written back into the HOB that made the requests.
  EXPECT_EQ(Val(hob->Regions[0].Base), (3016u - 4) << 20);
  EXPECT_EQ(Val(hob->Regions[1].Base), 3010u << 20);
}

TEST(PermanentMemory, ColdBootInstallsTheTopOfLowDramLessTheTypeInformation) {
  Installed m;
  // kEfiMaxMemoryType ends the list, so the 999 pages after it do not count: 300 pages plus 16
  // more give 316 x 4096 = 0x13C000 bytes.
  m.MemoryTypeInfo({{3, 100}, {4, 200}, {kEfiMaxMemoryType, 0}, {5, 999}});
  UINT64 reserve = 0;
  GetMemoryTypeInfoSize(&reserve);
  EXPECT_EQ(reserve, (300u + 16) * 4096);
  ASSERT_EQ(m.Install(BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS);
  ASSERT_EQ(m.harness.core().memoryInstalls.size(), 1u);
  // The block starts 64 MB below SMRAM: 3064 - 64 = 3000 MB. Only its length is reduced by the
  // type information, 0x4000000 - 0x13C000 = 0x3EC4000.
  EXPECT_EQ(m.harness.core().memoryInstalls[0].base, 0xBB800000u);
  EXPECT_EQ(m.harness.core().memoryInstalls[0].length, 0x3EC4000u);
  // The chosen block comes first, and the DRAM record is cut short at its base so that the two do
  // not overlap. DRAM below 4 GB carries the tested attribute, bit 2 of 0x3C07; the memory above
  // has 0x3C03. The upper memory is split at 8 GB and ends at TOUM, 9 GB.
  const std::vector<Resource> expect = {
      {0, 0x3C07, 0xBB800000, 64 * kMb},  {0, 0x3C07, 0, 0xA0000},
      {5, 0, 0xA0000, 0x60000},           {0, 0x3C07, 0x100000, 0xBB800000 - 0x100000},
      {5, 0, 0xBF800000, 8 * kMb},        {0, 0x3C03, 4ull << 30, 4ull << 30},
      {0, 0x3C03, 8ull << 30, 1ull << 30}};
  EXPECT_EQ(Resources(), expect);
  ASSERT_EQ(m.Codes().size(), 1u);
  EXPECT_EQ(m.Codes()[0].type, EFI_PROGRESS_CODE);
  EXPECT_EQ(m.Codes()[0].value, 0x00051006u);
  // The permanent memory was tested in 256 KB steps.
  EXPECT_EQ(m.machine().CountAccesses(sim::AccessKind::MmioWrite, 0xBB800000 + 0x40000), 1u);
  EXPECT_EQ(m.machine().CountAccesses(sim::AccessKind::MmioWrite, 0xBB800000 + 4), 0u);

  // SMRAM: 8 MB less 2 MB described, then split into the 4 KB piece and the rest.
  const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK* smram = SmramHob();
  ASSERT_NE(smram, nullptr);
  // 8 - 2 = 6 MB are described, cut into 0x1000 and 0x5FF000 bytes. The small first piece differs
  // in state by bit 4, the allocated flag, which keeps it from being handed out.
  ASSERT_EQ(smram->NumberOfSmmReservedRegions, 2u);
  EXPECT_EQ(smram->Descriptor[0].PhysicalStart, 0xBF800000u);
  EXPECT_EQ(smram->Descriptor[0].CpuStart, 0xBF800000u);
  EXPECT_EQ(smram->Descriptor[0].PhysicalSize, 0x1000u);
  EXPECT_EQ(smram->Descriptor[0].RegionState, 0x1Au);
  EXPECT_EQ(smram->Descriptor[1].PhysicalStart, 0xBF801000u);
  EXPECT_EQ(smram->Descriptor[1].CpuStart, 0xBF801000u);
  EXPECT_EQ(smram->Descriptor[1].PhysicalSize, 0x5FF000u);
  EXPECT_EQ(smram->Descriptor[1].RegionState, 0x0Au);
  // Only the rebuilt HOB is found: the first one lost its GUID.
  EXPECT_EQ(GetNextGuidHob(&kSmmSmramMemoryGuid, NextHob(GetFirstGuidHob(&kSmmSmramMemoryGuid))),
            nullptr);
  const VOID* acpi = GetFirstGuidHob(&kAcpiVariableHobGuid);
  ASSERT_NE(acpi, nullptr);
  // The HOB is a 24-byte header and one 32-byte descriptor, a copy of the 4 KB piece.
  EXPECT_EQ(static_cast<const EFI_HOB_GUID_TYPE*>(acpi)->Header.HobLength, 24u + 32);
  EXPECT_EQ(std::memcmp(GetGuidHobData(const_cast<VOID*>(acpi)), &smram->Descriptor[0], 32), 0);
}

TEST(PermanentMemory, SmramHobFailureIsTheOnlyErrorAndNothingIsInstalled) {
  Installed m;
  // Resource HOBs for the chosen range and the four records come first.
  m.harness.core().FailCreateHob(6);
  EXPECT_EQ(m.Install(BOOT_WITH_FULL_CONFIGURATION), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(m.harness.core().memoryInstalls.empty());
  EXPECT_EQ(SmramHob(), nullptr);
}

TEST(PermanentMemory, AFailingDwordIsReportedAndTheRangeKeepsItsAttributes) {
  Installed m;
  m.PeiMemorySize(2 * kMb);
  const uint64_t chosen = 0xBF800000 - 2 * kMb;
  StuckBit stuck;
  // The coarse test probes one dword every 256 KB, which is eight in a 2 MB block. The fault is
  // put on the fourth of them, since anywhere between two probes it would go unnoticed.
  m.machine().ClaimMmio(chosen + 3 * 0x40000, chosen + 3 * 0x40000 + 3, stuck);
  UINT64 failing = 0;
  // Called directly first, because the installation reports only a status code and not the failing
  // address.
  EXPECT_EQ(TestMemoryRange(&failing, MemoryTestCoarse, chosen, 2 * kMb), EFI_DEVICE_ERROR);
  EXPECT_EQ(failing, chosen + 3 * 0x40000);
  ASSERT_EQ(m.Install(BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS);
  const std::vector<Resource> r = Resources();
  ASSERT_FALSE(r.empty());
  // The result is not acted on: only the status code below tells of the failure.
  EXPECT_EQ(r[0], (Resource{0, 0x3C07, chosen, 2 * kMb}));
  EXPECT_EQ(r[1].attributes, 0x3C07u);
  const auto codes = m.Codes();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[1].type, EFI_ERROR_CODE | EFI_ERROR_MAJOR);
  EXPECT_EQ(codes[1].value, kStatusMemoryUncorrectable);
  // The memory is still handed over: the failure is reported, not acted on.
  ASSERT_EQ(m.harness.core().memoryInstalls.size(), 1u);
  EXPECT_EQ(m.harness.core().memoryInstalls[0].base, chosen);
}

TEST(PermanentMemory, DiagnosticBootTestsEveryDword) {
  MapContext m;
  m.Dimms({2048, 0}, {0, 0});
  ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);
  m.harness.platform().dramStore->ClaimLowRange(0);  // no decode programmed: the plain store
  // A small map keeps the dword test short: low DRAM up to 1.5 MB, no SMRAM.
  MemoryMapInfo map = m.Map();
  // The map is edited in a local copy and stored back after ProgramMemoryMap, which would
  // otherwise compute a new top.
  map.RegionTopAddress = 0x180000;
  m->Outputs.MemoryMap = map;
  m->Inputs.SmramSizeMb = 0;
  ConfigBlockWrite32(m.callbackBlock, kMemoryCallbackPeiMemorySizeOffset, 0x10000);
  // 64 KB are 16384 dwords, so the access log is switched off; this test does not need it.
  m.machine().traceLimit = 0;
  const uint64_t chosen = 0x180000 - 0x10000;
  StuckBit stuck;
  // Offset 4 is not on a 256 KB step, so the coarse test would miss it. The error code below
  // therefore proves that the dword test ran.
  m.machine().ClaimMmio(chosen + 4, chosen + 7, stuck);
  ASSERT_EQ(InstallPermanentMemory(m.get(), m.harness.core().Services(),
                                   BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS, m.hostBridge),
            EFI_SUCCESS);
  const std::vector<Resource> r = Resources();
  EXPECT_EQ(r[0], (Resource{0, 0x3C07, chosen, 0x10000}));
  const auto& codes = m.harness.core().statusCodes;
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[1].value, kStatusMemoryUncorrectable) << "the bad dword was found";
  EXPECT_EQ(r[1], (Resource{0, 0x3C07, 0, 0xA0000}));
  // Index 3, because the legacy window at 0xA0000 is entry 2. This record again ends where the
  // chosen block begins.
  EXPECT_EQ(r[3], (Resource{0, 0x3C07, 0x100000, chosen - 0x100000}));
  // Without SMRAM the SMRAM HOB has room for one descriptor and counts none; the
  // ACPI-variable HOB is zero-filled.
  const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK* smram = SmramHob();
  ASSERT_NE(smram, nullptr);
  EXPECT_EQ(smram->NumberOfSmmReservedRegions, 0u);
  VOID* acpi = GetFirstGuidHob(&kAcpiVariableHobGuid);
  ASSERT_NE(acpi, nullptr);
  const EFI_SMRAM_DESCRIPTOR zero{};
  EXPECT_EQ(std::memcmp(GetGuidHobData(acpi), &zero, sizeof(zero)), 0);
}

TEST(PermanentMemory, S3ResumeInstallsTheSavedRangeUntestedAndSilently) {
  Installed m;
  // On resume the block comes from the base and size stored in this config block, not from the top
  // of low DRAM.
  ConfigBlockWrite32(m.hostBridge, kHostBridgeMiscS3MemoryBaseOffset, 0x20000000);
  ConfigBlockWrite32(m.hostBridge, kHostBridgeMiscS3MemoryBaseOffset + 4, 0);
  ConfigBlockWrite32(m.hostBridge, kHostBridgeMiscS3MemorySizeOffset, 0x01000000);
  // 0xC0000000 is TOLM in this map, so writes below it are writes to DRAM. The setup may have made
  // some, hence the count before and after.
  const size_t writesBefore = m.machine().Count([](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::MmioWrite && r.address < 0xC0000000;
  });
  ASSERT_EQ(m.Install(BOOT_ON_S3_RESUME), EFI_SUCCESS);
  EXPECT_TRUE(m.Codes().empty());
  ASSERT_EQ(m.harness.core().memoryInstalls.size(), 1u);
  EXPECT_EQ(m.harness.core().memoryInstalls[0].base, 0x20000000u);
  EXPECT_EQ(m.harness.core().memoryInstalls[0].length, 0x01000000u);
  // The installed block gets no resource HOB of its own on resume, and the DRAM record runs uncut
  // up to SMRAM. Nothing is marked as tested.
  const std::vector<Resource> expect = {{0, 0x3C03, 0, 0xA0000},
                                        {5, 0, 0xA0000, 0x60000},
                                        {0, 0x3C03, 0x100000, 0xBF800000 - 0x100000},
                                        {5, 0, 0xBF800000, 8 * kMb},
                                        {0, 0x3C03, 4ull << 30, 4ull << 30},
                                        {0, 0x3C03, 8ull << 30, 1ull << 30}};
  EXPECT_EQ(Resources(), expect);
  // No DRAM was touched.
  EXPECT_EQ(m.machine().Count([](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::MmioWrite && r.address < 0xC0000000;
  }),
            writesBefore);
}

// Later phases treat untested memory as unusable: a boot that runs no test (this boot
// mode, or any after a warm reset) still describes its memory as tested.
TEST(PermanentMemory, ABootWithoutTheTestStillDescribesMemoryAsTested) {
  Installed m;
  const size_t writesBefore = m.machine().Count([](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::MmioWrite && r.address < 0xC0000000;
  });
  ASSERT_EQ(m.Install(BOOT_ASSUMING_NO_CONFIGURATION_CHANGES), EFI_SUCCESS);
  EXPECT_EQ(m.machine().Count([](const sim::AccessRecord& r) {
    return r.kind == sim::AccessKind::MmioWrite && r.address < 0xC0000000;
  }),
            writesBefore)
      << "no test ran";
  const std::vector<Resource> r = Resources();
  ASSERT_GE(r.size(), 4u);
  // Entry 0 is the chosen block, 1 the DRAM below 640 KB and 3 the DRAM above 1 MB; entry 2 is the
  // reserved legacy window, which carries no such attributes.
  EXPECT_EQ(r[0].attributes, 0x3C07u);
  EXPECT_EQ(r[1].attributes, 0x3C07u);
  EXPECT_EQ(r[3].attributes, 0x3C07u);
  EXPECT_EQ(m.Codes().size(), 1u);  // the memory-test progress code
}

TEST(PermanentMemory, ReclaimMarksTheUpperPiecesReserved) {
  MapContext m;
  m.Dimms({4096, 4096}, {4096, 4096});
  m.Features(kFeatureRemap | kFeatureReclaimBelow4G);
  ASSERT_EQ(ProgramMemoryMap(m.get()), StepSuccess);  // TOM 16 GB, TOUM 17 GB
  // A block of 1 MB. Only the low dword is written here.
  ConfigBlockWrite32(m.callbackBlock, kMemoryCallbackPeiMemorySizeOffset, 1 << 20);
  ASSERT_EQ(InstallPermanentMemory(m.get(), m.harness.core().Services(),
                                   BOOT_ASSUMING_NO_CONFIGURATION_CHANGES, m.hostBridge),
            EFI_SUCCESS);
  std::vector<Resource> upper;
  for (const Resource& r : Resources()) {
    if (r.start >= (4ull << 30)) upper.push_back(r);
  }
  // The memory above 4 GB is reported in pieces of at most 4 GB. With reclaim on, a piece that
  // ends above 8 GB is reserved, so only the first stays system memory; the last is the 1 GB up to
  // TOUM.
  const std::vector<Resource> expect = {{0, 0x3C03, 4ull << 30, 4ull << 30},
                                        {5, 0, 8ull << 30, 4ull << 30},  // ends above 8 GB
                                        {5, 0, 12ull << 30, 4ull << 30},
                                        {5, 0, 16ull << 30, 1ull << 30}};
  EXPECT_EQ(upper, expect);
}

TEST(SmramRebuild, WithoutAnSmramHobNothingIsFoundAndWithoutDescriptorsNothingSplits) {
  MapContext m;
  EXPECT_EQ(RebuildMemoryMapHob(), EFI_NOT_FOUND);
  auto* block = static_cast<EFI_SMRAM_HOB_DESCRIPTOR_BLOCK*>(
      BuildGuidHob(&kSmmSmramMemoryGuid, SmramHobDataBytes(0)));
  // The block is zeroed by hand so that its descriptor count is 0.
  std::memset(block, 0, SmramHobDataBytes(0));
  EXPECT_EQ(RebuildMemoryMapHob(), EFI_SUCCESS);
  // With nothing to split no new HOB is built, and the old one keeps its GUID and its place.
  EXPECT_EQ(SmramHob(), block);
  EXPECT_EQ(block->NumberOfSmmReservedRegions, 0u);
}

TEST(SmramRebuild, LegacyDescriptorsBelowOneMbAreDropped) {
  MapContext m;
  auto* block = static_cast<EFI_SMRAM_HOB_DESCRIPTOR_BLOCK*>(
      BuildGuidHob(&kSmmSmramMemoryGuid, SmramHobDataBytes(2)));
  block->NumberOfSmmReservedRegions = 2;
  block->Descriptor[0] = {0xA0000, 0xFEDA0000, 0x20000, 0x2};
  block->Descriptor[1] = {0x7F800000, 0x7F800000, 0x400000, 0xA};
  ASSERT_EQ(RebuildMemoryMapHob(), EFI_SUCCESS);
  const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK* rebuilt = SmramHob();
  ASSERT_NE(rebuilt, block);
  // The count is 2 again, but not the same two: the legacy entry is gone, and the 4 MB entry
  // became 0x1000 + 0x3FF000 bytes.
  ASSERT_EQ(rebuilt->NumberOfSmmReservedRegions, 2u);
  EXPECT_EQ(rebuilt->Descriptor[0].PhysicalStart, 0x7F800000u);
  EXPECT_EQ(rebuilt->Descriptor[0].PhysicalSize, 0x1000u);
  EXPECT_EQ(rebuilt->Descriptor[0].RegionState, 0x1Au);
  EXPECT_EQ(rebuilt->Descriptor[1].PhysicalStart, 0x7F801000u);
  EXPECT_EQ(rebuilt->Descriptor[1].PhysicalSize, 0x3FF000u);
}

TEST(SmramRebuild, AnSmramHobWhoseCountRunsPastItsLengthIsLeftAlone) {
  MapContext m;
  // Another module's HOB: room for one descriptor, a count of 100.
  auto* foreign = static_cast<EFI_SMRAM_HOB_DESCRIPTOR_BLOCK*>(
      BuildGuidHob(&kSmmSmramMemoryGuid, SmramHobDataBytes(1)));
  std::memset(foreign, 0, SmramHobDataBytes(1));
  // A hundred descriptors of 32 bytes cannot fit in a HOB made for one. Trusting the count would
  // read on into the HOBs that follow.
  foreign->NumberOfSmmReservedRegions = 100;
  auto* block = static_cast<EFI_SMRAM_HOB_DESCRIPTOR_BLOCK*>(
      BuildGuidHob(&kSmmSmramMemoryGuid, SmramHobDataBytes(1)));
  block->NumberOfSmmReservedRegions = 1;
  block->Descriptor[0] = {0x7F800000, 0x7F800000, 0x400000, 0xA};
  ASSERT_EQ(RebuildMemoryMapHob(), EFI_SUCCESS);
  VOID* first = GetFirstGuidHob(&kSmmSmramMemoryGuid);
  // The search still finds the other module's HOB first, so a reader that takes only the first
  // match does not see the rebuilt one here.
  ASSERT_EQ(GetGuidHobData(first), foreign) << "the foreign HOB keeps its GUID";
  EXPECT_EQ(foreign->NumberOfSmmReservedRegions, 100u);
  // Ours was split and retired; the rebuilt one follows it.
  VOID* rebuilt = GetNextGuidHob(&kSmmSmramMemoryGuid, NextHob(first));
  ASSERT_NE(rebuilt, nullptr);
  const auto* r = static_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK*>(GetGuidHobData(rebuilt));
  ASSERT_EQ(r->NumberOfSmmReservedRegions, 2u);
  EXPECT_EQ(r->Descriptor[0].PhysicalSize, 0x1000u);
  EXPECT_EQ(r->Descriptor[1].PhysicalStart, 0x7F801000u);
  // Nothing follows the rebuilt HOB, which shows that the split one was retired and the list holds
  // no duplicate.
  EXPECT_EQ(GetNextGuidHob(&kSmmSmramMemoryGuid, NextHob(rebuilt)), nullptr);
}

TEST(MemoryRangeList, AHostBridgeDataHobTooShortForTheRequestsIsNotTouched) {
  MapContext m;
  // Eight data bytes: the first request's kind and size, then the next HOB.
  auto* shortHob = static_cast<uint8_t*>(BuildGuidHob(&kHostBridgeDataHobGuid, 8));
  std::memset(shortHob, 0, 8);
  shortHob[0] = 1;  // kind 1, 4 MB
  shortHob[1] = 4;
  const uint64_t next[2] = {0x1122334455667788ull, 0x99AABBCCDDEEFF00ull};
  ASSERT_NE(BuildGuidDataHob(&kMemoryTypeInformationGuid, next, sizeof next), nullptr);
  // The snapshot spans the 8 data bytes, the next HOB's 24-byte header and its 16 bytes of data. A
  // base written past the short HOB would land in that neighbour, and a check of the first 8 bytes
  // alone would miss it.
  const std::vector<uint8_t> before(shortHob, shortHob + 8 + 24 + sizeof next);
  AssignRequestedRegions(6, 3010u << 20);
  EXPECT_EQ(std::vector<uint8_t>(shortHob, shortHob + before.size()), before);
}

TEST(MemoryPool, HeaderTrailerAndSummary) {
  MapContext m;
  // Pool code 1: one pool byte, 41 data bytes.
  auto* data = static_cast<uint8_t*>(BuildGuidHob(&kMemoryInitPoolHobGuid, 41));
  std::memset(data, 0, 41);
  VOID* hob = data - sizeof(EFI_HOB_GUID_TYPE);
  // The area is cut into a 12-byte header, 17 bytes of pool and a 12-byte trailer: 12 + 17 + 12 =
  // 41. The header holds the address of the pool and its size, and the trailer at 29 holds the
  // address just past the area. Addresses are stored as 32 bits.
  ASSERT_EQ(InitMemoryPool(m.get(), data, 41), 0u);
  EXPECT_EQ(m->Inputs.MemoryPoolPtr, data);
  EXPECT_EQ(Val(m->Inputs.MemoryPoolSize), 41u);
  uint32_t word;
  std::memcpy(&word, data, 4);
  EXPECT_EQ(word, uint32_t(uintptr_t(data + 12)));
  std::memcpy(&word, data + 4, 4);
  EXPECT_EQ(word, 17u);
  std::memcpy(&word, data + 29, 4);
  EXPECT_EQ(word, uint32_t(uintptr_t(data + 41)));
  EXPECT_EQ(data[37], 0x02);

  // From here on the summary takes over the start of the same HOB, so it must not be written while
  // the pool header is still needed.
  m->Inputs.BootPath = FastBoot;
  m->Inputs.SmramSizeMb = 8;
  m->Inputs.ReservedRangeMb = 64;
  m->Inputs.MmioSizeMb = 1024;
  m->Inputs.PciExpressBase = 0xF0000000;
  MemoryMapInfo map{};
  map.SmramBaseMb = 2880;
  map.ReservedRangeBaseMb = 2816;
  map.GttBaseMb = 2888;
  m->Outputs.MemoryMap = map;
  FillMemoryInitSummary(m.get(), hob);
  // Little-endian dwords: SMRAM size 8 and base 0x0B40 = 2880, reserved range 64 and base 0x0B00 =
  // 2816, GTT base 0x0B48 = 2888, hole 0x0400 = 1024, and the PCI Express base last.
  const uint8_t expect[36] = {2,    0,    0, 0, 3,  0, 0, 0, 8, 0,    0, 0,
                              0x40, 0x0B, 0, 0, 64, 0, 0, 0, 0, 0x0B, 0, 0,
                              0x48, 0x0B, 0, 0, 0,  4, 0, 0, 0, 0,    0, 0xF0};
  EXPECT_EQ(std::memcmp(data, expect, 36), 0);
  FillMemoryInitSummary(m.get(), nullptr);  // no pool HOB: nothing to write
}

// Both calls return 1, but the pointer is stored either way: an area of size 0 is recorded with
// its address and is not written to.
TEST(MemoryPool, NoAreaSetsNoPool) {
  MapContext m;
  uint8_t area[64] = {};
  EXPECT_EQ(InitMemoryPool(m.get(), nullptr, 64), 1u);
  EXPECT_EQ(m->Inputs.MemoryPoolPtr, nullptr);
  EXPECT_EQ(InitMemoryPool(m.get(), area, 0), 1u);
  EXPECT_EQ(m->Inputs.MemoryPoolPtr, area);
  EXPECT_EQ(Val(m->Inputs.MemoryPoolSize), 0u);
  EXPECT_EQ(area[0], 0);
}

// ---- the memory-information HOB ----

void SetIdentity(MemoryInitContext* ctx, unsigned ch, unsigned d, uint8_t type, uint8_t busWidth) {
  SavedDimmIdentity id{};
  id.DramType = type;
  id.ModuleType = 0x02;
  id.BusWidth = busWidth;
  // Each byte encodes its own index, so a copy that starts at the wrong offset gives visibly
  // different values.
  for (unsigned i = 0; i < 29; ++i) id.ModuleId[i] = uint8_t(0x40 + i);
  ctx->Saved.Controller.Channels[ch].DimmIdentity[d] = id;
}

const MemoryInfoHobData* InfoHob() {
  VOID* hob = GetFirstGuidHob(&kMemoryInfoHobGuid);
  if (!hob) return nullptr;
  // The data is 685 bytes; with the 24-byte header that is 709, and HOB lengths are rounded up to
  // a multiple of 8, which gives 712.
  EXPECT_EQ(static_cast<EFI_HOB_GUID_TYPE*>(hob)->Header.HobLength, 24u + 685 + 3);  // 8-aligned
  return static_cast<const MemoryInfoHobData*>(GetGuidHobData(hob));
}

TEST(MemoryInfoHob, OneDdr4DimmFromTheSavedData) {
  MapContext m;
  m.Dimms({8192, 0}, {0, 0});
  MemoryInitContext* c = m.get();
  c->Outputs.MemoryType = Ddr4;
  c->Outputs.MaxDataRate = 2400;
  c->Outputs.DataRate = 2133;
  c->Outputs.EccEnabled = 0;
  c->Outputs.MemoryMap.TotalMb = 8192;
  c->Outputs.Controller.HostBridgeDeviceId = 0x0C20;
  c->Outputs.Controller.HostBridgeRevision = 6;
  c->Outputs.Controller.Channels[0].Dimms[0].Ranks = 2;
  c->Outputs.Controller.Channels[0].TurnaroundCopy[15] = 0x77;
  c->Saved.MemoryType = Ddr4;
  c->Saved.ProfileMask = 1;
  c->Saved.RequestedClockRatio = 16;
  c->Saved.Controller.Status = StatusPresent;
  c->Saved.Controller.ChannelCount = 1;
  c->Saved.Controller.Channels[0].Status = StatusPresent;
  c->Saved.Controller.Channels[0].DimmCount = 1;
  // Both the missing channel and the missing second DIMM are set up here, so the zero checks
  // further down have something to catch.
  c->Saved.Controller.Channels[1].Status = StatusNotPresent;
  SetIdentity(c, 0, 0, 0x0C, 0x03);
  SetIdentity(c, 1, 1, 0x0C, 0x02);  // saved identity of an absent DIMM is not reported
  c->Outputs.Controller.Channels[0].Dimms[1].Status = StatusNotPresent;
  BuildMemoryInfoHob(c);
  const MemoryInfoHobData* info = InfoHob();
  ASSERT_NE(info, nullptr);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(info);
  EXPECT_EQ(raw[0x000], 1);
  EXPECT_EQ(raw[0x001] | raw[0x002] << 8, 64);  // 8 << 3
  EXPECT_EQ(raw[0x003], 0);
  EXPECT_EQ(raw[0x004] | raw[0x005] << 8, 2400);
  EXPECT_EQ(raw[0x006] | raw[0x007] << 8, 2133);
  EXPECT_EQ(raw[0x008], 3);  // no ECC
  EXPECT_EQ(raw[0x00F] | raw[0x010] << 8, 8192);
  EXPECT_EQ(raw[0x01B], 1);
  EXPECT_EQ(raw[0x01C], 16);
  EXPECT_EQ(raw[0x02E], StatusPresent);
  EXPECT_EQ(raw[0x02F] | raw[0x030] << 8, 0x0C20);
  EXPECT_EQ(raw[0x031], 6);
  EXPECT_EQ(raw[0x032], 1);
  // The offsets follow from the record sizes: a DIMM takes 61 bytes and a channel 309. Channel 0
  // starts at 0x033 and its DIMMs at 0x0AB; two of them end at 0x125, where the turnaround copy
  // starts. Two channels end at 0x29D, and the last 16 bytes up to 0x2AD stay zero.
  const uint8_t* ch0 = raw + 0x033;
  EXPECT_EQ(ch0[0], StatusPresent);
  EXPECT_EQ(ch0[1], 0);
  EXPECT_EQ(ch0[2], 1);
  EXPECT_EQ(ch0[0x125 + 15], 0x77);
  const uint8_t* dimm0 = ch0 + 0x0AB;
  EXPECT_EQ(dimm0[0], StatusPresent);
  EXPECT_EQ(dimm0[1], 0);
  EXPECT_EQ(dimm0[2] | dimm0[3] << 8 | dimm0[4] << 16, 8192);
  EXPECT_EQ(dimm0[6] | dimm0[7] << 8, 0x4140);  // identity bytes 0 and 1
  // For DDR4 the part number is 20 bytes from identity byte 9, which ends exactly on the last one,
  // byte 28.
  for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(dimm0[0x08 + i], 0x40 + 9 + i) << i;
  EXPECT_EQ(dimm0[0x1C], 2);
  EXPECT_EQ(dimm0[0x1D], 0x0C);
  EXPECT_EQ(dimm0[0x1E], 0x02);
  EXPECT_EQ(dimm0[0x1F], 0x03);
  for (unsigned i = 0; i < 29; ++i) EXPECT_EQ(dimm0[0x20 + i], 0x40 + i) << i;
  const uint8_t* dimm1 = dimm0 + 61;
  EXPECT_EQ(dimm1[0], StatusNotPresent);
  EXPECT_EQ(dimm1[1], 1);
  // An absent DIMM reports its status and its index and nothing else.
  for (unsigned i = 2; i < 61; ++i) EXPECT_EQ(dimm1[i], 0) << i;
  const uint8_t* ch1 = ch0 + 309;
  EXPECT_EQ(ch1[1], 1);
  // The same for the second DIMM of channel 1, whose saved identity was filled in above.
  for (unsigned i = 0x0AB + 61 + 2; i < 0x0AB + 122; ++i) EXPECT_EQ(ch1[i], 0) << i;
  for (unsigned i = 0x29D; i < 0x2AD; ++i) EXPECT_EQ(raw[i], 0) << i;
}

TEST(MemoryInfoHob, Ddr3PartNumberStaysInsideTheIdentity) {
  MapContext m;
  m.Dimms({0, 0}, {0, 4096});
  MemoryInitContext* c = m.get();
  c->Outputs.MemoryType = Ddr3;
  c->Outputs.EccEnabled = 1;
  c->Saved.MemoryType = Ddr3;
  // The value serves as a guard: reading 20 bytes from the DDR3 start would run two bytes past the
  // identity and bring 0xFF into the HOB.
  c->Saved.DataRate = 0xFFFFFFFF;  // lies right after the last DIMM's identity
  SetIdentity(c, 1, 1, 0x0B, 0x0B);
  BuildMemoryInfoHob(c);
  const MemoryInfoHobData* info = InfoHob();
  ASSERT_NE(info, nullptr);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(info);
  EXPECT_EQ(raw[0x008], 5);                     // single-bit ECC
  // Only the low three bits give the width. Bit 3 of 0x0B does not count, so the result is the
  // same 64 as for 0x03.
  EXPECT_EQ(raw[0x001] | raw[0x002] << 8, 64);  // bus-width byte 0x0B: 8 << 3
  const uint8_t* dimm = raw + 0x033 + 309 + 0x0AB + 61;
  // The DDR3 part number starts at identity byte 11, so only 18 bytes remain up to byte 28. The
  // other two of the 20 are left zero.
  for (unsigned i = 0; i < 18; ++i) EXPECT_EQ(dimm[0x08 + i], 0x40 + 11 + i) << i;
  EXPECT_EQ(dimm[0x08 + 18], 0);
  EXPECT_EQ(dimm[0x08 + 19], 0);
}

TEST(MemoryInfoHob, NotBuiltWhenTheHobCannotBeMade) {
  MapContext m;
  // The first HOB request is the information HOB itself. The function returns nothing, so a
  // missing HOB is the only sign of the failure.
  m.harness.core().FailCreateHob(1);
  BuildMemoryInfoHob(m.get());
  EXPECT_EQ(GetFirstGuidHob(&kMemoryInfoHobGuid), nullptr);
}

}  // namespace
