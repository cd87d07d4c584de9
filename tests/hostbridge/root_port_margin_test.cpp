// Link margining and the preset search on the simulated complex with its hidden
// per-lane margins: the scaled logarithm and the crossing interpolation by hand, the
// per-lane offset scan, the fixed-offset check, the error counter and its routing,
// and the search end to end across two boots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hostbridge/root_port_init.h"
#include "hostbridge/root_port_margin.h"
#include "tests/hostbridge/root_port_fixture.h"

namespace {

using rootport::kCounter;
using sim::AccessKind;

constexpr uint16_t kNever = sim::ProcessorRootPortSettings::kNeverFails;

TEST(LinkMarginMath, TheScaledLogIsAHundredTimesTheNaturalLog) {
  EXPECT_EQ(LinkMarginComputeScaledLog(0), 0u);
  EXPECT_EQ(LinkMarginComputeScaledLog(100), 0u);
  // Up to 4,000,000 (the largest input the interpolation gives it) without overflow.
  for (uint32_t x : {200u, 1000u, 2700u, 10000u, 123400u, 1000000u, 4000000u}) {
    const double exact = 100.0 * std::log(x / 100.0);
    EXPECT_NEAR(static_cast<double>(LinkMarginComputeScaledLog(x)), exact, 3.0) << x;
  }
}

TEST(LinkMarginMath, TheCrossingLiesWhereTheLogOfTheErrorsReachesTheThreshold) {
  struct Case {
    uint32_t threshold, a, b;
    int32_t step, score;
  } cases[] = {
      {100, 40000, 0, 5, 443},  // a step law: 0 errors below, 40000 above
      {100, 500, 50, 4, 330},
      {100, 500, 500, 4, 300},  // no slope: the step below
      {100, 40000, 0, 0, 0},    // negative results are 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinkMarginInterpolateCrossing(c.threshold, c.a, c.b, c.step), c.score)
        << c.a << "/" << c.b << " at " << c.step;
  }
}

class LinkMarginTest : public rootport::RootPortTest {
 protected:
  LinkMarginTest() {
    complex.stepLaw = true;
    complex.errorReference = 100;
    // Readings 1 ms apart: the few register accesses of a step change count next to
    // nothing at either step.
    complex.referencePeriodPs = 1'000'000'000;
    ConfigBlockWrite16(Policy(), kRootPortPolicySettleDelay, 1000);
    ConfigBlockWrite16(Policy(), kRootPortPolicyThreshold, 100);
    ConfigBlockWrite16(Policy(), kRootPortPolicyFixedDelay, 1000);
    ConfigBlockWrite16(Policy(), kRootPortPolicyFixedThreshold, 100);
    ConfigBlockWrite32(Policy(), kRootPortPolicyResetPad, rootport::kResetPad);
    ConfigBlockWrite8(Policy(), kRootPortPolicyResetLevel, 1);
    ConfigBlockWrite8(Policy(), kRootPortPolicyResetPresent, 1);
  }
  // Lane n's hidden margin for the four short-list candidates 7, 8, 3, 5.
  void Margins(unsigned lane, std::array<uint16_t, 4> m) {
    complex.margin[lane][7] = m[0];
    complex.margin[lane][8] = m[1];
    complex.margin[lane][3] = m[2];
    complex.margin[lane][5] = m[3];
  }
  PresetSearchSettings Settings() {
    PresetSearchSettings s{};
    s.Threshold = 100;
    s.SettleDelay = 1000;
    s.FixedDelay = 1000;
    s.FixedThreshold = 100;
    return s;
  }
  // Scans the first `lanes` active lanes of the port (all when 0).
  std::vector<int32_t> Scan(PortRecord* port, uint8_t kind, uint8_t lanes = 0) {
    PresetSearchSettings settings = Settings();
    const uint32_t base = ops.LinkErrorCounterEnable(&ops);
    if (lanes == 0) lanes = port->NegotiatedWidth;
    std::vector<int32_t> scores(lanes, -7);
    uint8_t resetUsed = 0;
    const EFI_STATUS status =
        kind == 0 ? LinkMarginScanEachLane(&ops, port, &settings, base, port->ActiveLanes, lanes,
                                           3, port->NegotiatedWidth, scores.data(), &resetUsed)
                  : LinkMarginCheckFixedOffset(&ops, port, &settings, base, port->ActiveLanes,
                                               lanes, 3, port->NegotiatedWidth, scores.data(),
                                               &resetUsed);
    EXPECT_EQ(status, EFI_SUCCESS);
    ops.LinkErrorCounterDisable(&ops, base);
    return scores;
  }
  std::vector<int> LanePresets(unsigned first, unsigned n) {
    std::vector<int> out;
    for (unsigned lane = first; lane < first + n; ++lane) out.push_back(model().LanePreset(lane));
    return out;
  }
  std::vector<uint8_t> SavedPresets(unsigned first, unsigned n) {
    return std::vector<uint8_t>(saved->Data.LanePresets + first, saved->Data.LanePresets + first + n);
  }
  void ExpectCounterPutAway() {
    sim::PciConfigFunction& counter = model().Counter();
    EXPECT_EQ(counter.Peek(0x10, 4) & ~0xFFFu, 0u);
    EXPECT_EQ(counter.Peek(0x14, 4), 0u);
    EXPECT_EQ(counter.Peek(0x04, 2) & 0x2, 0u);
    EXPECT_EQ(hostBridge().Peek(0x54, 4) & (1u << 14), 0u);
    const uint32_t mc = silicon.McBlockBase;
    for (uint32_t address : {mc + 0x6430, mc + 0x6438, mc + 0x7168, rootport::kLinkBlock + 0xC40,
                             rootport::kMiscWindow + 0xA04}) {
      EXPECT_EQ(machine().MmioRead(address, 4), 0u) << std::hex << address;
    }
    // The ports' own routing registers (a port may be hidden by now).
    EXPECT_EQ(Port(0, 0xC70), 0u);
    EXPECT_EQ(Port(1, 0xC44), 0u);
    EXPECT_EQ(Port(2, 0xC40), 0u);
  }
  bool CounterWasEnabled() {
    for (const auto& r : machine().Trace()) {
      if (r.kind == AccessKind::MmioWrite && r.address == 0xF0000054 && (r.value & (1u << 14)) != 0)
        return true;
    }
    return false;
  }
};

// Step law: a lane counts no errors up to its margin and 40000 a period beyond it, so
// a crossing between steps s-1 and s scores (s-1) x 100 + 43 at threshold 100.
TEST_F(LinkMarginTest, EachLaneIsScannedOutwardOrInwardFromThePreviousLane) {
  Endpoint(0, 3, 4);  // x4 on function 0: lanes 0-3
  complex.margin[0][7] = 350;    // crossing at step 4: 343
  complex.margin[1][7] = 900;    // starts at step 2, walks out to 10: 943
  complex.margin[2][7] = 450;    // starts at step 8, above its margin: walks in to 443
  complex.margin[3][7] = kNever;  // no edge within 24 steps
  Build();
  BringUp();
  ops.SetAllLanesPreset(&ops, &ports[0], 7);
  ops.WaitForTraining(&ops, &ports[0]);
  EXPECT_EQ(Scan(&ports[0], 0), (std::vector<int32_t>{343, 943, 443, 2500}));
  for (unsigned lane = 0; lane < 4; ++lane) EXPECT_EQ(model().LaneOffsetStep(lane), 0u) << lane;
}

// An inward walk ends at the first step below the edge, so the crossing lies between
// that step and the one above it. Lane 1 (margin 900) scores 943 from step 0 out; lane
// 2 (margin 450) then starts at step 8 and walks in: 8, 7, 6, 5 fail, 4 passes, 443.
// The next rounds start at step 3 and find 443 twice (3, 4, 5 each): 11 readings of
// lane 2 and 17 of lane 1 (0-10, then 8-10 twice), two counter reads each. A score
// one step too low would start the second round at step 2, one reading more.
TEST_F(LinkMarginTest, AnInwardWalkPlacesTheCrossingAboveTheStepItEndsAt) {
  Endpoint(0, 3, 4);
  complex.margin[1][7] = 900;
  complex.margin[2][7] = 450;
  Build();
  BringUp();
  ops.SetAllLanesPreset(&ops, &ports[0], 7);
  ops.WaitForTraining(&ops, &ports[0]);
  PortRecord port = ports[0];
  port.ActiveLanes[0] = 1;
  port.ActiveLanes[1] = 2;
  const uint64_t before = model().counterReads;
  EXPECT_EQ(Scan(&port, 0, 2), (std::vector<int32_t>{943, 443}));
  EXPECT_EQ(model().counterReads - before, 2u * (17 + 11));
}

TEST_F(LinkMarginTest, ALaneThatBreaksTheLinkScoresTheStepBeforeAndTheLinkRecovers) {
  Endpoint(0, 3, 4);
  complex.margin[0][7] = kNever;
  complex.breakStep[0] = 6;  // the width halves at step 6
  Build();
  BringUp();
  ops.SetAllLanesPreset(&ops, &ports[0], 7);
  ops.WaitForTraining(&ops, &ports[0]);
  EXPECT_EQ(Scan(&ports[0], 0, 1), (std::vector<int32_t>{600}));
  EXPECT_EQ(ops.LinkGetNegotiatedWidth(&ops, &ports[0]), 4) << "retrained with the offset off";
}

TEST_F(LinkMarginTest, ErrorsAtStepZeroGiveNoMargin) {
  Endpoint(0, 3, 4);
  complex.baseline[0] = 150;  // the port counts errors with every offset off
  Build();
  BringUp();
  EXPECT_EQ(Scan(&ports[0], 0), (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST_F(LinkMarginTest, TheFixedOffsetCheckPassesLanesThatTolerateTheMove) {
  Endpoint(0, 3, 4);
  complex.analogTolerance = {200, 100, 200, 200};  // lane 1 fails at +-170
  complex.analogCodes[3] = {0x00D, 0x800};        // fine field 13: out of range
  Build();
  BringUp();
  const uint16_t before[2] = {model().AnalogCode(0, 0), model().AnalogCode(0, 1)};
  EXPECT_EQ(Scan(&ports[0], 2), (std::vector<int32_t>{3000, 0, 3000, 0}));
  EXPECT_EQ(model().AnalogCode(0, 0), before[0]) << "the codes read first are restored";
  EXPECT_EQ(model().AnalogCode(0, 1), before[1]);
}

TEST_F(LinkMarginTest, CodeTablesWalkTheOffsetMonotonically) {
  LaneCodeTable table{};
  const uint16_t code = 0x800 | (2u << 7) | (2u << 4) | 3;  // +285
  ASSERT_EQ(LaneOffsetBuildCodeTable(code, &table), EFI_SUCCESS);
  EXPECT_LE(table.Count, kCodeTableEntries);
  int32_t previous = 0;
  ASSERT_EQ(LaneOffsetConvertCode(table.Lowest, &table, &previous), EFI_SUCCESS);
  for (int16_t s = static_cast<int16_t>(table.Lowest + 1); s <= table.Highest; ++s) {
    int32_t value = 0;
    ASSERT_EQ(LaneOffsetConvertCode(s, &table, &value), EFI_SUCCESS) << s;
    EXPECT_GT(value, previous) << s;
    previous = value;
  }
  int32_t origin = 0;
  LaneOffsetConvertCode(0, &table, &origin);
  EXPECT_EQ(origin, 285);
  EXPECT_EQ(LaneOffsetBuildCodeTable(0x00D, &table), EFI_DEVICE_ERROR);
  EXPECT_EQ(LaneOffsetBuildCodeTable(0x050, &table), EFI_DEVICE_ERROR) << "middle field 5";
  EXPECT_EQ(LaneOffsetBuildCodeTable(0x480, &table), EFI_DEVICE_ERROR) << "coarse field 9";
}

TEST_F(LinkMarginTest, ACandidateScoreBelow400GetsNothingFromTheFixedOffsetCheck) {
  Endpoint(0, 3, 2);  // lanes 0-1
  Margins(0, {350, 350, 350, 350});  // 343: below 400
  Margins(1, {450, 450, 450, 450});  // 443
  Build();
  BringUp();
  PortConfigEntry entry{};
  entry.Port = &ports[0];
  entry.SweepEnable = 1;
  PresetSearchSettings settings = Settings();
  settings.Entries = &entry;
  settings.Count = 1;
  std::memcpy(settings.Candidates, "\x07\x08\x03\x05", 4);
  settings.CandidateCount = 1;
  settings.FixedCheck = 1;
  PresetSearchPortState state{};
  state.Port = &ports[0];
  PresetSearchResult result{&state, 1, 0};
  EXPECT_TRUE(RootPortSweepSpeed3Presets(&ops, ports, count, &settings, &result));
  EXPECT_EQ(state.Candidates[0].Scores[0], 343);
  EXPECT_EQ(state.Candidates[0].Scores[1], 3443);
  EXPECT_EQ(ports[0].SweepStable, 1);
  ExpectCounterPutAway();
}

// The search end to end on an x4 port: per lane the preset with the largest margin
// among 7, 8, 3, 5 wins (the earlier one of equal scores), is programmed as the
// lane's coefficients and kept for the next boot.
TEST_F(LinkMarginTest, TheSearchFindsEachLanesBestPresetAndKeepsIt) {
  Endpoint(0, 3, 4);
  Margins(0, {800, 950, 1225, 600});  // 843, 943, 1243, 643: preset 3
  Margins(1, {900, 900, 700, 700});   // 943 twice: the earlier, 7
  Margins(2, {700, kNever, 900, 500});  // 2500 for preset 8
  Margins(3, {500, 500, 500, 500});   // 7
  EnablePort(0, 2);
  Build();
  machine().ClearTrace();
  RootPortInitAll(Misc(), Policy());
  EXPECT_EQ(LanePresets(0, 4), (std::vector<int>{3, 7, 8, 7}));
  EXPECT_EQ(SavedPresets(0, 4), (std::vector<uint8_t>{3, 7, 8, 7}));
  EXPECT_EQ(saved->Data.EndpointIds[0], 0x22411B4Bu);
  EXPECT_EQ(saved->Data.PresetSearchUsed, 1);
  EXPECT_TRUE(CounterWasEnabled());
  ExpectCounterPutAway();
  EXPECT_EQ(statusHob->LinkRecoveredByEndpointReset, 0);

  // The next boot with the same endpoint takes the stored presets without a search.
  SavedRootPortData kept = saved->Data;
  ConfigBlockWrite32(Policy(), kRootPortPolicySavedData,
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&kept)));
  Build();
  machine().ClearTrace();
  RootPortInitAll(Misc(), Policy());
  EXPECT_FALSE(CounterWasEnabled());
  EXPECT_EQ(LanePresets(0, 4), (std::vector<int>{3, 7, 8, 7}));

  // Another endpoint in the slot: a new search.
  complex.endpoints[0].deviceId = 0x5555;
  Build();
  machine().ClearTrace();
  RootPortInitAll(Misc(), Policy());
  EXPECT_TRUE(CounterWasEnabled());
  EXPECT_EQ(saved->Data.EndpointIds[0], 0x55551B4Bu);
}

// The exponential error law: errors grow by e for every step beyond the margin, and
// the interpolated crossing lands on the hidden margin itself.
TEST_F(LinkMarginTest, UnderTheExponentialLawEachLaneFindsItsLargestMargin) {
  complex.stepLaw = false;
  Endpoint(0, 3, 8);
  const uint8_t candidates[4] = {7, 8, 3, 5};
  std::vector<int> best;
  uint32_t seed = 12345;
  for (unsigned lane = 0; lane < 8; ++lane) {
    // Distinct margins 150 apart in a lane-dependent order.
    seed = seed * 1103515245u + 12345u;
    const unsigned rotate = (seed >> 16) % 4;
    for (unsigned c = 0; c < 4; ++c)
      complex.margin[lane][candidates[c]] = static_cast<uint16_t>(600 + 150 * ((c + rotate) % 4) + 7 * lane);
    best.push_back(candidates[(7 - rotate) % 4]);
  }
  EnablePort(0, 2);
  Build();
  RootPortInitAll(Misc(), Policy());
  EXPECT_EQ(LanePresets(0, 8), best);
}

TEST_F(LinkMarginTest, TheLongCandidateListFindsPresetsBeyondTheFirstFour) {
  Endpoint(0, 3, 1);
  complex.margin[0][7] = 500;
  complex.margin[0][8] = complex.margin[0][3] = complex.margin[0][5] = 300;
  complex.margin[0][0] = 1500;  // fifth candidate
  for (uint32_t select : {0u, 1u}) {
    EnablePort(0, 2);
    SetLinks((Links() & 0x1FFFFFFF) | (select << 29));
    Build();
    RootPortInitAll(Misc(), Policy());
    EXPECT_EQ(model().LanePreset(0), select == 1 ? 0 : 7) << select;
  }
}

// Errors that move with every offset off fail the stability check: the port is not
// scanned and takes the policy's default presets.
TEST_F(LinkMarginTest, APortWhoseErrorsMoveWithoutOffsetTakesTheDefaults) {
  Endpoint(0, 3, 1);
  complex.baseline[0] = 1000;
  policy[kRootPortPolicyPresetSet2 + 0] = 2;
  EnablePort(0, 2);
  Build();
  RootPortInitAll(Misc(), Policy());
  EXPECT_EQ(model().LanePreset(0), 2);
  EXPECT_EQ(saved->Data.LanePresets[0], 2);
}

// Presets for ports the search does not sweep: the stored ones only when they were
// found for the endpoint now in the slot; a zeroed record (first boot) gives the
// policy's defaults, not preset 0.
TEST_F(LinkMarginTest, PortsNotSweptTakeStoredPresetsOnlyForTheirOwnEndpoint) {
  complex.bifurcation = 2;  // x8 / x8
  Endpoint(0, 3, 2);
  Endpoint(1, 3, 2);
  for (unsigned n = 0; n < 16; ++n) policy[kRootPortPolicyPresetSet2 + n] = 4;
  EnablePort(0, 4);  // equalized without the search
  EnablePort(1, 2);
  Build();
  RootPortInitAll(Misc(), Policy());
  EXPECT_EQ(LanePresets(0, 2), (std::vector<int>{4, 4})) << "defaults on a first boot";

  SavedRootPortData kept{};
  kept.EndpointIds[0] = 0x22411B4B;
  kept.LanePresets[0] = 6;
  kept.LanePresets[1] = 9;
  kept.PresetSearchUsed = 1;
  ConfigBlockWrite32(Policy(), kRootPortPolicySavedData,
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&kept)));
  Build();
  RootPortInitAll(Misc(), Policy());
  EXPECT_EQ(LanePresets(0, 2), (std::vector<int>{6, 9})) << "stored for this endpoint";
}

