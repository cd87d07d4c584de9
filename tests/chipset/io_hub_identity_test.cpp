/*
 * Checks how the PCI identity of the bridge at 0:31.0 is turned into a series, sub-family,
 * stepping class, supported flag and two port counts. AskOn builds a new board and harness around
 * one identity, prepares it and lets Ask gather the six answers into a HubAnswers, which the tests
 * compare as a whole. The harness outlives that call, so a test can clear its trace, ask again and
 * count the reads that reach the bridge. The suite runs with stores to the module's data section
 * kept and with them dropped, because answers can be remembered only in the first mode.
 */
#include "chipset/io_hub_identity.h"

#include <gtest/gtest.h>

#include "sim/harness.h"

namespace {

using sim::AccessKind;
using sim::AccessRecord;
using sim::HubBridgeIdentity;
using sim::HubClass;
using sim::PciIdentity;

// Configuration space of 0:31.0: 0xF0000000 + (31 << 15) = 0xF00F8000.
constexpr uint64_t kHubBridgeConfig = 0xF00F8000;

struct HubAnswers {
  unsigned series, subFamily, stepping, supported, rootPorts, secondaryPorts;
};
bool operator==(const HubAnswers& a, const HubAnswers& b) {
  return a.series == b.series && a.subFamily == b.subFamily && a.stepping == b.stepping &&
         a.supported == b.supported && a.rootPorts == b.rootPorts &&
         a.secondaryPorts == b.secondaryPorts;
}
// Lets a failed comparison print the fields by name instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const HubAnswers& a) {
  return os << "{series " << a.series << ", sub-family " << a.subFamily << ", stepping "
            << a.stepping << ", supported " << a.supported << ", root ports " << a.rootPorts
            << ", secondary " << a.secondaryPorts << "}";
}

// The braces make the getters run left to right, so the order of first lookups is fixed. Keep the
// calls in the order of the struct's fields: all six are plain numbers and a swap would still
// compile.
HubAnswers Ask() {
  return HubAnswers{GetIoHubSeries(),   GetIoHubSubFamily(),     GetIoHubSteppingClass(),
                    IsSupportedIoHub(), GetIoHubRootPortCount(), GetSecondaryLanePortCount()};
}

size_t HubBridgeReads(const sim::Machine& m) {
  return m.Count([](const AccessRecord& r) {
    return r.kind == AccessKind::MmioRead && r.address >= kHubBridgeConfig &&
           r.address < kHubBridgeConfig + 0x100;
  });
}

// Every case runs with the module's data section writable and as flash.
class IoHubIdentity : public ::testing::TestWithParam<bool> {
 protected:
  // The new harness is constructed before the assignment destroys the old one, so two exist for a
  // moment.
  HubAnswers AskOn(const PciIdentity& identity) {
    sim::Board board = sim::DefaultBoard();
    board.hubBridge = identity;
    harness_ = std::make_unique<sim::Harness>(board);
    sim::BootOptions options;
    options.xipStoresDropped = GetParam();
    harness_->Prepare(options);
    return Ask();
  }
  std::unique_ptr<sim::Harness> harness_;
};

struct IdentityCase {
  const char* what;
  PciIdentity identity;
  HubAnswers expected;
};

