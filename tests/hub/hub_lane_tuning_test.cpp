// Lane tuning: table selection, the version check against the management
// controller and its HOB, the ownership filter of the table records, the per-port
// overrides with the root ports' link toggling, and the group setting.
#include "hub/hub_lane_tuning.h"

#include <gtest/gtest.h>

#include <cstring>

#include "chipset/io_hub_identity.h"
#include "config_block_guids.h"
#include "hub/hub_lanes.h"
#include "hub/root_ports.h"
#include "hub_fixture.h"
#include "mgmt/mgmt_functions.h"
#include "mgmt/mgmt_transport.h"
#include "platform/common/policy_lookup.h"
#include "platform/platform.h"

namespace {

using hubtest::HubFixture;
using hubtest::PrivateWrite;
using sim::HubClass;

constexpr HubLaneTuningRecord Rec(UINT8 port, UINT32 value, UINT16 offset, UINT8 owner) {
  return HubLaneTuningRecord{port, {0, 0, 0}, value, offset, owner, 0};
}

// Values are all different, so a write can be traced back to its record. Offsets from 0x8000 are
// split into groups of 0x200: 0x8364 falls in group 1 and 0x8B00 in group 5. Owners 0x10 and 0x11
// mark records that no lane's owner has to match.
const HubLaneTuningRecord kRecords[] = {
    Rec(0xE9, 0x11111111, 0x8000, 0x10),  // PHY-wide
    Rec(0xE9, 0x22222222, 0x8364, 0),     // root-port group 1
    Rec(0xE9, 0x33333333, 0x8564, 0),     // root-port group 2
    Rec(0xE9, 0x44444444, 0xC010, 0x11),  // other range
    Rec(0xB0, 0x55555555, 0x8764, 3),     // group 3 of 0xB0: never owned by 3
    Rec(0xA8, 0x66666666, 0x8B00, 2),     // group 5 of 0xA8
    Rec(0xA9, 0x77777777, 0x8364, 0),
};
const HubLaneTable kTable{0x0102, kRecords, sizeof kRecords / sizeof kRecords[0]};
// Has its own version and a single record, so picking slot 1 of kSet by mistake shows up in both
// the version check and the writes.
const HubLaneTable kOther{0x0999, kRecords, 1};
const HubLaneTableSet kSet{{&kTable, &kOther, &kTable, &kTable, &kTable}};

struct LaneFixture : HubFixture {
  explicit LaneFixture(HubClass hub, unsigned stepping = 0) : HubFixture(hub) {
    board().hubBridge = sim::HubBridgeIdentity(hub, stepping);
    board().policy.Block(kLaneTableCheckConfigBlockGuid, 0x20).Set32(0x1C, 1);
    // Bits 2-3 start as 11 so that a limit to 01 is visible as 0x4, and an untouched word still
    // reads 0xC.
    board().policy.Block(kProcessorPcieConfigBlockGuid, 0x20).Set32(0x1C, 0x0000000C);
  }
  // Brings up everything the version check talks to. The trace is cleared last, so the setup's own
  // accesses don't show up in PrivateWrites or StatusReads. ASSERT_EQ returns from this helper
  // only, not from the test that called it.
  void PrepareWithMgmt(sim::BootKind kind = sim::BootKind::Cold) {
    sim::BootOptions options;
    options.kind = kind;
    harness.Prepare(options);
    // Preparing rebuilds the machine, so the cost of a pause, 10 us, has to be set afterwards.
    harness.machine().costs.pausePs = 10'000'000;
    harness.InstallMasterBootModePpi();
    harness.InstallPolicy();
    ASSERT_EQ(MgmtConfigureFunctions(), EFI_SUCCESS);
    ASSERT_EQ(MgmtInstallMessagePpi(), EFI_SUCCESS);
    harness.machine().ClearTrace();
  }
  // Searches the installed policy bytes, not the board's policy, so it shows changes made by the
  // code under test, and writes through the pointer take effect at once. Returns null if the block
  // is absent.
  ConfigBlockHeader* PolicyBlock(const EFI_GUID& guid) {
    ConfigBlockHeader* block = nullptr;
    GetConfigBlock(reinterpret_cast<ConfigBlockContainerHeader*>(harness.policyBytes().data()),
                   &guid, &block);
    return block;
  }
  uint32_t PcieSpeedWord() {
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<uint8_t*>(PolicyBlock(kProcessorPcieConfigBlockGuid)) + 0x1C,
                4);
    return v;
  }
  // Counts messages since the machine was prepared; clearing the trace doesn't reset it.
  size_t Queries() { return harness.platform().mgmt->window(0)->received.size(); }
  const LaneTableVersionHob* Hob() {
    VOID* hob = GetFirstGuidHobOfSize(&kLaneTableVersionHobGuid, sizeof(LaneTableVersionHob));
    return hob ? static_cast<const LaneTableVersionHob*>(GetGuidHobData(hob)) : nullptr;
  }
  sim::MgmtControllerSettings& answers() { return harness.platform().mgmt->answers(); }
};