// A run that finds no speed-3 endpoint measures nothing, so it leaves the saved
// presets and endpoint ids as they came.
TEST_F(LinkMarginTest, ARunWithoutASpeed3EndpointKeepsTheSavedResults) {
  Endpoint(0, 2, 4);
  EnablePort(0, 2);
  SavedRootPortData kept{};
  kept.PresetSearchUsed = 1;
  for (unsigned n = 0; n < 16; ++n) kept.LanePresets[n] = 5;
  ConfigBlockWrite32(Policy(), kRootPortPolicySavedData,
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&kept)));
  Build();
  RootPortInitAll(Misc(), Policy());
  EXPECT_EQ(SavedPresets(0, 16), std::vector<uint8_t>(16, 5));
  EXPECT_EQ(saved->Data.EndpointIds[0], 0u);
}

// A lane that drops the link width for good: the retrains fail, the scan fails with
// the width below target, the candidate loop ends with no port stable, and the ports
// take the default presets; the counter is still put away.
TEST_F(LinkMarginTest, AWidthThatStaysDroppedEndsTheSearchWithTheDefaults) {
  Endpoint(0, 3, 2);
  complex.margin[1][7] = kNever;
  complex.breakStep[1] = 3;
  complex.breakLatches = true;
  ConfigBlockWrite8(Policy(), kRootPortPolicyResetPresent, 0);  // no endpoint reset to fall back on
  policy[kRootPortPolicyPresetSet2 + 0] = 4;
  policy[kRootPortPolicyPresetSet2 + 1] = 6;
  EnablePort(0, 2);
  Build();
  RootPortInitAll(Misc(), Policy());
  EXPECT_EQ(LanePresets(0, 2), (std::vector<int>{4, 6}));
  EXPECT_EQ(SavedPresets(0, 2), (std::vector<uint8_t>{4, 6}));
  EXPECT_EQ(model().Port(0).width, 1) << "the width stayed dropped";
  ExpectCounterPutAway();
}

