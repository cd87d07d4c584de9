// The root-port flow on the simulated complex: which ports stay enabled, the link
// waits and their masks across boots, the saved root-port data taken over from the
// previous boot, the equalization-mode normalization and the retries.
#include "hostbridge/root_port_init.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/hostbridge/root_port_fixture.h"

namespace {

using sim::AccessKind;

class RootPortInitTest : public rootport::RootPortTest {
 protected:
  void EnableAll(unsigned mode = 4) {
    for (unsigned j = 0; j < 3; ++j) EnablePort(j, mode);
  }
  // Bit 3 is function 0, bit 2 function 1 and bit 1 function 2, so 0x8 means that function 0 alone
  // is left.
  uint32_t DeviceEnables() { return static_cast<uint32_t>(hostBridge().Peek(0x54, 4)); }
  // Each poll of a port's link reads 0x11A once, so the count equals the number of poll rounds
  // since the trace was last cleared. Function 2 is polled at 0xF000A11A.
  size_t LinkPolls(unsigned f) {
    return machine().CountAccesses(AccessKind::MmioRead, rootport::kPort0 + (f << 12) + 0x11A);
  }
  // Usable only after Build, which fills in the block base.
  uint32_t Mc(uint32_t offset) {
    return static_cast<uint32_t>(machine().MmioRead(silicon.McBlockBase + offset, 4));
  }
  // The policy field is a dword, so the object has to lie below 4 GB for its address to survive
  // the cast.
  uint32_t Pointer(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
};

TEST_F(RootPortInitTest, PortsWithoutAnEndpointAreDisabledAndTheRestStayUp) {
  struct Case {
    const char* what;
    uint8_t bifurcation;
    std::vector<unsigned> endpoints;
    unsigned policyOff;  // bit j: port j disabled by the policy
    // A set bit means the link is down, and bits without a port count as down too. With functions
    // 0 and 2 up the mask is 0xFA, binary 1111 1010.
    uint8_t linkDown;     // saved +0x35 after the flow
    uint32_t enables;     // 0:0.0+0x54 bits 1-3 after the flow
    uint32_t mc7410;      // 0: no memory-controller settings written
  } cases[] = {
      // x16: functions 1 and 2 are not enumerated and count as without endpoint.
      {"x16 with an endpoint", 1, {0}, 0, 0xFE, 0xE, 0},
      {"f0 only", 0, {0}, 0, 0xFE, 0x8, 0},
      {"f0 and f1", 0, {0, 1}, 0, 0xFC, 0xE & ~0x2u, 0x758},
      {"f2 in use", 0, {0, 2}, 0, 0xFA, 0xE & ~0x4u, 0x6D6},
      {"f1 turned off by the policy", 0, {0, 1}, 0x2, 0xFE, 0x8, 0},
      {"nothing anywhere", 0, {}, 0, 0xFF, 0x0, 0},
  };
  for (const Case& c : cases) {
    // Settings and policy start afresh for each row; otherwise endpoints and disabled ports of the
    // previous row would carry over.
    complex = sim::ProcessorRootPortSettings();
    complex.bifurcation = c.bifurcation;
    policy.assign(policy.size(), 0);
    policy[2] = static_cast<uint8_t>(policy.size());
    for (unsigned f : c.endpoints) Endpoint(f, 3, 4);
    EnableAll();
    for (unsigned j = 0; j < 3; ++j) {
      if ((c.policyOff & (1u << j)) != 0)
        ConfigBlockWrite32(Policy(), kRootPortPolicyFlags,
                           ConfigBlockRead32(Policy(), kRootPortPolicyFlags) & ~(3u << (10 + 2 * j)));
    }
    Build();
    EXPECT_EQ(RootPortInitAll(Misc(), Policy()), EFI_SUCCESS) << c.what;
    EXPECT_EQ(saved->Data.LinkDownMask, c.linkDown) << c.what;
    EXPECT_EQ(DeviceEnables() & 0xE, c.enables) << c.what;
    EXPECT_EQ(Mc(0x7410), c.mc7410) << c.what;
    for (unsigned f : c.endpoints) {
      // An endpoint does not save a port that the policy turned off: its link has to be down at
      // the end.
      const bool kept = (c.policyOff & (1u << f)) == 0;
      EXPECT_EQ(model().LinkUp(f), kept) << c.what << " f" << f;
    }
  }
}

// An endpoint whose configuration reads return all ones is no endpoint: its port is
// turned off like an empty one.
TEST_F(RootPortInitTest, APortWhoseEndpointNeverAnswersIsDisabled) {
  Endpoint(0, 3, 4);
  // The endpoint is present, so the slot alone looks occupied; only the failed configuration reads
  // show that nothing usable is there.
  Endpoint(2, 3, 4).answers = false;
  EnableAll();
  Build();
  RootPortInitAll(Misc(), Policy());
  EXPECT_EQ(DeviceEnables() & 0x2, 0u) << "0:1.2 hidden";
  EXPECT_EQ(saved->Data.LinkDownMask, 0xFE);
}

TEST_F(RootPortInitTest, TheLinkWaitSkipsThePortsThatWereDownOnTheLastBoot) {
  struct Case {
    const char* what;
    bool s3;
    uint8_t savedMask;
    std::vector<size_t> polled;  // polls of 0x11A by function: 0, or at least 100
    bool waited100ms;
  } cases[] = {
      {"S3 with f1 and f2 down last time", true, 0x06, {1, 0, 0}, false},
      {"a normal boot waits for every enabled port", false, 0x06, {1, 100, 100}, true},
      {"S3 without a saved mask", true, 0x00, {1, 100, 100}, true},
  };
  for (const Case& c : cases) {
    complex = sim::ProcessorRootPortSettings();
    complex.bifurcation = 0;
    Endpoint(0, 3, 4);
    EnableAll();
    Build();
    if (c.s3) PeiSetBootMode(BOOT_ON_S3_RESUME);
    // 0x06 marks functions 1 and 2 as down on the last boot. The mask is honoured only on an S3
    // resume, and a mask of 0 excludes no port from the wait.
    saved->Data.LinkDownMask = c.savedMask;
    ops.Enumerate(&ops, ports, &count);
    // Function 0 is trained before the trace is cleared, so it is up at the first poll, and the
    // time measured belongs to the other two ports.
    RootPortWaitForLinkUp(&ops, &ports[0]);
    machine().ClearTrace();
    const uint64_t start = Now();
    RootPortWaitForEnabledLinks(&ops, ports, count, saved);
    for (unsigned f = 0; f < 3; ++f) {
      if (c.polled[f] == 0) {
        EXPECT_EQ(LinkPolls(f), 0u) << c.what << " f" << f;
      } else if (c.polled[f] == 1) {
        EXPECT_EQ(LinkPolls(f), 1u) << c.what << " f" << f << ": up at the first poll";
      } else {
        EXPECT_EQ(LinkPolls(f), c.polled[f]) << c.what << " f" << f;
      }
    }
    // The clock counts picoseconds, so this is 100 ms: 100 polls with 1 ms between them.
    EXPECT_EQ(Now() - start >= 100'000'000'000ull, c.waited100ms) << c.what;
    // The mask is rebuilt from this boot. Ports that were skipped count as down just like those
    // that timed out.
    EXPECT_EQ(saved->Data.LinkDownMask, 0xFE) << c.what << ": every port not seen up";
  }
}

TEST_F(RootPortInitTest, LinksAllUpAtTheFirstPollTakeOneRoundWithoutADelay) {
  for (unsigned f = 0; f < 3; ++f) Endpoint(f, 3, 4);
  Build();
  ops.Enumerate(&ops, ports, &count);
  for (uint8_t i = 0; i < count; ++i) RootPortWaitForLinkUp(&ops, &ports[i]);
  machine().ClearTrace();
  const uint64_t start = Now();
  uint32_t mask[kLinkWaitWords];
  RootPortWaitForLinksUp(&ops, ports, count, 1, mask);
  // 100,000,000 ps are 0.1 ms, well below a single 1 ms delay.
  EXPECT_LT(Now() - start, 100'000'000ull) << "no 1 ms wait";
  for (unsigned f = 0; f < 3; ++f) EXPECT_EQ(LinkPolls(f), 1u);
  // The three ports clear bits 0 to 2. Bits that belong to no port stay set, here and in the
  // remaining words.
  EXPECT_EQ(mask[0], 0xFFFFFFF8u);
  for (unsigned w = 1; w < kLinkWaitWords; ++w) EXPECT_EQ(mask[w], 0xFFFFFFFFu);
}

TEST_F(RootPortInitTest, SavedDataFromTheLastBootIsTakenOverAndCheckedAgainstThisBoot) {
  struct Case {
    const char* what;
    uint8_t savedSearch;
    bool searchNow;
    bool zeroed;
  } cases[] = {
      {"searched last time, not now", 1, false, true},
      {"not searched last time, searching now", 0, true, false},
      {"searched both times", 1, true, false},
      {"neither", 0, false, false},
  };
  for (const Case& c : cases) {
    policy.assign(policy.size(), 0);
    policy[2] = static_cast<uint8_t>(policy.size());
    // Mode 2 puts a port in the preset search. It survives the normalization although equalization
    // is off here, because that replaces only modes 0 and 1.
    if (c.searchNow) SetLinks(2u << 21);  // port 1 in the search
    SavedRootPortData last{};
    last.EndpointIds[1] = 0x12345678;
    last.LanePresets[9] = 6;
    last.PresetSearchUsed = c.savedSearch;
    last.LinkDownMask = 0x06;
    // The policy carries the address of a local object, which therefore has to stay alive until
    // RootPortInitAll has returned.
    ConfigBlockWrite32(Policy(), kRootPortPolicySavedData, Pointer(&last));
    Build();
    RootPortInitAll(Misc(), Policy());
    // Results are dropped only when the last boot searched and this one does not. In the other
    // three combinations they are kept.
    EXPECT_EQ(saved->Data.EndpointIds[1], c.zeroed ? 0u : 0x12345678u) << c.what;
    EXPECT_EQ(saved->Data.LanePresets[9], c.zeroed ? 0 : 6) << c.what;
    // The flag always describes the current boot, whatever the saved data said.
    EXPECT_EQ(saved->Data.PresetSearchUsed, c.searchNow ? 1 : 0) << c.what;
  }
}

TEST_F(RootPortInitTest, ASavedDataPointerThatWouldRunPastFourGigabytesIsNotFollowed) {
  // Only 16 bytes remain below 4 GB, fewer than the structure needs, so following the pointer
  // would wrap around.
  ConfigBlockWrite32(Policy(), kRootPortPolicySavedData, 0xFFFFFFF0);
  Build();
  RootPortInitAll(Misc(), Policy());
  const SavedRootPortData zero{};
  // The two arrays are compared and not the whole structure, because the flow writes the link-down
  // mask itself.
  EXPECT_EQ(std::memcmp(saved->Data.EndpointIds, zero.EndpointIds, sizeof zero.EndpointIds), 0);
  EXPECT_EQ(std::memcmp(saved->Data.LanePresets, zero.LanePresets, sizeof zero.LanePresets), 0);
}

TEST_F(RootPortInitTest, UnusedBundlePolicyIsRecordedForLaterPhases) {
  SetLinks(1u << 10);  // port 1 only
  Build();
  RootPortInitAll(Misc(), Policy());
  ASSERT_NE(dataHob, nullptr);
  EXPECT_EQ(dataHob->UnusedBundlesOff[0], 0);
  EXPECT_EQ(dataHob->UnusedBundlesOff[1], 0xFF);
  EXPECT_EQ(dataHob->UnusedBundlesOff[2], 0);
}

TEST_F(RootPortInitTest, PortsWithoutEqualizationGetTheUnequalizedMode) {
  struct Case {
    unsigned eqEnable, mode, after;
  } cases[] = {{0, 0, 4}, {0, 1, 4}, {0, 2, 2}, {0, 3, 3}, {1, 0, 0}, {1, 1, 1}, {2, 1, 1}};
  for (const Case& c : cases) {
    // The shifts are those EnablePort uses for port 1. Any nonzero enable value counts as
    // equalization on, so the row with 2 keeps its mode 1.
    SetLinks((c.eqEnable << 14) | (c.mode << 21));  // port 1
    Build();
    RootPortInitAll(Misc(), Policy());
    // The result is read from the policy block because the normalized mode is written back there.
    EXPECT_EQ((Links() >> 21) & 7, c.after) << c.eqEnable << "/" << c.mode;
  }
}

TEST_F(RootPortInitTest, APolicyBlockTooShortForTheRootPortFieldsIsRefused) {
  // Shorter than the 0x90 bytes the flow needs. Building the tables in Build still succeeds, so
  // the refusal comes from RootPortInitAll.
  policy[2] = 0x80;
  Build();
  machine().ClearTrace();
  EXPECT_EQ(RootPortInitAll(Misc(), Policy()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Links(), 0u) << "not even the modes are normalized";
  EXPECT_TRUE(machine().Trace().empty());
}

TEST_F(RootPortInitTest, TheBundleWorkaroundRetrainsANarrowLinkWithBit17Cleared) {
  complex.bifurcation = 1;
  Endpoint(0, 3, 16);
  // The first training comes up narrow, at x8, and the next one reaches the full x16, so one retry
  // is enough.
  complex.narrowTrainings[0] = 1;
  Build();
  BringUp();
  ASSERT_EQ(ports[0].NegotiatedWidth, 8);
  // The bit has to be set beforehand, or the check that the retry clears it would prove nothing.
  silicon.SetBundleBit17(&ops, &ports[0], kTrue);
  machine().ClearTrace();
  RootPortRetryNarrowPorts(&ops, ports, count);
  EXPECT_EQ(ops.LinkGetNegotiatedWidth(&ops, &ports[0]), 16);
  bool cleared = false;
  for (const auto& r : machine().Trace()) {
    // Bundle 0 stands for the others here; the loop at the end reads all eight, 0x20 apart.
    if (r.kind == AccessKind::MmioWrite && r.address == rootport::kPort0 + 0xE04 &&
        (r.value & (1u << 17)) == 0)
      cleared = true;
  }
  EXPECT_TRUE(cleared) << "bit 17 was cleared for the first round";
  // The link recovered without the bit: it is not set again.
  for (unsigned b = 0; b < 8; ++b) EXPECT_EQ(Port(0, 0xE04 + 0x20 * b) & (1u << 17), 0u) << b;
}

TEST_F(RootPortInitTest, ALinkDownWithACardInTheSlotIsRetried) {
  Endpoint(0, 3, 4);
  // The slot reports a card but has no endpoint behind it, so the three ports cover the cases:
  // link up, card without link, and empty slot.
  complex.slotPresence[1] = true;  // a card that does not train
  EnableAll();
  Build();
  BringUp();
  RootPortRetryLinkDownPorts(&ops, ports, count);
  // Bit 9 of 0x25C is the trace a retry leaves on a port. It takes both a link that is down and a
  // card in the slot.
  EXPECT_NE(Port(1, 0x25C) & (1u << 9), 0u);
  EXPECT_EQ(Port(0, 0x25C) & (1u << 9), 0u) << "a port whose link is up is left alone";
  EXPECT_EQ(Port(2, 0x25C) & (1u << 9), 0u) << "an empty slot is left alone";
}

}  // namespace