TEST(HubLaneTables, SelectionBySubFamilyAndStepping) {
  // Steppings 0-1 and 2-3 share a table within a sub-family. Results are compared by address, so
  // two tables with equal contents would still be told apart.
  struct Case {
    HubClass hub;
    unsigned stepping;
    int table;  // -1: none
  } cases[] = {{HubClass::Series1SubFamily1, 0, 0}, {HubClass::Series1SubFamily1, 1, 0},
               {HubClass::Series1SubFamily1, 2, 1}, {HubClass::Series1SubFamily1, 3, 1},
               {HubClass::Series2, 0, 2},           {HubClass::Series2, 1, 2},
               {HubClass::Series2, 2, 3},           {HubClass::Series2, 3, 3},
               {HubClass::Series1SubFamily2, 0, 4}, {HubClass::Series2, sim::kHubUnlistedStepping, -1},
               {HubClass::Unrecognised, 0, -1}};
  for (const Case& c : cases) {
    HubFixture f(c.hub);
    f.board().hubBridge = sim::HubBridgeIdentity(c.hub, c.stepping);
    f.Prepare();
    const HubLaneTable* t = HubLaneSelectTable(kHubLaneBuiltInTables);
    if (c.table < 0) {
      EXPECT_EQ(t, nullptr) << c.stepping;
    } else {
      EXPECT_EQ(t, kHubLaneBuiltInTables.Tables[c.table]) << c.stepping;
    }
  }
}

TEST(HubLaneTables, BuiltInTablesSetBit3OfTheGroupRegisterLast) {
  for (const HubLaneTable* t : kHubLaneBuiltInTables.Tables) {
    ASSERT_NE(t, nullptr);
    // firstLate starts at Count, meaning none found yet, so the first match can be recognised. The
    // order matters across the whole table: the last record with bit 3 clear must come before the
    // first one with it set.
    size_t early = 0, late = 0, lastEarly = 0, firstLate = t->Count;
    for (size_t i = 0; i < t->Count; ++i) {
      // The table is an array walked by record size, so padding or a new field would change this
      // figure.
      EXPECT_EQ(sizeof t->Records[i], 12u);
      if (t->Records[i].Offset != 0x8364) continue;
      if (t->Records[i].Value == 0x0008A000) ++early, lastEarly = i;
      if (t->Records[i].Value == 0x0008A008) {
        ++late;
        if (firstLate == t->Count) firstLate = i;
      }
    }
    EXPECT_EQ(early, 3u);
    EXPECT_EQ(late, 3u);
    EXPECT_LT(lastEarly, firstLate);
  }
}

TEST(HubLaneVersion, MatchBuildsTheHobAndLaterRunsReadIt) {
  LaneFixture f(HubClass::Series1SubFamily1);
  f.PrepareWithMgmt();
  f.answers().laneTableVersion = 0x0102;
  EXPECT_EQ(HubLaneCheckTableVersionWith(kSet), EFI_SUCCESS);
  ASSERT_NE(f.Hob(), nullptr);
  EXPECT_EQ(f.Hob()->Revision, 1);
  EXPECT_EQ(f.Hob()->ReportedVersion, 0x0102);
  EXPECT_EQ(f.Hob()->TableVersion, 0x0102);
  EXPECT_EQ(f.Queries(), 1u);
  // This version no longer matches table version 0x0102, so a second query would fail the check;
  // success proves that the stored answer was used.
  f.answers().laneTableVersion = 0x0555;
  EXPECT_EQ(HubLaneCheckTableVersionWith(kSet), EFI_SUCCESS);
  EXPECT_EQ(f.Queries(), 1u) << "the HOB answers instead of the controller";
  EXPECT_EQ(f.PcieSpeedWord(), 0x0000000Cu);
}