TEST_P(IoHubIdentity, ClassifiesEachHubPartTheBoardCanCarry) {
  // Expected values follow the field order of HubAnswers. Listed revisions count up from a base:
  // index 3 of series 1 sub-family 1 gives stepping 4, and index 3 of series 2 gives 35 + 3 = 38.
  // A revision outside the list gives 65, and an unknown part gives 3 for both series and
  // sub-family with no ports.
  const IdentityCase cases[] = {
      {"series 1 sub-family 1, first stepping",
       HubBridgeIdentity(HubClass::Series1SubFamily1, 0),
       {1, 1, 1, 1, 20, 8}},
      {"series 1 sub-family 1, fourth stepping",
       HubBridgeIdentity(HubClass::Series1SubFamily1, 3),
       {1, 1, 4, 1, 20, 8}},
      {"series 1 sub-family 1, unlisted revision",
       HubBridgeIdentity(HubClass::Series1SubFamily1, sim::kHubUnlistedStepping),
       {1, 1, 65, 1, 20, 8}},
      {"series 1 sub-family 2, listed revision",
       HubBridgeIdentity(HubClass::Series1SubFamily2, 0),
       {1, 2, 64, 1, 24, 8}},
      {"series 1 sub-family 2, other revision",
       HubBridgeIdentity(HubClass::Series1SubFamily2, sim::kHubUnlistedStepping),
       {1, 2, 65, 1, 24, 8}},
      {"series 2, first stepping", HubBridgeIdentity(HubClass::Series2, 0), {2, 1, 35, 1, 12, 3}},
      {"series 2, second stepping", HubBridgeIdentity(HubClass::Series2, 1), {2, 1, 36, 1, 12, 3}},
      {"series 2, fourth stepping", HubBridgeIdentity(HubClass::Series2, 3), {2, 1, 38, 1, 12, 3}},
      {"series 2, unlisted revision",
       HubBridgeIdentity(HubClass::Series2, sim::kHubUnlistedStepping),
       {2, 1, 65, 1, 12, 3}},
      {"our vendor, unknown part", HubBridgeIdentity(HubClass::Unrecognised), {3, 3, 65, 0, 0, 0}},
      // Series, sub-family and stepping look at the device id only.
      {"listed part id under another vendor id",
       PciIdentity{0xC0DF, HubBridgeIdentity(HubClass::Series1SubFamily1).deviceId,
                   HubBridgeIdentity(HubClass::Series1SubFamily1).revision},
       {1, 1, 1, 0, 20, 8}},
      {"no function at 0:31.0 (all ones)", PciIdentity{0xFFFF, 0xFFFF, 0xFF}, {3, 3, 65, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AskOn(c.identity), c.expected) << c.what;
    // The second round may be answered from stored values or by a new lookup, depending on the
    // mode, and must agree with the first either way.
    EXPECT_EQ(Ask(), c.expected) << c.what << " (asked again)";
  }
}

// Walks the module's own table, so an id added there is tested without a change here. The revision
// index fixes the stepping: index 1 gives 2 for sub-family 1, and index 2 gives 35 + 2 = 37 for
// series 2.
TEST_P(IoHubIdentity, EveryListedDeviceIdBelongsToItsList) {
  const IoHubIdentityTable& t = kIoHubIdentityTable;
  for (uint16_t id : t.Series1SubFamily1Ids) {
    EXPECT_EQ(AskOn({t.VendorId, id, t.Series1SubFamily1Revisions[1]}),
              (HubAnswers{1, 1, 2, 1, 20, 8}))
        << std::hex << id;
  }
  for (uint16_t id : t.Series1SubFamily2Ids) {
    EXPECT_EQ(AskOn({t.VendorId, id, t.Series1SubFamily2Revision}),
              (HubAnswers{1, 2, 64, 1, 24, 8}))
        << std::hex << id;
  }
  for (uint16_t id : t.Series2Ids) {
    EXPECT_EQ(AskOn({t.VendorId, id, t.Series2Revisions[2]}), (HubAnswers{2, 1, 37, 1, 12, 3}))
        << std::hex << id;
  }
}

TEST_P(IoHubIdentity, DefaultBoardCarriesASupportedHub) {
  EXPECT_EQ(AskOn(sim::DefaultBoard().hubBridge).supported, 1u);
}

TEST_P(IoHubIdentity, KnownAnswersAreReadOnceWhileTheDataSectionKeepsThem) {
  const bool storesDropped = GetParam();
  const HubAnswers first = AskOn(HubBridgeIdentity(HubClass::Series2, 1));
  // Drops the reads made by the first round, so that only those of the repeated calls are counted.
  harness_->machine().ClearTrace();
  EXPECT_EQ(Ask(), first);
  if (storesDropped) {
    EXPECT_GT(HubBridgeReads(harness_->machine()), 0u);
  } else {
    EXPECT_EQ(HubBridgeReads(harness_->machine()), 0u);
  }
}

// Stepping 65 is not kept as a final answer, so even with a writable data section each call goes
// back to the bridge.
TEST_P(IoHubIdentity, UnknownSteppingIsLookedUpOnEveryCall) {
  AskOn(HubBridgeIdentity(HubClass::Series1SubFamily1, sim::kHubUnlistedStepping));
  for (int i = 0; i < 3; ++i) {
    harness_->machine().ClearTrace();
    EXPECT_EQ(GetIoHubSteppingClass(), 65u);
    EXPECT_GT(HubBridgeReads(harness_->machine()), 0u);
  }
}

// A new boot runs the image from flash again: nothing learnt on one board leaks
// into the next.
TEST_P(IoHubIdentity, NextBootStartsFromTheImagesInitialValues) {
  // The three boards differ in series, so a value kept from the board before would show up in the
  // next comparison.
  EXPECT_EQ(AskOn(HubBridgeIdentity(HubClass::Series1SubFamily2)).series, 1u);
  EXPECT_EQ(AskOn(HubBridgeIdentity(HubClass::Series2)), (HubAnswers{2, 1, 35, 1, 12, 3}));
  EXPECT_EQ(AskOn(HubBridgeIdentity(HubClass::Unrecognised)), (HubAnswers{3, 3, 65, 0, 0, 0}));
}

// The parameter goes into xipStoresDropped: false keeps stores, true drops them.
INSTANTIATE_TEST_SUITE_P(DataSection, IoHubIdentity, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "StoresDropped" : "Writable";
                         });

}  // namespace
