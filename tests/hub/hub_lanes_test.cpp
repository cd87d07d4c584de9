// Lane ownership and lane register locations against the simulated hub's lane-owner
// words.
#include "hub/hub_lanes.h"

#include <gtest/gtest.h>

#include "hub_fixture.h"

namespace {

using hubtest::HubFixture;
using sim::HubClass;

// One lane lookup: the four owner words preset in the simulated hub, the lane asked for and the
// expected answer. Each word holds eight lanes, one nibble per lane, so lane n sits in words[n /
// 8], nibble n % 8. Lane 29 is therefore nibble 5 of words[3], and 0x00700000 there gives owner 7.
// The last two fields are compared only when status is EFI_SUCCESS.
struct OwnerCase {
  HubClass hub;
  std::array<uint32_t, 4> words;
  uint8_t lane;
  EFI_STATUS status;
  uint8_t phyPort;
  uint8_t owner;
};

class HubLaneOwner : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(HubLaneOwner, DecodesTheLaneLayoutAndNibble) {
  const OwnerCase& c = GetParam();
  HubFixture f(c.hub);
  f.board().hubLaneOwners = c.words;
  f.Prepare();
  // 0x5A matches none of the expected ports or owners, so a refused lane that still wrote an
  // output would show up in the else branch.
  uint8_t phy = 0x5A;
  uint8_t owner = 0x5A;
  EXPECT_EQ(HubLaneGetOwner(c.lane, &phy, &owner), c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(phy, c.phyPort);
    EXPECT_EQ(owner, c.owner);
  } else {
    EXPECT_EQ(phy, 0x5A);
    EXPECT_EQ(owner, 0x5A);
  }
  // The lookup is a pure read; a write to a private register would fail even a correct answer.
  EXPECT_TRUE(f.PrivateWrites().empty());
}

// Each class is tried at the first lane past its end (16, 30, 34). The all-ones word for
// sub-family 2 shows that owner 0 of lanes 30 and 33 does not come from a nibble: lane 24 reads
// 0xF from the same word.
INSTANTIATE_TEST_SUITE_P(
    Cases, HubLaneOwner,
    ::testing::Values(
        // Series 2: lanes 0-15 only; lane 9 is nibble 1 of 0x254.
        OwnerCase{HubClass::Series2, {0, 0x000000A0, 0, 0}, 9, EFI_SUCCESS, 0xE9, 0xA},
        OwnerCase{HubClass::Series2, {0, 0x00000300, 0, 0}, 10, EFI_SUCCESS, 0xA9, 3},
        OwnerCase{HubClass::Series2, {0, 0, 0, 0}, 5, EFI_SUCCESS, 0xEA, 0},
        OwnerCase{HubClass::Series2, {0, 0, 0, 0}, 6, EFI_SUCCESS, 0xE9, 0},
        OwnerCase{HubClass::Series2, {0, 0, 0, 0}, 16, EFI_INVALID_PARAMETER, 0, 0},
        // Series 1 sub-family 1: lanes 0-29; lane 29 is nibble 5 of 0x25C.
        OwnerCase{HubClass::Series1SubFamily1, {0, 0, 0, 0x00700000}, 29, EFI_SUCCESS, 0xA8, 7},
        OwnerCase{HubClass::Series1SubFamily1, {0x50000000, 0, 0, 0}, 7, EFI_SUCCESS, 0xE9, 5},
        OwnerCase{HubClass::Series1SubFamily1, {0, 0, 0x0000000C, 0}, 16, EFI_SUCCESS, 0xA9, 0xC},
        OwnerCase{HubClass::Series1SubFamily1, {0, 0, 0, 0}, 30, EFI_INVALID_PARAMETER, 0, 0},
        // Sub-family 2: lanes 30-33 have no nibble and count as root-port lanes.
        OwnerCase{HubClass::Series1SubFamily2, {0, 0, 0, 0xFFFFFFFF}, 30, EFI_SUCCESS, 0xB0, 0},
        OwnerCase{HubClass::Series1SubFamily2, {0, 0, 0, 0xFFFFFFFF}, 33, EFI_SUCCESS, 0xB0, 0},
        OwnerCase{HubClass::Series1SubFamily2, {0, 0, 0, 0xFFFFFFFF}, 24, EFI_SUCCESS, 0xA8, 0xF},
        OwnerCase{HubClass::Series1SubFamily2, {0, 0, 0, 0}, 34, EFI_INVALID_PARAMETER, 0, 0}));

// A secondary port can sit on more than one lane, and the lane whose owner nibble is 2 decides.
// For port 1 on series 2 the lanes tried here are 11 and 14. Each new set of owner words is
// followed by Prepare before the next lookup.
TEST(HubLaneSecondaryPort, SeriesTwoPortOneTakesTheFirstSecondaryLane) {
  HubFixture f(HubClass::Series2);
  // Lane 11 (nibble 3 of 0x254) owner 0, lane 14 (nibble 6) owner 2.
  f.board().hubLaneOwners = {0, 0x02000000, 0, 0};
  f.Prepare();
  uint8_t lane = 0x5A;
  EXPECT_EQ(HubLaneFindForSecondaryPort(1, &lane), EFI_SUCCESS);
  EXPECT_EQ(lane, 14);

  f.board().hubLaneOwners = {0, 0x00002000, 0, 0};  // lane 11 owner 2 wins
  f.Prepare();
  EXPECT_EQ(HubLaneFindForSecondaryPort(1, &lane), EFI_SUCCESS);
  EXPECT_EQ(lane, 11);

  // Both nibbles are 1 here, so a lane that is merely owned by something is not enough; the value
  // has to be 2.
  f.board().hubLaneOwners = {0, 0x01001000, 0, 0};  // neither is owner 2
  f.Prepare();
  // The earlier lookup left 11 in lane, so the marker is put back to show that a failed search
  // leaves the output alone.
  lane = 0x5A;
  EXPECT_EQ(HubLaneFindForSecondaryPort(1, &lane), EFI_UNSUPPORTED);
  EXPECT_EQ(lane, 0x5A);
  EXPECT_EQ(HubLaneFindForSecondaryPort(3, &lane), EFI_UNSUPPORTED);
}

// Words 2 and 3 start at lanes 16 and 24, so nibble 6 gives 16 + 6 = 22 and nibble 3 gives 24 + 3
// = 27. Port 4 is refused although its neighbour, port 5, has a lane.
TEST(HubLaneSecondaryPort, SeriesOneCandidates) {
  HubFixture f(HubClass::Series1SubFamily1);
  // Lane 22 (nibble 6 of 0x258) owner 2; lane 18 owner 0; lane 27 (nibble 3 of 0x25C) 2.
  f.board().hubLaneOwners = {0, 0, 0x02000000, 0x00002000};
  f.Prepare();
  uint8_t lane = 0;
  EXPECT_EQ(HubLaneFindForSecondaryPort(0, &lane), EFI_SUCCESS);
  EXPECT_EQ(lane, 22);
  EXPECT_EQ(HubLaneFindForSecondaryPort(5, &lane), EFI_SUCCESS);
  EXPECT_EQ(lane, 27);
  EXPECT_EQ(HubLaneFindForSecondaryPort(4, &lane), EFI_UNSUPPORTED);
  EXPECT_EQ(HubLaneFindForSecondaryPort(8, &lane), EFI_UNSUPPORTED);
}

// Root ports need a lane with owner 0. The pairs checked for series 1 fit port + 6 for ports 0 and
// 7, and port + 10 for ports 8, 9, 14, 20 and 23; port 11 of series 2 is on lane 11 + 4 = 15.
TEST(HubLaneRootPort, LanesOfRootPortsPerHubClass) {
  HubFixture s1(HubClass::Series1SubFamily1);
  s1.board().hubLaneOwners = {0, 0, 0x00000010, 0};  // lane 17 owner 1
  s1.Prepare();
  uint8_t lane = 0x5A;
  EXPECT_EQ(HubLaneFindForRootPort(9, &lane), EFI_SUCCESS);
  EXPECT_EQ(lane, 19);
  EXPECT_EQ(HubLaneFindForRootPort(0, &lane), EFI_SUCCESS);
  EXPECT_EQ(lane, 6);
  EXPECT_EQ(HubLaneFindForRootPort(14, &lane), EFI_SUCCESS);
  EXPECT_EQ(lane, 24);
  lane = 0x5A;
  EXPECT_EQ(HubLaneFindForRootPort(7, &lane), EFI_SUCCESS);
  EXPECT_EQ(lane, 13);
  lane = 0x5A;
  EXPECT_EQ(HubLaneFindForRootPort(8, &lane), EFI_SUCCESS);
  EXPECT_EQ(lane, 18);
  // Lane 19 (nibble 3 of 0x258) given to the secondary controller.
  s1.board().hubLaneOwners = {0, 0, 0x00002000, 0};
  s1.Prepare();
  lane = 0x5A;
  EXPECT_EQ(HubLaneFindForRootPort(9, &lane), EFI_UNSUPPORTED);
  EXPECT_EQ(lane, 0x5A);
  EXPECT_EQ(HubLaneFindForRootPort(20, &lane), EFI_UNSUPPORTED);
  EXPECT_EQ(HubLaneFindForRootPort(24, &lane), EFI_UNSUPPORTED);

  HubFixture s1b(HubClass::Series1SubFamily2);
  // With all ones, each lane that has a nibble reads owner 0xF, so port 3 is refused. Ports 20 to
  // 23 use lanes 30 to 33, which have no nibble, and are still found.
  s1b.board().hubLaneOwners = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  s1b.Prepare();
  EXPECT_EQ(HubLaneFindForRootPort(20, &lane), EFI_SUCCESS);
  EXPECT_EQ(lane, 30);
  EXPECT_EQ(HubLaneFindForRootPort(23, &lane), EFI_SUCCESS);
  EXPECT_EQ(lane, 33);
  EXPECT_EQ(HubLaneFindForRootPort(3, &lane), EFI_UNSUPPORTED);

  HubFixture s2(HubClass::Series2);
  s2.board().hubLaneOwners = {0, 0, 0, 0};
  s2.Prepare();
  EXPECT_EQ(HubLaneFindForRootPort(11, &lane), EFI_SUCCESS);
  EXPECT_EQ(lane, 15);
  EXPECT_EQ(HubLaneFindForRootPort(12, &lane), EFI_UNSUPPORTED);
}

// Expected register block of a lane. When filled is false the lane does not exist on that class
// and the last two fields are not looked at.
struct LocationCase {
  HubClass hub;
  uint8_t lane;
  bool filled;
  uint8_t phyPort;
  uint16_t offset;
};

class HubLaneLocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(HubLaneLocationTest, PhyPortAndBlockOffset) {
  const LocationCase& c = GetParam();
  HubFixture f(c.hub);
  f.Prepare();
  // Marker values in all three fields; for a lane outside the class the call must leave the whole
  // structure as it was.
  HubLaneLocation loc{0xEE, 0xEE, 0xEEEE};
  HubLaneGetRegisterLocation(c.lane, &loc);
  if (c.filled) {
    EXPECT_EQ(loc.Lane, c.lane);
    EXPECT_EQ(loc.PhyPort, c.phyPort);
    EXPECT_EQ(loc.RegisterOffset, c.offset);
  } else {
    EXPECT_EQ(loc.Lane, 0xEE);
    EXPECT_EQ(loc.PhyPort, 0xEE);
    EXPECT_EQ(loc.RegisterOffset, 0xEEEE);
  }
}

// Lanes are 0x200 apart within a port. On series 2, port 0xE9 starts at lane 6, so lane 9 is at (9
// - 6) * 0x200 = 0x600; port 0xA9 starts at lane 10, so lane 15 is at 5 * 0x200 = 0xA00.
INSTANTIATE_TEST_SUITE_P(
    Cases, HubLaneLocationTest,
    ::testing::Values(LocationCase{HubClass::Series1SubFamily1, 13, true, 0xE9, 0xE00},
                      LocationCase{HubClass::Series1SubFamily1, 14, true, 0xA9, 0},
                      LocationCase{HubClass::Series1SubFamily1, 29, true, 0xA8, 0xE00},
                      LocationCase{HubClass::Series1SubFamily1, 31, false, 0, 0},
                      LocationCase{HubClass::Series1SubFamily2, 31, true, 0xB0, 0x200},
                      LocationCase{HubClass::Series1SubFamily2, 34, false, 0, 0},
                      LocationCase{HubClass::Series2, 9, true, 0xE9, 0x600},
                      LocationCase{HubClass::Series2, 15, true, 0xA9, 0xA00},
                      LocationCase{HubClass::Series2, 16, false, 0, 0}));

}  // namespace