TEST(HubLaneVersion, MismatchLimitsTheProcessorLinkToSpeedOne) {
  LaneFixture f(HubClass::Series1SubFamily1);
  f.PrepareWithMgmt();
  f.answers().laneTableVersion = 0x0101;
  EXPECT_EQ(HubLaneCheckTableVersionWith(kSet), EFI_UNSUPPORTED);
  EXPECT_EQ(f.PcieSpeedWord(), 0x00000004u) << "bits 2-3 := 01, other bits kept";
  // The HOB is built on a mismatch too and keeps both versions, so the difference can be read
  // later.
  ASSERT_NE(f.Hob(), nullptr);
  EXPECT_EQ(f.Hob()->ReportedVersion, 0x0101);
  EXPECT_EQ(f.Hob()->TableVersion, 0x0102);
}

TEST(HubLaneVersion, NoAnswerCountsAsAMatchWithoutAHob) {
  LaneFixture f(HubClass::Series1SubFamily1);
  f.PrepareWithMgmt();
  // An error reply carries no usable version, so there is nothing to compare or to store, and the
  // link speed is left alone.
  f.answers().replyErrorByte = 1;
  EXPECT_EQ(HubLaneCheckTableVersionWith(kSet), EFI_SUCCESS);
  EXPECT_EQ(f.Hob(), nullptr);
  EXPECT_EQ(f.PcieSpeedWord(), 0x0000000Cu);
}

TEST(HubLaneVersion, CheckOffS3AndUnknownStepping) {
  {
    LaneFixture f(HubClass::Series1SubFamily1);
    f.board().policy.Block(kLaneTableCheckConfigBlockGuid, 0x20).Set32(0x1C, 0);
    f.PrepareWithMgmt();
    EXPECT_EQ(HubLaneCheckTableVersionWith(kSet), EFI_SUCCESS);
    EXPECT_EQ(f.Queries(), 0u);
  }
  {
    LaneFixture f(HubClass::Series1SubFamily1);
    // A missing block counts as the check being off, just like a zero word.
    f.board().policy.Remove(kLaneTableCheckConfigBlockGuid);
    f.PrepareWithMgmt();
    EXPECT_EQ(HubLaneCheckTableVersionWith(kSet), EFI_SUCCESS);
    EXPECT_EQ(f.Queries(), 0u);
  }
  {
    LaneFixture f(HubClass::Series1SubFamily1);
    f.PrepareWithMgmt(sim::BootKind::S3);
    EXPECT_EQ(HubLaneCheckTableVersionWith(kSet), EFI_SUCCESS);
    EXPECT_EQ(f.Queries(), 0u);
  }
  {
    // With no table there is no version to compare, so the result is an error even before the
    // controller is asked.
    LaneFixture f(HubClass::Series2, sim::kHubUnlistedStepping);
    f.PrepareWithMgmt();
    EXPECT_EQ(HubLaneCheckTableVersionWith(kSet), EFI_UNSUPPORTED);
    EXPECT_EQ(f.Queries(), 0u);
  }
}

std::vector<PrivateWrite> TableWrites(HubFixture& f) {
  std::vector<PrivateWrite> out;
  for (const auto& w : f.PrivateWrites()) {
    // The same call also makes per-lane fixups at offsets below 0x8000; these are dropped so that
    // only table records are compared.
    if (w.width == 4 && w.offset >= 0x8000) out.push_back(w);
  }
  return out;
}