// The other lane convention, where the offset registers would follow the register
// lane: on reversed lanes the scan then moves the offset of lanes the port does not
// use, sees no edge anywhere and cannot tell the presets apart.
TEST_F(LinkMarginTest, OffsetsByRegisterLaneWouldScanTheMirroredLanes) {
  for (bool byRegisterLane : {false, true}) {
    complex = sim::ProcessorRootPortSettings();
    complex.stepLaw = true;
    complex.referencePeriodPs = 1'000'000'000;
    complex.bifurcation = 2;
    complex.reversed = true;
    complex.offsetLanesByRegisterLane = byRegisterLane;
    Endpoint(1, 3, 2);  // physical lanes 7 and 6, register lanes 8 and 9
    Margins(7, {500, 500, 900, 500});
    Margins(6, {500, 900, 500, 500});
    policy.assign(policy.size(), 0);
    policy[2] = static_cast<uint8_t>(policy.size());
    ConfigBlockWrite16(Policy(), kRootPortPolicySettleDelay, 1000);
    ConfigBlockWrite16(Policy(), kRootPortPolicyThreshold, 100);
    EnablePort(1, 2);
    Build();
    RootPortInitAll(Misc(), Policy());
    EXPECT_EQ(LanePresets(8, 2), byRegisterLane ? (std::vector<int>{7, 7}) : (std::vector<int>{3, 8}))
        << byRegisterLane;
  }
}

TEST_F(LinkMarginTest, AnEarlierPortsScanFailureIsNotHiddenByALaterPort) {
  complex.bifurcation = 2;
  Endpoint(0, 3, 2);
  Endpoint(1, 3, 2);
  Build();
  BringUp();
  PresetSearchPortState states[2]{};
  states[0].Port = &ports[0];
  states[1].Port = &ports[1];
  PresetSearchSettings settings = Settings();
  settings.Count = 2;
  ports[0].NegotiatedWidth = 17;
  const uint32_t base = ops.LinkErrorCounterEnable(&ops);
  uint8_t resetUsed = 0;
  EXPECT_EQ(ops.LinkMarginScanPorts(&ops, ports, 2, &settings, base, 0, states, &resetUsed),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(states[1].LaneScores[0], 1243) << "the second port was still scanned";
  ops.LinkErrorCounterDisable(&ops, base);
}

}  // namespace