TEST(HubLaneTuning, RecordsFilteredByLaneOwnership) {
  LaneFixture f(HubClass::Series1SubFamily1);
  // No lane of 0xE9 (6-13) serves a root port; 0xA9 (14-21) and 0xA8 (22-29) have
  // root-port lanes; lane 24 serves the secondary controller.
  f.board().hubLaneOwners = {0x11111111, 0x11111111, 0x00000000, 0x00000200};
  f.Prepare();
  EXPECT_EQ(HubLaneApplyTuningTablesWith(kSet), EFI_SUCCESS);
  // Written in table order. The owner-0 records of 0xE9 fall out because its lanes have owner 1,
  // the 0xB0 record because nothing there has owner 3. The 0xA8 record passes through the digit 2
  // of lane 24.
  const std::vector<PrivateWrite> expected = {{0xE9, 0x8000, 4, 0x11111111},
                                              {0xE9, 0xC010, 4, 0x44444444},
                                              {0xA8, 0x8B00, 4, 0x66666666},
                                              {0xA9, 0x8364, 4, 0x77777777}};
  EXPECT_EQ(TableWrites(f), expected);
}

TEST(HubLaneTuning, SeriesTwoAcceptsGroupRecordsForPort0xA8) {
  LaneFixture f(HubClass::Series2);
  // No lane has owner 2 here, yet the 0xA8 record is expected. The 0xA9 record is not, although
  // its owner 0 matches the zero words.
  f.board().hubLaneOwners = {0x11111111, 0x11111111, 0, 0};
  f.Prepare();
  HubLaneApplyTuningTablesWith(kSet);
  const std::vector<PrivateWrite> expected = {{0xE9, 0x8000, 4, 0x11111111},
                                              {0xE9, 0xC010, 4, 0x44444444},
                                              {0xA8, 0x8B00, 4, 0x66666666}};
  EXPECT_EQ(TableWrites(f), expected);
}

TEST(HubLaneTuning, SubFamilyTwoWritesPort0xA8AndFixesRootPortLanes) {
  LaneFixture f(HubClass::Series1SubFamily2);
  f.board().hubLaneOwners = {0x11111111, 0x11111111, 0x11111111, 0x11111111};
  f.Prepare();
  HubLaneApplyTuningTables();
  EXPECT_EQ(f.Private32(0xA8, 0x8238), 0x7Au);
  // Only lanes 30-33 (PHY 0xB0) serve root ports: bits 14-15 of +4, bit 25 of +0xDC.
  for (uint16_t block = 0; block < 0x800; block += 0x200) {
    // Lanes are 0x200 apart, so the four passes cover lanes 30 to 33.
    EXPECT_EQ(f.Private32(0xB0, block + 0x04), 0xC000u);
    EXPECT_EQ(f.Private32(0xB0, block + 0xDC), 0x02000000u);
  }
  // The lanes of 0xA8 all belong to another owner, so the root-port fix must leave them alone.
  EXPECT_EQ(f.Private32(0xA8, 0x04), 0u);
  // Series-1 fixup on lanes 14-17: bit 29 of +0x13C is the inverse of bit 31 of +0.
  EXPECT_EQ(f.Private32(0xA9, 0x13C), 0x20000000u);
}

TEST(HubLaneTuning, SeriesOneFixupFollowsBit31) {
  LaneFixture f(HubClass::Series1SubFamily1);
  f.Prepare();
  // Sets bit 31 in the second lane's block only. Its bit 29 must then be cleared, turning all ones
  // into 0xDFFFFFFF, while the first lane, still zero, gets bit 29 set.
  f.platform().privateRegs->Preset(0xA9, 0x200, 4, 0x80000000);
  f.platform().privateRegs->Preset(0xA9, 0x33C, 4, 0xFFFFFFFF);
  HubLaneApplySeries1Fixup();
  EXPECT_EQ(f.Private32(0xA9, 0x13C), 0x20000000u);
  EXPECT_EQ(f.Private32(0xA9, 0x33C), 0xDFFFFFFFu);
}

struct PortFixture : LaneFixture {
  PortFixture() : LaneFixture(HubClass::Series1SubFamily1) {
    board().policy.Block(kHubSecondaryLaneConfigBlockGuid, 0x1C + 12 * 8);
    // Index 0xFF switches the group setting off, so a port test sees only the writes of its own
    // entry.
    board().policy.Block(kHubRootPortLaneConfigBlockGuid, 0x100).Set8(0xDC, 0xFF);
  }
  // Changes the board's policy, so it must run before PrepareWithMgmt, which installs that policy.
  // After that, use PolicyBlock.
  void Entry(const EFI_GUID& guid, size_t offset, uint32_t w) {
    board().policy.Block(guid).Set32(offset, w);
  }
  sim::HubRootPortFunction& RootPort(size_t r) { return *platform().hubRootPorts[r]; }
  // Counts reads at exactly this address, including any the test makes itself, so it has to be
  // checked before the test reads the link status.
  size_t StatusReads(UINT8 r) {
    const uint32_t address = HubRootPortGetConfigBase(r) + 0x52;
    return machine().Count([&](const sim::AccessRecord& a) {
      return a.kind == sim::AccessKind::MmioRead && a.address == address;
    });
  }
};

TEST(HubLanePorts, SecondaryEntryTouchesOnlyItsEnabledFields) {
  PortFixture f;
  // A slot is an enable bit followed by a six-bit value: bit 0 enables slot 0 and bit 7 slot 1,
  // both with value 0. In the register they clear bits 0-5 and 8-13, so all ones become 0xFFFFC0C0
  // in a single write.
  f.Entry(kHubSecondaryLaneConfigBlockGuid, 0x1C, 0x00000081);  // port 0: slots 0, 1 = 0
  f.PrepareWithMgmt();
  // Secondary port 0 sits on lane 18: PHY 0xA9, block 0x800.
  f.platform().privateRegs->Preset(0xA9, 0x954, 4, 0xFFFFFFFF);
  HubLaneApplyPortSettings(LocatePolicy());
  EXPECT_EQ(f.PrivateWrites(), (std::vector<PrivateWrite>{{0xA9, 0x954, 4, 0xFFFFC0C0}}));
  EXPECT_EQ(f.RootPort(0).LinkDisableWrites(), 0u);
}

TEST(HubLanePorts, LinkAffectingEntryTakesTheLinkDownAndWaitsForIt) {
  PortFixture f;
  f.Entry(kHubRootPortLaneConfigBlockGuid, 0x1C, (5u << 8) | 1u << 7);  // W0 slot 1 = 5
  f.PrepareWithMgmt();
  const uint64_t start = f.machine().Clock().NowPs();
  HubLaneApplyPortSettings(LocatePolicy());
  const uint64_t waited = f.machine().Clock().NowPs() - start;
  EXPECT_EQ(f.StatusReads(0), 3u) << "before the toggle, then two passes of the wait";
  EXPECT_EQ(f.RootPort(0).LinkDisableWrites(), 1u);
  EXPECT_EQ(f.RootPort(0).Peek(0x50, 1) & 0x10, 0u) << "link disable cleared again";
  EXPECT_NE(MmioRead16(HubRootPortGetConfigBase(0) + 0x52) & 0x2000, 0) << "link back";
  // Root port 0 sits on lane 6: PHY 0xE9, block 0; bits 8-13 of 0xA0 = 5.
  EXPECT_EQ(f.Private32(0xE9, 0xA0), 5u << 8);
  // The link came back 20 us after link disable was cleared: within the second pass.
  EXPECT_LT(waited, 5'000'000'000ull);
}

TEST(HubLanePorts, ALinkThatNeverReturnsIsWaitedForAHundredMilliseconds) {
  PortFixture f;
  // The enable bit alone decides on the toggle; a value of 0 is still a setting to apply.
  f.Entry(kHubRootPortLaneConfigBlockGuid, 0x1C, 1u << 7);  // W0 slot 1 = 0
  f.board().hubRootPortLinks[0].retrainPs = sim::HubRootPortLink::kNever;
  f.PrepareWithMgmt();
  const uint64_t start = f.machine().Clock().NowPs();
  HubLaneApplyPortSettings(LocatePolicy());
  const uint64_t waited = f.machine().Clock().NowPs() - start;
  EXPECT_EQ(f.StatusReads(0), 101u) << "before the toggle, then 100 passes";
  // The wait is bounded: 100 passes of 1 ms each, and then the code carries on without the link.
  EXPECT_GE(waited, 100'000'000'000ull);
  EXPECT_LT(waited, 105'000'000'000ull);
}

TEST(HubLanePorts, AnAbsentPortIsToggledButNotAwaited) {
  PortFixture f;
  f.Entry(kHubRootPortLaneConfigBlockGuid, 0x1C, 1u << 7);
  // The link state is read before the toggle, and only a link that was up then is waited for. The
  // limit below is 1 ms, less than one full pass.
  f.board().hubRootPortLinks[0].trained = false;
  f.PrepareWithMgmt();
  const uint64_t start = f.machine().Clock().NowPs();
  HubLaneApplyPortSettings(LocatePolicy());
  EXPECT_EQ(f.RootPort(0).LinkDisableWrites(), 1u);
  EXPECT_LT(f.machine().Clock().NowPs() - start, 1'000'000'000ull) << "nothing pending, no wait";
}

TEST(HubLanePorts, OnlyW1Slot2ChangesRegister98WithoutAToggle) {
  PortFixture f;
  // Slot 2 has its enable at bit 14 and its value from bit 15. The value moves to bit 8 of the
  // register, so 9 is written as 0x900.
  f.Entry(kHubRootPortLaneConfigBlockGuid, 0x1C + 4, (9u << 15) | 1u << 14);  // W1 slot 2 = 9
  f.PrepareWithMgmt();
  HubLaneApplyPortSettings(LocatePolicy());
  EXPECT_EQ(f.RootPort(0).LinkDisableWrites(), 0u);
  EXPECT_EQ(f.PrivateWrites(), (std::vector<PrivateWrite>{{0xE9, 0x98, 4, 9u << 8}}));
}

TEST(HubLanePorts, Register164TakesAllSixBitsOfItsValue) {
  PortFixture f;
  f.Entry(kHubRootPortLaneConfigBlockGuid, 0x1C, (63u << 1) | 1u);  // W0 slot 0 = 63
  f.PrepareWithMgmt();
  // The bits outside 16-21 are set at both ends to show that they survive: 63 << 16 is 0x3F0000,
  // giving 0x803F0001.
  f.platform().privateRegs->Preset(0xE9, 0x164, 4, 0x80000001);
  HubLaneApplyPortSettings(LocatePolicy());
  EXPECT_EQ(f.Private32(0xE9, 0x164), 0x803F0001u);
  // The same entry with value 0 clears all six bits, bit 21 included.
  const uint32_t slot0Zero = 1u;
  // Patches the installed policy in place, because preparing again would also reset the register
  // that the first call has filled.
  std::memcpy(reinterpret_cast<uint8_t*>(f.PolicyBlock(kHubRootPortLaneConfigBlockGuid)) + 0x1C,
              &slot0Zero, 4);
  HubLaneApplyPortSettings(LocatePolicy());
  EXPECT_EQ(f.Private32(0xE9, 0x164), 0x80000001u);
}

struct GroupCase {
  uint8_t index;
  bool written;
  // Goes to bits 16 and up of register 0x8108; index 7 gives 0x2E, so 0x002E0000 is written.
  uint32_t field;
};
class HubLaneGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(HubLaneGroup, WritesTheTableEntryBetweenTheUpdateBit) {
  const GroupCase& c = GetParam();
  PortFixture f;
  f.board().policy.Block(kHubRootPortLaneConfigBlockGuid).Set8(0xDC, c.index);
  f.PrepareWithMgmt();
  f.platform().privateRegs->Preset(0xE9, 0x8108, 4, 0x00AB0400);
  HubLaneApplyGroupSetting(LocatePolicy());
  if (!c.written) {
    EXPECT_TRUE(f.PrivateWrites().empty());
    return;
  }
  const uint32_t field = c.field << 16;
  // The order is the point of this test. Bit 10 is cleared first with the old field kept, then the
  // new field goes in, then 1 is written to 0x810C, and only the last write sets bit 10 again.
  const std::vector<PrivateWrite> expected = {{0xE9, 0x8108, 4, 0x00AB0000},
                                              {0xE9, 0x8108, 4, field},
                                              {0xE9, 0x810C, 4, 0x1},
                                              {0xE9, 0x8108, 4, field | 0x400}};
  EXPECT_EQ(f.PrivateWrites(), expected);
}

// Index 19 is the last one with an entry of its own; 20 and 254 are the two ends of the range that
// falls back to 0x85, and 0xFF writes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, HubLaneGroup,
                         ::testing::Values(GroupCase{0, true, 0}, GroupCase{7, true, 0x2E},
                                           GroupCase{19, true, 126}, GroupCase{20, true, 0x85},
                                           GroupCase{254, true, 0x85},
                                           GroupCase{0xFF, false, 0}));

}  // namespace
